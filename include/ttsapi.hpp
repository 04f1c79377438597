/*
 * ttsapi.hpp - a C++17 layer over ttsapi.h, header-only.
 *
 *   tts::options opt;
 *   opt.voice_format = 0;                                  // 16-bit PCM, 16 kHz
 *   for (auto &chunk : tts::synthesize("127.0.0.1", 7000, "Hello.", opt))
 *       out.write(chunk.voice.data(), chunk.voice.size());
 *
 * Errors are exceptions: every failing C call becomes a tts::error carrying
 * the result code and its text (TTSResultText). A failed call has already
 * ended its exchange (socket closed, key slot released), so there is nothing
 * to resume and nothing to check after each record; and a range-for loop or
 * a constructor has no other way to report a code. The C calls underneath
 * never throw; besides tts::error this layer lets through only what the
 * standard library throws (std::bad_alloc).
 *
 * Threads: as for the C calls. An exchange belongs to one thread at a time;
 * different exchanges may run in different threads.
 */
#ifndef TTSAPI_HPP
#define TTSAPI_HPP

#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ttsapi.h"

namespace tts {

// A failed request: the result code (negative, or the server's own) and its
// text. what() is TTSResultText(code), prefixed by the context when one is
// given.
class error : public std::runtime_error {
  public:
    explicit error(int code) : std::runtime_error(TTSResultText(code)), code_(code) {}
    error(int code, const std::string &context)
        : std::runtime_error(context + ": " + TTSResultText(code)), code_(code) {}

    int code() const noexcept { return code_; }
    const char *name() const noexcept { return TTSResultName(code_); }

  private:
    int code_;
};

// The parameters of a request besides server and text. Which calls read
// which field is said at each field; the rules and normalisations are those
// of the C calls (ttsapi.h).
struct options {
    int speaker = 0;       // 0..600
    int voice_format = 0;  // 0: 16-bit PCM, 16 kHz; the allowed set depends on the request
    int text_format = 0;   // file and buffer requests; SSML sends 1
    int volume = -1;       // negative: the server's default
    int speed = -1;
    int pitch = -1;
    int dict = -1;           // -1 (or anything outside 0..100): the speaker's dictionary
    int delivery = 1;        // bAll, buffer requests: 0 record by record on request, 1..3 streamed
    bool encrypted = false;  // buffer and SSML requests: encrypt text and voice
    bool ssml = false;       // synthesize(): the text is an SSML document
};

// One mark of an SSML record.
struct mark {
    int value1 = 0;
    int value2 = 0;
    int value3 = 0;
    std::string name;
};

namespace detail {
// The C core's mark entries as marks: each name ends with a NUL within its
// 512 bytes.
inline std::vector<mark> to_marks(const MarkEntry *m, int count) {
    std::vector<mark> out;
    if (m == nullptr || count <= 0) return out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i)
        out.push_back({m[i].value1, m[i].value2, m[i].value3, m[i].mark_name});
    return out;
}
}  // namespace detail

// One record of an exchange, owning its data.
struct chunk {
    std::vector<char> voice;  // may be empty: a record need not carry voice data
    std::vector<mark> marks;  // SSML only; empty also when the server sent a negative count
    bool last = false;        // the exchange ended with this record
};

// A buffer or SSML exchange: owns the connection and the key slot from the
// first call to the end of the exchange, and is a single-pass range over its
// records. Move-only. Destroying (or stop()ping) an exchange that is still
// open closes its socket and frees its key slot.
class exchange {
  public:
    using clock = std::chrono::steady_clock;

    class iterator {
      public:
        using iterator_category = std::input_iterator_tag;
        using value_type = chunk;
        using difference_type = std::ptrdiff_t;
        using pointer = chunk *;
        using reference = chunk &;

