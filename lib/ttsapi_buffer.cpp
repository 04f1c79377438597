// Buffer and SSML buffer synthesis: a record per call over a connection the
// caller holds between calls, plain or encrypted.
#include "exchange.h"
#include "request.h"
#include "result.h"
#include "session_cipher.h"
#include "signal_guard.h"
#include "stream_io.h"
#include "ttsapi.h"
#include "wire.h"

using namespace tts;

namespace {

// Connects and sends the request of a first call: the session-mode byte, in
// encrypted mode the handshake and the enciphered text, then the header and
// the payload.
int send_request(Exchange &ex, wire::RequestKind kind, const SynthesisArgs &args) {
    wire::RequestHeader h;
    if (int rc = prepare_synthesis(kind, args, h)) return rc;
    if (int rc = connect_server(args.server_ip, args.port, ex.socket())) return rc;
    const int fd = ex.fd();

    std::span<const unsigned char> payload{reinterpret_cast<const unsigned char *>(args.text),
                                           static_cast<std::size_t>(args.text_len)};
    EnvelopeResult cipher;
    // Plain mode sends the mode byte with the header; encrypted mode must
    // wait for the handshake in between.
    const unsigned char plain_mode = wire::kModePlain;
    std::span<const unsigned char> mode{&plain_mode, 1};
    if (ex.encrypted()) {
        mode = {};
        if (!ex.make_key_slot()) return kErrMemory;
        if (!send_byte(fd, wire::kModeEncrypted)) return kErrTransfer;
        records::Reader reader;
        reader.expect_handshake();
        if (int rc = read_blocking(fd, reader)) return rc;
        auto *key = reinterpret_cast<unsigned char *>(ex.key());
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

// What a later call sends before it reads: only delivery mode 0 asks for each
// record (or stops). `stopped` tells whether the caller ended the exchange.
int send_continuation(int fd, int bFirst, int bAll, bool &stopped) {
    stopped = false;
    if (bAll != 0 || (bFirst != 0 && bFirst != 2)) return 0;
    const unsigned char byte = bFirst == 2 ? wire::kContinueStop : wire::kContinueNext;
    if (!send_byte(fd, byte)) return kErrTransfer;
    stopped = bFirst == 2;
    return 0;
}

}  // namespace

extern "C" {

TTSAPI_EXPORT char *_TTSRequestBufferEx(int *sockfd, const char *server_ip, int port,
                                        const char *text, int text_len, int *nVoiceLen, int spk_id,
                                        int voice_format, int text_format, int volume, int speed,
                                        int pitch, int dict_id, int bFirst, int bAll, int *nRet,
                                        char **pKey) {
    if (sockfd == nullptr || nVoiceLen == nullptr || nRet == nullptr) return nullptr;
    SignalGuard signals;
    Exchange ex(sockfd, pKey, bFirst == 1);
    int rc = 0;
    if (bFirst == 1) {
        const SynthesisArgs args{.server_ip = server_ip,
                                 .port = port,
                                 .text = text,
                                 .text_len = text_len,
                                 .spk_id = spk_id,
                                 .voice_format = voice_format,
                                 .text_format = text_format,
                                 .volume = volume,
                                 .speed = speed,
                                 .pitch = pitch,
                                 .dict_id = dict_id,
                                 .b_all = bAll};
        rc = send_request(ex, wire::kKindBuffer, args);
    } else {
        bool stopped = false;
        rc = send_continuation(ex.fd(), bFirst, bAll, stopped);
        if (stopped) return ex.stop(nVoiceLen, nRet);
    }
    Record rec;
    if (rc == 0) rc = read_record(ex.fd(), {ex.key(), false}, rec);
    if (rc != 0) return ex.fail(rc, nVoiceLen, nRet);
    return ex.deliver(rec, nVoiceLen, nRet);
}

TTSAPI_EXPORT char *TTSRequestBuffer(int *sockfd, const char *server_ip, int port, const char *text,
                                     int text_len, int *nVoiceLen, int spk_id, int voice_format,
                                     int bFirst, int bAll, int *nRet) {
    return _TTSRequestBufferEx(sockfd, server_ip, port, text, text_len, nVoiceLen, spk_id,
                               voice_format, 0, -1, -1, -1, 0, bFirst, bAll, nRet, nullptr);
}

TTSAPI_EXPORT char *TTSRequestBufferEx(int *sockfd, const char *server_ip, int port,
                                       const char *text, int text_len, int *nVoiceLen, int spk_id,
                                       int voice_format, int text_format, int volume, int speed,
                                       int pitch, int dict_id, int bFirst, int bAll, int *nRet) {
    return _TTSRequestBufferEx(sockfd, server_ip, port, text, text_len, nVoiceLen, spk_id,
                               voice_format, text_format, volume, speed, pitch, dict_id, bFirst,
                               bAll, nRet, nullptr);
}

TTSAPI_EXPORT char *_TTSRequestBuffer(int *sockfd, const char *server_ip, int port,
                                      const char *text, int text_len, int *nVoiceLen, int spk_id,
                                      int voice_format, int bFirst, int bAll, int *nRet,
                                      char **pKey) {
    return _TTSRequestBufferEx(sockfd, server_ip, port, text, text_len, nVoiceLen, spk_id,
                               voice_format, 0, -1, -1, -1, 0, bFirst, bAll, nRet, pKey);
}

TTSAPI_EXPORT char *_TTSRequestBufferSSMLEx(int *sockfd, const char *server_ip, int port,
                                            const char *text, int text_len, int *nVoiceLen,
                                            int spk_id, int voice_format, int volume, int speed,
                                            int pitch, int dict_id, int *nMarkCount,
                                            MarkEntry **pMarks, int bFirst, int *nRet,
                                            char **pKey) {
    if (sockfd == nullptr || nVoiceLen == nullptr || nRet == nullptr || nMarkCount == nullptr ||
        pMarks == nullptr) {
        return nullptr;
    }
    SignalGuard signals;
    *nMarkCount = 0;
    Exchange ex(sockfd, pKey, bFirst == 1);
    int rc = 0;
    if (bFirst == 1) {
        const SynthesisArgs args{.server_ip = server_ip,
                                 .port = port,
                                 .text = text,
                                 .text_len = text_len,
                                 .spk_id = spk_id,
                                 .voice_format = voice_format,
                                 .volume = volume,
                                 .speed = speed,
                                 .pitch = pitch,
                                 .dict_id = dict_id};
        rc = send_request(ex, wire::kKindSsml, args);
    }
    Record rec;
    if (rc == 0) rc = read_record(ex.fd(), {ex.key(), true}, rec);
    // A failing call keeps no marks: its array is released with the record.
    if (rc == 0 && rec.head.result_code >= 0) {
        *nMarkCount = rec.mark_count;
        if (rec.mark_count > 0) *pMarks = rec.marks.release();
    }
    if (rc != 0) return ex.fail(rc, nVoiceLen, nRet);
    return ex.deliver(rec, nVoiceLen, nRet);
}

TTSAPI_EXPORT char *TTSRequestBufferSSMLEx(int *sockfd, const char *server_ip, int port,
                                           const char *text, int text_len, int *nVoiceLen,
                                           int spk_id, int voice_format, int volume, int speed,
                                           int pitch, int dict_id, int *nMarkCount,
                                           MarkEntry **pMarks, int bFirst, int *nRet) {
    return _TTSRequestBufferSSMLEx(sockfd, server_ip, port, text, text_len, nVoiceLen, spk_id,
                                   voice_format, volume, speed, pitch, dict_id, nMarkCount, pMarks,
                                   bFirst, nRet, nullptr);
}

}  // extern "C"
