// The legacy file, stream and buffer requests against the scripted fake
// server: the header fields each sets, checks made only once connected, what
// becomes of the server's codes, and what each leaves in the caller's hands.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "fake_server.h"
#include "guards.h"
#include "records.h"
#include "ttsapi.h"
#include "wire.h"

namespace {

using tts::test::bytes_of;
using tts::test::ByteVec;
using tts::test::cat;
using tts::test::FakeServer;
using tts::test::kUnresolvableHost;
using tts::test::ReceiveTimeout;
using tts::test::response;
namespace wire = tts::wire;

using tts::test::kRequestSize;
using tts::test::Sent;

// Every request closes what it opened, on every path: the shared test main
// checks the descriptors around each test.
using NoLeak = ::testing::Test;
using LegacyRequest = NoLeak;
using StreamRequest = NoLeak;
using LegacyBuffer = NoLeak;

// Appends the voice bytes after a record so the reply reads header, then data; e.g.
// with_voice(response(1, 3), "abc") gives a response whose data length of 3 matches the three
// bytes that follow it.
ByteVec with_voice(ByteVec record, std::string_view voice) {
    return cat({std::move(record), bytes_of(voice)});
}

// F_GETFD fails with -1 on a descriptor that is not open, so this tells whether a descriptor the
// test owns survived a call.
bool fd_is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// One call of any of the three, made as a first call, its stdout captured and
// everything it handed over released.
enum class Call { File, Stream, Buffer };
// Gives the label that SCOPED_TRACE prints for each call; the final return is reached only by a
// value outside the three enumerators.
const char *name_of(Call c) {
    switch (c) {
        case Call::File:
            return "file";
        case Call::Stream:
            return "stream";
        case Call::Buffer:
            return "buffer";
    }
    return "";
}
constexpr Call kAllCalls[] = {Call::File, Call::Stream, Call::Buffer};

// The defaults make a valid request; each case overrides only the fields it tests through
// designated initializers. With text_len 5 only "hello" of "hello world" goes out, so the text
// sent is bounded by the length and not by the terminating zero.
struct Params {
    const char *ip = "127.0.0.1";
    const char *text = "hello world";
    int text_len = 5;
    const char *dir = "voices";
    const char *file = "a.wav";
    int spk = 5;
    int vf = 2;
    int b_all = 1;
};

struct Outcome {
    int rc;  // the result, or nRet for the buffer call
    std::string out;
};

// Stdout is captured because the stream call prints progress lines that some tests compare.
// Whatever the call hands back is released here (stream data, buffer voice and any socket still
// open), so the descriptor check in the shared test main sees nothing left over.
Outcome run(Call which, const Params &p, int port) {
    testing::internal::CaptureStdout();
    int rc = 0;
    switch (which) {
        case Call::File:
            rc = TTSRequestFile_old(p.ip, port, p.text, p.text_len, p.dir, p.file, p.spk, p.vf);
            break;
        case Call::Stream: {
            char *data = nullptr;
            int len = 0;
            rc = TTSRequestStream(p.ip, port, p.text, p.text_len, &data, &len, p.spk, p.vf);
            std::free(data);
            break;
        }
        case Call::Buffer: {
            int sockfd = -1, len = 0;
            // bFirst is always 1 here, so every buffer call made through run is a first call; rc
            // receives nRet rather than a return value.
            char *voice = TTSRequestBuffer_old(&sockfd, p.ip, port, p.text, p.text_len, &len, p.spk,
                                               p.vf, 1, p.b_all, &rc);
            std::free(voice);
            // A buffer exchange that ended has already set sockfd to -1, so only a socket left
            // open for later records is closed here.
            if (sockfd >= 0) CloseKQSocket(sockfd);
            break;
        }
    }
    return {rc, testing::internal::GetCapturedStdout()};
}

// ---------------------------------------------------------------- requests

TEST_F(LegacyRequest, HeaderFieldsEachCallSets) {
    // 127 bytes is the longest name these cases expect to be sent; 128 is refused with -8 in
    // ChecksAfterConnecting.
    const std::string n127(127, 'n');
    // kind is the expected header byte 0 (0 file, 1 buffer, 2 stream in these cases) and b_all the
    // expected byte 333; dir and file are the expected header strings, "temp" being what the
    // stream call puts in the directory field.
    struct Case {
        const char *name;
        Call call;
        Params p;
        ByteVec reply;
        // expected header
        unsigned kind;
        std::string dir, file;
        unsigned b_all;
    } cases[] = {
        {"file", Call::File, {.spk = 600, .vf = 20}, response(1), 0, "voices", "a.wav", 0},
        {"file, no directory", Call::File, {.dir = nullptr}, response(1), 0, "", "a.wav", 0},
        {"file, names of 127",
         Call::File,
         {.dir = n127.c_str(), .file = n127.c_str()},
         response(1),
         0,
         n127,
         n127,
         0},
        {"file, empty text",
         Call::File,
         {.text = "", .text_len = 0},
         response(1),
         0,
         "voices",
         "a.wav",
         0},
        {"stream", Call::Stream, {.b_all = 3}, with_voice(response(1, 3), "abc"), 2, "temp", "", 0},
        {"buffer", Call::Buffer, {.spk = 0, .vf = 0, .b_all = 3}, response(1, 0, 1), 1, "", "", 3},
        {"buffer, low 8 bits of bAll",
         Call::Buffer,
         {.b_all = 258},
         response(1, 0, 1),
         1,
         "",
         "",
         2},
        {"buffer, text length 0", Call::Buffer, {.text_len = 0}, response(1, 0, 1), 1, "", "", 1},
    };
    namespace f = wire::header;
    // Case "low 8 bits of bAll" passes 258, which is 0x102; only its low byte 2 fits in the single
    // header byte at offset 333.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        // The server waits for the request header plus exactly text_len text bytes, so with
        // text_len 0 it waits for the header alone.
        srv.expect(kRequestSize + static_cast<std::size_t>(c.p.text_len)).send(c.reply).start();
        // Every reply here is response(1), passed on as a non-negative result.
        EXPECT_GE(run(c.call, c.p, srv.port()).rc, 0);
        const Sent s(srv.received());
        EXPECT_EQ(s.mode, 1u);
        // Only the first text_len characters follow the header, e.g. "hello" out of "hello world".
        EXPECT_EQ(s.rest_str(), std::string(c.p.text, static_cast<std::size_t>(c.p.text_len)));
        EXPECT_EQ(s.header[0], c.kind);
        EXPECT_EQ(s.str(f::dir_name.offset), c.dir);
        EXPECT_EQ(s.str(f::file_name.offset), c.file);
        // The text length and the speaker go out as decimal text, not as binary integers.
        EXPECT_EQ(s.str(f::text_len.offset), std::to_string(c.p.text_len));
        EXPECT_EQ(s.str(f::spk_id.offset), std::to_string(c.p.spk));
        // Voice format and bAll are single bytes; the file and stream calls leave byte 333 zero.
        EXPECT_EQ(s.header[325], unsigned(c.p.vf));
        EXPECT_EQ(s.header[333], c.b_all);
        // Blank the texts and bytes that were checked: the rest went out zero
        // (text format, dictionary and prosody included).
        ByteVec rest(s.header.begin(), s.header.end());
        // Each string field is zeroed over the length just read from it; its terminator is already
        // zero, so the blanked copy must be all zeros.
        for (const wire::Field fld : {f::dir_name, f::file_name, f::text_len, f::spk_id}) {
            std::fill_n(rest.begin() + fld.offset, s.str(fld.offset).size(), 0);
        }
        // The three single-byte fields checked above.
        for (std::size_t off : {0, 325, 333})
            rest[off] = 0;
        for (std::size_t i = 0; i < rest.size(); ++i)
            EXPECT_EQ(rest[i], 0) << "offset " << i;
    }
}

