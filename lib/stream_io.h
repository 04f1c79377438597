// Stream I/O on a connected descriptor: the timed wait, the sends (one step
// and one loop that every sender of the library and the server goes
// through), exact transfers and line reads. Every wait takes its timeout as
// an argument; the exported calls (writen, readn, ...) are shims over these
// that pass the library's timeouts.
#pragma once

#include <poll.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <span>

namespace tts {

// Waits until `fd` reports one of `events` or the timeout {seconds, 1 us}
// passes. Returns >0 ready, 0 timed out, -1 on error (errno set). A negative
// timeout fails with EINVAL, as the wait cannot be expressed.
int wait_fd(int fd, short events, int timeout_sec);

// One send of `pieces`: a sendmsg that never raises SIGPIPE, or a writev on
// a descriptor that is no socket. `flags`: MSG_DONTWAIT for a call that must
// not block; `control`: ancillary data (descriptors) sent with the bytes.
// The bytes sent, or -1 (errno set).
ssize_t send_once(int fd, std::span<const iovec> pieces, int flags,
                  std::span<unsigned char> control = {});
// Steps `pieces` past `n` bytes sent: the pieces sent whole (and empty ones)
// are dropped, and one sent in part keeps its rest.
void advance(std::span<iovec> &pieces, std::size_t n);
// One step that never waits: what the descriptor takes now of `pieces`,
// which are advanced past it. The bytes sent; 0 when it takes nothing now
// (full, or a signal came); -1 on an error (errno set).
ssize_t send_step(int fd, std::span<iovec> &pieces);

// What a send does after a call that sent nothing: `err` is EAGAIN (the
// descriptor is full) or EINTR, `sent` the bytes sent so far. It waits as
// the caller wants (without end, a tick at a time, by a deadline) and
// returns true to try again, false to give the send up.
using RoomWait = std::function<bool(int err, std::size_t sent)>;
// Every byte of `pieces`, however many calls it takes (each with `flags`),
// gathered into as few system calls as the descriptor takes: pieces that go
// out together never wait on each other's acknowledgement. True when all
// went; any error but EAGAIN and EINTR ends it. `control` goes with the
// first call that sends.
bool send_pieces(int fd, std::span<iovec> pieces, int flags, const RoomWait &wait,
                 std::span<unsigned char> control = {});

// All n bytes, however many writes it takes; a full non-blocking descriptor
// is waited on, a signal ends it. Returns n, or -1 (errno set; EINVAL for
// n < 0). A socket never raises SIGPIPE.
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

// Exact transfers of one piece: true when every byte went or came.
bool send_all(int fd, std::span<const unsigned char> bytes);
// Several pieces (at most four) that go out together, as write_all sends
// one: a record and its payload never wait on each other's acknowledgement.
bool send_all(int fd, std::initializer_list<std::span<const unsigned char>> pieces);
bool recv_all(int fd, std::span<unsigned char> bytes, int timeout_sec);
inline bool send_byte(int fd, unsigned char b) {
    return send_all(fd, {&b, 1});
}

}  // namespace tts
