#include "request.h"

#include "rules.h"

namespace tts {

namespace {

int check_voice_format(Service service, const SynthesisArgs &a) {
    switch (service) {
        case Service::File:
            return rules::voice_format_file(a.voice_format);
        case Service::Buffer:
            return rules::voice_format(a.voice_format, a.b_all);
        case Service::Ssml:
            return rules::voice_format_ssml(a.voice_format);
    }
    return 0;
}

unsigned half(int normalised) {
    return static_cast<unsigned>(normalised) / 2;
}

}  // namespace

int prepare_synthesis(Service service, const SynthesisArgs &a, wire::RequestHeader &out) {
    if (int rc = rules::text(a.text, a.text_len)) return rc;
    if (int rc = rules::server(a.server_ip, a.port)) return rc;
    if (int rc = rules::speaker(a.spk_id)) return rc;
    if (int rc = check_voice_format(service, a)) return rc;
    if (service == Service::File) {
        if (int rc = rules::names(a.dir_name, a.file_name, a.voice_format)) return rc;
    }
    if (service != Service::Ssml) {
        if (int rc = rules::text_format_speaker(a.text_format, a.spk_id)) return rc;
    }

    wire::RequestHeader h;
    switch (service) {
        case Service::File:
            h.kind = wire::kKindFile;
            h.dir_name = a.dir_name != nullptr ? a.dir_name : "";
            h.file_name = a.file_name;
            h.text_format = static_cast<unsigned>(rules::text_format(a.text_format));
            break;
        case Service::Buffer:
            h.kind = wire::kKindBuffer;
            h.text_format =
                static_cast<unsigned>(rules::text_format_buffer(a.text_format, a.b_all));
            h.b_all = static_cast<unsigned>(a.b_all);
            break;
        case Service::Ssml:
            h.kind = wire::kKindSsml;
            h.text_format = 1;
            break;
    }
    h.text_len = a.text_len;
    h.spk_id = a.spk_id;
    h.voice_format = static_cast<unsigned>(a.voice_format);
    h.dict_id = static_cast<unsigned>(rules::dictionary(a.dict_id, a.spk_id));
    h.volume = half(rules::volume(a.volume));
    h.speed = half(rules::speed(a.speed));
    h.pitch = half(rules::pitch(a.pitch));
    out = h;
    return 0;
}

}  // namespace tts
