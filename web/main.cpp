// ttsweb: an HTTP gateway and a web page in front of a TTS server (or a
// balancer in front of several), built on the client library.
//
//   ttsweb --server HOST:PORT [--listen ADDR:PORT] [options]
//
// The first line on standard output is "web on http://ADDR:PORT/". SIGINT
// and SIGTERM stop it; exit status 0, or 2 for a bad command line or an
// address it cannot listen on.
#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "gateway.h"
#include "ttsapi.h"

namespace {

constexpr const char *kUsage =
    "usage: ttsweb --server HOST:PORT [options]\n"
    "\n"
    "  --server HOST:PORT    the TTS server or balancer to speak to (required)\n"
    "  --listen ADDR:PORT    where to serve HTTP (default 127.0.0.1:8080; port 0: a free one)\n"
    "  --cors ORIGIN         allow this origin to call the API from a browser (default: none)\n"
    "  --max-body BYTES      largest request body (default 65536)\n"
    "  --max-text BYTES      longest text (default 10000)\n"
    "  --max-streams N       syntheses at once; beyond it 429 (default 32)\n"
    "  --max-connections N   HTTP connections at once (default 256)\n"
    "  --timeout S           seconds per request, to the end of its audio (default 60)\n"
    "  --idle-timeout S      seconds a connection may stay silent (default 30)\n"
    "  --help                this text\n"
    "  --version             the version\n";

bool parse_long(const char *s, long lo, long hi, long &out) {
    if (s == nullptr || *s == '\0') return false;
    char *end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// HOST:PORT, the host possibly in brackets ("[::1]:80").
bool parse_address(const std::string &s, long lowest_port, std::string &host, int &port) {
    const auto colon = s.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = s.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    long p = 0;
    if (host.empty() || !parse_long(s.c_str() + colon + 1, lowest_port, 65535, p)) return false;
    port = static_cast<int>(p);
    return true;
}

enum class Parsed { run, help, version, bad };

Parsed parse_args(int argc, char **argv, ttsweb::Config &c) {
    bool have_server = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") return Parsed::help;
        if (arg == "--version") return Parsed::version;
        const char *value = i + 1 < argc ? argv[++i] : nullptr;
        long n = 0;
        bool ok = value != nullptr;
        if (!ok) {
        } else if (arg == "--server") {
            ok = parse_address(value, 1, c.upstream.host, c.upstream.port);
            have_server = ok;
        } else if (arg == "--listen") {
            ok = parse_address(value, 0, c.listen_host, c.listen_port);
        } else if (arg == "--cors") {
            c.cors = value;
            ok = !c.cors.empty();
        } else if (arg == "--max-body" && (ok = parse_long(value, 1, INT_MAX, n))) {
            c.max_body = static_cast<std::size_t>(n);
        } else if (arg == "--max-text" && (ok = parse_long(value, 1, INT_MAX, n))) {
            c.limits.max_text = static_cast<std::size_t>(n);
        } else if (arg == "--max-streams" && (ok = parse_long(value, 1, 100000, n))) {
            c.max_streams = static_cast<int>(n);
        } else if (arg == "--max-connections" && (ok = parse_long(value, 1, 100000, n))) {
            c.max_connections = static_cast<int>(n);
        } else if (arg == "--timeout" && (ok = parse_long(value, 1, 86400, n))) {
            c.timeout = static_cast<int>(n);
        } else if (arg == "--idle-timeout" && (ok = parse_long(value, 1, 86400, n))) {
            c.idle_timeout = static_cast<int>(n);
        } else if (ok) {
            std::fprintf(stderr, "ttsweb: unknown option %s\n", arg.c_str());
            return Parsed::bad;
        }
        if (!ok) {
            std::fprintf(stderr, "ttsweb: bad value for %s\n", arg.c_str());
            return Parsed::bad;
        }
    }
    if (!have_server) {
        std::fprintf(stderr, "ttsweb: --server HOST:PORT is required\n");
        return Parsed::bad;
    }
    return Parsed::run;
}

}  // namespace

int main(int argc, char **argv) {
    ttsweb::Config config;
    switch (parse_args(argc, argv, config)) {
        case Parsed::help:
            std::fputs(kUsage, stdout);
            return 0;
        case Parsed::version:
            std::puts("ttsweb (ttsapi) " TTSAPI_VERSION_STRING);
            return 0;
        case Parsed::bad:
            std::fputs(kUsage, stderr);
            return 2;
        case Parsed::run:
            break;
    }
    // Both waits of the library are bounded by the per-request time, so the
    // first record is awaited no longer than a request may take. Set before
    // any thread starts: the library reads them unsynchronised.
    g_nSendReceiveTimeout = config.timeout;
    // The stop signals are taken by sigwait below, never by a handler: every
    // thread (the daemon's included) inherits this mask. A signal that arrives
    // while it is blocked stays pending even while a request has SIGTERM
    // ignored, so none is lost.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    ttsweb::Gateway gateway(config);
    std::string error;
    const int port = gateway.start(error);
    if (port < 0) {
        std::fprintf(stderr, "ttsweb: %s\n", error.c_str());
        return 2;
    }
    const bool v6 = config.listen_host.find(':') != std::string::npos;
    std::printf("web on http://%s%s%s:%d/\n", v6 ? "[" : "", config.listen_host.c_str(),
                v6 ? "]" : "", port);
    std::fflush(stdout);
    std::fprintf(stderr, "ttsweb: speaking to %s:%d\n", config.upstream.host.c_str(),
                 config.upstream.port);
    int sig = 0;
    while (sigwait(&stop, &sig) != 0) {
    }
    std::fprintf(stderr, "ttsweb: stopping (%s)\n", sig == SIGINT ? "SIGINT" : "SIGTERM");
    gateway.stop();
    return 0;
}
