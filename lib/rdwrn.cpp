#include "rdwrn.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

namespace tts {

namespace {

// close() that keeps the errno of the failure being reported.
void close_keep_errno(int fd) {
    const int saved = errno;
    if (fd >= 0) ::close(fd);
    errno = saved;
}

}  // namespace

int connect_nonblocking(int fd, const sockaddr *addr, int addrlen, int timeout, int flags) {
    const auto len = static_cast<socklen_t>(addrlen);
    if (::connect(fd, addr, len) == 0) {
        if (flags != kKeepFlags) ::fcntl(fd, F_SETFL, flags);
        return 1;
    }
    if (errno != EINPROGRESS) {
        close_keep_errno(fd);
        return -1;
    }
    // An interrupted or failed wait counts as a timeout, like one that ran out.
    if (wait_fd(fd, POLLIN | POLLOUT, timeout) <= 0) {
        errno = ETIMEDOUT;
        close_keep_errno(fd);
        return -1;
    }
    if (::connect(fd, addr, len) == 0 || errno == EISCONN) {
        if (flags != kKeepFlags) ::fcntl(fd, F_SETFL, flags);
        return 1;
    }
    close_keep_errno(fd);
    return -1;
}

namespace {

// A write that never raises SIGPIPE on a socket; other descriptors get a plain
// write.
ssize_t write_some(int fd, const void *buf, std::size_t n) {
    const ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK) return ::write(fd, buf, n);
    return r;
}

constexpr int kNotSocket = -2;

// The timed line read on a socket, with the results of the byte-by-byte
// read: each wait is followed by a peek at what has arrived and one read up
// to and including the newline, so the bytes after the line stay unread.
// kNotSocket, having read nothing, when fd is no socket.
int read_line_peek(int fd, unsigned char *out, int maxlen, int timeout_sec) {
    int stored = 0;
    while (stored < maxlen - 1) {
        const int w = wait_fd(fd, POLLIN, timeout_sec);
        if (w == 0) errno = ETIMEDOUT;
        if (w <= 0) return -1;
        const auto room = static_cast<std::size_t>(maxlen - 1 - stored);
        const ssize_t seen = ::recv(fd, out + stored, room, MSG_PEEK);
        if (seen < 0) return stored == 0 && errno == ENOTSOCK ? kNotSocket : -1;
        if (seen == 0) {  // end of stream
            if (stored == 0) return 0;
            out[stored] = 0;
            return stored + 1;
        }
        const void *nl = std::memchr(out + stored, '\n', static_cast<std::size_t>(seen));
        const std::size_t take =
            nl != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char *>(nl) -
                                                     (out + stored)) +
                                1
                          : static_cast<std::size_t>(seen);
        const ssize_t got = ::recv(fd, out + stored, take, 0);
        if (got <= 0) return -1;
        stored += static_cast<int>(got);
        if (nl != nullptr && static_cast<std::size_t>(got) == take) {
            out[stored] = 0;
            return stored;
        }
    }
    out[stored] = 0;
    return maxlen;
}

// One line, one byte per read; with a timeout >= 0 each byte is awaited for at
// most that long (on a socket, a piece at a time).
int read_line_impl(int fd, void *buf, int maxlen, int timeout_sec, bool timed) {
    auto *out = static_cast<unsigned char *>(buf);
    if (maxlen <= 0) {  // no room even for the terminating NUL
        errno = EINVAL;
        return -1;
    }
    if (maxlen == 1) {
        out[0] = 0;
        return 1;
    }
    if (timed) {
        const int r = read_line_peek(fd, out, maxlen, timeout_sec);
        if (r != kNotSocket) return r;
    }
    int stored = 0;
    int i = 1;
    for (; i < maxlen; ++i) {
        if (timed) {
            const int w = wait_fd(fd, POLLIN, timeout_sec);
            if (w == 0) errno = ETIMEDOUT;
            if (w <= 0) return -1;
        }
        unsigned char c;
        const ssize_t r = ::read(fd, &c, 1);
        if (r == 1) {
            out[stored++] = c;
            if (c == '\n') break;
        } else if (r == 0) {
            if (i == 1) return 0;
            break;
        } else {
            return -1;
        }
    }
    out[stored] = 0;
    return i;
}

}  // namespace

int wait_fd(int fd, short events, int timeout_sec) {
    if (timeout_sec < 0) {
        errno = EINVAL;
        return -1;
    }
    pollfd p{fd, events, 0};
    const timespec ts{timeout_sec, 1000};
    const int r = ::ppoll(&p, 1, &ts, nullptr);
    if (r <= 0) return r;
    // A descriptor that was not in a state we asked about counts as not ready.
    return (p.revents & (events | POLLERR | POLLHUP)) ? 1 : -1;
}

void close_socket(int fd) noexcept {
    if (fd < 0) return;
    const int saved = errno;
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    errno = saved;
}

