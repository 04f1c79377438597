// Connection and stream I/O shared by every request: the descriptor owner, the
// timed wait, the connection sequence and the closing sequence. The exported
// calls (ConnectTimeout, writen, readn, ...) are built on these.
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

struct ConnectOptions {
    bool reuse_addr = false;  // set SO_REUSEADDR before connecting
    // Leave the connected socket non-blocking. For a socket that never leaves
    // the request (file, status, load, effect): every transfer here waits
    // with ppoll anyway, so switching back to blocking mode would be a wasted
    // system call. A buffer exchange hands its socket to the caller blocking,
    // as documented.
    bool keep_nonblocking = false;
};

// The connection sequence: resolve (-1), socket (-2; with reuse_addr also
// when SO_REUSEADDR is refused), ConnectTimeout with g_nConnectTimeout (-3).
// On success returns 0 and `out` owns the socket.
int connect_server(const char *server_ip, int port, Socket &out, ConnectOptions opt = {});

// The older connection sequence: resolve (-1), socket and SO_REUSEADDR (-2),
// then a plain blocking connect (-3). The socket stays in `out` on -3, so the
// caller's failure path closes it.
int connect_server_blocking(const char *server_ip, int port, Socket &out);

// Exact transfers of one piece: true when every byte went or came.
bool send_all(int fd, std::span<const unsigned char> bytes);
// Several pieces that go out together, gathered into as few system calls as
// the socket takes: a record and its payload never wait on each other's
// acknowledgement.
bool send_all(int fd, std::initializer_list<std::span<const unsigned char>> pieces);
bool recv_all(int fd, std::span<unsigned char> bytes);
inline bool send_byte(int fd, unsigned char b) {
    return send_all(fd, {&b, 1});
}

}  // namespace tts

namespace tts {
// readline with each byte awaited for at most `timeout_sec` (ETIMEDOUT after).
int readline_timed(int fd, void *buf, int maxlen, int timeout_sec);
}  // namespace tts
