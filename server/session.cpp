// One client connection: the first bytes pick the dialogue (status, load,
// effect or synthesis), which then runs to its end.
#include <sys/random.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "audio.h"
#include "files.h"
#include "metrics.h"
#include "net.h"
#include "rules.h"
#include "server.h"
#include "ttsapi.h"
#include "wire.h"

namespace ttsd {

namespace wire = tts::wire;

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr std::size_t kReadPiece = 64 * 1024;           // payloads arrive in pieces of this
constexpr std::size_t kMaxBufferedSamples = 32u << 20;  // unread engine audio per job
constexpr std::size_t kMaxWholeBytes = 256u << 20;      // a container built in memory
constexpr auto kTick = std::chrono::milliseconds(100);

// One line per request on stderr, and the request's share of the metrics. A
// status dialogue that succeeds (a health check, every second or so from a
// balancer) is only counted, not logged.
struct RequestLog {
    const char *kind = "unknown";
    int speaker = -1;
    int format = -1;
    long long bytes = 0;
    int result = 0;
    Clock::time_point start = Clock::now();
    Clock::time_point submitted = start;  // the synthesis job's
    long long samples = 0;                // audio the engine produced
    int rate = 0;
    double first_audio = -1;  // seconds from `submitted` to the first audio

    void job_submitted(int engine_rate) {
        submitted = Clock::now();
        rate = engine_rate;
    }
    void note(const Job::Output &o) {
        if (o.samples.empty()) return;
        if (first_audio < 0)
            first_audio = std::chrono::duration<double>(Clock::now() - submitted).count();
        samples += static_cast<long long>(o.samples.size());
    }

    void write() const {
        if (std::strcmp(kind, "status") == 0) {
            metrics::count_health_check(result == kOk);
            if (result == kOk) return;
        } else {
            const double audio = rate > 0 ? static_cast<double>(samples) / rate : 0;
            metrics::count_request({kind, result, bytes, audio, first_audio});
        }
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
        std::fprintf(stderr, "ttsd: kind=%s speaker=%d format=%d bytes=%lld result=%d ms=%lld\n",
                     kind, speaker, format, bytes, result, static_cast<long long>(ms));
    }
};

// A session key and the envelope calls under it.
class Cipher {
  public:
    bool derive(const wire::Challenge &challenge) {
        on_ = tea_genkey(challenge.data(), key_) == 32;
        return on_;
    }
    bool on() const { return on_; }
    std::optional<Bytes> decrypt(const Bytes &in) const { return run(aeskq_Decrypt, in); }
    std::optional<Bytes> encrypt(const Bytes &in) const { return run(aeskq_Encrypt, in); }

  private:
    using Fn = int(const unsigned char *, int, const unsigned char *, int, int, int,
                   unsigned char **);
    std::optional<Bytes> run(Fn *fn, const Bytes &in) const {
        if (in.empty() || in.size() > INT_MAX / 2) return std::nullopt;
        unsigned char *out = nullptr;
        const int n = fn(in.data(), static_cast<int>(in.size()), key_, 32, 256, 2, &out);
        std::optional<Bytes> result;
        if (n >= 0 && out != nullptr) result = Bytes(out, out + n);
        aeskq_free(&out);
        return result;
    }
    unsigned char key_[33] = {};
    bool on_ = false;
};

// A fresh challenge: 8 to 15 printable characters, zero-padded.
bool make_challenge(wire::Challenge &c) {
    unsigned char rnd[16];
    if (::getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd)) return false;
    c.fill(0);
    const std::size_t len = 8 + rnd[0] % 8;
    for (std::size_t i = 0; i < len; ++i)
        c[i] = static_cast<unsigned char>('!' + rnd[i + 1] % 94);
    return true;
}

Bytes response(int code, int data_len, bool last) {
    Bytes r(wire::kResponseSize, 0);
    wire::encode_response({code, data_len, last ? 1u : 0u}, r);
    return r;
}

