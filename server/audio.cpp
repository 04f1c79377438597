/*
 * Converts the engine's 16-bit mono samples into the voice formats the server sends: a list of
 * formats, WAV and AU headers, G.711 mu-law and A-law, 8- and 16-bit PCM, and a soxr resampler. An
 * Encoder owns one Resampler and one encoding; each push resamples into a reused scratch buffer,
 * then encodes that buffer onto the caller's bytes. Call flush once, after the last push, so the
 * samples held in the resampler come out and the output length is made exact.
 */
#include "audio.h"

#include <algorithm>
#include <cmath>
#include <new>

#include <soxr.h>

namespace ttsd {

namespace {

// Turns each row of the shared format list into a Format; the bits column is dropped here because
// the encoding already fixes the sample size.
#define TTSD_FORMAT_ROW_(value, container, encoding, rate, bits, text) \
    {value, rate, static_cast<Encoding>(encoding), static_cast<Container>(container), text},
constexpr Format kFormats[] = {TTSAPI_VOICE_FORMATS(TTSD_FORMAT_ROW_)};
#undef TTSD_FORMAT_ROW_

// The codecs write the sample size the list gives.
#define TTSD_FORMAT_BITS_(value, container, encoding, rate, bits, text) \
    static_assert(bytes_per_sample(static_cast<Encoding>(encoding)) * 8 == (bits));
// Each row's bits must equal the sample size of its encoding, or the build stops.
TTSAPI_VOICE_FORMATS(TTSD_FORMAT_BITS_)
#undef TTSD_FORMAT_BITS_

void put_le(std::vector<unsigned char> &out, std::uint32_t v, int n) {
    // Little-endian, lowest byte first, n of the low bytes of v: put_le(h, 16, 2) appends 0x10
    // 0x00.
    for (int i = 0; i < n; ++i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// Big-endian, always four bytes, as the AU header needs.
void put_be(std::vector<unsigned char> &out, std::uint32_t v) {
    for (int i = 3; i >= 0; --i)
        out.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put_tag(std::vector<unsigned char> &out, const char *tag) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<unsigned char>(tag[i]));
}

// Index of the first end at or above value, or 8 when value is past every end: with the mu-law
// ends, 0x50 gives 1.
int segment(int value, const int *ends) {
    for (int i = 0; i < 8; ++i)
        if (value <= ends[i]) return i;
    return 8;
}

}  // namespace

// Linear search of the list; nullptr for a value no row carries.
const Format *find_format(int voice_format) {
    for (const auto &f : kFormats)
        if (f.value == voice_format) return &f;
    return nullptr;
}

// Byte counts of what make_header writes for each container; None has no header, so 0.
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

// Example: 16 kHz 16-bit PCM WAV with 1000 data bytes gives a RIFF size of 1036, a byte rate of
// 32000 and a block alignment of 2.
std::vector<unsigned char> make_header(const Format &f, std::uint32_t data_bytes) {
    std::vector<unsigned char> h;
    const auto rate = static_cast<std::uint32_t>(f.rate);
    const auto bps = static_cast<std::uint32_t>(bytes_per_sample(f.encoding));
    if (f.container == Container::Wav) {
        // The RIFF size is data plus the other 36 header bytes; it stops at 0xFFFFFFFF instead of
        // wrapping.
        const std::uint32_t riff = data_bytes > 0xFFFFFFFFu - 36 ? 0xFFFFFFFFu : data_bytes + 36;
        std::uint32_t tag = 1;
        if (f.encoding == Encoding::MuLaw) tag = 7;
        if (f.encoding == Encoding::ALaw) tag = 6;
        put_tag(h, "RIFF");
        put_le(h, riff, 4);
        put_tag(h, "WAVE");
        put_tag(h, "fmt ");
        // Length of the fmt chunk that follows: tag, channels, rate, byte rate, alignment and
        // bits.
        put_le(h, 16, 4);
        put_le(h, tag, 2);
        put_le(h, 1, 2);  // mono
        put_le(h, rate, 4);
        put_le(h, rate * bps, 4);
        put_le(h, bps, 2);
        put_le(h, f.encoding == Encoding::Pcm16 ? 16 : 8, 2);
        put_tag(h, "data");
        put_le(h, data_bytes, 4);
    } else if (f.container == Container::Au) {
        put_tag(h, ".snd");
        put_be(h, 24);
        put_be(h, data_bytes);
        put_be(h, 1);  // 8-bit G.711 mu-law
        put_be(h, rate);
        put_be(h, 1);
    }
    return h;
}

// G.711, on 14-bit (mu-law) and 13-bit (A-law) magnitudes of 16-bit samples.
unsigned char linear_to_ulaw(std::int16_t s) {
    // Upper ends of the eight segments; the segment index becomes the exponent bits of the code.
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
    // Decoding works on the inverted byte: low four bits are the mantissa, the next three the
    // segment, the top bit the sign.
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
        // One less than the negation, so s = -32768 (pcm -4096) becomes 4095 and stays inside the
        // last segment.
        pcm = -pcm - 1;
    }
    const int seg = segment(pcm, kEnds);
    if (seg >= 8) return static_cast<unsigned char>(0x7F ^ mask);
    int a = seg << 4;
    // Segments 0 and 1 share the same step, so both take the mantissa from the same shift.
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

// Appends to out without clearing it; each input sample adds one byte, or two for Pcm16.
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
        // Shifts to the top byte and offsets it to unsigned: -32768 becomes 0, 0 becomes 128,
        // 32767 becomes 255.
        case Encoding::Pcm8:
            for (const auto s : in)
                out.push_back(static_cast<unsigned char>((s >> 8) + 128));
            break;
    }
}

