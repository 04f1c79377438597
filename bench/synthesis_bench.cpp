// Synthesis throughput and latency of a ttsd, each figure beside its baseline
// measured in the same run:
//
//   - short sentences (about 60 characters) as buffer exchanges from 1, N and
//     4N concurrent clients (N: the CPUs this process may use), requests per
//     second and p50/p99 latency, the server's CPU per request (its whole
//     process tree, from /proc) and its peak memory (proportional set size),
//     for format 5 (the engine's own) and format 0 (16 kHz, resampled);
//   - the same sentences through the engine alone (libespeak-ng linked here,
//     no network) in N parallel processes: the limit of this machine, and a
//     variant that forks a child of the initialised engine for every job;
//   - a short request while a 10,000-character text synthesises, against the
//     same short request alone, and the long text's time to first audio;
//   - the resampling CPU per second of engine audio, the server's former
//     polyphase filter beside libsoxr.
//
//   synthesis_bench [--ttsd PATH] [--seconds S] [--cpus N] [-- TTSD_OPTION...]
//       starts its own ttsd (127.0.0.1, port 0, read from "listening on")
//   synthesis_bench --connect HOST:PORT [--pid PID]... [--seconds S] [--cpus N]
//       drives a running server (or a balancer); with --pid (repeatable: every
//       server behind a balancer), their CPU and memory are shown too
//   synthesis_bench --only load|engine|hol|resample ...   one part only
//
// The client side is the library's request calls (TTSRequestBuffer).
#include <espeak-ng/speak_lib.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio.h"
#include "polyphase_baseline.h"
#include "ttsapi.h"

namespace {

using Clock = std::chrono::steady_clock;

// Short sentences of about 60 characters, taken in turn.
constexpr const char *kSentences[] = {
    "The quick brown fox jumps over the lazy dog near the river.",
    "Please call me back when you have a moment to talk today.",
    "Our meeting has been moved to half past three on Thursday.",
    "The train to the city leaves from platform nine at noon.",
    "She sells sea shells by the sea shore every summer morning.",
    "A cup of hot tea and a good book make a perfect evening.",
    "Turn left at the next corner and walk two blocks north.",
    "The weather today is sunny with a light breeze from the west.",
};
constexpr int kSentenceCount = sizeof kSentences / sizeof kSentences[0];

std::string long_text() {
    std::string text;
    for (int i = 0; text.size() < 10000; ++i)
        text += std::string(kSentences[i % kSentenceCount]) + " ";
    text.resize(10000);
    return text;
}

double since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const auto i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// CPU seconds of this process and its reaped children.
double process_cpu_seconds() {
    double t = 0;
    for (const int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage ru{};
        getrusage(who, &ru);
        t += static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
             static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
    }
    return t;
}

double thread_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

int cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
    return static_cast<int>(std::max(1L, sysconf(_SC_NPROCESSORS_ONLN)));
}

std::string loadavg() {
    std::ifstream f("/proc/loadavg");
    std::string line;
    std::getline(f, line);
    return line + "\n";
}

// ---- the engine, linked directly -------------------------------------------

struct Sink {
    ttsd::Encoder *encoder = nullptr;
    std::vector<unsigned char> bytes;
    std::vector<std::int16_t> keep;  // the raw samples, when asked for
    bool keeping = false;
    long long samples = 0;
};
Sink g_sink;

int on_synth(short *wav, int n, espeak_EVENT *) {
    if (wav == nullptr || n <= 0) return 0;
    g_sink.samples += n;
    const std::span<const std::int16_t> s(wav, static_cast<std::size_t>(n));
    if (g_sink.keeping) g_sink.keep.insert(g_sink.keep.end(), s.begin(), s.end());
    if (g_sink.encoder != nullptr) {
        g_sink.bytes.clear();
        g_sink.encoder->push(s, g_sink.bytes);
    }
    return 0;
}

