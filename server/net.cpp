#include "net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace ttsd {

bool resolve_ipv4(const std::string &host, in_addr &out, std::string &error) {
    if (::inet_pton(AF_INET, host.c_str(), &out) == 1) return true;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
    if (rc != 0 || found == nullptr) {
        error = "cannot resolve " + host +
                " to an IPv4 address: " + (rc != 0 ? ::gai_strerror(rc) : "no address");
        if (found != nullptr) ::freeaddrinfo(found);
        return false;
    }
    out = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return true;
}

Listening listen_ipv4(const std::string &host, int port, int backlog, const char *what,
                      std::string &error) {
    Listening l;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (!resolve_ipv4(host, addr.sin_addr, error)) return l;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return l;
    }
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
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

Peer::Wait Peer::wait(short events, Clock::time_point until) {
    if (stopping_) return Wait::Fail;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return Wait::Fail;
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, kTick.count())));
    if (r < 0) return errno == EINTR ? Wait::Idle : Wait::Fail;
    return r == 0 ? Wait::Idle : Wait::Ready;
}

bool Peer::read(std::span<unsigned char> bytes) {
    std::size_t got = 0;
    while (got < bytes.size()) {
        const Wait w = wait(POLLIN, deadline_);
        if (w == Wait::Fail) return false;
        if (w == Wait::Idle) continue;
        const ssize_t n = ::recv(fd_, bytes.data() + got, bytes.size() - got, MSG_DONTWAIT);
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
    std::size_t sent = 0;
    auto until = Clock::now() + timeout_;
    while (sent < bytes.size()) {
        const Wait w = wait(POLLOUT, until);
        if (w == Wait::Fail) return false;
        if (w == Wait::Idle) continue;
        const ssize_t n =
            ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
            return false;
        }
        sent += static_cast<std::size_t>(n);
        until = Clock::now() + timeout_;
    }
    return true;
}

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
    constexpr std::size_t kMaxBytes = 8u << 20;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::size_t total = 0;
    unsigned char sink[16384];
    while (total < kMaxBytes && std::chrono::steady_clock::now() < deadline && !stopping_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(kTick.count())) <= 0) continue;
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
