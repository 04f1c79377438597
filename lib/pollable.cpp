#include "pollable.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "connect.h"
#include "request.h"
#include "result.h"
#include "rules.h"
#include "session_cipher.h"
#include "stream_io.h"

namespace tts {

static_assert(TTSAPI_READ == POLLIN && TTSAPI_WRITE == POLLOUT);

namespace {

using Bytes = std::vector<unsigned char>;

void append(Bytes &out, wire::CBytes more) {
    out.insert(out.end(), more.begin(), more.end());
}

std::chrono::milliseconds ms_or(int ms, int seconds) {
    return std::chrono::milliseconds(ms > 0 ? ms : std::max(seconds, 0) * 1000);
}

// The classic calls' "not given" is -1; the request's is 0.
int given(int v) {
    return v == 0 ? -1 : v;
}

}  // namespace

std::unique_ptr<Pollable> Pollable::start(const ttsapi_request &req, int &code) {
    auto ex = std::make_unique<Pollable>(Private{});
    code = ex->begin(req);
    if (code != 0) return nullptr;
    code = TTS_MORE;
    return ex;
}

// Each kind's checks in the blocking call's order, then the connect.
int Pollable::begin(const ttsapi_request &req) {
    kind_ = req.kind;
    const auto now = Clock::now();
    idle_ = ms_or(req.receive_timeout_ms, g_nSendReceiveTimeout);
    if (req.timeout_ms > 0) deadline_ = now + std::chrono::milliseconds(req.timeout_ms);
    connect_deadline_ = now + ms_or(req.connect_timeout_ms, g_nConnectTimeout);
    switch (kind_) {
        case TTSAPI_KIND_FILE:
        case TTSAPI_KIND_BUFFER:
        case TTSAPI_KIND_SSML:
            if (int rc = begin_synthesis(req)) return rc;
            break;
        case TTSAPI_KIND_STATUS:
            if (req.server_ip == nullptr || req.server_ip[0] == '\0') return kErrServer;
            send_view(wire::bytes_of(wire::status::kQuery), Then::StatusLine);
            break;
        case TTSAPI_KIND_LOAD: {
            if (req.load_record == nullptr) return kErrTransfer;  // nowhere to receive it
            load_ = reinterpret_cast<unsigned char *>(req.load_record);
            std::fill(load_, load_ + wire::kLoadRecordSize, 0);
            wire::LoadQueryBytes query{};
            wire::encode_load_query(req.query, query);
            send_then(Bytes(query.begin(), query.end()), Then::Load);
            break;
        }
        case TTSAPI_KIND_EFFECT:
            if (int rc = begin_effect(req)) return rc;
            break;
        default:
            return kErrText;
    }
    return start_connect(req);
}

int Pollable::begin_synthesis(const ttsapi_request &req) {
    static constexpr wire::RequestKind kinds[] = {wire::kKindFile, wire::kKindBuffer,
                                                  wire::kKindSsml};
    const wire::RequestKind kind = kinds[kind_];
    b_all_ = kind_ == TTSAPI_KIND_BUFFER ? req.bAll : 0;
    const Tuning tuning{.text_format = kind_ == TTSAPI_KIND_SSML ? 0 : req.text_format,
                        .volume = given(req.volume),
                        .speed = given(req.speed),
                        .pitch = given(req.pitch),
                        .dict_id = req.dict_id};
    const SynthesisArgs args = synthesis_args(req.server_ip, req.port, req.text, req.text_len,
                                              req.spk_id, req.voice_format, tuning)
                                   .naming(req.dir_name, req.file_name)
                                   .delivering(b_all_);
    wire::RequestHeader h;
    if (int rc = prepare_synthesis(kind, args, h)) return rc;
    const wire::CBytes text{reinterpret_cast<const unsigned char *>(req.text),
                            static_cast<std::size_t>(req.text_len)};
    encrypted_ = req.encrypted != 0 && kind_ != TTSAPI_KIND_FILE;
    if (encrypted_) {
        // The header waits for the handshake: its text_len is the
        // ciphertext's, known once the key is.
        h.dir_name = {};
        h.file_name = {};
        header_ = h;
        text_.assign(text.begin(), text.end());
        send_then({wire::kModeEncrypted}, Then::Handshake);
        return 0;
    }
    Bytes out(1 + wire::kHeaderSize);
    out[0] = wire::kModePlain;
    wire::encode_header(h, std::span(out).subspan(1));  // names were checked to fit
    append(out, text);
    send_then(std::move(out), Then::Reply);
    return 0;
}

int Pollable::begin_effect(const ttsapi_request &req) {
    if (req.server_ip == nullptr || req.server_ip[0] == '\0') return kErrServer;
    if (req.text_len <= 0 || req.text == nullptr) return kErrText;
    if (req.voice_format < 0) return kErrVoiceFormat;
    Bytes out(wire::kEffectSize);
    const EffectArgs args{req.text_len, req.dir_name,     req.file_name,   req.effect_text,
                          req.spk_id,   req.voice_format, req.effect_value};
    // The blocking call connects before it fills the record: a refused
    // field is reported once connected, and a failed connect wins over it.
    deferred_ = fill_effect(args, out);
    append(out, {reinterpret_cast<const unsigned char *>(req.text),
                 static_cast<std::size_t>(req.text_len)});
    send_then(std::move(out), Then::Reply);
    return 0;
}

int Pollable::start_connect(const ttsapi_request &req) {
    sockaddr_in addr;
    if (resolve_ipv4(req.server_ip, req.port, addr) != 0) return kErrServer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return kErrSocket;
    sock_.reset(fd);
    const int one = 1;
    if (kind_ == TTSAPI_KIND_EFFECT &&
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        release();
        return kErrSocket;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 &&
        errno != EINPROGRESS) {
        release();
        return kErrConnect;
    }
    state_ = State::Connecting;
    return 0;
}

void Pollable::send_then(Bytes bytes, Then then) {
    out_ = std::move(bytes);
    send_view(out_, then);
}

// Bytes that outlive the send (out_, byte_ or a constant) go out as they
// are: the fixed status lines need no copy of their own.
void Pollable::send_view(wire::CBytes bytes, Then then) {
    out_data_ = bytes.data();
    out_size_ = bytes.size();
    out_pos_ = 0;
    then_ = then;
    asked_ = false;
    if (state_ != State::Connecting) state_ = State::Sending;
}

void Pollable::send_byte(unsigned char byte, Then then) {
    byte_ = byte;
    send_view({&byte_, 1}, then);
    asked_ = true;
}

void Pollable::expect(Then then) {
    switch (then) {
        case Then::Handshake:
            reader_.expect_handshake();
            break;
        case Then::Reply:
            if (kind_ == TTSAPI_KIND_BUFFER || kind_ == TTSAPI_KIND_SSML) {
                reader_.expect_response({.session_key = encrypted_ ? key_.data() : nullptr,
                                         .with_marks = kind_ == TTSAPI_KIND_SSML});
            } else {
                reader_.expect_response({.head_only = true});
            }
            break;
        case Then::StatusLine:
            reader_.expect_status_line();
            break;
        case Then::Load:
            reader_.expect_load(
                std::span<unsigned char, wire::kLoadRecordSize>(load_, wire::kLoadRecordSize));
            break;
        case Then::Nothing:
            break;
    }
}

int Pollable::events() const {
    switch (state_) {
        case State::Connecting:
        case State::Sending:
            return TTSAPI_WRITE;
        case State::Reading:
            return TTSAPI_READ;
        case State::Delivered:
            return TTSAPI_READ | TTSAPI_WRITE;  // step at once
        case State::Over:
            break;
    }
    return 0;
}

int Pollable::timeout_ms(Clock::time_point now) const {
    if (state_ == State::Over) return reported_ ? -1 : 0;  // a step reports the end
    if (state_ == State::Delivered) return 0;
    Clock::time_point next = deadline_;
    if (state_ == State::Connecting) next = std::min(next, connect_deadline_);
    if (state_ == State::Sending || state_ == State::Reading) next = std::min(next, idle_deadline_);
    if (next <= now) return 0;
    // Rounded up: a loop that wakes at the timeout finds the deadline passed.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(next - now).count();
    return ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(ms);
}

int Pollable::timeout_code() const {
    if (state_ == State::Connecting) return kErrConnect;
    if (state_ == State::Reading) return reader_.truncated();
    return kErrTransfer;
}

void Pollable::progress(Clock::time_point now) {
    idle_deadline_ = now + idle_;
}

int Pollable::step() {
    if (state_ == State::Over) {
        reader_.clear();  // the last record handed out is released now
        reported_ = true;
        return kDone;
    }
    if (state_ == State::Delivered) return next_record();
    if (timeout_ms(Clock::now()) == 0) return fail(timeout_code());
    if (state_ == State::Connecting) return connecting();
    if (state_ == State::Sending) return sending();
    return reading();
}

// A connect in progress needs no system call of its own: the first send
// waits (EAGAIN) until it is done, and fails with its error. Only a request
// with a refused field, which the blocking call reports once connected but
// before it sends anything, asks the socket.
int Pollable::connecting() {
    if (deferred_ == 0) return sending();
    pollfd p{fd(), POLLOUT, 0};
    if (::poll(&p, 1, 0) == 0) return kWait;  // a zero timeout: never waits
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        return fail(kErrConnect);
    }
    return fail(deferred_);
}

