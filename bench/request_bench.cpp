// End-to-end costs of the request path, each beside a baseline measured in
// the same run against the same instant server:
//
//   request_bench                       every figure, interleaved rounds, ratios
//   request_bench serve PORT_FILE       an instant server in this process (for
//                                       strace and peak-memory runs)
//   request_bench client KIND PORT      one exchange of KIND against it
//   request_bench peak                  peak memory of one 64 MiB record
//   request_bench concurrent [N]        N buffer exchanges open at once
//   request_bench ttfa PORT [ROUNDS]    time to first audio from a real server
//   request_bench --no-pin              every figure, without CPU pinning
//
// The instant server answers at once with canned records: a file reply, one
// 64 MiB record, a run of 4 KiB records, or the encrypted forms of these.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "session_cipher.h"
#include "ttsapi.h"
#include "wire.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace wire = tts::wire;

constexpr int kBigRecord = 64 << 20;
constexpr int kSmallRecord = 4096;
constexpr int kSmallRecords = 4096;  // 16 MiB in 4 KiB records
const std::string kText = "The quick brown fox jumps over the lazy dog.";
const char kChallenge[16] = "bench-challenge";

// What the server sends, by the request's speaker number.
enum Kind : int { kFile = 0, kBig = 1, kSmall = 2, kTen = 3 };

struct Canned {
    std::vector<unsigned char> plain_big, plain_small, cipher_big, cipher_small;
    unsigned char key[tts::session::kKeySlotBytes] = {};
    Canned() {
        tts::session::derive_key(reinterpret_cast<const unsigned char *>(kChallenge), key);
        plain_big.assign(kBigRecord, 0);
        for (std::size_t i = 0; i < plain_big.size(); ++i)
            plain_big[i] = (unsigned char)(i * 31);
        plain_small.assign(plain_big.begin(), plain_big.begin() + kSmallRecord);
        cipher_big = encrypt(plain_big);
        cipher_small = encrypt(plain_small);
    }
    std::vector<unsigned char> encrypt(const std::vector<unsigned char> &p) const {
        return tts::session::encipher(p, key);
    }
};

const Canned &canned() {
    static Canned c;
    return c;
}

bool write_all(int fd, const void *p, std::size_t n) {
    const auto *b = static_cast<const unsigned char *>(p);
    while (n > 0) {
        const ssize_t w = ::send(fd, b, n, MSG_NOSIGNAL);
        if (w <= 0) return false;
        b += w;
        n -= std::size_t(w);
    }
    return true;
}

bool read_all(int fd, void *p, std::size_t n) {
    auto *b = static_cast<unsigned char *>(p);
    while (n > 0) {
        const ssize_t r = ::read(fd, b, n);
        if (r <= 0) return false;
        b += r;
        n -= std::size_t(r);
    }
    return true;
}

bool send_record(int fd, const std::vector<unsigned char> &data, bool last) {
    wire::ResponseBytes head;
    wire::encode_response({0, int(data.size()), last ? 1u : 0u}, head);
    return write_all(fd, head.data(), head.size()) && write_all(fd, data.data(), data.size());
}

