// ttsd: the reference text-to-speech server.
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics.h"
#include "metrics_endpoint.h"
#include "pool.h"
#include "server.h"

namespace {

// The defaults, in braces, are filled in from ttsd::Config.
constexpr std::string_view kUsage =
    "usage: ttsd --listen ADDR:PORT --root DIR [options]\n"
    "\n"
    "  --listen ADDR:PORT  IPv4 address or host name, and port to serve on (port 0: any\n"
    "                      free port);\n"
    "                      the first line on stdout is \"listening on ADDR:PORT\"\n"
    "  --root DIR          directory for the files that clients ask for (created if missing);\n"
    "                      no request can name a file outside it\n"
    "  --max-text BYTES    longest text of a request (default {--max-text})\n"
    "  --max-conn N        synthesis requests served at once; more wait their turn\n"
    "                      (default {--max-conn}); status and load have a reserve of their own\n"
    "  --timeout SECONDS   time for a request to arrive whole, and for each continuation\n"
    "                      byte (default {--timeout})\n"
    "  --record BYTES      voice bytes per record of a buffer or SSML request (default "
    "{--record})\n"
    "  --workers N         jobs that synthesise at once, each in its own process\n"
    "                      (default: the number of CPUs); further jobs wait in order\n"
    "  --job-timeout SECONDS  longest synthesis of one job (default {--job-timeout})\n"
    "  --job-buffer BYTES  voice held for one client that reads slower than the engine\n"
    "                      speaks; past it the job pauses until the client has read\n"
    "                      half of it (default {--job-buffer})\n"
    "  --buffer-total BYTES  voice held for all clients together (default {--buffer-total})\n"
    "  --metrics ADDR:PORT serve Prometheus metrics over HTTP (GET /metrics) on this\n"
    "                      address (as --listen); the second line on stdout is then\n"
    "                      \"metrics on ADDR:PORT\"\n"
    "  --help              this text\n"
    "  --version           the version\n";

// from_chars must consume the whole string, so "12x", " 12" and "+12" fail, and an overflowing
// value fails too. A value outside lo..hi fails as well: "-1" parses, but for lo 1 it is refused.
// `out` changes only on success.
bool parse_number(std::string_view s, long long lo, long long hi, long long &out) {
    long long v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < lo || v > hi) return false;
    out = v;
    return true;
}

// A bad command line: what is wrong, and where the options are listed.
int usage_error(const std::string &msg) {
    // 2 is the exit status for a bad command line; main returns it as is.
    std::fprintf(stderr, "ttsd: %s\nttsd: see ttsd --help for the options\n", msg.c_str());
    return 2;
}

// "ADDR:PORT" with a port from 0 to 65535 (the address is resolved later).
// Returns "" or what is wrong with it.
std::string parse_address(std::string_view opt, std::string_view s, std::string &host, int &port) {
    // The last colon splits, so "localhost:8080" gives host "localhost" and port 8080. ":80"
    // (colon at 0) and "host:" (nothing after the colon) are refused here.
    const auto colon = s.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == s.size())
        return std::string(opt) + " wants ADDR:PORT, not \"" + std::string(s) + "\"";
    const std::string_view digits = s.substr(colon + 1);
    long long n = 0;
    // The upper bound is LLONG_MAX rather than 65535, so "host:70000" gets the out-of-range
    // message instead of the one about a numeric port.
    if (!parse_number(digits, 0, LLONG_MAX, n))
        return std::string(opt) + " wants ADDR:PORT with a numeric port, not \"" + std::string(s) +
               "\"";
    if (n > 65535) return "port " + std::string(digits) + " is out of range 0-65535";
    // host and port are written only when the whole value is good.
    host = std::string(s.substr(0, colon));
    port = static_cast<int>(n);
    return "";
}

// The numeric options: name, bounds, and where the value goes.
struct NumberOption {
    std::string_view name;
    long long lo, hi;
    // The narrowing casts in the setters rely on the bounds checked before `set` is called: the
    // largest --max-conn, 1<<20, fits an int.
    std::function<void(ttsd::Config &, long long)> set;
    // get reads a Config field; usage() uses it to print the defaults.
    std::function<long long(const ttsd::Config &)> get;
};

