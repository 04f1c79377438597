/*
 * An HTTP gateway on libmicrohttpd in thread-per-connection mode: on_request collects each request
 * body into a Pending capped at max_body, then a Handler routes the request to a page file, the
 * voice list, health, metrics or a speech synthesis. A synthesis takes one of max_streams slots,
 * starts an Exchange with the upstream server, and is answered either as a streamed response whose
 * Stream object MHD owns and pulls from through read_stream, or, for WebVTT marks, as one reply
 * built after the whole exchange. Every reply passes through Replier, which adds the common
 * headers and counts each status per route in Counters, which /metrics renders.
 */
#include "gateway.h"

#include <microhttpd.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "media.h"
#include "page.h"

namespace ttsweb {
namespace {

using clock = std::chrono::steady_clock;

constexpr std::size_t kBlockSize = std::size_t{16} * 1024;  // most bytes handed to MHD per callback
// The kernel's send buffer of a streaming connection, fixed: left to grow, it
// would take megabytes of audio for a client that stopped reading (and the
// gateway would take them from the server), where the server's own flow
// control should hold it back.
constexpr int kSendBuffer = 64 * 1024;

// The routes counted apart in /metrics; anything else is "other".
const char *route_label(std::string_view url) {
    // Only exact paths match; every page file is folded into the one label "/", so the set of
    // metric series stays fixed.
    for (const char *r :
         {"/", "/api/tts", "/v1/audio/speech", "/api/voices", "/healthz", "/metrics"})
        if (url == r) return r;
    return find_page_file(url) != nullptr ? "/" : "other";
}

// Which HTTP status a failed exchange gives: the server or the way to it
// failing is the gateway's upstream failing (502); what the request asked
// for being refused is the client's (400, or 413 for a text the server finds
// too long); a job the server could not finish is 503.
int status_for(int result, bool late) {
    // A late request is 504 whatever its result code, so it is checked before the switch.
    if (late) return 504;
    switch (result) {
        case TTS_ERR_MEMORY:
            return 500;
        case TTS_ERR_TEXT:
        case TTS_ERR_VOICE_FORMAT:
        case TTS_ERR_NAME:
        case TTS_ERR_SPEAKER:
            return 400;
        case -11:
            return 413;
        case -12:
            return 503;
        // Every other code, including failures to connect or transfer, counts as the upstream
        // failing.
        default:
            return 502;
    }
}

// Builds {"error":{"status":N,"message":...}} and, given a result code, adds the code with its
// library name and text; every string passes through json::quote.
std::string error_json(int status, const std::string &message, std::optional<int> result) {
    std::string out =
        "{\"error\":{\"status\":" + std::to_string(status) + ",\"message\":" + json::quote(message);
    if (result) {
        out += ",\"result\":" + std::to_string(*result) +
               ",\"name\":" + json::quote(TTSResultName(*result)) +
               ",\"text\":" + json::quote(TTSResultText(*result));
    }
    return out + "}}";
}

std::string base64(const char *data, std::size_t n) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Standard base64 with '=' padding: each 3 input bytes make 4 digits, so the reserve rounds n
    // up to a multiple of 3, and 5 bytes give 8 characters.
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [data](std::size_t k) { return static_cast<unsigned char>(data[k]); };
    // Whole groups of three; the test i + 2 < n stops before a group that would read past the end.
    for (; i + 2 < n; i += 3) {
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += kDigits[(v >> 6) & 63];
        out += kDigits[v & 63];
    }
    // A remainder of one byte gives two digits and "==", of two bytes three digits and "="; for
    // the single byte 0x4D, v is 0x4D0000 and the output is "TQ==".
    if (i < n) {
        const unsigned v = byte(i) << 16 | (i + 1 < n ? byte(i + 1) << 8 : 0);
        out += kDigits[v >> 18];
        out += kDigits[(v >> 12) & 63];
        out += i + 1 < n ? kDigits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// The state of one HTTP request while its body arrives.
struct Pending {
    std::string body;
    // Set once the body is known to pass max_body; the body is then dropped and later chunks are
    // thrown away.
    bool too_large = false;
};

class Replier {
  public:
    Replier(Gateway &gw, MHD_Connection *c, std::string route)
        : gw_(gw), c_(c), route_(std::move(route)) {}

    // A null response, from a failed creation, returns MHD_NO, which makes MHD close the
    // connection, and is not counted.
    MHD_Result send(int status, MHD_Response *r) {
        if (r == nullptr) return MHD_NO;
        common_headers(r);
        const MHD_Result ok = MHD_queue_response(c_, static_cast<unsigned>(status), r);
        // Once queued, MHD holds its own reference, so ours is dropped right away.
        MHD_destroy_response(r);
        // Counted with the status asked for, even when queuing failed.
        gw_.counters().answered(route_, status);
        return ok;
    }

    MHD_Result bytes(int status, const char *type, const void *data, std::size_t n) {
        // MUST_COPY lets the caller's buffer, often a temporary string, go once the call returns.
        MHD_Response *r =
            MHD_create_response_from_buffer(n, const_cast<void *>(data), MHD_RESPMEM_MUST_COPY);
        if (r != nullptr) MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        return send(status, r);
    }
    MHD_Result text(int status, const char *type, const std::string &body) {
        return bytes(status, type, body.data(), body.size());
    }
    MHD_Result json(int status, const std::string &body) {
        return text(status, "application/json", body);
    }
    MHD_Result error(int status, const std::string &message,
                     std::optional<int> result = std::nullopt) {
        return json(status, error_json(status, message, result));
    }
    MHD_Result refused(const Refusal &r) { return error(r.status, r.message); }
    MHD_Result not_allowed(const char *allow) {
        // A 405 carries an Allow header listing the route's methods, so it is built here rather
        // than through error().
        const std::string body = error_json(405, "method not allowed", std::nullopt);
        MHD_Response *r = MHD_create_response_from_buffer(
            body.size(), const_cast<char *>(body.data()), MHD_RESPMEM_MUST_COPY);
        if (r != nullptr) {
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, "application/json");
            MHD_add_response_header(r, MHD_HTTP_HEADER_ALLOW, allow);
        }
        return send(405, r);
    }

  private:
    void common_headers(MHD_Response *r) {
        MHD_add_response_header(r, MHD_HTTP_HEADER_CACHE_CONTROL, "no-store");
        MHD_add_response_header(r, "X-Content-Type-Options", "nosniff");
        // CORS headers only when an origin is configured; Vary: Origin tells caches the reply
        // depends on the request's origin.
        if (!gw_.config().cors.empty()) {
            MHD_add_response_header(r, MHD_HTTP_HEADER_ACCESS_CONTROL_ALLOW_ORIGIN,
                                    gw_.config().cors.c_str());
            MHD_add_response_header(r, "Vary", "Origin");
        }
    }

    Gateway &gw_;
    MHD_Connection *c_;
    std::string route_;
};

// One synthesis streamed to one client: the protocol exchange, the bytes
// encoded but not yet taken by MHD (one record at most), and the slot it
// holds. MHD owns it from the response's creation and frees it with
// free_stream once the response is done, whatever ended it.
class Stream {
  public:
    Stream(Gateway &gw, Speak speak, clock::time_point deadline, int client_fd)
        : gw_(gw),
          speak_(std::move(speak)),
          deadline_(deadline),
          client_fd_(client_fd),
          format_(tts::media::find_format(speak_.request.voice_format)) {}
    ~Stream() {
        // Still open here: MHD gave up on the client (it went away, or a
        // send failed) before the audio ended.
        if (ex_.open()) gw_.counters().hangups.fetch_add(1);
        ex_.close();
        // The stream holds the slot taken in synthesize and one count in streams_open, so both are
        // given back here whatever ended the response.
        gw_.counters().streams_open.fetch_sub(1);
        gw_.give_slot();
    }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    Exchange &exchange() { return ex_; }

