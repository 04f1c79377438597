// The engine pool against a running ttsd: a job that crashes or is killed
// fails alone, a client that goes away frees its worker, a client that stops
// reading holds a bounded amount of audio, a long job does not hold up a short
// one, and a stopped server leaves no process behind.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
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

// Clients that send a long request and never read, on a server with the
// given options; the server's log once they are all dealt with.
struct StallRun {
    long rss_growth_kib = 0;
    std::string log;
};
StallRun stall(std::vector<std::string> options, int clients) {
    options.insert(options.end(), {"--workers", "2", "--timeout", "30"});
    Ttsd srv(options);
    StallRun run;
    EXPECT_TRUE(srv.running());
    EXPECT_TRUE(short_file_request(srv, "warm.wav"));
    const long before = rss_kib(srv.pid());
    // Minutes of speech each: far more than the socket buffers take.
    const std::string text = long_text(30000);
    std::vector<std::unique_ptr<RawClient>> stalled;
    for (int i = 0; i < clients; ++i) {
        auto c = std::make_unique<RawClient>(srv.port());
        const int small = 4096;
        ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_TRUE(c->send(request(wire::kKindBuffer, text, 5, 1)));
        stalled.push_back(std::move(c));  // never reads
    }
    // Each job fails once its client is too far behind, and frees its worker
    // long before its client's --timeout. The load alone cannot tell: it also
    // reads 0 and 0 before the sessions have taken their requests in.
    EXPECT_TRUE(logged_within(srv, "kind=buffer", clients, 60s)) << srv.log();
    EXPECT_TRUE(load_reaches(srv, 0, 0, 10s));
    run.rss_growth_kib = rss_kib(srv.pid()) - before;
    EXPECT_TRUE(short_file_request(srv, "next.wav"));
    EXPECT_EQ(srv.stop(), 0);
    run.log = srv.log();
    return run;
}

TEST(E2ePool, ClientsThatStopReadingHoldNoMoreThanTheirBuffer) {
    const long job_buffer = 1 << 20;
    const StallRun each = stall({"--job-buffer", std::to_string(job_buffer)}, 4);
    // Each client's session held at most its buffer, in a vector that may
    // have twice that capacity and an allocator arena that keeps it; without
    // the bound, each of them cost tens of MiB. The sanitizers keep freed
    // memory in quarantine or shadow it, so the figure means something only
    // without them.
    if (!kSanitized) {
        EXPECT_LT(each.rss_growth_kib, 4 * 2 * job_buffer / 1024 + 8 * 1024);
    }
    EXPECT_NE(each.log.find("result=-12"), std::string::npos) << each.log;
    EXPECT_NE(each.log.find("more than --job-buffer"), std::string::npos) << each.log;

    const StallRun all = stall({"--job-buffer", std::to_string(job_buffer), "--buffer-total",
                                std::to_string(3 * job_buffer / 2)},
                               2);
    EXPECT_NE(all.log.find("holds --buffer-total"), std::string::npos) << all.log;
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
