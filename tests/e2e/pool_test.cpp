// The engine pool against a running ttsd: a job that crashes or is killed
// fails alone, a client that goes away frees its worker, a client that reads
// slowly gets every byte while its job pauses with a bounded amount of audio,
// one that reads nothing is dropped, a long job does not hold up a short one,
// and a stopped server leaves no process behind.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <span>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ttsapi.h"
#include "ttsd_process.h"

namespace {

using tts::e2e::Bytes;
using tts::e2e::RawClient;
using tts::e2e::Ttsd;
using namespace std::chrono_literals;
namespace wire = tts::wire;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Proc {
    pid_t pid;
    pid_t ppid;
    char state;
    std::string name;
};

// Every process on the machine, from /proc.
std::vector<Proc> processes() {
    std::vector<Proc> out;
    DIR *d = ::opendir("/proc");
    if (d == nullptr) return out;
    while (dirent *e = ::readdir(d)) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        const auto open = stat.find('(');
        const auto close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 >= stat.size())
            continue;
        Proc p{pid, 0, stat[close + 2], stat.substr(open + 1, close - open - 1)};
        p.ppid = std::atoi(stat.c_str() + close + 4);
        out.push_back(p);
    }
    ::closedir(d);
    return out;
}

// The processes below `root`, children first.
std::vector<Proc> descendants(pid_t root) {
    const auto all = processes();
    std::vector<Proc> out;
    std::vector<pid_t> parents = {root};
    for (std::size_t i = 0; i < parents.size(); ++i)
        for (const auto &p : all)
            if (p.ppid == parents[i]) {
                out.push_back(p);
                parents.push_back(p.pid);
            }
    return out;
}

