// Parameter rules: one implementation behind both the exported validators and
// the checks the requests make, so the two agree value for value.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "wire.h"

namespace tts::rules {

// The codes a rule gives; the library checks that they are the public ones.
inline constexpr int kErrServer = -1;
inline constexpr int kErrText = -6;
inline constexpr int kErrVoiceFormat = -7;
inline constexpr int kErrName = -8;
inline constexpr int kErrSpeaker = -10;

// A set of voice formats as a bit mask: bit v for format v.
constexpr std::uint32_t format_set(std::initializer_list<int> values) {
    std::uint32_t mask = 0;
    for (const int v : values)
        mask |= std::uint32_t{1} << v;
    return mask;
}

// Every voice format there is: the set of the file requests and of the
// buffer requests with b_all 1 or 2. The library checks that it is the
// public list's.
inline constexpr std::uint32_t kEveryFormat = format_set({0, 1, 2, 3, 4, 5, 6, 10, 11, 12, 13, 17});

int text(const char *text, int text_len);         // 0, or -6
int text_legacy(const char *text, int text_len);  // 0, or -6: non-null, length >= 0
int server(const char *server_ip, int port);      // 0, or -1
int speaker(int spk_id);                          // 0, or -10
int voice_format(int voice_format, int b_all);    // 0, or -7: the set chosen by b_all
int voice_format_file(int voice_format);          // the widest set (file requests)
int voice_format_ssml(int voice_format);          // the raw-only set (SSML)
int voice_format_legacy(int voice_format);        // 0..20
// The rule for a request of `kind`: the widest set for files, the set of the
// delivery mode b_all for buffers, the raw-only set for SSML, the legacy rule
// (0..20) for streams; -7 for any other kind.
int voice_format_for(wire::RequestKind kind, int voice_format, int b_all);
int names(const char *dir_name, const char *file_name, int voice_format);  // 0, or -8
int text_format_speaker(int text_format, int spk_id);                      // 0, or -8

// Normalisations; they never fail. A negative volume, speed or pitch means
// "not given" and becomes 510, which travels halved as 255.
int text_format(int text_format);
int text_format_buffer(int text_format, int b_all);
int volume(int volume);
int speed(int speed);
int pitch(int pitch);
int dictionary(int dict_id, int spk_id);

// The legacy rule set, in its order: text (-6), speaker (-10), voice (-7).
int legacy(const char *text, int text_len, int spk_id, int voice_format);

}  // namespace tts::rules
