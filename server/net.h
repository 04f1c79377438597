// Socket transfers of one client connection. Every wait is a poll of at most
// a tenth of a second, so a server shutdown is seen quickly; a transfer that
// makes no progress for the receive timeout fails.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>

namespace ttsd {

class Peer {
  public:
    Peer(int fd, const std::atomic<bool> &stopping, int timeout_sec)
        : fd_(fd), stopping_(stopping), timeout_ms_(timeout_sec * 1000) {}

    // Exactly bytes.size() bytes; false at end of stream, on error, after
    // the timeout without progress, or at shutdown.
    bool read(std::span<unsigned char> bytes);
    bool write(std::span<const unsigned char> bytes);
    bool read_byte(unsigned char &b) { return read({&b, 1}); }
    // Reads one line up to '\n' (not stored), at most `max` bytes.
    bool read_line(char *buf, std::size_t max, std::size_t &len);
    // After an early reply: stops sending and discards what the client still
    // sends for a short while, so the reply is not lost to a reset.
    void drain();

  private:
    enum class Wait { Ready, Idle, Fail };
    Wait wait(short events, int &idle_ms);

    int fd_;
    const std::atomic<bool> &stopping_;
    int timeout_ms_;
};

}  // namespace ttsd
