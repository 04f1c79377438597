// The metrics registry and its text format, the server's hooks, and the HTTP
// endpoint against well-behaved and hostile clients on loopback.
#include "metrics.h"
#include "metrics_endpoint.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.h"
#include "ttsapi.h"
#include "ttsd_process.h"

namespace {

namespace m = ttsd::metrics;
using tts::e2e::RawClient;
using namespace std::chrono_literals;

// Copies the reply bytes into a string one for one, so that replies can be searched with find and
// cut with substr.
std::string text_of(const tts::e2e::Bytes &b) {
    return std::string(b.begin(), b.end());
}

// ---- values, escapes, rendering ----

TEST(MetricsFormat, ValuesAsTheTextFormatWritesThem) {
    // Each value with the exact text expected for it. Integers carry no decimal point, large
    // magnitudes switch to exponent form (1e20 gives "1e+20"), and the infinities and NaN use the
    // spellings +Inf, -Inf and NaN.
    const struct {
        double v;
        const char *want;
    } cases[] = {
        {0, "0"},
        {1, "1"},
        {-3, "-3"},
        {123456789, "123456789"},
        {0.005, "0.005"},
        {2.5, "2.5"},
        {1e20, "1e+20"},
        {std::numeric_limits<double>::infinity(), "+Inf"},
        {-std::numeric_limits<double>::infinity(), "-Inf"},
        {std::nan(""), "NaN"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(m::format_value(c.v), c.want) << c.v;
    // Fractions read back exactly.
    const double third = 1.0 / 3;
    // Round trip: strtod of the text must give back the identical double. Six significant digits
    // ("0.333333") would not, so format_value must write enough digits to restore the value.
    EXPECT_EQ(std::strtod(m::format_value(third).c_str(), nullptr), third);
}

TEST(MetricsFormat, Escapes) {
    EXPECT_EQ(m::escape_label("plain"), "plain");
    // Label values escape the quote, the backslash and the newline: a"b\c plus a newline and d
    // becomes a\"b\\c\nd.
    EXPECT_EQ(m::escape_label("a\"b\\c\nd"), "a\\\"b\\\\c\\nd");
    // Help text escapes only the backslash and the newline.
    EXPECT_EQ(m::escape_help("say \"hi\"\\\n"), "say \"hi\"\\\\\\n");  // quotes stay in help
}

// The two children of app_requests_total are made b-first, yet the expected page lists a-first. So
// families keep their registration order, while children within a family are not listed in
// creation order.
TEST(MetricsRegistry, RendersEveryKindInRegistrationOrder) {
    m::Registry r;
    auto &req = r.counter("app_requests_total", "Requests.\nBy kind.", {"kind", "code"});
    // An unlabelled family has a single child, reached with an empty value list and rendered
    // without braces ("app_open 2").
    auto &open = r.gauge("app_open", "Open now.").with({});
    // Only the two finite bounds are given; render adds the +Inf bucket itself.
    auto &lat = r.histogram("app_latency_seconds", "Latency.", {0.1, 1});
    req.with({"b\"x", "-4"}).add(2);
    req.with({"a", "1"}).inc();
    open.set(3);
    open.add(-1);
    auto &h = lat.with({});
    h.observe(0.1);  // a bound belongs to its own bucket
    h.observe(0.5);
    h.observe(7);
    // The gauge is 3 - 1 = 2. The observations 0.1, 0.5 and 7 give cumulative buckets: le 0.1
    // holds 1, le 1 holds 2, +Inf holds 3. Sum 7.6, count 3. The newline in the help text appears
    // as \n.
    EXPECT_EQ(r.render(),
              "# HELP app_requests_total Requests.\\nBy kind.\n"
              "# TYPE app_requests_total counter\n"
              "app_requests_total{kind=\"a\",code=\"1\"} 1\n"
              "app_requests_total{kind=\"b\\\"x\",code=\"-4\"} 2\n"
              "# HELP app_open Open now.\n"
              "# TYPE app_open gauge\n"
              "app_open 2\n"
              "# HELP app_latency_seconds Latency.\n"
              "# TYPE app_latency_seconds histogram\n"
              "app_latency_seconds_bucket{le=\"0.1\"} 1\n"
              "app_latency_seconds_bucket{le=\"1\"} 2\n"
              "app_latency_seconds_bucket{le=\"+Inf\"} 3\n"
              "app_latency_seconds_sum 7.6\n"
              "app_latency_seconds_count 3\n");
}

// le is appended after the family's own labels, while _sum and _count carry only the family's
// labels. The observation 2 exceeds bound 1, so the le="1" bucket is 0 and +Inf is 1.
TEST(MetricsRegistry, HistogramWithLabelsPutsLeLast) {
    m::Registry r;
    r.histogram("h_seconds", "H.", {1}, {"kind"}).with({"x"}).observe(2);
    const std::string out = r.render();
    EXPECT_NE(out.find("h_seconds_bucket{kind=\"x\",le=\"1\"} 0\n"), std::string::npos) << out;
    EXPECT_NE(out.find("h_seconds_bucket{kind=\"x\",le=\"+Inf\"} 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("h_seconds_count{kind=\"x\"} 1\n"), std::string::npos) << out;
}

// All cases share one registry, and each uses a fresh name (c1..c4, h1..h3). That way a case can
// only throw for the reason it names, not because an earlier case already took the name.
TEST(MetricsRegistry, RefusesWhatTheFormatCannotCarry) {
    m::Registry r;
    // Registered first so that the "repeated name" case has something to clash with, even across
    // kinds (a gauge against a counter).
    r.counter("taken_total", "x");
    const std::vector<std::pair<const char *, std::function<void()>>> bad = {
        {"empty name", [&] { r.counter("", "x"); }},
        {"leading digit", [&] { r.counter("1abc", "x"); }},
        {"dash", [&] { r.gauge("a-b", "x"); }},
        {"repeated name", [&] { r.gauge("taken_total", "x"); }},
        {"colon in a label", [&] { r.counter("c1", "x", {"a:b"}); }},
        {"reserved label", [&] { r.counter("c2", "x", {"__x"}); }},
        {"repeated label",
         [&] {
             // The same label name twice in one family.
             r.counter("c3", "x", {"a", "a"});
         }},
        {"le on a histogram", [&] { r.histogram("h1", "x", {1}, {"le"}); }},
        {"bounds not ascending",
         [&] {
             // Bounds must rise strictly; the next case shows that equal neighbours are refused as
             // well.
             r.histogram("h2", "x", {1, 0.5});
         }},
        {"repeated bound",
         [&] {
             r.histogram("h3", "x", {1, 1});
         }},
        {"wrong label count", [&] { r.counter("c4", "x", {"a"}).with({}); }},
    };
    // The case description is printed with any failure, so a call that did not throw is
    // identified.
    for (const auto &[what, call] : bad)
        EXPECT_THROW(call(), std::logic_error) << what;
    // Names with colons are allowed for metrics (not labels).
    EXPECT_NO_THROW(r.counter("ns:ok_total", "x"));
}

// Returns the first of the two fixed paths that is executable, or an empty string when neither is.
// Callers treat the empty string as promtool being absent.
std::string promtool() {
    for (const char *p : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
        if (::access(p, X_OK) == 0) return p;
    return {};
}

// promtool's verdict on a page: its exit status and what it said.
std::pair<int, std::string> promtool_check(const std::string &page) {
    // The file name includes the process id, so separate test processes writing at once do not
    // overwrite each other's page. This helper expects promtool() to be non-empty, since the
    // command starts with its path.
    const auto dir = std::filesystem::temp_directory_path();
    const std::string in = (dir / ("metrics-" + std::to_string(::getpid()) + ".txt")).string();
    const std::string out = in + ".out";
    std::ofstream(in) << page;
    const std::string cmd = promtool() + " check metrics < " + in + " > " + out + " 2>&1";
    // Stdout and stderr both go to the .out file, and rc is the raw status from std::system, which
    // is zero only for a clean exit.
    const int rc = std::system(cmd.c_str());
    std::ifstream f(out);
    // Reads the whole output file. The extra parentheses keep the declaration from being parsed as
    // a function declaration.
    std::string said((std::istreambuf_iterator<char>(f)), {});
    // Both temporary files are removed before returning, whatever promtool said.
    std::filesystem::remove(in);
    std::filesystem::remove(out);
    return {rc, said};
}

TEST(MetricsRegistry, ServerPagePassesPromtool) {
    if (promtool().empty()) GTEST_SKIP() << "promtool (Debian package prometheus) not installed";
    // Every family with children, odd label values included.
    m::count_request({"file", 1, 1000, true, 1.5, 0.02});
    m::count_request({"buffer", -4, 10, false, 0, -1});
    m::count_request({"weird \"kind\"\\\n", -16, 0, false, 0, -1});
    m::count_health_check(true);
    m::count_connection();
    m::count_synthesis(0.25);
    // m::render takes the live values in the order open connections, running jobs, queued jobs,
    // workers, paused jobs. Here the first four are given.
    const auto [rc, said] = promtool_check(m::render({3, 1, 2, 2}));
    EXPECT_EQ(rc, 0) << said;
    EXPECT_EQ(said, "") << said;  // no lint complaints either

    // And promtool does catch a broken page.
    const auto [bad_rc, bad_said] = promtool_check("# TYPE x counter\nx{a=\"1} 1\n");
    EXPECT_NE(bad_rc, 0) << bad_said;
}

// ---- the server's hooks ----

double counter(m::Family<m::Counter> &f, const std::vector<std::string> &v) {
    // Reads the current value of the child for the given label values.
    return f.with(v).value();
}

TEST(ServerMetrics, RequestOutcomesLandInTheirSeries) {
    // m::server() is one registry for the whole process, and other tests add to it. So every check
    // compares against a value read beforehand, never against an absolute count.
    auto &s = m::server();
    const double ssml = counter(s.requests, {"ssml", "1"});
    const double refused = counter(s.requests, {"file", "-8"});
    const double sent = counter(s.sent_bytes, {"ssml"});
    const double written = s.file_bytes.value();
    const double audio = s.audio_seconds.value();
    const auto first = s.first_audio.snapshot().count;

    // The fields are traced by the checks below. The kind and result select the requests series,
    // and the byte count goes to sent_bytes{kind} when the flag is false or to file_bytes when it
    // is true. The fifth value is added to audio_seconds. The last value is observed in
    // first_audio unless it is -1, so only the ssml request adds to that count.
    m::count_request({"ssml", 1, 4096, false, 0.75, 0.01});
    m::count_request({"file", -8, 0, true, 0, -1});
    m::count_request({"effect", 1, 300, true, 0, -1});

    EXPECT_EQ(counter(s.requests, {"ssml", "1"}), ssml + 1);
    EXPECT_EQ(counter(s.requests, {"file", "-8"}), refused + 1);
    EXPECT_EQ(counter(s.sent_bytes, {"ssml"}), sent + 4096);
    EXPECT_EQ(s.file_bytes.value(), written + 300);
    EXPECT_DOUBLE_EQ(s.audio_seconds.value(), audio + 0.75);
    EXPECT_EQ(s.first_audio.snapshot().count, first + 1);  // requests without audio add none
}

TEST(ServerMetrics, HealthChecksAreCountedApart) {
    auto &s = m::server();
    const double ok = counter(s.checks, {"ok"});
    const double failed = counter(s.checks, {"failed"});
    m::count_health_check(true);
    m::count_health_check(true);
    m::count_health_check(false);
    EXPECT_EQ(counter(s.checks, {"ok"}), ok + 2);
    EXPECT_EQ(counter(s.checks, {"failed"}), failed + 1);
    // Health checks live in their own family, never as a request kind "status".
    EXPECT_EQ(s.registry.render().find("kind=\"status\""), std::string::npos);
}

// The gauges show what the server and the pool hold when the page is made;
// the counters only grow.
TEST(ServerMetrics, GaugesAreReadAtRenderingCountersAdd) {
    auto &s = m::server();
    // Counters are read before the calls and compared as deltas.
    const double total = s.connections_total.value();
    const double seconds = s.synthesis_seconds.value();
    m::count_connection();
    m::count_connection();
    m::count_synthesis(1.5);
    EXPECT_EQ(s.connections_total.value(), total + 2);
    EXPECT_DOUBLE_EQ(s.synthesis_seconds.value(), seconds + 1.5);

    // In both cases ttsd_workers_busy shows the same number as ttsd_jobs_running (2 and 0). In the
    // second case, ttsd_workers 4 shows that the worker count is taken from the fourth field.
    const struct {
        m::Live live;
        std::vector<std::string> lines;
    } cases[] = {
        {{7, 2, 5, 2, 3},
         {"ttsd_connections_open 7\n", "ttsd_jobs_running 2\n", "ttsd_workers_busy 2\n",
          "ttsd_jobs_queued 5\n", "ttsd_workers 2\n", "ttsd_jobs_paused 3\n"}},
        {{0, 0, 0, 4, 0},
         {"ttsd_connections_open 0\n", "ttsd_jobs_running 0\n", "ttsd_workers_busy 0\n",
          "ttsd_jobs_queued 0\n", "ttsd_workers 4\n", "ttsd_jobs_paused 0\n"}},
    };
    for (const auto &c : cases) {
        const std::string page = m::render(c.live);
        // Each line is matched with its trailing newline, so "ttsd_jobs_running 2" cannot match a
        // longer number such as 20.
        for (const auto &line : c.lines)
            EXPECT_NE(page.find(line), std::string::npos) << line << "\n" << page;
    }
}

std::string status_line(const std::string &reply) {
    // Everything before the first CRLF, or the whole reply if there is none. An empty reply gives
    // an empty line.
    return reply.substr(0, reply.find("\r\n"));
}

// ---- HTTP: the endpoint on loopback ----

class EndpointTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        // Port 0 lets the kernel pick a free port, and open returns the chosen one. A non-positive
        // result comes with a reason in error, and the ASSERT then ends the test before start.
        port_ = endpoint_.open("127.0.0.1", 0, error);
        ASSERT_GT(port_, 0) << error;
        endpoint_.start();
    }
    std::string get(const std::string &request) {
        // One connection per request. recv_all collects until the server closes or 10 s pass, and
        // the EXPECTs let a failure be recorded while still returning whatever arrived.
        RawClient c(port_);
        EXPECT_TRUE(c.connected());
        EXPECT_TRUE(c.send(request));
        return text_of(c.recv_all(10s));
    }

    // Declared before endpoint_, so it is built before the endpoint and destroyed after it. The
    // page function that increments it can run for as long as the endpoint lives.
    int scrapes_ = 0;
    // Each page reports how many pages have been made so far, which lets a test see the page
    // function run once per served GET.
    m::Endpoint endpoint_{[this] { return "scrapes_total " + std::to_string(++scrapes_) + "\n"; }};
    int port_ = 0;
};

TEST_F(EndpointTest, RepliesByMethodAndPath) {
    // Only the exact path /metrics is served; a query string is ignored, but a trailing slash or a
    // dot segment gives 404. A 1.0 request still gets a 1.1 status line, and every reply carries
    // Connection: close.
    const struct {
        std::string request;
        const char *status;
    } cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
        {"GET /metrics?name[]=x HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK"},
        {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
         "HTTP/1.1 405 Method Not Allowed"},
        {"DELETE /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
        {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /metrics/ HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found"},
        {"GET /../metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 404 Not Found"},
    };
    for (const auto &c : cases) {
        const std::string r = get(c.request);
        EXPECT_EQ(status_line(r), c.status) << c.request;
        EXPECT_NE(r.find("\r\nConnection: close\r\n"), std::string::npos) << r;
    }
    const std::string page = get("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_NE(page.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"),
              std::string::npos);
    // HEAD: the length of the page, no page.
    const std::string head = get("HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_EQ(status_line(head), "HTTP/1.1 200 OK");
    EXPECT_NE(head.find("Content-Length: "), std::string::npos) << head;
    // For HEAD nothing follows the blank line that ends the headers.
    EXPECT_EQ(head.substr(head.find("\r\n\r\n") + 4), "");
    // A refused method is answered with the methods that are allowed.
    EXPECT_NE(get("PUT /metrics HTTP/1.1\r\nHost: a\r\n\r\n").find("Allow: GET, HEAD\r\n"),
              std::string::npos);
}

TEST_F(EndpointTest, ServesThePageAndClosesEachTime) {
    for (int i = 1; i <= 3; ++i) {
        const std::string r = get("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(status_line(r), "HTTP/1.1 200 OK");
        // The body is exactly the page function's output, and i shows that it was called once for
        // each scrape.
        EXPECT_EQ(r.substr(r.find("\r\n\r\n") + 4), "scrapes_total " + std::to_string(i) + "\n");
    }
    EXPECT_EQ(status_line(get("GET /other HTTP/1.1\r\nHost: a\r\n\r\n")), "HTTP/1.1 404 Not Found");
    // A request sent a byte at a time is still one request.
    RawClient slow(port_);
    // Each byte goes in its own send, so the endpoint must collect pieces until the blank line
    // arrives.
    for (const char ch : std::string("GET /metrics HTTP/1.0\r\n\r\n"))
        ASSERT_TRUE(slow.send(std::string(1, ch)));
    EXPECT_EQ(status_line(text_of(slow.recv_all(10s))), "HTTP/1.1 200 OK");
}

TEST_F(EndpointTest, OversizedAndSilentClientsAreRefusedWithinTheirBound) {
    // More than the cap without a blank line.
    RawClient big(port_);
    // The filler alone is kMaxRequestBytes long, so the request line and header name push past the
    // cap, and no blank line ever comes.
    ASSERT_TRUE(big.send("GET /metrics HTTP/1.1\r\nX: " + std::string(m::kMaxRequestBytes, 'a')));
    EXPECT_EQ(status_line(text_of(big.recv_all(10s))),
              "HTTP/1.1 431 Request Header Fields Too Large");

    // A client that never finishes its request is closed after its deadline.
    RawClient silent(port_);
    ASSERT_TRUE(silent.send("GET /metr"));
    // Five times the deadline gives slack for scheduling, yet it is far below the 10 s that a
    // missing close would take.
    EXPECT_TRUE(silent.closed_by_server(5 * std::chrono::milliseconds(m::kDeadlineMs)));

    // One at a time: a scrape queued behind a silent client is served after it.
    RawClient hog(port_);
    RawClient waiting(port_);
    ASSERT_TRUE(waiting.send("GET /metrics HTTP/1.1\r\n\r\n"));
    // The hog connects first and sends nothing. The waiting client can only be answered once the
    // endpoint gives up on the hog at its deadline, hence the same five-deadline bound.
    EXPECT_EQ(status_line(text_of(waiting.recv_all(5 * std::chrono::milliseconds(m::kDeadlineMs)))),
              "HTTP/1.1 200 OK");
}

TEST_F(EndpointTest, GarbageNeverStopsIt) {
    // A fixed seed makes the same 20 junk requests on every run, each of 1 to 600 random bytes.
    std::mt19937 rng(15);
    for (int i = 0; i < 20; ++i) {
        std::string junk(1 + rng() % 600, '\0');
        for (auto &ch : junk)
            ch = static_cast<char>(rng());
        RawClient c(port_);
        ASSERT_TRUE(c.connected());
        // The trailing blank line makes each junk string a complete request, so a reply must be a
        // 4xx status or nothing at all.
        c.send(junk + "\r\n\r\n");
        const std::string r = text_of(c.recv_all(10s));
        EXPECT_TRUE(r.empty() || r.rfind("HTTP/1.1 4", 0) == 0) << status_line(r);
    }
    // A client that resets mid-request.
    {
        RawClient c(port_);
        c.send("GET /metrics HT");
        // The connection is reset with half a request line sent; the GET after the block shows
        // that the endpoint still serves.
        c.reset();
    }
    EXPECT_EQ(status_line(get("GET /metrics HTTP/1.1\r\nHost: a\r\n\r\n")), "HTTP/1.1 200 OK");
}

TEST(MetricsEndpoint, StopsWithAClientConnectedAndRefusesBadAddresses) {
    m::Endpoint e([] { return std::string(); });
    std::string error;
    const int port = e.open("127.0.0.1", 0, error);
    ASSERT_GT(port, 0) << error;
    e.start();
    RawClient idle(port);
    ASSERT_TRUE(idle.send("GET"));
    ::usleep(100 * 1000);  // let the endpoint take the connection
    e.stop();              // returns without waiting for the client's deadline
    EXPECT_TRUE(idle.closed_by_server(5s));
    // A second stop must return at once.
    e.stop();  // again: nothing left to do

    // A host name is resolved as --listen resolves it.
    m::Endpoint named([] { return std::string(); });
    EXPECT_GT(named.open("localhost", 0, error), 0) << error;
    // address() reports the resolved address, not the name that was given.
    EXPECT_EQ(named.address(), "127.0.0.1");
    m::Endpoint taken([] { return std::string(); });
    m::Endpoint first([] { return std::string(); });
    const int p = first.open("127.0.0.1", 0, error);
    ASSERT_GT(p, 0);
    // first holds the port, so taken's open fails with -1 and an error beginning "cannot serve
    // metrics".
    EXPECT_EQ(taken.open("127.0.0.1", p, error), -1);
    EXPECT_NE(error.find("cannot serve metrics"), std::string::npos) << error;
}

// ---- ttsd --metrics ----

TEST(TtsdMetrics, ScrapeOfARunningServerPassesPromtoolAndCounts) {
    // A host name for the metrics, resolved as for --listen.
    tts::e2e::Ttsd srv({"--timeout", "10", "--workers", "2", "--metrics", "localhost:0"});
    ASSERT_TRUE(srv.running());
    // The metrics endpoint binds its own port, separate from srv.port().
    ASSERT_GT(srv.metrics_port(), 0);
    const std::string text = "Counted.";
    ASSERT_EQ(TTSRequestFile("127.0.0.1", srv.port(), text.c_str(), static_cast<int>(text.size()),
                             "", "a.raw", 0, 0),
              1);
    // The same text as a WAV in records (delivery mode 1): the worker sends
    // it whole, its 44-byte header in front.
    long long wav_bytes = 0;
    {
        int sock = -1;
        int ret = 0;
        // The first call (call == 0) starts the request, and later calls fetch further records on
        // the same socket. ret stays 0 while records remain, and 1000 calls bound the loop. Each
        // buffer is freed after its length is added.
        for (int call = 0; call < 1000; ++call) {
            int len = 0;
            char *data =
                TTSRequestBuffer(&sock, "127.0.0.1", srv.port(), text.c_str(),
                                 static_cast<int>(text.size()), &len, 0, 1, call == 0, 1, &ret);
            std::free(data);
            wav_bytes += len;
            if (ret != 0) break;
        }
        ASSERT_EQ(ret, 1);
    }
    // The status request counts as an ok health check, and the overload request counts as kind
    // "load".
    ASSERT_EQ(TTSRequestStatus("127.0.0.1", srv.port()), 1);
    char record[343];
    ASSERT_EQ(TTSOverloadRequest("127.0.0.1", srv.port(), 0, record), 1);  // unchanged

    // The counts land when each request's log line is written, just after
    // its reply.
    const std::vector<std::string> wants = {"ttsd_requests_total{kind=\"file\",result=\"1\"} 1\n",
                                            "ttsd_requests_total{kind=\"load\",result=\"1\"} 1\n",
                                            "ttsd_health_checks_total{result=\"ok\"} 1\n",
                                            "ttsd_requests_total{kind=\"buffer\",result=\"1\"} 1\n",
                                            "ttsd_first_audio_seconds_count 2\n",
                                            "ttsd_workers 2\n",
                                            "ttsd_jobs_running 0\n",
                                            "ttsd_jobs_queued 0\n"};
    const auto has_all = [&](const std::string &p) {
        return std::all_of(wants.begin(), wants.end(),
                           [&](const std::string &w) { return p.find(w) != std::string::npos; });
    };
    std::string page;
    // Counts land just after each reply, so the page is scraped up to 200 times, 50 ms apart
    // (about 10 s), until every wanted line appears.
    for (int i = 0; i < 200 && !has_all(page); ++i) {
        if (i > 0) ::usleep(50 * 1000);
        RawClient c(srv.metrics_port());
        ASSERT_TRUE(c.send("GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"));
        const std::string r = text_of(c.recv_all(10s));
        // std::min keeps the start within the reply, so substr never throws; an empty reply gives
        // an empty page.
        page = r.substr(std::min(r.size(), r.find("\r\n\r\n") + 4));
    }
    for (const auto &want : wants)
        EXPECT_NE(page.find(want), std::string::npos) << want << "\n" << page;
    EXPECT_EQ(page.find("kind=\"status\""), std::string::npos);
    // The audio of both, 16-bit samples at 16 kHz, the WAV header left out,
    // and some time of their workers.
    const auto value = [&](const std::string &name) {
        // The leading newline makes the name match only at the start of a line. Adding the name's
        // length plus 2 skips that newline and the following space to reach the number. A missing
        // line yields -1.
        const auto at = page.find("\n" + name + " ");
        return at == std::string::npos ? -1.0
                                       : std::strtod(page.c_str() + at + name.size() + 2, nullptr);
    };
    const double file_bytes = value("ttsd_file_bytes_total");
    // 16-bit samples at 16 kHz are 32000 bytes a second, so a tenth of a second is 3200 bytes.
    EXPECT_GT(file_bytes, 3200) << page;  // "Counted." is well over a tenth of a second
    EXPECT_EQ(value("ttsd_sent_bytes_total{kind=\"buffer\"}"), static_cast<double>(wav_bytes));
    // Both requests' audio is converted at 32000 bytes a second, with the buffer's 44 header bytes
    // subtracted. For example, 6444 buffer bytes add 0.2 s.
    EXPECT_NEAR(value("ttsd_audio_seconds_total"),
                file_bytes / 32000 + static_cast<double>(wav_bytes - 44) / 32000, 1e-6)
        << page;
    EXPECT_GT(value("ttsd_synthesis_seconds_total"), 0) << page;
    if (!promtool().empty()) {
        const auto [rc, said] = promtool_check(page);
        EXPECT_EQ(rc, 0) << said;
    }
}

TEST(TtsdMetrics, RefusesABadMetricsAddress) {
    m::Endpoint holder([] { return std::string(); });
    std::string error;
    // The holder keeps this port bound throughout the loop, so the last case finds it taken.
    const int taken = holder.open("127.0.0.1", 0, error);
    ASSERT_GT(taken, 0) << error;
    const auto root = std::filesystem::temp_directory_path() / "ttsd-metrics-root";
    const struct {
        std::string value;
        int status;
        const char *says;
    } cases[] = {
        {"7000", 2, "--metrics wants ADDR:PORT"},
        {":7000", 2, "--metrics wants ADDR:PORT"},
        {"127.0.0.1:65536", 2, "port 65536 is out of range 0-65535"},
        {"127.0.0.1:" + std::to_string(taken), 1, "cannot serve metrics on"},
    };
    for (const auto &c : cases) {
        const auto out = tts::test::run_program(
            TTSD_PATH, {"--listen", "127.0.0.1:0", "--root", root.string(), "--metrics", c.value});
        EXPECT_EQ(out.status, c.status) << c.value << ": " << out.err;
        EXPECT_NE(out.err.find(c.says), std::string::npos) << c.value << ": " << out.err;
        EXPECT_EQ(out.out, "") << c.value;  // refused before the first line
    }
    // Removes the root directory given to every run.
    std::filesystem::remove_all(root);
}

}  // namespace