// Each call checks its parameters only once connected: a broken one costs a
// connection on which nothing is sent.
TEST_F(LegacyRequest, ChecksAfterConnecting) {
    const std::string n128(128, 'n');
    struct Case {
        const char *name;
        Params p;
        int want;
    } common[] = {
        {"speaker 601", {.spk = 601}, -10},
        {"speaker -1", {.spk = -1}, -10},
        {"voice format 21", {.vf = 21}, -7},
        {"voice format -1", {.vf = -1}, -7},
        {"null text", {.text = nullptr}, -6},
        {"negative text length", {.text_len = -1}, -6},
        {"text before speaker and voice", {.text = nullptr, .spk = 601, .vf = 21}, -6},
        {"speaker before voice", {.spk = 601, .vf = 21}, -10},
    };
    // Each call runs every case: the order of checks shows in the mixed cases, where a null text
    // wins over speaker and voice format, and the speaker wins over voice format.
    for (const Call call : kAllCalls) {
        for (const auto &c : common) {
            SCOPED_TRACE(testing::Message() << name_of(call) << ": " << c.name);
            FakeServer srv;
            srv.start();
            const Outcome o = run(call, c.p, srv.port());
            EXPECT_EQ(o.rc, c.want);
            // The check failed after the connection was made, so the server sees a connection that
            // carries no bytes.
            EXPECT_TRUE(srv.received().empty()) << "sent a request although a check failed";
            EXPECT_TRUE(srv.connected());
            // Only the stream call prints, and it prints its connected line even when a check then
            // fails.
            EXPECT_EQ(o.out, call == Call::Stream ? "server connected\n" : "");
        }
    }

    // Only the file call takes names: a null file name, or a directory or file name of 128, gives
    // -8, and the speaker is checked before the file name.
    const Case file_only[] = {
        {"null file name", {.file = nullptr}, -8},
        {"directory of 128", {.dir = n128.c_str()}, -8},
        {"file name of 128", {.file = n128.c_str()}, -8},
        {"speaker before file name", {.file = nullptr, .spk = 601}, -10},
    };
    for (const auto &c : file_only) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        srv.start();
        EXPECT_EQ(run(Call::File, c.p, srv.port()).rc, c.want);
        EXPECT_TRUE(srv.received().empty());
        EXPECT_TRUE(srv.connected());
    }
}