int engine_start() {
    const int rate =
        espeak_Initialize(AUDIO_OUTPUT_SYNCHRONOUS, 100, nullptr, espeakINITIALIZE_DONT_EXIT);
    if (rate > 0) espeak_SetSynthCallback(on_synth);
    return rate;
}

// One job as the server runs it for speaker 0 at normal prosody: voice and
// parameters set, the text spoken, the samples encoded into `format`.
bool engine_job(const char *text, const ttsd::Format &format, int rate) {
    ttsd::Encoder enc(format, rate);
    g_sink.encoder = &enc;
    espeak_SetVoiceByName("en-us");
    espeak_SetParameter(espeakRATE, 175, 0);
    espeak_SetParameter(espeakVOLUME, 100, 0);
    espeak_SetParameter(espeakPITCH, 50, 0);
    espeak_SetParameter(espeakRANGE, 50, 0);
    const espeak_ERROR r = espeak_Synth(text, std::strlen(text) + 1, 0, POS_CHARACTER, 0,
                                        espeakCHARS_AUTO, nullptr, nullptr);
    g_sink.bytes.clear();
    enc.flush(g_sink.bytes);
    g_sink.encoder = nullptr;
    return r == EE_OK;
}

// engine-worker FORMAT FORK SECONDS: one of the N processes of the engine
// baseline. Says "ready" once the engine is up, starts at a byte on stdin,
// then prints "COUNT ELAPSED" and the latencies in microseconds.
int engine_worker(int format_value, bool fork_per_job, double seconds) {
    const int rate = engine_start();
    const ttsd::Format *format = ttsd::find_format(format_value);
    if (rate <= 0 || format == nullptr) return 1;
    // As a server would before taking jobs: the voice and its dictionary
    // loaded once, so that a forked child finds them in memory.
    if (!engine_job(kSentences[0], *format, rate)) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char go = 0;
    if (::read(0, &go, 1) != 1) return 1;
    std::vector<double> lat;
    const double cpu0 = process_cpu_seconds();
    const auto t0 = Clock::now();
    for (int i = getpid() % kSentenceCount; since(t0) < seconds; ++i) {
        const auto t = Clock::now();
        const char *text = kSentences[i % kSentenceCount];
        if (fork_per_job) {
            const pid_t pid = fork();
            if (pid == 0) _exit(engine_job(text, *format, rate) ? 0 : 1);
            int status = 0;
            if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) return 1;
        } else if (!engine_job(text, *format, rate)) {
            return 1;
        }
        lat.push_back(since(t));
    }
    const double elapsed = since(t0);
    std::printf("%zu %.6f %.6f\n", lat.size(), elapsed, process_cpu_seconds() - cpu0);
    for (const double l : lat)
        std::printf("%.0f ", l * 1e6);
    std::printf("\n");
    return 0;
}

struct Figures {
    double rps = 0, p50 = 0, p99 = 0;
    double cpu_ms = -1;  // CPU per request, when known
    long long requests = 0, failed = 0;
};

