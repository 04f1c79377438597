// Pieces shared by the request calls: the connection under the library's
// timeouts, and the checks and header of a synthesis request.
#pragma once

#include <span>

#include "descriptor.h"
#include "wire.h"

namespace tts {

struct ConnectOptions {
    bool reuse_addr = false;  // set SO_REUSEADDR before connecting
    // Leave the connected socket non-blocking. For a socket that never leaves
    // the request (file, status, load, effect): every transfer here waits
    // with ppoll anyway, so switching back to blocking mode would be a wasted
    // system call. A buffer exchange hands its socket to the caller blocking,
    // as documented.
    bool keep_nonblocking = false;
};

// The connection sequence: resolve (-1), socket (-2; with reuse_addr also
// when SO_REUSEADDR is refused), ConnectTimeout with g_nConnectTimeout (-3).
// On success returns 0 and `out` owns the socket.
int connect_server(const char *server_ip, int port, Socket &out, ConnectOptions opt = {});

// The older connection sequence: resolve (-1), socket and SO_REUSEADDR (-2),
// then a plain blocking connect (-3). The socket stays in `out` on -3, so the
// caller's failure path closes it.
int connect_server_blocking(const char *server_ip, int port, Socket &out);

// Exactly bytes.size() bytes, each piece awaited for at most
// g_nSendReceiveTimeout seconds.
bool recv_all(int fd, std::span<unsigned char> bytes);

struct SynthesisArgs {
    const char *server_ip = nullptr;
    int port = 0;
    const char *text = nullptr;
    int text_len = 0;
    const char *dir_name = nullptr;
    const char *file_name = nullptr;
    int spk_id = 0;
    int voice_format = 0;
    int text_format = 0;
    int volume = -1;
    int speed = -1;
    int pitch = -1;
    int dict_id = 0;
    int b_all = 0;
};

// Runs the checks of a file, buffer or SSML request in their order (the first
// failure decides the code) and, when all pass, fills `out` with the
// normalised values. Returns 0 or the failing code.
int prepare_synthesis(wire::RequestKind kind, const SynthesisArgs &args, wire::RequestHeader &out);

struct EffectArgs {
    int payload_len;
    const char *dir_name;
    const char *file_name;
    const char *effect_text;
    int spk_id;
    int voice_format;
    int effect_value;
};

// Fills the effect record in its documented order. Every field is refused,
// not cut, when its text and NUL do not fit: -8 for the strings (and a
// missing file name), -10 for the speaker, -7 for the voice format. Bytes no
// field covers stay zero.
int fill_effect(const EffectArgs &a, wire::Bytes rec);

}  // namespace tts
