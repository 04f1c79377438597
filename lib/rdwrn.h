// Connection and stream I/O: the descriptor owner, the timed wait, the timed
// connect, exact transfers, line reads and the closing sequence. Every wait
// takes its timeout as an argument; the exported calls (ConnectTimeout,
// writen, readn, ...) are shims over these that pass the library's timeouts.
#pragma once

#include <netinet/in.h>
#include <poll.h>

#include <cstddef>
#include <initializer_list>
#include <span>

namespace tts {

// Waits until `fd` reports one of `events` or the timeout {seconds, 1 us}
// passes. Returns >0 ready, 0 timed out, -1 on error (errno set). A negative
// timeout fails with EINVAL, as the wait cannot be expressed.
int wait_fd(int fd, short events, int timeout_sec);

// The closing sequence: shutdown in both directions, then close.
void close_socket(int fd) noexcept;

// A move-only owner of a socket descriptor; it runs the closing sequence
// unless the descriptor was released.
class Socket {
  public:
    Socket() noexcept = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(Socket &&other) noexcept : fd_(other.release()) {}
    Socket &operator=(Socket &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    Socket(const Socket &) = delete;
    Socket &operator=(const Socket &) = delete;
    ~Socket() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int release() noexcept {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) close_socket(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

// Fills an IPv4 address from a dotted address or a host name (the first IPv4
// address the resolver gives). Returns 0, or -1 when the name is null or
// cannot be resolved.
int resolve_ipv4(const char *server_ip, int port, sockaddr_in &out);

// For connect_nonblocking: leave the descriptor's flags as they are.
inline constexpr int kKeepFlags = -1;
// The timed connect on a descriptor already in non-blocking mode: 1 when
// connected, and the descriptor's flags become `flags_after` (kKeepFlags:
// left non-blocking); -1 on failure or when timeout_sec passes (errno
// ETIMEDOUT), and the descriptor is closed.
int connect_nonblocking(int fd, const sockaddr *addr, int addrlen, int timeout_sec,
                        int flags_after);
// The same on a descriptor in any mode; it gets its own flags back once
// connected (ConnectTimeout).
int connect_timed(int fd, const sockaddr *addr, int addrlen, int timeout_sec);

// All n bytes, however many writes it takes; a full non-blocking descriptor
// is waited on. Returns n, or -1 (errno set; EINVAL for n < 0). A socket never
// raises SIGPIPE.
int write_all(int fd, const void *buf, int n);
// What has arrived, up to size bytes, waiting at most timeout seconds when
// nothing has: the count, or -1 (ETIMEDOUT; EIO at the end of the stream; -1
// at once for a timeout <= 0).
int read_timed(int fd, void *buf, int size, int timeout);
// Exactly n bytes, each piece awaited for at most timeout seconds: n, or -1.
int read_exact(int fd, void *buf, int n, int timeout);
// One line, a byte per read, up to and including the newline, NUL-terminated:
// the bytes stored counting the NUL's place (maxlen when the buffer filled),
// 0 at the end of the stream before any byte, -1 on error.
int read_line(int fd, void *buf, int maxlen);
// read_line with each byte awaited for at most `timeout_sec` (ETIMEDOUT
// after); on a socket the bytes after the line stay unread.
int readline_timed(int fd, void *buf, int maxlen, int timeout_sec);
// shutdown then close: close's result; -1 for the descriptor -1.
int shutdown_close(int fd);

// Exact transfers of one piece: true when every byte went or came.
bool send_all(int fd, std::span<const unsigned char> bytes);
// Several pieces that go out together, gathered into as few system calls as
// the socket takes: a record and its payload never wait on each other's
// acknowledgement.
bool send_all(int fd, std::initializer_list<std::span<const unsigned char>> pieces);
bool recv_all(int fd, std::span<unsigned char> bytes, int timeout_sec);
inline bool send_byte(int fd, unsigned char b) {
    return send_all(fd, {&b, 1});
}

}  // namespace tts