    // The container header (or the NDJSON format line) and the first record.
    void begin(const Record &first) {
        // NDJSON takes precedence over the container: its first line names the format and no WAV
        // or AU header is sent; any other container starts with the audio itself.
        if (speak_.output.marks == Marks::Ndjson) {
            out_ = "{\"format\":{\"voice_format\":" + std::to_string(format_->voice_format) +
                   ",\"encoding\":" + json::quote(encoding()) +
                   ",\"rate\":" + std::to_string(format_->rate) + "}}\n";
        } else if (speak_.output.container == Container::Wav) {
            const auto h = tts::media::wav_header(*format_, 0, true);
            out_.assign(h.begin(), h.end());
        } else if (speak_.output.container == Container::Au) {
            const auto h = tts::media::au_header(*format_);
            out_.assign(h.begin(), h.end());
        }
        add(first);
    }

    // MHD's pull callback. While every buffered byte has been taken, it refills out_ from the next
    // record, blocking on the server and the client; it hands out at most `max` bytes per call,
    // keeping the rest of a record for later calls through off_. Ending takes two passes: finish()
    // or fail() sets finished_ and may append a last line, and only the next time round is
    // END_OF_STREAM returned, so that line is sent first.
    ssize_t read(char *buf, std::size_t max) {
        while (off_ == out_.size()) {
            out_.clear();
            off_ = 0;
            if (finished_) return MHD_CONTENT_READER_END_OF_STREAM;
            // The exchange closes itself after its last record, so a closed exchange here means
            // the audio is complete.
            if (!ex_.open()) {
                finish();
                continue;
            }
            switch (ex_.wait(client_fd_, deadline_)) {
                case Exchange::Wait::Hangup:
                    return MHD_CONTENT_READER_END_WITH_ERROR;  // counted as it goes
                case Exchange::Wait::Late:
                    gw_.counters().late.fetch_add(1);
                    // Closing the connection stops the server before the stream's last line is
                    // written.
                    ex_.close();
                    if (!fail(TTS_ERR_TRANSFER, 504, "the request ran past its time"))
                        return MHD_CONTENT_READER_END_WITH_ERROR;
                    continue;
                case Exchange::Wait::Ready:
                    break;
            }
            Record rec;
            const int rc = ex_.next(rec);
            if (rc < 0) {
                // A failure has already closed the exchange; an NDJSON stream appends its error
                // line and ends, any other format is cut off with an error.
                if (!fail(rc, status_for(rc, false), TTSResultText(rc)))
                    return MHD_CONTENT_READER_END_WITH_ERROR;
                continue;
            }
            // TTS_MORE and TTS_SUCCESS both just add the record; after TTS_SUCCESS the exchange is
            // closed and the next refill finishes the stream.
            add(rec);
        }
        // A record longer than `max` goes out over several calls, off_ marking how much has been
        // taken.
        const std::size_t n = std::min(max, out_.size() - off_);
        std::memcpy(buf, out_.data() + off_, n);
        off_ += n;
        return static_cast<ssize_t>(n);
    }