// Reads `len` bytes in bounded pieces: memory grows only as bytes arrive.
bool read_payload(Peer &peer, std::size_t len, Bytes &out) {
    out.clear();
    while (out.size() < len) {
        const std::size_t at = out.size();
        out.resize(at + std::min(kReadPiece, len - at));
        if (!peer.read({out.data() + at, out.size() - at})) return false;
    }
    return true;
}

class Session {
  public:
    Session(Server &server, int fd)
        : server_(server),
          cfg_(server.config()),
          peer_(fd, server.stopping(), server.config().timeout) {}

    void run();

  private:
    void status();
    void load(unsigned char first);
    void effect();
    void synthesis(bool encrypted);

    // Synthesis parts.
    int check(const wire::RequestHeader &h) const;
    void to_file(Job &job, const wire::RequestHeader &h, const Format &f);
    void to_stream(Job &job, const Format &f);
    void to_records(Job &job, const wire::RequestHeader &h, const Format &f);
    struct Mark {
        std::string name;
        int ms, offset, position;  // the three values of its MarkRecord
    };
    bool send_record(int code, const unsigned char *data, std::size_t n, bool last);
    bool send_marks(std::vector<Mark> &marks, long long sent, bool last);
    bool reply(int code) { return peer_.write(response(code, 0, true)); }
    void fail(int code) {
        log_.result = code;
        reply(code);
    }

    Server &server_;
    const Config &cfg_;
    Peer peer_;
    Cipher cipher_;
    RequestLog log_;
};

void Session::run() {
    unsigned char first = 0;
    if (!peer_.read_byte(first)) return;  // closed or idle before a request: nothing to log
    log_.start = Clock::now();
    if (first == 'S') {
        status();
    } else if (first == wire::kModePlain || first == wire::kModeEncrypted) {
        synthesis(first == wire::kModeEncrypted);
    } else if (first == 0) {
        effect();
    } else if ((first >= '0' && first <= '9') || first == '-' || first == '+' || first == ' ') {
        load(first);
    } else {
        log_.result = kBadKind;
    }
    log_.write();
    server_.count_served();
}

// "SMON\n" -> "+OK   1\n" (the status value at offset 6), then "QUIT\n".
void Session::status() {
    log_.kind = "status";
    char line[64];
    std::size_t len = 0;
    if (!peer_.read_line(line, sizeof line, len)) {
        log_.result = -4;
        return;
    }
    const std::string cmd = "S" + std::string(line, len);
    const bool known = cmd == "SMON" || cmd == "SMON\r";
    const std::string answer = known ? "+OK   1\n" : "-ERR unknown command\n";
    if (!peer_.write({reinterpret_cast<const unsigned char *>(answer.data()), answer.size()})) {
        log_.result = -4;
        return;
    }
    log_.result = known ? kOk : kBadKind;
    peer_.read_line(line, sizeof line, len);  // "QUIT", or the client just closes
}

void Session::load(unsigned char first) {
    log_.kind = "load";
    unsigned char query[wire::kLoadQuerySize] = {first};
    if (!peer_.read({query + 1, sizeof query - 1})) {
        log_.result = -4;
        return;
    }
    const int value = wire::parse_decimal(query);
    char text[wire::kLoadRecordSize] = {};
    std::snprintf(text, sizeof text,
                  "connections %ld served %ld synthesis-queue %zu max-connections %d query %d\n",
                  server_.active(), server_.served(), server_.engine().queued(), cfg_.max_conn,
                  value);
    log_.result = peer_.write({reinterpret_cast<unsigned char *>(text), sizeof text}) ? kOk : -4;
}