// One connection of the instant server. After its last record the server
// closes first, so the TIME_WAIT state stays on its side: the client's
// ephemeral ports are free again at once. (With the client closing first,
// tens of thousands of round trips fill the port range with TIME_WAIT
// entries younger than a second, which the kernel may not reuse, and connect
// slows down as it hunts for a port: one of the causes of bimodal figures.)
void serve_one(int fd) {
    const Canned &c = canned();
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    unsigned char mode = 0;
    if (!read_all(fd, &mode, 1)) return ::close(fd), void();
    const bool encrypted = mode == wire::kModeEncrypted;
    if (encrypted) {
        wire::HandshakeRecord hs;
        wire::encode_handshake(hs);
        write_all(fd, hs.data(), hs.size());
        write_all(fd, kChallenge, 16);
    }
    wire::HeaderRecord header;
    if (!read_all(fd, header.data(), header.size())) return ::close(fd), void();
    const wire::RequestHeader h = wire::decode_header(header);
    std::vector<unsigned char> text(std::size_t(std::max(h.text_len, 0)));
    read_all(fd, text.data(), text.size());
    switch (h.spk_id) {
        case kFile: {
            wire::ResponseBytes r;
            wire::encode_response({1, 0, 1}, r);
            write_all(fd, r.data(), r.size());
            break;
        }
        case kBig:
            send_record(fd, encrypted ? c.cipher_big : c.plain_big, true);
            break;
        case kSmall:
        case kTen: {
            const int n = h.spk_id == kTen ? 10 : kSmallRecords;
            for (int i = 0; i < n; ++i) {
                if (h.b_all == 0 && i > 0) {
                    unsigned char more = 0;
                    if (!read_all(fd, &more, 1) || more != 0) break;
                }
                send_record(fd, encrypted ? c.cipher_small : c.plain_small, i == n - 1);
            }
            break;
        }
        default:
            break;
    }
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void *serve_thread(void *arg) {
    serve_one(int(reinterpret_cast<intptr_t>(arg)));
    return nullptr;
}

int listen_loopback(int &port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr *>(&a), len);
    ::listen(fd, 4096);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

// The instant server. By default a fixed pool of threads, each blocked in
// accept(): no thread is created and no second thread woken per connection,
// so a round trip costs the same every time. With per_connection, one
// thread per connection (small stacks), for thousands of connections open
// at once.
struct InstantServer {
    int listen_fd = -1;
    int port = 0;
    std::vector<std::thread> threads;
    std::atomic<bool> stop{false};

    explicit InstantServer(bool per_connection = false, int pool = 2) {
        listen_fd = listen_loopback(port);
        if (!per_connection) {
            for (int i = 0; i < pool; ++i) {
                threads.emplace_back([this] {
                    for (;;) {
                        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                        if (stop) break;
                        if (fd >= 0) serve_one(fd);
                    }
                });
            }
            return;
        }
        threads.emplace_back([this] {
            while (!stop) {
                pollfd p{listen_fd, POLLIN, 0};
                if (::poll(&p, 1, 100) <= 0) continue;
                const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd < 0) continue;
                pthread_attr_t attr;
                pthread_attr_init(&attr);
                pthread_attr_setstacksize(&attr, 128 * 1024);
                pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
                pthread_t t;
                if (pthread_create(&t, &attr, serve_thread,
                                   reinterpret_cast<void *>(intptr_t(fd))) != 0) {
                    ::close(fd);
                }
                pthread_attr_destroy(&attr);
            }
        });
    }
    ~InstantServer() {
        stop = true;
        ::shutdown(listen_fd, SHUT_RDWR);  // wakes the threads blocked in accept()
        for (auto &t : threads)
            t.join();
        ::close(listen_fd);
    }
};

// ----------------------------------------------------------------------------
// Clients: the library, and a minimal raw-socket client sending the same bytes.

std::vector<unsigned char> request_bytes(Kind kind, int b_all) {
    wire::RequestHeader h;
    h.kind = kind == kFile ? wire::kKindFile : wire::kKindBuffer;
    h.file_name = kind == kFile ? "out.wav" : "";
    h.text_len = int(kText.size());
    h.spk_id = kind;
    h.volume = h.speed = h.pitch = 255;
    h.b_all = unsigned(b_all);
    std::vector<unsigned char> out(1 + wire::kHeaderSize);
    out[0] = wire::kModePlain;
    wire::encode_header(h, std::span(out).subspan(1));
    out.insert(out.end(), kText.begin(), kText.end());
    return out;
}

