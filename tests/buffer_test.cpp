// The buffer request against the scripted fake server: header bytes, record
// flows in every delivery mode, stop, encrypted mode and how every failure
// leaves the caller-held state.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fake_server.h"
#include "guards.h"
#include "oracle.h"
#include "records.h"
#include "ttsapi.h"
#include "wire.h"

namespace {

using namespace tts::test;
namespace wire = tts::wire;

// The caller-held state of one exchange, and the outcome of each call.
struct Call {
    // Starts at -1 so a test can tell whether a call left a socket open; expect_failed requires -1
    // after every failure.
    int sockfd = -1;
    // Both start at 12345, a value no call returns here, so each check proves the core wrote the
    // field.
    int nVoiceLen = 12345;
    int nRet = 12345;
    // Passed to the core only in encrypted mode. After a successful call it points at the session
    // key; once the exchange ends or fails it must be null again.
    char *pKey = nullptr;
    std::string voice;  // the returned data
    bool got_data = false;

    // One call of the core; the returned buffer is copied and freed.
    void run(const char *ip, int port, const char *text, int text_len, int spk, int vf, int tf,
             int vol, int speed, int pitch, int dict, int bFirst, int bAll, bool encrypted) {
        // The core returns a heap buffer of nVoiceLen bytes, or null. It is copied into voice and
        // released with std::free, so voice reflects only this call and no allocation is left
        // behind.
        char *data = _TTSRequestBufferEx(&sockfd, ip, port, text, text_len, &nVoiceLen, spk, vf, tf,
                                         vol, speed, pitch, dict, bFirst, bAll, &nRet,
                                         encrypted ? &pKey : nullptr);
        got_data = data != nullptr;
        voice.clear();
        if (data != nullptr) {
            EXPECT_GE(nVoiceLen, 0);
            voice.assign(data, static_cast<std::size_t>(nVoiceLen));
            // The test requires one zero byte after the voice, so the buffer is read at index
            // nVoiceLen.
            EXPECT_EQ(data[nVoiceLen], 0) << "voice data must be followed by a zero byte";
            std::free(data);
        }
    }
    // A first call with bFirst 1 to the local server: volume, speed and pitch -1 (sent as 255),
    // speaker 0, text format 0 and dictionary 0.
    void first(int port, const std::string &text, int bAll, bool encrypted = false, int vf = 0) {
        run("127.0.0.1", port, text.c_str(), int(text.size()), 0, vf, 0, -1, -1, -1, 0, 1, bAll,
            encrypted);
    }
    // A later call: host and text are null, so the exchange is found only through sockfd, and
    // through pKey when encrypted. bFirst 0 continues, and 2 stops in mode 0.
    void next(int bAll, int bFirst = 0, bool encrypted = false) {
        run(nullptr, 0, nullptr, 0, 0, 0, 0, 0, 0, 0, 0, bFirst, bAll, encrypted);
    }
    // The state every failed call must leave: the code in nRet, length -1, no buffer, no socket
    // and no key, so the caller has nothing to close or free.
    void expect_failed(int code) const {
        EXPECT_EQ(nRet, code);
        EXPECT_EQ(nVoiceLen, -1);
        EXPECT_FALSE(got_data);
        EXPECT_EQ(sockfd, -1);
        EXPECT_EQ(pKey, nullptr);
    }
};

class BufferRequest : public ::testing::Test {};

// The short form: speaker 5 must arrive as the decimal text "5", voice format 2 and the last
// argument 3 as single bytes, and volume, speed and pitch as 255.
TEST_F(BufferRequest, WireExampleHeader) {
    FakeServer srv;
    // A single last record with no voice, so the call returns null with result 1 and the exchange
    // ends in one call.
    srv.expect(kRequestSize + 10).send(record(0, "", 1)).start();
    int sockfd = -1, len = 0, ret = 0;
    char *data = TTSRequestBuffer(&sockfd, "127.0.0.1", srv.port(), "0123456789", 10, &len, 5, 2, 1,
                                  3, &ret);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(ret, 1);
    const Sent s(srv.received());
    EXPECT_EQ(s.mode, 1u);
    EXPECT_EQ(s.header[0], 1);
    EXPECT_EQ(s.str(289), "10");
    EXPECT_EQ(s.str(321), "5");
    EXPECT_EQ(s.header[325], 2);
    EXPECT_EQ(s.header[326], 0);
    EXPECT_EQ(s.header[328], 0);
    EXPECT_EQ(s.header[329], 255);
    EXPECT_EQ(s.header[330], 255);
    EXPECT_EQ(s.header[331], 255);
    EXPECT_EQ(s.header[333], 3);
    EXPECT_EQ(s.rest_str(), "0123456789");
    namespace f = wire::header;
    // Every header byte outside the listed fields must be zero, so a stray write anywhere in the
    // header fails this test.
    expect_zero_except(s.header, {f::request_kind, f::text_len, f::spk_id, f::voice_format,
                                  f::volume, f::speed, f::pitch, f::b_all});
}

// Worked rows: volume, speed and pitch are halved (100 to 50, 501 to 250), speed 1000 is capped at
// 200, speed 10 and pitch 49 rise to 25, and a negative volume is sent as 255. Text format 1
// survives only with bAll 1, and 4 only with speaker 300 and bAll 3; 7, -1 and 1 in other modes
// become 0. A dictionary outside 0..100, such as -1 or 101, becomes speaker / 100, so 250 gives 2.
TEST_F(BufferRequest, NormalisedHeaderValues) {
    struct Case {
        int spk, vf, tf, vol, speed, pitch, dict, bAll;
        unsigned want_tf, want_vol, want_speed, want_pitch, want_dict;
    } cases[] = {
        {250, 0, 1, -5, 10, 49, -1, 0, 0, 255, 25, 25, 2},
        {250, 0, 1, 501, 1000, 201, 101, 1, 1, 250, 200, 100, 2},
        {250, 0, 1, 0, 50, 50, 100, 2, 0, 0, 25, 25, 100},
        {300, 0, 4, 100, 100, 100, 0, 3, 4, 50, 50, 50, 0},
        {0, 0, 7, 100, 100, 100, 0, 1, 0, 50, 50, 50, 0},
        {0, 0, -1, 100, 100, 100, 0, 1, 0, 50, 50, 50, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "tf " << c.tf << " bAll " << c.bAll);
        FakeServer srv;
        // kRequestSize + 3 is the fixed request plus the three text bytes.
        srv.expect(kRequestSize + 3).send(record(0, "", 1)).start();
        Call call;
        call.run("127.0.0.1", srv.port(), "abc", 3, c.spk, c.vf, c.tf, c.vol, c.speed, c.pitch,
                 c.dict, 1, c.bAll, false);
        EXPECT_EQ(call.nRet, 1);
        const Sent s(srv.received());
        EXPECT_EQ(s.header[326], c.want_tf);
        EXPECT_EQ(s.header[328], c.want_dict);
        EXPECT_EQ(s.header[329], c.want_vol);
        EXPECT_EQ(s.header[330], c.want_speed);
        EXPECT_EQ(s.header[331], c.want_pitch);
        EXPECT_EQ(s.header[333], unsigned(c.bAll));
    }
}

// Each case breaks one parameter: -6 for a length past the text, -1 for a port outside 1..65535,
// -10 for a speaker outside 0..600, -7 for a voice format the delivery mode rejects, and -8 for
// text format 4 with speaker 299 or 400.
TEST_F(BufferRequest, FirstCallChecksBeforeConnecting) {
    struct Case {
        const char *name;
        const char *text;
        int text_len, port, spk, vf, tf, bAll, want;
    } cases[] = {
        {"length past the text", "abc", 4, 1, 0, 0, 0, 0, -6},
        {"port 0", "abc", 3, 0, 0, 0, 0, 0, -1},
        {"port 65536", "abc", 3, 65536, 0, 0, 0, 0, -1},
        {"speaker -1", "abc", 3, 1, -1, 0, 0, 0, -10},
        {"speaker 601", "abc", 3, 1, 601, 0, 0, 0, -10},
        {"bAll 0 with format 1", "abc", 3, 1, 0, 1, 0, 0, -7},
        {"bAll 3 with format 5", "abc", 3, 1, 0, 5, 0, 3, -7},
        {"bAll 0 with format 17", "abc", 3, 1, 0, 17, 0, 0, -7},
        {"bAll 4 allows nothing", "abc", 3, 1, 0, 0, 0, 4, -7},
        {"bAll -1 allows nothing", "abc", 3, 1, 0, 0, 0, -1, -7},
        {"text format 4, speaker 299", "abc", 3, 1, 299, 0, 4, 0, -8},
        {"text format 4, speaker 400", "abc", 3, 1, 400, 0, 4, 0, -8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        // Port 1 in a case stands for the fake server's own port, so only the listed parameter is
        // wrong.
        const int port = c.port == 1 ? srv.port() : c.port;
        Call call;
        call.run("127.0.0.1", port, c.text, c.text_len, c.spk, c.vf, c.tf, -1, -1, -1, 0, 1, c.bAll,
                 false);
        call.expect_failed(c.want);
        // The check must fail the call before connect, so the server may have no pending
        // connection.
        EXPECT_FALSE(srv.pending_connection());
    }
}

// Pairs of mode and format that pass, next to the pairs the previous test rejects: 17 passes with
// bAll 1 or 2 but not 0, and 5 passes with bAll 0 but not 3.
TEST_F(BufferRequest, AcceptedFormatsByDeliveryMode) {
    struct Case {
        int bAll, vf;
    } cases[] = {{1, 17}, {2, 17}, {1, 1}, {0, 5}, {3, 4}, {2, 13}};
    for (const auto &c : cases) {
        FakeServer srv;
        srv.expect(kRequestSize + 1).send(record(0, "v", 1)).start();
        Call call;
        call.first(srv.port(), "x", c.bAll, false, c.vf);
        EXPECT_EQ(call.nRet, 1) << "bAll " << c.bAll << " vf " << c.vf;
        EXPECT_EQ(call.voice, "v");
    }
}

// Three records with last_chunk 0, 0, 1 in every delivery mode; only mode 0
// asks for each further record.
TEST_F(BufferRequest, ThreeRecordsInEveryDeliveryMode) {
    for (int bAll = 0; bAll <= 3; ++bAll) {
        SCOPED_TRACE(testing::Message() << "bAll " << bAll);
        FakeServer srv;
        srv.expect(kRequestSize + 4).send(record(0, "one", 0));
        // In mode 0 the server waits for one byte from the client before each further record; the
        // other modes push every record unasked.
        if (bAll == 0) srv.expect(1);
        srv.send(record(3, "second", 0));  // a positive code is not reported
        if (bAll == 0) srv.expect(1);
        srv.send(record(0, "3", 1)).start();

        Call call;
        call.first(srv.port(), "text", bAll);
        // A record with last_chunk 0 gives result 0 and keeps the socket open; the last one gives
        // 1 and sets sockfd back to -1.
        EXPECT_EQ(call.nRet, 0);
        EXPECT_EQ(call.voice, "one");
        EXPECT_EQ(call.nVoiceLen, 3);
        EXPECT_GE(call.sockfd, 0);
        const int fd = call.sockfd;
        // The socket handed to the caller is in blocking mode.
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);

        call.next(bAll);
        EXPECT_EQ(call.nRet, 0);
        EXPECT_EQ(call.voice, "second");
        EXPECT_EQ(call.sockfd, fd);

        call.next(bAll);
        EXPECT_EQ(call.nRet, 1);
        EXPECT_EQ(call.voice, "3");
        EXPECT_EQ(call.sockfd, -1);

        const Sent s(srv.received());
        // Mode 0's two continue bytes are zero, so the text is followed by two zero bytes.
        EXPECT_EQ(s.rest_str(), bAll == 0 ? std::string("text\0\0", 6) : "text");
    }
}

// bFirst 2 in mode 0 sends the single byte 1 and closes without reading the pending record: result
// 1, length 0 and no buffer.
TEST_F(BufferRequest, StopInModeZeroSendsOneAndReadsNothing) {
    FakeServer srv;
    srv.expect(kRequestSize + 1).send(record(0, "a", 0)).send(record(0, "never read", 1)).start();
    Call call;
    call.first(srv.port(), "x", 0);
    ASSERT_EQ(call.nRet, 0);
    call.next(0, 2);
    EXPECT_EQ(call.nRet, 1);
    EXPECT_EQ(call.nVoiceLen, 0);
    EXPECT_FALSE(call.got_data);
    EXPECT_EQ(call.sockfd, -1);
    EXPECT_EQ(Sent(srv.received()).rest_str(), std::string("x\1", 2));
}

TEST_F(BufferRequest, LaterCallKindsReadTheNextRecord) {
    // bFirst 2 outside mode 0, and values other than 0, 1, 2 in mode 0: read
    // the next record and send nothing.
    struct Case {
        int bAll, bFirst;
    } cases[] = {{1, 2}, {2, 2}, {3, 2}, {0, 5}, {0, -1}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "bAll " << c.bAll << " bFirst " << c.bFirst);
        FakeServer srv;
        srv.expect(kRequestSize + 1).send(record(0, "a", 0)).send(record(0, "b", 1)).start();
        Call call;
        call.first(srv.port(), "x", c.bAll);
        call.next(c.bAll, c.bFirst);
        EXPECT_EQ(call.nRet, 1);
        EXPECT_EQ(call.voice, "b");
        // Only the request text reached the server, so none of these bFirst values writes to the
        // socket.
        EXPECT_EQ(Sent(srv.received()).rest_str(), "x");
    }
}

