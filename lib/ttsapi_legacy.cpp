// The legacy request calls, kept for existing callers. They differ from the
// current ones in how they start: a plain blocking connect after
// SO_REUSEADDR, the parameter checks only once connected, fewer header fields
// and no continuation byte. Plain mode only. Each call is a thin shim over
// its request.
#include <cstdlib>

#include "exchange.h"
#include "rdwrn.h"
#include "request.h"
#include "result.h"
#include "signal_guard.h"
#include "ttsapi.h"
#include "wire.h"

using namespace tts;

namespace {

// The voice of a stream reply: exactly data_len bytes into a new buffer with
// a zero byte after them. A data_len of 0 fails too, as a zero-length read
// counts as the end of the stream; a negative one fails before anything is
// allocated or read.
int read_stream_voice(int fd, int data_len, MallocPtr<char> &voice) {
    if (data_len < 0) return kErrTransfer;
    // Any failure, an allocation included, counts as a short read here.
    return receive_voice(fd, static_cast<std::size_t>(data_len), voice) == 0 ? 0 : kErrTransfer;
}

// The legacy file request: the synthesis is written to a file on the
// server's side and only the response record comes back.
int legacy_file_request(const SynthesisArgs &args) {
    SignalGuard signals;
    Socket sock;
    Reached reached = Reached::Nothing;
    if (int rc = start_legacy(wire::kKindFile, args, sock, reached)) return rc;
    wire::ResponseBytes reply;
    if (!recv_all(sock.get(), reply)) return kErrTransfer;
    return wire::decode_response(reply).result_code;
}

// The stream request: the response record's head and all the voice in one
// buffer for the caller.
int legacy_stream_request(const SynthesisArgs &args, char **pData, int *nVoiceLen) {
    if (pData == nullptr || nVoiceLen == nullptr) return kErrTransfer;
    SignalGuard signals;
    Socket sock;
    Reached reached = Reached::Nothing;
    int rc = start_legacy(wire::kKindStream, args, sock, reached);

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

}  // namespace

extern "C" {

TTSAPI_EXPORT int TTSRequestFile_old(const char *server_ip, int port, const char *text,
                                     int text_len, const char *dir_name, const char *file_name,
                                     int spk_id, int voice_format) {
    return legacy_file_request(synthesis_args(server_ip, port, text, text_len, spk_id, voice_format)
                                   .naming(dir_name, file_name));
}

TTSAPI_EXPORT int TTSRequestStream(const char *server_ip, int port, const char *text, int text_len,
                                   char **pData, int *nVoiceLen, int spk_id, int voice_format) {
    return legacy_stream_request(
        synthesis_args(server_ip, port, text, text_len, spk_id, voice_format), pData, nVoiceLen);
}

TTSAPI_EXPORT char *TTSRequestBuffer_old(int *sockfd, const char *server_ip, int port,
                                         const char *text, int text_len, int *nVoiceLen, int spk_id,
                                         int voice_format, int bFirst, int bAll, int *nRet) {
    return buffer_call(
        BufferKind::kLegacy, bFirst,
        synthesis_args(server_ip, port, text, text_len, spk_id, voice_format).delivering(bAll),
        {sockfd, nullptr, nVoiceLen, nRet});
}

}  // extern "C"
