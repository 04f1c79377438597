// The older request calls, kept for existing callers. They differ from the
// current ones in how they start: a plain blocking connect after
// SO_REUSEADDR, the parameter checks only once connected, fewer header fields
// and no continuation byte. Plain mode only.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "descriptor.h"
#include "exchange.h"
#include "request.h"
#include "result.h"
#include "rules.h"
#include "signal_guard.h"
#include "stream_io.h"
#include "ttsapi.h"
#include "wire.h"

using namespace tts;

namespace {

// How far a request got before it ended; the stream request's failure path
// depends on it.
enum class Reached {
    Nothing,    // no connection
    Connected,  // connected, nothing sent yet
    Sending,    // the session-mode byte went out
};

void say(const char *line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// The header fields each call sets; every other byte goes out as zero. -8 for
// a missing file name (file request) or a name too long for its field.
int fill_header(wire::RequestKind kind, const SynthesisArgs &a, wire::HeaderRecord &out) {
    namespace f = wire::header;
    wire::RequestHeader h;
    h.kind = kind;
    switch (kind) {
        case wire::kKindFile:
            if (a.file_name == nullptr) return kErrName;
            h.dir_name = a.dir_name != nullptr ? wire::bounded(a.dir_name, f::dir_name) : "";
            h.file_name = wire::bounded(a.file_name, f::file_name);
            break;
        case wire::kKindStream:
            h.dir_name = "temp";  // the file name has no source and goes out empty
            break;
        case wire::kKindBuffer:
            h.b_all = static_cast<unsigned>(a.b_all);
            break;
        case wire::kKindSsml:  // no older SSML request
            break;
    }
    h.text_len = a.text_len;
    h.spk_id = a.spk_id;
    h.voice_format = static_cast<unsigned>(a.voice_format);
    return wire::encode_header(h, out) ? 0 : kErrName;
}

// The common start: connect, check the parameters, then send the session-mode
// byte, the header and the payload. The checks cost a connection: they are
// made only once it stands.
int start(wire::RequestKind kind, const SynthesisArgs &a, Socket &sock, Reached &reached) {
    if (int rc = connect_server_blocking(a.server_ip, a.port, sock)) return rc;
    reached = Reached::Connected;
    if (kind == wire::kKindStream) say("server connected\n");
    if (int rc = rules::legacy(a.text, a.text_len, a.spk_id, a.voice_format)) return rc;
    wire::HeaderRecord header;
    if (int rc = fill_header(kind, a, header)) return rc;

    const int fd = sock.get();
    if (!send_byte(fd, wire::kModePlain)) return kErrTransfer;
    reached = Reached::Sending;
    const std::span<const unsigned char> payload{reinterpret_cast<const unsigned char *>(a.text),
                                                 static_cast<std::size_t>(a.text_len)};
    if (!send_all(fd, {header, payload})) return kErrTransfer;
    return 0;
}

// The voice of a stream reply: exactly data_len bytes into a new buffer with
// a zero byte after them. A data_len of 0 fails too, as a zero-length read
// counts as the end of the stream; a negative one fails before anything is
// allocated or read.
int read_stream_voice(int fd, int data_len, MallocPtr<char> &voice) {
    if (data_len < 0) return kErrTransfer;
    // Any failure, an allocation included, counts as a short read here.
    return receive_voice(fd, static_cast<std::size_t>(data_len), voice) == 0 ? 0 : kErrTransfer;
}

}  // namespace

extern "C" {

TTSAPI_EXPORT int TTSRequestFile_old(const char *server_ip, int port, const char *text,
                                     int text_len, const char *dir_name, const char *file_name,
                                     int spk_id, int voice_format) {
    SignalGuard signals;
    const SynthesisArgs args{.server_ip = server_ip,
                             .port = port,
                             .text = text,
                             .text_len = text_len,
                             .dir_name = dir_name,
                             .file_name = file_name,
                             .spk_id = spk_id,
                             .voice_format = voice_format};
    Socket sock;
    Reached reached = Reached::Nothing;
    if (int rc = start(wire::kKindFile, args, sock, reached)) return rc;
    wire::ResponseBytes reply;
    if (!recv_all(sock.get(), reply)) return kErrTransfer;
    return wire::decode_response(reply).result_code;
}

TTSAPI_EXPORT int TTSRequestStream(const char *server_ip, int port, const char *text, int text_len,
                                   char **pData, int *nVoiceLen, int spk_id, int voice_format) {
    if (pData == nullptr || nVoiceLen == nullptr) return kErrTransfer;
    SignalGuard signals;
    const SynthesisArgs args{.server_ip = server_ip,
                             .port = port,
                             .text = text,
                             .text_len = text_len,
                             .spk_id = spk_id,
                             .voice_format = voice_format};
    Socket sock;
    Reached reached = Reached::Nothing;
    int rc = start(wire::kKindStream, args, sock, reached);

    wire::Response head;
    MallocPtr<char> voice;
    if (rc == 0) {
        wire::ResponseBytes reply;
        if (!recv_all(sock.get(), reply)) {
            rc = kErrTransfer;
        } else {
            head = wire::decode_response(reply);
            *nVoiceLen = head.data_len;
            rc = read_stream_voice(sock.get(), head.data_len, voice);
            if (rc != 0) say("rcv streaming error\n");
        }
    }
    if (rc != 0) {
        // A failed check or a lost session-mode byte leaves the caller's
        // pointer alone; every other failure releases what it holds.
        if (reached != Reached::Connected) {
            std::free(*pData);
            *pData = nullptr;
        }
        return rc;
    }
    // The buffer goes to the caller whatever the server's code says.
    *pData = voice.release();
    return head.result_code;
}

TTSAPI_EXPORT char *TTSRequestBuffer_old(int *sockfd, const char *server_ip, int port,
                                         const char *text, int text_len, int *nVoiceLen, int spk_id,
                                         int voice_format, int bFirst, int bAll, int *nRet) {
    if (sockfd == nullptr || nVoiceLen == nullptr || nRet == nullptr) return nullptr;
    SignalGuard signals;
    Exchange ex(sockfd, nullptr, bFirst == 1);
    int rc = 0;
    if (bFirst == 1) {
        const SynthesisArgs args{.server_ip = server_ip,
                                 .port = port,
                                 .text = text,
                                 .text_len = text_len,
                                 .spk_id = spk_id,
                                 .voice_format = voice_format,
                                 .b_all = bAll};
        Reached reached = Reached::Nothing;
        rc = start(wire::kKindBuffer, args, ex.socket(), reached);
    } else if (!ex.socket().valid()) {
        rc = kErrTransfer;  // a later call with no exchange to read from
    }
    Record rec;
    if (rc == 0) rc = read_record(ex.fd(), {nullptr, false}, rec);
    if (rc != 0) return ex.fail(rc, nVoiceLen, nRet);
    // This exchange judges a record by data_len and last_chunk alone: the
    // server's result code is not looked at, so no record fails on it (a
    // record without voice data, data_len 0 or less, is a success too).
    rec.head.result_code = 0;
    return ex.deliver(rec, nVoiceLen, nRet);
}

}  // extern "C"
