// Pieces shared by the request calls: the connection under the library's
// timeouts; the arguments, checks and header of a synthesis request; the
// start of a legacy request.
#pragma once

#include <span>

#include "rdwrn.h"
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

// The legacy requests' connection sequence: resolve (-1), socket and SO_REUSEADDR (-2),
// then a plain blocking connect (-3). The socket stays in `out` on -3, so the
// caller's failure path closes it.
int connect_server_blocking(const char *server_ip, int port, Socket &out);

// Exactly bytes.size() bytes, each piece awaited for at most
// g_nSendReceiveTimeout seconds.
bool recv_all(int fd, std::span<unsigned char> bytes);

// What a synthesis call tunes besides the speaker and the format; the
// defaults are what the calls without these parameters send.
struct Tuning {
    int text_format = 0;
    int volume = -1;
    int speed = -1;
    int pitch = -1;
    int dict_id = 0;
};

struct SynthesisArgs {
    const char *server_ip = nullptr;
    int port = 0;
    const char *text = nullptr;
    int text_len = 0;
    int spk_id = 0;
    int voice_format = 0;
    Tuning tuning;
    const char *dir_name = nullptr;   // file requests
    const char *file_name = nullptr;  // file requests
    int b_all = 0;                    // buffer requests: the delivery mode

    SynthesisArgs &naming(const char *dir, const char *file) {
        dir_name = dir;
        file_name = file;
        return *this;
    }
    SynthesisArgs &delivering(int all) {
        b_all = all;
        return *this;
    }
};

// The one place a call's parameters become a request's arguments: those
// every synthesis call takes, in the order the calls take them; file names
// and the delivery mode are added by naming() and delivering().
SynthesisArgs synthesis_args(const char *server_ip, int port, const char *text, int text_len,
                             int spk_id, int voice_format, const Tuning &tuning = {});

// Runs the checks of a file, buffer or SSML request in their order (the first
// failure decides the code) and, when all pass, fills `out` with the
// normalised values. Returns 0 or the failing code.
int prepare_synthesis(wire::RequestKind kind, const SynthesisArgs &args, wire::RequestHeader &out);

// How far a legacy request got before it ended; the stream request's failure
// path depends on it.
enum class Reached {
    Nothing,    // no connection
    Connected,  // connected, nothing sent yet
    Sending,    // the session-mode byte went out
};

// The start of a legacy request: connect, check the parameters, then send the
// session-mode byte, the header and the payload. The checks cost a
// connection: they are made only once it stands. Returns 0 or the failing
// code; `reached` tells how far it got.
int start_legacy(wire::RequestKind kind, const SynthesisArgs &args, Socket &sock, Reached &reached);

// A line on stdout, flushed at once: the legacy stream request's progress.
void say(const char *line);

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
