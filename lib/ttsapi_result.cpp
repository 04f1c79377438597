// Result codes in words: names and texts of the library's own codes from the
// list in ttsapi.h, the meanings of the reference server's own codes, and
// "server result N" for every other value a signed byte holds, built at
// compile time so that every result is a static string.
#include <array>
#include <cstddef>

#include "result.h"
#include "ttsapi.h"

namespace {

constexpr int kLowest = -128;
constexpr int kHighest = 127;
constexpr const char kOutOfRange[] = "not a result code";

using ServerText = std::array<char, sizeof "server result -128">;

constexpr ServerText server_text(int code) {
    ServerText out{};
    std::size_t n = 0;
    for (const char *p = "server result "; *p != '\0'; ++p)
        out[n++] = *p;
    if (code < 0) out[n++] = '-';
    unsigned v = static_cast<unsigned>(code < 0 ? -code : code);
    char digits[3] = {};
    std::size_t d = 0;
    do {
        digits[d++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (d > 0)
        out[n++] = digits[--d];
    return out;  // zero-filled past the digits
}

constexpr auto kServerTexts = [] {
    std::array<ServerText, kHighest - kLowest + 1> all{};
    for (int code = kLowest; code <= kHighest; ++code)
        all[static_cast<std::size_t>(code - kLowest)] = server_text(code);
    return all;
}();

static_assert(kServerTexts[0][14] == '-' && kServerTexts[0][17] == '8' &&
              kServerTexts[0][18] == '\0');

// The codes the reference server adds to the library's (ttsd(1) lists them).
constexpr struct {
    int code;
    const char *text;
} kServerMeanings[] = {
    {-11,
     "The server refused the text: it is longer than the server allows "
     "(ttsd's --max-text)."},
    {-12,
     "The server's synthesis job failed (the engine failed, its process died, it ran out "
     "of time, or the client fell too far behind); the server's log says which."},
    {-13, "The server could not write the file."},
    {-16, "The server does not know the request kind."},
};

const char *other_code(int code) {
    if (code < kLowest || code > kHighest) return kOutOfRange;
    return kServerTexts[static_cast<std::size_t>(code - kLowest)].data();
}

}  // namespace

extern "C" {

TTSAPI_EXPORT const char *TTSResultName(int code) {
    switch (code) {
#define TTS_RESULT_NAME_(NAME, Name, value, text) \
    case (value):                                 \
        return #NAME;
        TTSAPI_RESULT_CODES(TTS_RESULT_NAME_)
#undef TTS_RESULT_NAME_
        default:
            return other_code(code);
    }
}

TTSAPI_EXPORT const char *TTSResultText(int code) {
    switch (code) {
#define TTS_RESULT_TEXT_(NAME, Name, value, text) \
    case (value):                                 \
        return text;
        TTSAPI_RESULT_CODES(TTS_RESULT_TEXT_)
#undef TTS_RESULT_TEXT_
        default:
            for (const auto &m : kServerMeanings)
                if (m.code == code) return m.text;
            return other_code(code);
    }
}

}  // extern "C"
