// Reaching a server: a host's IPv4 address (one resolver for the library
// and the server alike) and the connect bounded by a timeout.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>

namespace tts {

// resolve_ipv4's code when the resolver answered with no address at all
// (no getaddrinfo code).
inline constexpr int kNoAddress = INT_MIN;

// `host` as an IPv4 address: numbers and dots as inet_addr reads them (the
// short and the octal or hexadecimal forms too), else the first IPv4 stream
// address getaddrinfo gives. 0, or why not: getaddrinfo's code (EAI_NONAME
// for a null host) or kNoAddress.
int resolve_ipv4(const char *host, in_addr &out);
// The text of a resolve_ipv4 code: gai_strerror's, or "no address".
const char *resolve_error(int code);
// The client's form: the whole address of `host`:`port` (the port taken
// modulo 65536). 0, or -1 when the host is null or cannot be resolved.
int resolve_ipv4(const char *host, int port, sockaddr_in &out);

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

}  // namespace tts
