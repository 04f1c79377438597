// The server against clients that break the protocol, lie about lengths, cut
// connections, send garbage, hold connections idle or stop reading. Whatever
// they do, the server answers with a negative code or closes, keeps serving
// everyone else, and exits cleanly at the end.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "session_cipher.h"
#include "ttsapi.h"
#include "ttsd_process.h"

namespace {

namespace wire = tts::wire;
using namespace tts::e2e;
using namespace std::chrono_literals;

// Counts as healthy only when the status request returns exactly 1; the tests call it after each
// hostile case to show that the server still answers other clients.
bool status_ok(const Ttsd &srv) {
    return TTSRequestStatus("127.0.0.1", srv.port()) == 1;
}

class E2eHostile : public ::testing::Test {
  protected:
    // A test that has already stopped the server leaves nothing running here. Otherwise the server
    // must exit with status 0, and its log is printed if it does not.
    void TearDown() override {
        if (srv_->running()) {
            EXPECT_EQ(srv_->stop(), 0) << "clean exit\n" << srv_->log();
        }
    }
    // The defaults set the limits the cases depend on: with --max-text 1000, a length of 1001 is
    // the first one rejected with -11.
    void start(std::vector<std::string> args = {"--timeout", "10", "--max-text", "1000"}) {
        srv_ = std::make_unique<Ttsd>(std::move(args));
        ASSERT_TRUE(srv_->running());
    }
    std::unique_ptr<Ttsd> srv_;
};

TEST_F(E2eHostile, BadRequestsGetNegativeCodes) {
    start();
    struct Case {
        const char *what;
        wire::RequestHeader h;
        std::string text;
        int code;
    };
    // The format 1 and delivery mode 0 passed to header() match the "container in delivery mode 0"
    // case in reverse. They are used here so that each file case is judged on its directory and
    // file name.
    auto file = [](const char *dir, const char *name) {
        auto h = header(wire::kKindFile, 3, 1, 0);
        h.dir_name = dir;
        h.file_name = name;
        return h;
    };
    // A buffer request whose only altered field is the speaker id, so the -10 cases hinge on 601
    // and -1 alone.
    auto speaker = [](int spk) {
        auto h = header(wire::kKindBuffer, 3);
        h.spk_id = spk;
        return h;
    };
    // Every "Hi." text matches its header length of 3. The length cases send no text, so the
    // server has to reject them from the header alone.
    const Case cases[] = {
        {"unknown request kind", header(9, 3), "Hi.", -16},
        {"unknown voice format", header(wire::kKindFile, 3, 7, 0), "Hi.", -7},
        {"format above the table", header(wire::kKindFile, 3, 200, 0), "Hi.", -7},
        {"delivery mode 4", header(wire::kKindBuffer, 3, 0, 4), "Hi.", -7},
        {"container in delivery mode 0", header(wire::kKindBuffer, 3, 1, 0), "Hi.", -7},
        {"engine rate in delivery mode 3", header(wire::kKindBuffer, 3, 5, 3), "Hi.", -7},
        {"engine rate in SSML", header(wire::kKindSsml, 3, 5, 0), "Hi.", -7},
        {"speaker 601", speaker(601), "Hi.", -10},
        {"speaker -1", speaker(-1), "Hi.", -10},
        {"negative length", header(wire::kKindBuffer, -1), "", -6},
        {"length at the top of int", header(wire::kKindBuffer, INT_MAX), "", -11},
        {"length just over --max-text", header(wire::kKindBuffer, 1001), "", -11},
        {"parent directory", file("..", "x.wav"), "Hi.", -8},
        {"escape in the middle", file("a/../../b", "x.wav"), "Hi.", -8},
        {"absolute directory", file("/tmp", "x.wav"), "Hi.", -8},
        {"separator in the file name", file("", "a/b.wav"), "Hi.", -8},
        {"no file name", file("a", ""), "Hi.", -8},
    };
    // Each case gets a fresh connection. It must receive exactly one reply marked as the last
    // chunk, and then the server must close the connection within 10 s.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawClient cl(srv_->port());
        ASSERT_TRUE(cl.send(plain_request(c.h, c.text)));
        const wire::Response r = read_response(cl);
        EXPECT_EQ(r.result_code, c.code);
        EXPECT_EQ(r.last_chunk, 1u);
        EXPECT_TRUE(cl.closed_by_server(10s));
    }
    // Checks that the "a/../../b" case, or any other escaping path, created nothing named b under
    // base().
    EXPECT_FALSE(file_exists(srv_->base() + "/b"));
    EXPECT_TRUE(status_ok(*srv_));
}