int raw_connect(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool raw_file(int port) {
    static const std::vector<unsigned char> req = request_bytes(kFile, 0);
    const int fd = raw_connect(port);
    unsigned char reply[wire::kResponseSize];
    const bool ok = write_all(fd, req.data(), req.size()) && read_all(fd, reply, sizeof reply);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return ok && reply[0] == 1;
}

// The raw client plus the system calls the library's contract requires of a
// file request: SIGTERM ignored for the call's duration (two rt_sigaction),
// a connect bounded by a timeout (non-blocking connect, wait, check, back to
// blocking) and a receive bounded by a timeout (a wait before the read). What
// is left between this and the library is the library's own cost.
bool raw_file_required(int port) {
    static const std::vector<unsigned char> req = request_bytes(kFile, 0);
    struct sigaction ignore {
    }, saved{};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGTERM, &ignore, &saved);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    if (!ok && errno == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        ok = ::poll(&p, 1, 3000) == 1 &&
             (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 || errno == EISCONN);
    }
    ::fcntl(fd, F_SETFL, O_RDWR);
    unsigned char reply[wire::kResponseSize];
    ok = ok && write_all(fd, req.data(), req.size());
    pollfd p{fd, POLLIN, 0};
    ok = ok && ::poll(&p, 1, 300000) == 1 && read_all(fd, reply, sizeof reply);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    ::sigaction(SIGTERM, &saved, nullptr);
    return ok && reply[0] == 1;
}

// Reads every record of a buffer exchange into one buffer per record; with
// b_all 0 it asks for each record after the first, as the library does.
std::size_t raw_buffer(int port, Kind kind, int b_all = 1) {
    const std::vector<unsigned char> req = request_bytes(kind, b_all);
    const int fd = raw_connect(port);
    write_all(fd, req.data(), req.size());
    std::size_t total = 0;
    for (bool first = true;; first = false) {
        const unsigned char next = wire::kContinueNext;
        if (!first && b_all == 0 && !write_all(fd, &next, 1)) break;
        wire::ResponseBytes head;
        if (!read_all(fd, head.data(), head.size())) break;
        const wire::Response r = wire::decode_response(head);
        char *data = static_cast<char *>(std::malloc(std::size_t(r.data_len) + 1));
        read_all(fd, data, std::size_t(r.data_len));
        data[r.data_len] = 0;
        total += std::size_t(r.data_len);
        std::free(data);
        if (r.last_chunk == 1) break;
    }
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return total;
}

bool lib_file(int port) {
    return TTSRequestFile("127.0.0.1", port, kText.c_str(), int(kText.size()), "", "out.wav", kFile,
                          0) == 1;
}

std::size_t lib_buffer(int port, Kind kind, bool encrypted, int b_all = 1) {
    int sockfd = -1, len = 0, ret = 0;
    char *key = nullptr;
    std::size_t total = 0;
    for (int first = 1;; first = 0) {
        char *data =
            _TTSRequestBuffer(&sockfd, "127.0.0.1", port, kText.c_str(), int(kText.size()), &len,
                              kind, 0, first, b_all, &ret, encrypted ? &key : nullptr);
        if (data != nullptr) total += std::size_t(len);
        std::free(data);
        if (ret != 0) break;
    }
    return ret == 1 ? total : 0;
}

double evp_decrypt_seconds(const std::vector<unsigned char> &cipher, const unsigned char *key) {
    std::vector<unsigned char> out(cipher.size() + 16);
    const auto t0 = Clock::now();
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key, key);
    int n1 = 0, n2 = 0;
    EVP_DecryptUpdate(ctx, out.data(), &n1, cipher.data(), int(cipher.size()));
    EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

