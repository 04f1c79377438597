// Containers and mark files shared by the programs that turn an exchange's
// records into files or streams: the WAV and AU headers of the raw voice
// formats (with the "unknown length" sizes a stream announces) and the marks
// of an SSML exchange as WebVTT cues.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ttsapi.hpp"

namespace tts::media {

// How the samples of a raw voice format are described in a container header.
struct WavFormat {
    int voice_format;
    std::uint16_t tag;  // 1 PCM, 6 A-law, 7 mu-law
    std::uint32_t rate;
    std::uint16_t bits;
};

// The raw formats of the library's list (TTSAPI_VOICE_FORMATS: no container)
// but 8-bit unsigned PCM: 0, 2, 3, 4 and 5, in ascending order.
std::span<const WavFormat> raw_formats();
// The raw format with this value; nullptr for any other.
const WavFormat *find_format(int voice_format);

// The size a streamed header gives for "unknown" (players read to the end).
inline constexpr std::uint32_t kUnknownSize = 0xFFFFFFFF;

// Whole milliseconds (rounded down) of audio in `bytes` bytes of samples.
std::uint64_t audio_ms(const WavFormat &f, std::uint64_t bytes);

// The WAV header for `data_bytes` bytes of samples, or for a stream of
// unknown length. PCM has the plain 16-byte format chunk; the companded
// formats carry the extension size and a fact chunk, as non-PCM requires.
std::vector<unsigned char> wav_header(const WavFormat &f, std::uint64_t data_bytes, bool stream);

// The 24-byte AU header of a stream of unknown length in format `f`
// (mu-law, A-law or 16-bit PCM; samples big-endian, as AU requires).
std::vector<unsigned char> au_header(const WavFormat &f);

// The marks as WebVTT: a cue from each mark to the next later one, the last
// to `audio_ms` (the length of the audio); names as cue text without markup.
std::string webvtt(const std::vector<mark> &marks, long long audio_ms);

}  // namespace tts::media