  private:
    const char *encoding() const {
        // Tag 7 is named mulaw, tag 6 alaw, and every other tag pcm_s16le.
        return format_->tag == 7 ? "mulaw" : format_->tag == 6 ? "alaw" : "pcm_s16le";
    }

    void add(const Record &rec) {
        // bytes_ counts raw audio only, not base64 or container bytes, so the end line's byte
        // count and duration describe the voice itself.
        bytes_ += rec.voice.size();
        gw_.counters().audio_bytes.fetch_add(static_cast<long long>(rec.voice.size()));
        if (speak_.output.marks != Marks::Ndjson) {
            out_.append(rec.voice.data(), rec.voice.size());  // one copy, not a byte at a time
            return;
        }
        // An empty voice chunk writes no audio line, but its marks still go out, one line each
        // with its three numbers.
        if (!rec.voice.empty())
            out_ += "{\"audio\":\"" + base64(rec.voice.data(), rec.voice.size()) + "\"}\n";
        for (const auto &m : rec.marks) {
            out_ += "{\"mark\":" + json::quote(m.name) + ",\"ms\":" + std::to_string(m.value1) +
                    ",\"offset\":" + std::to_string(m.value2) +
                    ",\"position\":" + std::to_string(m.value3) + "}\n";
        }
    }