// Whatever the parameters, a refused port gives -3 and a null, empty or unresolvable server gives
// -1, so address and connection failures come before any parameter check.
TEST_F(LegacyRequest, ConnectionFailuresComeFirst) {
    struct Case {
        const char *name;
        Params p;
    } params[] = {
        {"valid", {}},
        {"speaker 601", {.spk = 601}},
        {"null text", {.text = nullptr}},
        {"null file name", {.file = nullptr}},
    };
    for (const Call call : kAllCalls) {
        for (const auto &c : params) {
            SCOPED_TRACE(testing::Message() << name_of(call) << ": " << c.name);
            const Outcome refused = run(call, c.p, tts::test::unused_port());
            EXPECT_EQ(refused.rc, -3);
            // Nothing is printed because the stream call prints only once connected.
            EXPECT_EQ(refused.out, "");
            for (const char *ip : {static_cast<const char *>(nullptr), "", kUnresolvableHost}) {
                Params p = c.p;
                p.ip = ip;
                // Port 80 is never reached: the name fails first.
                EXPECT_EQ(run(call, p, 80).rc, -1) << (ip ? ip : "null");
            }
        }
    }
}

// The file call returns the server's code unchanged, including negative codes that equal the
// library's own, such as -3 and -10.
TEST_F(LegacyRequest, FileRequestPassesServerCodesOn) {
    for (int code : {1, 0, 5, 127, -3, -10, -128}) {
        FakeServer srv;
        srv.expect(kRequestSize + 5).send(response(code)).start();
        EXPECT_EQ(run(Call::File, {}, srv.port()).rc, code);
    }
}

// The guard stays in scope for the whole loop; the silent server case can give -4 only if the wait
// for its reply ends.
TEST_F(LegacyRequest, BrokenExchangesGiveTransferFailure) {
    ReceiveTimeout timeout(1);
    struct Case {
        const char *name;
        std::function<void(FakeServer &)> script;
    } cases[] = {
        {"short reply",
         [](FakeServer &s) { s.expect(kRequestSize + 5).send(ByteVec(45, 0)).close(); }},
        {"closed before the reply", [](FakeServer &s) { s.expect(kRequestSize + 5).close(); }},
        {"silent server", [](FakeServer &s) { s.expect(kRequestSize + 5); }},
    };
    for (const Call call : kAllCalls) {
        for (const auto &c : cases) {
            SCOPED_TRACE(testing::Message() << name_of(call) << ": " << c.name);
            FakeServer srv;
            c.script(srv);
            srv.start();
            EXPECT_EQ(run(call, {}, srv.port()).rc, -4);
        }
    }
}