template <class F>
double seconds(F &&f) {
    const auto t0 = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Interleaved rounds: each round measures ours then the baseline (or the
// reverse on odd rounds), and the median of the per-round ratios is kept, so
// that a burst of load from elsewhere falls on both sides alike.
template <class A, class B>
double compare(const char *what, const char *unit, const char *base_name, int rounds, A ours,
               B base) {
    std::vector<double> ratios, a_vals, b_vals;
    for (int r = 0; r < rounds; ++r) {
        double a = 0, b = 0;
        if (r % 2 == 0) {
            a = ours();
            b = base();
        } else {
            b = base();
            a = ours();
        }
        a_vals.push_back(a);
        b_vals.push_back(b);
        ratios.push_back(a / b);
    }
    std::printf("%-38s %10.1f %-6s %-30s %10.1f %-6s %6.3fx  (%d rounds)\n", what, median(a_vals),
                unit, base_name, median(b_vals), unit, median(ratios), rounds);
    std::fflush(stdout);
    return median(a_vals);
}

// One CPU for the server threads and the client alike. Across two CPUs a
// round trip needs a wake-up on the other CPU (an inter-processor interrupt,
// and in a virtual machine an exit of the sleeping virtual CPU), whose cost
// depends on whether that CPU happens to be idle or busy: the figures split
// into two groups run to run. On one CPU the hand-over is a plain context
// switch, the same for the library and the baseline.
void pin_to_one_cpu() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return;
    int last = -1;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) last = c;
    if (last < 0) return;
    CPU_ZERO(&set);
    CPU_SET(last, &set);
    if (sched_setaffinity(0, sizeof set, &set) == 0) {
        std::printf("(pinned to CPU %d: server threads and client share it)\n", last);
    }
}

// What the SIGTERM guard of every request call costs: two rt_sigaction calls.
double sigterm_guard_seconds(int n) {
    return seconds([&] {
               for (int i = 0; i < n; ++i) {
                   struct sigaction ignore {
                   }, saved{};
                   ignore.sa_handler = SIG_IGN;
                   sigemptyset(&ignore.sa_mask);
                   ::sigaction(SIGTERM, &ignore, &saved);
                   ::sigaction(SIGTERM, &saved, nullptr);
               }
           }) /
           n;
}

void run_all(bool pin) {
    canned();  // build the canned records before anything is timed
    if (pin) pin_to_one_cpu();
    InstantServer srv;
    const int port = srv.port;
    std::printf("%-38s %17s %-30s %17s %7s\n", "measure", "ours", "baseline", "", "ratio");

    constexpr int kRequests = 1000;
    // Round trips per second of one client.
    auto rate = [&](bool (*client)(int)) {
        return [client, port] {
            return kRequests / seconds([&] {
                       for (int i = 0; i < kRequests; ++i)
                           client(port);
                   });
        };
    };
    compare("file request round trips", "req/s", "raw socket client", 15, rate(lib_file),
            rate(raw_file));
    compare("file request round trips", "req/s", "raw + required system calls", 15, rate(lib_file),
            rate(raw_file_required));

    const double mb = 1 << 20;
    compare(
        "buffer, one 64 MiB record", "MB/s", "raw read loop", 9,
        [&] { return kBigRecord / mb / seconds([&] { lib_buffer(port, kBig, false); }); },
        [&] { return kBigRecord / mb / seconds([&] { raw_buffer(port, kBig); }); });
    const double small_total = double(kSmallRecord) * kSmallRecords;
    const double small_ours = compare(
        "buffer, 4096 records of 4 KiB", "MB/s", "raw read loop", 9,
        [&] { return small_total / mb / seconds([&] { lib_buffer(port, kSmall, false); }); },
        [&] { return small_total / mb / seconds([&] { raw_buffer(port, kSmall); }); });

    // The bound on small records: the raw loop plus the guard's two system
    // calls per record.
    std::vector<double> guard;
    std::vector<double> raw_record;
    for (int r = 0; r < 5; ++r) {
        guard.push_back(sigterm_guard_seconds(20000));
        raw_record.push_back(seconds([&] { raw_buffer(port, kSmall); }) / kSmallRecords);
    }
    const double bound_s = median(raw_record) + median(guard);
    std::printf(
        "%-38s %10.2f us/call; raw record %.2f us -> bound %.1f MB/s, ours at %.2fx of it\n",
        "  SIGTERM guard (2 rt_sigaction)", median(guard) * 1e6, median(raw_record) * 1e6,
        kSmallRecord / mb / bound_s, small_ours / (kSmallRecord / mb / bound_s));

    const Canned &c = canned();
    compare(
        "encrypted buffer, one 64 MiB record", "MB/s", "EVP AES-256-CBC decrypt", 7,
        [&] { return kBigRecord / mb / seconds([&] { lib_buffer(port, kBig, true); }); },
        [&] { return kBigRecord / mb / evp_decrypt_seconds(c.cipher_big, c.key); });
    compare(
        "encrypted buffer, one 64 MiB record", "MB/s", "raw read + EVP decrypt", 7,
        [&] { return kBigRecord / mb / seconds([&] { lib_buffer(port, kBig, true); }); },
        [&] {
            return kBigRecord / mb /
                   (seconds([&] { raw_buffer(port, kBig); }) +
                    evp_decrypt_seconds(c.cipher_big, c.key));
        });
}