// With --max-text 100, the loop stops at exactly 100 characters (ten copies of the 10-byte
// sentence). The header carries that length while the text follows in 7-byte pieces: fourteen of 7
// bytes and a last one of 2.
TEST_F(E2eHostile, TextUpToTheLimitIsServedEvenInPieces) {
    start({"--max-text", "100"});
    std::string text;
    while (text.size() < 100)
        text += "Word one. ";
    auto h = header(wire::kKindFile, 100, 4, 0);
    h.file_name = "long.raw";
    RawClient cl(srv_->port());
    ASSERT_TRUE(cl.send(plain_request(h, "")));
    for (std::size_t i = 0; i < text.size(); i += 7)
        ASSERT_TRUE(cl.send(text.substr(i, 7)));
    EXPECT_EQ(read_response(cl).result_code, 1);
    // A file larger than 8000 bytes shows that all 100 bytes arrived and were spoken, not just the
    // first piece.
    EXPECT_GT(srv_->read_file("long.raw").size(), 8000u);

    RawClient over(srv_->port());
    // One byte over the limit: 101 in the header, with text plus "." being exactly 101 bytes.
    h.text_len = 101;
    ASSERT_TRUE(over.send(plain_request(h, text + ".")));
    EXPECT_EQ(read_response(over).result_code, -11);
}

// Builds a zero-filled effect record. The length is copied in as raw characters with no
// conversion, so strings like "-5" or "2147483647" reach the server exactly as written, followed
// by the zeros already in the buffer.
Bytes effect_record(const std::string &dir, const std::string &file, const std::string &len) {
    Bytes rec(wire::kEffectSize, 0);
    namespace f = wire::effect;
    wire::put_string(rec, f::dir_name, dir);
    wire::put_string(rec, f::file_name, file);
    for (std::size_t i = 0; i < len.size(); ++i)
        rec[f::text_len.offset + i] = len[i];
    return rec;
}