// ---------------------------------------------------------------- stream

// The caller's data pointer on every outcome. It starts as a malloc'd
// sentinel: the failures that release it free it (run under the sanitizers, a
// release that did not happen shows as a leak, one too many as a double free);
// the others leave it for the caller.
TEST_F(StreamRequest, DataPointerAndMessages) {
    ReceiveTimeout timeout(1);
    constexpr const char *kConnected = "server connected\n";
    constexpr const char *kConnectedError = "server connected\nrcv streaming error\n";
    // Builds a script that takes the request, sends one reply and then either closes or stays
    // silent, so the stream call must end either on end of stream or on a wait that runs out.
    const auto answers = [](ByteVec reply, bool close) {
        return [reply, close](FakeServer &s) {
            s.expect(kRequestSize + 5).send(reply);
            if (close) s.close();
        };
    };
    // Released means the call freed the data and set the pointer to null; Left means it did not
    // touch the pointer; NewBuffer means it put a new buffer there and the sentinel still belongs
    // to the caller.
    enum Pointer { Released, Left, NewBuffer };
    struct Case {
        const char *name;
        std::function<void(FakeServer &)> script;  // null: no server (refused port)
        Params p;
        int want;
        Pointer pointer;
        const char *out;
        std::string voice = "";
    } cases[] = {
        {"refused", nullptr, {}, -3, Released, ""},
        {"null server", nullptr, {.ip = nullptr}, -1, Released, ""},
        {"speaker 601", [](FakeServer &) {}, {.spk = 601}, -10, Left, kConnected},
        {"voice format 21", [](FakeServer &) {}, {.vf = 21}, -7, Left, kConnected},
        {"null text", [](FakeServer &) {}, {.text = nullptr}, -6, Left, kConnected},
        {"short reply", answers(ByteVec(20, 0), true), {}, -4, Released, kConnected},
        {"short voice",
         answers(with_voice(response(1, 10), "abcd"), true),
         {},
         -4,
         Released,
         kConnectedError},
        {"data_len 0, stream closed",
         answers(response(1, 0), true),
         {},
         -4,
         Released,
         kConnectedError},
        {"data_len 0, server silent",
         answers(response(1, 0), false),
         {},
         -4,
         Released,
         kConnectedError},
        {"negative data_len", answers(response(1, -5), true), {}, -4, Released, kConnectedError},
        {"voice arrives",
         answers(with_voice(response(3, 5), "voice"), false),
         {},
         3,
         NewBuffer,
         kConnected,
         "voice"},
        {"negative code, voice arrives",
         answers(with_voice(response(-7, 2), "vv"), false),
         {},
         -7,
         NewBuffer,
         kConnected,
         "vv"},
    };
    // "short voice" claims 10 bytes and sends 4; a data length of 0 or less gives -4 too, all with
    // the error line after the connected line.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        if (c.script) {
            c.script(srv);
            srv.start();
        }
        // A case without a script constructs a server it never starts and aims at an unused port
        // instead.
        const int port = c.script ? srv.port() : tts::test::unused_port();
        // The sentinel is real heap memory so that a free of it by the call is legal and the
        // sanitizers can count it.
        char *const sentinel = static_cast<char *>(std::malloc(16));
        char *data = sentinel;
        // -99 shows whether the call wrote the length at all.
        int len = -99;
        testing::internal::CaptureStdout();
        const int rc =
            TTSRequestStream(c.p.ip, port, c.p.text, c.p.text_len, &data, &len, c.p.spk, c.p.vf);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.out);
        EXPECT_EQ(rc, c.want);
        switch (c.pointer) {
            case Released:
                EXPECT_EQ(data, nullptr);
                // A pointer that is neither null nor the sentinel is freed here so a failed
                // expectation does not also leak.
                if (data != nullptr && data != sentinel) std::free(data);
                break;
            case Left:
                EXPECT_EQ(data, sentinel);
                std::free(sentinel);
                break;
            case NewBuffer:
                ASSERT_NE(data, nullptr);
                EXPECT_NE(data, sentinel);
                EXPECT_EQ(len, int(c.voice.size()));
                // size() + 1 bytes are compared, so the voice must end in a terminating zero.
                EXPECT_EQ(std::string(data, c.voice.size() + 1), c.voice + '\0');
                std::free(data);
                std::free(sentinel);  // replaced, not released: still the caller's
                break;
        }
    }
}

