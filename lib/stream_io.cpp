#include "stream_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace tts {

namespace {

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

ssize_t send_once(int fd, std::span<const iovec> pieces, int flags,
                  std::span<unsigned char> control) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec *>(pieces.data());
    msg.msg_iovlen = pieces.size();
    if (!control.empty()) {
        msg.msg_control = control.data();
        msg.msg_controllen = control.size();
    }
    const ssize_t r = ::sendmsg(fd, &msg, flags | MSG_NOSIGNAL);
    if (r < 0 && errno == ENOTSOCK && control.empty())
        return ::writev(fd, pieces.data(), static_cast<int>(pieces.size()));
    return r;
}

void advance(std::span<iovec> &pieces, std::size_t n) {
    while (!pieces.empty() && n >= pieces.front().iov_len) {
        n -= pieces.front().iov_len;
        pieces = pieces.subspan(1);
    }
    if (pieces.empty()) return;
    pieces.front().iov_base = static_cast<unsigned char *>(pieces.front().iov_base) + n;
    pieces.front().iov_len -= n;
}

namespace {

// A send that sent nothing may be tried again.
bool nothing_taken(int err) {
    return err == EAGAIN || err == EWOULDBLOCK || err == EINTR;
}

}  // namespace

ssize_t send_step(int fd, std::span<iovec> &pieces) {
    const ssize_t n = send_once(fd, pieces, MSG_DONTWAIT);
    if (n < 0) return nothing_taken(errno) ? 0 : -1;
    advance(pieces, static_cast<std::size_t>(n));
    return n;
}

bool send_pieces(int fd, std::span<iovec> pieces, int flags, const RoomWait &wait,
                 std::span<unsigned char> control) {
    std::size_t sent = 0;
    while (!pieces.empty()) {
        const ssize_t n = send_once(fd, pieces, flags, control);
        if (n >= 0) {
            advance(pieces, static_cast<std::size_t>(n));
            // Nothing taken of a piece that has bytes, and no error to wait on.
            if (n == 0 && !pieces.empty()) return false;
            sent += static_cast<std::size_t>(n);
            control = {};  // it went with the first byte
        } else if (!nothing_taken(errno) || !wait(errno == EINTR ? EINTR : EAGAIN, sent)) {
            return false;
        }
    }
    return true;
}

namespace {

// The library's wait after a send that sent nothing: a full descriptor is
// waited on without end (no spinning); a signal ends the send.
bool await_room(int fd, int err) {
    if (err != EAGAIN) return false;
    pollfd pf{fd, POLLOUT, 0};
    ::poll(&pf, 1, -1);
    return true;
}

bool send_waiting(int fd, std::span<iovec> pieces) {
    return send_pieces(fd, pieces, 0, [fd](int err, std::size_t) { return await_room(fd, err); });
}

}  // namespace

int write_all(int fd, const void *buf, int n) {
    if (n < 0) {
        errno = EINVAL;
        return -1;
    }
    iovec piece{const_cast<void *>(buf), static_cast<std::size_t>(n)};
    if (n == 0) {  // one call of no bytes, whose error is reported
        const ssize_t r = send_once(fd, {&piece, 1}, 0);
        return r < 0 && errno != EAGAIN ? -1 : 0;
    }
    return send_waiting(fd, {&piece, 1}) ? n : -1;
}

bool send_all(int fd, std::span<const unsigned char> bytes) {
    const int n = static_cast<int>(bytes.size());
    return write_all(fd, bytes.data(), n) == n;
}

bool send_all(int fd, std::initializer_list<std::span<const unsigned char>> pieces) {
    constexpr std::size_t kMaxPieces = 4;
    std::array<iovec, kMaxPieces> iov{};
    std::size_t count = 0;
    for (const auto &p : pieces) {
        if (p.empty()) continue;
        if (count == kMaxPieces) return false;
        iov[count++] = {const_cast<unsigned char *>(p.data()), p.size()};
    }
    return count == 0 || send_waiting(fd, std::span(iov).first(count));
}

bool recv_all(int fd, std::span<unsigned char> bytes, int timeout_sec) {
    const int n = static_cast<int>(bytes.size());
    return read_exact(fd, bytes.data(), n, timeout_sec) == n;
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

}  // namespace tts
