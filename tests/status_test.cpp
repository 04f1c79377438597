// The status, load and effect requests against the scripted fake server.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <string>

#include "fake_server.h"
#include "guards.h"
#include "records.h"
#include "ttsapi.h"
#include "wire.h"

namespace {

using tts::test::ByteVec;
using tts::test::FakeServer;
using tts::test::kUnresolvableHost;
using tts::test::ReceiveTimeout;
using tts::test::response;
namespace wire = tts::wire;
using namespace std::chrono_literals;

// Every request closes what it opened, on every path: the shared test main
// checks the descriptors around each test.
using NoLeak = ::testing::Test;

// Turns received bytes into text so that a failed comparison prints readable lines.
std::string as_string(const ByteVec &b) {
    return {b.begin(), b.end()};
}

// ---------------------------------------------------------------- status

using StatusRequest = NoLeak;

// The result comes from the characters at offset 6 of the reply line. Only the first nine
// characters are kept, so "+OK   12345" reads as 123, a value of -1 reads as 0, and a line that
// does not begin with "+OK" gives -9.
TEST_F(StatusRequest, ReplyLineDecidesTheResult) {
    ReceiveTimeout timeout(5);  // bounds a broken client; the server answers at once
    struct Case {
        const char *name;
        std::string line;
        bool close_after;  // the server ends the stream after the line
        int want;
    } cases[] = {
        {"1 at offset 6", "+OK   1\n", false, 1},
        {"-1 at offset 6 reads as 0", "+OK   -1\n", false, 0},
        {"blank at offset 6, then 7", "+OK    7\n", false, 7},
        {"other negative values stay", "+OK   -5\n", false, -5},
        {"no digit at offset 6", "+OK   x\n", false, 0},
        {"only nine characters are kept", "+OK   12345\n", false, 123},
        {"100 bytes, no newline", "+OK   42" + std::string(92, 'x'), false, 42},
        {"line ends before offset 6", "+OK 1\n", false, 0},
        {"newline at offset 6", "+OK  \n", false, 0},
        {"stream ends before offset 6", "+OK 9", true, 0},
        {"stream ends after the value", "+OK   4", true, 4},
        {"not +OK", "-ERR  1\n", false, -9},
        {"lower case", "+ok   1\n", false, -9},
        {"shorter than +OK", "+O", true, -9},
        {"empty line", "\n", false, -9},
    };
    // Each case gets its own server, so one case's leftover bytes or closed stream cannot reach
    // the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        // The server first reads the five bytes of "SMON\n" and only then sends the scripted line.
        srv.expect(5).send(c.line);
        // Ending the stream right after the line lets the client see the end before offset 6, or
        // just after the value, with no newline.
        if (c.close_after) srv.close();
        // The second five-byte read takes "QUIT\n", which the client sends whatever the reply
        // held.
        srv.expect(5).start();
        EXPECT_EQ(TTSRequestStatus("127.0.0.1", srv.port()), c.want);
        // QUIT goes out before the reply is judged, whatever it holds.
        EXPECT_EQ(as_string(srv.received()), "SMON\nQUIT\n");
    }
}

