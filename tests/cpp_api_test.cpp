// The C++ layer (ttsapi.hpp) against the scripted fake server, and nothing
// else: the result texts are the C API's (result_test). Built as C++17, which
// proves the header is; the support helpers it uses (sent.h, session_peer.h)
// are C++17 too, and the few records it needs are built here.
#include <poll.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "guards.h"
#include "sent.h"
#include "session_peer.h"
#include "ttsapi.hpp"

namespace {

using tts::test::bytes_of;
using tts::test::ByteVec;
using tts::test::cat;
using tts::test::FakeServer;
using tts::test::kHeaderBytes;
using tts::test::kRequestSize;
using tts::test::open_fd_count;
using tts::test::response;
using tts::test::Sent;
using tts::test::SessionPeer;

// Fails to compile under C++20 or later, so a passing build shows ttsapi.hpp and the helpers
// compile as C++17.
static_assert(__cplusplus < 202002L, "this test proves that ttsapi.hpp is C++17");

// ---------------------------------------------------------------------------
// Records a server sends.

ByteVec record(int code, const std::string &voice, int last) {
    // The response header carrying the voice length, followed by the voice bytes unchanged; an
    // empty voice gives the header alone.
    return cat({response(code, int(voice.size()), last), bytes_of(voice)});
}

void put_text(ByteVec &out, std::size_t offset, const std::string &s) {
    // Copies without a terminator; callers rely on the target already being zero-filled and large
    // enough.
    std::memcpy(&out[offset], s.data(), s.size());
}

struct Mark {
    int v1, v2, v3;
    std::string name;
};

// A 32-byte decimal count, then 608 zero-filled bytes per mark: three decimal numbers at offsets
// 0, 32 and 64, and the name at 96. A 511-byte name fills 96..606 and leaves byte 607 zero.
ByteVec mark_block(const std::vector<Mark> &marks) {
    ByteVec out(32);
    put_text(out, 0, std::to_string(marks.size()));
    for (const auto &m : marks) {
        ByteVec rec(608);
        put_text(rec, 0, std::to_string(m.v1));
        put_text(rec, 32, std::to_string(m.v2));
        put_text(rec, 64, std::to_string(m.v3));
        put_text(rec, 96, m.name);
        out.insert(out.end(), rec.begin(), rec.end());
    }
    return out;
}

std::string str(const std::vector<char> &v) {
    return std::string(v.begin(), v.end());
}

// Every record of an exchange, with its voice as a string.
struct Collected {
    // Parallel vectors: index i of each describes the i-th record the range yielded.
    std::vector<std::string> voices;
    std::vector<bool> last;
    std::vector<std::vector<tts::mark>> marks;
};
Collected collect(tts::exchange &ex) {
    Collected c;
    // The range-for drives the network exchange, so a failure on a later record throws out of this
    // loop.
    for (auto &chunk : ex) {
        c.voices.push_back(str(chunk.voice));
        c.last.push_back(chunk.last);
        c.marks.push_back(chunk.marks);
    }
    return c;
}

tts::options with_delivery(int delivery) {
    tts::options opt;
    opt.delivery = delivery;
    return opt;
}

// ---------------------------------------------------------------------------
// Buffer and SSML exchanges as ranges.

// Three records: a positive server code is not an error, and the last one
// may carry no voice. Only mode 0 asks for each further record.
TEST(Exchange, YieldsEveryRecordInEveryDeliveryMode) {
    // In mode 0 the server waits for one client byte before each further record. The last record
    // has no voice but still yields an empty chunk.
    for (int mode = 0; mode <= 3; ++mode) {
        SCOPED_TRACE(testing::Message() << "delivery " << mode);
        FakeServer srv;
        srv.expect(kRequestSize + 5).send(record(0, "one", 0));
        if (mode == 0) srv.expect(1);
        srv.send(record(3, "second", 0));
        if (mode == 0) srv.expect(1);
        srv.send(record(0, "", 1)).start();

        auto ex = tts::synthesize("127.0.0.1", srv.port(), "hello", with_delivery(mode));
        EXPECT_TRUE(ex.open());
        const Collected got = collect(ex);
        EXPECT_EQ(got.voices, (std::vector<std::string>{"one", "second", ""}));
        EXPECT_EQ(got.last, (std::vector<bool>{false, false, true}));
        // After the last record the exchange is closed, and a second iteration yields nothing.
        EXPECT_FALSE(ex.open());
        EXPECT_TRUE(ex.begin() == ex.end()) << "a finished exchange yields nothing more";
        EXPECT_LE(ex.time_to_first_chunk(), ex.total_time());

        const Sent s(srv.received());
        // In mode 0 the two zero bytes after the text are the client's requests for the second and
        // third records.
        EXPECT_EQ(s.rest_str(), mode == 0 ? std::string("hello\0\0", 7) : "hello");
    }
}

// Worked values: volume 100, speed 200 and pitch 60 arrive halved as 50, 100 and 30, and the
// defaults arrive as 255. Speaker 250 with the default dictionary sends dictionary 2. SSML sends
// kind 3 and b_all 0 whatever the delivery option says.
TEST(Exchange, OptionsReachTheRequestHeader) {
    struct Case {
        const char *name;
        tts::options opt;
        unsigned kind, vf, tf, dict, vol, speed, pitch, b_all;
        const char *spk;
    };
    tts::options defaults;
    tts::options buffer;
    buffer.speaker = 350;
    buffer.voice_format = 4;
    buffer.text_format = 1;
    buffer.volume = 100;
    buffer.speed = 200;
    buffer.pitch = 60;
    buffer.dict = 7;
    buffer.delivery = 1;
    tts::options speaker_dict = defaults;
    speaker_dict.speaker = 250;  // dictionary -1: the speaker's, 250 / 100
    speaker_dict.delivery = 0;
    tts::options ssml = buffer;
    ssml.ssml = true;
    ssml.voice_format = 2;
    ssml.delivery = 2;  // an SSML request sends neither delivery mode nor text format
    const Case cases[] = {
        {"defaults", defaults, 1, 0, 0, 0, 255, 255, 255, 1, "0"},
        {"every field", buffer, 1, 4, 1, 7, 50, 100, 30, 1, "350"},
        {"speaker's dictionary", speaker_dict, 1, 0, 0, 2, 255, 255, 255, 0, "250"},
        {"SSML", ssml, 3, 2, 1, 7, 50, 100, 30, 0, "350"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        // The two text bytes follow the fixed request, and the empty last record ends the
        // exchange.
        srv.expect(kRequestSize + 2).send(record(0, "", 1)).start();
        auto ex = tts::synthesize("127.0.0.1", srv.port(), "hi", c.opt);
        const Sent s(srv.received());
        EXPECT_EQ(s.mode, 1u);
        EXPECT_EQ(s.at(0), c.kind);
        EXPECT_EQ(s.str(289), "2");
        EXPECT_EQ(s.str(321), c.spk);
        EXPECT_EQ(s.at(325), c.vf);
        EXPECT_EQ(s.at(326), c.tf);
        EXPECT_EQ(s.at(328), c.dict);
        EXPECT_EQ(s.at(329), c.vol);
        EXPECT_EQ(s.at(330), c.speed);
        EXPECT_EQ(s.at(331), c.pitch);
        EXPECT_EQ(s.at(333), c.b_all);
    }
}

TEST(Exchange, EncryptedChunksArriveDeciphered) {
    for (bool ssml : {false, true}) {
        SCOPED_TRACE(ssml ? "SSML" : "buffer");
        const SessionPeer session;
        FakeServer srv;
        // The client sends its mode byte first, and the header with 16 ciphertext bytes only after
        // the hello. In SSML mode each voice record is followed by its mark block.
        srv.expect(1)
            .send(session.hello())
            .expect(kHeaderBytes + 16)
            .send(session.cipher_record(0, "first voice chunk", 0));
        if (ssml) srv.send(mark_block({}));
        srv.send(session.cipher_record(0, std::string(1000, 'z'), 1));
        if (ssml) srv.send(mark_block({{1, 2, 3, "m"}}));
        srv.start();

        tts::options opt;
        opt.encrypted = true;
        opt.ssml = ssml;
        auto ex = tts::synthesize("127.0.0.1", srv.port(), "ten bytes!", opt);
        const Collected got = collect(ex);
        EXPECT_EQ(got.voices,
                  (std::vector<std::string>{"first voice chunk", std::string(1000, 'z')}));
        EXPECT_EQ(got.last, (std::vector<bool>{false, true}));
        EXPECT_EQ(srv.received()[0], 3) << "encrypted session mode";
    }
}

// The second mark tests the edges: a negative value, INT_MAX, and a 511-byte name that fills its
// field except for the final zero.
TEST(Exchange, SsmlChunksCarryTheirOwnMarks) {
    const std::string n511(511, 'n');
    FakeServer srv;
    // kRequestSize + 8 covers the eight bytes of "<speak/>".
    srv.expect(kRequestSize + 8)
        .send(record(0, "ab", 0))
        .send(mark_block({{10, 20, 30, "alpha"}, {-1, 0, INT_MAX, n511}}))
        .send(record(0, "c", 0))
        .send(mark_block({}))
        .send(record(0, "", 1))  // no voice, so no mark block
        .start();
    tts::options opt;
    opt.ssml = true;
    auto ex = tts::synthesize("127.0.0.1", srv.port(), "<speak/>", opt);
    const Collected got = collect(ex);
    EXPECT_EQ(got.voices, (std::vector<std::string>{"ab", "c", ""}));
    ASSERT_EQ(got.marks.size(), 3u);
    ASSERT_EQ(got.marks[0].size(), 2u);
    EXPECT_EQ(got.marks[0][0].value1, 10);
    EXPECT_EQ(got.marks[0][0].value2, 20);
    EXPECT_EQ(got.marks[0][0].value3, 30);
    EXPECT_EQ(got.marks[0][0].name, "alpha");
    EXPECT_EQ(got.marks[0][1].value1, -1);
    EXPECT_EQ(got.marks[0][1].value3, INT_MAX);
    EXPECT_EQ(got.marks[0][1].name, n511);
    EXPECT_TRUE(got.marks[1].empty());
    // An empty mark block and a record without voice both yield an empty mark list.
    EXPECT_TRUE(got.marks[2].empty());
}

// Every failure is a tts::error with the code and its text, whether it comes
// from the first call (synthesize throws) or a later one (the increment
// throws, after the records before it were yielded).
TEST(Exchange, FailuresThrowTheCodeAndItsText) {
    const tts::test::ReceiveTimeout timeout(
        5);  // bounds a broken exchange; the server answers at once
    struct Case {
        const char *name;
        std::string text;
        int port;  // 0: the fake server's; -1: a port where nothing listens
        tts::options opt;
        std::function<void(FakeServer &)> script;
        int want;
        std::vector<std::string> before;  // voices yielded before the failure
    };
    tts::options format1 = with_delivery(0);
    format1.voice_format = 1;
    tts::options ssml17;
    ssml17.ssml = true;
    ssml17.voice_format = 17;
    const auto none = [](FakeServer &) {};
    // Argument errors throw from synthesize before connecting, so their scripts do nothing. The
    // server cases show that records before the failing one still reach the loop body.
    const Case cases[] = {
        {"empty text", "", 0, {}, none, TTS_ERR_TEXT, {}},
        {"format 1 record by record", "x", 0, format1, none, TTS_ERR_VOICE_FORMAT, {}},
        {"format 17 in SSML", "x", 0, ssml17, none, TTS_ERR_VOICE_FORMAT, {}},
        {"port 65536", "x", 65536, {}, none, TTS_ERR_SERVER, {}},
        {"refused", "x", -1, {}, none, TTS_ERR_CONNECT, {}},
        {"server code on the first record",
         "x",
         0,
         {},
         [](FakeServer &s) { s.expect(kRequestSize + 1).send(record(-20, "v", 0)); },
         -20,
         {}},
        {"server code on the second record",
         "x",
         0,
         {},
         [](FakeServer &s) {
             s.expect(kRequestSize + 1).send(record(0, "a", 0)).send(record(-23, "", 1));
         },
         -23,
         {"a"}},
        {"connection lost after a record",
         "x",
         0,
         {},
         [](FakeServer &s) { s.expect(kRequestSize + 1).send(record(0, "a", 0)).close(); },
         TTS_ERR_TRANSFER,
         {"a"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        c.script(srv);
        srv.start();
        const int port = c.port == 0    ? srv.port()
                         : c.port == -1 ? tts::test::unused_port()
                                        : c.port;
        std::vector<std::string> before;
        try {
            auto ex = tts::synthesize("127.0.0.1", port, c.text, c.opt);
            for (auto &chunk : ex)
                before.push_back(str(chunk.voice));
            // Reached only if the exchange ended without an exception.
            ADD_FAILURE() << "no exception";
        } catch (const tts::error &e) {
            EXPECT_EQ(e.code(), c.want);
            // The exception's text and name must be exactly the C API's for the same code.
            EXPECT_STREQ(e.what(), TTSResultText(c.want));
            EXPECT_STREQ(e.name(), TTSResultName(c.want));
        }
        // Checked outside the try so that it holds for either source of the exception.
        EXPECT_EQ(before, c.before);
    }
}

// An exchange dropped while open closes its socket (and, encrypted, frees
// its key slot: the sanitizer build would report the leak).
TEST(Exchange, DestructionClosesAnOpenExchange) {
    // Encrypted, so destruction must free the key slot as well as close the socket.
    const SessionPeer session;
    FakeServer srv;
    srv.expect(1)
        .send(session.hello())
        .expect(kHeaderBytes + 16)
        .send(session.cipher_record(0, "a", 0))
        .start();
    const int fds = open_fd_count();
    {
        tts::options opt;
        opt.encrypted = true;
        auto ex = tts::synthesize("127.0.0.1", srv.port(), "x", opt);
        EXPECT_TRUE(ex.open());
        // The fake server runs in this process, so each connection counts two descriptors here.
        EXPECT_EQ(open_fd_count(), fds + 2);  // the client's socket and the server's
    }
    // received() returns once the client has closed (a bounded wait otherwise).
    EXPECT_EQ(srv.received().size(), 1 + kHeaderBytes + 16) << "nothing sent after the request";
    // The count is back to the start: the destructor closed the client's end, and the server
    // dropped its own.
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(Exchange, MovingHandsTheConnectionOver) {
    FakeServer one, two;
    one.expect(kRequestSize + 1).send(record(0, "1a", 0)).start();
    two.expect(kRequestSize + 1).send(record(0, "2a", 0)).send(record(0, "2b", 1)).start();
    const int fds = open_fd_count();

    auto a = tts::synthesize("127.0.0.1", one.port(), "x");
    auto b = tts::synthesize("127.0.0.1", two.port(), "x");
    tts::exchange moved(std::move(b));
    // The moved-from exchange is closed, and its begin equals its end.
    EXPECT_FALSE(b.open());
    EXPECT_TRUE(b.begin() == b.end());
    EXPECT_EQ(open_fd_count(), fds + 4);  // both ends of two connections

    a = std::move(moved);  // closes a's own connection first
    one.received();        // returns once that connection is over
    EXPECT_EQ(open_fd_count(), fds + 2);
    const Collected got = collect(a);
    // a now owns the second server's connection and yields that server's records.
    EXPECT_EQ(got.voices, (std::vector<std::string>{"2a", "2b"}));
    two.received();
    EXPECT_EQ(open_fd_count(), fds);
}

// stop(): record by record, the stop message goes out; in a streamed mode
// the connection is just closed.
TEST(Exchange, StopEndsAnOpenExchange) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "delivery " << mode);
        FakeServer srv;
        srv.expect(kRequestSize + 1).send(record(0, "a", 0)).start();
        auto ex = tts::synthesize("127.0.0.1", srv.port(), "x", with_delivery(mode));
        // Stops right after synthesize has read the first record.
        ex.stop();
        EXPECT_FALSE(ex.open());
        EXPECT_TRUE(ex.begin() != ex.end()) << "the record received before stays";
        EXPECT_EQ(Sent(srv.received()).rest_str(), mode == 0 ? std::string("x\1", 2) : "x");
        ex.stop();  // a second stop does nothing
    }
}

// ---------------------------------------------------------------------------
// File and status requests.

TEST(FileRequest, SucceedsOnlyWithResultOne) {
    // Only result 1 is success. Any other code, positive or negative, is thrown, and a file name
    // containing a slash is rejected before connecting.
    struct Case {
        const char *name;
        const char *file;
        std::function<void(FakeServer &)> script;
        int want;  // 1: no exception
    } cases[] = {
        {"success", "f.wav", [](FakeServer &s) { s.expect(kRequestSize + 3).send(response(1)); },
         1},
        {"positive server code", "f.wav",
         [](FakeServer &s) { s.expect(kRequestSize + 3).send(response(2)); }, 2},
        {"negative server code", "f.wav",
         [](FakeServer &s) { s.expect(kRequestSize + 3).send(response(-13)); }, -13},
        {"bad file name", "a/b", [](FakeServer &) {}, TTS_ERR_NAME},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        c.script(srv);
        srv.start();
        tts::options opt;
        opt.voice_format = 1;
        opt.speaker = 3;
        // Starts at 1 so that a call without an exception reads as the success code.
        int got = 1;
        try {
            tts::synthesize_file("127.0.0.1", srv.port(), "abc", "out", c.file, opt);
        } catch (const tts::error &e) {
            got = e.code();
        }
        EXPECT_EQ(got, c.want);
        if (c.want == 1) {
            const Sent s(srv.received());
            // A file request has kind 0, with the fourth and fifth arguments as text at offsets 1
            // and 129.
            EXPECT_EQ(s.at(0), 0u);
            EXPECT_EQ(s.str(1), "out");
            EXPECT_EQ(s.str(129), "f.wav");
            EXPECT_EQ(s.str(321), "3");
            EXPECT_EQ(s.at(325), 1u);
        }
    }
}

// "+OK" with a number returns that number, "-ERR" throws TTS_ERR_STATUS, and a port with no
// listener throws TTS_ERR_CONNECT.
TEST(StatusRequest, ReturnsTheNumberOrThrows) {
    const tts::test::ReceiveTimeout timeout(5);
    struct Case {
        std::string line;
        int want;
        bool thrown;
    } cases[] = {
        {"+OK   1\n", 1, false},
        {"+OK   0\n", 0, false},
        {"+OK   7\n", 7, false},
        {"-ERR  1\n", TTS_ERR_STATUS, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        FakeServer srv;
        // The server reads 5 bytes, answers with the line, then reads 5 more.
        srv.expect(5).send(c.line).expect(5).start();
        try {
            EXPECT_EQ(tts::status("127.0.0.1", srv.port()), c.want);
            EXPECT_FALSE(c.thrown);
        } catch (const tts::error &e) {
            EXPECT_TRUE(c.thrown);
            EXPECT_EQ(e.code(), c.want);
        }
    }
    try {
        tts::status("127.0.0.1", tts::test::unused_port());
        ADD_FAILURE() << "no exception";
    } catch (const tts::error &e) {
        EXPECT_EQ(e.code(), TTS_ERR_CONNECT);
    }
}

// ---------------------------------------------------------------------------
// The pollable exchange in C++: the records of the range, driven by a loop;
// moving hands the exchange over, destruction cancels it.

std::vector<std::string> drive(tts::pollable &ex) {
    // At most 1000 steps, so a stuck exchange ends the test instead of hanging it.
    std::vector<std::string> voices;
    for (int i = 0; i < 1000; ++i) {
        pollfd p{ex.fd(), static_cast<short>(ex.events()), 0};
        const int wait = ex.timeout();
        ::poll(&p, 1, wait < 0 || wait > 1000 ? 1000 : wait);
        // step runs whether or not poll saw an event, so timeouts inside the exchange are still
        // handled.
        const tts::pollable::state s = ex.step();
        if (s == tts::pollable::state::voice) voices.emplace_back(ex.voice());
        if (s == tts::pollable::state::done) break;
    }
    return voices;
}

// Both servers run the same script, so the pollable form must yield the range's voices and send
// the same bytes. The last two records arrive in one write, which the reader must split.
TEST(Pollable, GivesTheRecordsOfTheRange) {
    for (const int delivery : {0, 1}) {
        SCOPED_TRACE(delivery);
        FakeServer ranged, polled;
        for (FakeServer *s : {&ranged, &polled}) {
            s->expect(kRequestSize + 1).send(record(0, "ab", 0));
            if (delivery == 0) s->expect(1);
            s->send(cat({record(0, "", 0), record(0, "c", 1)})).start();
        }
        auto ex = tts::synthesize("127.0.0.1", ranged.port(), "x", with_delivery(delivery));
        const Collected want = collect(ex);
        auto p = tts::pollable::synthesis("127.0.0.1", polled.port(), "x", with_delivery(delivery));
        EXPECT_EQ(drive(p), want.voices);
        EXPECT_EQ(p.result(), TTS_SUCCESS);
        EXPECT_EQ(polled.received(), ranged.received());
    }
}

TEST(Pollable, MovesAndCancelsByDestruction) {
    FakeServer srv;
    srv.expect(kRequestSize + 1).send(record(0, "a", 0)).start();
    const int fds = open_fd_count();
    {
        auto a = tts::pollable::synthesis("127.0.0.1", srv.port(), "x", with_delivery(1));
        const int fd = a.fd();
        tts::pollable b(std::move(a));
        // A moved-from pollable has no handle and no descriptor.
        EXPECT_EQ(a.get(), nullptr);
        EXPECT_EQ(a.fd(), -1);
        EXPECT_EQ(b.fd(), fd);
    }
    srv.received();  // returns once the client has closed
    EXPECT_EQ(open_fd_count(), fds);
    try {
        // An empty host makes the factory throw TTS_ERR_SERVER instead of returning a pollable.
        tts::pollable bad = tts::pollable::synthesis("", 1, "x");
        FAIL() << "no server must throw";
    } catch (const tts::error &e) {
        EXPECT_EQ(e.code(), TTS_ERR_SERVER);
    }
}

}  // namespace
