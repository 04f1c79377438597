/*
 * Resolves a host to one IPv4 address and connects a socket within a timeout. The connect
 * functions run in non-blocking mode, wait on the descriptor, then repeat connect to learn the
 * outcome, closing the descriptor on every failure so that the caller must not close it again.
 */
#include "connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>

#include <cerrno>
#include <cstring>

#include "descriptor.h"
#include "stream_io.h"

namespace tts {

int resolve_ipv4(const char *host, in_addr &out) {
    if (host == nullptr) return EAI_NONAME;
    // inet_aton is inet_addr without its ambiguous 255.255.255.255.
    if (::inet_aton(host, &out) != 0) return 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(host, nullptr, &hints, &found);
    if (rc != 0) return rc;
    if (found == nullptr) return kNoAddress;
    // Only the first answer is used; the AF_INET hint guarantees that ai_addr is a sockaddr_in.
    out = reinterpret_cast<const sockaddr_in *>(found->ai_addr)->sin_addr;
    ::freeaddrinfo(found);
    return 0;
}

const char *resolve_error(int code) {
    return code == kNoAddress ? "no address" : ::gai_strerror(code);
}

int resolve_ipv4(const char *host, int port, sockaddr_in &out) {
    std::memset(&out, 0, sizeof out);
    if (host == nullptr) return -1;
    out.sin_family = AF_INET;
    // Masking keeps the low 16 bits; e.g. port 65537 becomes 1.
    out.sin_port = htons(static_cast<uint16_t>(port & 0xFFFF));
    return resolve_ipv4(host, out.sin_addr) == 0 ? 0 : -1;
}

int connect_nonblocking(int fd, const sockaddr *addr, int addrlen, int timeout, int flags) {
    const auto len = static_cast<socklen_t>(addrlen);
    // An immediate success skips the wait.
    if (::connect(fd, addr, len) == 0) {
        if (flags != kKeepFlags) ::fcntl(fd, F_SETFL, flags);
        return 1;
    }
    if (errno != EINPROGRESS) {
        close_fd(fd);
        return -1;
    }
    // An interrupted or failed wait counts as a timeout, like one that ran out.
    if (wait_fd(fd, POLLIN | POLLOUT, timeout) <= 0) {
        errno = ETIMEDOUT;
        close_fd(fd);
        return -1;
    }
    // The second connect reports the outcome: 0 or EISCONN mean connected, any other error fails.
    if (::connect(fd, addr, len) == 0 || errno == EISCONN) {
        if (flags != kKeepFlags) ::fcntl(fd, F_SETFL, flags);
        return 1;
    }
    close_fd(fd);
    return -1;
}

int connect_timed(int fd, const sockaddr *addr, int addrlen, int timeout_sec) {
    // The original flags are passed on so they come back once connected.
    const int flags = ::fcntl(fd, F_GETFL, 0);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) {
        close_fd(fd);
        return -1;
    }
    return connect_nonblocking(fd, addr, addrlen, timeout_sec, flags);
}

}  // namespace tts
