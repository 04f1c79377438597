// tts2wav run as a process against the scripted fake server: the WAV it
// writes (header fields and the records' bytes in order), in a file and on
// standard output, its messages and exit statuses.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "fake_server.h"
#include "process.h"
#include "records.h"
#include "ttsapi.h"

namespace {

using namespace tts::test;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace wire = tts::wire;

using tts::test::Outcome;

Outcome run_tts2wav(const std::vector<std::string> &args) {
    return tts::test::run_program(TTS2WAV_PATH, args);
}

// A scratch directory with the text file, removed at the end of the test.
class Tts2wav : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/tts2wav-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        text_ = dir_ / "text.txt";
        std::ofstream(text_) << "hello";
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string path(const char *name) const { return (dir_ / name).string(); }
    std::string text() const { return text_.string(); }

    fs::path dir_;
    fs::path text_;
};

std::string read_all(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::uint32_t u32(const std::string &b, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b.at(at + std::size_t(i)));
    return v;
}
unsigned u16(const std::string &b, std::size_t at) {
    return static_cast<unsigned char>(b.at(at)) | static_cast<unsigned char>(b.at(at + 1)) << 8;
}

// The fields of a WAV as this program writes it: RIFF, fmt (16 bytes for
// PCM, 18 with a fact chunk for the companded formats), data.
struct Wav {
    unsigned tag = 0, channels = 0, align = 0, bits = 0;
    std::uint32_t riff = 0, rate = 0, byte_rate = 0, fact = 0, data_size = 0;
    std::string data;  // everything after the data chunk's header

    explicit Wav(const std::string &b) {
        if (b.size() < 44 || b.compare(0, 4, "RIFF") != 0 || b.compare(8, 8, "WAVEfmt ") != 0) {
            ADD_FAILURE() << "not a WAV: " << b.size() << " bytes";
            return;
        }
        riff = u32(b, 4);
        const std::uint32_t fmt_size = u32(b, 16);
        tag = u16(b, 20);
        channels = u16(b, 22);
        rate = u32(b, 24);
        byte_rate = u32(b, 28);
        align = u16(b, 32);
        bits = u16(b, 34);
        std::size_t at = 20 + fmt_size;
        if (tag != 1) {
            EXPECT_EQ(fmt_size, 18u);
            EXPECT_EQ(u16(b, 36), 0u) << "extension size";
            EXPECT_EQ(b.substr(at, 8), std::string("fact\4\0\0\0", 8));
            fact = u32(b, at + 8);
            at += 12;
        } else {
            EXPECT_EQ(fmt_size, 16u);
        }
        EXPECT_EQ(b.substr(at, 4), "data");
        data_size = u32(b, at + 4);
        data = b.substr(at + 8);
    }
};

// Records with these voices, the last one marked last; with delivery mode 0
// each further record waits for the client's continuation byte.
void serve(FakeServer &srv, const std::vector<std::string> &voices, int mode,
           std::size_t text_len) {
    srv.expect(kRequestSize + text_len);
    for (std::size_t i = 0; i < voices.size(); ++i) {
        if (i > 0 && mode == 0) srv.expect(1);
        srv.send(record(0, voices[i], i + 1 == voices.size() ? 1 : 0));
    }
    srv.start();
}

TEST_F(Tts2wav, WritesEachFormatWithItsHeaderAndTheRecordsInOrder) {
    struct Case {
        int format, mode;
        unsigned tag, bits;
        std::uint32_t rate;
        std::vector<std::string> voices;
    } cases[] = {
        {0, 1, 1, 16, 16000, {"ab", "cdef", ""}},
        {4, 0, 1, 16, 8000, {"0123", "45"}},
        {5, 2, 1, 16, 22050, {"xy"}},
        {2, 3, 7, 8, 8000, {"mu-", "law"}},  // 6 bytes
        {3, 0, 6, 8, 8000, {"a-law", ""}},   // 5 bytes: a pad byte follows the data
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "format " << c.format << " mode " << c.mode);
        FakeServer srv;
        serve(srv, c.voices, c.mode, 5);
        const std::string out = path("out.wav");
        const Outcome r =
            run_tts2wav({"--format", std::to_string(c.format), "--mode", std::to_string(c.mode),
                         "--speaker", "42", "127.0.0.1", std::to_string(srv.port()), text(), out});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("first chunk after"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find('\r'), std::string::npos) << "progress only on a terminal";

        std::string voice;
        for (const auto &v : c.voices)
            voice += v;
        const std::string file = read_all(out);
        const Wav w(file);
        EXPECT_EQ(w.tag, c.tag);
        EXPECT_EQ(w.channels, 1u);
        EXPECT_EQ(w.rate, c.rate);
        EXPECT_EQ(w.bits, c.bits);
        EXPECT_EQ(w.align, c.bits / 8);
        EXPECT_EQ(w.byte_rate, c.rate * c.bits / 8);
        EXPECT_EQ(w.data_size, voice.size());
        const std::size_t pad = voice.size() % 2;
        EXPECT_EQ(w.data, pad ? voice + '\0' : voice);
        EXPECT_EQ(w.riff, file.size() - 8);
        if (c.tag != 1) {
            EXPECT_EQ(w.fact, voice.size());
        }

        const Sent s(srv.received());
        EXPECT_EQ(s.header[325], unsigned(c.format));
        EXPECT_EQ(s.header[333], unsigned(c.mode));
        EXPECT_EQ(s.str(321), "42");
        EXPECT_EQ(s.rest_str().substr(0, 5), "hello");
        fs::remove(out);
    }
}