// N engine workers at once, each its own process (this executable again).
bool engine_baseline(int n, int format, bool fork_per_job, double seconds, Figures &fig) {
    struct Child {
        pid_t pid;
        int to, from;
    };
    std::vector<Child> kids;
    for (int i = 0; i < n; ++i) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return false;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            const std::string f = std::to_string(format), s = std::to_string(seconds);
            execl("/proc/self/exe", "synthesis_bench", "engine-worker", f.c_str(),
                  fork_per_job ? "1" : "0", s.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        kids.push_back({pid, in[1], out[0]});
    }
    auto read_all = [](int fd, std::string &s, bool line) {
        char buf[65536];
        for (;;) {
            if (line && s.find('\n') != std::string::npos) return;
            const ssize_t r = ::read(fd, buf, sizeof buf);
            if (r <= 0) return;
            s.append(buf, static_cast<std::size_t>(r));
        }
    };
    bool ok = true;
    for (auto &k : kids) {
        std::string s;
        read_all(k.from, s, true);
        ok = ok && s.rfind("ready", 0) == 0;
    }
    for (auto &k : kids) {
        const char go = 1;
        ok = ::write(k.to, &go, 1) == 1 && ok;
    }
    std::vector<double> lat;
    double cpu_total = 0;
    for (auto &k : kids) {
        std::string s;
        read_all(k.from, s, false);
        std::istringstream is(s);
        long long count = 0;
        double elapsed = 0, cpu = 0;
        if (!(is >> count >> elapsed >> cpu) || elapsed <= 0) ok = false;
        cpu_total += cpu;
        fig.rps += static_cast<double>(count) / std::max(elapsed, 1e-9);
        fig.requests += count;
        double us = 0;
        while (is >> us)
            lat.push_back(us * 1e-6);
        ::close(k.to);
        ::close(k.from);
        int status = 0;
        waitpid(k.pid, &status, 0);
        ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    fig.p50 = percentile(lat, 0.5);
    fig.p99 = percentile(lat, 0.99);
    if (fig.requests > 0) fig.cpu_ms = cpu_total * 1e3 / static_cast<double>(fig.requests);
    return ok;
}

// resample: CPU per second of engine audio, former filter against soxr,
// per short sentence beside the engine's own CPU; and a bare fork of the
// initialised engine.
int resample_bench() {
    const int rate = engine_start();
    if (rate <= 0) return 1;
    const ttsd::Format *f5 = ttsd::find_format(5);
    // The engine's CPU per sentence (the sentences spoken in turn, 5 rounds).
    double engine_cpu = 0;
    g_sink.keeping = true;
    const double e0 = thread_cpu_seconds();
    constexpr int kRounds = 5;
    for (int r = 0; r < kRounds; ++r)
        for (const char *s : kSentences)
            engine_job(s, *f5, rate);
    engine_cpu = (thread_cpu_seconds() - e0) / (kRounds * kSentenceCount);
    const std::vector<std::int16_t> audio = g_sink.keep;  // engine audio at `rate` Hz
    const double audio_seconds = static_cast<double>(audio.size()) / rate;
    const double per_sentence_audio = audio_seconds / (kRounds * kSentenceCount);
    g_sink.keeping = false;

    std::printf("engine alone: %.2f ms CPU per sentence (%.2f s of audio each, %d Hz)\n",
                engine_cpu * 1e3, per_sentence_audio, rate);
    // Two costs per request: setting the converter up (its filter designed,
    // its first block, its flush), once; and the streaming, per second of
    // audio. A short sentence pays both.
    std::printf("%-24s %-15s %11s %11s %22s %8s\n", "format", "converter", "set-up ms",
                "stream ms/s", "per sentence ms (%eng)", "new/old");
    for (const int value : {0, 2}) {
        const ttsd::Format *f = ttsd::find_format(value);
        // The engine hands over pieces of about 100 ms; so do we.
        const std::size_t piece = static_cast<std::size_t>(rate) / 10;
        auto stream = [&](auto make) {
            std::vector<double> v;
            for (int round = 0; round < 5; ++round) {
                std::vector<unsigned char> out;
                std::vector<std::int16_t> mid;
                auto r = make();
                const double t0 = thread_cpu_seconds();
                for (std::size_t i = 0; i < audio.size(); i += piece) {
                    mid.clear();
                    out.clear();
                    r.push(std::span(audio).subspan(i, std::min(piece, audio.size() - i)), mid);
                    ttsd::encode(f->encoding, mid, out);
                }
                v.push_back(thread_cpu_seconds() - t0);
            }
            return percentile(v, 0.5) / audio_seconds;  // CPU seconds per second of audio
        };
        auto setup = [&](auto make) {
            std::vector<double> v;
            std::vector<std::int16_t> mid;
            for (int round = 0; round < 100; ++round) {
                mid.clear();
                const double t0 = thread_cpu_seconds();
                auto r = make();
                r.push(std::span(audio).first(piece), mid);
                r.flush(mid);
                v.push_back(thread_cpu_seconds() - t0);
            }
            return percentile(v, 0.5);  // less the piece's streaming, below
        };
        auto old_make = [&] { return baseline::PolyphaseResampler(rate, f->rate); };
        auto new_make = [&] { return ttsd::Resampler(rate, f->rate); };
        const double old_stream = stream(old_make), new_stream = stream(new_make);
        const double piece_seconds = static_cast<double>(piece) / rate;
        const double old_setup = std::max(0.0, setup(old_make) - old_stream * piece_seconds);
        const double new_setup = std::max(0.0, setup(new_make) - new_stream * piece_seconds);
        const double old_sentence = old_setup + old_stream * per_sentence_audio;
        const double new_sentence = new_setup + new_stream * per_sentence_audio;
        char label[64];
        std::snprintf(label, sizeof label, "%d (%s)", value, f->name);
        std::printf("%-24s %-15s %11.3f %11.3f %14.3f (%3.0f%%)\n", label, "polyphase (old)",
                    old_setup * 1e3, old_stream * 1e3, old_sentence * 1e3,
                    100 * old_sentence / engine_cpu);
        std::printf("%-24s %-15s %11.3f %11.3f %14.3f (%3.0f%%) %7.2fx\n", "", "soxr HQ (new)",
                    new_setup * 1e3, new_stream * 1e3, new_sentence * 1e3,
                    100 * new_sentence / engine_cpu, new_sentence / old_sentence);
    }

    // A bare fork of the initialised engine, the child exiting at once.
    std::vector<double> fork_v;
    for (int i = 0; i < 200; ++i) {
        const auto t0 = Clock::now();
        const pid_t pid = fork();
        if (pid == 0) _exit(0);
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
        fork_v.push_back(since(t0));
    }
    std::printf("fork + exit + wait of the initialised engine: %.3f ms (median of 200)\n",
                percentile(fork_v, 0.5) * 1e3);
    return 0;
}

// ---- the server ------------------------------------------------------------

struct Target {
    std::string host = "127.0.0.1";
    int port = 0;
    std::vector<pid_t> pids;  // the servers' processes; none: no CPU or memory figures
};

// One buffer exchange, records pushed (delivery mode 1). The time to the
// first voice data goes to `first` when asked for.
bool exchange(const Target &t, const std::string &text, int format, double *first = nullptr) {
    int sockfd = -1, len = 0, ret = 0;
    const auto t0 = Clock::now();
    for (int call = 1;; call = 0) {
        char *data =
            TTSRequestBuffer(&sockfd, t.host.c_str(), t.port, text.c_str(),
                             static_cast<int>(text.size()), &len, 0, format, call, 1, &ret);
        if (first != nullptr && data != nullptr && len > 0 && *first < 0) *first = since(t0);
        std::free(data);
        if (ret != 0) break;
    }
    return ret == 1;
}

// A small file of /proc, whole; empty when the process has gone meanwhile
// (a read then fails with ESRCH, which a stream buffer would throw).
std::string read_proc(const std::string &path) {
    std::string s;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return s;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
        s.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return n < 0 ? std::string() : s;
}

// The processes under `root` (itself included), from /proc, each with its
// depth below its root (0: the server, 1: its engine helper, 2: workers).
std::vector<std::pair<pid_t, int>> process_levels(const std::vector<pid_t> &roots) {
    std::map<pid_t, std::vector<pid_t>> kids;
    if (DIR *d = opendir("/proc")) {
        while (const dirent *e = readdir(d)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
            if (pid <= 0) continue;
            const std::string s = read_proc("/proc/" + std::string(e->d_name) + "/stat");
            const auto close = s.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream is(s.substr(close + 1));
            std::string state;
            pid_t ppid = 0;
            is >> state >> ppid;
            kids[ppid].push_back(pid);
        }
        closedir(d);
    }
    std::vector<std::pair<pid_t, int>> tree;
    for (const pid_t r : roots)
        tree.emplace_back(r, 0);
    for (std::size_t i = 0; i < tree.size(); ++i)
        for (const pid_t k : kids[tree[i].first])
            tree.emplace_back(k, tree[i].second + 1);
    return tree;
}

std::vector<pid_t> process_tree(const std::vector<pid_t> &roots) {
    std::vector<pid_t> tree;
    for (const auto &[pid, level] : process_levels(roots))
        tree.push_back(pid);
    return tree;
}

// CPU seconds of a server's tree, by process: the server (all its threads),
// its engine helper, and the workers (the helper's reaped children, and those
// still running). Each process's own time and its reaped children's.
struct TreeCpu {
    double server = 0, helper = 0, workers = 0;
    double total() const { return server + helper + workers; }
};
TreeCpu tree_cpu_seconds(const std::vector<pid_t> &roots) {
    TreeCpu t;
    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    for (const auto &[pid, level] : process_levels(roots)) {
        const std::string s = read_proc("/proc/" + std::to_string(pid) + "/stat");
        const auto close = s.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream is(s.substr(close + 1));
        std::string field;
        double own = 0, reaped = 0;  // utime + stime, cutime + cstime
        for (int i = 3; i <= 17 && is >> field; ++i) {
            const double v = std::atof(field.c_str()) / tick;
            if (i == 14 || i == 15) own += v;
            if (i == 16 || i == 17) reaped += v;
        }
        if (level == 0) {
            t.server += own;
            t.helper += reaped;  // a helper that ended and was reaped
        } else if (level == 1) {
            t.helper += own;
            t.workers += reaped;
        } else {
            t.workers += own + reaped;
        }
    }
    return t;
}

// Proportional set size of the tree in MiB (shared pages counted once).
double tree_pss_mib(const std::vector<pid_t> &roots) {
    double kib = 0;
    for (const pid_t pid : process_tree(roots)) {
        std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("Pss:", 0) == 0) kib += std::atof(line.c_str() + 4);
    }
    return kib / 1024;
}

