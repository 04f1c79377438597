// The file request calls, each a thin shim over the one file request: check
// and normalise, fill the header, connect, exchange, end.
#include "ttsapi.h"
#include "exchange.h"
#include "rdwrn.h"
#include "request.h"
#include "result.h"
#include "signal_guard.h"
#include "wire.h"

using namespace tts;

namespace {

std::span<const unsigned char> text_bytes(const char *text, int text_len) {
    return {reinterpret_cast<const unsigned char *>(text), static_cast<std::size_t>(text_len)};
}

// The file request: the synthesis is written to a file on the server's side
// and only the response record's head comes back.
int file_request(const SynthesisArgs &args) {
    SignalGuard signals;
    wire::RequestHeader h;
    if (int rc = prepare_synthesis(wire::kKindFile, args, h)) return rc;
    wire::HeaderRecord header;
    wire::encode_header(h, header);  // names were checked to fit

    Socket sock;
    if (int rc = connect_server(args.server_ip, args.port, sock, {.keep_nonblocking = true})) {
        return rc;
    }
    const int fd = sock.get();
    const unsigned char mode = wire::kModePlain;
    if (!send_all(fd, {{&mode, 1}, header, text_bytes(args.text, args.text_len)})) {
        return kErrTransfer;
    }
    records::Reader reply;
    reply.expect_response({.head_only = true});
    if (int rc = read_blocking(fd, reply)) return rc;
    return reply.response().head.result_code;
}

}  // namespace

extern "C" {

TTSAPI_EXPORT int TTSRequestFileEx(const char *server_ip, int port, const char *text, int text_len,
                                   const char *dir_name, const char *file_name, int spk_id,
                                   int voice_format, int text_format, int volume, int speed,
                                   int pitch, int dict_id) {
    return file_request(synthesis_args(server_ip, port, text, text_len, spk_id, voice_format,
                                       {text_format, volume, speed, pitch, dict_id})
                            .naming(dir_name, file_name));
}

TTSAPI_EXPORT int TTSRequestFile(const char *server_ip, int port, const char *text, int text_len,
                                 const char *dir_name, const char *file_name, int spk_id,
                                 int voice_format) {
    return file_request(synthesis_args(server_ip, port, text, text_len, spk_id, voice_format)
                            .naming(dir_name, file_name));
}

}  // extern "C"