const std::vector<NumberOption> &number_options() {
    using C = ttsd::Config;
    // Built once, on the first call; lo and hi bound the parse and also appear in the error
    // message, so changing them changes both.
    static const std::vector<NumberOption> all = {
        {"--max-text", 1, 1LL << 30, [](C &c, long long n) { c.max_text = std::size_t(n); },
         [](const C &c) { return static_cast<long long>(c.max_text); }},
        {"--max-conn", 1, 1 << 20, [](C &c, long long n) { c.max_conn = int(n); },
         [](const C &c) { return static_cast<long long>(c.max_conn); }},
        {"--timeout", 1, 86400, [](C &c, long long n) { c.timeout = int(n); },
         [](const C &c) { return static_cast<long long>(c.timeout); }},
        {"--record", 1, 64LL << 20, [](C &c, long long n) { c.record = std::size_t(n); },
         [](const C &c) { return static_cast<long long>(c.record); }},
        {"--workers", 1, 1024, [](C &c, long long n) { c.workers = int(n); },
         [](const C &c) { return static_cast<long long>(c.workers); }},
        {"--job-timeout", 1, 86400, [](C &c, long long n) { c.job_timeout = int(n); },
         [](const C &c) { return static_cast<long long>(c.job_timeout); }},
        {"--job-buffer", 4096, 1LL << 40, [](C &c, long long n) { c.job_buffer = std::size_t(n); },
         [](const C &c) { return static_cast<long long>(c.job_buffer); }},
        {"--buffer-total", 4096, 1LL << 40,
         [](C &c, long long n) { c.buffer_total = std::size_t(n); },
         [](const C &c) { return static_cast<long long>(c.buffer_total); }},
    };
    // The vector is static, so find_number_option can hand out pointers into it that stay valid.
    return all;
}

const NumberOption *find_number_option(std::string_view name) {
    for (const auto &o : number_options())
        if (o.name == name) return &o;
    return nullptr;
}

// The usage text with each "{--option}" replaced by the option's default.
std::string usage() {
    // Only the first "{--name}" of each option is replaced. An option with no placeholder, such as
    // --workers (its default is the CPU count, set in parse_command_line), is left alone.
    std::string text(kUsage);
    const ttsd::Config defaults;
    for (const auto &o : number_options()) {
        const std::string mark = "{" + std::string(o.name) + "}";
        if (const auto at = text.find(mark); at != std::string::npos)
            text.replace(at, mark.size(), std::to_string(o.get(defaults)));
    }
    return text;
}

// A port someone else holds is the usual first stumble: say how to get a free one.
std::string listen_error(const std::string &error) {
    // The hint is added only when the error ends exactly in ": " plus the system's text for
    // EADDRINUSE, so it depends on how the server words its open error.
    const std::string in_use = std::string(": ") + std::strerror(EADDRINUSE);
    if (error.size() >= in_use.size() &&
        error.compare(error.size() - in_use.size(), in_use.size(), in_use) == 0)
        return error + " (another server? --listen ADDR:0 picks a free port)";
    return error;
}

// The CPUs this process may run on.
int cpu_count() {
    // The affinity mask counts only the CPUs this process may use (taskset, cpusets); it falls
    // back to the online CPUs and then to 1.
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0)
        return CPU_COUNT(&set);
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? static_cast<int>(n) : 1;
}

// Room for --max-conn connections and then some.
void raise_descriptor_limit() {
    rlimit lim{};
    // The soft limit is raised to the hard limit only when it is lower; a failure of setrlimit is
    // ignored and the old limit stays.
    if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
        lim.rlim_cur = lim.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &lim);
    }
}

// What the command line asks for.
struct Options {
    ttsd::Config cfg;
    std::string metrics_host;  // empty: no metrics endpoint
    int metrics_port = 0;
};

