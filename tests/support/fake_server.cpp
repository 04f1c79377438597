/*
 * Implements the scripted loopback peer. The constructor binds a listening socket to a port the
 * kernel picks and creates an eventfd used only to wake the worker. The builder methods append
 * Steps to script_, and start() runs run() on a thread that accepts one connection and works
 * through the steps. The worker appends each byte it reads to received_ under mu_. The destructor
 * sets stop_ and signals the eventfd to end any wait. Steps should all be added before start(),
 * because the thread walks script_ without a lock.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "wire.h"

namespace tts::test {

namespace {

// Each wait for a connection or for data gives up after this long. For a read, that counts as end
// of stream.
constexpr auto kStepBound = 10s;  // no single wait of the fake server lasts longer

}  // namespace

// The address keeps port 0, so the kernel picks a free port, which getsockname reads back into
// port_.
FakeServer::FakeServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (listen_fd_ < 0 || wake_fd_ < 0) throw std::runtime_error("fake server: socket");
    const int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), len) != 0 ||
        ::listen(listen_fd_, 16) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        throw std::runtime_error("fake server: bind");
    }
    port_ = ntohs(addr.sin_port);
}

// stop_ is set and the eventfd written before the join, so a poll in wait_readable or in a Pause
// returns at once. The descriptors are closed only after the thread has finished with them.
FakeServer::~FakeServer() {
    stop_ = true;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t w = ::write(wake_fd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
    ::close(wake_fd_);
}

FakeServer &FakeServer::expect(std::size_t n) {
    script_.push_back({Step::Expect, n, {}, {}, {}});
    return *this;
}
FakeServer &FakeServer::send(ByteVec bytes) {
    script_.push_back({Step::Send, 0, std::move(bytes), {}, {}});
    return *this;
}
FakeServer &FakeServer::send(std::string_view text) {
    return send(bytes_of(text));
}
FakeServer &FakeServer::pause(std::chrono::milliseconds ms) {
    script_.push_back({Step::Pause, 0, {}, ms, {}});
    return *this;
}
FakeServer &FakeServer::close() {
    script_.push_back({Step::Close, 0, {}, {}, {}});
    return *this;
}
FakeServer &FakeServer::reset() {
    script_.push_back({Step::Reset, 0, {}, {}, {}});
    return *this;
}
FakeServer &FakeServer::call(std::function<void()> fn) {
    script_.push_back({Step::Call, 0, {}, {}, std::move(fn)});
    return *this;
}
FakeServer &FakeServer::start() {
    // Calling start() again while the thread is joinable does nothing.
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
    return *this;
}

// A zero-timeout poll on the listening socket: it is readable when a connection waits in the
// backlog.
bool FakeServer::pending_connection() const {
    pollfd p{listen_fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// Joins first, so this blocks until run() returns: the script is done and the client has closed,
// or a bound has run out.
ByteVec FakeServer::received() {
    if (thread_.joinable()) thread_.join();
    return received_so_far();
}

ByteVec FakeServer::received_so_far() {
    std::lock_guard lock(mu_);
    return received_;
}

// Returns true only when fd is readable. It returns false on the deadline, on stop_, on the
// eventfd, or on a poll error other than EINTR. The eventfd is never read, so after the destructor
// writes it every later wait returns false at once.
bool FakeServer::wait_readable(int fd, std::chrono::steady_clock::time_point deadline) {
    while (!stop_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p[2] = {{fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        const int r = ::poll(p, 2, static_cast<int>(left.count()));
        if (r < 0 && errno != EINTR) return false;
        if (r > 0 && p[1].revents) return false;
        if (r > 0 && p[0].revents) return true;
    }
    return false;
}

std::size_t FakeServer::read_some(int fd, std::size_t max) {
    if (!wait_readable(fd, std::chrono::steady_clock::now() + kStepBound)) return 0;
    unsigned char buf[65536];
    // At most max bytes are read, so an Expect step never takes bytes that belong to the next
    // step.
    const ssize_t r = ::read(fd, buf, std::min(max, sizeof buf));
    if (r <= 0) return 0;
    std::lock_guard lock(mu_);
    received_.insert(received_.end(), buf, buf + r);
    return static_cast<std::size_t>(r);
}

void FakeServer::run() {
    // Only one connection is accepted. If none comes within kStepBound, the script never runs.
    if (!wait_readable(listen_fd_, std::chrono::steady_clock::now() + kStepBound)) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    connected_ = true;
    bool open = true;
    for (const Step &step : script_) {
        if (stop_) break;
        switch (step.kind) {
            case Step::Expect: {
                // Reads until n bytes have arrived or read_some returns 0. A shortfall is not
                // reported, and the script moves on.
                std::size_t want = step.n;
                while (want > 0) {
                    const std::size_t got = read_some(fd, want);
                    if (got == 0) break;
                    want -= got;
                }
                break;
            }
            case Step::Send:
                // A client that has gone away makes the send fail; the script goes on.
                for (std::size_t off = 0; off < step.bytes.size();) {
                    const ssize_t w =
                        ::send(fd, step.bytes.data() + off, step.bytes.size() - off, MSG_NOSIGNAL);
                    if (w <= 0) break;
                    off += static_cast<std::size_t>(w);
                }
                break;
            case Step::Pause: {
                pollfd p{wake_fd_, POLLIN, 0};
                ::poll(&p, 1, static_cast<int>(step.ms.count()));
                break;
            }
            case Step::Close:
                ::shutdown(fd, SHUT_WR);
                // Keep recording what the client still sends, then close.
                while (read_some(fd, 65536)) {
                }
                ::close(fd);
                open = false;
                break;
            case Step::Call:
                step.fn();
                break;
            case Step::Reset: {
                // SO_LINGER with a zero timeout makes close() discard unsent data and send a reset
                // instead of an orderly end of stream.
                const linger lg{1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                ::close(fd);
                open = false;
                break;
            }
        }
        if (!open) break;
    }
    // Once the script is done, this keeps recording until the client closes or stays silent for
    // kStepBound.
    if (open) {
        while (read_some(fd, 65536)) {
        }
        ::close(fd);
    }
}

// Fills a buffer of wire::kResponseSize with the encoded record; last_chunk becomes the unsigned
// field.
ByteVec response(int result_code, int data_len, int last_chunk) {
    ByteVec out(wire::kResponseSize);
    wire::encode_response({result_code, data_len, static_cast<unsigned>(last_chunk)}, out);
    return out;
}

// Binds port 0 to get a free loopback port, then closes the socket, so nothing listens there.
int unused_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr *>(&addr), len);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

// Counts the entries of /proc/self/fd except "." and "..". The result is 0 when the directory
// cannot be opened.
int open_fd_count() {
    int n = 0;
    if (DIR *d = ::opendir("/proc/self/fd")) {
        while (dirent *e = ::readdir(d)) {
            if (e->d_name[0] != '.') ++n;
        }
        ::closedir(d);
        --n;  // the directory's own descriptor
    }
    return n;
}

ByteVec cat(std::initializer_list<ByteVec> parts) {
    ByteVec out;
    for (const auto &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

ByteVec bytes_of(std::string_view s) {
    return ByteVec(s.begin(), s.end());
}

}  // namespace tts::test