// The effect record and its payload; the payload is stored as it came.
void Session::effect() {
    log_.kind = "effect";
    Bytes rec(wire::kEffectSize, 0);
    if (!peer_.read({rec.data() + 1, rec.size() - 1})) {
        log_.result = -4;
        return;
    }
    namespace f = wire::effect;
    const int len = wire::get_decimal(rec, f::text_len);
    log_.speaker = wire::get_decimal(rec, f::spk_id);
    log_.format = wire::get_decimal(rec, f::voice_format);
    if (len <= 0) return fail(kBadText);
    if (static_cast<std::size_t>(len) > cfg_.max_text) {
        fail(kTextTooLong);
        return peer_.drain();
    }
    OutputFile file;
    const int opened = file.open(server_.root_fd(), wire::get_string(rec, f::dir_name),
                                 wire::get_string(rec, f::file_name));
    if (opened != 0) {
        fail(opened);
        return peer_.drain();
    }
    Bytes payload;
    if (!read_payload(peer_, static_cast<std::size_t>(len), payload)) {
        log_.result = -4;
        return;
    }
    log_.bytes = len;
    log_.result = file.write(payload) && file.commit() ? kOk : kWriteFailed;
    reply(log_.result);
}

// The older requests leave the prosody bytes at zero, which the current ones
// never send (a given speed or pitch travels as 25 or more, a missing one as
// 255). Such a request gets the voice's defaults, the older format rule
// (0 to 20), and its records pushed without continuation bytes, whatever its
// delivery mode says: the older client never asks for the next record.
bool older_request(const wire::RequestHeader &h) {
    return h.speed == 0 && h.pitch == 0;
}

int Session::check(const wire::RequestHeader &h) const {
    namespace rules = tts::rules;
    const auto vf = static_cast<int>(h.voice_format);
    int format_ok = -7;
    switch (h.kind) {
        case wire::kKindFile:
            format_ok = rules::voice_format_file(vf);
            break;
        case wire::kKindBuffer:
            format_ok = older_request(h) ? rules::voice_format_legacy(vf)
                                         : rules::voice_format(vf, static_cast<int>(h.b_all));
            break;
        case wire::kKindSsml:
            format_ok = rules::voice_format_ssml(vf);
            break;
        case wire::kKindStream:
            format_ok = rules::voice_format_legacy(vf);
            break;
        default:
            return kBadKind;
    }
    if (rules::speaker(h.spk_id) != 0) return kBadSpeaker;
    if (format_ok != 0 || find_format(vf) == nullptr) return kBadFormat;
    return 0;
}

void Session::synthesis(bool encrypted) {
    log_.kind = "synthesis";
    if (encrypted) {
        wire::HandshakeRecord hs{};
        wire::encode_handshake(hs);
        static constexpr char kName[] = "ttsd";
        std::memcpy(hs.data() + 6, kName, sizeof kName - 1);
        wire::Challenge challenge{};
        if (!make_challenge(challenge) || !cipher_.derive(challenge) || !peer_.write(hs) ||
            !peer_.write(challenge)) {
            log_.result = -4;
            return;
        }
    }
    wire::HeaderRecord raw{};
    if (!peer_.read(raw)) {
        log_.result = -4;
        return;
    }
    const wire::RequestHeader h = wire::decode_header(raw);
    static constexpr const char *kKinds[] = {"file", "buffer", "stream", "ssml"};
    log_.kind = h.kind < 4 ? kKinds[h.kind] : "synthesis";
    log_.speaker = h.spk_id;
    log_.format = static_cast<int>(h.voice_format);

    // The length is checked before a byte of the payload is read.
    const std::size_t limit = cfg_.max_text + (encrypted ? 16 : 0);
    if (h.text_len < 0) {
        fail(kBadText);
        return peer_.drain();
    }
    if (static_cast<std::size_t>(h.text_len) > limit) {
        fail(kTextTooLong);
        return peer_.drain();
    }
    Bytes payload;
    if (!read_payload(peer_, static_cast<std::size_t>(h.text_len), payload)) {
        log_.result = -4;
        return;
    }
    if (const int bad = check(h); bad != 0) return fail(bad);
    if (encrypted) {
        auto plain = cipher_.decrypt(payload);
        if (!plain) return fail(kBadCiphertext);
        payload = std::move(*plain);
    }
    // The text ends at its first NUL, if any.
    std::string text(payload.begin(), std::find(payload.begin(), payload.end(), 0));
    Job::Text kind = Job::Text::Plain;
    if (h.kind == wire::kKindSsml || h.text_format == 1) kind = Job::Text::Ssml;
    if (h.kind != wire::kKindSsml && h.text_format == 2) kind = Job::Text::Phonemes;

    const Format &format = *find_format(static_cast<int>(h.voice_format));
    auto job =
        std::make_shared<Job>(std::move(text), kind,
                              older_request(h) ? make_voice(h.spk_id, 255, 255, 255)
                                               : make_voice(h.spk_id, h.volume, h.speed, h.pitch),
                              kMaxBufferedSamples);
    // The job lives in the engine's queue as well: whatever way the session
    // ends, the engine is told to drop it.
    struct CancelOnExit {
        Job &job;
        ~CancelOnExit() { job.cancel(); }
    } cancel_on_exit{*job};
    server_.engine().submit(job);
    log_.job_submitted(server_.engine().rate());

    if (h.kind == wire::kKindFile)
        to_file(*job, h, format);
    else if (h.kind == wire::kKindStream)
        to_stream(*job, format);
    else
        to_records(*job, h, format);
}