// The pid of a worker that has a job, awaited for at most `bound`.
pid_t busy_worker(const Ttsd &srv, std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        for (const auto &p : descendants(srv.pid()))
            if (p.name == "ttsd-job") return p.pid;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

bool exists(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    return in.good();
}

bool gone_within(pid_t pid, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (exists(pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return !exists(pid);
}

long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// The load reply's counters.
struct Load {
    long queued = -1;
    long running = -1;
    long paused = -1;
};
Load load(const Ttsd &srv) {
    char record[343] = {};
    Load l;
    if (TTSOverloadRequest("127.0.0.1", srv.port(), 0, record) != 1) return l;
    const std::string text(record);
    const auto q = text.find("synthesis-queue ");
    const auto r = text.find(" running ");
    if (q != std::string::npos) l.queued = std::atol(text.c_str() + q + 16);
    if (r != std::string::npos) l.running = std::atol(text.c_str() + r + 9);
    if (const auto p = text.find(" paused "); p != std::string::npos)
        l.paused = std::atol(text.c_str() + p + 8);
    return l;
}

bool load_reaches(const Ttsd &srv, long queued, long running, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const Load l = load(srv);
        if (l.queued == queued && l.running == running) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

// Waits (bounded) until the server's log holds `count` lines with `what`.
bool logged_within(const Ttsd &srv, const std::string &what, int count,
                   std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const std::string log = srv.log();
        int n = 0;
        for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1))
            ++n;
        if (n >= count) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
}

std::string long_text(std::size_t chars) {
    std::string text;
    while (text.size() < chars)
        text += "This sentence keeps the engine busy for a good while longer. ";
    return text;
}

Bytes request(unsigned kind, const std::string &text, unsigned format, unsigned b_all) {
    wire::RequestHeader h = tts::e2e::header(kind, static_cast<int>(text.size()), format, b_all);
    h.file_name = "long.pcm";
    return tts::e2e::plain_request(h, text);
}

// Reads records until the last one: its result code, or -1000 when the
// connection ended first.
int last_result(RawClient &c, std::chrono::milliseconds bound = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const wire::Response r = tts::e2e::read_response(c);
        if (r.result_code == -1000) return -1000;
        if (r.data_len > 0 && c.recv(static_cast<std::size_t>(r.data_len), 20s).size() !=
                                  static_cast<std::size_t>(r.data_len))
            return -1000;
        if (r.last_chunk == 1 || r.result_code != 1) return r.result_code;
    }
    return -1000;
}

bool short_file_request(const Ttsd &srv, const char *name) {
    return TTSRequestFile("127.0.0.1", srv.port(), "Just a few words.", 17, "", name, 0, 1) == 1;
}

TEST(E2ePool, AKilledWorkerFailsOnlyItsRequestAndNothingIsLeftBehind) {
    Ttsd srv({"--workers", "1", "--timeout", "30"});
    ASSERT_TRUE(srv.running());
    RawClient c(srv.port());
    ASSERT_TRUE(c.send(request(wire::kKindBuffer, long_text(30000), 0, 1)));
    const pid_t worker = busy_worker(srv);
    ASSERT_GT(worker, 0) << srv.log();
    ASSERT_EQ(::kill(worker, SIGKILL), 0);
    EXPECT_EQ(last_result(c), -12);
    EXPECT_TRUE(short_file_request(srv, "after.wav")) << "the server goes on";
    // The helper reaps: no zombie below the server.
    std::this_thread::sleep_for(200ms);
    const auto below = descendants(srv.pid());
    EXPECT_FALSE(below.empty()) << "no engine helper";
    for (const auto &p : below)
        EXPECT_NE(p.state, 'Z') << p.name << " " << p.pid;

    // A job still running when the server stops ends with it.
    RawClient running(srv.port());
    ASSERT_TRUE(running.send(request(wire::kKindBuffer, long_text(30000), 0, 1)));
    ASSERT_GT(busy_worker(srv), 0);
    const auto all = descendants(srv.pid());
    EXPECT_EQ(srv.stop(5s), 0);
    for (const auto &p : all)
        EXPECT_TRUE(gone_within(p.pid, 2s)) << p.name << " " << p.pid << " outlived the server";
    const std::string log = srv.log();
    EXPECT_NE(log.find("result=-12"), std::string::npos) << log;
    EXPECT_NE(log.find("reason=\"worker killed by signal 9"), std::string::npos) << log;
}

TEST(E2ePool, AJobPastItsTimeoutEndsAlone) {
    Ttsd srv({"--workers", "1", "--job-timeout", "1"});
    ASSERT_TRUE(srv.running());
    const std::string text = long_text(100000);  // far more than a second of work
    EXPECT_EQ(TTSRequestFile("127.0.0.1", srv.port(), text.c_str(), static_cast<int>(text.size()),
                             "", "long.wav", 0, 1),
              -12);
    EXPECT_FALSE(tts::e2e::file_exists(srv.root() + "/long.wav"));
    EXPECT_TRUE(short_file_request(srv, "short.wav"));
    EXPECT_EQ(srv.stop(), 0);
    EXPECT_NE(srv.log().find("reason=\"job ran past --job-timeout\""), std::string::npos)
        << srv.log();
}

TEST(E2ePool, WithoutItsEngineHelperTheServerSaysSoAndFailsJobs) {
    Ttsd srv({"--workers", "1"});
    ASSERT_TRUE(srv.running());
    pid_t helper = -1;
    // The server's own child: a worker just forked from the helper bears the
    // helper's name until it names itself.
    for (const auto &p : descendants(srv.pid()))
        if (p.name == "ttsd-engine" && p.ppid == srv.pid()) helper = p.pid;
    ASSERT_GT(helper, 0);
    ASSERT_EQ(::kill(helper, SIGKILL), 0);
    // The status turns to 0 (service off), so that a balancer looks elsewhere.
    int status = 1;
    for (int i = 0; i < 100 && status == 1; ++i) {
        status = TTSRequestStatus("127.0.0.1", srv.port());
        if (status == 1) std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(TTSRequestFile("127.0.0.1", srv.port(), "Hello.", 6, "", "x.wav", 0, 1), -12);
    EXPECT_EQ(srv.stop(5s), 0);
    EXPECT_NE(srv.log().find("engine helper ended"), std::string::npos) << srv.log();
}

TEST(E2ePool, AClientThatGoesAwayFreesItsWorkerAndItsPlaceInTheQueue) {
    // The buffer is large, so only the hang-up can end the job early.
    Ttsd srv({"--workers", "1", "--job-buffer", "1000000000", "--timeout", "30"});
    ASSERT_TRUE(srv.running());
    auto first = std::make_unique<RawClient>(srv.port());
    // Delivery mode 0: after its first record the server sends nothing more
    // until asked, so only a watch on the connection sees the client leave.
    ASSERT_TRUE(first->send(request(wire::kKindBuffer, long_text(100000), 0, 0)));
    const wire::Response r = tts::e2e::read_response(*first);
    EXPECT_EQ(r.result_code, 1);
    // Read whole, so that closing sends a plain end of stream, not a reset.
    EXPECT_EQ(first->recv(static_cast<std::size_t>(r.data_len)).size(),
              static_cast<std::size_t>(r.data_len));
    const pid_t worker = busy_worker(srv);
    ASSERT_GT(worker, 0);

    auto queued = std::make_unique<RawClient>(srv.port());
    ASSERT_TRUE(queued->send(request(wire::kKindFile, long_text(100), 0, 0)));
    EXPECT_TRUE(load_reaches(srv, 1, 1, 10s)) << "one running, one waiting";
    queued.reset();  // gives its place up
    EXPECT_TRUE(load_reaches(srv, 0, 1, 10s));

    first.reset();
    // The whole text takes the engine far longer than this bound.
    EXPECT_TRUE(gone_within(worker, 3s)) << "the worker still runs for nobody";
    EXPECT_TRUE(load_reaches(srv, 0, 0, 3s));
    EXPECT_TRUE(short_file_request(srv, "next.wav"));
    EXPECT_EQ(srv.stop(), 0);
    EXPECT_NE(srv.log().find("client went away"), std::string::npos) << srv.log();
}

// ---- flow control ----

constexpr long kLeastJobBuffer = 128 * 1024;

// Minutes of speech (format 5, about 44 KB a second): thirty times the least
// --job-buffer and more, yet a fraction of a second of the engine's work.
const std::string &flow_text() {
    static const std::string text = long_text(3000);
    return text;
}

Bytes flow_request() {
    return request(wire::kKindBuffer, flow_text(), 5, 1);
}

// The voice of a buffer exchange whose records are pushed, joined, read at
// `pace` bytes a second (0: as fast as they come); `meanwhile` runs between
// reads. Empty when a record fails or comes short.
Bytes read_voice(RawClient &c, double pace = 0, const std::function<void()> &meanwhile = {}) {
    Bytes voice;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 100000; ++i) {
        const wire::Response r = tts::e2e::read_response(c);
        if (r.result_code != 1 || r.data_len < 0) return {};
        const Bytes data = c.recv(static_cast<std::size_t>(r.data_len), 20s);
        if (data.size() != static_cast<std::size_t>(r.data_len)) return {};
        voice.insert(voice.end(), data.begin(), data.end());
        if (r.last_chunk != 0) return voice;
        if (meanwhile) meanwhile();
        if (pace > 0)
            std::this_thread::sleep_until(
                start + std::chrono::duration<double>(static_cast<double>(voice.size()) / pace));
    }
    return {};
}

// What the process's descriptors point at ("socket:[123]", a path, ...).
std::vector<std::string> descriptors(pid_t pid) {
    std::vector<std::string> out;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::error_code lec;
        out.push_back(std::filesystem::read_symlink(e.path(), lec).string());
    }
    return out;
}

