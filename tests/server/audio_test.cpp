// The server's audio conversions: the rate converter and the G.711 codecs.
// The speech itself is checked end to end (tests/e2e).
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio.h"

namespace {

// The samples are sin(2*pi*hz*i/rate) scaled by the amplitude; 10000 leaves headroom below the
// int16 limit for gain above 1.
std::vector<std::int16_t> sine(double hz, int rate, int n, double amplitude = 10000) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        s[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return s;
}

// min() shortens the last piece; flush then emits what the converter still holds after the final
// push.
std::vector<std::int16_t> convert(const std::vector<std::int16_t> &in, int from, int to,
                                  std::size_t piece) {
    ttsd::Resampler r(from, to);
    std::vector<std::int16_t> out;
    for (std::size_t i = 0; i < in.size(); i += piece)
        r.push(std::span(in).subspan(i, std::min(piece, in.size() - i)), out);
    r.flush(out);
    return out;
}

// Amplitude of the middle half, away from the edges.
double peak(const std::vector<std::int16_t> &s) {
    // std::abs works on the int promotion, so -32768 yields 32768 without overflow.
    int p = 0;
    for (std::size_t i = s.size() / 4; i < s.size() * 3 / 4; ++i)
        p = std::max(p, std::abs(s[i]));
    return p;
}

// One second of tone at 22050 Hz; a gain near 1 below half the target rate, and under 1 % above
// it.
TEST(ServerResampler, KeepsThePassbandAndRemovesWhatCannotBeRepresented) {
    struct Case {
        int to;
        double hz;
        double min_gain, max_gain;
    };
    const Case cases[] = {
        {8000, 1000, 0.97, 1.03},                            // speech band: kept
        {8000, 3000, 0.95, 1.03},  {8000, 6000, 0.0, 0.01},  // above 4 kHz: would alias onto 2 kHz
        {8000, 9000, 0.0, 0.01},   {16000, 5000, 0.97, 1.03},
        {16000, 10000, 0.0, 0.01},  // above 8 kHz
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz to " + std::to_string(c.to));
        const auto out = convert(sine(c.hz, 22050, 22050), 22050, c.to, 22050);
        const double gain = peak(out) / 10000.0;
        EXPECT_GE(gain, c.min_gain);
        EXPECT_LE(gain, c.max_gain);
    }
}

TEST(ServerResampler, OutputLengthAndSplitsDoNotMatter) {
    const auto in = sine(440, 22050, 12345);
    const auto whole = convert(in, 22050, 8000, in.size());
    // 12345 * 8000 / 22050 is about 4478.9, so 4479 samples.
    EXPECT_EQ(whole.size(), (12345u * 8000 + 22049) / 22050);  // ceil(n * out / in)
    // Even one-sample pieces must match the whole, so the converter carries its state across push
    // calls.
    for (const std::size_t piece : {1u, 7u, 1103u, 4096u})
        EXPECT_EQ(convert(in, 22050, 8000, piece), whole) << "pieces of " << piece;
    EXPECT_EQ(convert(in, 22050, 22050, 100), in) << "same rate: untouched";
    EXPECT_TRUE(convert({}, 22050, 16000, 1).empty());
}

TEST(ServerG711, KnownCodesAndRoundTrip) {
    EXPECT_EQ(ttsd::linear_to_ulaw(0), 0xFF);
    EXPECT_EQ(ttsd::linear_to_ulaw(32767), 0x80);
    EXPECT_EQ(ttsd::linear_to_ulaw(-32768), 0x00);
    EXPECT_EQ(ttsd::linear_to_alaw(0), 0xD5);
    EXPECT_EQ(ttsd::linear_to_alaw(32767), 0xAA);
    EXPECT_EQ(ttsd::linear_to_alaw(-32768), 0x2A);
    // A step of 13 covers the whole int16 range in about 5000 values; at 32000 the tolerance is 16
    // + 2000.
    for (int v = -32768; v <= 32767; v += 13) {
        const auto s = static_cast<std::int16_t>(v);
        // The step of both laws grows with the magnitude: about 1/16 of it.
        const double tolerance = 16 + std::abs(v) / 16.0;
        EXPECT_NEAR(ttsd::ulaw_to_linear(ttsd::linear_to_ulaw(s)), v, tolerance) << v;
        EXPECT_NEAR(ttsd::alaw_to_linear(ttsd::linear_to_alaw(s)), v, tolerance) << v;
    }
}

}  // namespace