int resolve_ipv4(const char *server_ip, int port, sockaddr_in &out) {
    std::memset(&out, 0, sizeof out);
    if (server_ip == nullptr) return -1;
    out.sin_family = AF_INET;
    out.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    const in_addr_t direct = ::inet_addr(server_ip);
    if (direct != INADDR_NONE) {
        out.sin_addr.s_addr = direct;
        return 0;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    if (::getaddrinfo(server_ip, nullptr, &hints, &found) != 0 || found == nullptr) {
        return -1;
    }
    out.sin_addr = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return 0;
}

bool send_all(int fd, std::span<const unsigned char> bytes) {
    const int n = static_cast<int>(bytes.size());
    return write_all(fd, bytes.data(), n) == n;
}

bool send_all(int fd, std::initializer_list<std::span<const unsigned char>> pieces) {
    constexpr std::size_t kMaxPieces = 4;
    iovec iov[kMaxPieces];
    std::size_t count = 0;
    for (const auto &p : pieces) {
        if (p.empty()) continue;
        if (count == kMaxPieces) return false;
        iov[count++] = {const_cast<unsigned char *>(p.data()), p.size()};
    }
    std::size_t first = 0;
    while (first < count) {
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = count - first;
        ssize_t sent = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (sent < 0 && errno == ENOTSOCK) sent = ::writev(fd, iov + first, int(count - first));
        if (sent < 0) {
            if (errno != EAGAIN) return false;
            pollfd pf{fd, POLLOUT, 0};
            ::poll(&pf, 1, -1);
            continue;
        }
        // Step past what went out; a piece sent in part keeps its rest.
        auto left = static_cast<std::size_t>(sent);
        while (first < count && left >= iov[first].iov_len)
            left -= iov[first++].iov_len;
        if (first < count) {
            iov[first].iov_base = static_cast<unsigned char *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return true;
}

bool recv_all(int fd, std::span<unsigned char> bytes, int timeout_sec) {
    const int n = static_cast<int>(bytes.size());
    return read_exact(fd, bytes.data(), n, timeout_sec) == n;
}

int connect_timed(int fd, const sockaddr *addr, int addrlen, int timeout_sec) {
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0) {
        close_keep_errno(fd);
        return -1;
    }
    if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        close_keep_errno(fd);
        return -1;
    }
    return connect_nonblocking(fd, addr, addrlen, timeout_sec, flags);
}

int write_all(int fd, const void *buf, int n) {
    if (n < 0) {
        errno = EINVAL;
        return -1;
    }
    const auto *p = static_cast<const unsigned char *>(buf);
    int count = 0;
    do {
        const ssize_t r = write_some(fd, p + count, static_cast<std::size_t>(n - count));
        if (r < 0) {
            if (errno != EAGAIN) return static_cast<int>(r);
            // A non-blocking descriptor is full: wait for room instead of spinning.
            pollfd pf{fd, POLLOUT, 0};
            ::poll(&pf, 1, -1);
            continue;
        }
        count += static_cast<int>(r);
    } while (count != n);
    return n;
}

int read_timed(int fd, void *buf, int size, int timeout) {
    if (timeout <= 0) return -1;
    if (size < 0) {
        errno = EINVAL;
        return -1;
    }
    // Data that is already there is taken without waiting: one system call
    // per piece while a record streams in. Only when nothing has arrived does
    // the call wait (a zero-size read always waits, as it cannot tell).
    if (size > 0) {
        const ssize_t r = ::recv(fd, buf, static_cast<std::size_t>(size), MSG_DONTWAIT);
        if (r > 0) return static_cast<int>(r);
        if (r == 0) {
            errno = EIO;
            return -1;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ENOTSOCK && errno != EINTR) {
            return -1;
        }
    }
    const int w = wait_fd(fd, POLLIN, timeout);
    if (w == 0) errno = ETIMEDOUT;
    if (w <= 0) return -1;
    const ssize_t r = ::read(fd, buf, static_cast<std::size_t>(size));
    if (r == 0) {
        errno = EIO;
        return -1;
    }
    return static_cast<int>(r);
}

int read_exact(int fd, void *buf, int n, int timeout) {
    if (n < 0) {
        errno = EINVAL;
        return -1;
    }
    auto *p = static_cast<unsigned char *>(buf);
    int count = 0;
    do {
        if (timeout <= 0) return -1;
        const int r = read_timed(fd, p + count, n - count, timeout);
        if (r < 0) {
            if (errno == EAGAIN) continue;
            return -1;
        }
        count += r;
    } while (count != n);
    return n;
}

int read_line(int fd, void *buf, int maxlen) {
    return read_line_impl(fd, buf, maxlen, 0, false);
}

int readline_timed(int fd, void *buf, int maxlen, int timeout_sec) {
    return read_line_impl(fd, buf, maxlen, timeout_sec, true);
}

int shutdown_close(int fd) {
    if (fd == -1) return -1;
    ::shutdown(fd, SHUT_RDWR);
    return ::close(fd);
}

}  // namespace tts