std::string joined(const std::vector<std::string> &v) {
    std::string s;
    for (const auto &x : v)
        s += x + " ";
    return s;
}

std::size_t job_processes(const Ttsd &srv) {
    std::size_t n = 0;
    for (const auto &p : descendants(srv.pid()))
        n += p.name == "ttsd-job" ? 1 : 0;
    return n;
}

// A client that reads at a player's pace, slower than the engine speaks but
// steadily, gets every byte of a text many times its buffer: its job pauses
// whenever the buffer is full and goes on once the client has read.
TEST(E2ePool, APacedReaderGetsEveryByteOfALongText) {
    Ttsd srv(
        {"--workers", "1", "--timeout", "10", "--job-buffer", std::to_string(kLeastJobBuffer)});
    ASSERT_TRUE(srv.running());
    RawClient fast(srv.port());
    ASSERT_TRUE(fast.send(flow_request()));
    const Bytes whole = read_voice(fast);
    ASSERT_GE(static_cast<long>(whole.size()), 30 * kLeastJobBuffer);

    const long before = rss_kib(srv.pid());
    long peak = before;
    auto last_look = std::chrono::steady_clock::now();
    const auto look = [&] {
        if (std::chrono::steady_clock::now() - last_look < 100ms) return;
        last_look = std::chrono::steady_clock::now();
        peak = std::max(peak, rss_kib(srv.pid()));
    };
    RawClient paced(srv.port());
    ASSERT_TRUE(paced.send(flow_request()));
    // About fifty times real time: a few seconds for the whole text.
    const Bytes got = read_voice(paced, 50 * 44100.0, look);
    EXPECT_EQ(got.size(), whole.size());
    EXPECT_TRUE(got == whole) << "the paced read differs from the fast one";
    // The server held the buffer, not the text.
    if (!kSanitized) {
        EXPECT_LT(peak - before, 4 * kLeastJobBuffer / 1024 + 8 * 1024);
    }
    EXPECT_EQ(srv.stop(), 0);
    const std::string log = srv.log();
    EXPECT_NE(log.find("bytes=" + std::to_string(whole.size()) + " result=1 "), std::string::npos)
        << log;
}

