#include "helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>

#include "audio.h"
#include "channel.h"
#include "result.h"

namespace ttsd {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t kHeldPiece = std::size_t{64} * 1024;  // held voice goes out in frames of this
constexpr std::size_t kBatch = 16384;  // streamed voice: a few records, a few ms of the engine
constexpr auto kLongJob = std::chrono::milliseconds(50);  // a short sentence takes a few ms
constexpr int kLongJobNice = 10;

// ---------------------------------------------------------------------------
// The worker: one job, then _exit (no destructors: the engine's state is the
// helper's, and nothing of it needs releasing).

class WorkerSink : public EngineSink {
  public:
    WorkerSink(int fd, const JobSpec &job, const Format &f, int rate)
        : fd_(fd), job_(job), format_(f), enc_(f, rate) {}

    bool too_long() const { return too_long_; }
    bool audio(std::span<const std::int16_t> samples) override {
        yield_if_long();
        enc_.push(samples, buf_);
        return deliver(false);
    }
    void mark(const MarkEvent &m) override {
        deliver(true);  // the audio before the mark goes first
        Frame f;
        f.type = Frame::Mark;
        f.mark = m;
        send(f);
    }
    bool finish() {
        enc_.flush(buf_);
        if (!deliver(true)) return false;
        if (!job_.hold) return true;
        Bytes all = make_header(format_, static_cast<std::uint32_t>(held_.size()));
        all.insert(all.end(), held_.begin(), held_.end());
        Bytes().swap(held_);
        for (std::size_t at = 0; at < all.size(); at += kHeldPiece) {
            Frame f;
            f.audio = std::span(all).subspan(at, std::min(kHeldPiece, all.size() - at));
            send(f);
        }
        return true;
    }
    void send(const Frame &f) {
        if (!send_frame(fd_, f)) ::_exit(3);  // the server is gone
    }

  private:
    // A job that has run for a while gives way: short requests then overtake
    // long ones even when every core is busy. The audio is the same.
    void yield_if_long() {
        if (yielded_ || std::chrono::steady_clock::now() - start_ < kLongJob) return;
        yielded_ = true;
        ::setpriority(PRIO_PROCESS, 0, kLongJobNice);
    }

    // Audio goes out in frames of at least kBatch bytes (fewer wake-ups of
    // the server), unless `now`.
    bool deliver(bool now) {
        if (buf_.empty()) return true;
        if (job_.hold) {
            if (held_.size() + buf_.size() > job_.max_hold) {
                too_long_ = true;
                return false;
            }
            held_.insert(held_.end(), buf_.begin(), buf_.end());
            buf_.clear();
            return true;
        }
        if (!now && buf_.size() < kBatch) return true;
        Frame f;
        f.audio = buf_;
        send(f);
        buf_.clear();
        return true;
    }

    int fd_;
    const JobSpec &job_;
    const Format &format_;
    Encoder enc_;
    Bytes buf_;
    Bytes held_;
    bool too_long_ = false;
    bool yielded_ = false;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

[[noreturn]] void worker_main(int fd, int rate) {
    ::prctl(PR_SET_NAME, "ttsd-spare");
    std::optional<JobSpec> job;
    switch (read_job(fd, job, [] { ::prctl(PR_SET_NAME, "ttsd-job"); })) {
        case JobRead::Closed:
            ::_exit(0);  // never used: the server ended
        case JobRead::Cut:
            ::_exit(3);
        case JobRead::Bad:
            ::_exit(4);
        case JobRead::Ok:
            break;
    }
    const Format *format = find_format(job->format);
    if (format == nullptr) ::_exit(4);

    WorkerSink sink(fd, *job, *format, rate);
    const bool ok = engine_synthesise(job->text, job->kind, job->voice, sink) && sink.finish();
    Frame end;
    end.type = Frame::End;
    end.code = ok ? kOk : kJobFailed;
    if (!ok) end.detail = sink.too_long() ? Frame::kTooLong : Frame::kEngine;
    sink.send(end);
    ::_exit(0);
}

// ---------------------------------------------------------------------------
// The helper: the engine initialised once; forks workers, reaps them.

// Dies with the process that forked it.
void die_with_parent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(0);
}

}  // namespace

[[noreturn]] void helper_main(int control, pid_t server) {
    die_with_parent(server);
    ::prctl(PR_SET_NAME, "ttsd-engine");
    // The server ends the helper and the workers; a terminal's SIGINT or a
    // SIGTERM to the process group goes to the server, which then does so.
    ::signal(SIGINT, SIG_IGN);
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGPIPE, SIG_IGN);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigset_t old;
    sigprocmask(SIG_BLOCK, &chld, &old);
    const int sigfd = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);

    const int rate = engine_start();
    if (!send_message(control, {kReady, 0, rate}) || rate <= 0 || sigfd < 0) ::_exit(1);

    std::set<pid_t> children;
    const pid_t self = ::getpid();
    for (;;) {
        pollfd p[2] = {{control, POLLIN, 0}, {sigfd, POLLIN, 0}};
        if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
        if (p[1].revents & POLLIN) {
            signalfd_siginfo info;
            while (::read(sigfd, &info, sizeof info) > 0) {
            }
            int status = 0;
            pid_t pid = 0;
            while ((pid = ::waitpid(-1, &status, WNOHANG)) > 0) {
                children.erase(pid);
                send_message(control, {kExited, pid, status});
            }
        }
        if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            Message m{};
            std::vector<Fd> none;
            if (!receive_message(control, m, none)) break;  // the server closed: end
            if (m.type != kSpawn) continue;
            int pair[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
                send_message(control, {kSpawned, -1, errno});
                continue;
            }
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(control);
                ::close(sigfd);
                ::close(pair[0]);
                sigprocmask(SIG_SETMASK, &old, nullptr);
                die_with_parent(self);
                worker_main(pair[1], rate);
            }
            ::close(pair[1]);
            const int pidfd = pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1;
            if (pid > 0) children.insert(pid);
            const int fds[2] = {pair[0], pidfd};
            if (pid < 0 || pidfd < 0)
                send_message(control, {kSpawned, -1, errno});
            else
                send_message(control, {kSpawned, pid, 0}, fds, 2);
            ::close(pair[0]);
            if (pidfd >= 0) ::close(pidfd);
        }
    }
    for (const pid_t pid : children)
        ::kill(pid, SIGKILL);
    while (::waitpid(-1, nullptr, 0) > 0) {
    }
    ::_exit(0);
}

}  // namespace ttsd
