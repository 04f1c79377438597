// End-to-end costs of the request path, each beside a baseline measured in
// the same run against the same instant server:
//
//   request_bench                       every figure, interleaved rounds, ratios
//   request_bench serve PORT_FILE       an instant server in this process (for
//                                       strace and peak-memory runs)
//   request_bench client KIND PORT      one exchange of KIND against it
//   request_bench peak                  peak memory of one 64 MiB record
//   request_bench concurrent [N]        N buffer exchanges open at once
//   request_bench pollable [N]          N pollable exchanges open at once in one
//                                       thread beside the blocking calls; one
//                                       exchange end to end; a cancel mid-way
//   request_bench ttfa PORT [ROUNDS]    time to first audio from a real server
//   request_bench --no-pin              every figure, without CPU pinning
//
// The instant server answers at once with canned records: a file reply, one
// 64 MiB record, a run of 4 KiB records, or the encrypted forms of these.
#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pollable.h"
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

// ----------------------------------------------------------------------------
// The pollable exchange beside the blocking calls.

// An instant server on one epoll thread in a process of its own, for
// thousands of connections at once: each gets the records its speaker number
// asks for, one record queued at a time, asked for by a continuation byte in
// delivery mode 0. The server's descriptors stay out of the client's count.
struct EpollConn {
    std::vector<unsigned char> in;
    std::size_t need = 1 + wire::kHeaderSize;  // the request, once its text length is known
    bool have_request = false;
    int records = 0, sent = 0;
    unsigned b_all = 0;
    bool waiting = false;  // for a continuation byte
    std::vector<unsigned char> out;
    std::size_t out_pos = 0;
};

void queue_record(EpollConn &c) {
    const auto &data = canned().plain_small;
    wire::ResponseBytes head;
    const bool last = c.sent + 1 == c.records;
    wire::encode_response({0, int(data.size()), last ? 1u : 0u}, head);
    c.out.assign(head.begin(), head.end());
    c.out.insert(c.out.end(), data.begin(), data.end());
    c.out_pos = 0;
    ++c.sent;
    c.waiting = false;
}

// Reads and writes what the connection allows; false once it is over.
bool serve_some(int fd, EpollConn &c) {
    unsigned char buf[4096];
    for (;;) {
        const bool want_in = !c.have_request || c.waiting;
        if (want_in) {
            const ssize_t r = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r == 0) return false;
            if (r < 0) {
                if (errno != EAGAIN) return false;
            } else if (!c.have_request) {
                c.in.insert(c.in.end(), buf, buf + r);
                if (c.in.size() >= 1 + wire::kHeaderSize) {
                    const wire::RequestHeader h =
                        wire::decode_header(std::span(c.in).subspan(1, wire::kHeaderSize));
                    c.need = 1 + wire::kHeaderSize + std::size_t(std::max(h.text_len, 0));
                    c.records = h.spk_id == kTen ? 10 : kSmallRecords;
                    c.b_all = h.b_all;
                }
                if (c.in.size() >= c.need) {
                    c.have_request = true;
                    std::vector<unsigned char>().swap(c.in);
                    queue_record(c);
                }
                continue;
            } else {
                queue_record(c);  // the continuation byte (a stop ends the connection)
                if (buf[0] != 0) return false;
            }
        }
        while (c.out_pos < c.out.size()) {
            const ssize_t w = ::send(fd, c.out.data() + c.out_pos, c.out.size() - c.out_pos,
                                     MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0) return errno == EAGAIN;
            c.out_pos += std::size_t(w);
        }
        if (!c.have_request || c.out_pos < c.out.size()) return true;
        if (c.sent == c.records) return false;  // all sent: the server closes first
        if (c.b_all == 0) {
            if (c.waiting) return true;
            c.waiting = true;
            continue;
        }
        queue_record(c);
    }
}