    // The NDJSON stream ends with a line that says so; the others just end.
    void finish() {
        finished_ = true;
        if (speak_.output.marks != Marks::Ndjson) return;
        // The duration comes from the format and the total audio bytes.
        const auto ms = tts::media::audio_ms(*format_, bytes_);
        out_ += "{\"end\":{\"bytes\":" + std::to_string(bytes_) + ",\"ms\":" + std::to_string(ms) +
                "}}\n";
    }

    // A failure after the audio began: an NDJSON stream reports it in its
    // last line (true); any other stream can only be cut short (false).
    bool fail(int result, int status, const std::string &message) {
        if (speak_.output.marks != Marks::Ndjson) return false;
        out_ += error_json(status, message, result) + "\n";
        finished_ = true;
        return true;
    }

    Gateway &gw_;
    Speak speak_;
    clock::time_point deadline_;
    int client_fd_;
    const tts::media::WavFormat *format_;
    Exchange ex_;
    std::string out_;
    std::size_t off_ = 0;
    unsigned long long bytes_ = 0;
    bool finished_ = false;
};

// Called from the connection's thread by MHD; no exception may cross into the C library, so any
// becomes an error end of the response.
ssize_t read_stream(void *cls, uint64_t, char *buf, size_t max) {
    try {
        return static_cast<Stream *>(cls)->read(buf, max);
    } catch (...) {
        return MHD_CONTENT_READER_END_WITH_ERROR;
    }
}

void free_stream(void *cls) {
    // Deleting the Stream runs its destructor, which closes the exchange and gives back the slot.
    const std::unique_ptr<Stream> owned(static_cast<Stream *>(cls));
}

int client_fd(MHD_Connection *c) {
    // The HTTP client's socket, or -1 when MHD cannot give it, in which case Exchange::wait
    // watches the server only.
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info != nullptr ? info->connect_fd : -1;
}

class Handler {
  public:
    // url and method view MHD's strings, which hold for this callback; a Handler lives for one
    // on_request call only.
    Handler(Gateway &gw, MHD_Connection *c, std::string_view url, std::string_view method,
            const Pending &pending)
        : gw_(gw),
          c_(c),
          url_(url),
          method_(method),
          pending_(pending),
          reply_(gw, c, route_label(url)) {}

    MHD_Result handle() {
        // An oversized body is answered first, whatever the route or method.
        if (pending_.too_large) return body_too_large();
        // Preflight is answered for any path only when CORS is on; otherwise OPTIONS falls through
        // to the routes and gets 405 or 404.
        if (method_ == "OPTIONS" && !gw_.config().cors.empty()) return preflight();
        // /api/tts takes GET with query parameters as well as POST; /v1/audio/speech takes POST
        // only.
        if (url_ == "/api/tts") return speech(true, &read_tts);
        if (url_ == "/v1/audio/speech") return speech(false, &read_openai);
        const bool get = method_ == "GET" || method_ == "HEAD";
        if (url_ == "/api/voices")
            return get ? reply_.json(200, voices_json()) : reply_.not_allowed("GET, HEAD");
        if (url_ == "/healthz") return get ? health() : reply_.not_allowed("GET, HEAD");
        if (url_ == "/metrics") {
            return get ? reply_.text(200, "text/plain; version=0.0.4; charset=utf-8",
                                     gw_.counters().render(gw_.config().max_streams))
                       : reply_.not_allowed("GET, HEAD");
        }
        // Page files are looked up last, after every API route.
        if (const PageFile *f = find_page_file(url_)) {
            if (!get) return reply_.not_allowed("GET, HEAD");
            return page(*f);
        }
        return reply_.error(404, "no such resource");
    }

