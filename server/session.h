// One client connection: the dispatch on its first byte and the short
// dialogues (session.cpp), and the synthesis exchange (synthesis.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "net.h"
#include "server.h"
#include "wire.h"

namespace ttsd {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

// One line per request on stderr, and the request's share of the metrics. A
// status dialogue that succeeds (a health check, every second or so from a
// balancer) is only counted, not logged.
struct RequestLog {
    const char *kind = "unknown";
    int speaker = -1;
    int format = -1;
    long long bytes = 0;
    bool to_file = false;  // `bytes` went into a file
    int result = 0;
    std::string reason;  // why a request failed, where the code covers several causes
    Clock::time_point start = Clock::now();
    // A synthesis: when its job joined the queue, the audio its worker sent,
    // and the time from the queue to the first audio (< 0: none came).
    Clock::time_point submitted = start;
    double audio_seconds = 0;
    double first_audio = -1;

    void job_submitted() { submitted = Clock::now(); }
    // `seconds` of audio arrived from the worker.
    void audio(double seconds) {
        if (first_audio < 0)
            first_audio = std::chrono::duration<double>(Clock::now() - submitted).count();
        audio_seconds += seconds;
    }
    // Writes the log line and counts the request in the metrics.
    void report() const;
};

// A ResponseRecord.
Bytes response(int code, int data_len, bool last);
tts::wire::ResponseBytes response_head(int code, int data_len, bool last);  // the same, in place
// Reads `len` bytes in bounded pieces: memory grows only as bytes arrive.
bool read_payload(Peer &peer, std::size_t len, Bytes &out);

// The synthesis exchange after its session-mode byte (1 plain, 3 encrypted).
void run_synthesis(Server &server, int fd, Peer &peer, RequestLog &log, bool encrypted);

}  // namespace ttsd
