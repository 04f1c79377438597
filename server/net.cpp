/*
 * Socket helpers for one client connection: an IPv4 listening socket, a poll bounded by one tick,
 * and the Peer's reads, writes and drain built on that poll. No call sleeps longer than kTick
 * before it checks the clock again, and Peer also checks the shared stopping flag each time. Reads
 * loop against the phase deadline the Peer holds. Writes hand their bytes to tts::send_pieces,
 * whose wait callback polls for room.
 */
#include "net.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "connect.h"
#include "stream_io.h"

namespace ttsd {

Listening listen_ipv4(const std::string &host, int port, int backlog, const char *what,
                      std::string &error) {
    Listening l;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose one; getsockname below reads back what it chose.
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (const int rc = tts::resolve_ipv4(host.c_str(), addr.sin_addr); rc != 0) {
        error = "cannot resolve " + host + " to an IPv4 address: " + tts::resolve_error(rc);
        return l;
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return l;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Bind and listen share one message, with errno from whichever call failed; the descriptor is
    // closed, so the returned fd stays -1.
    if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(fd, backlog) != 0) {
        error = std::string("cannot ") + what + " " + host + ":" + std::to_string(port) + ": " +
                std::strerror(errno);
        ::close(fd);
        return l;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    char dotted[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &addr.sin_addr, dotted, sizeof dotted);
    l.fd = fd;
    l.address = dotted;
    l.port = ntohs(addr.sin_port);
    return l;
}

Wait wait_tick(int fd, short events, std::chrono::steady_clock::time_point until) {
    // The milliseconds left are truncated, so 0.9 ms left counts as 0 and the deadline is treated
    // as passed.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return Wait::Fail;
    pollfd p{fd, events, 0};
    // Polls for the smaller of the time left and one tick: with 250 ms left it waits 100 ms and
    // returns Idle, and the caller loops.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kTick.count())));
    // An interrupted poll is Idle, so the caller simply looks again.
    if (r < 0) return errno == EINTR ? Wait::Idle : Wait::Fail;
    return r == 0 ? Wait::Idle : Wait::Ready;
}

bool send_until(int fd, std::span<const unsigned char> bytes,
                std::chrono::steady_clock::time_point deadline) {
    iovec piece{const_cast<unsigned char *>(bytes.data()), bytes.size()};
    // Each time send_pieces asks to wait, this polls for room against the one fixed deadline; the
    // answer turns false once the deadline has passed or the poll failed.
    return tts::send_pieces(fd, {&piece, 1}, MSG_DONTWAIT, [&](int, std::size_t) {
        return wait_tick(fd, POLLOUT, deadline) != Wait::Fail;
    });
}

Wait Peer::wait(short events, Clock::time_point until) {
    // Checked before every poll, so a server shutdown is seen within a tick.
    if (stopping_) return Wait::Fail;
    return wait_tick(fd_, events, until);
}

bool Peer::read(std::span<unsigned char> bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        // deadline_ belongs to the phase and is not moved by progress, so a slow trickle of bytes
        // still runs out of time.
        const Wait w = wait(POLLIN, deadline_);
        if (w == Wait::Fail) return false;
        if (w == Wait::Idle) continue;
        const ssize_t n = ::recv(fd_, bytes.data() + got, bytes.size() - got, MSG_DONTWAIT);
        // End of stream before all bytes.size() bytes came: the partial data is dropped with the
        // false result.
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool Peer::write(std::span<const unsigned char> bytes) {
    if (stopping_) return false;
    iovec piece{const_cast<unsigned char *>(bytes.data()), bytes.size()};
    // The timeout counts from the last progress.
    std::size_t progress = 0;
    auto until = Clock::now() + timeout_;
    return tts::send_pieces(fd_, {&piece, 1}, MSG_DONTWAIT, [&](int, std::size_t sent) {
        // A growing count of sent bytes pushes the deadline out again: with a 10 s timeout, a
        // client that takes 1 KB every 5 s is never dropped.
        if (sent != progress) {
            progress = sent;
            until = Clock::now() + timeout_;
        }
        return wait(POLLOUT, until) != Wait::Fail;
    });
}

// Every byte goes through read_byte, so the whole line must arrive by the phase deadline. With max
// 4, "abcd\n" succeeds with len 4, while "abcde\n" fails at 'e'. buf is not NUL-terminated.
bool Peer::read_line(char *buf, std::size_t max, std::size_t &len) {
    len = 0;
    for (;;) {
        unsigned char c = 0;
        if (!read_byte(c)) return false;
        if (c == '\n') return true;
        if (len == max) return false;
        buf[len++] = static_cast<char>(c);
    }
}

void Peer::drain() {
    ::shutdown(fd_, SHUT_WR);
    // At most 8 MiB are read before the peer is left as it is.
    constexpr std::size_t kMaxBytes = 8u << 20;
    // The drain has its own one-second limit, independent of the phase deadline; wait() still ends
    // it at shutdown.
    const auto until = Clock::now() + std::chrono::seconds(1);
    std::size_t total = 0;
    unsigned char sink[16384];
    while (total < kMaxBytes) {
        const Wait w = wait(POLLIN, until);
        if (w == Wait::Fail) return;
        if (w == Wait::Idle) continue;
        const ssize_t n = ::recv(fd_, sink, sizeof sink, MSG_DONTWAIT);
        if (n == 0) return;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return;
        }
        total += static_cast<std::size_t>(n);
    }
}

}  // namespace ttsd