  private:
    MHD_Result body_too_large() {
        return reply_.error(413, "the request body is larger than " +
                                     std::to_string(gw_.config().max_body) + " bytes");
    }

    MHD_Result preflight() {
        // An empty body needs no copy, so PERSISTENT mode with a null buffer is enough.
        MHD_Response *r = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
        if (r != nullptr) {
            MHD_add_response_header(r, MHD_HTTP_HEADER_ACCESS_CONTROL_ALLOW_METHODS,
                                    "GET, POST, OPTIONS");
            MHD_add_response_header(r, "Access-Control-Allow-Headers",
                                    "Content-Type, Authorization");
            MHD_add_response_header(r, "Access-Control-Max-Age", "600");
        }
        return reply_.send(204, r);
    }

    MHD_Result page(const PageFile &f) {
        // PERSISTENT mode hands MHD the page's own bytes without a copy, and MHD needs them to
        // stay valid for as long as the response lives.
        MHD_Response *r = MHD_create_response_from_buffer(
            f.size, const_cast<unsigned char *>(f.data), MHD_RESPMEM_PERSISTENT);
        if (r != nullptr) {
            MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, f.type);
            MHD_add_response_header(
                r, "Content-Security-Policy",
                "default-src 'self'; media-src 'self' blob:; connect-src 'self' blob:; "
                "img-src 'self' data:; frame-ancestors 'none'");
            MHD_add_response_header(r, "Referrer-Policy", "no-referrer");
        }
        return reply_.send(200, r);
    }

    MHD_Result health() {
        const int rc = status(gw_.config().upstream);
        const std::string server =
            gw_.config().upstream.host + ":" + std::to_string(gw_.config().upstream.port);
        // The dialogue gives 1 for a running service, another non-negative number for one that is
        // not on, and a negative result code when the dialogue itself failed; only 1 is healthy.
        if (rc == 1) {
            return reply_.json(
                200, "{\"status\":\"ok\",\"server\":" + json::quote(server) + ",\"service\":1}");
        }
        if (rc >= 0) {
            return reply_.json(503, "{\"status\":\"down\",\"server\":" + json::quote(server) +
                                        ",\"service\":" + std::to_string(rc) + "}");
        }
        return reply_.error(503, "the server's status dialogue failed", rc);
    }

    // Parameters from the JSON body of a POST, or the query of a GET.
    std::optional<Params> params(std::optional<json::Object> &body, std::string &error) {
        // For GET each parameter is looked up in the query when asked for and converted by
        // query_value; any other method parses the whole body as one JSON object.
        if (method_ == "GET") {
            MHD_Connection *c = c_;
            return Params([c](std::string_view name) -> std::optional<json::Value> {
                const std::string key(name);
                const char *v = MHD_lookup_connection_value(c, MHD_GET_ARGUMENT_KIND, key.c_str());
                if (v == nullptr) return std::nullopt;
                return query_value(v);
            });
        }
        body = json::parse_object(pending_.body, error);
        if (!body) return std::nullopt;
        // The lookup keeps a pointer into `body`, which the caller owns, so the Params must not
        // outlive the caller's optional.
        const json::Object *members = &*body;
        return Params([members](std::string_view name) -> std::optional<json::Value> {
            const auto it = members->find(name);
            if (it == members->end()) return std::nullopt;
            return it->second;
        });
    }

    // A speech request (POST, and GET when `get` says so): its parameters
    // read by `read` from the query or the JSON body, then synthesised.
    MHD_Result speech(bool get,
                      std::optional<Speak> (*read)(const Params &, const Limits &, Refusal &)) {
        // POST always, GET only where the route allows it; the Allow header lists what it does
        // allow.
        if (method_ != "POST" && !(get && method_ == "GET"))
            return reply_.not_allowed(get ? "GET, POST" : "POST");
        std::optional<json::Object> body;
        std::string error;
        const auto p = params(body, error);
        if (!p) return reply_.error(400, "the body is not a JSON object: " + error);
        Refusal refusal;
        // `read` checks and converts the parameters against the configured limits and, when it
        // returns nothing, fills `refusal` with a status and message.
        auto speak = read(*p, gw_.config().limits, refusal);
        if (!speak) return reply_.refused(refusal);
        return synthesize(std::move(*speak));
    }

