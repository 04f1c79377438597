// One client connection: the first byte picks the dialogue (status, load,
// effect or synthesis), which then runs to its end. The synthesis exchange
// is in synthesis.cpp.
#include "session.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "files.h"
#include "metrics.h"
#include "result.h"
#include "wire.h"

namespace ttsd {

namespace wire = tts::wire;

namespace {

// Caps each read in read_payload, so a client that announces a huge length but sends little makes
// the buffer grow by at most 64 KiB per read rather than all at once.
constexpr std::size_t kReadPiece = std::size_t{64} * 1024;  // payloads arrive in pieces of this

}  // namespace

// A status dialogue that succeeds is only counted and returns before the log line; a failed one is
// counted and logged too. Every other kind goes through count_request and is always logged.
void RequestLog::report() const {
    if (std::strcmp(kind, "status") == 0) {
        metrics::count_health_check(result == kOk);
        if (result == kOk) return;
    } else {
        metrics::count_request({kind, result, bytes, to_file, audio_seconds, first_audio});
    }
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
    std::string tail;
    // The quoted reason is appended only when one was set, so most lines end at `ms=`.
    if (!reason.empty()) tail = " reason=\"" + reason + "\"";
    std::fprintf(stderr, "ttsd: kind=%s speaker=%d format=%d bytes=%lld result=%d ms=%lld%s\n",
                 kind, speaker, format, bytes, result, static_cast<long long>(ms), tail.c_str());
}

Bytes response(int code, int data_len, bool last) {
    const wire::ResponseBytes r = response_head(code, data_len, last);
    return Bytes(r.begin(), r.end());
}

// Encodes `last` as 1 or 0; response() copies these same bytes into a vector.
wire::ResponseBytes response_head(int code, int data_len, bool last) {
    wire::ResponseBytes r{};
    wire::encode_response({code, data_len, last ? 1u : 0u}, r);
    return r;
}

// Reads `len` bytes in bounded pieces: memory grows only as bytes arrive.
bool read_payload(Peer &peer, std::size_t len, Bytes &out) {
    out.clear();
    // For example, len 150000 is read as 65536, 65536, then 18928 bytes. On a failed read it
    // returns false and `out` keeps the partly filled buffer.
    while (out.size() < len) {
        const std::size_t at = out.size();
        out.resize(at + std::min(kReadPiece, len - at));
        if (!peer.read({out.data() + at, out.size() - at})) return false;
    }
    return true;
}

namespace {

class Session {
  public:
    Session(Server &server, int fd, Dialogue dialogue)
        : server_(server),
          cfg_(server.config()),
          fd_(fd),
          dialogue_(dialogue),
          peer_(fd, server.stopping(), server.config().timeout) {}

    void run();

  private:
    void status(unsigned char first);
    void load(unsigned char first);
    void effect();
    // A zero-length last record carrying only the code; fail() also records the code in the log
    // and ignores whether the write succeeded.
    bool reply(int code) { return peer_.write(response(code, 0, true)); }
    void fail(int code) {
        log_.result = code;
        reply(code);
    }