TEST_F(StatusRequest, BrokenDialogueGivesTransferFailure) {
    ReceiveTimeout timeout(5);
    struct Case {
        const char *name;
        std::function<void(FakeServer &)> script;
    } cases[] = {
        {"closed at once", [](FakeServer &s) { s.close(); }},
        {"closed after SMON", [](FakeServer &s) { s.expect(5).close(); }},
        {"reset after SMON", [](FakeServer &s) { s.expect(5).reset(); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        c.script(srv);
        srv.start();
        // A stream that closes or resets before any reply line always gives -4, the same as a
        // timeout.
        EXPECT_EQ(TTSRequestStatus("127.0.0.1", srv.port()), -4);
    }
}

TEST_F(StatusRequest, SilentServerTimesOut) {
    ReceiveTimeout timeout(1);
    FakeServer srv;
    // The pause is far longer than the one-second receive timeout, so only the client's own bound
    // can end the wait.
    srv.expect(5).pause(30s).start();  // holds the connection open and says nothing
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TTSRequestStatus("127.0.0.1", srv.port()), -4);
    // Ten seconds leaves room for a one-second timeout on a slow machine but catches a client that
    // waits for the server's pause.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s) << "the reply line was not bounded";
}

TEST_F(StatusRequest, ServerAndConnectionFailures) {
    FakeServer idle;  // listening, never accepting
    // A null or empty host is refused with -1 before any connection, which the pending_connection
    // check below confirms.
    EXPECT_EQ(TTSRequestStatus(nullptr, idle.port()), -1);
    EXPECT_EQ(TTSRequestStatus("", idle.port()), -1);
    EXPECT_FALSE(idle.pending_connection());
    // A name the resolver cannot turn into an address gives -1, the same code as a missing host.
    EXPECT_EQ(TTSRequestStatus(kUnresolvableHost, 80), -1);
    // Nothing listens on the port, so the connection is refused and the result is -3.
    EXPECT_EQ(TTSRequestStatus("127.0.0.1", tts::test::unused_port()), -3);
}

// ---------------------------------------------------------------- load

using LoadRequest = NoLeak;

// Each byte is seven more than the one before it (mod 256), so a byte that is moved, lost or sent
// twice changes the comparison.
ByteVec load_record() {
    ByteVec r(wire::kLoadRecordSize);
    for (std::size_t i = 0; i < r.size(); ++i)
        r[i] = static_cast<unsigned char>(i * 7 + 1);
    return r;
}

TEST_F(LoadRequest, SendsTheQueryAndReceivesTheRecord) {
    // The extreme values check the sign and the widest text; INT_MIN takes eleven characters,
    // "-2147483648".
    for (int query : {0, 7, -1, INT_MIN, INT_MAX}) {
        SCOPED_TRACE(query);
        FakeServer srv;
        // The server reads the whole fixed-size query block before it sends the record back.
        srv.expect(wire::kLoadQuerySize).send(load_record()).start();
        char record[wire::kLoadRecordSize];
        EXPECT_EQ(TTSOverloadRequest("127.0.0.1", srv.port(), query, record), 1);
        EXPECT_EQ(ByteVec(record, record + sizeof record), load_record());

        // The query goes out as decimal text at the start of a zero-filled block of kLoadQuerySize
        // bytes. For 7 that is "7" followed by zeros.
        ByteVec want(wire::kLoadQuerySize, 0);
        const std::string text = std::to_string(query);
        std::copy(text.begin(), text.end(), want.begin());
        EXPECT_EQ(srv.received(), want);
    }
}

// Filling the buffer with 0xAA first shows that the request zeroes it itself before it tries to
// connect or resolve.
TEST_F(LoadRequest, FailuresLeaveTheBufferZeroOrPartlyFilled) {
    char record[wire::kLoadRecordSize];
    const auto all_zero = [&] {
        return std::all_of(record, record + sizeof record, [](char c) { return c == 0; });
    };

    std::memset(record, 0xAA, sizeof record);
    EXPECT_EQ(TTSOverloadRequest("127.0.0.1", tts::test::unused_port(), 1, record), -3);
    EXPECT_TRUE(all_zero());

    std::memset(record, 0xAA, sizeof record);
    EXPECT_EQ(TTSOverloadRequest(nullptr, 1, 1, record), -1);
    EXPECT_TRUE(all_zero());

    std::memset(record, 0xAA, sizeof record);
    EXPECT_EQ(TTSOverloadRequest(kUnresolvableHost, 80, 1, record), -1);
    EXPECT_TRUE(all_zero());

    // A short record: what arrived stays, the rest is zero.
    std::memset(record, 0xAA, sizeof record);
    // Only the first 100 bytes of the record are sent before the stream closes, so the record
    // arrives short.
    const ByteVec whole = load_record();
    const ByteVec part(whole.begin(), whole.begin() + 100);
    FakeServer srv;
    srv.expect(wire::kLoadQuerySize).send(part).close().start();
    // A short record gives -4, but the bytes that did arrive stay in place.
    EXPECT_EQ(TTSOverloadRequest("127.0.0.1", srv.port(), 1, record), -4);
    EXPECT_EQ(ByteVec(record, record + 100), part);
    EXPECT_TRUE(std::all_of(record + 100, record + sizeof record, [](char c) { return c == 0; }));
}

// ---------------------------------------------------------------- effect

using EffectRequest = NoLeak;

// The defaults form one valid call; each case overrides only the fields it tests, using designated
// initializers.
struct EffectCall {
    const char *payload = "abcdef";
    int payload_len = 6;
    const char *dir = "fx/dir";
    const char *file = "out.wav";
    const char *effect = "echo";
    int spk = 123;
    int vf = 12;
    int value = -42;

    int run(const char *ip, int port) const {
        return TTSRequestEffect(ip, port, payload, payload_len, dir, file, effect, spk, vf, value);
    }
};

// Runs one call with stdout captured; returns the result and what was printed.
std::pair<int, std::string> run_captured(const EffectCall &call, const char *ip, int port) {
    // The request prints a line to stdout on some paths, so the output is captured to be checked
    // as part of the result.
    testing::internal::CaptureStdout();
    const int rc = call.run(ip, port);
    return {rc, testing::internal::GetCapturedStdout()};
}

// Reads a field's text from the record at that field's offset, stopping at its terminator as
// wire::get_string defines.
std::string field_text(const ByteVec &rec, wire::Field f) {
    return std::string(wire::get_string(rec, f));
}

TEST_F(EffectRequest, SendsTheRecordAndPayload) {
    const std::string d127(127, 'd'), f31(31, 'f'), e31(31, 'e');
    struct Case {
        const char *name;
        EffectCall call;
    } cases[] = {
        {"every field", {}},
        {"no directory, no effect text", {.dir = nullptr, .effect = nullptr}},
        {"widest values that fit",
         {.dir = d127.c_str(),
          .file = f31.c_str(),
          .effect = e31.c_str(),
          .spk = 999,
          .vf = 99999999,
          .value = INT_MIN}},
        {"negative speaker of three characters", {.spk = -99, .vf = 0, .value = INT_MAX}},
    };
    namespace f = wire::effect;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        // The server takes the fixed record plus the six payload bytes, then sends a reply with
        // code 1.
        srv.expect(wire::kEffectSize + 6).send(response(1)).start();
        const auto [rc, printed] = run_captured(c.call, "127.0.0.1", srv.port());
        // With this reply the call returns -9 and prints the line checked next.
        EXPECT_EQ(rc, -9);
        EXPECT_EQ(printed, "TTSRequestEffect:1331\n");

        const ByteVec got = srv.received();
        // Exactly the record and then the payload arrive, with nothing before, between or after
        // them.
        ASSERT_EQ(got.size(), wire::kEffectSize + 6);
        ByteVec rec(got.begin(), got.begin() + wire::kEffectSize);
        EXPECT_EQ(std::string(got.begin() + wire::kEffectSize, got.end()), "abcdef");
        // The record's first byte must be zero.
        EXPECT_EQ(rec[0], 0);
        EXPECT_EQ(field_text(rec, f::dir_name), c.call.dir ? c.call.dir : "");
        EXPECT_EQ(field_text(rec, f::file_name), c.call.file);
        // The length field holds the payload length as decimal text, "6" for "abcdef".
        EXPECT_EQ(field_text(rec, f::text_len), "6");
        EXPECT_EQ(field_text(rec, f::spk_id), std::to_string(c.call.spk));
        EXPECT_EQ(field_text(rec, f::voice_format), std::to_string(c.call.vf));
        EXPECT_EQ(field_text(rec, f::effect_text), c.call.effect ? c.call.effect : "");
        EXPECT_EQ(field_text(rec, f::effect_value), std::to_string(c.call.value));
        // Blank each field's text; everything left, NULs and padding included, is zero.
        for (const wire::Field fld : {f::dir_name, f::file_name, f::text_len, f::spk_id,
                                      f::voice_format, f::effect_text, f::effect_value}) {
            // After each field's text is cleared, any byte still set would be a stray write into a
            // terminator or padding, and the loop below would flag it.
            const std::size_t n = field_text(rec, fld).size();
            std::fill_n(rec.begin() + fld.offset, n, 0);
        }
        for (std::size_t i = 0; i < rec.size(); ++i)
            EXPECT_EQ(rec[i], 0) << "offset " << i;
    }
}