namespace {

// Input samples per call into soxr: short enough to keep the first audio
// prompt (12 ms of engine audio), long enough that the call costs little.
constexpr std::size_t kBlock = 256;

}  // namespace

void Resampler::SoxrDelete::operator()(soxr *s) const {
    soxr_delete(s);
}

Resampler::Resampler(int in_rate, int out_rate) {
    // With no soxr object the resampler passes samples through unchanged.
    if (in_rate <= 0 || out_rate <= 0 || in_rate == out_rate) return;
    in_rate_ = static_cast<std::uint64_t>(in_rate);
    out_rate_ = static_cast<std::uint64_t>(out_rate);
    const soxr_io_spec_t io = soxr_io_spec(SOXR_INT16_I, SOXR_INT16_I);
    soxr_io_spec_t plain = io;
    plain.flags |= SOXR_NO_DITHER;  // dither is random: the same input must give the same bytes
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_LINEAR_PHASE);
    const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
    soxr_error_t error = nullptr;
    soxr_.reset(soxr_create(in_rate, out_rate, 1, &error, &plain, &quality, &runtime));
    // A failed create is reported as an allocation failure.
    if (!soxr_ || error) throw std::bad_alloc();  // only fails for want of memory
    block_.reserve(kBlock);
}

// Feeds soxr only whole blocks of kBlock samples. Example: with 100 held and 500 pushed, 156
// complete the held block, the next 256 go as one block, and the last 88 are held for the next
// push.
void Resampler::push(std::span<const std::int16_t> in, std::vector<std::int16_t> &out) {
    if (!soxr_) {
        out.insert(out.end(), in.begin(), in.end());
        return;
    }
    in_count_ += in.size();
    if (!block_.empty()) {
        const std::size_t take = std::min(kBlock - block_.size(), in.size());
        block_.insert(block_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
        in = in.subspan(take);
        if (block_.size() < kBlock) return;
        process(block_.data(), kBlock, out);
        block_.clear();
    }
    while (in.size() >= kBlock) {
        process(in.data(), kBlock, out);
        in = in.subspan(kBlock);
    }
    block_.assign(in.begin(), in.end());
}

void Resampler::flush(std::vector<std::int16_t> &out) {
    if (!soxr_) return;
    // Samples from before this call are never trimmed.
    const std::size_t start = out.size();
    if (!block_.empty()) process(block_.data(), block_.size(), out);
    block_.clear();
    process(nullptr, 0, out);
    // Exactly ceil(n * out / in) samples: soxr's own count may differ by one.
    const std::uint64_t total = (in_count_ * out_rate_ + in_rate_ - 1) / in_rate_;
    // Example: 1000 samples at 22050 Hz to 16000 Hz give ceil(725.6) = 726; any surplus is cut, a
    // shortfall filled with silence.
    if (out_count_ > total) {
        const auto extra =
            std::min(static_cast<std::size_t>(out_count_ - total), out.size() - start);
        out.resize(out.size() - extra);
    } else {
        out.insert(out.end(), static_cast<std::size_t>(total - out_count_), 0);
    }
    out_count_ = total;
}

void Resampler::process(const std::int16_t *in, std::size_t n, std::vector<std::int16_t> &out) {
    // Room for this block's share and what soxr may still hold; it is called
    // again while it fills the room, so the room only sets the pace.
    const std::size_t room = n * out_rate_ / in_rate_ + kBlock;
    // Loops while soxr fills the whole room, since a full room may mean more output is waiting; on
    // a soxr error it keeps what was made and returns.
    for (;;) {
        const std::size_t at = out.size();
        out.resize(at + room);
        std::size_t used = 0;
        std::size_t made = 0;
        const soxr_error_t error =
            soxr_process(soxr_.get(), in, n, &used, out.data() + at, room, &made);
        out.resize(at + made);
        out_count_ += made;
        if (error) return;
        if (in) {
            in += used;
            n -= used;
        }
        // The flush call passes no input, so n stays 0 and the loop ends once soxr leaves room
        // unused.
        if (made < room && n == 0) return;
    }
}

Encoder::Encoder(const Format &f, int engine_rate)
    : encoding_(f.encoding), resampler_(engine_rate, f.rate) {}

// scratch_ is cleared first, so only this call's resampled samples are encoded.
void Encoder::push(std::span<const std::int16_t> in, std::vector<unsigned char> &out) {
    scratch_.clear();
    resampler_.push(in, scratch_);
    encode(encoding_, scratch_, out);
}

void Encoder::flush(std::vector<unsigned char> &out) {
    scratch_.clear();
    resampler_.flush(scratch_);
    encode(encoding_, scratch_, out);
}

}  // namespace ttsd