// A record may carry no voice: length 0 returns no buffer with the result taken from last_chunk,
// and a negative length is passed back unchanged, here -5 with result 1.
TEST_F(BufferRequest, RecordsWithoutVoiceData) {
    struct Case {
        const char *name;
        int data_len, last, want_ret, want_len;
    } cases[] = {
        {"empty last record", 0, 1, 1, 0},
        {"empty record, more follow", 0, 0, 0, 0},
        {"negative length counts as none", -5, 1, 1, -5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        srv.expect(kRequestSize + 1).send(response(0, c.data_len, c.last)).start();
        Call call;
        call.first(srv.port(), "x", 1);
        EXPECT_EQ(call.nRet, c.want_ret);
        EXPECT_EQ(call.nVoiceLen, c.want_len);
        EXPECT_FALSE(call.got_data);
        // The middle case leaves the exchange open, so the test closes the socket itself.
        if (call.sockfd >= 0) CloseKQSocket(call.sockfd);
    }
}

// A negative code fails the call even though voice bytes came with the record; those bytes are
// dropped and the socket is closed.
TEST_F(BufferRequest, NegativeServerCodeAfterItsVoiceData) {
    FakeServer srv;
    srv.expect(kRequestSize + 1).send(record(-7, "discarded", 0)).start();
    Call call;
    call.first(srv.port(), "x", 1);
    call.expect_failed(-7);
}

// Replies that break off or lie about their size end the exchange cleanly.
TEST_F(BufferRequest, BrokenRepliesFailCleanly) {
    // Bounds how long the silent case can wait, so it fails with -4 instead of hanging.
    const tts::test::ReceiveTimeout timeout(1);
    ByteVec huge = response(0, 0, 1);
    std::memset(&huge[1], '9', 32);  // 32 digits: saturates at INT_MAX
    struct Case {
        const char *name;
        ByteVec reply;
        bool close;
        int want;
    } cases[] = {
        {"closed before the record", {}, true, -4},
        {"record cut at 10 bytes", ByteVec(10, 0), true, -4},
        {"voice data cut short", cat({response(0, 100, 1), ByteVec(40, 'v')}), true, -4},
        {"silent after the record", response(0, 100, 1), false, -4},
        {"length at the top of int", cat({response(0, INT_MAX, 1), ByteVec(8, 'v')}), true, -4},
        {"32-digit length", cat({huge, ByteVec(8, 'v')}), true, -4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        srv.expect(kRequestSize + 1).send(c.reply);
        // close() ends the connection after the reply; without it the server stays silent until
        // the receive timeout.
        if (c.close) srv.close();
        srv.start();
        Call call;
        call.first(srv.port(), "x", 1);
        // Top-of-range lengths may also fail on the allocation.
        if (call.nRet == -5) {
            EXPECT_NE(std::string(c.name).find("length"), std::string::npos);
            // Rewriting -5 to -4 lets expect_failed still check that length, buffer, socket and
            // key were all reset.
            call.nRet = -4;
        }
        call.expect_failed(c.want);
    }
}

// The first record leaves the socket open. The server then resets the connection, so the next call
// fails with -4 and must close the socket and report -1.
TEST_F(BufferRequest, LaterCallFailuresCloseTheSocket) {
    FakeServer srv;
    srv.expect(kRequestSize + 1).send(record(0, "a", 0)).reset().start();
    Call call;
    call.first(srv.port(), "x", 1);
    ASSERT_EQ(call.nRet, 0);
    srv.received();
    call.next(1);
    call.expect_failed(-4);
}

// A refused connection is -3, while a host that cannot be resolved is -1, the same code as a bad
// port.
TEST_F(BufferRequest, ConnectionFailures) {
    Call refused;
    refused.first(unused_port(), "x", 0);
    refused.expect_failed(-3);
    Call unknown;
    unknown.run(kUnresolvableHost, 80, "x", 1, 0, 0, 0, -1, -1, -1, 0, 1, 0, false);
    unknown.expect_failed(-1);
}

// A first call overwrites whatever the caller left in sockfd but closes only
// the sockets the library made itself.
TEST_F(BufferRequest, FirstCallNeverClosesTheCallersDescriptor) {
    // A pipe gives a real descriptor the library did not create; port 0 makes the first call fail
    // after it overwrites sockfd.
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    Call call;
    call.sockfd = pipefd[0];
    call.run("127.0.0.1", 0, "x", 1, 0, 0, 0, -1, -1, -1, 0, 1, 0, false);
    call.expect_failed(-1);
    // F_GETFD fails only on a closed descriptor, so this shows the failure path did not close the
    // caller's descriptor.
    EXPECT_NE(::fcntl(pipefd[0], F_GETFD), -1) << "the caller's descriptor was closed";
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}

// ---------------------------------------------------------------------------
// Encrypted mode: the fake server does real AES-256-CBC (an independent
// implementation) under the session key derived from its challenge.

// AES-256-CBC by OpenSSL under a session key (tests/support/oracle.h).
std::string evp(bool encrypt, const unsigned char key[32], const std::string &in) {
    // When the oracle reports bad padding it returns no value; the marker string equals no text a
    // test expects, so the comparison fails visibly.
    const auto out = openssl_aes(encrypt, 256, 2, {key, 32}, bytes_of(in));
    if (!out) return "<padding error>";
    return {out->begin(), out->end()};
}

// The session key from the shared peer, but the records enciphered by OpenSSL
// on purpose: an independent oracle, so that the library's envelope is not
// checked against itself.
struct Session : SessionPeer {
    // Enciphers the voice with OpenSSL under the peer's key, then wraps the ciphertext in a plain
    // record whose length is the ciphertext's.
    ByteVec cipher_record(int code, const std::string &plain, int last) const {
        return record(code, evp(true, key, plain), last);
    }
};

TEST_F(BufferRequest, EncryptedExchange) {
    Session session;
    const std::string text = "ten bytes!";
    FakeServer srv;
    // Encrypted mode starts with one mode byte. After the server's handshake and challenge, the
    // client sends the header and 16 ciphertext bytes for the 10-byte text.
    srv.expect(1)
        .send(cat({handshake(), session.challenge}))
        .expect(wire::kHeaderSize + 16)
        .send(session.cipher_record(0, "first voice chunk", 0))
        .send(session.cipher_record(0, std::string(1000, 'z'), 1))
        .start();
    Call call;
    call.first(srv.port(), text, 1, true);
    EXPECT_EQ(call.nRet, 0);
    EXPECT_EQ(call.voice, "first voice chunk");
    EXPECT_EQ(call.nVoiceLen, 17);  // the plain length, not the 32 that travelled
    ASSERT_NE(call.pKey, nullptr);
    EXPECT_EQ(0, std::memcmp(call.pKey, session.key, 32));
    // The key slot holds the 32 key bytes followed by one zero byte.
    EXPECT_EQ(call.pKey[32], 0);

    call.next(1, 0, true);
    EXPECT_EQ(call.nRet, 1);
    EXPECT_EQ(call.voice, std::string(1000, 'z'));
    EXPECT_EQ(call.pKey, nullptr);  // released at the end of the exchange
    EXPECT_EQ(call.sockfd, -1);

    const ByteVec sent = srv.received();
    ASSERT_EQ(sent.size(), 1 + wire::kHeaderSize + 16);
    EXPECT_EQ(sent[0], 3);
    const Sent s(sent);
    EXPECT_EQ(s.str(289), "16");  // a 10-byte text travels as one block
    EXPECT_EQ(evp(false, session.key, s.rest_str()), text);
}

// Padding always adds bytes, so 16 plain bytes need a whole extra block and travel as 32.
TEST_F(BufferRequest, EncryptedSixteenByteTextTravelsAsTwoBlocks) {
    Session session;
    FakeServer srv;
    srv.expect(1)
        .send(cat({handshake(), session.challenge}))
        .expect(wire::kHeaderSize + 32)
        .send(response(0, 0, 1))
        .start();
    Call call;
    call.first(srv.port(), "sixteen bytes!!!", 1, true);
    EXPECT_EQ(call.nRet, 1);
    EXPECT_EQ(call.pKey, nullptr);
    EXPECT_EQ(Sent(srv.received()).str(289), "32");
}

TEST_F(BufferRequest, EncryptedFailures) {
    const tts::test::ReceiveTimeout timeout(1);
    Session session;
    ByteVec bad_handshake = handshake();
    // Changing one byte of the handshake must fail the call before the challenge is used.
    bad_handshake[1] = 'X';
    const ByteVec full_handshake = handshake();
    const ByteVec cut_handshake(full_handshake.begin(), full_handshake.begin() + 10);
    ByteVec bad_padding = session.cipher_record(0, "0123456789abcdef", 1);
    bad_padding.back() ^= 0x5A;  // the last block no longer ends in valid padding
    // Codes: -15 for a wrong or short handshake, -4 for a short challenge, -14 for a challenge
    // without a zero byte or voice data that does not decipher, and otherwise the server's own
    // negative code.
    struct Case {
        const char *name;
        std::function<void(FakeServer &)> script;
        int want;
    } cases[] = {
        {"second handshake byte wrong",
         [&](FakeServer &s) {
             s.expect(1).send(cat({bad_handshake, session.challenge}));
         },
         -15},
        {"handshake cut at 10 bytes",
         [&](FakeServer &s) { s.expect(1).send(cut_handshake).close(); }, -15},
        {"challenge cut short",
         [&](FakeServer &s) {
             s.expect(1).send(cat({handshake(), ByteVec(8, 'c')})).close();
         },
         -4},
        {"challenge without a zero byte",
         [&](FakeServer &s) {
             s.expect(1).send(cat({handshake(), ByteVec(16, 'c')}));
         },
         -14},
        {"voice data that fails its padding",
         [&](FakeServer &s) {
             s.expect(1)
                 .send(cat({handshake(), session.challenge}))
                 .expect(366 + 16)
                 .send(bad_padding);
         },
         -14},
        {"voice data not a multiple of 16",
         [&](FakeServer &s) {
             s.expect(1)
                 .send(cat({handshake(), session.challenge}))
                 .expect(366 + 16)
                 .send(record(0, "abc", 1));
         },
         -14},
        {"negative code in encrypted mode",
         [&](FakeServer &s) {
             s.expect(1)
                 .send(cat({handshake(), session.challenge}))
                 .expect(366 + 16)
                 .send(session.cipher_record(-20, "x", 0));
         },
         -20},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        c.script(srv);
        srv.start();
        Call call;
        // expect_failed requires null, so a failure that left this caller value in place would
        // show.
        call.pKey = reinterpret_cast<char *>(0x1);  // a first call overwrites it before anything
        call.first(srv.port(), "ten bytes!", 1, true);
        call.expect_failed(c.want);
    }
}

}  // namespace
