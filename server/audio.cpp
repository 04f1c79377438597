#include "audio.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace ttsd {

namespace {

constexpr double kPi = 3.14159265358979323846;

const std::vector<Format> kFormats = {
    {0, 16000, Encoding::Pcm16, Container::None, "16-bit PCM, 16 kHz"},
    {1, 16000, Encoding::Pcm16, Container::Wav, "WAV, 16-bit PCM, 16 kHz"},
    {2, 8000, Encoding::MuLaw, Container::None, "mu-law, 8 kHz"},
    {3, 8000, Encoding::ALaw, Container::None, "A-law, 8 kHz"},
    {4, 8000, Encoding::Pcm16, Container::None, "16-bit PCM, 8 kHz"},
    {5, 0, Encoding::Pcm16, Container::None, "16-bit PCM, engine rate"},
    {6, 8000, Encoding::Pcm16, Container::Wav, "WAV, 16-bit PCM, 8 kHz"},
    {10, 8000, Encoding::MuLaw, Container::Wav, "WAV, mu-law, 8 kHz"},
    {11, 8000, Encoding::ALaw, Container::Wav, "WAV, A-law, 8 kHz"},
    {12, 0, Encoding::Pcm16, Container::Wav, "WAV, 16-bit PCM, engine rate"},
    {13, 8000, Encoding::Pcm8, Container::None, "8-bit unsigned PCM, 8 kHz"},
    {17, 8000, Encoding::MuLaw, Container::Au, "AU, mu-law, 8 kHz"},
};

void put_le(std::vector<unsigned char> &out, std::uint32_t v, int n) {
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put_be(std::vector<unsigned char> &out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put_tag(std::vector<unsigned char> &out, const char *tag) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(tag[i]));
}

int segment(int value, const int *ends) {
    for (int i = 0; i < 8; ++i)
        if (value <= ends[i]) return i;
    return 8;
}

std::int16_t clamp16(double v) {
    const long r = std::lrint(v);
    return static_cast<std::int16_t>(std::clamp(r, -32768L, 32767L));
}

}  // namespace

const std::vector<Format> &formats() {
    return kFormats;
}

const Format *find_format(int voice_format) {
    for (const auto &f : kFormats)
        if (f.value == voice_format) return &f;
    return nullptr;
}

int bytes_per_sample(Encoding e) {
    return e == Encoding::Pcm16 ? 2 : 1;
}

std::size_t header_size(Container c) {
    switch (c) {
        case Container::Wav:
            return 44;
        case Container::Au:
            return 24;
        case Container::None:
            break;
    }
    return 0;
}

std::vector<unsigned char> make_header(const Format &f, int rate, std::uint32_t data_bytes) {
    std::vector<unsigned char> h;
    const auto bps = static_cast<std::uint32_t>(bytes_per_sample(f.encoding));
    if (f.container == Container::Wav) {
        const std::uint32_t riff = data_bytes > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu : data_bytes + 36;
        std::uint32_t tag = 1;
        if (f.encoding == Encoding::MuLaw) tag = 7;
        if (f.encoding == Encoding::ALaw) tag = 6;
        put_tag(h, "RIFF");
        put_le(h, riff, 4);
        put_tag(h, "WAVE");
        put_tag(h, "fmt ");
        put_le(h, 16, 4);
        put_le(h, tag, 2);
        put_le(h, 1, 2);  // mono
        put_le(h, static_cast<std::uint32_t>(rate), 4);
        put_le(h, static_cast<std::uint32_t>(rate) * bps, 4);
        put_le(h, bps, 2);
        put_le(h, f.encoding == Encoding::Pcm16 ? 16 : 8, 2);
        put_tag(h, "data");
        put_le(h, data_bytes, 4);
    } else if (f.container == Container::Au) {
        put_tag(h, ".snd");
        put_be(h, 24);
        put_be(h, data_bytes);
        put_be(h, 1);  // 8-bit G.711 mu-law
        put_be(h, static_cast<std::uint32_t>(rate));
        put_be(h, 1);
    }
    return h;
}

