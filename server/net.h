// Socket transfers of one client connection. Every wait is a poll of at most
// a tenth of a second, so a server shutdown is seen quickly.
//
// Reads are bounded by the deadline of the current phase of the dialogue, not
// per read: a client that sends its request a byte at a time is dropped when
// the phase's time is up, however steadily the bytes come. The first phase
// (the request) begins when the Peer is made; a short dialogue begins another
// with a smaller budget once it is known. (A synthesis job's own waits for the
// client are in its exchange loop.) Writes fail after the timeout without
// progress: a client that stops reading is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <span>
#include <string>

namespace ttsd {

// The longest a server thread waits before it looks again (at shutdown, at
// the client, at the clock).
inline constexpr std::chrono::milliseconds kTick{100};

// One poll of `fd` for `events`, of at most a tick: Ready; Idle when the
// tick passed or a signal came; Fail once `until` has passed or the poll
// failed.
enum class Wait { Ready, Idle, Fail };
Wait wait_tick(int fd, short events, std::chrono::steady_clock::time_point until);

// Sends all of `bytes` on a socket by `deadline`, waiting for room a tick at
// a time; false on an error or when the deadline passes first.
bool send_until(int fd, std::span<const unsigned char> bytes,
                std::chrono::steady_clock::time_point deadline);

// A listening TCP socket (non-blocking, close-on-exec, SO_REUSEADDR) bound to
// `host`:`port` (port 0: any free one; the host read as the clients read
// it: tts::resolve_ipv4). Its descriptor, with the dotted address and the
// port it got; -1 with "cannot resolve HOST to an IPv4 address: reason" or
// "cannot `what` HOST:PORT: reason".
struct Listening {
    int fd = -1;
    std::string address;
    int port = 0;
};
Listening listen_ipv4(const std::string &host, int port, int backlog, const char *what,
                      std::string &error);

class Peer {
  public:
    using Clock = std::chrono::steady_clock;

    // The first phase, with the timeout as its budget, begins now.
    Peer(int fd, const std::atomic<bool> &stopping, int timeout_sec)
        : fd_(fd),
          stopping_(stopping),
          timeout_(std::chrono::seconds(timeout_sec)),
          deadline_(Clock::now() + timeout_) {}

    // Begins a phase: the reads that follow must be complete within `budget`
    // from now.
    void phase(std::chrono::milliseconds budget) { deadline_ = Clock::now() + budget; }

    // Exactly bytes.size() bytes; false at end of stream, on error, past the
    // phase's deadline, or at shutdown.
    bool read(std::span<unsigned char> bytes);
    // Exactly bytes.size() bytes; false on error, after the timeout without
    // progress, or at shutdown.
    bool write(std::span<const unsigned char> bytes);
    bool read_byte(unsigned char &b) { return read({&b, 1}); }
    // Reads one line up to '\n' (not stored), at most `max` bytes.
    bool read_line(char *buf, std::size_t max, std::size_t &len);
    // After an early reply: stops sending and discards what the client still
    // sends for a short while, so the reply is not lost to a reset.
    void drain();

  private:
    // One poll of at most a tick; Fail once `until` has passed or at shutdown.
    Wait wait(short events, Clock::time_point until);

    int fd_;
    const std::atomic<bool> &stopping_;
    std::chrono::milliseconds timeout_;
    Clock::time_point deadline_;
};

}  // namespace ttsd
