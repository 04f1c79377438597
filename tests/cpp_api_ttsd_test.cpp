// The C++ layer and tts2wav against the reference server, with real speech.
// Speech is compared between the first syntheses of fresh servers: the engine
// carries a little state from one synthesis to the next.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process.h"
#include "ttsapi.hpp"
#include "ttsd_process.h"

namespace {

using tts::e2e::Bytes;
using tts::e2e::Ttsd;

const std::string kText = "Hello world. This is the C++ layer, speaking a few words.";

// Starts a fresh server so that this synthesis is the first its engine makes, has it write the
// voice below its own root as out/voice, and returns the file's bytes as a string.
std::string first_file(int format) {
    Ttsd fresh;
    tts::options opt;
    opt.voice_format = format;
    tts::synthesize_file("127.0.0.1", fresh.port(), kText, "out", "voice", opt);
    const Bytes b = fresh.read_file("out/voice");
    return std::string(b.begin(), b.end());
}

// Reads four bytes as a little-endian number, taking the highest byte first so each shift moves it
// up: bytes 22 56 00 00 give 0x5622, which is 22050. Reading past the end throws std::out_of_range
// from at().
std::uint32_t u32(const std::string &b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b.at(at + std::size_t(i)));
    return v;
}

// The format fields and the samples of a PCM WAV with a 16-byte format chunk.
struct PcmWav {
    unsigned tag = 0, bits = 0;
    std::uint32_t rate = 0, data_size = 0;
    std::string data;
    explicit PcmWav(const std::string &b) {
        if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(36, 4, "data") != 0) {
            ADD_FAILURE() << "not a 44-byte-header WAV";
            return;
        }
        // The format tag is the low 16 bits at offset 20, and the bits per sample are the high 16
        // bits of the word at 32.
        tag = u32(b, 20) & 0xFFFF;
        rate = u32(b, 24);
        bits = u32(b, 32) >> 16;
        data_size = u32(b, 40);
        // substr stops at the end of the string, so a short file gives fewer bytes than data_size,
        // and the tests compare both.
        data = b.substr(44, data_size);
    }
};

TEST(CppApiTtsd, RangeGivesTheWholeSynthesisInAnyModeEncryptedOrNot) {
    const std::string whole = first_file(0);
    // The whole synthesis must be large enough that splitting it into more than three records is
    // possible.
    ASSERT_GT(whole.size(), 3 * 4096u);
    struct Case {
        int delivery;
        bool encrypted;
    } cases[] = {{0, true}, {1, false}, {3, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "delivery " << c.delivery << " encrypted " << c.encrypted);
        // Each case gets its own fresh server, so its synthesis is also a first one and can match
        // the whole file byte for byte.
        Ttsd fresh;
        tts::options opt;
        opt.delivery = c.delivery;
        opt.encrypted = c.encrypted;
        std::string voice;
        int records = 0;
        auto ex = tts::synthesize("127.0.0.1", fresh.port(), kText, opt);
        for (auto &chunk : ex) {
            voice.append(chunk.voice.begin(), chunk.voice.end());
            ++records;
        }
        EXPECT_GT(records, 3);
        EXPECT_EQ(voice, whole);
        // Once the loop has drained every record, the exchange must report itself closed.
        EXPECT_FALSE(ex.open());
    }
}

TEST(CppApiTtsd, SsmlMarksArriveThroughTheRange) {
    Ttsd srv;
    tts::options opt;
    opt.ssml = true;
    const std::string doc =
        "<speak>One <mark name=\"a\"/>two. <mark name=\"b\"/>Three four five.<mark "
        "name=\"c\"/></speak>";
    std::vector<std::string> names;
    for (auto &chunk : tts::synthesize("127.0.0.1", srv.port(), doc, opt))
        for (const auto &m : chunk.marks)
            names.push_back(m.name);
    // Marks from all chunks are gathered together, so each mark must arrive exactly once and in
    // document order.
    EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c"}));
}

TEST(CppApiTtsd, StatusAndRefusals) {
    Ttsd srv;
    EXPECT_EQ(tts::status("127.0.0.1", srv.port()), 1);
    tts::options opt;
    opt.voice_format = 9;  // not a format of the file request
    try {
        tts::synthesize_file("127.0.0.1", srv.port(), kText, "out", "x", opt);
        ADD_FAILURE() << "no exception";
    } catch (const tts::error &e) {
        EXPECT_EQ(e.code(), TTS_ERR_VOICE_FORMAT);
    }
}

// tts2wav's WAV at the engine's rate holds the samples of the server's own
// WAV file at that rate (voice format 12).
TEST(CppApiTtsd, Tts2wavWritesWhatTheServerWouldWrite) {
    // The reference comes from one fresh server and tts2wav runs against another, so both outputs
    // are first syntheses.
    const PcmWav want(first_file(12));
    ASSERT_GT(want.data.size(), 0u);

    Ttsd fresh;
    const std::filesystem::path dir = fresh.base();
    const std::string text = (dir / "text.txt").string(), out = (dir / "out.wav").string();
    // The temporary stream is flushed and closed at the end of this statement, before tts2wav
    // reads the file.
    std::ofstream(text) << kText;
    const tts::test::Outcome run = tts::test::run_program(
        TTS2WAV_PATH, {"--format", "5", "127.0.0.1", std::to_string(fresh.port()), text, out}, 0,
        std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0) << run.err;

    std::ifstream in(out, std::ios::binary);
    // If tts2wav wrote no file, the string is empty, PcmWav records a failure, and every field
    // stays zero.
    const PcmWav got(std::string(std::istreambuf_iterator<char>(in), {}));
    EXPECT_EQ(got.tag, 1u);
    EXPECT_EQ(got.bits, 16u);
    EXPECT_EQ(got.rate, want.rate);
    // The rate is also pinned to 22050, so that both outputs cannot agree on a wrong rate.
    EXPECT_EQ(got.rate, 22050u);
    EXPECT_EQ(got.data_size, want.data_size);
    EXPECT_EQ(got.data, want.data);
}

}  // namespace
