// The request calls. Each reads as its list of steps: check and normalise,
// fill the header, connect, exchange, end.
#include <cstring>

#include "descriptor.h"
#include "exchange.h"
#include "request.h"
#include "result.h"
#include "signal_guard.h"
#include "stream_io.h"
#include "ttsapi.h"
#include "wire.h"

using namespace tts;

namespace {

std::span<const unsigned char> text_bytes(const char *text, int text_len) {
    return {reinterpret_cast<const unsigned char *>(text), static_cast<std::size_t>(text_len)};
}

}  // namespace

extern "C" {

TTSAPI_EXPORT int TTSRequestFileEx(const char *server_ip, int port, const char *text, int text_len,
                                   const char *dir_name, const char *file_name, int spk_id,
                                   int voice_format, int text_format, int volume, int speed,
                                   int pitch, int dict_id) {
    SignalGuard signals;
    const SynthesisArgs args{.server_ip = server_ip,
                             .port = port,
                             .text = text,
                             .text_len = text_len,
                             .dir_name = dir_name,
                             .file_name = file_name,
                             .spk_id = spk_id,
                             .voice_format = voice_format,
                             .text_format = text_format,
                             .volume = volume,
                             .speed = speed,
                             .pitch = pitch,
                             .dict_id = dict_id};
    wire::RequestHeader h;
    if (int rc = prepare_synthesis(wire::kKindFile, args, h)) return rc;
    wire::HeaderRecord header;
    wire::encode_header(h, header);  // names were checked to fit

    Socket sock;
    if (int rc = connect_server(server_ip, port, sock, {.keep_nonblocking = true})) return rc;
    const int fd = sock.get();
    const unsigned char mode = wire::kModePlain;
    if (!send_all(fd, {{&mode, 1}, header, text_bytes(text, text_len)})) return kErrTransfer;
    records::Reader reply;
    reply.expect_response({.head_only = true});
    if (int rc = read_blocking(fd, reply)) return rc;
    return reply.response().head.result_code;
}

TTSAPI_EXPORT int TTSRequestFile(const char *server_ip, int port, const char *text, int text_len,
                                 const char *dir_name, const char *file_name, int spk_id,
                                 int voice_format) {
    return TTSRequestFileEx(server_ip, port, text, text_len, dir_name, file_name, spk_id,
                            voice_format, 0, -1, -1, -1, 0);
}

}  // extern "C"