struct Load {
    Figures fig;
    double cpu_ms = -1;    // server CPU per request, its whole tree
    TreeCpu per_request;   // the same by process, ms
    double peak_pss = -1;  // MiB
    int peak_procs = 0;
};

// `clients` threads doing short exchanges back to back for `seconds`.
Load load(const Target &t, int clients, int format, double seconds) {
    Load r;
    std::atomic<bool> go{false}, stop{false};
    std::vector<std::vector<double>> lat(static_cast<std::size_t>(clients));
    std::vector<long long> failed(static_cast<std::size_t>(clients), 0);
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            while (!go)
                std::this_thread::yield();
            const auto end = Clock::now() + std::chrono::duration<double>(seconds);
            for (int i = c; Clock::now() < end; ++i) {
                const auto t0 = Clock::now();
                if (exchange(t, kSentences[i % kSentenceCount], format))
                    lat[static_cast<std::size_t>(c)].push_back(since(t0));
                else
                    ++failed[static_cast<std::size_t>(c)];
            }
        });
    std::thread sampler;
    const bool watch = !t.pids.empty();
    if (watch) {
        sampler = std::thread([&] {
            while (!stop) {
                r.peak_pss = std::max(r.peak_pss, tree_pss_mib(t.pids));
                r.peak_procs =
                    std::max(r.peak_procs, static_cast<int>(process_tree(t.pids).size()));
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    const TreeCpu cpu0 = watch ? tree_cpu_seconds(t.pids) : TreeCpu{};
    const auto t0 = Clock::now();
    go = true;
    for (auto &th : threads)
        th.join();
    const double elapsed = since(t0);
    // Reaped children's CPU reaches the parent's account when they are reaped:
    // a moment for the last job's worker.
    if (watch) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const TreeCpu cpu1 = watch ? tree_cpu_seconds(t.pids) : TreeCpu{};
    stop = true;
    if (sampler.joinable()) sampler.join();
    std::vector<double> all;
    for (int c = 0; c < clients; ++c) {
        all.insert(all.end(), lat[static_cast<std::size_t>(c)].begin(),
                   lat[static_cast<std::size_t>(c)].end());
        r.fig.failed += failed[static_cast<std::size_t>(c)];
    }
    r.fig.requests = static_cast<long long>(all.size());
    r.fig.rps = static_cast<double>(all.size()) / elapsed;
    r.fig.p50 = percentile(all, 0.5);
    r.fig.p99 = percentile(all, 0.99);
    if (watch && !all.empty()) {
        const double per = 1e3 / static_cast<double>(all.size());
        r.cpu_ms = (cpu1.total() - cpu0.total()) * per;
        r.per_request = {(cpu1.server - cpu0.server) * per, (cpu1.helper - cpu0.helper) * per,
                         (cpu1.workers - cpu0.workers) * per};
    }
    return r;
}

// ---- a ttsd of our own -----------------------------------------------------

struct OwnServer {
    pid_t pid = 0;
    std::string dir;
    ~OwnServer() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            int status = 0;
            const auto t0 = Clock::now();
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (since(t0) > 5) kill(pid, SIGKILL);  // a server that hangs at the end
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        std::error_code ec;
        if (!dir.empty()) std::filesystem::remove_all(dir, ec);
    }
};

bool start_ttsd(OwnServer &s, const std::string &path, const std::vector<std::string> &extra,
                Target &t) {
    char tmpl[] = "/tmp/synthesis_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    s.dir = tmpl;
    const std::string out = s.dir + "/ttsd.out", root = s.dir + "/root";
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd < 0) _exit(127);
        dup2(fd, 1);
        dup2(fd, 2);
        std::vector<std::string> args = {path, "--listen", "127.0.0.1:0", "--root", root};
        args.insert(args.end(), extra.begin(), extra.end());
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(path.c_str(), argv.data());
        _exit(127);
    }
    if (pid < 0) return false;
    s.pid = pid;
    t.pids = {pid};
    const auto t0 = Clock::now();
    while (since(t0) < 30) {  // the engine may take a while on a busy machine
        std::ifstream f(out);
        std::string line;
        while (std::getline(f, line)) {
            if (line.rfind("listening on ", 0) != 0) continue;
            const auto colon = line.rfind(':');
            t.port = std::atoi(line.c_str() + colon + 1);
            return t.port > 0;
        }
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            s.pid = 0;
            std::ifstream log(out);
            std::fprintf(stderr, "ttsd exited at start-up:\n%s",
                         std::string(std::istreambuf_iterator<char>(log), {}).c_str());
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ---- the report ------------------------------------------------------------

struct Options {
    std::string connect, ttsd = "ttsd", only;
    std::vector<std::string> ttsd_args;
    std::vector<pid_t> pids;
    double seconds = 4;
    int cpus = 0;
};

void print_figures(const char *label, const Figures &f) {
    std::printf("  %-34s %8.1f req/s   p50 %6.2f ms   p99 %6.2f ms   CPU %5.2f ms/req\n", label,
                f.rps, f.p50 * 1e3, f.p99 * 1e3, f.cpu_ms);
}

int run(const Options &o) {
    const int n = o.cpus > 0 ? o.cpus : cpus();
    const bool all = o.only.empty();
    Target t;
    OwnServer own;
    const bool need_server = all || o.only == "load" || o.only == "hol";
    if (need_server) {
        if (!o.connect.empty()) {
            const auto colon = o.connect.rfind(':');
            if (colon == std::string::npos) {
                std::fprintf(stderr, "--connect wants HOST:PORT\n");
                return 2;
            }
            t.host = o.connect.substr(0, colon);
            t.port = std::atoi(o.connect.c_str() + colon + 1);
            t.pids = o.pids;
        } else if (!start_ttsd(own, o.ttsd, o.ttsd_args, t)) {
            std::fprintf(stderr, "could not start %s\n", o.ttsd.c_str());
            return 1;
        }
        std::printf("server: %s:%d%s%s; N = %d CPUs; %.0f s per figure\n", t.host.c_str(), t.port,
                    o.connect.empty() ? " (started here: " : "",
                    o.connect.empty() ? (o.ttsd + ")").c_str() : "", n, o.seconds);
        if (!exchange(t, kSentences[0], 0)) {  // warm-up, and a check it answers
            std::fprintf(stderr, "the server does not answer a buffer exchange\n");
            return 1;
        }
    }

    // The engine alone, the limit of this machine, measured just before the
    // server's figures of the same format so that both see the same machine.
    std::printf("load average at start: %s", loadavg().c_str());
    const bool engine = all || o.only == "engine" || o.only == "load";
    const bool server_load = all || o.only == "load";
    Figures engine5;
    for (const int format : {5, 0}) {
        Figures base;
        if (engine) {
            std::printf(
                "\n== format %d: engine alone (libespeak-ng linked here, no network), "
                "%d processes\n",
                format, n);
            if (!engine_baseline(n, format, false, o.seconds, base))
                std::printf("  (an engine process failed: figures incomplete)\n");
            print_figures(format == 5 ? "format 5 (engine rate)" : "format 0 (16 kHz, soxr)", base);
            if (format == 5) engine5 = base;
        }
        if (!server_load) continue;
        std::printf(
            "== format %d: the server, short sentences (%zu-%zu chars), buffer exchanges "
            "(records pushed)\n",
            format, std::strlen(kSentences[6]), std::strlen(kSentences[7]));
        std::printf("  %-7s %9s %9s %9s %16s %16s  %s\n", "clients", "req/s", "p50 ms", "p99 ms",
                    "CPU ms/req (xE)", "peak PSS MiB", "vs engine alone, format 5");
        for (const int clients : {1, n, 4 * n}) {
            const Load l = load(t, clients, format, o.seconds);
            char cpu[32] = "-", pss[32] = "-";
            if (l.cpu_ms >= 0 && base.cpu_ms > 0)
                std::snprintf(cpu, sizeof cpu, "%.2f (%.2fx)", l.cpu_ms, l.cpu_ms / base.cpu_ms);
            else if (l.cpu_ms >= 0)
                std::snprintf(cpu, sizeof cpu, "%.2f", l.cpu_ms);
            if (l.peak_pss >= 0)
                std::snprintf(pss, sizeof pss, "%.1f (%d proc)", l.peak_pss, l.peak_procs);
            std::printf("  %-7d %9.1f %9.2f %9.2f %16s %16s", clients, l.fig.rps, l.fig.p50 * 1e3,
                        l.fig.p99 * 1e3, cpu, pss);
            // The targets compare with the engine alone in its own format;
            // format 0 also beside the engine doing the same resampling.
            if (engine5.rps > 0) std::printf("  %.2fx", l.fig.rps / engine5.rps);
            if (clients == 4 * n && engine5.rps > 0)
                std::printf(" (target >= %.1fx)", format == 5 ? 0.8 : 0.7);
            if (format == 0 && base.rps > 0)
                std::printf("  %.2fx of engine + soxr", l.fig.rps / base.rps);
            if (l.fig.failed > 0) std::printf("  %lld failed", l.fig.failed);
            std::printf("\n");
            if (l.cpu_ms >= 0)
                std::printf(
                    "          CPU ms/req by process: server %.2f, helper %.2f, workers %.2f\n",
                    l.per_request.server, l.per_request.helper, l.per_request.workers);
        }
    }
    if (all || o.only == "engine") {
        Figures forked;
        std::printf("\n== engine alone, a child forked from the initialised engine per job\n");
        if (!engine_baseline(n, 5, true, o.seconds, forked))
            std::printf("  (an engine process failed: figures incomplete)\n");
        print_figures("format 5, a forked child per job", forked);
        if (engine5.cpu_ms > 0 && forked.cpu_ms > 0)
            std::printf("  a fresh child of the initialised engine costs a job %+.2f ms of CPU\n",
                        forked.cpu_ms - engine5.cpu_ms);
    }

    if (all || o.only == "hol") {
        std::printf("\n== a short request behind a 10,000-character text (format 0)\n");
        std::vector<double> alone;
        for (int i = 0; i < 15; ++i) {
            const auto t0 = Clock::now();
            if (exchange(t, kSentences[i % kSentenceCount], 0)) alone.push_back(since(t0));
        }
        const std::string text = long_text();
        // One short request per round, sent 20 ms after the long one: long
        // enough that the long one is synthesising, far too short for it to
        // have finished (its synthesis alone takes hundreds of ms). Later
        // short requests would measure nothing: once the engine has spoken
        // the whole long text, only its delivery remains.
        std::vector<double> behind, first_v, whole_v;
        for (int round = 0; round < 4; ++round) {
            double first = -1, whole = 0;
            std::thread longer([&] {
                const auto t0 = Clock::now();
                double f = -1;
                const bool ok = exchange(t, text, 0, &f);
                whole = since(t0);
                first = ok ? f : -1;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto t0 = Clock::now();
            if (exchange(t, kSentences[round % kSentenceCount], 0)) behind.push_back(since(t0));
            longer.join();
            if (first >= 0) {
                first_v.push_back(first);
                whole_v.push_back(whole);
            }
        }
        const double a = percentile(alone, 0.5), b = percentile(behind, 0.5);
        std::printf("  %-40s %8.2f ms   (median of %zu)\n", "short request alone", a * 1e3,
                    alone.size());
        std::printf("  %-40s %8.2f ms   (median of %zu)   %.2fx alone  target <= 1.5x\n",
                    "short request during the long text", b * 1e3, behind.size(),
                    a > 0 ? b / a : 0);
        if (!first_v.empty()) {
            const double f = percentile(first_v, 0.5), w = percentile(whole_v, 0.5);
            std::printf("  %-40s %8.2f ms   whole exchange %.1f ms (%.2f%%)  target < 100 ms\n",
                        "long text: time to first audio", f * 1e3, w * 1e3, 100 * f / w);
        }
    }

    if (all || o.only == "resample") {
        std::printf("\n== resampling: CPU of the converter and the encoding, pieces of 100 ms\n");
        std::fflush(stdout);
        const pid_t pid = fork();
        if (pid == 0) {
            execl("/proc/self/exe", "synthesis_bench", "resample", static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        if (pid > 0) waitpid(pid, &status, 0);
    }
    std::printf("\nload average at the end: %s", loadavg().c_str());
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    const std::string_view cmd = argc > 1 ? argv[1] : "";
    if (cmd == "engine-worker" && argc > 4)
        return engine_worker(std::atoi(argv[2]), std::atoi(argv[3]) != 0, std::atof(argv[4]));
    if (cmd == "resample") {
        std::setvbuf(stdout, nullptr, _IOLBF, 0);
        return resample_bench();
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool has = i + 1 < argc;
        if (a == "--connect" && has) {
            o.connect = argv[++i];
        } else if (a == "--pid" && has) {
            o.pids.push_back(static_cast<pid_t>(std::atoi(argv[++i])));
        } else if (a == "--ttsd" && has) {
            o.ttsd = argv[++i];
        } else if (a == "--seconds" && has) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--cpus" && has) {
            o.cpus = std::atoi(argv[++i]);
        } else if (a == "--only" && has) {
            o.only = argv[++i];
        } else if (a == "--") {
            for (++i; i < argc; ++i)
                o.ttsd_args.emplace_back(argv[i]);
        } else {
            std::fprintf(stderr,
                         "usage: synthesis_bench [--connect HOST:PORT [--pid PID] | --ttsd PATH] "
                         "[--seconds S] [--cpus N] [--only load|engine|hol|resample] "
                         "[-- TTSD_OPTION...]\n");
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    return run(o);
}
