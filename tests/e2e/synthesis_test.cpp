// The client library against the real server: every exchange, end to end,
// with real speech.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "audio.h"
#include "received.h"
#include "ttsapi.h"
#include "ttsd_process.h"

namespace {

using namespace tts::e2e;

// The file-request PCM of this text is asserted to exceed three 4096-byte records, which the
// delivery-mode tests rely on to expect more than three records.
const std::string kText =
    "Hello world. This is a short test of the reference server, speaking a few words.";

// The file the server wrote for a file request in `format`.
Bytes file_voice(const Ttsd &srv, int format, const std::string &text = kText, int speed = -1,
                 int spk = 0) {
    // The name carries format, speed and speaker, so different requests write different files and
    // a repeated request overwrites its own; e.g. format 4, speed 50, speaker 0 gives f4-50-0.out.
    const std::string name = "f" + std::to_string(format) + "-" + std::to_string(speed) + "-" +
                             std::to_string(spk) + ".out";
    // A failed request records a failure, but the file is still read; when nothing was written
    // that read gives empty bytes.
    EXPECT_EQ(TTSRequestFileEx("127.0.0.1", srv.port(), text.c_str(), static_cast<int>(text.size()),
                               "out", name.c_str(), spk, format, 0, -1, speed, -1, 0),
              1)
        << "format " << format;
    return srv.read_file("out/" + name);
}

// Builds the value from the highest byte down, so the bytes 10 00 00 00 give 16. Bounds are not
// checked, so callers assert the buffer length first.
unsigned le(const Bytes &b, std::size_t at, int n) {
    unsigned v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | b[at + static_cast<std::size_t>(i)];
    return v;
}

// Samples of the voice data, decoded to 16 bits.
std::vector<short> decode(const Bytes &data, std::size_t from, unsigned tag, unsigned bits) {
    // 16-bit PCM goes to pcm16; the other branches take one byte per sample. Tag 7 is mu-law and
    // tag 6 is A-law. Tag 1 with 8 bits is unsigned PCM centred on 128 and moved to the high byte,
    // so 0x80 gives 0 and 0xFF gives 32512.
    if (tag == 1 && bits == 16) return pcm16(data, from);
    std::vector<short> out;
    for (std::size_t i = from; i < data.size(); ++i) {
        if (tag == 7) out.push_back(ttsd::ulaw_to_linear(data[i]));
        if (tag == 6) out.push_back(ttsd::alaw_to_linear(data[i]));
        if (tag == 1) out.push_back(static_cast<short>((data[i] - 128) << 8));
    }
    return out;
}

// Each test gets its own server from Ttsd's default constructor. SetUp aborts the test if the
// server is not running. TearDown stops it only while running() still reports it, and expects exit
// status 0, printing the server log otherwise.
class E2e : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(srv_.running()); }
    void TearDown() override {
        if (srv_.running()) {
            EXPECT_EQ(srv_.stop(), 0) << srv_.log();
        }
    }
    Ttsd srv_;
};

// ---------------------------------------------------------------------------
// File request

struct WavCase {
    int format;
    unsigned tag;
    unsigned rate;
    unsigned bits;
};