// The voice goes into root/dir_name/file_name; the reply is one record.
void Session::to_file(Job &job, const wire::RequestHeader &h, const Format &f) {
    OutputFile file;
    if (const int opened = file.open(server_.root_fd(), h.dir_name, h.file_name); opened != 0)
        return fail(opened);
    Encoder enc(f, server_.engine().rate());
    const std::size_t head = header_size(f.container);
    Bytes buf(head, 0);  // the header is written once the sizes are known
    long long data = 0;
    for (;;) {
        const Job::Output o = job.take(kTick);
        log_.note(o);
        if (server_.stopping()) return;
        enc.push(o.samples, buf);
        if (o.done && o.error != 0) return fail(o.error);
        if (o.done) enc.flush(buf);
        data += static_cast<long long>(buf.size());
        if (!file.write(buf)) return fail(kWriteFailed);
        buf.clear();
        if (o.done) break;
    }
    data -= static_cast<long long>(head);
    log_.bytes = data;
    if (head > 0) {
        const auto hdr =
            make_header(f, enc.rate(), static_cast<std::uint32_t>(std::min(data, 0xFFFFFFFFLL)));
        if (!file.write_at(0, hdr)) return fail(kWriteFailed);
    }
    if (!file.commit()) return fail(kWriteFailed);
    log_.result = kOk;
    reply(kOk);
}

// The older stream request: all the voice in one record.
void Session::to_stream(Job &job, const Format &f) {
    Encoder enc(f, server_.engine().rate());
    Bytes body;
    for (;;) {
        const Job::Output o = job.take(kTick);
        log_.note(o);
        if (server_.stopping()) return;
        enc.push(o.samples, body);
        if (o.done && o.error != 0) return fail(o.error);
        if (body.size() > kMaxWholeBytes) return fail(Engine::kFailed);
        if (o.done) break;
    }
    enc.flush(body);
    Bytes all = make_header(f, enc.rate(), static_cast<std::uint32_t>(body.size()));
    all.insert(all.end(), body.begin(), body.end());
    log_.bytes = static_cast<long long>(body.size());
    log_.result = send_record(kOk, all.data(), all.size(), true) ? kOk : -4;
}

bool Session::send_record(int code, const unsigned char *data, std::size_t n, bool last) {
    if (n == 0) return peer_.write(response(code, 0, last));
    Bytes body(data, data + n);
    if (cipher_.on()) {
        auto enc = cipher_.encrypt(body);
        if (!enc) return false;
        body = std::move(*enc);
    }
    return peer_.write(response(code, static_cast<int>(body.size()), last)) && peer_.write(body);
}

