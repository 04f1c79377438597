// The gateway's one use of the TTS protocol: a synthesis exchange read record
// by record, and the status dialogue. Everything the gateway asks of the
// server goes through here, so the way records are awaited can change in one
// place.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "ttsapi.hpp"

namespace ttsweb {

// The server (or balancer) the gateway speaks to.
struct Upstream {
    std::string host;
    int port = 0;
};

struct SpeakRequest {
    std::string text;
    bool ssml = false;
    int speaker = 0;
    int voice_format = 0;  // a raw format: 0, 2, 3, 4 or 5
    int speed = -1;        // the protocol's value (100 normal); negative: the server's default
    bool encrypt = false;
};

struct Record {
    std::vector<char> voice;
    std::vector<tts::mark> marks;
};

// One exchange with the server. The socket and key slot are released when
// the exchange ends, fails, or the object goes.
class Exchange {
  public:
    using clock = std::chrono::steady_clock;

    Exchange() = default;
    ~Exchange() { close(); }
    Exchange(const Exchange &) = delete;
    Exchange &operator=(const Exchange &) = delete;

    // Checks, connects, sends the text and reads the first record. Returns
    // TTS_MORE (more records follow), TTS_SUCCESS (that was the last) or a
    // negative result code (the exchange is over).
    int start(const Upstream &up, const SpeakRequest &req, Record &first);

    enum class Wait { Ready, Hangup, Late };
    // Waits until the next record has begun to arrive, the HTTP client at
    // `client_fd` hangs up (-1: not watched), or `deadline` passes.
    Wait wait(int client_fd, clock::time_point deadline) const;

    // Reads the next record: as start().
    int next(Record &out);

    bool open() const { return sockfd_ >= 0; }
    // Ends the exchange at once (closing the connection tells the server).
    void close() noexcept;

  private:
    int call(int first, const Upstream *up, const SpeakRequest *req, Record &out);

    int sockfd_ = -1;
    char *key_ = nullptr;
    bool ssml_ = false;
    bool encrypt_ = false;
};

// The status dialogue: the number the server reports (1: the service is on)
// or a negative result code.
int status(const Upstream &up);

}  // namespace ttsweb