        iterator() = default;
        reference operator*() const { return ex_->current_; }
        pointer operator->() const { return &ex_->current_; }
        // Fetches the next record; throws tts::error when that fails.
        iterator &operator++() {
            if (!ex_->advance()) ex_ = nullptr;
            return *this;
        }
        void operator++(int) { ++*this; }
        friend bool operator==(const iterator &a, const iterator &b) { return a.ex_ == b.ex_; }
        friend bool operator!=(const iterator &a, const iterator &b) { return a.ex_ != b.ex_; }

      private:
        friend class exchange;
        explicit iterator(exchange *ex) : ex_(ex) {}
        exchange *ex_ = nullptr;
    };

    // Makes the first call: checks the parameters, connects, sends the text
    // and reads the first record. Throws tts::error on failure (a text longer
    // than INT_MAX bytes gives TTS_ERR_TEXT without a call).
    exchange(const std::string &server, int port, const std::string &text, const options &opt)
        : ssml_(opt.ssml), encrypted_(opt.encrypted), delivery_(opt.delivery) {
        if (text.size() > static_cast<std::size_t>(INT_MAX)) throw error(TTS_ERR_TEXT);
        started_ = clock::now();
        call(1, server.c_str(), port, text.c_str(), static_cast<int>(text.size()), opt);
        first_ = clock::now() - started_;
    }

    exchange(exchange &&other) noexcept { take(other); }
    exchange &operator=(exchange &&other) noexcept {
        if (this != &other) {
            close();
            take(other);
        }
        return *this;
    }
    exchange(const exchange &) = delete;
    exchange &operator=(const exchange &) = delete;
    ~exchange() { close(); }

    // The range: begin() is the record received last (the first one, before
    // any increment); each increment receives the next.
    iterator begin() { return iterator(has_current_ ? this : nullptr); }
    iterator end() { return iterator(); }

    // True while the connection is held for further records.
    bool open() const noexcept { return sockfd_ >= 0; }

    // Ends the exchange early. Delivery mode 0 of a buffer exchange sends the
    // stop message first; otherwise the socket is just closed. Never throws.
    void stop() noexcept {
        if (!open()) return;
        if (!ssml_ && delivery_ == 0) {
            int len = 0;
            int ret = 0;
            char *data = _TTSRequestBufferEx(&sockfd_, nullptr, 0, nullptr, 0, &len, 0, 0, 0, 0, 0,
                                             0, 0, 2, 0, &ret, encrypted_ ? &key_ : nullptr);
            std::free(data);
        }
        close();
        total_ = clock::now() - started_;
    }

    // From the start of the first call to the arrival of the first record.
    clock::duration time_to_first_chunk() const noexcept { return first_; }
    // From the start of the first call to the end of the exchange (so far,
    // while it is still open).
    clock::duration total_time() const noexcept {
        return open() ? clock::now() - started_ : total_;
    }

  private:
    // The iterator's increment: false when there is no further record.
    bool advance() {
        if (!open()) {
            has_current_ = false;
            current_ = chunk();
            return false;
        }
        call(0, nullptr, 0, nullptr, 0, options());
        return true;
    }

    // One call of the C core. On success the record becomes current_; on
    // failure the exchange is over and tts::error is thrown.
    void call(int first, const char *server, int port, const char *text, int text_len,
              const options &opt) {
        int len = 0;
        int ret = 0;
        char **key = encrypted_ ? &key_ : nullptr;
        chunk rec;
        char *data = nullptr;
        if (ssml_) {
            int count = 0;
            MarkEntry *marks = nullptr;
            data = _TTSRequestBufferSSMLEx(&sockfd_, server, port, text, text_len, &len,
                                           opt.speaker, opt.voice_format, opt.volume, opt.speed,
                                           opt.pitch, opt.dict, &count, &marks, first, &ret, key);
            if (count > 0 && marks != nullptr) {
                try {
                    rec.marks = detail::to_marks(marks, count);
                } catch (...) {
                    std::free(marks);
                    std::free(data);
                    throw;
                }
                std::free(marks);
            }
        } else {
            data = _TTSRequestBufferEx(&sockfd_, server, port, text, text_len, &len, opt.speaker,
                                       opt.voice_format, opt.text_format, opt.volume, opt.speed,
                                       opt.pitch, opt.dict, first, delivery_, &ret, key);
        }
        if (data != nullptr) {
            try {
                rec.voice.assign(data, data + (len > 0 ? len : 0));
            } catch (...) {
                std::free(data);
                throw;
            }
            std::free(data);
        }
        if (ret != TTS_MORE) total_ = clock::now() - started_;
        if (ret < 0) {
            has_current_ = false;
            throw error(ret);
        }
        rec.last = ret != TTS_MORE;
        current_ = std::move(rec);
        has_current_ = true;
    }