// Reads the command line into `o`; an exit status when there is nothing to
// serve (help, version, or a bad command line, said on stderr).
std::optional<int> parse_command_line(int argc, char **argv, Options &o) {
    ttsd::Config &cfg = o.cfg;
    // The CPU count is set before the loop, so a --workers given on the command line overrides it.
    cfg.workers = cpu_count();
    bool have_listen = false;
    // Every option but --help and --version consumes the next argument as its value; an option
    // given twice keeps its last value.
    for (int i = 1; i < argc; ++i) {
        const std::string_view opt = argv[i];
        // --help and --version end parsing at once; the arguments after them are not checked.
        if (opt == "--help" || opt == "-h") {
            std::fputs(usage().c_str(), stdout);
            return 0;
        }
        if (opt == "--version") {
            std::puts("ttsd (ttsapi) " TTSD_VERSION_STRING);
            return 0;
        }
        const NumberOption *number = find_number_option(opt);
        // Unknown options are caught before the value check, so "--bogus" at the end reports the
        // option and not a missing value.
        if (opt != "--listen" && opt != "--metrics" && opt != "--root" && number == nullptr)
            return usage_error("unknown option " + std::string(opt));
        if (i + 1 >= argc) return usage_error("missing value for " + std::string(opt));
        const std::string_view val = argv[++i];
        if (opt == "--listen") {
            const std::string wrong = parse_address(opt, val, cfg.host, cfg.port);
            if (!wrong.empty()) return usage_error(wrong);
            have_listen = true;
        } else if (opt == "--metrics") {
            const std::string wrong = parse_address(opt, val, o.metrics_host, o.metrics_port);
            if (!wrong.empty()) return usage_error(wrong);
        } else if (opt == "--root") {
            // The root is only stored here; an empty value is caught after the loop.
            cfg.root = std::string(val);
        } else {
            long long n = 0;
            if (!parse_number(val, number->lo, number->hi, n))
                return usage_error(
                    std::string(opt) + " wants a number from " + std::to_string(number->lo) +
                    " to " + std::to_string(number->hi) + ", not \"" + std::string(val) + "\"");
            number->set(cfg, n);
        }
    }
    // Checked after the loop, so the order of the options does not matter; "--root ''" fails here
    // too.
    if (!have_listen || cfg.root.empty()) return usage_error("--listen and --root are required");
    return std::nullopt;
}

// SIGINT and SIGTERM arrive on the descriptor returned (-1: none), which the
// accept loop watches; every thread started from here on inherits the
// blocked mask.
int signal_descriptor() {
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGINT);
    sigaddset(&mask, SIGTERM);
    // Blocking in this thread before any other thread starts means every thread inherits the
    // block, so SIGINT and SIGTERM are read only from the descriptor.
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
    const int fd = ::signalfd(-1, &mask, SFD_CLOEXEC);
    ::signal(SIGPIPE, SIG_IGN);
    return fd;
}

}  // namespace

int main(int argc, char **argv) {
    Options options;
    // An exit status means help, version or a usage error: nothing to serve.
    if (const auto done = parse_command_line(argc, argv, options)) return *done;
    const ttsd::Config &cfg = options.cfg;
    const std::string &metrics_host = options.metrics_host;

    // The engine's helper process is forked first, while this process has no
    // thread and no descriptor but the standard ones.
    ttsd::Pool pool;
    std::string error;
    // Started before signal_descriptor, so the forked helper inherits neither the signal
    // descriptor nor the blocked mask.
    if (!pool.start(cfg.workers, error)) {
        std::fprintf(stderr, "ttsd: %s\n", error.c_str());
        return 1;
    }

    const int signal_fd = signal_descriptor();
    raise_descriptor_limit();

    ttsd::Server server(cfg, pool);
    // A negative port is failure; a signal descriptor that could not be made also stops start-up
    // here.
    const int port = server.open(error);
    if (port < 0 || signal_fd < 0) {
        std::fprintf(stderr, "ttsd: %s\n", listen_error(error).c_str());
        return 1;
    }
    // The gauges are read from the server and the pool as each page is made.
    ttsd::metrics::Endpoint metrics([&server, &pool] {
        return ttsd::metrics::render(
            {server.active(), pool.running(), pool.queued(), pool.workers(), pool.paused()});
    });
    // 0 means no endpoint was asked for; only a negative value is an error.
    const int mport =
        metrics_host.empty() ? 0 : metrics.open(metrics_host, options.metrics_port, error);
    if (mport < 0) {
        std::fprintf(stderr, "ttsd: %s\n", error.c_str());
        return 1;
    }
    // The pool runs before the metrics endpoint starts and before the address is announced; if the
    // endpoint fails, the pool is stopped again.
    pool.run();
    if (!metrics_host.empty() && !metrics.start()) {
        std::fprintf(stderr, "ttsd: cannot start the metrics endpoint\n");
        pool.stop();
        return 1;
    }
    // A client waiting for these lines can connect as soon as it reads them; the flush matters
    // when stdout is a pipe, where it is fully buffered.
    std::printf("listening on %s:%d\n", server.address().c_str(), port);
    if (!metrics_host.empty()) std::printf("metrics on %s:%d\n", metrics.address().c_str(), mport);
    std::fflush(stdout);

    // serve returns once SIGINT or SIGTERM is read from signal_fd. Metrics stop before the pool,
    // since their pages read the pool's gauges.
    server.serve(signal_fd);
    metrics.stop();
    pool.stop();
    ::close(signal_fd);
    std::fprintf(stderr, "ttsd: stopped\n");
    return 0;
}
