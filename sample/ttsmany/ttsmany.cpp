// ttsmany HOST PORT TEXT...: every text synthesized at once on one thread,
// one pollable exchange each on an epoll set; the voice of text N (16-bit
// PCM, 16 kHz) goes to N.pcm, N from 1. Exit status 0 when every text was
// synthesized and written.
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "ttsapi.hpp"

namespace {

struct Job {
    tts::pollable ex;
    std::string name;  // of the output file
    std::ofstream out;
    int fd = -1;  // as registered with epoll
    unsigned events = 0;
    bool done = false;
};

unsigned epoll_events(int events) {
    return ((events & TTSAPI_READ) ? EPOLLIN : 0u) | ((events & TTSAPI_WRITE) ? EPOLLOUT : 0u);
}

// Keeps the epoll set in step with what the exchange waits for now.
void watch(int ep, Job &job, std::size_t index) {
    const int fd = job.ex.fd();
    const unsigned events = epoll_events(job.ex.events());
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = index;
    if (fd != job.fd && job.fd >= 0) ::epoll_ctl(ep, EPOLL_CTL_DEL, job.fd, nullptr);
    if (fd >= 0 && fd != job.fd) ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    if (fd >= 0 && fd == job.fd && events != job.events) ::epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
    job.fd = fd;
    job.events = events;
}

// Steps one exchange until it waits; false once it is over.
bool advance(Job &job) {
    for (;;) {
        const tts::pollable::state s = job.ex.step();
        if (s == tts::pollable::state::voice) {
            const std::string_view v = job.ex.voice();
            job.out.write(v.data(), static_cast<std::streamsize>(v.size()));
            continue;
        }
        return s == tts::pollable::state::wait;
    }
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s HOST PORT TEXT...\n", argv[0]);
        return 2;
    }
    tts::options opt;
    opt.delivery = 1;  // the server streams every record
    std::vector<Job> jobs;
    for (int i = 3; i < argc; ++i) {
        // The file first: a voice with nowhere to go is not asked for.
        std::string name = std::to_string(i - 2) + ".pcm";
        std::ofstream out(name, std::ios::binary);
        if (!out) {
            std::fprintf(stderr, "text %d: cannot write %s\n", i - 2, name.c_str());
            return 1;
        }
        try {
            jobs.push_back({tts::pollable::synthesis(argv[1], std::atoi(argv[2]), argv[i], opt),
                            std::move(name), std::move(out)});
        } catch (const tts::error &e) {
            std::fprintf(stderr, "text %d: %s\n", i - 2, e.what());
            return 1;
        }
    }
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep < 0) return 1;
    std::size_t open = jobs.size();
    for (std::size_t i = 0; i < jobs.size(); ++i)
        watch(ep, jobs[i], i);
    std::vector<epoll_event> ready(64);
    while (open > 0) {
        int wait = -1;
        for (const Job &job : jobs) {
            const int t = job.done ? -1 : job.ex.timeout();
            if (t >= 0) wait = wait < 0 ? t : std::min(wait, t);
        }
        const int n = ::epoll_wait(ep, ready.data(), static_cast<int>(ready.size()), wait);
        auto run = [&](std::size_t i) {
            Job &job = jobs[i];
            if (job.done) return;
            if (!advance(job)) {
                job.done = true;
                --open;
            }
            watch(ep, job, i);
        };
        // The ready exchanges, then those whose deadline has come.
        for (int k = 0; k < n; ++k)
            run(ready[static_cast<std::size_t>(k)].data.u64);
        for (std::size_t i = 0; i < jobs.size(); ++i) {
            if (!jobs[i].done && jobs[i].ex.timeout() == 0) run(i);
        }
    }
    ::close(ep);
    int status = 0;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        Job &job = jobs[i];
        job.out.close();  // a failed write or flush leaves the stream failed
        if (job.ex.result() != TTS_SUCCESS) {
            std::fprintf(stderr, "text %zu: %s\n", i + 1, TTSResultText(job.ex.result()));
            status = 1;
        } else if (!job.out) {
            std::fprintf(stderr, "text %zu: cannot write %s\n", i + 1, job.name.c_str());
            status = 1;
        }
    }
    return status;
}
