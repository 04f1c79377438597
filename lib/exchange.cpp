#include "exchange.h"

#include <cstddef>
#include <cstring>

#include "result.h"
#include "signal_guard.h"

namespace tts {

// The caller's MarkEntry is the codec's entry layout.
static_assert(sizeof(MarkEntry) == records::kEntrySize);
static_assert(offsetof(MarkEntry, value1) == records::kEntryValue1 &&
              offsetof(MarkEntry, value2) == records::kEntryValue2 &&
              offsetof(MarkEntry, value3) == records::kEntryValue3 &&
              offsetof(MarkEntry, mark_name) == records::kEntryName &&
              sizeof(MarkEntry::mark_name) == records::kEntryNameSize);

void to_mark_entry(const wire::MarkFields &fields, MarkEntry &out) {
    records::put_entry(fields, std::span<unsigned char, records::kEntrySize>(
                                   reinterpret_cast<unsigned char *>(&out), sizeof out));
}

MallocPtr<char> alloc_zeroed(std::size_t n) {
    return MallocPtr<char>(static_cast<char *>(std::calloc(n, 1)));
}

int read_blocking(int fd, records::Reader &reader) {
    while (reader.result() == records::kMore) {
        const std::span<unsigned char> room = reader.space();
        if (!recv_all(fd, room)) return reader.end_of_stream();
        reader.commit(room.size());
    }
    return reader.result();
}

int receive_voice(int fd, std::size_t n, MallocPtr<char> &out) {
    if (n == 0) {
        // A zero-length read is still made: on a stream it reports the end.
        MallocPtr<char> empty = alloc_voice(0);
        if (!empty) return kErrMemory;
        if (!recv_all(fd, std::span<unsigned char>{})) return kErrTransfer;
        out = std::move(empty);
        return 0;
    }
    records::Reader reader;
    reader.expect_voice(n);
    if (int rc = read_blocking(fd, reader)) return rc;
    out = std::move(reader.response().voice);
    return 0;
}

void take_response(records::Response &from, Record &out) {
    out.head = from.head;
    out.voice = std::move(from.voice);
    out.voice_len = from.voice_len;
    out.marks.reset(reinterpret_cast<MarkEntry *>(from.marks.release()));
    out.mark_count = from.mark_count;
}

int read_record(int fd, const RecordOptions &opt, Record &out) {
    records::Reader reader;
    reader.expect_response(
        {reinterpret_cast<const unsigned char *>(opt.session_key), opt.with_marks, false});
    const int rc = read_blocking(fd, reader);
    take_response(reader.response(), out);
    return rc;
}

CallerState::CallerState(int *sockfd, char **pKey, bool first_call) : sockfd_(sockfd), pKey_(pKey) {
    if (first_call) {
        // The descriptor the caller left in sockfd is not ours: it is
        // overwritten, never closed.
        if (pKey_ != nullptr) *pKey_ = nullptr;
        return;
    }
    if (*sockfd_ >= 0) socket_.reset(*sockfd_);
    if (pKey_ != nullptr) key_.reset(*pKey_);
}

bool CallerState::make_key_slot() {
    key_ = alloc_zeroed(session::kKeySlotBytes);
    if (pKey_ != nullptr) *pKey_ = key_.get();
    return key_ != nullptr;
}

void CallerState::end() {
    socket_.reset();
    *sockfd_ = -1;
    key_.reset();
    if (pKey_ != nullptr) *pKey_ = nullptr;
}

void CallerState::keep() {
    *sockfd_ = socket_.release();
    if (pKey_ != nullptr) *pKey_ = key_.release();
}

char *CallerState::deliver(Record &rec, int *nVoiceLen, int *nRet) {
    if (rec.head.result_code < 0) return fail(rec.head.result_code, nVoiceLen, nRet);
    *nVoiceLen = rec.voice_len;
    if (rec.head.last_chunk == 1) {
        end();
        *nRet = kSuccess;
    } else {
        keep();
        *nRet = kMore;
    }
    return rec.voice.release();
}

char *CallerState::stop(int *nVoiceLen, int *nRet) {
    end();
    *nVoiceLen = 0;
    *nRet = kSuccess;
    return nullptr;
}

char *CallerState::fail(int code, int *nVoiceLen, int *nRet) {
    end();
    *nVoiceLen = -1;
    *nRet = code;
    return nullptr;
}

namespace {

// Connects and sends the request of a first call: the session-mode byte, in
// encrypted mode the handshake and the enciphered text, then the header and
// the payload.
int send_request(CallerState &held, wire::RequestKind kind, const SynthesisArgs &args) {
    wire::RequestHeader h;
    if (int rc = prepare_synthesis(kind, args, h)) return rc;
    if (int rc = connect_server(args.server_ip, args.port, held.socket())) return rc;
    const int fd = held.fd();

    std::span<const unsigned char> payload{reinterpret_cast<const unsigned char *>(args.text),
                                           static_cast<std::size_t>(args.text_len)};
    EnvelopeResult cipher;
    // Plain mode sends the mode byte with the header; encrypted mode must
    // wait for the handshake in between.
    const unsigned char plain_mode = wire::kModePlain;
    std::span<const unsigned char> mode{&plain_mode, 1};
    if (held.encrypted()) {
        mode = {};
        if (!held.make_key_slot()) return kErrMemory;
        if (!send_byte(fd, wire::kModeEncrypted)) return kErrTransfer;
        records::Reader reader;
        reader.expect_handshake();
        if (int rc = read_blocking(fd, reader)) return rc;
        auto *key = reinterpret_cast<unsigned char *>(held.key());
        if (session::derive_key(reader.challenge().data(), key) < 0) return kErrCrypto;
        const int cipher_len = session::encipher(payload.data(), args.text_len, key, &cipher.p);
        if (cipher_len <= 0) return kErrCrypto;
        payload = {cipher.p, static_cast<std::size_t>(cipher_len)};
        h.text_len = cipher_len;
    }
    wire::HeaderRecord header;
    wire::encode_header(h, header);
    if (!send_all(fd, {mode, header, payload})) return kErrTransfer;
    return 0;
}

int start(BufferKind kind, const SynthesisArgs &args, CallerState &held) {
    switch (kind) {
        case BufferKind::kBuffer:
            return send_request(held, wire::kKindBuffer, args);
        case BufferKind::kSsml:
            return send_request(held, wire::kKindSsml, args);
        case BufferKind::kLegacy:
            break;
    }
    Reached reached = Reached::Nothing;
    return start_legacy(wire::kKindBuffer, args, held.socket(), reached);
}

// What a later call does before it reads. A buffer exchange in delivery mode
// 0 asks for each record (or stops: `stopped`); an SSML exchange sends
// nothing; a legacy one fails without a socket to read from.
int resume(BufferKind kind, int bFirst, int bAll, CallerState &held, bool &stopped) {
    stopped = false;
    switch (kind) {
        case BufferKind::kBuffer:
            break;
        case BufferKind::kSsml:
            return 0;
        case BufferKind::kLegacy:
            return held.socket().valid() ? 0 : kErrTransfer;
    }
    if (bAll != 0 || (bFirst != 0 && bFirst != 2)) return 0;
    const unsigned char byte = bFirst == 2 ? wire::kContinueStop : wire::kContinueNext;
    if (!send_byte(held.fd(), byte)) return kErrTransfer;
    stopped = bFirst == 2;
    return 0;
}

bool valid(BufferKind kind, const BufferOut &out) {
    if (out.sockfd == nullptr || out.voice_len == nullptr || out.ret == nullptr) return false;
    return kind != BufferKind::kSsml || (out.mark_count != nullptr && out.marks != nullptr);
}

}  // namespace

char *buffer_call(BufferKind kind, int bFirst, const SynthesisArgs &args, const BufferOut &out) {
    if (!valid(kind, out)) return nullptr;
    SignalGuard signals;
    const bool ssml = kind == BufferKind::kSsml;
    if (ssml) *out.mark_count = 0;
    CallerState held(out.sockfd, out.key, bFirst == 1);
    bool stopped = false;
    int rc =
        bFirst == 1 ? start(kind, args, held) : resume(kind, bFirst, args.b_all, held, stopped);
    if (stopped) return held.stop(out.voice_len, out.ret);
    Record rec;
    if (rc == 0) rc = read_record(held.fd(), {held.key(), ssml}, rec);
    if (rc != 0) return held.fail(rc, out.voice_len, out.ret);
    // A failing call keeps no marks: its array is released with the record.
    if (ssml && rec.head.result_code >= 0) {
        *out.mark_count = rec.mark_count;
        if (rec.mark_count > 0) *out.marks = rec.marks.release();
    }
    // A legacy exchange judges a record by data_len and last_chunk alone: the
    // server's result code is not looked at, so no record fails on it (a
    // record without voice data, data_len 0 or less, is a success too).
    if (kind == BufferKind::kLegacy) rec.head.result_code = 0;
    return held.deliver(rec, out.voice_len, out.ret);
}

}  // namespace tts
