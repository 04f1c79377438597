/*
 * Runs a program in a forked child with its standard output and standard error on two pipes. The
 * parent polls both pipes until each reaches end of stream or the single deadline passes. It then
 * polls waitpid against the same deadline. On timeout the child is killed, reaped and reported as
 * a failure with what it printed. Only a normal exit sets status.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

// Passed to execve, so the child inherits this process's environment.
extern char **environ;

namespace tts::test {

Outcome run_program(const std::string &path, const std::vector<std::string> &args, rlim_t as_limit,
                    std::chrono::milliseconds bound) {
    // argv points into words, which stays alive until execve.
    std::vector<std::string> words{path};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int out[2], err[2];
    // O_CLOEXEC keeps the original pipe ends from surviving exec; only the dup2 copies on standard
    // output and standard error stay open in the program.
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        return {};
    }
    if (::pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << std::strerror(errno);
        ::close(out[0]);
        ::close(out[1]);
        return {};
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        // Only async-signal-safe calls from here on: the test process has threads.
        if (::dup2(out[1], STDOUT_FILENO) < 0 || ::dup2(err[1], STDERR_FILENO) < 0) ::_exit(126);
        if (as_limit != 0) {
            const rlimit lim{as_limit, as_limit};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(126);
        }
        ::execve(argv[0], argv.data(), environ);
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    Outcome result;
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << std::strerror(errno);
        ::close(out[0]);
        ::close(err[0]);
        return result;
    }

    const auto deadline = std::chrono::steady_clock::now() + bound;
    pollfd p[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    bool timed_out = false;
    while (p[0].fd >= 0 || p[1].fd >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timed_out = true;
            break;
        }
        // A poll that times out or is interrupted just goes round again to recheck the deadline.
        if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
        for (int i = 0; i < 2; ++i) {
            if (p[i].fd < 0 || p[i].revents == 0) continue;
            char buf[4096];
            const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
            // A read interrupted by a signal is retried on the next poll.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {  // end of that stream
                ::close(p[i].fd);
                p[i].fd = -1;
                continue;
            }
            sinks[i]->append(buf, static_cast<std::size_t>(n));
        }
    }
    for (auto &q : p) {
        if (q.fd >= 0) ::close(q.fd);
    }

    int wstatus = 0;
    pid_t done = 0;
    // Checks for exit every 5 ms without blocking, against the deadline shared with the reading
    // loop.
    while (!timed_out && (done = ::waitpid(pid, &wstatus, WNOHANG)) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        ::usleep(5000);
    }
    if (timed_out) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &wstatus, 0);
        ADD_FAILURE() << path << " did not finish in time; output so far:\n"
                      << result.out << "\nstandard error:\n"
                      << result.err;
        return result;
    }
    // A child killed by a signal leaves status at -1 and is reported as a failure.
    if (done == pid && WIFEXITED(wstatus)) {
        result.status = WEXITSTATUS(wstatus);
    } else {
        ADD_FAILURE() << path << " did not exit normally (wait status " << wstatus << ")";
    }
    return result;
}

}  // namespace tts::test