// A null data or length pointer gives -4 without any connection: the idle server is never started
// and no connection waits on it.
TEST_F(StreamRequest, NeedsItsOutArguments) {
    FakeServer idle;
    char *data = nullptr;
    int len = 0;
    EXPECT_EQ(TTSRequestStream("127.0.0.1", idle.port(), "x", 1, nullptr, &len, 0, 0), -4);
    EXPECT_EQ(TTSRequestStream("127.0.0.1", idle.port(), "x", 1, &data, nullptr, 0, 0), -4);
    EXPECT_FALSE(idle.pending_connection());
}

// ---------------------------------------------------------------- buffer

struct BufferCall {
    // len and ret start at -99 so a call that does not write them shows up.
    int sockfd = -1;
    int len = -99;
    int ret = -99;
    std::string voice;
    bool null_result = false;

    // A first call: bFirst 1 with the request's fields.
    void first(int port, const Params &p = {}) {
        take(TTSRequestBuffer_old(&sockfd, p.ip, port, p.text, p.text_len, &len, p.spk, p.vf, 1,
                                  p.b_all, &ret));
    }
    void later(int bFirst = 0) {
        // The request arguments of a later call are ignored.
        take(
            TTSRequestBuffer_old(&sockfd, nullptr, 0, nullptr, -1, &len, 999, 99, bFirst, 0, &ret));
    }
    // The voice is copied with its terminating zero, len + 1 bytes, only when a buffer came back
    // and len is not negative; the buffer is freed either way.
    void take(char *v) {
        null_result = v == nullptr;
        voice = v && len >= 0 ? std::string(v, static_cast<std::size_t>(len) + 1) : "";
        std::free(v);
    }
    // An exchange that has not reached its last record still holds its socket.
    ~BufferCall() {
        if (sockfd >= 0) CloseKQSocket(sockfd);
    }
};

// The third argument of each response marks the last record: ret is 0 while more follow and 1 on
// the last, the same socket serves every later call and is closed and set to -1 after the last.
TEST_F(LegacyBuffer, RecordsUntilTheLastOne) {
    FakeServer srv;
    srv.expect(kRequestSize + 5)
        .send(with_voice(response(0, 3, 0), "abc"))
        .send(with_voice(response(-7, 2, 0), "de"))  // the result code is not looked at
        .send(with_voice(response(1, 1, 1), "f"))
        .start();
    BufferCall b;
    b.first(srv.port());
    EXPECT_EQ(b.ret, 0);
    EXPECT_EQ(b.len, 3);
    // The expected string holds four bytes: "abc" and its terminating zero.
    EXPECT_EQ(b.voice, std::string("abc", 4));
    const int fd = b.sockfd;
    EXPECT_GE(fd, 0);

    b.later(0);
    EXPECT_EQ(b.ret, 0);
    EXPECT_EQ(b.voice, std::string("de", 3));
    EXPECT_EQ(b.sockfd, fd);

    b.later(2);  // 2 is a later call too, and sends no stop
    EXPECT_EQ(b.ret, 1);
    EXPECT_EQ(b.voice, std::string("f", 2));
    EXPECT_EQ(b.sockfd, -1);
    // Only the first request reached the server, so neither later call, with bFirst 0 or 2, wrote
    // anything on the socket.
    EXPECT_EQ(srv.received().size(), kRequestSize + 5) << "a later call sent something";
}

