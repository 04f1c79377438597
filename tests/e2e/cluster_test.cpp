// Three ttsd behind HAProxy, started by scripts/cluster with
// deploy/haproxy.cfg: every exchange through the balancer gives what one
// server gives directly, requests spread over all servers and their metrics
// add up; a server killed mid-exchange fails only its own exchanges, cleanly,
// later requests all succeed, and the server rejoins once restarted.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "received.h"
#include "ttsapi.h"
#include "ttsd_process.h"

extern char **environ;

namespace {

using namespace tts::e2e;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kText = "Three servers behind one balancer. Each exchange stays on its server.";
const std::string kLong =
    "A longer text, so that a buffer exchange has many records to go: the balancer keeps each "
    "connection on the server that took it, from the first record to the last, and a server "
    "that dies takes only its own exchanges with it. Every other exchange carries on.";
const std::string kSsml =
    "<speak>One <mark name=\"a\"/> two. <mark name=\"b\"/> Three four <mark name=\"c\"/> "
    "five.</speak>";
constexpr int kServers = 3;
constexpr int kReceiveTimeout = 10;  // the client's g_nSendReceiveTimeout in these tests

std::string haproxy_path() {
    for (const char *p : {"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// A loopback port that nothing listens on now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

std::string slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// scripts/cluster as a child in a process group of its own: its lines tell
// where the balancer and each server are.
class Cluster {
  public:
    struct Server {
        int port = 0;
        int metrics = 0;
        pid_t pid = -1;
    };

    explicit Cluster(int n) {
        char tmpl[] = "/tmp/ttsd-cluster-test-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) return;
        dir_ = tmpl;
        port_ = free_port();
        std::vector<std::string> env = {std::string("TTSD=") + TTSD_PATH,
                                        "TTSD_ARGS=--timeout 10 --max-conn 256"};
        for (char **e = environ; *e != nullptr; ++e)
            if (std::strncmp(*e, "TTSD=", 5) != 0 && std::strncmp(*e, "TTSD_ARGS=", 10) != 0)
                env.emplace_back(*e);
        std::vector<std::string> args = {CLUSTER_SCRIPT, std::to_string(n), std::to_string(port_)};
        std::vector<char *> argv, envp;
        for (auto &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto &e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, (dir_ + "/cluster.err").c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
        if (::posix_spawn(&pid_, CLUSTER_SCRIPT, &fa, &attr, argv.data(), envp.data()) != 0)
            pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
        ::close(out[1]);

        // "balancer on ...", then one line per server, then where the logs are.
        const auto deadline = Clock::now() + 60s;
        std::string line;
        while (pid_ > 0 && Clock::now() < deadline && lines_.size() < 2u + n) {
            pollfd p{out[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char c = 0;
            if (::read(out[0], &c, 1) != 1) break;
            if (c != '\n') {
                line += c;
                continue;
            }
            lines_.push_back(line);
            line.clear();
        }
        ::close(out[0]);  // the script writes nothing more
        parse(n);
    }

    ~Cluster() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            const auto deadline = Clock::now() + 30s;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    ADD_FAILURE() << "scripts/cluster did not stop on SIGTERM";
                    ::kill(-pid_, SIGKILL);  // the script's own process group
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                ::usleep(20000);
            }
            // Everything it started is gone with it.
            for (const auto &s : servers_) {
                const bool alive = s.pid > 0 && ::kill(s.pid, 0) == 0;
                EXPECT_FALSE(alive) << "ttsd " << s.pid << " left behind";
            }
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    bool ok() const { return ok_; }
    std::string what() const {
        std::string s = "scripts/cluster said:\n";
        for (const auto &l : lines_)
            s += l + "\n";
        return s + slurp(dir_ + "/cluster.err");
    }
    int port() const { return port_; }
    const Server &server(int i) const { return servers_[static_cast<std::size_t>(i)]; }
    // A file below one of the servers' roots, whichever wrote it.
    Bytes find_file(const std::string &relative) const {
        for (int i = 1; i <= static_cast<int>(servers_.size()); ++i) {
            const std::string p = work_ + "/root" + std::to_string(i) + "/" + relative;
            if (file_exists(p)) {
                const std::string s = slurp(p);
                return Bytes(s.begin(), s.end());
            }
        }
        return {};
    }

  private:
    void parse(int n) {
        if (lines_.size() < 2u + n) return;
        if (lines_[0] != "balancer on 127.0.0.1:" + std::to_string(port_)) return;
        for (int i = 1; i <= n; ++i) {
            Server s;
            int index = 0;
            if (std::sscanf(lines_[static_cast<std::size_t>(i)].c_str(),
                            "ttsd %d on 127.0.0.1:%d metrics on 127.0.0.1:%d pid %d", &index,
                            &s.port, &s.metrics, &s.pid) != 4 ||
                index != i)
                return;
            servers_.push_back(s);
        }
        const std::string &logs = lines_[static_cast<std::size_t>(n) + 1];
        const std::string prefix = "logs in ";
        if (logs.rfind(prefix, 0) != 0) return;
        work_ = logs.substr(prefix.size(), logs.find(' ', prefix.size()) - prefix.size());
        ok_ = true;
    }

    std::string dir_;
    std::string work_;
    pid_t pid_ = -1;
    int port_ = 0;
    std::vector<std::string> lines_;
    std::vector<Server> servers_;
    bool ok_ = false;
};

// ---- metrics ----

using Page = std::map<std::string, double>;  // series -> value

Page scrape(int port) {
    RawClient c(port);
    if (!c.connected() || !c.send("GET /metrics HTTP/1.0\r\n\r\n")) return {};
    const Bytes b = c.recv_all(10s);
    std::istringstream in(std::string(b.begin(), b.end()));
    std::string line;
    bool body = false;
    Page page;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!body) {
            body = line.empty();
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        const auto sp = line.rfind(' ');
        page[line.substr(0, sp)] = std::strtod(line.c_str() + sp + 1, nullptr);
    }
    return page;
}

// The sum of every series of a metric, whatever its labels.
double total(const Page &p, const std::string &name) {
    double sum = 0;
    for (const auto &[series, v] : p)
        if (series == name || series.rfind(name + "{", 0) == 0) sum += v;
    return sum;
}

// One call of a plain buffer request in delivery mode 0 (each further record
// waits for the next call); true while more records follow.
bool buffer_step(Received &got, int &sock, char *&key, int port, const std::string &text,
                 bool first) {
    return receive_one(got, sock, key, false, first, buffer_call(port, text, 0, 0));
}

// Every job starts from the same freshly initialised engine, so the same
// request gives the same bytes from any server.
bool same_voice(const Bytes &a, const Bytes &b) {
    return !a.empty() && a == b;
}

class ClusterTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (haproxy_path().empty()) GTEST_SKIP() << "haproxy is not installed (scripts/deps)";
        g_nSendReceiveTimeout = kReceiveTimeout;
        // The balancer's port is found free before the script binds it, so a
        // socket of another test may take it in between: then another port.
        for (int attempt = 0; attempt < 5; ++attempt) {
            cluster_.reset();
            cluster_ = std::make_unique<Cluster>(kServers);
            if (cluster_->ok() ||
                cluster_->what().find("Address already in use") == std::string::npos)
                break;
        }
        ASSERT_TRUE(cluster_->ok()) << cluster_->what();
    }
    void TearDown() override {
        cluster_.reset();
        g_nSendReceiveTimeout = 300;
    }
    int port() const { return cluster_->port(); }

    // Waits (bounded) until `done` holds over the servers' scrapes.
    template <class F>
    std::vector<Page> scrape_until(F done, const std::vector<int> &metrics_ports) {
        std::vector<Page> pages;
        for (const auto deadline = Clock::now() + 15s; Clock::now() < deadline;) {
            pages.clear();
            for (const int p : metrics_ports)
                pages.push_back(scrape(p));
            if (done(pages)) break;
            std::this_thread::sleep_for(100ms);
        }
        return pages;
    }
    std::vector<int> metrics_ports() const {
        std::vector<int> v;
        for (int i = 0; i < kServers; ++i)
            v.push_back(cluster_->server(i).metrics);
        return v;
    }

    std::unique_ptr<Cluster> cluster_;
};

TEST_F(ClusterTest, EveryExchangeMatchesDirectSpreadsAndMetricsAddUp) {
    Ttsd direct;
    ASSERT_TRUE(direct.running());

    int made = 0;  // requests through the balancer, status dialogues apart
    long long voice = 0;

    // File requests: the voice lands in whichever server's root.
    ASSERT_EQ(
        TTSRequestFileEx("127.0.0.1", direct.port(), kText.c_str(), static_cast<int>(kText.size()),
                         "d", "ref.wav", 0, 1, 0, -1, -1, -1, 0),
        1);
    const Bytes ref_file = direct.read_file("d/ref.wav");
    ASSERT_EQ(TTSRequestFileEx("127.0.0.1", port(), kText.c_str(), static_cast<int>(kText.size()),
                               "c", "via.wav", 0, 1, 0, -1, -1, -1, 0),
              1);
    ++made;
    EXPECT_TRUE(same_voice(cluster_->find_file("c/via.wav"), ref_file));

    // Buffer requests in each delivery mode, plain and encrypted.
    const struct {
        int format, b_all;
        bool encrypted;
    } buffers[] = {{0, 0, false}, {1, 1, false}, {6, 2, false},
                   {2, 3, false}, {0, 1, true},  {4, 0, true}};
    for (const auto &b : buffers) {
        SCOPED_TRACE("format " + std::to_string(b.format) + " bAll " + std::to_string(b.b_all) +
                     (b.encrypted ? " encrypted" : ""));
        const Received want = buffer_all(direct.port(), kText, b.format, b.b_all, b.encrypted);
        const Received got = buffer_all(port(), kText, b.format, b.b_all, b.encrypted);
        ++made;
        voice += static_cast<long long>(got.voice.size());
        EXPECT_EQ(want.result, 1);
        EXPECT_EQ(got.result, 1);
        EXPECT_TRUE(same_voice(got.voice, want.voice))
            << got.voice.size() << " bytes via the balancer, " << want.voice.size() << " direct";
    }

    // SSML with marks, plain and encrypted: the same marks in the same order.
    for (const bool encrypted : {false, true}) {
        const Received want = ssml_all(direct.port(), kSsml, 0, encrypted);
        const Received got = ssml_all(port(), kSsml, 0, encrypted);
        ++made;
        voice += static_cast<long long>(got.voice.size());
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(mark_names(got), (std::vector<std::string>{"a", "b", "c"}));
        EXPECT_EQ(mark_names(got), mark_names(want));
        EXPECT_TRUE(same_voice(got.voice, want.voice));
    }

    // Status, load and effect.
    EXPECT_EQ(TTSRequestStatus("127.0.0.1", port()), 1);
    char record[343];
    EXPECT_EQ(TTSOverloadRequest("127.0.0.1", port(), 7, record), 1);
    ++made;
    EXPECT_EQ(std::string(record, 12), "connections ");
    EXPECT_NE(std::string(record).find("query 7"), std::string::npos) << record;
    const std::string payload = "effect payload, stored as it came";
    EXPECT_EQ(
        TTSRequestEffect("127.0.0.1", port(), payload.c_str(), static_cast<int>(payload.size()),
                         "e", "effect.bin", "echo", 0, 0, 1),
        -9);
    ++made;
    const Bytes stored = cluster_->find_file("e/effect.bin");
    EXPECT_EQ(std::string(stored.begin(), stored.end()), payload);

    // Short requests, one after another, to spread over every server.
    for (int i = 0; i < 9; ++i) {
        EXPECT_EQ(TTSRequestFile("127.0.0.1", port(), kText.c_str(), static_cast<int>(kText.size()),
                                 "s", ("n" + std::to_string(i) + ".raw").c_str(), 0, 0),
                  1);
        ++made;
    }

    // Each server counts a request once its log line is written, a moment
    // after the client has its reply.
    const auto pages = scrape_until(
        [&](const std::vector<Page> &ps) {
            double sum = 0;
            for (const auto &p : ps)
                sum += total(p, "ttsd_requests_total");
            return sum >= made;
        },
        metrics_ports());
    double requests = 0, sent = 0, checks_ok = 0, checks_failed = 0;
    for (int i = 0; i < kServers; ++i) {
        const Page &p = pages[static_cast<std::size_t>(i)];
        const double mine = total(p, "ttsd_requests_total");
        EXPECT_GT(mine, 0) << "server " << i + 1 << " took no request";
        requests += mine;
        sent += total(p, "ttsd_sent_bytes_total");
        checks_ok += total(p, "ttsd_health_checks_total{result=\"ok\"}");
        checks_failed += total(p, "ttsd_health_checks_total{result=\"failed\"}");
    }
    EXPECT_EQ(requests, made);
    EXPECT_EQ(sent, static_cast<double>(voice));
    EXPECT_GE(checks_ok, 1);  // the status request, and HAProxy's checks
    EXPECT_EQ(checks_failed, 0);
}

TEST_F(ClusterTest, ServerKilledMidExchangeFailsOnlyItsOwnAndRejoins) {
    const std::vector<int> mports = metrics_ports();
    // Nothing left open from the start-up probe.
    auto idle = [](const std::vector<Page> &ps) {
        for (const auto &p : ps)
            if (p.empty() || total(p, "ttsd_connections_open") != 0) return false;
        return true;
    };
    ASSERT_TRUE(idle(scrape_until(idle, mports)));

    Ttsd direct;
    const Received want = buffer_all(direct.port(), kLong, 0, 0, false);
    ASSERT_EQ(want.result, 1);

    // Six exchanges, each holding its connection after its first record
    // (delivery mode 0: the next record waits for the client).
    constexpr int kOpen = 6;
    struct Open {
        Received got;
        int sock = -1;
        char *key = nullptr;
    };
    std::vector<Open> open(kOpen);
    for (auto &o : open)
        ASSERT_TRUE(buffer_step(o.got, o.sock, o.key, port(), kLong, true)) << o.got.result;

    // How many the victim holds: the least of a few scrapes, so that a
    // health check that happens to be open is not counted.
    const int victim = 0;
    double held = 1e9;
    for (int i = 0; i < 3; ++i) {
        const Page p = scrape(mports[victim]);
        held = std::min(held, total(p, "ttsd_connections_open"));
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_GE(held, 1) << "the balancer gave server 1 none of " << kOpen << " exchanges";
    ASSERT_EQ(::kill(cluster_->server(victim).pid, SIGKILL), 0);
    const auto killed = Clock::now();

    // Gone once its ports refuse connections (SIGKILL is not instant).
    for (const auto deadline = killed + 10s; Clock::now() < deadline;) {
        if (!RawClient(mports[victim]).connected()) break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_FALSE(RawClient(mports[victim]).connected());

    // Even before the health check notices, a connection the dead server
    // refuses is tried again on another one: new requests do not fail.
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(TTSRequestFile("127.0.0.1", port(), kText.c_str(), static_cast<int>(kText.size()),
                                 "k", ("early" + std::to_string(i) + ".raw").c_str(), 0, 0),
                  1)
            << "request " << i << " right after the kill";

    int failed = 0;
    for (auto &o : open) {
        const auto start = Clock::now();
        while (buffer_step(o.got, o.sock, o.key, port(), kLong, false)) {
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(3 * kReceiveTimeout))
            << "an exchange hung past the client's timeout";
        EXPECT_EQ(o.sock, -1);
        if (o.got.result == 1) {
            EXPECT_TRUE(same_voice(o.got.voice, want.voice))
                << o.got.voice.size() << " bytes, " << want.voice.size() << " direct";
        } else {
            EXPECT_LT(o.got.result, 0);
            ++failed;
        }
    }
    EXPECT_EQ(failed, static_cast<int>(held)) << "only the killed server's exchanges fail";

    // Once the health check has noticed, every new request succeeds.
    std::this_thread::sleep_until(killed + 2500ms);
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(TTSRequestFile("127.0.0.1", port(), kText.c_str(), static_cast<int>(kText.size()),
                                 "k", ("a" + std::to_string(i) + ".raw").c_str(), 0, 0),
                  1)
            << "request " << i << " after the kill";

    // Restarted on its port, the server is checked back in and takes requests.
    Ttsd again({"--listen", "127.0.0.1:" + std::to_string(cluster_->server(victim).port),
                "--metrics", "127.0.0.1:0", "--timeout", "10"});
    ASSERT_TRUE(again.running());
    double taken = 0;
    for (int i = 0; i < 200 && taken == 0; ++i) {
        EXPECT_EQ(TTSRequestFile("127.0.0.1", port(), kText.c_str(), static_cast<int>(kText.size()),
                                 "r", ("b" + std::to_string(i) + ".raw").c_str(), 0, 0),
                  1);
        taken = total(scrape(again.metrics_port()), "ttsd_requests_total");
        if (taken == 0) std::this_thread::sleep_for(100ms);
    }
    EXPECT_GT(taken, 0) << "the restarted server never got a request";
}

}  // namespace