    MHD_Result synthesize(Speak speak) {
        // With max_streams syntheses running, the client gets 429 and the server is not contacted.
        if (!gw_.take_slot()) {
            return reply_.error(429, "too many syntheses at once (" +
                                         std::to_string(gw_.config().max_streams) +
                                         "); try again shortly");
        }
        // Counted up here and down only in ~Stream, so each path from here on leaves the slot and
        // the count with the stream.
        gw_.counters().streams_open.fetch_add(1);
        const auto started = clock::now();
        // One deadline covers the whole synthesis, from the first answer to the last record.
        const auto deadline = started + std::chrono::seconds(gw_.config().timeout);
        const bool vtt = speak.output.marks == Marks::Vtt;
        // From here the stream owns the slot, and gives it back when it goes.
        const int fd = client_fd(c_);
        // A failing setsockopt is ignored and the kernel's default buffer then applies.
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        auto stream = std::make_unique<Stream>(gw_, speak, deadline, fd);
        Record first;
        const int rc = stream->exchange().start(gw_.config().upstream, speak.request, first);
        if (rc < 0) {
            // The first wait is bounded by the per-request time (the library's
            // receive timeout): a transfer that failed that late ran out of it.
            const bool late =
                rc == TTS_ERR_TRANSFER && clock::now() + std::chrono::milliseconds(200) >= deadline;
            // With the 200 ms margin, a transfer failure within 200 ms of the deadline counts as
            // the time running out: with a 30 s timeout, one failing at 29.9 s gives 504, one at 5
            // s gives 502.
            if (late) gw_.counters().late.fetch_add(1);
            // Returning here destroys the Stream still owned by `stream`, which closes the
            // exchange and gives back the slot.
            const int status = status_for(rc, late);
            return reply_.error(
                status,
                late ? "the server did not answer within the request's time" : TTSResultText(rc),
                rc);
        }
        // WebVTT needs every mark before it can be written, so it is answered in one piece rather
        // than streamed.
        if (vtt) return marks_vtt(*stream, speak, first, deadline);
        stream->begin(first);
        MHD_Response *r = MHD_create_response_from_callback(MHD_SIZE_UNKNOWN, kBlockSize,
                                                            read_stream, stream.get(), free_stream);
        // If MHD cannot make the response, `stream` still owns the Stream and frees it on return.
        if (r == nullptr) return MHD_NO;
        const char *type = speak.output.content_type;
        // Released only once MHD has the pointer; from here free_stream deletes it when MHD
        // destroys the response.
        [[maybe_unused]] Stream *owned_by_mhd = stream.release();  // freed by free_stream
        MHD_add_response_header(r, MHD_HTTP_HEADER_CONTENT_TYPE, type);
        const auto *f = tts::media::find_format(speak.request.voice_format);
        // The rate is sent for every container, including those with no header of their own.
        MHD_add_response_header(r, "X-Sample-Rate", std::to_string(f->rate).c_str());
        return reply_.send(200, r);
    }