TEST_F(E2eHostile, EffectRecordsAreCheckedLikeRequests) {
    start();
    struct Case {
        const char *what;
        Bytes rec;
        int code;
    };
    const Case cases[] = {
        {"length at the top of int", effect_record("", "a.bin", "2147483647"), -11},
        {"length over the limit", effect_record("", "a.bin", "1001"), -11},
        {"no payload", effect_record("", "a.bin", "0"), -6},
        {"negative length", effect_record("", "a.bin", "-5"), -6},
        {"escaping directory", effect_record("../up", "a.bin", "3"), -8},
        {"absolute directory", effect_record("/tmp", "a.bin", "3"), -8},
        {"dot-dot file", effect_record("", "..", "3"), -8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawClient cl(srv_->port());
        Bytes msg = c.rec;
        // Three payload bytes are always appended, whatever the record claims. The cases that
        // claim 3 therefore fail only on their path.
        msg.insert(msg.end(), {'a', 'b', 'c'});
        ASSERT_TRUE(cl.send(msg));
        EXPECT_EQ(read_response(cl).result_code, c.code);
    }
    EXPECT_FALSE(file_exists(srv_->base() + "/up"));
    EXPECT_TRUE(status_ok(*srv_));
}

TEST_F(E2eHostile, RandomBytesNeverBringItDown) {
    start();
    std::mt19937 rng(20240601);  // fixed: a failure can be replayed
    // For three messages in four, the first byte is replaced with one of these. Most of them are
    // the leading bytes other tests use to pick a request (1 plain, 3 encrypted, 0 effect record,
    // 'S' status), so the junk reaches past the first-byte dispatch. Every fourth message stays
    // fully random.
    const unsigned char firsts[] = {'S', 0, 1, 3, '7', '-'};
    for (int i = 0; i < 240; ++i) {
        // The length ranges from 0 to 1499. An empty message is possible, which is why the
        // first-byte rewrite checks empty() before indexing.
        Bytes junk(rng() % 1500);
        for (auto &b : junk)
            b = static_cast<unsigned char>(rng());
        if (!junk.empty() && i % 4 != 3) junk[0] = firsts[rng() % std::size(firsts)];
        RawClient cl(srv_->port());
        ASSERT_TRUE(cl.connected());
        // The result is ignored because the server may close while junk is still being sent.
        cl.send(junk);
        // Ending the write side lets the server see end of input instead of waiting out the 10 s
        // timeout.
        cl.shutdown_write();
        cl.recv_all(10s);  // whatever it answers, it ends the connection
    }
    EXPECT_TRUE(status_ok(*srv_));
    EXPECT_EQ(TTSRequestFile("127.0.0.1", srv_->port(), "Still here.", 11, "", "ok.wav", 0, 1), 1);
}

TEST_F(E2eHostile, CutAndResetConnections) {
    start();
    const std::string text = "A sentence long enough to need several records of voice data.";
    // Delivery mode 1 sends the whole reply unasked. ask_each uses mode 0, which waits for a
    // continuation byte after each record.
    const Bytes request =
        plain_request(header(wire::kKindBuffer, static_cast<int>(text.size()), 0, 1), text);
    const Bytes ask_each =
        plain_request(header(wire::kKindBuffer, static_cast<int>(text.size()), 0, 0), text);
    struct Case {
        const char *what;
        Bytes sent;
        std::size_t read_before;  // bytes of reply read before the cut
        bool reset;
    };
    const Case cases[] = {
        {"mode byte only, closed", Bytes{1}, 0, false},
        {"half a header, reset", Bytes(request.begin(), request.begin() + 180), 0, true},
        {"half the text, closed", Bytes(request.begin(), request.end() - 10), 0, false},
        {"reset after the first record", request, 46 + 4096, true},
        {"reset in the middle of a record", request, 46 + 1000, true},
        {"closed instead of a continuation byte", ask_each, 46 + 4096, false},
        {"encrypted, closed before the handshake is read", Bytes{3}, 0, false},
        {"half a status command", Bytes{'S', 'M'}, 0, true},
        {"half a load query", Bytes{'1', '2'}, 0, false},
        {"half an effect record", Bytes(100, 0), 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawClient cl(srv_->port());
        ASSERT_TRUE(cl.send(c.sent));
        // Reading exactly this many bytes proves that the server was already replying when the cut
        // came. The counts add the 46 bytes read as one reply head elsewhere in this file to a
        // number of voice bytes.
        if (c.read_before > 0) {
            EXPECT_EQ(cl.recv(c.read_before).size(), c.read_before);
        }
        // Each case ends the connection one of the two ways RawClient offers, and status must
        // still answer right after.
        if (c.reset)
            cl.reset();
        else
            cl.close();
        EXPECT_TRUE(status_ok(*srv_));
    }
}

TEST_F(E2eHostile, BadCiphertextIsRefused) {
    start();
    // Valid ciphertext whose padding is then broken, under the real key.
    auto tampered = [](const unsigned char *key) {
        const unsigned char plain[16] = {'0', '1', '2', '3', '4', '5', '6', '7',
                                         '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
        Bytes c = tts::session::encipher(plain, key);
        c[15] ^= 0x10;  // CBC: the last plain byte (padding 0x10) becomes 0
        return c;
    };
    struct Case {
        const char *what;
        int len;
        bool tamper;
    };
    const Case cases[] = {
        {"no ciphertext", 0, false},
        {"not whole blocks", 20, false},
        {"one byte", 1, false},
        {"bad padding", 32, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        RawClient cl(srv_->port());
        // Mode byte 3 starts the encrypted exchange. The server answers with 46 bytes, and the
        // session key is derived from the part starting at offset 30.
        ASSERT_TRUE(cl.send(Bytes{3}));
        const Bytes hs = cl.recv(46);
        ASSERT_EQ(hs.size(), 46u);
        unsigned char key[tts::session::kKeySlotBytes] = {};
        ASSERT_EQ(tts::session::derive_key(hs.data() + 30, key), tts::session::kKeyBytes);
        // The untampered lengths 0, 1 and 20 are not whole 16-byte blocks. All four cases, the
        // tampered one included, must get -14.
        Bytes payload(static_cast<std::size_t>(c.len), 'x');
        if (c.tamper) payload = tampered(key);
        Bytes msg = header_bytes(header(wire::kKindBuffer, c.len, 0, 1));
        msg.insert(msg.end(), payload.begin(), payload.end());
        ASSERT_TRUE(cl.send(msg));
        EXPECT_EQ(read_response(cl).result_code, -14);
    }
    EXPECT_TRUE(status_ok(*srv_));
}

TEST_F(E2eHostile, ManyIdleConnectionsDoNotStallOthers) {
    start();
    // The 300 connections never send a byte. They stay open for the whole test, so the status,
    // file and load requests below compete with them.
    std::vector<std::unique_ptr<RawClient>> idle;
    for (int i = 0; i < 300; ++i) {
        idle.push_back(std::make_unique<RawClient>(srv_->port()));
        ASSERT_TRUE(idle.back()->connected());
    }
    EXPECT_TRUE(status_ok(*srv_));
    EXPECT_EQ(TTSRequestFile("127.0.0.1", srv_->port(), "Busy day.", 9, "", "busy.wav", 0, 1), 1);
    char record[343];
    long connections = 0;
    ASSERT_EQ(TTSOverloadRequest("127.0.0.1", srv_->port(), 0, record), 1);
    // The load record must start with "connections N", and N has to count at least the 300 idle
    // clients.
    ASSERT_EQ(std::sscanf(record, "connections %ld", &connections), 1);
    EXPECT_GE(connections, 300);
}

TEST_F(E2eHostile, ClientsThatStopReadingDoNotStallOthers) {
    // A 30 s timeout keeps the stuck clients from being dropped during the test. --max-text 100000
    // leaves room for the roughly 570-byte text.
    start({"--timeout", "30", "--max-text", "100000"});
    std::string text;
    for (int i = 0; i < 10; ++i)
        text += "This text makes far more speech than a socket can hold. ";
    std::vector<std::unique_ptr<RawClient>> stuck;
    for (const unsigned b_all : {1u, 0u}) {
        auto cl = std::make_unique<RawClient>(srv_->port());
        const int small = 4096;
        ::setsockopt(cl->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_TRUE(cl->send(plain_request(
            header(wire::kKindBuffer, static_cast<int>(text.size()), 5, b_all), text)));
        stuck.push_back(std::move(cl));  // never reads; never asks for more
    }
    EXPECT_EQ(TTSRequestFile("127.0.0.1", srv_->port(), "Next, please.", 13, "", "n.wav", 0, 1), 1);
    EXPECT_TRUE(status_ok(*srv_));
}

TEST_F(E2eHostile, SilentClientsAreDropped) {
    // With a 1 s timeout, both the client that sends nothing and the one that stops after four
    // header bytes must be closed well within 15 s.
    start({"--timeout", "1"});
    RawClient idle(srv_->port());
    RawClient half(srv_->port());
    ASSERT_TRUE(half.send(Bytes{1, 0, 0, 0}));
    EXPECT_TRUE(idle.closed_by_server(15s));
    EXPECT_TRUE(half.closed_by_server(15s));
}

// With every synthesis slot taken, a further request waits (unread) until one
// frees, while status and load queries are still answered at once.
TEST_F(E2eHostile, FurtherRequestsWaitAtTheLimitButStatusIsAnswered) {
    start({"--max-conn", "2", "--timeout", "30"});
    auto a = std::make_unique<RawClient>(srv_->port());
    RawClient b(srv_->port());
    ASSERT_TRUE(a->connected() && b.connected());
    // Sending only the mode byte leaves each request unfinished, so both of the two slots allowed
    // by --max-conn stay taken.
    ASSERT_TRUE(a->send(Bytes{wire::kModePlain}));  // both hold a slot, mid-request
    ASSERT_TRUE(b.send(Bytes{wire::kModePlain}));
    const std::string text = "Waiting in line.";
    RawClient c(srv_->port());
    ASSERT_TRUE(c.send(
        plain_request(header(wire::kKindBuffer, static_cast<int>(text.size()), 5, 1), text)));
    EXPECT_FALSE(c.readable_within(500ms)) << "served beyond --max-conn";
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(status_ok(*srv_)) << "status query " << i;
    char record[343];
    EXPECT_EQ(TTSOverloadRequest("127.0.0.1", srv_->port(), 0, record), 1);
    EXPECT_FALSE(c.readable_within(100ms));
    // Destroying a closes its connection, which frees a slot. c's waiting request is then served
    // in full.
    a.reset();  // a slot frees up
    EXPECT_EQ(read_response(c).result_code, 1);
}

TEST_F(E2eHostile, ShutdownClosesEveryConnection) {
    start({"--timeout", "60"});
    RawClient idle(srv_->port());
    RawClient half(srv_->port());
    // Five bytes of a request, which then stops, so this connection is held in the middle of
    // reading a header.
    ASSERT_TRUE(half.send(Bytes{1, 1, 0, 0, 0}));
    const std::string text = "Some words for a buffer exchange that will not be read.";
    RawClient reader(srv_->port());
    ASSERT_TRUE(reader.send(
        plain_request(header(wire::kKindBuffer, static_cast<int>(text.size()), 0, 0), text)));
    EXPECT_EQ(reader.recv(46).size(), 46u);  // mid-exchange: waits for a continuation byte
    // stop() has to end the server cleanly within 10 s even with these three connections open. The
    // fixture's TearDown then finds nothing running.
    EXPECT_EQ(srv_->stop(10s), 0) << srv_->log();
    EXPECT_TRUE(idle.closed_by_server(5s));
    EXPECT_TRUE(half.closed_by_server(5s));
    EXPECT_TRUE(reader.closed_by_server(5s));
}

}  // namespace
