/*
 * Builds and starts requests to the speech server. A call's parameters become a SynthesisArgs,
 * which prepare_synthesis checks through the rules in a fixed order before packing the normalised
 * values into a RequestHeader. Connections are opened either non-blocking under the connect
 * timeout or with a plain blocking connect. Legacy requests take their own path: start_legacy
 * connects first, checks with the legacy rule set, fills a header with only the fields those
 * requests use, then sends the mode byte, the header and the text, recording its progress in
 * Reached. fill_effect writes the effect record field by field into a zeroed buffer.
 */
#include "request.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>

#include "result.h"
#include "rules.h"
#include "ttsapi.h"

namespace tts {

namespace {

// Halves a normalised volume, speed or pitch for the wire, rounding down: the not-given 510 goes
// out as 255, volume 500 as 250, speed 75 as 37.
unsigned half(int normalised) {
    return static_cast<unsigned>(normalised) / 2;
}

// The header fields a legacy request sets; every other byte goes out as zero.
// -8 for a missing file name (file request) or a name too long for its field.
int fill_legacy_header(wire::RequestKind kind, const SynthesisArgs &a, wire::HeaderRecord &out) {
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
        case wire::kKindSsml:  // no legacy SSML request
            break;
    }
    h.text_len = a.text_len;
    h.spk_id = a.spk_id;
    h.voice_format = static_cast<unsigned>(a.voice_format);
    // An encoding failure is reported with the same -8 as a missing file name.
    return wire::encode_header(h, out) ? 0 : kErrName;
}

}  // namespace

void say(const char *line) {
    std::fputs(line, stdout);
    std::fflush(stdout);
}

// Members not listed here (dir_name, file_name, b_all) keep their null and zero defaults until
// naming() or delivering() sets them.
SynthesisArgs synthesis_args(const char *server_ip, int port, const char *text, int text_len,
                             int spk_id, int voice_format, const Tuning &tuning) {
    return {.server_ip = server_ip,
            .port = port,
            .text = text,
            .text_len = text_len,
            .spk_id = spk_id,
            .voice_format = voice_format,
            .tuning = tuning};
}

// The first nonzero code returns at once, and `out` is written only at the end, so on any failure
// it keeps whatever it held.
int prepare_synthesis(wire::RequestKind kind, const SynthesisArgs &a, wire::RequestHeader &out) {
    if (int rc = rules::text(a.text, a.text_len)) return rc;
    if (int rc = rules::server(a.server_ip, a.port)) return rc;
    if (int rc = rules::speaker(a.spk_id)) return rc;
    if (int rc = rules::voice_format_for(kind, a.voice_format, a.b_all)) return rc;
    if (kind == wire::kKindFile) {
        if (int rc = rules::names(a.dir_name, a.file_name, a.voice_format)) return rc;
    }
    // SSML skips the text-format pairing check because its text format is fixed at 1 below,
    // whatever the tuning says.
    if (kind != wire::kKindSsml) {
        if (int rc = rules::text_format_speaker(a.tuning.text_format, a.spk_id)) return rc;
    }

    wire::RequestHeader h;
    h.kind = kind;
    switch (kind) {
        case wire::kKindFile:
            h.dir_name = a.dir_name != nullptr ? a.dir_name : "";
            h.file_name = a.file_name;
            h.text_format = static_cast<unsigned>(rules::text_format(a.tuning.text_format));
            break;
        case wire::kKindBuffer:
            // The buffer rule keeps text format 1 only in delivery mode 1; for example, format 1
            // with b_all 0 goes out as 0.
            h.text_format =
                static_cast<unsigned>(rules::text_format_buffer(a.tuning.text_format, a.b_all));
            h.b_all = static_cast<unsigned>(a.b_all);
            break;
        case wire::kKindSsml:
            h.text_format = 1;
            break;
        case wire::kKindStream:  // the legacy requests fill their own header
            break;
    }
    h.text_len = a.text_len;
    h.spk_id = a.spk_id;
    h.voice_format = static_cast<unsigned>(a.voice_format);
    // A dictionary id outside 0..100 falls back to the speaker's hundreds: dict_id -1 with speaker
    // 305 sends 3.
    h.dict_id = static_cast<unsigned>(rules::dictionary(a.tuning.dict_id, a.spk_id));
    // Volume -1 becomes 510 and travels as 255; volume 800 is clamped to 500 and travels as 250.
    h.volume = half(rules::volume(a.tuning.volume));
    h.speed = half(rules::speed(a.tuning.speed));
    h.pitch = half(rules::pitch(a.tuning.pitch));
    out = h;
    return 0;
}