[[noreturn]] void epoll_server(int listen_fd, int report_fd) {
    canned();
    int port = 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(listen_fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
    (void)!::write(report_fd, &port, sizeof port);
    ::close(report_fd);
    ::fcntl(listen_fd, F_SETFL, O_RDWR | O_NONBLOCK);  // accepted until none is left
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = listen_fd;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listen_fd, &ev);
    std::vector<EpollConn> conns(65536);
    std::vector<epoll_event> ready(1024);
    for (;;) {
        const int n = ::epoll_wait(ep, ready.data(), int(ready.size()), -1);
        for (int i = 0; i < n; ++i) {
            const int fd = ready[std::size_t(i)].data.fd;
            if (fd == listen_fd) {
                for (;;) {
                    const int c =
                        ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (c < 0) break;
                    conns[std::size_t(c)] = EpollConn{};
                    epoll_event cev{};
                    cev.events = EPOLLIN | EPOLLOUT | EPOLLET;
                    cev.data.fd = c;
                    ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &cev);
                }
                continue;
            }
            if (!serve_some(fd, conns[std::size_t(fd)])) {
                conns[std::size_t(fd)] = EpollConn{};
                ::shutdown(fd, SHUT_WR);
                ::close(fd);
            }
        }
    }
}

struct ServerProcess {
    pid_t pid = -1;
    int port = 0;
    ServerProcess() {
        int fds[2];
        if (::pipe(fds) != 0) return;
        int p = 0;
        const int listen_fd = listen_loopback(p);
        pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            rlimit lim{};
            getrlimit(RLIMIT_NOFILE, &lim);
            lim.rlim_cur = lim.rlim_max;
            setrlimit(RLIMIT_NOFILE, &lim);
            epoll_server(listen_fd, fds[1]);
        }
        ::close(fds[1]);
        ::close(listen_fd);
        if (::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
        ::close(fds[0]);
    }
    ~ServerProcess() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

double thread_cpu_seconds() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

std::size_t heap_in_use() {
    return mallinfo2().uordblks;
}

ttsapi_request bench_request(int port, Kind kind, int b_all, const std::string &text = kText) {
    ttsapi_request r{};
    r.size = sizeof r;
    r.kind = TTSAPI_KIND_BUFFER;
    r.server_ip = "127.0.0.1";
    r.port = port;
    r.text = text.c_str();
    r.text_len = int(text.size());
    r.spk_id = kind;
    r.bAll = b_all;
    return r;
}

// n blocking exchanges open at once (delivery mode 0: each first call leaves
// its socket open), then each read to its end. Returns the voice bytes.
std::size_t blocking_many(int port, int n) {
    std::vector<int> socks(std::size_t(n), -1);
    std::size_t bytes = 0;
    for (int i = 0; i < n; ++i) {
        int len = 0, ret = 0;
        char *v = TTSRequestBuffer(&socks[std::size_t(i)], "127.0.0.1", port, kText.c_str(),
                                   int(kText.size()), &len, kTen, 0, 1, 0, &ret);
        if (v != nullptr) bytes += std::size_t(len);
        std::free(v);
    }
    for (int i = 0; i < n; ++i) {
        int len = 0, ret = 0;
        while (socks[std::size_t(i)] >= 0) {
            char *v = TTSRequestBuffer(&socks[std::size_t(i)], nullptr, 0, nullptr, 0, &len, 0, 0,
                                       0, 0, &ret);
            if (v != nullptr) bytes += std::size_t(len);
            std::free(v);
            if (ret != 0) break;
        }
    }
    return bytes;
}

// n pollable exchanges on one epoll set, all open at once: every exchange is
// started and stepped to its first record before any goes further (the
// moment the heap is measured), then all run to their end. The loop
// registers each descriptor once, edge-triggered: a step does all the I/O
// it can, so an edge is all it needs. Returns the voice bytes; `per_open`
// gets the heap per open exchange beyond its current record. A delivered
// record waits for both events (a step is due at once): it is stepped in the
// same round, never left to the epoll set.
std::size_t pollable_many(int port, int n, double *per_open) {
    const ttsapi_request req = bench_request(port, kTen, 0);
    std::vector<ttsapi_exchange *> ex(std::size_t(n), nullptr);
    std::vector<char> first(std::size_t(n), 0);
    std::vector<unsigned> watched(std::size_t(n), 0);
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    std::size_t bytes = 0, voice_held = 0;
    int done = 0, firsts = 0;
    const std::size_t heap0 = heap_in_use();
    // Registered for what the exchange waits for, edge-triggered: writable
    // only while it connects or sends, so that the acknowledgements of the
    // continuation bytes wake nobody.
    auto watch = [&](std::size_t i) {
        const int fd = ttsapi_fd(ex[i]);
        const int want = ttsapi_events(ex[i]);
        const unsigned events = EPOLLET | ((want & TTSAPI_READ) ? unsigned(EPOLLIN) : 0u) |
                                ((want & TTSAPI_WRITE) ? unsigned(EPOLLOUT) : 0u);
        if (fd < 0 || want == 0 || events == watched[i] || (want & TTSAPI_WRITE & TTSAPI_READ)) {
            return;
        }
        epoll_event ev{};
        ev.events = events;
        ev.data.u64 = i;
        ::epoll_ctl(ep, watched[i] == 0 ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev);
        watched[i] = events;
    };
    auto step = [&](std::size_t i) {
        struct Rewatch {
            decltype(watch) &w;
            std::vector<ttsapi_exchange *> &ex;
            std::size_t i;
            ~Rewatch() {
                if (ex[i] != nullptr) w(i);
            }
        } rewatch{watch, ex, i};
        for (;;) {
            if (ex[i] == nullptr) return;
            if (per_open != nullptr && !first[i] && firsts < n) {
                // Phase one: stop at the first record, holding it.
                const int s = ttsapi_step(ex[i]);
                if (s == TTSAPI_VOICE) {
                    int len = 0;
                    ttsapi_voice(ex[i], &len);
                    bytes += std::size_t(len);
                    voice_held += std::size_t(len) + 1;
                    first[i] = 1;
                    ++firsts;
                    return;
                }
                if (s == TTSAPI_WAIT) return;
            }
            if (per_open != nullptr && first[i] && firsts < n) return;
            const int s = ttsapi_step(ex[i]);
            if (s == TTSAPI_VOICE) {
                int len = 0;
                ttsapi_voice(ex[i], &len);
                bytes += std::size_t(len);
                continue;
            }
            if (s == TTSAPI_WAIT) return;
            if (ttsapi_result(ex[i]) != 1)
                std::printf("  exchange %zu: %d\n", i, ttsapi_result(ex[i]));
            ttsapi_free(ex[i]);
            ex[i] = nullptr;
            ++done;
            return;
        }
    };
    std::vector<epoll_event> ready(1024);
    auto wait_round = [&] {
        const int k = ::epoll_wait(ep, ready.data(), int(ready.size()), 1000);
        for (int j = 0; j < k; ++j)
            step(ready[std::size_t(j)].data.u64);
    };
    // Started in batches no larger than the listen queue, so no connection
    // waits for a retransmitted SYN.
    constexpr int kBatch = 2000;
    for (int i = 0; i < n; ++i) {
        int rc = 0;
        ex[std::size_t(i)] = ttsapi_start(&req, &rc);
        if (ex[std::size_t(i)] == nullptr) {
            std::printf("  start %d: %d\n", i, rc);
            ++done;
            continue;
        }
        watch(std::size_t(i));
        if ((i + 1) % kBatch == 0) {
            while (firsts + done < i + 1 - kBatch / 2 && per_open != nullptr)
                wait_round();
        }
    }
    if (per_open != nullptr) {
        while (firsts + done < n)
            wait_round();
        *per_open = double(heap_in_use() - heap0 - voice_held) / n;
        for (std::size_t i = 0; i < ex.size(); ++i)
            if (first[i]) step(i);  // on past the first record
    }
    while (done < n)
        wait_round();
    ::close(ep);
    return bytes;
}

// One exchange start to end through the pollable calls on poll.
std::size_t pollable_one(int port, Kind kind, int b_all, const std::string &text = kText) {
    const ttsapi_request req = bench_request(port, kind, b_all, text);
    int rc = 0;
    ttsapi_exchange *ex = ttsapi_start(&req, &rc);
    std::size_t bytes = 0;
    for (;;) {
        const int s = ttsapi_step(ex);
        if (s == TTSAPI_VOICE) {
            int len = 0;
            ttsapi_voice(ex, &len);
            bytes += std::size_t(len);
            continue;
        }
        if (s == TTSAPI_DONE) break;
        pollfd p{ttsapi_fd(ex), short(ttsapi_events(ex)), 0};
        ::poll(&p, 1, ttsapi_timeout(ex));
    }
    const int result = ttsapi_result(ex);
    ttsapi_free(ex);
    return result == 1 ? bytes : 0;
}

void run_pollable(int n) {
    canned();
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = std::min<rlim_t>(lim.rlim_max, rlim_t(n) + 256);
    setrlimit(RLIMIT_NOFILE, &lim);
    if (lim.rlim_cur < rlim_t(n) + 64) {
        std::printf("(descriptor limit %llu: fewer exchanges than asked)\n",
                    static_cast<unsigned long long>(lim.rlim_cur));
        n = int(lim.rlim_cur) - 64;
    }
    const std::size_t want = std::size_t(n) * 10 * kSmallRecord;
    {
        ServerProcess srv;
        std::vector<double> ratios, poll_us, block_us;
        double per_open = 0;
        std::size_t got_poll = 0, got_block = 0;
        for (int r = 0; r < 3; ++r) {
            double t0 = thread_cpu_seconds();
            got_poll = pollable_many(srv.port, n, r == 0 ? &per_open : nullptr);
            const double p = thread_cpu_seconds() - t0;
            t0 = thread_cpu_seconds();
            got_block = blocking_many(srv.port, n);
            const double b = thread_cpu_seconds() - t0;
            poll_us.push_back(p / n * 1e6);
            block_us.push_back(b / n * 1e6);
            ratios.push_back(p / b);
        }
        std::printf(
            "%-38s %10.1f us   %-30s %10.1f us   %6.3fx  (client CPU per exchange, "
            "10 records of 4 KiB, median of 3)\n",
            (std::to_string(n) + " exchanges open at once").c_str(), median(poll_us),
            "blocking calls, open at once", median(block_us), median(ratios));
        std::printf("%-38s %s (%zu of %zu voice bytes); blocking %s\n", "  all complete",
                    got_poll == want ? "yes" : "NO", got_poll, want,
                    got_block == want ? "yes" : "NO");
        std::printf(
            "%-38s %10.0f B    beyond its current record (the 4 KiB record held: "
            "target 8192 B)\n",
            "  heap per open exchange", per_open);
    }

    InstantServer srv;
    compare(
        "one exchange, 10 records, mode 0", "ex/s", "blocking calls", 15,
        [&] {
            return 500 / seconds([&] {
                       for (int i = 0; i < 500; ++i)
                           pollable_one(srv.port, kTen, 0);
                   });
        },
        [&] {
            return 500 / seconds([&] {
                       for (int i = 0; i < 500; ++i)
                           lib_buffer(srv.port, kTen, false, 0);
                   });
        });
    const double small_total = double(kSmallRecord) * kSmallRecords / (1 << 20);
    compare(
        "one exchange, 4096 records of 4 KiB", "MB/s", "blocking calls", 9,
        [&] { return small_total / seconds([&] { pollable_one(srv.port, kSmall, 1); }); },
        [&] { return small_total / seconds([&] { lib_buffer(srv.port, kSmall, false); }); });

    // A cancel in the middle of a 10,000-character exchange: the descriptor
    // and the memory go with the one call.
    std::string text;
    while (text.size() < 10000)
        text += kText + " ";
    text.resize(10000);
    const ttsapi_request req = bench_request(srv.port, kSmall, 1, text);
    int rc = 0;
    auto ex = tts::Pollable::start(req, rc);
    int records = 0;
    while (ex && records < 100) {
        const int s = ex->step();
        if (s == TTSAPI_VOICE) ++records;
        if (s == TTSAPI_DONE) break;
        if (s == TTSAPI_WAIT) {
            pollfd p{ex->fd(), short(ex->events()), 0};
            ::poll(&p, 1, 1000);
        }
    }
    if (!ex) return;
    const int fd = ex->fd();
    const std::size_t held_mid = ex->held();
    ex->cancel();
    const bool fd_closed = ::fcntl(fd, F_GETFD) == -1;
    std::printf(
        "%-38s after %d records: the cancel closed the descriptor: %s; held %zu -> %zu B "
        "(the exchange object, %zu B, goes with ttsapi_free)\n",
        "cancel mid 10,000-char exchange", records, fd_closed ? "yes" : "NO", held_mid, ex->held(),
        sizeof(tts::Pollable));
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
    if (cmd == "many" && argc > 3) {  // one side of the figure, for a profiler
        canned();
        rlimit lim{};
        getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = lim.rlim_max;
        setrlimit(RLIMIT_NOFILE, &lim);
        ServerProcess srv;
        const int n = std::atoi(argv[3]);
        const double t0 = thread_cpu_seconds();
        const std::size_t got = std::string_view(argv[2]) == "pollable"
                                    ? pollable_many(srv.port, n, nullptr)
                                    : blocking_many(srv.port, n);
        std::printf("%zu bytes, %.1f us CPU per exchange\n", got,
                    (thread_cpu_seconds() - t0) / n * 1e6);
        return 0;
    }
    if (cmd == "pollable") {
        run_pollable(argc > 2 ? std::atoi(argv[2]) : 10000);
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
