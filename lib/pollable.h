// The exchange as a state machine that never blocks: the caller's loop
// waits on its descriptor and deadline and calls step(). Every kind of
// exchange (file, buffer, SSML, status, load, effect) runs here, reading
// through the same record codec as the blocking requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <vector>

#include "descriptor.h"
#include "records.h"
#include "ttsapi.h"
#include "wire.h"

namespace tts {

class Pollable {
  public:
    using Clock = std::chrono::steady_clock;

    enum Step { kWait = TTSAPI_WAIT, kVoice = TTSAPI_VOICE, kDone = TTSAPI_DONE };

    // Checks the request, resolves the server and starts connecting. On a
    // failure that ends the exchange at once, returns null and sets `code`.
    // Memory running out throws std::bad_alloc, here and in step().
    static std::unique_ptr<Pollable> start(const ttsapi_request &req, int &code);

    struct Private {};
    explicit Pollable(Private) {}
    Pollable(const Pollable &) = delete;
    Pollable &operator=(const Pollable &) = delete;
    ~Pollable() { cancel(); }

    int fd() const { return sock_.get(); }
    int events() const;
    int timeout_ms(Clock::time_point now) const;
    int step();
    // The record the last step handed out.
    const char *voice(int &len) const;
    const MarkEntry *marks(int &count) const;
    int result() const { return result_; }
    void set_result(int code) { result_ = code; }
    void cancel();

    // Bytes the exchange holds beyond the object itself.
    std::size_t held() const;

  private:
    enum class State { Connecting, Sending, Reading, Delivered, Over };
    // What the next piece read is.
    enum class Then { Handshake, Reply, StatusLine, Load, Nothing };

    int begin(const ttsapi_request &req);
    int begin_synthesis(const ttsapi_request &req);
    int begin_effect(const ttsapi_request &req);
    int start_connect(const ttsapi_request &req);

    int connecting();
    int sending();
    int reading();
    int after_record();
    int after_handshake();
    int deliver();
    int next_record();
    void send_then(std::vector<unsigned char> bytes, Then then);
    void send_view(wire::CBytes bytes, Then then);
    void send_byte(unsigned char byte, Then then);
    void expect(Then then);
    int finish(int code);
    int fail(int code);
    void release();
    int timeout_code() const;
    void progress(Clock::time_point now);

    int kind_ = TTSAPI_KIND_BUFFER;
    State state_ = State::Connecting;
    Then then_ = Then::Nothing;
    int result_ = TTS_MORE;  // until the exchange is over
    int b_all_ = 0;
    bool encrypted_ = false;
    bool last_ = false;      // the record handed out was the last
    bool reported_ = false;  // a step returned kDone
    Socket sock_;
    std::vector<unsigned char> out_;           // the request to send
    const unsigned char *out_data_ = nullptr;  // what is sent: out_, byte_ or a constant
    std::size_t out_size_ = 0;
    std::size_t out_pos_ = 0;
    unsigned char byte_ = 0;           // a continuation byte
    bool asked_ = false;               // what is sent is a continuation byte
    std::vector<unsigned char> text_;  // encrypted mode: the text until the key is known
    wire::RequestHeader header_;       // encrypted mode: sent once the text is enciphered
    std::vector<unsigned char> key_;
    int deferred_ = 0;  // a failure the blocking call reports only once connected
    unsigned char *load_ = nullptr;
    records::Reader reader_;
    std::chrono::milliseconds idle_{0};
    Clock::time_point connect_deadline_;
    Clock::time_point idle_deadline_;
    Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace tts