    void close() noexcept {
        if (sockfd_ >= 0) {
            CloseKQSocket(sockfd_);
            sockfd_ = -1;
        }
        std::free(key_);
        key_ = nullptr;
    }

    void take(exchange &other) noexcept {
        sockfd_ = std::exchange(other.sockfd_, -1);
        key_ = std::exchange(other.key_, nullptr);
        ssml_ = other.ssml_;
        encrypted_ = other.encrypted_;
        delivery_ = other.delivery_;
        current_ = std::move(other.current_);
        has_current_ = std::exchange(other.has_current_, false);
        started_ = other.started_;
        first_ = other.first_;
        total_ = other.total_;
    }

    int sockfd_ = -1;
    char *key_ = nullptr;
    bool ssml_ = false;
    bool encrypted_ = false;
    int delivery_ = 1;
    chunk current_;
    bool has_current_ = false;  // current_ holds a record not yet passed over
    clock::time_point started_{};
    clock::duration first_{};
    clock::duration total_{};
};

// A buffer exchange, or an SSML one with opt.ssml: see exchange.
inline exchange synthesize(const std::string &server, int port, const std::string &text,
                           const options &opt = options()) {
    return exchange(server, port, text, opt);
}

// File synthesis: the server writes the voice to dir/file on its side. Reads
// speaker, voice_format, text_format, volume, speed, pitch and dict. Throws
// tts::error for every result but 1 (positive server codes included).
inline void synthesize_file(const std::string &server, int port, const std::string &text,
                            const std::string &dir, const std::string &file,
                            const options &opt = options()) {
    if (text.size() > static_cast<std::size_t>(INT_MAX)) throw error(TTS_ERR_TEXT);
    const int rc =
        TTSRequestFileEx(server.c_str(), port, text.c_str(), static_cast<int>(text.size()),
                         dir.c_str(), file.c_str(), opt.speaker, opt.voice_format, opt.text_format,
                         opt.volume, opt.speed, opt.pitch, opt.dict);
    if (rc != TTS_SUCCESS) throw error(rc);
}

// Service status: the number the server reports (1: the service is on).
// Throws tts::error for the request's own failures, -1..-4 and -9; a server
// that reports one of those numbers itself cannot be told apart from them.
inline int status(const std::string &server, int port) {
    const int rc = TTSRequestStatus(server.c_str(), port);
    switch (rc) {
        case TTS_ERR_SERVER:
        case TTS_ERR_SOCKET:
        case TTS_ERR_CONNECT:
        case TTS_ERR_TRANSFER:
        case TTS_ERR_STATUS:
            throw error(rc);
        default:
            return rc;
    }
}