    // The marks of the whole exchange as WebVTT; the audio is only counted.
    MHD_Result marks_vtt(Stream &stream, const Speak &speak, const Record &first,
                         clock::time_point deadline) {
        // Runs the rest of the exchange on this connection's thread before any reply; the voice is
        // thrown away and only its byte count kept, for the length passed to webvtt.
        std::vector<tts::mark> marks(first.marks);
        unsigned long long bytes = first.voice.size();
        Exchange &ex = stream.exchange();
        while (ex.open()) {
            const auto w = ex.wait(client_fd(c_), deadline);
            if (w == Exchange::Wait::Hangup) {
                gw_.counters().hangups.fetch_add(1);
                // MHD_NO closes the connection without a reply, since the client has gone;
                // synthesize's unique_ptr then frees the Stream and its slot.
                return MHD_NO;
            }
            if (w == Exchange::Wait::Late) {
                gw_.counters().late.fetch_add(1);
                return reply_.error(504, "the request ran past its time", TTS_ERR_TRANSFER);
            }
            Record rec;
            const int rc = ex.next(rec);
            if (rc < 0) return reply_.error(status_for(rc, false), TTSResultText(rc), rc);
            bytes += rec.voice.size();
            marks.insert(marks.end(), rec.marks.begin(), rec.marks.end());
        }
        const auto *f = tts::media::find_format(speak.request.voice_format);
        const auto ms = static_cast<long long>(tts::media::audio_ms(*f, bytes));
        return reply_.text(200, speak.output.content_type, tts::media::webvtt(marks, ms));
    }

    Gateway &gw_;
    MHD_Connection *c_;
    std::string_view url_;
    std::string_view method_;
    // The Pending lives until on_completed, past this Handler.
    const Pending &pending_;
    Replier reply_;
};

MHD_Result on_request(void *cls, MHD_Connection *c, const char *url, const char *method,
                      const char *, const char *upload, size_t *upload_size, void **con_cls) {
    auto &gw = *static_cast<Gateway *>(cls);
    try {
        // First call for a request: only the headers have arrived. MHD then calls with body chunks
        // in `upload`, and once more with *upload_size zero, when the request is handled.
        if (*con_cls == nullptr) {
            auto pending = std::make_unique<Pending>();
            // A body announced larger than the cap is refused before it is read.
            const char *length =
                MHD_lookup_connection_value(c, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            // strtoull gives 0 for a length that is not a number, so such a header passes here and
            // only the running total below caps the body.
            if (length != nullptr && std::strtoull(length, nullptr, 10) > gw.config().max_body)
                pending->too_large = true;
            *con_cls = pending.release();
            // A refused length is answered on the first call, so the body is never read.
            if (static_cast<Pending *>(*con_cls)->too_large)
                return Handler(gw, c, url, method, *static_cast<Pending *>(*con_cls)).handle();
            return MHD_YES;
        }
        auto &pending = *static_cast<Pending *>(*con_cls);
        if (*upload_size != 0) {
            // Once the total would pass max_body the body is cleared and later chunks are dropped,
            // yet each chunk is still consumed by zeroing *upload_size so MHD reads on to the end
            // and calls for the final answer.
            if (pending.body.size() + *upload_size > gw.config().max_body) {
                pending.too_large = true;
                pending.body.clear();
            } else if (!pending.too_large) {
                pending.body.append(upload, *upload_size);
            }
            *upload_size = 0;
            return MHD_YES;
        }
        return Handler(gw, c, url, method, pending).handle();
    } catch (const std::bad_alloc &) {
        return MHD_NO;
    } catch (...) {
        return MHD_NO;
    }
}

void on_completed(void *, MHD_Connection *, void **con_cls, MHD_RequestTerminationCode) {
    // Frees the Pending made on the first call, whatever ended the request; where none was made
    // the pointer is null and nothing is freed.
    const std::unique_ptr<Pending> owned(static_cast<Pending *>(*con_cls));
    *con_cls = nullptr;
}

// A listening socket for host:port (port 0: a free one); -1 with `error`.
int listen_on(const std::string &host, int port, std::string &error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // AI_NUMERICSERV because the port is always passed as digits.
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo *res = nullptr;
    const int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
    if (rc != 0) {
        error = "cannot resolve " + host + ": " + ::gai_strerror(rc);
        return -1;
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(res, &::freeaddrinfo);
    // Tries each resolved address in turn and keeps the first that binds and listens; `error`
    // holds the last failure's errno text.
    for (addrinfo *a = res; a != nullptr; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) continue;
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 128) == 0) return fd;
        error = std::string("cannot listen on ") + host + ":" + std::to_string(port) + ": " +
                std::strerror(errno);
        ::close(fd);
    }
    // Covers the case where socket() failed for every address, which leaves no message behind.
    if (error.empty()) error = "cannot listen on " + host + ":" + std::to_string(port);
    return -1;
}

