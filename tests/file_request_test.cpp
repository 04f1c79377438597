// The file request against the scripted fake server: every byte it sends, the
// order of its checks, and what it makes of the server's reply.
#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

#include "fake_server.h"
#include "guards.h"
#include "records.h"
#include "ttsapi.h"
#include "wire.h"

namespace {

using tts::test::ByteVec;
using tts::test::FakeServer;
using tts::test::kUnresolvableHost;
using tts::test::response;
namespace wire = tts::wire;

using tts::test::kRequestSize;
using tts::test::Sent;

// An empty fixture: each test builds its own FakeServer, so no state carries from one test to the
// next.
class FileRequest : public ::testing::Test {};

TEST_F(FileRequest, ConvenienceCallSendsDefaults) {
    FakeServer srv;
    // The server takes the fixed request size plus 5 text bytes, because text_len is 5: only
    // "hello" of "hello world" goes out. It then replies with code 1, which TTSRequestFile
    // returns.
    srv.expect(kRequestSize + 5).send(response(1)).start();
    EXPECT_EQ(
        TTSRequestFile("127.0.0.1", srv.port(), "hello world", 5, "voices/out", "a.wav", 250, 2),
        1);
    // The offsets used on s are header byte positions. The directory starts at 1, the file name at
    // 129, the text length as decimal text at 289 and the speaker as decimal text at 321. Single
    // bytes follow from 325: voice format, then text format at 326.
    const Sent s(srv.received());
    EXPECT_EQ(s.mode, 1u);
    EXPECT_EQ(s.rest_str(), "hello");
    const auto &h = s.header;
    EXPECT_EQ(h[0], 0);
    EXPECT_EQ(s.str(1), "voices/out");
    EXPECT_EQ(s.str(129), "a.wav");
    EXPECT_EQ(s.str(289), "5");
    EXPECT_EQ(s.str(321), "250");
    EXPECT_EQ(h[325], 2);
    EXPECT_EQ(h[326], 0);    // text format
    EXPECT_EQ(h[328], 0);    // dictionary 0 is sent as it is
    EXPECT_EQ(h[329], 255);  // volume, speed, pitch not given
    EXPECT_EQ(h[330], 255);
    EXPECT_EQ(h[331], 255);
    namespace f = wire::header;
    // Every header byte outside the listed fields must be zero, so a stray write anywhere else in
    // the header fails here.
    tts::test::expect_zero_except(h, {f::dir_name, f::file_name, f::text_len, f::spk_id,
                                      f::voice_format, f::volume, f::speed, f::pitch});
}

// Each row gives the raw arguments and the bytes the header must carry. For example, the first row
// sends volume 501 as 250 and both speed 10 and pitch 49 as 25. The second row sends volume -5 as
// 255, speed 1000 as 200 and pitch 201 as 100.
TEST_F(FileRequest, ExtendedCallSendsNormalisedValues) {
    struct Case {
        int text_format, volume, speed, pitch, dict_id, spk_id;
        unsigned tf, vol, spd, pit, dict;
    } cases[] = {
        {1, 501, 10, 49, -1, 250, 1, 250, 25, 25, 2},
        {4, -5, 1000, 201, 101, 350, 4, 255, 200, 100, 3},
        {9, 0, 400, 200, 100, 0, 0, 0, 200, 100, 100},
        {-1, 99, 50, 50, 0, 600, 0, 49, 25, 25, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "text_format " << c.text_format << " volume " << c.volume);
        FakeServer srv;
        srv.expect(kRequestSize + 3).send(response(1)).start();
        // The voice format 17 is fixed, so only the text format, prosody, dictionary and speaker
        // vary. Speaker 350 in the second row satisfies the 300 to 399 range that text format 4
        // demands.
        EXPECT_EQ(TTSRequestFileEx("127.0.0.1", srv.port(), "abc", 3, nullptr, "f", c.spk_id, 17,
                                   c.text_format, c.volume, c.speed, c.pitch, c.dict_id),
                  1);
        const Sent s(srv.received());
        EXPECT_EQ(s.str(1), "");  // a null directory is sent empty
        EXPECT_EQ(s.header[325], 17);
        EXPECT_EQ(s.header[326], c.tf);
        EXPECT_EQ(s.header[328], c.dict);
        EXPECT_EQ(s.header[329], c.vol);
        EXPECT_EQ(s.header[330], c.spd);
        EXPECT_EQ(s.header[331], c.pit);
        // Byte 333 stays zero whatever the row.
        EXPECT_EQ(s.header[333], 0);
    }
}

// The order of the checks: the first failing one decides the code, and nothing
// is connected before all have passed. The validators agree case by case.
TEST_F(FileRequest, ChecksInOrderBeforeConnecting) {
    // d128 is one character past the directory limit; the "directory of 128" case is rejected with
    // -8.
    const std::string d128(128, 'd'), f127(127, 'f');
    struct Case {
        const char *name;
        const char *text;
        int text_len;
        bool bad_server;
        int port_delta;  // added to the server's port: 0 keeps it valid
        const char *dir;
        const char *file;
        int spk, vf, tf;
        int want;
    } cases[] = {
        {"length past the text", "abc", 4, false, 0, "d", "f", 0, 0, 0, -6},
        {"empty text", "", 0, false, 0, "d", "f", 0, 0, 0, -6},
        {"null text beats a bad server", nullptr, 3, true, 0, "d", "f", 999, 99, 0, -6},
        {"null server", "abc", 3, true, 0, "d", "f", 0, 0, 0, -1},
        {"port 0 beats the speaker", "abc", 3, false, -1, "d", "f", 601, 0, 0, -1},
        {"speaker 601 beats the voice format", "abc", 3, false, 0, "d", "f", 601, 7, 0, -10},
        {"speaker -1", "abc", 3, false, 0, "d", "f", -1, 0, 0, -10},
        {"voice format 7 beats the names", "abc", 3, false, 0, d128.c_str(), "f", 0, 7, 0, -7},
        {"voice format -1", "abc", 3, false, 0, "d", "f", 0, -1, 0, -7},
        {"directory of 128", "abc", 3, false, 0, d128.c_str(), "f", 0, 0, 0, -8},
        {"directory with a trailing space", "abc", 3, false, 0, "d ", "f", 0, 0, 0, -8},
        {"null file name", "abc", 3, false, 0, "d", nullptr, 0, 0, 0, -8},
        {"empty file name", "abc", 3, false, 0, "d", "", 0, 0, 0, -8},
        {"parenthesis with format 17", "abc", 3, false, 0, "d", "a(1)", 0, 17, 0, -8},
        {"text format 4, speaker 450", "abc", 3, false, 0, "d", "f", 450, 0, 4, -8},
        {"text format 4, speaker 299", "abc", 3, false, 0, "d", "f", 299, 0, 4, -8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;  // listening, never accepting: a connection would wait in its backlog
        const char *ip = c.bad_server ? nullptr : "127.0.0.1";
        // Any nonzero delta sends port 0, the invalid port that the "port 0" case needs.
        const int port = c.port_delta == 0 ? srv.port() : 0;
        EXPECT_EQ(TTSRequestFileEx(ip, port, c.text, c.text_len, c.dir, c.file, c.spk, c.vf, c.tf,
                                   -1, -1, -1, -1),
                  c.want);
        // A pending connection on the never-accepting server would mean the request connected
        // before a check failed.
        EXPECT_FALSE(srv.pending_connection()) << "connected although a check failed";

        // The request's checks are replayed one by one in the same order, each only while all
        // before it returned 0. For example, "speaker 601 beats the voice format" stops at
        // Check_SpeakerID with -10, although voice format 7 alone would give -7.
        int first = Check_Text(c.text, c.text_len);
        if (first == 0) first = Check_Server(ip, port);
        if (first == 0) first = Check_SpeakerID(c.spk);
        if (first == 0) first = Check_Voiceformat(c.vf, 1);
        if (first == 0) first = Check_dir_file_name(c.dir, c.file, c.vf);
        // This check has no validator of its own: text format 4 needs a speaker from 300 to 399.
        // Speaker 299 therefore passes Check_SpeakerID but ends with -8.
        if (first == 0 && c.tf == 4 && (c.spk < 300 || c.spk > 399)) first = -8;
        EXPECT_EQ(first, c.want) << "validators disagree with the request";
    }
}

// Each row sits just inside a limit that a ChecksInOrderBeforeConnecting case crosses: a
// 127-character file name, parentheses with voice format 2 rather than 17, speakers 300 and 399
// with text format 4, and speaker 600.
TEST_F(FileRequest, AcceptedEdgeValuesReachTheServer) {
    const std::string f127(127, 'f');
    struct Case {
        const char *name;
        const char *dir;
        const char *file;
        int spk, vf, tf;
    } cases[] = {
        {"file name of 127", "d", f127.c_str(), 0, 0, 0},
        {"parenthesis with format 2", "d(1)", "a(1)", 0, 2, 0},
        {"text format 4 with speaker 300", "d", "f", 300, 0, 4},
        {"text format 4 with speaker 399", "d", "f", 399, 0, 4},
        {"speaker 600", "d", "f", 600, 17, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        srv.expect(kRequestSize + 1).send(response(1)).start();
        EXPECT_EQ(TTSRequestFileEx("127.0.0.1", srv.port(), "x", 1, c.dir, c.file, c.spk, c.vf,
                                   c.tf, -1, -1, -1, -1),
                  1);
        const Sent s(srv.received());
        EXPECT_EQ(s.str(129), c.file);
        EXPECT_EQ(s.header[326], unsigned(c.tf));
        // The speaker travels as its decimal text, so 600 must arrive as "600".
        EXPECT_EQ(s.str(321), std::to_string(c.spk));
    }
}

// The reply's code byte is read as signed: 0xFD comes back as -3, not 253.
TEST_F(FileRequest, ServerCodesAreWidenedWithTheirSign) {
    struct Case {
        int code;
        int want;
    } cases[] = {{1, 1}, {0, 0}, {5, 5}, {127, 127}, {-3, -3}, {-10, -10}, {-128, -128}};
    for (const auto &c : cases) {
        FakeServer srv;
        // The reply starts from code 0, and only its first byte, the result code, is then
        // replaced.
        ByteVec reply = response(0);
        reply[0] = static_cast<unsigned char>(c.code);  // 0xFD for -3, 0xF6 for -10
        srv.expect(kRequestSize + 1).send(reply).start();
        EXPECT_EQ(TTSRequestFile("127.0.0.1", srv.port(), "x", 1, "", "f", 0, 0), c.want) << c.code;
    }
}

TEST_F(FileRequest, BrokenExchangesGiveTransferFailure) {
    // The receive timeout is held at 1 for this test, so the silent peer ends quickly instead of
    // waiting out a longer bound.
    const tts::test::ReceiveTimeout timeout(1);
    struct Case {
        const char *name;
        std::function<void(FakeServer &)> script;
    } cases[] = {
        {"short reply",
         [](FakeServer &s) { s.expect(kRequestSize + 1).send(ByteVec(45, 1)).close(); }},
        {"closed before the reply", [](FakeServer &s) { s.expect(kRequestSize + 1).close(); }},
        {"reset before the reply", [](FakeServer &s) { s.expect(kRequestSize + 1).reset(); }},
        {"closed at once", [](FakeServer &s) { s.close(); }},
        {"silent peer", [](FakeServer &s) { s.expect(kRequestSize + 1); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        c.script(srv);
        srv.start();
        // However the exchange breaks, after connecting or while waiting for the reply, the call
        // gives -4.
        EXPECT_EQ(TTSRequestFile("127.0.0.1", srv.port(), "x", 1, "", "f", 0, 0), -4);
    }
}

TEST_F(FileRequest, ConnectionFailures) {
    // Nothing listens on an unused port, so the connect fails with -3. An unresolvable host gives
    // -1, the same code as a null server in the checks.
    EXPECT_EQ(TTSRequestFile("127.0.0.1", tts::test::unused_port(), "x", 1, "", "f", 0, 0), -3);
    EXPECT_EQ(TTSRequestFile(kUnresolvableHost, 80, "x", 1, "", "f", 0, 0), -1);
}

TEST_F(FileRequest, HostNamesResolve) {
    FakeServer srv;
    srv.expect(kRequestSize + 1).send(response(1)).start();
    // A host name is resolved before connecting; "localhost" reaches the loopback fake server.
    EXPECT_EQ(TTSRequestFile("localhost", srv.port(), "x", 1, "", "f", 0, 0), 1);
}

}  // namespace