// A pollable exchange (this library's extension, see "Event loops" in
// doc/api.md): move-only, and destroying it cancels the exchange if it still
// runs. The loop waits on fd() for events() (TTSAPI_READ, TTSAPI_WRITE: the
// values of POLLIN and POLLOUT) at most timeout() ms, then calls step(),
// which never blocks.
//
//   tts::pollable ex = tts::pollable::synthesis("127.0.0.1", 7000, "Hello.", opt);
//   for (;;) {
//       pollfd p{ex.fd(), short(ex.events()), 0};
//       poll(&p, 1, ex.timeout());
//       tts::pollable::state s = ex.step();
//       if (s == tts::pollable::state::voice) out.write(ex.voice().data(), ex.voice().size());
//       if (s == tts::pollable::state::done) break;
//   }
//   if (ex.result() != TTS_SUCCESS) throw tts::error(ex.result());
class pollable {
  public:
    enum class state { wait = TTSAPI_WAIT, voice = TTSAPI_VOICE, done = TTSAPI_DONE };

    // Starts the exchange `req` describes (its size is set here). Throws
    // tts::error when the exchange ends at once (a refused parameter, an
    // unknown host, a refused connection).
    explicit pollable(ttsapi_request req) {
        req.size = sizeof req;
        int rc = 0;
        ex_ = ttsapi_start(&req, &rc);
        if (ex_ == nullptr) throw error(rc);
    }

    // A buffer exchange, or an SSML one with opt.ssml, with the options of
    // tts::synthesize. `text` may go once this returns.
    static pollable synthesis(const std::string &server, int port, const std::string &text,
                              const options &opt = options()) {
        if (text.size() > static_cast<std::size_t>(INT_MAX)) throw error(TTS_ERR_TEXT);
        ttsapi_request r{};
        r.kind = opt.ssml ? TTSAPI_KIND_SSML : TTSAPI_KIND_BUFFER;
        r.server_ip = server.c_str();
        r.port = port;
        r.text = text.c_str();
        r.text_len = static_cast<int>(text.size());
        r.spk_id = opt.speaker;
        r.voice_format = opt.voice_format;
        r.text_format = opt.text_format;
        r.volume = not_given(opt.volume);
        r.speed = not_given(opt.speed);
        r.pitch = not_given(opt.pitch);
        r.dict_id = opt.dict;
        r.bAll = opt.delivery;
        r.encrypted = opt.encrypted ? 1 : 0;
        return pollable(r);
    }

    pollable(pollable &&other) noexcept : ex_(std::exchange(other.ex_, nullptr)) {}
    pollable &operator=(pollable &&other) noexcept {
        if (this != &other) {
            ttsapi_free(ex_);
            ex_ = std::exchange(other.ex_, nullptr);
        }
        return *this;
    }
    pollable(const pollable &) = delete;
    pollable &operator=(const pollable &) = delete;
    ~pollable() { ttsapi_free(ex_); }

    int fd() const noexcept { return ttsapi_fd(ex_); }
    int events() const noexcept { return ttsapi_events(ex_); }
    int timeout() const noexcept { return ttsapi_timeout(ex_); }
    state step() noexcept { return static_cast<state>(ttsapi_step(ex_)); }

    // The record the last step handed out, valid until the next step.
    std::string_view voice() const noexcept {
        int len = 0;
        const char *v = ttsapi_voice(ex_, &len);
        return v != nullptr ? std::string_view(v, static_cast<std::size_t>(len))
                            : std::string_view();
    }
    std::vector<mark> marks() const {
        int count = 0;
        const MarkEntry *m = ttsapi_marks(ex_, &count);
        return detail::to_marks(m, count);
    }
    // Once step() said done: what the blocking call returns.
    int result() const noexcept { return ttsapi_result(ex_); }
    // Ends the exchange now, releasing its descriptor and memory.
    void cancel() noexcept { ttsapi_cancel(ex_); }
    // The C handle, for calls this class does not wrap.
    ttsapi_exchange *get() const noexcept { return ex_; }

  private:
    // The options' "not given" is negative; the request's is 0, and a 0 that
    // is meant travels the same as 1 (both halve to 0; speed and pitch rise
    // to their floor).
    static int not_given(int v) { return v < 0 ? 0 : (v == 0 ? 1 : v); }

    ttsapi_exchange *ex_ = nullptr;
};

}  // namespace tts

#endif /* TTSAPI_HPP */