// Two readers stop mid-text, longer than their buffers take to fill: their
// jobs pause and give their turns up, so that a short request is served
// meanwhile, and once they read on they get every byte. The same when the
// server's total is what binds.
TEST(E2ePool, ReadersThatStopGiveTheirTurnsUpAndReadOnToTheEnd) {
    const struct {
        const char *what;
        std::vector<std::string> options;
    } cases[] = {
        {"--job-buffer at its least", {"--job-buffer", std::to_string(kLeastJobBuffer)}},
        {"--buffer-total of one buffer for two jobs",
         {"--job-buffer", std::to_string(1 << 20), "--buffer-total", std::to_string(1 << 20)}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--workers", "2", "--timeout", "30"});
        Ttsd srv(options);
        ASSERT_TRUE(srv.running());
        RawClient fast(srv.port());
        ASSERT_TRUE(fast.send(flow_request()));
        const Bytes whole = read_voice(fast);
        ASSERT_FALSE(whole.empty());

        std::vector<std::unique_ptr<RawClient>> readers;
        for (int i = 0; i < 2; ++i) {
            readers.push_back(std::make_unique<RawClient>(srv.port()));
            // A fixed window, larger than a segment (a smaller one makes TCP
            // crawl once reading resumes) and far smaller than the text.
            const int window = 256 * 1024;
            ::setsockopt(readers.back()->fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
            ASSERT_TRUE(readers.back()->send(flow_request()));
        }
        // Both stopped with their voice held: both paused, neither runs.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        Load l;
        while (std::chrono::steady_clock::now() < deadline && !(l.paused == 2 && l.running == 0)) {
            std::this_thread::sleep_for(20ms);
            l = load(srv);
        }
        EXPECT_EQ(l.paused, 2) << srv.log();
        EXPECT_EQ(l.running, 0);
        // Were the turns still held, the short request would wait for the
        // readers' --timeout.
        auto short_one =
            std::async(std::launch::async, [&] { return short_file_request(srv, "s.wav"); });
        ASSERT_EQ(short_one.wait_for(15s), std::future_status::ready);
        EXPECT_TRUE(short_one.get());

        for (auto &r : readers) {
            const Bytes got = read_voice(*r);
            EXPECT_EQ(got.size(), whole.size());
            EXPECT_TRUE(got == whole) << "a reader that stopped got other bytes";
        }
        EXPECT_EQ(srv.stop(), 0);
        EXPECT_EQ(srv.log().find("result=-12"), std::string::npos) << srv.log();
    }
}

// The pool keeps this many spare workers forked ahead of need; the server
// holds each as a channel and a pidfd.
constexpr std::size_t kSpareWorkers = 2;

std::size_t pidfds(const std::vector<std::string> &fds) {
    return static_cast<std::size_t>(std::count(fds.begin(), fds.end(), "anon_inode:[pidfd]"));
}

// The server's descriptors once no job runs, its spare workers are all in
// place again and it holds at most `most` of them (bounded). Right after a
// job the helper may not yet have handed over the spare that replaces the
// one taken, so a count taken then depends on how soon it did.
std::vector<std::string> settled_descriptors(const Ttsd &srv, std::size_t most = SIZE_MAX,
                                             std::chrono::milliseconds bound = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        auto fds = descriptors(srv.pid());
        const bool settled =
            job_processes(srv) == 0 && pidfds(fds) == kSpareWorkers && fds.size() <= most;
        if (settled || std::chrono::steady_clock::now() >= deadline) return fds;
        std::this_thread::sleep_for(20ms);
    }
}

// The bytes= of every log line with `what`, in order.
std::vector<long long> logged_bytes(const std::string &log, const std::string &what) {
    std::vector<long long> out;
    for (auto at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
        const auto b = log.find(" bytes=", at);
        if (b != std::string::npos) out.push_back(std::atoll(log.c_str() + b + 7));
    }
    return out;
}

// The voice in the whole records among what has reached `c` so far (read
// without waiting): a prefix of what the server handed to the kernel.
long long voice_in_whole_records_arrived(const RawClient &c) {
    Bytes got;
    unsigned char buf[65536];
    for (ssize_t n; (n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0;)
        got.insert(got.end(), buf, buf + n);
    long long voice = 0;
    for (std::size_t at = 0; at + wire::kResponseSize <= got.size();) {
        const wire::Response r =
            wire::decode_response(std::span(got).subspan(at, wire::kResponseSize));
        const auto len = static_cast<std::size_t>(std::max(r.data_len, 0));
        if (at + wire::kResponseSize + len > got.size()) break;
        voice += static_cast<long long>(len);
        at += wire::kResponseSize + len;
    }
    return voice;
}

// Clients that send a long request and never read: each holds no more than
// its buffer, is dropped once it has read nothing for --timeout, and leaves
// no worker, descriptor or file behind; the log counts the voice of the
// records that went out whole. (How much of the voice the kernel's buffers
// take before a client stalls is the kernel's affair, anything from part of
// one record to megabytes: what reached the client must be counted, and
// only whole records are.)
TEST(E2ePool, ClientsThatReadNothingAreDroppedAndLeaveNothing) {
    const long job_buffer = 1 << 20;
    const int clients = 4;
    const long long record = 4096;  // every record full: no job gets to its end
    Ttsd srv({"--workers", "2", "--timeout", "2", "--job-buffer", std::to_string(job_buffer),
              "--record", std::to_string(record)});
    ASSERT_TRUE(srv.running());
    EXPECT_TRUE(short_file_request(srv, "warm.wav"));
    const long before = rss_kib(srv.pid());
    const auto fds = settled_descriptors(srv);
    ASSERT_EQ(pidfds(fds), kSpareWorkers) << "the spare workers: " << joined(fds);
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<RawClient>(srv.port());
        const int small = 4096;
        ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_TRUE(c->send(request(wire::kKindBuffer, long_text(30000), 5, 1)));
        stalled.push_back(std::move(c));  // reads nothing until the server has dropped it
    }
    long peak = before;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline &&
           !logged_within(srv, "kind=buffer", clients, 0ms)) {
        peak = std::max(peak, rss_kib(srv.pid()));
        std::this_thread::sleep_for(50ms);
    }
    const std::string log = srv.log();
    EXPECT_TRUE(logged_within(srv, "reason=\"client read nothing for 2 s\"", clients, 0ms)) << log;
    EXPECT_EQ(log.find("result=-12"), std::string::npos) << log;
    // The lines cannot be told apart by client: the least count against the
    // least that arrived, and so on up.
    std::vector<long long> counted = logged_bytes(log, "kind=buffer speaker=0 format=5 ");
    std::vector<long long> arrived;
    for (const auto &c : stalled)
        arrived.push_back(voice_in_whole_records_arrived(*c));
    ASSERT_EQ(counted.size(), arrived.size()) << log;
    std::sort(counted.begin(), counted.end());
    std::sort(arrived.begin(), arrived.end());
    for (std::size_t i = 0; i < counted.size(); ++i) {
        EXPECT_GE(counted[i], arrived[i]) << "the voice that went out is counted\n" << log;
        EXPECT_EQ(counted[i] % record, 0) << "a record counts once it has gone out whole";
    }
    // Each session held at most its buffer (in a vector that may have twice
    // that capacity, in an arena that keeps it); without the bound, each
    // cost tens of MiB. The sanitizers keep freed memory, so the figure
    // means something only without them.
    if (!kSanitized) {
        EXPECT_LT(peak - before, clients * 2 * job_buffer / 1024 + 8 * 1024);
    }

    EXPECT_TRUE(load_reaches(srv, 0, 0, 10s));
    EXPECT_EQ(load(srv).paused, 0);
    const auto after = settled_descriptors(srv, fds.size());
    EXPECT_EQ(job_processes(srv), 0u) << "a worker outlived its client";
    EXPECT_EQ(pidfds(after), kSpareWorkers) << "the spare workers: " << joined(after);
    EXPECT_LE(after.size(), fds.size()) << "a descriptor outlived its client: before "
                                        << joined(fds) << "\nafter " << joined(after);
    EXPECT_TRUE(short_file_request(srv, "next.wav"));
    EXPECT_EQ(srv.stop(), 0);
    std::size_t staged = 0;
    for (const auto &p : std::filesystem::recursive_directory_iterator(srv.root()))
        staged += !p.is_directory() && p.path().string().find(".ttsd-staging") != std::string::npos;
    EXPECT_EQ(staged, 0u);
}

TEST(E2ePool, AShortRequestDoesNotWaitForALongOne) {
    Ttsd srv({"--workers", "2", "--timeout", "30"});
    ASSERT_TRUE(srv.running());
    std::atomic<bool> long_done{false};
    RawClient long_client(srv.port());
    ASSERT_TRUE(long_client.send(request(wire::kKindFile, long_text(100000), 0, 0)));
    std::thread waiter([&] {
        tts::e2e::read_response(long_client);
        long_done = true;
    });
    ASSERT_GT(busy_worker(srv), 0);
    EXPECT_TRUE(short_file_request(srv, "short.wav"));
    EXPECT_FALSE(long_done) << "the short request waited for the long one";
    long_client.shutdown_write();  // the long job ends with its client
    waiter.join();
    EXPECT_EQ(srv.stop(), 0);
}

}  // namespace
