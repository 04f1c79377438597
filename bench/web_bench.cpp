// The gateway against the library: the same short requests made through
// ttsweb over HTTP and with the library directly, against one ttsd that both
// share, in interleaved rounds of the same run.
//
//   web_bench --ttsd PATH --ttsweb PATH [--seconds S] [--clients N] [--streams K]
//
// Prints: throughput with N and 4N clients (HTTP / direct), time to first
// audio byte (medians, one client), the gateway's CPU per request, and its
// memory per open stream (K streams whose clients read nothing).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ttsapi.hpp"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kSentence = "The quick brown fox jumps over the lazy dog.";

// Milliseconds elapsed on the steady clock since `t`, as a fraction, so sub-millisecond latencies
// survive in the medians.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// A child whose first line of standard output is read; killed at the end.
struct Child {
    // Stays -1 if the fork fails, and the destructor only signals a positive pid.
    pid_t pid = -1;
    // Holds the child's first stdout line without its newline; port() parses it.
    std::string line;
    // `quiet`: its standard error goes to /dev/null (ttsd logs each request).
    Child(std::vector<std::string> argv, bool quiet) {
        int fds[2];
        if (::pipe(fds) != 0) std::exit(1);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            if (quiet) {
                const int null = ::open("/dev/null", O_WRONLY);
                ::dup2(null, 2);
            }
            // argv[0] is passed to execv as the program path, so it must be a path, not a name
            // looked up on PATH.
            std::vector<char *> args;
            for (auto &a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(fds[1]);
        // Reads one byte at a time until a newline or EOF, so the constructor blocks until the
        // child prints its first line. If exec fails, _exit closes the pipe and `line` stays
        // empty.
        char c = 0;
        while (::read(fds[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(fds[0]);
    }
    ~Child() {
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    int port() const { return std::atoi(line.substr(line.rfind(':') + 1).c_str()); }
};

int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    // Disables Nagle's algorithm so the single small request is sent at once rather than held
    // back.
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Only spaces are percent-encoded, so the text must hold no other character that is special in a
// query string.
std::string url_text() {
    std::string out;
    for (const char c : kSentence)
        out += c == ' ' ? std::string("%20") : std::string(1, c);
    return out;
}

// One HTTP request for PCM; returns the ms to the first audio byte (the first
// byte of the body) or -1, and reads the reply to its end.
double http_once(int port) {
    const auto t0 = Clock::now();
    const int fd = connect_to(port);
    if (fd < 0) return -1;
    // "Connection: close" makes the server end the reply by closing, which is what ends the read
    // loop below.
    const std::string req = "GET /api/tts?format=pcm&text=" + url_text() +
                            " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
        ::close(fd);
        return -1;
    }
    std::string got;
    double first = -1;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
        if (first < 0) {
            // The body's first chunk: past the head, past the chunk-size line.
            const auto head = got.find("\r\n\r\n");
            if (head != std::string::npos) {
                const auto size_end = got.find("\r\n", head + 4);
                if (size_end != std::string::npos && got.size() > size_end + 2)
                    first = ms_since(t0);
            }
        }
    }
    ::close(fd);
    // A reply whose status is not 200 counts as a failure, even if bytes arrived.
    if (got.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
    return first;
}

double direct_once(int port) {
    const auto t0 = Clock::now();
    try {
        tts::options opt;
        tts::exchange ex("127.0.0.1", port, kSentence, opt);
        // The direct figure is the time for the exchange constructor to return. The loop then
        // drains every chunk so the request runs to completion, as over HTTP.
        const double first = ms_since(t0);
        for (auto &c : ex)
            (void)c;
        return first;
    } catch (const tts::error &) {
        return -1;
    }
}

// Requests completed per second by `clients` threads in `seconds`.
double throughput(int clients, double seconds, bool http, int port) {
    // Counts only requests that succeeded, so failures lower the rate instead of inflating it.
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        // Each thread finishes the request it is in when `stop` is set, so the elapsed time is
        // measured after the joins and includes that tail.
        threads.emplace_back([&] {
            while (!stop.load()) {
                if ((http ? http_once(port) : direct_once(port)) >= 0) done.fetch_add(1);
            }
        });
    }
    const auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &t : threads)
        t.join();
    // E.g. 5000 requests over 2500 ms gives 2000 requests/s.
    return static_cast<double>(done.load()) / (ms_since(t0) / 1000.0);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    // Takes the upper median for even sizes: of 200 values, index 100 after sorting. Failures (-1)
    // stay in and sort to the front.
    return v.empty() ? 0 : v[v.size() / 2];
}

// utime + stime of a process, in seconds.
double cpu_seconds(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // Fields are read after the last ')', because the command name in parentheses can contain
    // spaces or ')'. The +2 skips ") ", so the stream starts at field 3. Fields 14 and 15 are
    // utime and stime in clock ticks.
    std::istringstream in(s.substr(s.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && in >> field; ++i)
        if (i == 14 || i == 15) ticks += std::atof(field.c_str());
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char **argv) {
    std::string ttsd;
    std::string ttsweb;
    double seconds = 5;
    int clients = static_cast<int>(std::thread::hardware_concurrency());
    int streams = 50;
    // Flags are read in pairs. Unknown flags are ignored, and a last flag with no value is
    // dropped.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--ttsd") ttsd = argv[i + 1];
        if (a == "--ttsweb") ttsweb = argv[i + 1];
        if (a == "--seconds") seconds = std::atof(argv[i + 1]);
        if (a == "--clients") clients = std::atoi(argv[i + 1]);
        if (a == "--streams") streams = std::atoi(argv[i + 1]);
    }
    // hardware_concurrency may return 0, which ends here unless --clients is given.
    if (ttsd.empty() || ttsweb.empty() || clients < 1) {
        std::fprintf(stderr,
                     "usage: web_bench --ttsd PATH --ttsweb PATH [--seconds S] "
                     "[--clients N] [--streams K]\n");
        return 2;
    }
    ::signal(SIGPIPE, SIG_IGN);
    char tmpl[] = "/tmp/web-bench-XXXXXX";
    const std::string root = ::mkdtemp(tmpl);
    Child server({ttsd, "--listen", "127.0.0.1:0", "--root", root + "/root", "--max-conn", "1024"},
                 true);
    // Built after `server` has printed its address, so the gateway is pointed at a port ttsd has
    // already announced.
    Child web({ttsweb, "--server", "127.0.0.1:" + std::to_string(server.port()), "--listen",
               "127.0.0.1:0", "--max-streams", "1024", "--max-connections", "2048"},
              false);
    const int sport = server.port();
    const int wport = web.port();
    std::printf("ttsd on %d, ttsweb on %d; %d clients (N), %.1f s per figure, rounds interleaved\n",
                sport, wport, clients, seconds);

    // Warm both paths.
    for (int i = 0; i < 20; ++i) {
        direct_once(sport);
        http_once(wport);
    }

    std::printf("\nthroughput, requests/s (short sentence, 16 kHz PCM)\n");
    double http_cpu = 0;
    long http_requests = 0;
    for (const int k : {clients, 4 * clients}) {
        double d = 0;
        double h = 0;
        // Two rounds alternate direct and HTTP, each half of `seconds` long, so each path totals
        // `seconds` and drifts in the shared ttsd affect both.
        for (int round = 0; round < 2; ++round) {
            d += throughput(k, seconds / 2, false, sport);
            const double cpu0 = cpu_seconds(web.pid);
            const double r = throughput(k, seconds / 2, true, wport);
            // Counts the gateway's CPU time only across the HTTP phases.
            http_cpu += cpu_seconds(web.pid) - cpu0;
            // Estimates the requests served as rate times duration, e.g. 2000/s × 2.5 s = 5000.
            http_requests += static_cast<long>(r * seconds / 2);
            h += r;
        }
        // d/2 and h/2 are the averages of the two rounds. The ratio uses the sums, which equals
        // the ratio of the averages.
        std::printf("  %3d clients: direct %8.1f  via ttsweb %8.1f  ratio %.3f\n", k, d / 2, h / 2,
                    h / d);
    }

    std::printf("\ntime to first audio byte, one client, median of 200 (ms)\n");
    std::vector<double> d;
    std::vector<double> h;
    for (int i = 0; i < 200; ++i) {
        // Alternates one direct and one HTTP request, so both samples see the same conditions.
        d.push_back(direct_once(sport));
        h.push_back(http_once(wport));
    }
    std::printf("  direct %.3f  via ttsweb %.3f  difference %+.3f\n", median(d), median(h),
                median(h) - median(d));

    std::printf("\ngateway CPU per request: %.1f us (%ld requests over HTTP)\n",
                http_cpu / static_cast<double>(std::max(http_requests, 1L)) * 1e6, http_requests);

    // K streams of a long text whose clients read nothing.
    std::string long_text;
    for (int i = 0; i < 30; ++i)
        long_text += "This sentence makes the stream long enough to stay open. ";
    std::string url;
    for (const char c : long_text)
        url += c == ' ' ? std::string("%20") : std::string(1, c);
    const long before = rss_kib(web.pid);
    std::vector<int> fds;
    for (int i = 0; i < streams; ++i) {
        const int fd = connect_to(wport);
        // This request has no "Connection: close" header, and nothing is ever read, so each stream
        // stays open with its reader stopped.
        const std::string req =
            "GET /api/tts?format=pcm&text=" + url + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
        fds.push_back(fd);
    }
    // Waits so the gateway can buffer what it can for each stalled stream before RSS is sampled.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const long during = rss_kib(web.pid);
    for (const int fd : fds)
        ::close(fd);
    // E.g. 10000 -> 15000 KiB over 50 streams gives 100 KiB per stream.
    std::printf(
        "memory per open stream (reader stopped): %.1f KiB RSS (%d streams: %ld -> %ld KiB)\n",
        static_cast<double>(during - before) / streams, streams, before, during);
    // Both children are still running here. They are killed when main returns, web before server,
    // in reverse order of construction.
    std::string rm = "rm -rf " + root;
    return std::system(rm.c_str()) == 0 ? 0 : 1;
}