TEST_F(Tts2wav, StreamsToStandardOutputWithUnknownSizes) {
    for (int format : {0, 2}) {
        SCOPED_TRACE(testing::Message() << "format " << format);
        FakeServer srv;
        serve(srv, {"abc", "def"}, 1, 5);
        const Outcome r = run_tts2wav({"--format", std::to_string(format), "127.0.0.1",
                                       std::to_string(srv.port()), text(), "-"});
        EXPECT_EQ(r.status, 0) << r.err;
        const Wav w(r.out);
        EXPECT_EQ(w.riff, 0xFFFFFFFFu);
        EXPECT_EQ(w.data_size, 0xFFFFFFFFu);
        if (format == 2) {
            EXPECT_EQ(w.fact, 0xFFFFFFFFu);
        }
        EXPECT_EQ(w.data, "abcdef");
    }
}

TEST_F(Tts2wav, EncryptedAndSsmlExchanges) {
    // Encrypted: the server enciphers under the key its challenge gives.
    const SessionPeer session;
    auto cipher_record = [&](const std::string &plain, int last) {
        return session.cipher_record(0, plain, last);
    };
    {
        FakeServer srv;
        srv.expect(1)
            .send(session.hello())
            .expect(wire::kHeaderSize + 16)
            .send(cipher_record("secret", 0))
            .send(cipher_record("voice", 1))
            .start();
        const Outcome r = run_tts2wav(
            {"--encrypt", "127.0.0.1", std::to_string(srv.port()), text(), path("e.wav")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Wav(read_all(path("e.wav"))).data, std::string("secretvoice") + '\0');
        EXPECT_EQ(srv.received()[0], 3);
    }
    {
        FakeServer srv;
        srv.expect(kRequestSize + 5)
            .send(cat({record(0, "ss", 0), mark_block(1, {{1, 2, 3, "m"}})}))
            .send(cat({record(0, "ml", 1), mark_block(0, {})}))
            .start();
        const Outcome r =
            run_tts2wav({"--ssml", "127.0.0.1", std::to_string(srv.port()), text(), path("s.wav")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(Wav(read_all(path("s.wav"))).data, "ssml");
        EXPECT_EQ(Sent(srv.received()).header[0], 3) << "an SSML request";
    }
}

// A failed synthesis exits with 1 and its text, and leaves no file behind;
// a refused command line or a local file problem exits with 2 and connects to
// nothing.
TEST_F(Tts2wav, FailuresAndTheirExitStatus) {
    struct Case {
        const char *name;
        std::vector<std::string> options;
        std::function<void(FakeServer &)> script;  // null: no connection expected
        int status;
        std::string message;
        const char *text_file = nullptr;  // instead of the test's text
        const char *out = "out.wav";
        bool drop_server = false;  // one word short
    };
    const Case cases[] = {
        {"server refuses the format",
         {},
         [](FakeServer &s) { s.expect(kRequestSize + 5).send(record(-7, "", 1)); },
         1,
         TTSResultText(-7)},
        {"server fails after a record",
         {},
         [](FakeServer &s) {
             s.expect(kRequestSize + 5).send(record(0, "ab", 0)).send(record(-23, "", 1));
         },
         1,
         "server result -23"},
        {"connection lost after a record",
         {},
         [](FakeServer &s) { s.expect(kRequestSize + 5).send(record(0, "ab", 0)).close(); },
         1,
         TTSResultText(-4)},
        {"format 1 is not raw", {"--format", "1"}, nullptr, 2, "bad value for --format"},
        {"mode 4", {"--mode", "4"}, nullptr, 2, "bad value for --mode"},
        {"speaker 601", {"--speaker", "601"}, nullptr, 2, "bad value for --speaker"},
        {"unknown option", {"--loud"}, nullptr, 2, "unknown option --loud"},
        {"a word missing", {}, nullptr, 2, "expected SERVER PORT", nullptr, "out.wav", true},
        {"no text file", {}, nullptr, 2, "cannot read", "/nonexistent/text.txt"},
        {"empty text", {}, nullptr, 1, TTSResultText(-6), "empty.txt"},
        {"output directory missing",
         {},
         [](FakeServer &s) { s.expect(kRequestSize + 5).send(record(0, "ab", 1)); },
         2,
         "cannot write",
         nullptr,
         "missing/out.wav"},
    };
    std::ofstream(path("empty.txt")).flush();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        if (c.script) c.script(srv);
        srv.start();
        std::vector<std::string> args = c.options;
        const std::string text_file = c.text_file == nullptr  ? text()
                                      : c.text_file[0] == '/' ? c.text_file
                                                              : path(c.text_file);
        if (!c.drop_server) args.push_back("127.0.0.1");
        args.insert(args.end(), {std::to_string(srv.port()), text_file, path(c.out)});
        const Outcome r = run_tts2wav(args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(path(c.out))) << "a failed run leaves no output";
        if (!c.script) {
            EXPECT_FALSE(srv.connected()) << "connected although refused";
        }
    }
}

TEST_F(Tts2wav, HelpGoesToStandardOutput) {
    const Outcome r = run_tts2wav({"--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: tts2wav"), std::string::npos);
    EXPECT_EQ(r.err, "");
}

}  // namespace