// The mark block after a record: the marks whose offset the voice sent so far
// has reached (all that remain after the last record), in order.
bool Session::send_marks(std::vector<Mark> &marks, long long sent, bool last) {
    std::size_t k = 0;
    while (k < marks.size() && (last || marks[k].offset <= sent))
        ++k;
    Bytes block(wire::kMarkCountSize + k * wire::kMarkRecordSize, 0);
    wire::put_decimal(block, {0, wire::kMarkCountSize}, static_cast<long long>(k));
    for (std::size_t i = 0; i < k; ++i) {
        const auto &m = marks[i];
        const auto rec = std::span(block).subspan(wire::kMarkCountSize + i * wire::kMarkRecordSize,
                                                  wire::kMarkRecordSize);
        wire::encode_mark(m.ms, m.offset, m.position, m.name.substr(0, 511), rec);
    }
    marks.erase(marks.begin(), marks.begin() + static_cast<std::ptrdiff_t>(k));
    return peer_.write(block);
}

// Buffer and SSML requests: records of up to `record` bytes as the audio
// comes. A record goes out once more audio than fits it is known, or at the
// end, so the last record always carries data when there is any. Containers
// (delivery modes 1 and 2 only) are sent once the synthesis is complete, so
// that the header's sizes are exact.
void Session::to_records(Job &job, const wire::RequestHeader &h, const Format &f) {
    const bool ssml = h.kind == wire::kKindSsml;
    const bool ask = h.kind == wire::kKindBuffer && h.b_all == 0 && !older_request(h);
    const bool whole = f.container != Container::None;
    Encoder enc(f, server_.engine().rate());
    const std::size_t rec = std::max<std::size_t>(cfg_.record, 1);

    Bytes pending;  // encoded, not yet sent from index pos on
    std::size_t pos = 0;
    Bytes body;          // container formats: the whole voice
    long long sent = 0;  // bytes of voice sent so far
    std::vector<Mark> marks;
    bool done = false;
    for (;;) {
        if (!done) {
            const Job::Output o = job.take(kTick);
            log_.note(o);
            if (server_.stopping()) return;
            enc.push(o.samples, whole ? body : pending);
            for (const auto &m : o.marks) {
                const long long at =
                    static_cast<long long>(m.ms) * enc.rate() / 1000 * enc.sample_bytes();
                marks.push_back(
                    {m.name, m.ms, static_cast<int>(std::min<long long>(at, INT_MAX)), m.position});
            }
            if (o.done && o.error != 0) {
                log_.result = o.error;
                send_record(o.error, nullptr, 0, true);
                return;
            }
            if (whole && body.size() > kMaxWholeBytes) return fail(Engine::kFailed);
            if (o.done) {
                done = true;
                enc.flush(whole ? body : pending);
                if (whole) {
                    pending = make_header(f, enc.rate(), static_cast<std::uint32_t>(body.size()));
                    pending.insert(pending.end(), body.begin(), body.end());
                    Bytes().swap(body);
                }
            }
        }
        while (pending.size() - pos > rec || done) {
            const std::size_t n = std::min(rec, pending.size() - pos);
            const bool last = done && n == pending.size() - pos;
            if (!send_record(kOk, pending.data() + pos, n, last)) {
                log_.result = -4;
                return;
            }
            sent += static_cast<long long>(n);
            log_.bytes = sent;
            if (ssml && n > 0 && !send_marks(marks, sent, last)) {
                log_.result = -4;
                return;
            }
            pos += n;
            if (pos == pending.size() || (pos > kReadPiece && pos * 2 > pending.size())) {
                pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(pos));
                pos = 0;
            }
            if (last) {
                log_.result = kOk;
                return;
            }
            if (ask) {
                unsigned char c = 0xFF;
                if (!peer_.read_byte(c) || c != wire::kContinueNext) {
                    log_.result = c == wire::kContinueStop ? kOk : -4;  // stopped or gone
                    return;
                }
            }
        }
    }
}

}  // namespace

void run_session(Server &server, int fd) {
    Session s(server, fd);
    s.run();
}

}  // namespace ttsd
