// Voice formats of the reference server: the table of what each format value
// means, the sample-rate converter from the engine's rate, the sample codecs
// and the container headers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace ttsd {

enum class Encoding { Pcm16, MuLaw, ALaw, Pcm8 };
enum class Container { None, Wav, Au };

struct Format {
    int value;  // the wire's voice_format
    int rate;   // output sample rate in Hz; 0: the engine's own rate
    Encoding encoding;
    Container container;
    const char *name;
};

// The format with this wire value, or nullptr when the server has none.
const Format *find_format(int voice_format);
const std::vector<Format> &formats();

int bytes_per_sample(Encoding e);
std::size_t header_size(Container c);

// The container header for `data_bytes` bytes of samples.
std::vector<unsigned char> make_header(const Format &f, int rate, std::uint32_t data_bytes);

// G.711 codecs and 8-bit unsigned PCM.
unsigned char linear_to_ulaw(std::int16_t s);
unsigned char linear_to_alaw(std::int16_t s);
std::int16_t ulaw_to_linear(unsigned char u);
std::int16_t alaw_to_linear(unsigned char a);

// Appends the samples in encoding `e` to `out`.
void encode(Encoding e, std::span<const std::int16_t> in, std::vector<unsigned char> &out);

// A streaming windowed-sinc rate converter for rational ratios (polyphase).
// Feeding the input in any split gives the same output as feeding it whole.
class Resampler {
  public:
    Resampler(int in_rate, int out_rate);
    void push(std::span<const std::int16_t> in, std::vector<std::int16_t> &out);
    // Emits the remaining output: the output has ceil(n * out / in) samples for
    // n input samples.
    void flush(std::vector<std::int16_t> &out);

  private:
    void produce(std::vector<std::int16_t> &out, bool final);

    bool passthrough_ = false;
    std::uint64_t up_ = 1;     // L: output rate / gcd
    std::uint64_t down_ = 1;   // M: input rate / gcd
    int half_ = 0;             // taps on each side of the centre
    std::vector<float> taps_;  // up_ phases of 2 * half_ taps
    std::vector<float> hist_;  // input samples from absolute index base_
    std::uint64_t base_ = 0;
    std::uint64_t in_count_ = 0;
    std::uint64_t next_out_ = 0;
};

// Turns engine samples into the bytes of one format, container header aside.
class Encoder {
  public:
    Encoder(const Format &f, int engine_rate);
    void push(std::span<const std::int16_t> in, std::vector<unsigned char> &out);
    void flush(std::vector<unsigned char> &out);
    int rate() const { return rate_; }
    int sample_bytes() const { return bytes_per_sample(format_.encoding); }

  private:
    Format format_;
    int rate_;
    Resampler resampler_;
    std::vector<std::int16_t> scratch_;
};

}  // namespace ttsd
