/*
 * Turns the library's voice-format list into container descriptions and writes WAV and AU headers
 * and WebVTT mark files. The list macro is expanded into rows at compile time. The rows with no
 * container, less 8-bit unsigned PCM, are copied into kFormats, which raw_formats and find_format
 * expose. The WAV writer appends fields little-endian and the AU writer big-endian; webvtt turns
 * each mark into a timed cue.
 */
#include "media.h"

#include <array>
#include <cstdio>

namespace tts::media {
namespace {

constexpr std::uint16_t wav_tag(int encoding) {
    // Any encoding other than mu-law and A-law, 8-bit PCM included, gets tag 1.
    return encoding == TTSAPI_ENCODING_MULAW ? 7 : encoding == TTSAPI_ENCODING_ALAW ? 6 : 1;
}

// The list's rows as container headers describe them. A raw row has no
// container; 8-bit unsigned PCM (13) is left out, as AU has no unsigned
// encoding.
struct Row {
    WavFormat wav;
    bool raw;
};
// The row's value, rate and bits fill the WavFormat, and the text argument is not used.
#define TTS_MEDIA_ROW_(value, container, encoding, rate, bits, text) \
    {{value, wav_tag(encoding), rate, bits},                         \
     (container) == TTSAPI_CONTAINER_NONE && (encoding) != TTSAPI_ENCODING_PCM8},
constexpr Row kRows[] = {TTSAPI_VOICE_FORMATS(TTS_MEDIA_ROW_)};
#undef TTS_MEDIA_ROW_

// The count is taken at compile time so that kFormats is sized to exactly the raw rows.
constexpr std::size_t raw_count() {
    std::size_t n = 0;
    for (const Row &r : kRows)
        n += r.raw ? 1 : 0;
    return n;
}

// The raw rows, in the list's order.
constexpr auto kFormats = [] {
    std::array<WavFormat, raw_count()> raw{};
    std::size_t n = 0;
    for (const Row &r : kRows)
        if (r.raw) raw[n++] = r.wav;
    return raw;
}();

void put16(std::vector<unsigned char> &out, std::uint16_t v) {
    out.push_back(static_cast<unsigned char>(v & 0xFF));
    out.push_back(static_cast<unsigned char>(v >> 8));
}
void put32(std::vector<unsigned char> &out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}
void put32be(std::vector<unsigned char> &out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<unsigned char>((v >> (8 * i)) & 0xFF));
}
void put_tag(std::vector<unsigned char> &out, const char *tag) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(tag[i]));
}

// A name as cue text: no markup, no line breaks (a blank line ends a cue).
std::string cue_text(const std::string &name) {
    std::string out;
    for (const char c : name) {
        if (c == '&') {
            out += "&amp;";
        } else if (c == '<') {
            out += "&lt;";
        } else if (c == '>') {
            out += "&gt;";
        } else if (c == '\n' || c == '\r') {
            out += ' ';
        } else {
            out += c;
        }
    }
    return out;
}

std::string timestamp(long long ms) {
    char buf[32];
    // 3723004 ms prints as 01:02:03.004.
    std::snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld.%03lld", ms / 3600000, ms / 60000 % 60,
                  ms / 1000 % 60, ms % 1000);
    return buf;
}

}  // namespace

std::span<const WavFormat> raw_formats() {
    return kFormats;
}

const WavFormat *find_format(int voice_format) {
    for (const auto &f : kFormats)
        if (f.voice_format == voice_format) return &f;
    return nullptr;
}

std::uint64_t audio_ms(const WavFormat &f, std::uint64_t bytes) {
    // At 16000 Hz with 16-bit samples, 32000 bytes make a second, so 48000 bytes give 1500 ms.
    const std::uint64_t per_second = std::uint64_t{f.rate} * (f.bits / 8u);  // 8 or 16 bits
    return bytes * 1000 / per_second;
}

std::vector<unsigned char> wav_header(const WavFormat &f, std::uint64_t data_bytes, bool stream) {
    const bool pcm = f.tag == 1;
    const std::uint32_t fmt_size = pcm ? 16 : 18;
    // The header is 44 bytes for PCM and 58 for the companded formats, which carry a 2-byte
    // extension size and a 12-byte fact chunk.
    const std::uint64_t header = 12 + 8 + fmt_size + (pcm ? 0 : 12) + 8;
    // The RIFF size excludes its first 8 bytes and counts a pad byte for odd data: PCM with 1001
    // data bytes gives 36 + 1001 + 1 = 1038.
    const std::uint64_t riff = header - 8 + data_bytes + (data_bytes & 1);
    auto size32 = [stream](std::uint64_t v) {
        // A stream, or a size beyond 32 bits, gets kUnknownSize.
        return stream || v > kUnknownSize ? kUnknownSize : static_cast<std::uint32_t>(v);
    };
    // The audio is mono, so a block is one sample: 2 bytes for 16-bit and 1 for 8-bit. The byte
    // rate is the sample rate times this.
    const std::uint16_t align = f.bits / 8;
    std::vector<unsigned char> out;
    put_tag(out, "RIFF");
    put32(out, size32(riff));
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put32(out, fmt_size);
    put16(out, f.tag);
    put16(out, 1);  // mono
    put32(out, f.rate);
    put32(out, f.rate * align);
    put16(out, align);
    put16(out, f.bits);
    if (!pcm) {
        put16(out, 0);  // no extension
        put_tag(out, "fact");
        put32(out, 4);
        put32(out, size32(data_bytes / align));  // samples per channel
    }
    put_tag(out, "data");
    put32(out, size32(data_bytes));
    return out;
}

std::vector<unsigned char> au_header(const WavFormat &f) {
    // Encodings: 1 mu-law, 27 A-law, 3 16-bit linear PCM.
    const std::uint32_t encoding = f.tag == 7 ? 1 : f.tag == 6 ? 27 : 3;
    std::vector<unsigned char> out;
    put_tag(out, ".snd");
    // The header is six 4-byte words, so the samples start at byte 24.
    put32be(out, 24);  // data offset
    put32be(out, kUnknownSize);
    put32be(out, encoding);
    put32be(out, f.rate);
    put32be(out, 1);  // mono
    return out;
}

std::string webvtt(const std::vector<mark> &marks, long long audio_ms) {
    std::string out = "WEBVTT\n";
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const long long start = marks[i].value1 < 0 ? 0 : marks[i].value1;
        long long end = audio_ms;
        // The cue ends at the first mark with a strictly later time. Marks at 0, 0 and 500 with
        // 1200 ms of audio give cues of 0 to 500, 0 to 500 and 500 to 1200.
        for (std::size_t j = i + 1; j < marks.size(); ++j) {
            if (marks[j].value1 > start) {
                end = marks[j].value1;
                break;
            }
        }
        if (end <= start) end = start + 1;  // a cue must end after it starts
        out += "\n" + timestamp(start) + " --> " + timestamp(end) + "\n" + cue_text(marks[i].name) +
               "\n";
    }
    return out;
}

}  // namespace tts::media