// Reads back the port actually bound, which is how a requested port 0 becomes the one the kernel
// chose.
int bound_port(int fd) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) return -1;
    if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
    if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
    return -1;
}

}  // namespace

void Counters::answered(const std::string &route, int status) {
    const std::lock_guard<std::mutex> lock(mu_);
    // Keyed by route and status; a key not yet seen starts at zero.
    ++answered_[{route, status}];
}

std::string Counters::render(int max_streams) const {
    std::string out =
        "# HELP ttsweb_requests_total HTTP requests answered, by route and status.\n"
        "# TYPE ttsweb_requests_total counter\n";
    {
        // The lock covers only the map; the atomic counters below are read without it, so the
        // output is not one consistent snapshot.
        const std::lock_guard<std::mutex> lock(mu_);
        for (const auto &[key, n] : answered_) {
            out += "ttsweb_requests_total{route=\"" + key.first + "\",status=\"" +
                   std::to_string(key.second) + "\"} " + std::to_string(n) + "\n";
        }
    }
    auto one = [&out](const char *name, const char *type, const char *help, long long v) {
        out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n" +
               name + " " + std::to_string(v) + "\n";
    };
    one("ttsweb_streams_open", "gauge", "Syntheses running now (each holds a protocol exchange).",
        streams_open.load());
    one("ttsweb_streams_limit", "gauge", "Syntheses allowed at once (--max-streams).", max_streams);
    one("ttsweb_audio_bytes_total", "counter", "Audio bytes received from the server for clients.",
        audio_bytes.load());
    one("ttsweb_client_hangups_total", "counter",
        "Syntheses ended early because their client went away.", hangups.load());
    one("ttsweb_timeouts_total", "counter", "Syntheses that ran past the per-request time.",
        late.load());
    return out;
}

Gateway::Gateway(Config config) : config_(std::move(config)) {}

Gateway::~Gateway() {
    stop();
}

bool Gateway::take_slot() {
    // A compare-exchange loop, so two threads cannot both take the last slot: a failed exchange
    // reloads n and the limit is checked again.
    int n = slots_.load();
    do {
        if (n >= config_.max_streams) return false;
    } while (!slots_.compare_exchange_weak(n, n + 1));
    return true;
}

void Gateway::give_slot() {
    slots_.fetch_sub(1);
}

int Gateway::start(std::string &error) {
    const int fd = listen_on(config_.listen_host, config_.listen_port, error);
    if (fd < 0) return -1;
    const int port = bound_port(fd);
    // One thread per connection, so the blocking waits in Stream and marks_vtt hold up only their
    // own connection; MHD listens on the socket made above.
    daemon_ = MHD_start_daemon(
        MHD_USE_THREAD_PER_CONNECTION | MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_POLL |
            MHD_USE_ERROR_LOG,
        0, nullptr, nullptr, &on_request, this, MHD_OPTION_LISTEN_SOCKET, fd,
        MHD_OPTION_CONNECTION_LIMIT, static_cast<unsigned>(config_.max_connections),
        MHD_OPTION_CONNECTION_TIMEOUT, static_cast<unsigned>(config_.idle_timeout),
        MHD_OPTION_NOTIFY_COMPLETED, &on_completed, this, MHD_OPTION_END);
    // On failure the listening socket is still the gateway's and is closed.
    if (daemon_ == nullptr) {
        ::close(fd);
        error = "cannot start the HTTP daemon";
        return -1;
    }
    // Returns the bound port, so a caller that asked for port 0 learns which one it got.
    return port;
}

void Gateway::stop() {
    // The pointer is cleared, so a second stop, such as the destructor's after an explicit stop,
    // does nothing.
    if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
    daemon_ = nullptr;
}

}  // namespace ttsweb
