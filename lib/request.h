// Pieces shared by the request calls: the checks and header of a synthesis
// request.
#pragma once

#include "wire.h"

namespace tts {

enum class Service { File, Buffer, Ssml };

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
int prepare_synthesis(Service service, const SynthesisArgs &args, wire::RequestHeader &out);

}  // namespace tts