TEST_F(E2e, FileRequestWritesAValidWavWithAudibleSpeech) {
    // Each case pairs a request format with the header fields it must produce: format tag, sample
    // rate and bits; e.g. format 10 must give tag 7 at 8000 Hz and 8 bits, so byte rate 8000 and
    // block align 1.
    const WavCase cases[] = {
        {1, 1, 16000, 16}, {6, 1, 8000, 16}, {10, 7, 8000, 8}, {11, 6, 8000, 8}, {12, 1, 22050, 16},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("format " + std::to_string(c.format));
        const Bytes f = file_voice(srv_, c.format);
        ASSERT_GT(f.size(), 44u);
        EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
        // The RIFF size counts everything after its own 8 bytes. The data size counts everything
        // after the 44-byte header checked at offset 40.
        EXPECT_EQ(le(f, 4, 4), f.size() - 8);
        EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 16), "WAVEfmt ");
        EXPECT_EQ(le(f, 16, 4), 16u);
        EXPECT_EQ(le(f, 20, 2), c.tag);
        EXPECT_EQ(le(f, 22, 2), 1u);  // mono
        EXPECT_EQ(le(f, 24, 4), c.rate);
        EXPECT_EQ(le(f, 28, 4), c.rate * c.bits / 8);
        EXPECT_EQ(le(f, 32, 2), c.bits / 8);
        EXPECT_EQ(le(f, 34, 2), c.bits);
        EXPECT_EQ(std::string(f.begin() + 36, f.begin() + 40), "data");
        EXPECT_EQ(le(f, 40, 4), f.size() - 44);
        const auto samples = decode(f, 44, c.tag, c.bits);
        // For example, 32000 samples at 16000 Hz are 2 seconds, inside the 1 to 20 second window
        // the test allows for kText.
        const double seconds = static_cast<double>(samples.size()) / c.rate;
        EXPECT_GT(seconds, 1.0);
        EXPECT_LT(seconds, 20.0);
        EXPECT_GT(rms(samples), 300.0) << "speech should not be silent";
    }
}

// The raw formats carry the same speech in different encodings and rates, so
// their sizes follow from each other; a container holds the raw bytes.
TEST_F(E2e, RawFormatsAndContainersAgree) {
    auto voice = [&](int format) { return file_voice(srv_, format); };
    // Format 4 is the reference: half its byte count is the 8 kHz sample count, which the
    // one-byte-per-sample formats 2, 3 and 13 must match exactly.
    const Bytes pcm8k = voice(4);
    ASSERT_GT(pcm8k.size(), 1000u);
    const std::size_t n8k = pcm8k.size() / 2;
    EXPECT_EQ(voice(2).size(), n8k);   // mu-law
    EXPECT_EQ(voice(3).size(), n8k);   // A-law
    EXPECT_EQ(voice(13).size(), n8k);  // 8-bit
    const std::size_t n16k = voice(0).size() / 2;
    const std::size_t n22k = voice(5).size() / 2;
    // Resampled lengths may be off by rounding, hence the tolerances; e.g. 20000 samples at 8 kHz
    // predict 40000 at 16 kHz within 2, and 55125 at 22.05 kHz within 3.
    EXPECT_NEAR(static_cast<double>(n16k), n8k * 2.0, 2.0);
    EXPECT_NEAR(static_cast<double>(n22k), n8k * 22050.0 / 8000.0, 3.0);

    const Bytes wav8k = voice(6);
    // The 8 kHz WAV must be exactly the format-4 bytes behind a 44-byte header.
    ASSERT_EQ(wav8k.size(), 44 + pcm8k.size());
    EXPECT_TRUE(std::equal(pcm8k.begin(), pcm8k.end(), wav8k.begin() + 44));

    // Format 17: an AU file (big-endian header) of mu-law at 8 kHz.
    const Bytes au = voice(17);
    ASSERT_GE(au.size(), 24u);
    EXPECT_EQ(std::string(au.begin(), au.begin() + 4), ".snd");
    EXPECT_EQ(au.size() - 24, n8k);
    // The 24-byte AU header is big-endian: byte 15 is the low byte of the encoding field, and
    // bytes 18 and 19 are the low half of the sample rate, so 8000 reads as 0x1F40.
    EXPECT_EQ(au[15], 1);  // mu-law
    EXPECT_EQ(au[18] << 8 | au[19], 8000);

    // The mu-law bytes are the 16-bit samples, encoded.
    const Bytes ulaw = voice(2);
    const auto lin = pcm16(pcm8k);
    ASSERT_EQ(ulaw.size(), lin.size());
    // Every 97th sample is spot-checked: the mu-law byte must equal the encoder applied to the
    // matching 16-bit sample.
    for (std::size_t i = 0; i < lin.size(); i += 97)
        EXPECT_EQ(ulaw[i], ttsd::linear_to_ulaw(lin[i]));
}