// 2,000 buffer exchanges open at once in one process: every first call
// leaves its socket open (delivery mode 0 waits for the continuation byte),
// then every exchange is read to its end.
void run_concurrent(int n) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, rlim_t(n) * 2 + 64);
    setrlimit(RLIMIT_NOFILE, &lim);
    InstantServer srv(true);
    std::vector<int> socks(std::size_t(n), -1);
    int opened = 0, completed = 0, above_1024 = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < n; ++i) {
        int len = 0, ret = 0;
        std::free(TTSRequestBuffer(&socks[std::size_t(i)], "127.0.0.1", srv.port, kText.c_str(),
                                   int(kText.size()), &len, kTen, 0, 1, 0, &ret));
        if (ret == 0) ++opened;
        if (socks[std::size_t(i)] >= 1024) ++above_1024;
    }
    for (int i = 0; i < n; ++i) {
        int len = 0, ret = 0;
        while (socks[std::size_t(i)] >= 0) {
            std::free(TTSRequestBuffer(&socks[std::size_t(i)], nullptr, 0, nullptr, 0, &len, 0, 0,
                                       0, 0, &ret));
            if (ret != 0) break;
        }
        if (ret == 1) ++completed;
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    std::printf("%-34s %d opened at once (%d on descriptors >= 1024), %d of %d completed, %.2f s\n",
                "concurrent buffer exchanges", opened, above_1024, completed, n, s);
}

// Peak resident memory of a fresh child process that runs one exchange of
// KIND (this program re-executed in client mode), against a child that runs
// a file request, in MiB.
double child_peak_mib(const char *self, const char *kind, int port) {
    const std::string port_text = std::to_string(port);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::execl(self, self, "client", kind, port_text.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::printf("  client %s failed (status %d)\n", kind, status);
    }
    return double(ru.ru_maxrss) / 1024.0;  // ru_maxrss is in KiB
}

// The server runs in a process of its own, so that the clients, forked from
// a small parent, start from a small resident size (ru_maxrss survives fork
// and exec).
void run_peak(const char *self) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    const pid_t server = ::fork();
    if (server == 0) {
        ::close(fds[0]);
        canned();
        InstantServer srv;
        (void)!::write(fds[1], &srv.port, sizeof srv.port);
        for (;;)
            ::pause();
    }
    ::close(fds[1]);
    int port = 0;
    if (::read(fds[0], &port, sizeof port) != sizeof port) return;
    ::close(fds[0]);
    const double mib = kBigRecord / double(1 << 20);
    const double base = child_peak_mib(self, "file", port);
    std::printf("%-50s %6.1f MiB  (a process making one file request)\n", "peak RSS, baseline",
                base);
    for (const char *kind : {"raw-big", "big", "big-encrypted"}) {
        const double peak = child_peak_mib(self, kind, port);
        std::printf("%-50s %6.1f MiB  %.2fx the 64 MiB record, above the baseline\n",
                    (std::string("peak RSS, one 64 MiB record, ") + kind).c_str(), peak,
                    (peak - base) / mib);
    }
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
}