int Pollable::sending() {
    while (out_pos_ < out_size_) {
        iovec rest{const_cast<unsigned char *>(out_data_) + out_pos_, out_size_ - out_pos_};
        std::span<iovec> pieces(&rest, 1);
        const ssize_t n = send_step(fd(), pieces);
        if (n == 0) return kWait;
        if (n < 0) return fail(state_ == State::Connecting ? kErrConnect : kErrTransfer);
        if (state_ == State::Connecting) state_ = State::Sending;
        out_pos_ += static_cast<std::size_t>(n);
        progress(Clock::now());
    }
    drop(out_);  // the request is memory no longer needed
    out_pos_ = out_size_ = 0;
    if (then_ == Then::Nothing) return finish(result_);  // the status value
    expect(then_);
    state_ = State::Reading;
    // A continuation byte is answered later, never at once: the loop's next
    // readiness is the reply, and trying now would only find nothing.
    if (asked_) return kWait;
    return reading();
}

int Pollable::reading() {
    for (;;) {
        const std::span<unsigned char> room = reader_.space();
        const ssize_t n = ::recv(fd(), room.data(), room.size(), MSG_DONTWAIT);
        if (n > 0) {
            progress(Clock::now());
            const int rc = reader_.commit(static_cast<std::size_t>(n));
            if (rc == records::kMore) continue;
            if (rc != records::kDone) return fail(rc);
            return after_record();
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return kWait;
        const int rc = n == 0 ? reader_.end_of_stream() : reader_.truncated();
        if (rc != records::kDone) return fail(rc);
        return after_record();
    }
}

int Pollable::after_record() {
    switch (then_) {
        case Then::Handshake:
            return after_handshake();
        case Then::StatusLine: {
            // QUIT goes out before the line is judged, as in the blocking call.
            const auto value = wire::status_value(reader_.status_line());
            result_ = value ? *value : kErrStatus;
            send_view(wire::bytes_of(wire::status::kQuit), Then::Nothing);
            return sending();
        }
        case Then::Load:
            return finish(kSuccess);
        case Then::Reply:
            if (kind_ == TTSAPI_KIND_FILE) return finish(reader_.response().head.result_code);
            if (kind_ == TTSAPI_KIND_EFFECT) return finish(kErrStatus);
            return deliver();
        case Then::Nothing:
            break;
    }
    return finish(kSuccess);
}

int Pollable::after_handshake() {
    key_.assign(session::kKeySlotBytes, 0);
    if (session::derive_key(reader_.challenge().data(), key_.data()) < 0) {
        return fail(kErrCrypto);
    }
    Bytes cipher = session::encipher(text_, key_.data());
    if (cipher.empty()) return fail(kErrCrypto);
    drop(text_);
    header_.text_len = static_cast<int>(cipher.size());
    Bytes out(wire::kHeaderSize);
    wire::encode_header(header_, out);
    append(out, cipher);
    send_then(std::move(out), Then::Reply);
    return sending();
}

// A record of a buffer or SSML exchange: a failure code ends the exchange
// (its voice is not handed out); the last record closes the connection at
// once, and its voice stays readable until the next step.
int Pollable::deliver() {
    const int code = reader_.response().head.result_code;
    if (code < 0) return fail(code);
    last_ = reader_.response().head.last_chunk == 1;
    if (last_) {
        sock_.reset();
        drop(key_);
        result_ = kSuccess;
        state_ = State::Over;
    } else {
        state_ = State::Delivered;
    }
    return kVoice;
}

int Pollable::next_record() {
    reader_.clear();  // the record handed out is released
    if (b_all_ == 0 && kind_ == TTSAPI_KIND_BUFFER) {
        send_byte(wire::kContinueNext, Then::Reply);
        progress(Clock::now());
        return step();
    }
    expect(Then::Reply);
    state_ = State::Reading;
    progress(Clock::now());
    return step();
}

const char *Pollable::voice(int &len) const {
    len = 0;
    const records::Response &resp = reader_.response();
    if (!resp.voice) return nullptr;
    len = resp.voice_len;
    return resp.voice.get();
}

const MarkEntry *Pollable::marks(int &count) const {
    const records::Response &resp = reader_.response();
    count = resp.mark_count;
    return reinterpret_cast<const MarkEntry *>(resp.marks.get());
}

int Pollable::finish(int code) {
    release();
    result_ = code;
    reported_ = true;
    return kDone;
}

int Pollable::fail(int code) {
    return finish(code);
}

void Pollable::release() {
    sock_.reset();
    state_ = State::Over;
    drop(out_);
    drop(text_);
    drop(key_);
    reader_.clear();
}

void Pollable::cancel() {
    if (state_ == State::Over) {
        reader_.clear();
        return;
    }
    int code = kErrTransfer;
    if (state_ == State::Delivered && kind_ == TTSAPI_KIND_BUFFER && b_all_ == 0) {
        // Between records of delivery mode 0 the protocol has a stop request.
        const unsigned char stop = wire::kContinueStop;
        if (::send(fd(), &stop, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1) code = kSuccess;
    }
    finish(code);
}

std::size_t Pollable::held() const {
    return out_.capacity() + text_.capacity() + key_.capacity() + reader_.held();
}

}  // namespace tts
