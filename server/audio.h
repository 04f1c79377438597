// Voice formats of the reference server: the public list of what each format
// value means (TTSAPI_VOICE_FORMATS in ttsapi.h) as the server's table, the
// sample-rate converter from the engine's rate, the sample codecs and the
// container headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ttsapi.h"

struct soxr;

namespace ttsd {

// The values are those of the public list.
enum class Encoding {
    Pcm16 = TTSAPI_ENCODING_PCM16,
    MuLaw = TTSAPI_ENCODING_MULAW,
    ALaw = TTSAPI_ENCODING_ALAW,
    Pcm8 = TTSAPI_ENCODING_PCM8,
};
enum class Container {
    None = TTSAPI_CONTAINER_NONE,
    Wav = TTSAPI_CONTAINER_WAV,
    Au = TTSAPI_CONTAINER_AU,
};

// A row of the public list of voice formats (TTSAPI_VOICE_FORMATS).
struct Format {
    int value;  // the wire's voice_format
    int rate;   // sample rate in Hz
    Encoding encoding;
    Container container;
    const char *name;
};

// The format with this wire value, or nullptr when there is none.
const Format *find_format(int voice_format);

constexpr int bytes_per_sample(Encoding e) {
    return e == Encoding::Pcm16 ? 2 : 1;
}
std::size_t header_size(Container c);

// The container header for `data_bytes` bytes of samples.
std::vector<unsigned char> make_header(const Format &f, std::uint32_t data_bytes);

// G.711 codecs and 8-bit unsigned PCM.
unsigned char linear_to_ulaw(std::int16_t s);
unsigned char linear_to_alaw(std::int16_t s);
std::int16_t ulaw_to_linear(unsigned char u);
std::int16_t alaw_to_linear(unsigned char a);

// Appends the samples in encoding `e` to `out`.
void encode(Encoding e, std::span<const std::int16_t> in, std::vector<unsigned char> &out);

// A streaming rate converter (libsoxr, "high quality": flat to 91.3 % of the
// lower Nyquist frequency, at least 120 dB of attenuation from it on, linear
// phase, no dither). The input goes to libsoxr in fixed blocks counted from the
// first sample, so feeding it in any split gives the same output, byte for
// byte, as feeding it whole.
class Resampler {
  public:
    Resampler(int in_rate, int out_rate);
    void push(std::span<const std::int16_t> in, std::vector<std::int16_t> &out);
    // Emits the remaining output: the output has ceil(n * out / in) samples for
    // n input samples.
    void flush(std::vector<std::int16_t> &out);

  private:
    struct SoxrDelete {
        void operator()(soxr *s) const;
    };
    // One block (or, on flush, the rest and the end: `in` null) through soxr.
    void process(const std::int16_t *in, std::size_t n, std::vector<std::int16_t> &out);

    std::unique_ptr<soxr, SoxrDelete> soxr_;  // null: same rate, passed through
    std::uint64_t in_rate_ = 1;
    std::uint64_t out_rate_ = 1;
    std::vector<std::int16_t> block_;  // input short of a whole block
    std::uint64_t in_count_ = 0;
    std::uint64_t out_count_ = 0;
};

// Turns engine samples into the bytes of one format, container header aside.
class Encoder {
  public:
    Encoder(const Format &f, int engine_rate);
    void push(std::span<const std::int16_t> in, std::vector<unsigned char> &out);
    void flush(std::vector<unsigned char> &out);

  private:
    Encoding encoding_;
    Resampler resampler_;
    std::vector<std::int16_t> scratch_;
};

}  // namespace ttsd