int connect_server(const char *server_ip, int port, Socket &out, ConnectOptions opt) {
    sockaddr_in addr;
    if (resolve_ipv4(server_ip, port, addr) != 0) return kErrServer;
    // Created non-blocking, as ConnectTimeout would make it, which spares
    // reading and setting the flags: a new socket's flags are O_RDWR alone.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return kErrSocket;
    const int one = 1;
    // The descriptor is not yet owned by `out`, so this path must close it itself.
    if (opt.reuse_addr && ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        close_socket(fd);
        return kErrSocket;
    }
    // O_RDWR alone is the whole flag set of a new socket, so passing it clears O_NONBLOCK and
    // hands back a blocking socket.
    const int flags_after = opt.keep_nonblocking ? kKeepFlags : O_RDWR;
    // Only a return of 1 means connected; any other result gives -3.
    if (connect_nonblocking(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr,
                            g_nConnectTimeout, flags_after) != 1) {
        return kErrConnect;  // the descriptor is closed
    }
    // Ownership passes to `out` only after a successful connect.
    out.reset(fd);
    return 0;
}

int connect_server_blocking(const char *server_ip, int port, Socket &out) {
    sockaddr_in addr;
    if (resolve_ipv4(server_ip, port, addr) != 0) return kErrServer;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kErrSocket;
    // Owned from here on, so the early returns below need no close of their own.
    out.reset(fd);
    const int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return kErrSocket;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0) {
        return kErrConnect;
    }
    return 0;
}

int start_legacy(wire::RequestKind kind, const SynthesisArgs &a, Socket &sock, Reached &reached) {
    if (int rc = connect_server_blocking(a.server_ip, a.port, sock)) return rc;
    // Set before the parameter checks, so a check failure still tells the caller that a connection
    // stands.
    reached = Reached::Connected;
    if (kind == wire::kKindStream) say("server connected\n");
    if (int rc = rules::legacy(a.text, a.text_len, a.spk_id, a.voice_format)) return rc;
    wire::HeaderRecord header;
    if (int rc = fill_legacy_header(kind, a, header)) return rc;

    const int fd = sock.get();
    // The mode byte goes out alone; reached moves to Sending only once it has gone, so a failed
    // mode byte leaves Connected.
    if (!send_byte(fd, wire::kModePlain)) return kErrTransfer;
    reached = Reached::Sending;
    // Exactly text_len bytes of text with no terminator added; text_legacy has refused a negative
    // length, so the size_t cast cannot wrap.
    const std::span<const unsigned char> payload{reinterpret_cast<const unsigned char *>(a.text),
                                                 static_cast<std::size_t>(a.text_len)};
    // Header and text go out as one gathered send; a zero-length text is an empty piece that
    // send_all drops.
    if (!send_all(fd, {header, payload})) return kErrTransfer;
    return 0;
}

int fill_effect(const EffectArgs &a, wire::Bytes rec) {
    namespace f = wire::effect;
    // Zeroing first is what leaves every byte no field covers at zero.
    std::fill(rec.begin(), rec.end(), 0);
    wire::put_byte(rec, f::kind, 0);
    // The directory name is optional: a null leaves its field zero, while a name that does not fit
    // is refused.
    if (a.dir_name != nullptr &&
        !wire::put_string(rec, f::dir_name, wire::bounded(a.dir_name, f::dir_name))) {
        return kErrName;
    }
    // Because of this order, an unfitting directory name is reported before a missing file name;
    // both give -8.
    if (a.file_name == nullptr) return kErrName;
    if (!wire::put_string(rec, f::file_name, wire::bounded(a.file_name, f::file_name)))
        return kErrName;
    if (a.effect_text != nullptr &&
        !wire::put_string(rec, f::effect_text, wire::bounded(a.effect_text, f::effect_text))) {
        return kErrName;
    }
    wire::put_decimal(rec, f::text_len, a.payload_len);  // any int fits 32 bytes
    if (!wire::put_decimal(rec, f::spk_id, a.spk_id)) return kErrSpeaker;
    if (!wire::put_decimal(rec, f::voice_format, a.voice_format)) return kErrVoiceFormat;
    wire::put_decimal(rec, f::effect_value, a.effect_value);  // any int fits 31 bytes
    return 0;
}

// The request calls' receive, bounded by the library-wide send/receive timeout.
bool recv_all(int fd, std::span<unsigned char> bytes) {
    return recv_all(fd, bytes, g_nSendReceiveTimeout);
}

}  // namespace tts