// Each check here must fail before a connection is made. An unresolvable host still gives -6 or
// -7, so the payload and voice-format checks come before the name is resolved. When both fail, the
// payload check decides the result.
TEST_F(EffectRequest, RefusesBeforeConnecting) {
    struct Case {
        const char *name;
        const char *ip;  // "127.0.0.1" reaches a server that never accepts
        EffectCall call;
        int want;
    } cases[] = {
        {"null server", nullptr, {}, -1},
        {"empty server", "", {}, -1},
        {"payload length 0", "127.0.0.1", {.payload_len = 0}, -6},
        {"negative payload length", "127.0.0.1", {.payload_len = -1}, -6},
        {"null payload", "127.0.0.1", {.payload = nullptr}, -6},
        {"voice format -1", "127.0.0.1", {.vf = -1}, -7},
        {"payload before voice format", "127.0.0.1", {.payload_len = 0, .vf = -1}, -6},
        {"payload length 0, unresolvable host", kUnresolvableHost, {.payload_len = 0}, -6},
        {"voice format -1, unresolvable host", kUnresolvableHost, {.vf = -1}, -7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer idle;  // listening, never accepting
        const auto [rc, printed] = run_captured(c.call, c.ip, idle.port());
        EXPECT_EQ(rc, c.want);
        EXPECT_FALSE(idle.pending_connection()) << "connected although a check failed";
        EXPECT_EQ(printed, "");
    }
}

// The widest values that fit are 127 characters for the directory and 31 for the file name and
// effect text. The speaker allows three characters and the voice format eight digits. One more in
// any of these fails, but only after the connection is made.
TEST_F(EffectRequest, RefusesValuesThatDoNotFitAfterConnecting) {
    const std::string d128(128, 'd'), s32(32, 's');
    struct Case {
        const char *name;
        EffectCall call;
        int want;
    } cases[] = {
        {"null file name", {.file = nullptr}, -8},
        {"empty file name fits", {.file = ""}, -9},
        {"directory of 128", {.dir = d128.c_str()}, -8},
        {"file name of 32", {.file = s32.c_str()}, -8},
        {"effect text of 32", {.effect = s32.c_str()}, -8},
        {"speaker of four digits", {.spk = 1000}, -10},
        {"speaker of four characters", {.spk = -100}, -10},
        {"voice format of nine digits", {.vf = 100000000}, -7},
        {"directory before speaker", {.dir = d128.c_str(), .spk = 1000}, -8},
        {"speaker before voice format", {.spk = 1000, .vf = 100000000}, -10},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        // Only the case that passes every check gets a reply; in the other cases the server is
        // scripted to read nothing.
        if (c.want == -9) srv.expect(wire::kEffectSize + 6).send(response(1));
        srv.start();
        const auto [rc, printed] = run_captured(c.call, "127.0.0.1", srv.port());
        EXPECT_EQ(rc, c.want);
        const ByteVec got = srv.received();
        // The connection exists even when a length check refused the call, yet no byte of the
        // record was sent over it.
        EXPECT_TRUE(srv.connected());
        if (c.want != -9) {
            EXPECT_TRUE(got.empty()) << got.size() << " bytes sent";
            EXPECT_EQ(printed, "");
        }
    }
}

// Any reply code, success or failure, gives -9 and the printed line. A short reply, or a stream
// closed after the record, gives -4 and prints nothing.
TEST_F(EffectRequest, ExchangeOutcome) {
    struct Case {
        const char *name;
        std::function<void(FakeServer &)> script;
        int want;
    } cases[] = {
        {"success code", [](FakeServer &s) { s.expect(wire::kEffectSize + 6).send(response(1)); },
         -9},
        {"failure code",
         [](FakeServer &s) { s.expect(wire::kEffectSize + 6).send(response(-5, 3, 0)); }, -9},
        {"short reply",
         [](FakeServer &s) { s.expect(wire::kEffectSize + 6).send(ByteVec(45, 1)).close(); }, -4},
        {"closed before the reply", [](FakeServer &s) { s.expect(wire::kEffectSize).close(); }, -4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        c.script(srv);
        srv.start();
        const auto [rc, printed] = run_captured({}, "127.0.0.1", srv.port());
        EXPECT_EQ(rc, c.want);
        EXPECT_EQ(printed, c.want == -9 ? "TTSRequestEffect:1331\n" : "");
    }
    // A refused connection gives -3 and prints nothing.
    const auto [rc, printed] = run_captured({}, "127.0.0.1", tts::test::unused_port());
    EXPECT_EQ(rc, -3);
    EXPECT_EQ(printed, "");
    // An unresolvable host gives -1 here as well.
    EXPECT_EQ(run_captured({}, kUnresolvableHost, 80).first, -1);
}

}  // namespace