// G.711, on 14-bit (mu-law) and 13-bit (A-law) magnitudes of 16-bit samples.
unsigned char linear_to_ulaw(std::int16_t s) {
    static constexpr int kEnds[8] = {0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF, 0x1FFF};
    int pcm = s >> 2;
    int mask = 0xFF;
    if (pcm < 0) {
        pcm = -pcm;
        mask = 0x7F;
    }
    pcm = std::min(pcm, 8159) + (0x84 >> 2);
    const int seg = segment(pcm, kEnds);
    if (seg >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    return static_cast<unsigned char>(((seg << 4) | ((pcm >> (seg + 1)) & 0xF)) ^ mask);
}

std::int16_t ulaw_to_linear(unsigned char u) {
    const int v = ~u & 0xFF;
    int t = ((v & 0x0F) << 3) + 0x84;
    t <<= (v & 0x70) >> 4;
    return static_cast<std::int16_t>((v & 0x80) ? (0x84 - t) : (t - 0x84));
}

unsigned char linear_to_alaw(std::int16_t s) {
    static constexpr int kEnds[8] = {0x1F, 0x3F, 0x7F, 0xFF, 0x1FF, 0x3FF, 0x7FF, 0xFFF};
    int pcm = s >> 3;
    int mask = 0xD5;
    if (pcm < 0) {
        mask = 0x55;
        pcm = -pcm - 1;
    }
    const int seg = segment(pcm, kEnds);
    if (seg >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    int a = seg << 4;
    a |= seg < 2 ? (pcm >> 1) & 0x0F : (pcm >> seg) & 0x0F;
    return static_cast<unsigned char>(a ^ mask);
}

std::int16_t alaw_to_linear(unsigned char a) {
    const int v = a ^ 0x55;
    int t = (v & 0x0F) << 4;
    const int seg = (v & 0x70) >> 4;
    if (seg == 0) {
        t += 8;
    } else {
        t += 0x108;
        t <<= seg - 1;
    }
    return static_cast<std::int16_t>((v & 0x80) ? t : -t);
}

void encode(Encoding e, std::span<const std::int16_t> in, std::vector<unsigned char> &out) {
    switch (e) {
        case Encoding::Pcm16:
            for (const auto s : in) {
                const auto u = static_cast<std::uint16_t>(s);
                out.push_back(static_cast<unsigned char>(u & 0xFF));
                out.push_back(static_cast<unsigned char>(u >> 8));
            }
            break;
        case Encoding::MuLaw:
            for (const auto s : in)
                out.push_back(linear_to_ulaw(s));
            break;
        case Encoding::ALaw:
            for (const auto s : in)
                out.push_back(linear_to_alaw(s));
            break;
        case Encoding::Pcm8:
            for (const auto s : in)
                out.push_back(static_cast<unsigned char>((s >> 8) + 128));
            break;
    }
}

Resampler::Resampler(int in_rate, int out_rate) {
    if (in_rate <= 0 || out_rate <= 0 || in_rate == out_rate) {
        passthrough_ = true;
        return;
    }
    const int g = std::gcd(in_rate, out_rate);
    up_ = static_cast<std::uint64_t>(out_rate / g);
    down_ = static_cast<std::uint64_t>(in_rate / g);
    // Low-pass just below the lower of the two Nyquist frequencies, in units
    // of the input's Nyquist frequency; a Blackman-Harris window over 16 zero
    // crossings of the sinc on each side.
    const double cutoff = 0.95 * std::min(1.0, static_cast<double>(out_rate) / in_rate);
    half_ = static_cast<int>(std::ceil(16.0 / cutoff));
    const int width = 2 * half_;
    taps_.assign(up_ * static_cast<std::size_t>(width), 0.0f);
    for (std::uint64_t p = 0; p < up_; ++p) {
        const double frac = static_cast<double>(p) / static_cast<double>(up_);
        double sum = 0;
        std::vector<double> h(static_cast<std::size_t>(width));
        for (int j = 0; j < width; ++j) {
            const double t = (j - half_ + 1) - frac;  // distance from the output instant
            const double x = cutoff * t;
            const double sinc = std::abs(x) < 1e-12 ? 1.0 : std::sin(kPi * x) / (kPi * x);
            const double u = (t + half_) / (2.0 * half_);
            const double w = u <= 0 || u >= 1 ? 0.0
                                              : 0.35875 - 0.48829 * std::cos(2 * kPi * u) +
                                                    0.14128 * std::cos(4 * kPi * u) -
                                                    0.01168 * std::cos(6 * kPi * u);
            h[static_cast<std::size_t>(j)] = sinc * w;
            sum += sinc * w;
        }
        for (int j = 0; j < width; ++j)
            taps_[p * static_cast<std::size_t>(width) + static_cast<std::size_t>(j)] =
                static_cast<float>(h[static_cast<std::size_t>(j)] / sum);  // unity gain at DC
    }
}

void Resampler::push(std::span<const std::int16_t> in, std::vector<std::int16_t> &out) {
    if (passthrough_) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    hist_.insert(hist_.end(), in.begin(), in.end());
    in_count_ += in.size();
    produce(out, false);
}

void Resampler::flush(std::vector<std::int16_t> &out) {
    if (!passthrough_) produce(out, true);
}

void Resampler::produce(std::vector<std::int16_t> &out, bool final) {
    const auto width = static_cast<std::size_t>(2 * half_);
    const auto count = static_cast<std::int64_t>(in_count_);
    const auto base = static_cast<std::int64_t>(base_);
    for (;;) {
        const std::uint64_t num = next_out_ * down_;
        const auto i0 = static_cast<std::int64_t>(num / up_);
        const std::uint64_t phase = num % up_;
        if (final ? num >= in_count_ * up_ : i0 + half_ >= count) break;
        const float *t = &taps_[phase * width];
        double acc = 0;
        for (std::size_t j = 0; j < width; ++j) {
            const std::int64_t idx = i0 + static_cast<std::int64_t>(j) - half_ + 1;
            if (idx < base || idx >= count) continue;  // zero outside the signal
            acc += t[j] * hist_[static_cast<std::size_t>(idx - base)];
        }
        out.push_back(clamp16(acc));
        ++next_out_;
    }
    // Keep only the input the next output still needs.
    const auto next_i0 = static_cast<std::int64_t>(next_out_ * down_ / up_);
    const std::int64_t keep_from = std::max<std::int64_t>(base, next_i0 - half_ + 1);
    const auto drop = static_cast<std::size_t>(
        std::min<std::int64_t>(keep_from - base, static_cast<std::int64_t>(hist_.size())));
    if (drop > 0) {
        hist_.erase(hist_.begin(), hist_.begin() + static_cast<std::ptrdiff_t>(drop));
        base_ += drop;
    }
}

Encoder::Encoder(const Format &f, int engine_rate)
    : format_(f), rate_(f.rate == 0 ? engine_rate : f.rate), resampler_(engine_rate, rate_) {}

void Encoder::push(std::span<const std::int16_t> in, std::vector<unsigned char> &out) {
    scratch_.clear();
    resampler_.push(in, scratch_);
    encode(format_.encoding, scratch_, out);
}

void Encoder::flush(std::vector<unsigned char> &out) {
    scratch_.clear();
    resampler_.flush(scratch_);
    encode(format_.encoding, scratch_, out);
}

}  // namespace ttsd
