// The server's audio conversions: the rate converter, the G.711 codecs and
// the document scan for marks. The speech itself is checked end to end.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "audio.h"
#include "engine.h"

namespace {

std::vector<std::int16_t> sine(double hz, int rate, int n, double amplitude = 10000) {
    std::vector<std::int16_t> s(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        s[static_cast<std::size_t>(i)] =
            static_cast<std::int16_t>(amplitude * std::sin(2 * M_PI * hz * i / rate));
    return s;
}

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
    int p = 0;
    for (std::size_t i = s.size() / 4; i < s.size() * 3 / 4; ++i)
        p = std::max(p, std::abs(s[i]));
    return p;
}

// The converter keeps at least 91 % of the lower Nyquist frequency flat and
// removes whatever lies above that frequency, which would otherwise alias.
TEST(ServerResampler, KeepsThePassbandAndRemovesWhatCannotBeRepresented) {
    struct Case {
        int to;
        double hz;
        double min_gain, max_gain;
    };
    const Case cases[] = {
        {8000, 1000, 0.99, 1.01},   {8000, 3600, 0.99, 1.01},   // 90 % of 4 kHz: kept
        {8000, 4200, 0.0, 0.001},   {8000, 6000, 0.0, 0.001},   // would alias onto 3.8, 2 kHz
        {8000, 9000, 0.0, 0.001},   {16000, 5000, 0.99, 1.01},  //
        {16000, 7200, 0.99, 1.01},  {16000, 8400, 0.0, 0.001},  // 105 % of 8 kHz
        {16000, 10000, 0.0, 0.001},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.hz) + " Hz to " + std::to_string(c.to));
        const auto out = convert(sine(c.hz, 22050, 22050), 22050, c.to, 22050);
        const double gain = peak(out) / 10000.0;
        EXPECT_GE(gain, c.min_gain);
        EXPECT_LE(gain, c.max_gain);
    }
}

// Identical requests give identical bytes whatever pieces the engine hands
// over, so the output may not depend on where the input was split.
TEST(ServerResampler, OutputLengthAndSplitsDoNotMatter) {
    const auto in = sine(440, 22050, 12345);
    for (const int to : {8000, 16000}) {
        SCOPED_TRACE(to);
        const auto whole = convert(in, 22050, to, in.size());
        EXPECT_EQ(whole.size(), (12345u * static_cast<unsigned>(to) + 22049) / 22050);
        for (const std::size_t piece : {1u, 7u, 255u, 256u, 257u, 1103u, 4096u})
            EXPECT_EQ(convert(in, 22050, to, piece), whole) << "pieces of " << piece;
        // Uneven pieces, as the engine hands them over.
        ttsd::Resampler r(22050, to);
        std::vector<std::int16_t> out;
        for (std::size_t i = 0, k = 0; i < in.size(); ++k) {
            const std::size_t n = std::min<std::size_t>(1 + (k * 97) % 600, in.size() - i);
            r.push(std::span(in).subspan(i, n), out);
            i += n;
        }
        r.flush(out);
        EXPECT_EQ(out, whole) << "uneven pieces";
    }
    // ceil(n * out / in) for every short length, whole blocks and remainders.
    for (int n = 0; n <= 600; ++n) {
        const std::vector<std::int16_t> s(static_cast<std::size_t>(n), 1000);
        ASSERT_EQ(convert(s, 22050, 16000, 64).size(),
                  (static_cast<unsigned>(n) * 16000 + 22049) / 22050)
            << n;
        ASSERT_EQ(convert(s, 22050, 8000, 64).size(),
                  (static_cast<unsigned>(n) * 8000 + 22049) / 22050)
            << n;
    }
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
    for (int v = -32768; v <= 32767; v += 13) {
        const auto s = static_cast<std::int16_t>(v);
        // The step of both laws grows with the magnitude: about 1/16 of it.
        const double tolerance = 16 + std::abs(v) / 16.0;
        EXPECT_NEAR(ttsd::ulaw_to_linear(ttsd::linear_to_ulaw(s)), v, tolerance) << v;
        EXPECT_NEAR(ttsd::alaw_to_linear(ttsd::linear_to_alaw(s)), v, tolerance) << v;
    }
}

TEST(ServerMarkScan, FindsEveryMarkInOrderWithItsPosition) {
    struct Case {
        std::string doc;
        std::vector<std::string> names;
        std::vector<int> positions;
    };
    const Case cases[] = {
        {"<speak><mark name=\"a\"/>Hi</speak>", {"a"}, {8}},
        {"x<mark name='q'/>y<mark  name = \"r\" />", {"q", "r"}, {2, 19}},
        {"<!-- <mark name=\"no\"/> --><mark name=\"yes\"/>", {"yes"}, {27}},
        {"\xc3\xa9<mark name=\"u\"/>", {"u"}, {2}},  // positions count characters
        {"<marker name=\"no\"/><mark/>", {}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.doc);
        std::vector<std::string> names;
        std::vector<int> positions;
        for (const auto &m : ttsd::scan_marks(c.doc)) {
            names.push_back(m.name);
            positions.push_back(m.position);
        }
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(positions, c.positions);
    }
}

TEST(ServerVoices, SpeakerPicksLanguageAndVariant) {
    EXPECT_EQ(ttsd::voice_name(0), "en-us");
    EXPECT_EQ(ttsd::voice_name(1), "en-us+m1");
    EXPECT_EQ(ttsd::voice_name(108), "en+f1");
    EXPECT_EQ(ttsd::voice_name(212), "de+f5");
    EXPECT_EQ(ttsd::voice_name(313), "fr+m1");  // variants wrap round
    EXPECT_EQ(ttsd::voice_name(600), "cmn");
    const ttsd::Voice normal = ttsd::make_voice(0, 255, 255, 255);
    EXPECT_EQ(normal.volume, 100);
    EXPECT_EQ(normal.rate, 175);
    EXPECT_EQ(normal.pitch, 50);
    const ttsd::Voice v = ttsd::make_voice(0, 100, 100, 50);  // 200 %, 200 %, 100 %
    EXPECT_EQ(v.volume, 200);
    EXPECT_EQ(v.rate, 350);
    EXPECT_EQ(v.pitch, 50);
    EXPECT_EQ(ttsd::make_voice(0, 0, 25, 100).rate, 87);  // 50 % speed
}

}  // namespace