    Server &server_;
    const Config &cfg_;
    int fd_;
    Dialogue dialogue_;
    Peer peer_;
    RequestLog log_;
};

void Session::run() {
    unsigned char first = 0;
    // The accept loop only peeked at the first byte, so it is consumed here, under the --timeout
    // the Peer was built with.
    if (!peer_.read_byte(first)) return;  // closed or idle before a request: nothing to log
    log_.start = Clock::now();
    // Status and load switch to the short budget; synthesis and effect keep --timeout. An Unknown
    // dialogue gets no reply, only a log line with kBadKind.
    switch (dialogue_) {
        case Dialogue::Status:
            peer_.phase(server_.short_budget());
            status(first);
            break;
        case Dialogue::Synthesis:
        case Dialogue::EncryptedSynthesis:
            run_synthesis(server_, fd_, peer_, log_, dialogue_ == Dialogue::EncryptedSynthesis);
            break;
        case Dialogue::Effect:
            effect();
            break;
        case Dialogue::Load:
            peer_.phase(server_.short_budget());
            load(first);
            break;
        case Dialogue::Unknown:
            log_.result = kBadKind;
            break;
    }
    log_.report();
    server_.count_served();
}

// The status dialogue (wire::status): the query, the answer with the status
// value, then "QUIT" or the client just closes.
void Session::status(unsigned char first) {
    log_.kind = "status";
    constexpr std::size_t kLineMax = 64;  // after the first byte
    char line[1 + kLineMax];
    line[0] = static_cast<char>(first);
    std::size_t len = 0;
    // The line goes after the first byte, so line[0..len] is the whole query.
    if (!peer_.read_line(line + 1, kLineMax, len)) {
        log_.result = kConnectionLost;
        return;
    }
    const bool known = wire::is_status_query({line, len + 1});
    // The service is off (0) once the engine is gone: a balancer then sends
    // the requests elsewhere.
    const std::string answer = known ? wire::status_answer(server_.pool().alive() ? 1 : 0)
                                     : std::string(wire::status::kRefused);
    if (!peer_.write({reinterpret_cast<const unsigned char *>(answer.data()), answer.size()})) {
        log_.result = kConnectionLost;
        return;
    }
    // An unknown query still got the refused answer above, but is logged as kBadKind.
    log_.result = known ? kOk : kBadKind;
    // The outcome is ignored: the result is already settled.
    peer_.read_line(line, kLineMax, len);  // "QUIT", or the client just closes
}

void Session::load(unsigned char first) {
    log_.kind = "load";
    // The byte already read fills slot 0; only the rest of the fixed-size query is read.
    wire::LoadQueryBytes query{first};
    if (!peer_.read(std::span(query).subspan(1))) {
        log_.result = kConnectionLost;
        return;
    }
    const int value = wire::decode_load_query(query);
    // Zero-filled and always sent whole at kLoadRecordSize bytes; snprintf truncates a longer
    // text.
    char text[wire::kLoadRecordSize] = {};
    std::snprintf(text, sizeof text,
                  "connections %ld served %ld synthesis-queue %zu max-connections %d query %d "
                  "running %zu paused %zu\n",
                  server_.active(), server_.served(), server_.pool().queued(), cfg_.max_conn, value,
                  server_.pool().running(), server_.pool().paused());
    log_.result =
        peer_.write({reinterpret_cast<unsigned char *>(text), sizeof text}) ? kOk : kConnectionLost;
}

// The effect record and its payload; the payload is stored as it came.
void Session::effect() {
    log_.kind = "effect";
    log_.to_file = true;
    Bytes rec(wire::kEffectSize, 0);
    // rec[0] stays 0 because the first byte was consumed by run(); only the remaining bytes of the
    // record are read.
    if (!peer_.read({rec.data() + 1, rec.size() - 1})) {
        log_.result = kConnectionLost;
        return;
    }
    namespace f = wire::effect;
    const int len = wire::get_decimal(rec, f::text_len);
    log_.speaker = wire::get_decimal(rec, f::spk_id);
    log_.format = wire::get_decimal(rec, f::voice_format);
    // A length of zero or less is answered without draining; a length above --max-text is
    // answered, then the unread payload is drained.
    if (len <= 0) return fail(kBadLength);
    if (static_cast<std::size_t>(len) > cfg_.max_text) {
        fail(kTextTooLong);
        return peer_.drain();
    }
    OutputFile file;
    // The file is opened before the payload is read, so a refused name or directory is answered
    // without taking the payload.
    const int opened = file.open(server_.root(), wire::get_string(rec, f::dir_name),
                                 wire::get_string(rec, f::file_name));
    if (opened != 0) {
        fail(opened);
        return peer_.drain();
    }
    Bytes payload;
    // A lost connection sends no reply and leaves the file uncommitted.
    if (!read_payload(peer_, static_cast<std::size_t>(len), payload)) {
        log_.result = kConnectionLost;
        return;
    }
    log_.bytes = len;
    // commit() runs only if write() succeeded; either failure gives kWriteFailed, which is also
    // the reply.
    log_.result = file.write(payload) && file.commit() ? kOk : kWriteFailed;
    reply(log_.result);
}

}  // namespace

// The Session lives on this thread's stack for the whole connection, and its log is reported
// before it returns.
void run_session(Server &server, int fd, Dialogue dialogue) {
    Session s(server, fd, dialogue);
    s.run();
}

}  // namespace ttsd