TEST_F(E2e, SpeedAndSpeakerChangeTheVoice) {
    const std::size_t normal = file_voice(srv_, 4).size();
    // Speed 50 must lengthen the output past 1.5 times the default (-1), and speed 300 must
    // shorten it below 0.75 times. Speaker 8 must differ from speaker 0 byte for byte.
    EXPECT_GT(file_voice(srv_, 4, kText, 50).size(), normal * 3 / 2);  // half speed
    EXPECT_LT(file_voice(srv_, 4, kText, 300).size(), normal * 3 / 4);
    EXPECT_NE(file_voice(srv_, 4, kText, -1, 8), file_voice(srv_, 4, kText, -1, 0));
}

TEST_F(E2e, FileRequestCreatesDirectoriesInsideTheRootOnly) {
    const std::string outside = srv_.base() + "/outside";
    // Two ways out of the root are set up: a directory symlink to a sibling of the root, and a
    // file symlink to a not-yet-existing file in that sibling.
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(::symlink(outside.c_str(), (srv_.root() + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/target").c_str(), (srv_.root() + "/filelink").c_str()), 0);

    struct Case {
        const char *dir;
        const char *file;
        int result;
        const char *written;  // below the root, when the request succeeds
    };
    // Accepted directories are normalised: dot and empty components collapse and a backslash acts
    // as a separator, as the written column shows. Climbing out with .., an absolute path, or a
    // path through either symlink must return -8.
    const Case cases[] = {
        {"a/b/c", "x.wav", 1, "a/b/c/x.wav"},
        {"", "top.wav", 1, "top.wav"},
        {"./d//e/.", "x.wav", 1, "d/e/x.wav"},
        {"a\\win", "x.wav", 1, "a/win/x.wav"},
        {"..", "x.wav", -8, nullptr},
        {"a/../../x", "x.wav", -8, nullptr},
        {"/tmp", "x.wav", -8, nullptr},
        {"link", "x.wav", -8, nullptr},
        {"link/deeper", "x.wav", -8, nullptr},
        {"", "filelink", -8, nullptr},
        {"", "..", -8, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.dir) + " | " + c.file);
        EXPECT_EQ(TTSRequestFile("127.0.0.1", srv_.port(), "Hi.", 3, c.dir, c.file, 0, 1),
                  c.result);
        if (c.written != nullptr) {
            EXPECT_GT(srv_.read_file(c.written).size(), 44u);
        }
    }
    // Nothing may appear in the sibling, not even the dangling filelink target. The .. case must
    // not leave x.wav in the base beside the root.
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "nothing may appear outside the root";
    EXPECT_FALSE(file_exists(srv_.base() + "/x.wav"));
}

// ---------------------------------------------------------------------------
// Buffer request

TEST_F(E2e, EveryDeliveryModeReturnsTheWholeSynthesis) {
    const Bytes whole = file_voice(srv_, 0);
    // The file request's raw 16 kHz PCM is the reference. It must exceed three 4096-byte records
    // so that more than three records can be expected.
    ASSERT_GT(whole.size(), 3 * 4096u);
    // Every bAll value from 0 to 3 must join up to exactly the file-request bytes.
    for (int b_all = 0; b_all <= 3; ++b_all) {
        SCOPED_TRACE("bAll " + std::to_string(b_all));
        const Received got = buffer_all(srv_.port(), kText, 0, b_all, false);
        EXPECT_EQ(got.result, 1);
        EXPECT_GT(got.records, 3) << "the voice comes in several records";
        EXPECT_EQ(got.voice, whole);
    }
}

TEST_F(E2e, ContainersInPushedModesMatchTheFile) {
    // Formats 1, 10 and 17 carry headers with sizes. In bAll 1 and 2 the joined records must equal
    // the file, so the header sent first must already hold the final sizes.
    for (const int format : {1, 10, 17}) {
        const Bytes file = file_voice(srv_, format);
        for (const int b_all : {1, 2}) {
            SCOPED_TRACE("format " + std::to_string(format) + " bAll " + std::to_string(b_all));
            const Received got = buffer_all(srv_.port(), kText, format, b_all, false);
            EXPECT_EQ(got.result, 1);
            EXPECT_EQ(got.voice, file) << "header sizes are exact";
        }
    }
}

TEST_F(E2e, StopEndsTheExchangeAndTheServerGoesOn) {
    int sock = -1;
    int len = 0;
    int ret = -99;
    // The opening call in bAll 0 gives one 4096-byte record with nRet 0, meaning the exchange goes
    // on.
    char *data = TTSRequestBuffer(&sock, "127.0.0.1", srv_.port(), kText.c_str(),
                                  static_cast<int>(kText.size()), &len, 0, 0, 1, 0, &ret);
    EXPECT_EQ(ret, 0);
    EXPECT_EQ(len, 4096);
    std::free(data);
    // Passing 2 where the opening call passed 1 ends the exchange after one record. There is no
    // data, nRet is 1 and the socket is reset to -1. A status request and a fresh request then
    // show that the server still serves.
    data = TTSRequestBuffer(&sock, "127.0.0.1", srv_.port(), kText.c_str(),
                            static_cast<int>(kText.size()), &len, 0, 0, 2, 0, &ret);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(ret, 1);
    EXPECT_EQ(sock, -1);
    EXPECT_EQ(TTSRequestStatus("127.0.0.1", srv_.port()), 1);
    EXPECT_EQ(buffer_all(srv_.port(), "Again.", 0, 0, false).result, 1);
}

TEST_F(E2e, EncryptedModeReturnsTheSameAudioAsPlain) {
    // Format 2 in three delivery modes: the encrypted exchange must decrypt to exactly the plain
    // exchange's voice.
    for (const int b_all : {0, 1, 3}) {
        SCOPED_TRACE("bAll " + std::to_string(b_all));
        const Received plain = buffer_all(srv_.port(), kText, 2, b_all, false);
        const Received secret = buffer_all(srv_.port(), kText, 2, b_all, true);
        EXPECT_EQ(secret.result, 1);
        EXPECT_GT(secret.voice.size(), 0u);
        EXPECT_EQ(secret.voice, plain.voice);
    }
}

TEST_F(E2e, EachEncryptedConnectionGetsAFreshChallenge) {
    std::vector<Bytes> challenges;
    for (int i = 0; i < 3; ++i) {
        RawClient c(srv_.port());
        ASSERT_TRUE(c.send(Bytes{tts::wire::kModeEncrypted}));
        // A connection that sends only the encrypted mode byte must receive the handshake and then
        // the challenge, 46 bytes in all, with the challenge from offset 30.
        const Bytes hs = c.recv(tts::wire::kHandshakeSize + tts::wire::kChallengeSize);
        ASSERT_EQ(hs.size(), 46u);
        EXPECT_TRUE(tts::wire::handshake_valid(hs));
        const Bytes challenge(hs.begin() + 30, hs.end());
        const auto nul = std::find(challenge.begin(), challenge.end(), 0);
        ASSERT_NE(nul, challenge.end());
        // The challenge is printable ASCII without spaces up to a NUL, followed only by NUL
        // padding to the end.
        EXPECT_TRUE(std::all_of(challenge.begin(), nul,
                                [](unsigned char ch) { return ch > 32 && ch < 127; }));
        EXPECT_TRUE(std::all_of(nul, challenge.end(), [](unsigned char ch) { return ch == 0; }));
        challenges.push_back(challenge);
    }
    // Adjacent connections must receive different challenges.
    EXPECT_NE(challenges[0], challenges[1]);
    EXPECT_NE(challenges[1], challenges[2]);
}

// ---------------------------------------------------------------------------
// SSML request

// "after_end" stands right after a sentence's end, where the engine itself
// reports no mark; the server still must.
const std::string kDoc =
    "<speak><mark name=\"start\"/>Hello there, <mark name='middle'/>my friend. "
    "<mark name=\"after_end\"/> <mark name=\"second\"/>This is the second sentence, "
    "<!-- <mark name=\"comment\"/> --> with <mark name=\"late\"/>more words to say."
    "<mark name=\"end\"/></speak>";
// The mark inside the XML comment is absent: a commented-out mark must not be reported.
const std::vector<std::string> kMarkNames = {"start",  "middle", "after_end",
                                             "second", "late",   "end"};

TEST_F(E2e, SsmlMarksArriveInOrderWithIncreasingOffsets) {
    for (const bool encrypted : {false, true}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        const Received got = ssml_all(srv_.port(), kDoc, 0, encrypted);
        ASSERT_EQ(got.result, 1);
        EXPECT_GT(got.records, 3);
        EXPECT_EQ(mark_names(got), kMarkNames);
        // value2 is checked as a byte offset into the joined voice at 32 bytes per value1 unit.
        // Both offsets may repeat from one mark to the next but must not decrease.
        for (std::size_t i = 0; i < got.marks.size(); ++i) {
            const MarkEntry &m = got.marks[i];
            SCOPED_TRACE(m.mark_name);
            EXPECT_EQ(m.value2, m.value1 * 32) << "16-bit samples at 16 kHz: 32 bytes per ms";
            EXPECT_LE(m.value2, static_cast<int>(got.voice.size()));
            EXPECT_GT(m.value3, 0);
            if (i > 0) {
                EXPECT_GE(m.value1, got.marks[i - 1].value1);
                EXPECT_GE(m.value2, got.marks[i - 1].value2);
            }
        }
        ASSERT_EQ(got.marks.size(), kMarkNames.size());
        // The first mark sits at 0. A whole sentence lies between middle and after_end. The end
        // mark falls in the last tenth of the voice.
        EXPECT_EQ(got.marks.front().value1, 0);
        EXPECT_GT(got.marks[2].value1, got.marks[1].value1) << "a sentence lies between";
        EXPECT_GT(got.marks.back().value2, static_cast<int>(got.voice.size()) * 9 / 10);
    }
}

TEST_F(E2e, SsmlMarkOffsetsFollowTheFormat) {
    const Received pcm = ssml_all(srv_.port(), kDoc, 0, false);
    const Received ulaw = ssml_all(srv_.port(), kDoc, 2, false);
    // The same document in format 2 must keep every mark's value1, while the byte offsets drop
    // from 32 to 8 per unit.
    ASSERT_EQ(pcm.marks.size(), ulaw.marks.size());
    for (std::size_t i = 0; i < pcm.marks.size(); ++i) {
        EXPECT_EQ(ulaw.marks[i].value1, pcm.marks[i].value1);
        EXPECT_EQ(ulaw.marks[i].value2, ulaw.marks[i].value1 * 8);  // one byte per sample at 8 kHz
    }
}

// ---------------------------------------------------------------------------
// The same request gives the same bytes: whatever ran before it on the server,
// whatever runs beside it, in every delivery mode, plain or encrypted, and a
// file request gives the bytes of the buffer exchange of its format.

std::vector<std::tuple<std::string, int, int, int>> mark_values(const Received &got) {
    // Gathering all four fields into tuples lets one comparison show a mismatch together with the
    // mark's name.
    std::vector<std::tuple<std::string, int, int, int>> out;
    for (const auto &m : got.marks)
        out.emplace_back(m.mark_name, m.value1, m.value2, m.value3);
    return out;
}

TEST_F(E2e, TheSameRequestGivesTheSameBytes) {
    // Other work beside it all along: other speakers, other texts, formats.
    std::atomic<bool> stop{false};
    // The background thread runs 500 rounds or until stop is set. It alternates formats 2 and 5,
    // cycles through all four delivery modes, encrypts every third round, and writes files as
    // speakers 108 to 112. Those speakers keep its file names apart from the main thread's
    // speaker-0 files.
    std::thread beside([&] {
        const std::string other = "Something else entirely, said by another voice. " + kText;
        for (int i = 0; i < 500 && !stop; ++i) {
            buffer_all(srv_.port(), other, i % 2 == 0 ? 2 : 5, i % 4, i % 3 == 0);
            file_voice(srv_, 1, other, -1, 108 + i % 5);
        }
    });
    // The references are taken while the background load already runs, and every case below must
    // reproduce them.
    const Bytes pcm = file_voice(srv_, 0);
    const Bytes wav = file_voice(srv_, 1);
    const Received marked = ssml_all(srv_.port(), kDoc, 0, false);
    ASSERT_GT(pcm.size(), 3 * 4096u);
    ASSERT_EQ(marked.marks.size(), kMarkNames.size());

    enum Kind { File, Buffer, Ssml };
    struct Case {
        Kind kind;
        int format;
        int b_all;
        bool encrypted;
        // A reference to pcm, wav or marked.voice, all of which outlive the cases array.
        const Bytes &expected;
    };
    const Case cases[] = {
        {File, 0, 0, false, pcm},         {File, 1, 0, false, wav},
        {Buffer, 0, 0, false, pcm},       {Buffer, 0, 1, false, pcm},
        {Buffer, 0, 2, false, pcm},       {Buffer, 0, 3, false, pcm},
        {Buffer, 0, 0, true, pcm},        {Buffer, 0, 1, true, pcm},
        {Buffer, 0, 3, true, pcm},        {Buffer, 1, 1, false, wav},
        {Buffer, 1, 2, true, wav},        {Ssml, 0, 1, false, marked.voice},
        {Ssml, 0, 1, true, marked.voice},
    };
    // Running twice checks each case again after every other case has run once before it.
    for (int run = 0; run < 2; ++run) {
        for (const auto &c : cases) {
            SCOPED_TRACE("run " + std::to_string(run) + " kind " + std::to_string(c.kind) +
                         " format " + std::to_string(c.format) + " bAll " +
                         std::to_string(c.b_all) + (c.encrypted ? " encrypted" : " plain"));
            if (c.kind == File) {
                EXPECT_EQ(file_voice(srv_, c.format), c.expected);
                continue;
            }
            const Received got =
                c.kind == Ssml ? ssml_all(srv_.port(), kDoc, c.format, c.encrypted)
                               : buffer_all(srv_.port(), kText, c.format, c.b_all, c.encrypted);
            EXPECT_EQ(got.result, 1);
            EXPECT_EQ(got.voice, c.expected);
            if (c.kind == Ssml) {
                // SSML cases must also repeat every mark field and the record count of the
                // reference exchange.
                EXPECT_EQ(mark_values(got), mark_values(marked));
                EXPECT_EQ(got.records, marked.records);
            }
        }
    }
    // stop must be set before join, or the thread would finish all its remaining rounds first.
    stop = true;
    beside.join();
}

// ---------------------------------------------------------------------------
// Status, load and effect

TEST_F(E2e, StatusLoadAndEffect) {
    EXPECT_EQ(TTSRequestStatus("127.0.0.1", srv_.port()), 1);

    // The status connection may still be closing: wait (bounded) until the
    // load record counts it as served.
    long connections = -1;
    long served = -1;
    int query = -1;
    std::string text;
    // Up to 100 tries 20 ms apart, about two seconds in all, until the record counts at least one
    // served connection.
    for (int i = 0; i < 100 && served < 1; ++i) {
        char record[343];
        ASSERT_EQ(TTSOverloadRequest("127.0.0.1", srv_.port(), 7, record), 1);
        // strnlen keeps the copy inside the buffer even if the record has no NUL.
        text.assign(record, strnlen(record, sizeof record));
        // The record must begin with the two counters; the query number sent with the request, 7,
        // is looked up after the word "query ".
        ASSERT_EQ(std::sscanf(text.c_str(), "connections %ld served %ld", &connections, &served), 2)
            << text;
        if (served < 1) ::usleep(20000);
    }
    EXPECT_GE(served, 1) << text;
    EXPECT_GE(connections, 1) << "the load query's own connection";
    const auto q = text.find("query ");
    ASSERT_NE(q, std::string::npos) << text;
    query = std::atoi(text.c_str() + q + 6);
    EXPECT_EQ(query, 7);

    // The payload holds an embedded NUL and a 0xFF byte, so the stored file is compared with a
    // length-aware string to show binary bytes arrive unchanged.
    const std::string payload("effect\0bytes\xff", 13);
    // The call is expected to return -9 while the payload is still stored under the root.
    EXPECT_EQ(
        TTSRequestEffect("127.0.0.1", srv_.port(), payload.data(), static_cast<int>(payload.size()),
                         "fx/dir", "echo.bin", "echo", 0, 1, 5),
        -9);
    const Bytes stored = srv_.read_file("fx/dir/echo.bin");
    EXPECT_EQ(std::string(stored.begin(), stored.end()), payload);
}

// A status dialogue that succeeds is a health check: counted in the metrics,
// not logged, so a balancer's checks do not flood the log. A failed one is
// logged.
TEST_F(E2e, LogHasOneLinePerRequest) {
    EXPECT_EQ(TTSRequestStatus("127.0.0.1", srv_.port()), 1);
    {
        RawClient c(srv_.port());
        // A malformed status dialogue, which the server must close; this failed one must show up
        // in the log with result=-16.
        ASSERT_TRUE(c.send(std::string("SBAD\nQUIT\n")));
        EXPECT_TRUE(c.closed_by_server(std::chrono::seconds(10)));
    }
    EXPECT_EQ(TTSRequestFile("127.0.0.1", srv_.port(), "Hi.", 3, "", "a.wav", 5, 2), 1);
    // The server is stopped before the log is read; TearDown then finds it no longer running and
    // skips a second stop.
    EXPECT_EQ(srv_.stop(), 0);
    const std::string log = srv_.log();
    // The successful status request must leave no log line with result=1.
    EXPECT_EQ(log.find("kind=status speaker=-1 format=-1 bytes=0 result=1 "), std::string::npos)
        << log;
    EXPECT_NE(log.find("kind=status speaker=-1 format=-1 bytes=0 result=-16 "), std::string::npos)
        << log;
    EXPECT_NE(log.find("kind=file speaker=5 format=2"), std::string::npos) << log;
    EXPECT_NE(log.find("result=1 ms="), std::string::npos) << log;
}

// The legacy requests: their records are pushed whatever delivery mode they
// name (the legacy client never asks for the next record), and their zeroed
// prosody bytes give the voice's defaults, so they sound like the current
// requests.
TEST_F(E2e, OlderRequestsGetTheSameVoice) {
    const Bytes whole = file_voice(srv_, 0);
    {
        // The legacy buffer call is wrapped as a RecordCall that ignores key and marks;
        // receive_all passes a null key since encrypted is false.
        const Received got = receive_all(false, [&](int *sock, int first, int *len, int *ret,
                                                    char **, int *, MarkEntry **) {
            return TTSRequestBuffer_old(sock, "127.0.0.1", srv_.port(), kText.c_str(),
                                        static_cast<int>(kText.size()), len, 0, 0, first, 0, ret);
        });
        EXPECT_EQ(got.result, 1);
        EXPECT_EQ(got.voice, whole);
    }
    {
        char *data = nullptr;
        int len = 0;
        testing::internal::CaptureStdout();
        const int rc = TTSRequestStream("127.0.0.1", srv_.port(), kText.c_str(),
                                        static_cast<int>(kText.size()), &data, &len, 0, 0);
        // The stream request prints a connection line on stdout, which is captured and compared
        // exactly.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "server connected\n");
        EXPECT_EQ(rc, 1);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(Bytes(data, data + len), whole);
        std::free(data);
    }
    {
        // The legacy file request writes format 0, so its file must match the current file
        // request's raw PCM.
        EXPECT_EQ(TTSRequestFile_old("127.0.0.1", srv_.port(), kText.c_str(),
                                     static_cast<int>(kText.size()), "old", "f.pcm", 0, 0),
                  1);
        EXPECT_EQ(srv_.read_file("old/f.pcm"), whole);
    }
}

}  // namespace
