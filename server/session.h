// One client connection: the dispatch on its first byte and the short
// dialogues (session.cpp), and the synthesis exchange (synthesis.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "net.h"
#include "server.h"

namespace ttsd {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// One line per request on stderr.
struct RequestLog {
    const char *kind = "unknown";
    int speaker = -1;
    int format = -1;
    long long bytes = 0;
    int result = 0;
    std::string reason;  // why a request failed, where the code covers several causes
    Clock::time_point start = Clock::now();

    void write() const;
};

// A ResponseRecord.
Bytes response(int code, int data_len, bool last);
// Reads `len` bytes in bounded pieces: memory grows only as bytes arrive.
bool read_payload(Peer &peer, std::size_t len, Bytes &out);

// The synthesis exchange after its session-mode byte (1 plain, 3 encrypted).
void run_synthesis(Server &server, int fd, Peer &peer, RequestLog &log, bool encrypted);

}  // namespace ttsd