// Time to first audio against a running server: a buffer request for a
// 10,000-character text, records pushed (delivery mode 1). The first figure
// is from the first call to its return with voice data, the second the
// whole exchange.
void run_ttfa(int port, int rounds) {
    std::string text;
    const std::string sentence =
        "The quick brown fox jumps over the lazy dog, and then it runs far away. ";
    while (text.size() < 10000)
        text += sentence;
    text.resize(10000);
    std::vector<double> first_v, whole_v;
    long long bytes = 0;
    for (int r = 0; r < rounds; ++r) {
        int sockfd = -1, len = 0, ret = 0;
        double first = -1;
        bytes = 0;
        const auto t0 = Clock::now();
        for (int call = 1;; call = 0) {
            char *data = TTSRequestBuffer(&sockfd, "127.0.0.1", port, text.c_str(),
                                          int(text.size()), &len, 0, 0, call, 1, &ret);
            if (data != nullptr && len > 0 && first < 0) {
                first = std::chrono::duration<double>(Clock::now() - t0).count();
            }
            if (data != nullptr && len > 0) bytes += len;
            std::free(data);
            if (ret != 0) break;
        }
        const double whole = std::chrono::duration<double>(Clock::now() - t0).count();
        if (ret != 1) {
            std::printf("time to first audio: exchange failed (%d)\n", ret);
            return;
        }
        first_v.push_back(first);
        whole_v.push_back(whole);
    }
    const double f = median(first_v), w = median(whole_v);
    std::printf(
        "%-38s %10.1f ms   whole exchange %10.1f ms   %6.2f%%  (%lld voice bytes, "
        "median of %d)\n",
        "time to first audio, 10,000 chars", f * 1e3, w * 1e3, 100 * f / w, bytes, rounds);
}

}  // namespace

int main(int argc, char **argv) {
    const std::string_view cmd = argc > 1 ? argv[1] : "all";
    if (cmd == "serve" && argc > 2) {
        canned();
        InstantServer srv;
        if (FILE *f = std::fopen(argv[2], "w")) {
            std::fprintf(f, "%d\n", srv.port);
            std::fclose(f);
        }
        for (;;)
            ::pause();
    }
    if (cmd == "client" && argc > 3) {
        const std::string_view kind = argv[2];
        const int port = std::atoi(argv[3]);
        if (kind == "none") return 0;  // the process's own start-up and exit
        if (kind == "file") return lib_file(port) ? 0 : 1;
        if (kind == "ten") return lib_buffer(port, kTen, false, 0) == 10 * kSmallRecord ? 0 : 1;
        if (kind == "big") return lib_buffer(port, kBig, false) == kBigRecord ? 0 : 1;
        if (kind == "big-encrypted") return lib_buffer(port, kBig, true) == kBigRecord ? 0 : 1;
        if (kind == "raw-file") return raw_file(port) ? 0 : 1;
        if (kind == "raw-ten") return raw_buffer(port, kTen, 0) == 10 * kSmallRecord ? 0 : 1;
        if (kind == "raw-big") return raw_buffer(port, kBig) == kBigRecord ? 0 : 1;
        return 2;
    }
    if (cmd == "concurrent") {
        run_concurrent(argc > 2 ? std::atoi(argv[2]) : 2000);
        return 0;
    }
    if (cmd == "peak") {
        run_peak("/proc/self/exe");
        return 0;
    }
    if (cmd == "ttfa" && argc > 2) {
        run_ttfa(std::atoi(argv[2]), argc > 3 ? std::atoi(argv[3]) : 5);
        return 0;
    }
    run_all(!(argc > 1 && cmd == "--no-pin"));
    return 0;
}
