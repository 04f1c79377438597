/*
 * Implements the parameter rules: checks that return 0 or a negative code, and normalisations that
 * clamp or default a value and never fail. Voice-format checks test membership in a 32-bit mask
 * whose set is chosen by the request kind and, for buffers, by the delivery mode. Name checks
 * bound the length and refuse listed characters, with slashes and, for voice format 17,
 * parentheses treated specially. legacy runs the looser legacy checks in their order.
 */
#include "rules.h"

#include <cstdint>
#include <cstring>

namespace tts::rules {

namespace {

// Voice-format sets by delivery mode (kEveryFormat for bAll 1 and 2). The
// comparisons are unsigned, so no set holds a negative value.
constexpr uint32_t kPushRaw = format_set({0, 2, 3, 4, 5});  // bAll 0
constexpr uint32_t kStreamRaw = format_set({0, 2, 3, 4});   // bAll 3
static_assert((kPushRaw & ~kEveryFormat) == 0 && (kStreamRaw & ~kEveryFormat) == 0);

// Casting to unsigned turns a negative value huge, so v < 32 refuses it and keeps the shift
// defined: -1 gives false, while 5 in kPushRaw gives true.
bool in_set(uint32_t set, int value) {
    const auto v = static_cast<unsigned>(value);
    return v < 32 && (set >> v & 1u) != 0;
}

constexpr int kMaxName = 127;
constexpr int kNotGiven = 510;

// The listed punctuation and control characters are always refused; slashes only in file names;
// parentheses only when no_parens is set.
bool forbidden(unsigned char c, bool is_file, bool no_parens) {
    switch (c) {
        case ':':
        case '*':
        case '?':
        case '"':
        case '<':
        case '>':
        case '|':
        case '\t':
        case '\n':
        case '\r':
            return true;
        case '/':
        case '\\':
            return is_file;
        case '(':
        case ')':
            return no_parens;
        default:
            return false;
    }
}

bool clean(const char *name, std::size_t len, bool is_file, bool no_parens) {
    for (std::size_t i = 0; i < len; ++i) {
        if (forbidden(static_cast<unsigned char>(name[i]), is_file, no_parens)) return false;
    }
    return true;
}

}  // namespace

// The check reads up to text_len bytes, so the caller must supply that many; "abc" with length 4
// fails on its terminator, while length 3 passes.
int text(const char *text, int text_len) {
    if (text == nullptr || text[0] == '\0' || text_len <= 0) return kErrText;
    // Every one of the text_len bytes must come before the first NUL.
    if (std::memchr(text, 0, static_cast<std::size_t>(text_len)) != nullptr) return kErrText;
    return 0;
}

// Looser than text(): an empty text and a length of 0 both pass.
int text_legacy(const char *text, int text_len) {
    return text == nullptr || text_len < 0 ? kErrText : 0;
}

int server(const char *server_ip, int port) {
    if (server_ip == nullptr || server_ip[0] == '\0') return kErrServer;
    if (port < 1 || port > 65535) return kErrServer;
    return 0;
}

int speaker(int spk_id) {
    // The unsigned comparison also catches negatives, so only 0..600 pass; -1 gives -10.
    return static_cast<unsigned>(spk_id) > 600u ? kErrSpeaker : 0;
}

// A b_all outside 0..3 leaves the set empty, so every format is refused with -7.
int voice_format(int voice_format, int b_all) {
    uint32_t set = 0;
    switch (b_all) {
        case 0:
            set = kPushRaw;
            break;
        case 1:
        case 2:
            set = kEveryFormat;
            break;
        case 3:
            set = kStreamRaw;
            break;
        default:
            break;
    }
    return in_set(set, voice_format) ? 0 : kErrVoiceFormat;
}

int voice_format_file(int vf) {
    return in_set(kEveryFormat, vf) ? 0 : kErrVoiceFormat;
}
int voice_format_ssml(int vf) {
    return in_set(kStreamRaw, vf) ? 0 : kErrVoiceFormat;
}
int voice_format_legacy(int vf) {
    // The same unsigned trick accepts exactly 0..20.
    return static_cast<unsigned>(vf) > 20u ? kErrVoiceFormat : 0;
}

int voice_format_for(wire::RequestKind kind, int vf, int b_all) {
    switch (kind) {
        case wire::kKindFile:
            return voice_format_file(vf);
        case wire::kKindBuffer:
            return voice_format(vf, b_all);
        case wire::kKindSsml:
            return voice_format_ssml(vf);
        case wire::kKindStream:
            return voice_format_legacy(vf);
    }
    // Reached only for a kind value outside the four handled ones.
    return kErrVoiceFormat;
}

int names(const char *dir_name, const char *file_name, int voice_format) {
    const bool no_parens = voice_format == 17;
    if (dir_name != nullptr && dir_name[0] != '\0') {
        // strnlen stops at 128, so a long name is never scanned further, and a result of 128 means
        // too long.
        const std::size_t len = strnlen(dir_name, kMaxName + 1);
        if (len > kMaxName) return kErrName;
        // A non-empty directory name has len >= 1 here, so len - 1 is in range; leading and
        // trailing spaces are refused.
        if (dir_name[0] == ' ' || dir_name[len - 1] == ' ') return kErrName;
        if (!clean(dir_name, len, false, no_parens)) return kErrName;
    }
    if (file_name == nullptr) return kErrName;
    const std::size_t len = strnlen(file_name, kMaxName + 1);
    // The file name is required and must be 1..127 characters.
    if (len < 1 || len > kMaxName) return kErrName;
    if (!clean(file_name, len, true, no_parens)) return kErrName;
    return 0;
}

int text_format_speaker(int text_format, int spk_id) {
    // Text format 4 is allowed only with speakers 300..399; speaker 250 with format 4 gives -8.
    return text_format == 4 && (spk_id < 300 || spk_id > 399) ? kErrName : 0;
}

int text_format(int text_format) {
    // An out-of-range text format becomes 0 rather than an error.
    return text_format < 0 || text_format > 4 ? 0 : text_format;
}

int text_format_buffer(int tf, int b_all) {
    tf = text_format(tf);
    return tf == 1 && b_all != 1 ? 0 : tf;
}

int volume(int volume) {
    if (volume < 0) return kNotGiven;
    // Volume is clamped to 0..500; a given 0 stays 0.
    return volume > 500 ? 500 : volume;
}

int speed(int speed) {
    if (speed < 0) return kNotGiven;
    // Any given speed below 50, including 0, becomes 50; anything above 400 becomes 400.
    if (speed < 50) return 50;
    return speed > 400 ? 400 : speed;
}

int pitch(int pitch) {
    if (pitch < 0) return kNotGiven;
    // Pitch is clamped to 50..200 the same way; for example, 20 becomes 50.
    if (pitch < 50) return 50;
    return pitch > 200 ? 200 : pitch;
}

int dictionary(int dict_id, int spk_id) {
    // Ids 0..100 are kept; anything else becomes spk_id / 100, so speaker 412 maps to 4.
    return dict_id >= 0 && dict_id <= 100 ? dict_id : spk_id / 100;
}

int legacy(const char *text, int text_len, int spk_id, int vf) {
    if (int rc = text_legacy(text, text_len)) return rc;
    if (int rc = speaker(spk_id)) return rc;
    return voice_format_legacy(vf);
}

}  // namespace tts::rules