// A record without voice data is a success whatever its result code.
TEST_F(LegacyBuffer, RecordsWithoutVoiceData) {
    // ret follows only the last flag (1 when last, 0 otherwise), the result code is ignored, and
    // len takes the data length as sent, negative values included.
    struct Case {
        int code, data_len, last;
        int want_ret;
    } cases[] = {
        {1, 0, 1, 1},
        {-9, 0, 1, 1},
        {-100, -3, 1, 1},
        {0, -1, 0, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "code " << c.code << " data_len " << c.data_len);
        FakeServer srv;
        srv.expect(kRequestSize + 5).send(response(c.code, c.data_len, c.last)).start();
        BufferCall b;
        b.first(srv.port());
        EXPECT_EQ(b.ret, c.want_ret);
        EXPECT_EQ(b.len, c.data_len);
        EXPECT_TRUE(b.null_result);
        // The socket stays open unless the record was the last.
        EXPECT_EQ(b.sockfd >= 0, c.last != 1);
    }
}

// Every failure, first call or later, leaves ret at the code, len at -1, sockfd at -1 and no
// buffer.
TEST_F(LegacyBuffer, EveryFailureEndsTheExchange) {
    ReceiveTimeout timeout(1);
    struct Case {
        const char *name;
        std::function<void(FakeServer &)> script;  // null: refused port
        Params p;
        bool later;  // fails on the call after a first record
        int want;
    } cases[] = {
        {"refused", nullptr, {}, false, -3},
        {"null server", nullptr, {.ip = nullptr}, false, -1},
        {"speaker 601", [](FakeServer &) {}, {.spk = 601}, false, -10},
        {"voice format 21", [](FakeServer &) {}, {.vf = 21}, false, -7},
        {"short reply",
         [](FakeServer &s) { s.expect(kRequestSize + 5).send(ByteVec(30, 0)).close(); },
         {},
         false,
         -4},
        {"short voice",
         [](FakeServer &s) {
             // The response claims 9 bytes of voice but only 3 follow before the close.
             s.expect(kRequestSize + 5).send(with_voice(response(1, 9), "abc")).close();
         },
         {},
         false,
         -4},
        {"closed after a first record",
         [](FakeServer &s) {
             // A first record that is not the last lets the first call succeed; the failure comes
             // on the later call.
             s.expect(kRequestSize + 5).send(with_voice(response(1, 2, 0), "ab")).close();
         },
         {},
         true,
         -4},
        {"silent after a first record",
         [](FakeServer &s) {
             s.expect(kRequestSize + 5).send(with_voice(response(1, 2, 0), "ab"));
         },
         {},
         true,
         -4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        if (c.script) {
            c.script(srv);
            srv.start();
        }
        BufferCall b;
        b.first(c.script ? srv.port() : tts::test::unused_port(), c.p);
        if (c.later) {
            // The later call is only meaningful if the first record succeeded and kept the socket.
            ASSERT_EQ(b.ret, 0);
            b.later();
        }
        EXPECT_EQ(b.ret, c.want);
        EXPECT_EQ(b.len, -1);
        EXPECT_EQ(b.sockfd, -1);
        EXPECT_TRUE(b.null_result);
    }
}

// A later call with sockfd -1 gives -4 without connecting anywhere.
TEST_F(LegacyBuffer, LaterCallWithoutSocket) {
    BufferCall b;
    b.later();
    EXPECT_EQ(b.ret, -4);
    EXPECT_EQ(b.len, -1);
    EXPECT_EQ(b.sockfd, -1);
    EXPECT_TRUE(b.null_result);
}

// A first call owns only the socket it creates: whatever descriptor the caller
// left in sockfd is overwritten, never closed.
TEST_F(LegacyBuffer, FirstCallLeavesTheCallersDescriptorOpen) {
    // An unresolvable host fails before any socket exists (-1); a refused port fails after the
    // call made its own socket (-3); in both the caller's descriptor stays open.
    struct Case {
        const char *name;
        const char *ip;
        bool refused;
        int want;
    } cases[] = {
        {"before a socket exists", kUnresolvableHost, false, -1},
        {"after its own socket failed to connect", "127.0.0.1", true, -3},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An open descriptor that the test owns, standing in the sockfd slot.
        const int mine = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ASSERT_GE(mine, 0);
        BufferCall b;
        b.sockfd = mine;
        // Port 80 is used only with the unresolvable host, which fails before connecting.
        b.first(c.refused ? tts::test::unused_port() : 80, {.ip = c.ip});
        EXPECT_EQ(b.ret, c.want);
        EXPECT_EQ(b.sockfd, -1);
        EXPECT_TRUE(fd_is_open(mine));
        ::close(mine);
    }
}

}  // namespace
