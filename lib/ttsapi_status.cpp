// The short requests outside the synthesis protocol: service status (a text
// dialogue), server load and the effect request. Each is one connection, one
// exchange, closed before it returns.
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>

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

// The number of line bytes a readline stored, from its result `got` (> 0): a
// full buffer holds maxlen - 1; a line ended by a newline holds `got` bytes
// with the newline last; a line cut by the end of the stream holds got - 1.
std::size_t line_length(const char *line, int got, int maxlen) {
    if (got >= maxlen) return static_cast<std::size_t>(maxlen - 1);
    if (line[got - 1] == '\n') return static_cast<std::size_t>(got);
    return static_cast<std::size_t>(got - 1);
}

}  // namespace

extern "C" {

TTSAPI_EXPORT int TTSRequestStatus(const char *server_ip, int port) {
    SignalGuard signals;
    if (server_ip == nullptr || server_ip[0] == '\0') return kErrServer;
    Socket sock;
    if (int rc = connect_server(server_ip, port, sock, {.keep_nonblocking = true})) return rc;
    const int fd = sock.get();

    namespace st = wire::status;
    if (!send_all(fd, wire::bytes_of(st::kQuery))) return kErrTransfer;
    // The reply line is awaited for at most the receive timeout per byte: a
    // server that accepts and stays silent must not hold the caller forever.
    char line[st::kLineMax] = {};
    const int got = readline_timed(fd, line, st::kLineMax, g_nSendReceiveTimeout);
    if (got <= 0) return kErrTransfer;
    if (!send_all(fd, wire::bytes_of(st::kQuit))) return kErrTransfer;

    const auto value = wire::status_value({line, line_length(line, got, st::kLineMax)});
    return value ? *value : kErrStatus;
}

TTSAPI_EXPORT int TTSOverloadRequest(const char *server_ip, int port, int query, char *record) {
    if (record == nullptr) return kErrTransfer;  // nowhere to receive the load record
    const wire::Bytes load{reinterpret_cast<unsigned char *>(record), wire::kLoadRecordSize};
    std::fill(load.begin(), load.end(), 0);

    wire::LoadQueryBytes query_rec{};
    wire::encode_load_query(query, query_rec);

    Socket sock;
    if (int rc = connect_server(server_ip, port, sock, {.keep_nonblocking = true})) return rc;
    if (!send_all(sock.get(), query_rec)) return kErrTransfer;
    // Whatever part of the record arrived stays in the caller's buffer.
    records::Reader reader;
    reader.expect_load(load.first<wire::kLoadRecordSize>());
    if (int rc = read_blocking(sock.get(), reader)) return rc;
    return kSuccess;
}

TTSAPI_EXPORT int TTSRequestEffect(const char *server_ip, int port, const char *payload,
                                   int payload_len, const char *dir_name, const char *file_name,
                                   const char *effect_text, int spk_id, int voice_format,
                                   int effect_value) {
    if (server_ip == nullptr || server_ip[0] == '\0') return kErrServer;
    if (payload_len <= 0 || payload == nullptr) return kErrText;
    if (voice_format < 0) return kErrVoiceFormat;

    Socket sock;
    if (int rc =
            connect_server(server_ip, port, sock, {.reuse_addr = true, .keep_nonblocking = true})) {
        return rc;
    }
    std::array<unsigned char, wire::kEffectSize> rec;
    const EffectArgs args{payload_len, dir_name,     file_name,   effect_text,
                          spk_id,      voice_format, effect_value};
    if (int rc = fill_effect(args, rec)) return rc;

    const int fd = sock.get();
    records::Reader reply;
    reply.expect_response({.head_only = true});
    const std::span<const unsigned char> body{reinterpret_cast<const unsigned char *>(payload),
                                              static_cast<std::size_t>(payload_len)};
    if (!send_all(fd, {rec, body})) return kErrTransfer;
    if (int rc = read_blocking(fd, reply)) return rc;
    // The reply is not examined: a complete exchange always ends with -9.
    std::printf("%s:%d\n", "TTSRequestEffect", 1331);
    std::fflush(stdout);
    return kErrStatus;
}

}  // extern "C"
