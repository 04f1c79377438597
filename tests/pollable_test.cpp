// The pollable exchange against the scripted server: every kind gives the
// bytes on the wire, the voice, the marks and the result of the blocking
// call; hostile servers give the blocking call's codes within the deadline;
// a cancel at any stage leaves no descriptor and no memory behind.
#include <poll.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "exchanges.h"
#include "guards.h"
#include "pollable.h"
#include "records.h"
#include "ttsapi.h"

namespace tts::test {
namespace {

using namespace std::chrono_literals;

// The load case points load_record here; its scripted server replies with 343 bytes of 'L'.
char g_load[wire::kLoadRecordSize];

// The same script served twice: the request runs through the blocking call
// against one copy and through the pollable calls against the other.
struct Both {
    Yielded blocking, pollable;
    ByteVec blocking_sent, pollable_sent;
    std::chrono::steady_clock::duration pollable_took{};
};
// The same script runs on two servers; the request goes by value, only its port is changed, and
// the blocking run goes first. Only the pollable run is timed, and both servers' received bytes
// are kept so the tests can compare what went on the wire.
Both run_both(const std::function<void(FakeServer &)> &script, ttsapi_request r) {
    FakeServer blocking_srv, pollable_srv;
    script(blocking_srv);
    script(pollable_srv);
    blocking_srv.start();
    pollable_srv.start();
    Both out;
    r.port = blocking_srv.port();
    out.blocking = run_blocking(r);
    r.port = pollable_srv.port();
    const auto began = std::chrono::steady_clock::now();
    out.pollable = run_pollable(r);
    out.pollable_took = std::chrono::steady_clock::now() - began;
    out.blocking_sent = blocking_srv.received();
    out.pollable_sent = pollable_srv.received();
    return out;
}

struct Case {
    const char *name;
    std::function<void(FakeServer &)> script;
    std::function<void(ttsapi_request &)> fill;
    int want;
};

const char kText[] = "Hello";
// One leading byte, the header, then the five characters of "Hello"; sizeof kText is 6 because of
// its terminating zero.
constexpr std::size_t kRequestBytes = 1 + wire::kHeaderSize + 5;

std::vector<Case> kinds() {
    // One static peer serves every encrypted case, so its hello and its cipher records come from
    // the same peer across calls of kinds().
    static const SessionPeer peer;
    return {
        {"file", [](FakeServer &s) { s.expect(kRequestBytes).send(response(1)); },
         [](ttsapi_request &r) {
             r.kind = TTSAPI_KIND_FILE;
             r.dir_name = "out";
             r.file_name = "a.pcm";
             r.volume = 80;
         },
         1},
        {"file with the server's own code",
         [](FakeServer &s) { s.expect(kRequestBytes).send(response(-23)); },
         [](ttsapi_request &r) {
             r.kind = TTSAPI_KIND_FILE;
             r.file_name = "a.pcm";
         },
         -23},
        {"buffer, delivery mode 0",
         [](FakeServer &s) {
             // In delivery mode 0 the client sends one byte after each record that is not the last
             // before the server sends the next; an empty record in the middle still needs that
             // byte.
             s.expect(kRequestBytes)
                 .send(record(0, "ab", 0))
                 .expect(1)
                 .send(record(0, "", 0))
                 .expect(1)
                 .send(record(0, "cde", 1));
         },
         [](ttsapi_request &r) { r.bAll = 0; }, 1},
        {"buffer, delivery mode 1",
         [](FakeServer &s) {
             // In delivery mode 1 both records arrive back to back and the client sends nothing
             // between them.
             s.expect(kRequestBytes).send(cat({record(0, "ab", 0), record(0, "cde", 1)}));
         },
         [](ttsapi_request &r) {
             r.bAll = 1;
             r.text_format = 1;
         },
         1},
        {"buffer, delivery mode 2",
         [](FakeServer &s) { s.expect(kRequestBytes).send(record(0, std::string(70000, 'w'), 1)); },
         [](ttsapi_request &r) {
             r.bAll = 2;
             r.voice_format = 10;
         },
         1},
        {"buffer, delivery mode 3",
         [](FakeServer &s) {
             // The voice record is not the last; a following response with no data carries the
             // last flag.
             s.expect(kRequestBytes).send(cat({record(0, "x", 0), response(0, 0, 1)}));
         },
         [](ttsapi_request &r) {
             r.bAll = 3;
             r.speed = 120;
             r.pitch = 90;
         },
         1},
        {"buffer, the server's failure code",
         [](FakeServer &s) {
             // The failure code in the last record becomes the result, -20, although voice came
             // before it.
             s.expect(kRequestBytes).send(cat({record(0, "ab", 0), record(-20, "zz", 1)}));
         },
         [](ttsapi_request &r) { r.bAll = 1; }, -20},
        {"buffer, encrypted",
         [](FakeServer &s) {
             // With encryption the client first sends one byte and waits for the hello, then sends
             // the header plus 16 bytes in place of the text.
             s.expect(1)
                 .send(peer.hello())
                 .expect(wire::kHeaderSize + 16)
                 .send(cat({peer.cipher_record(0, "secret", 0), peer.cipher_record(0, "more", 1)}));
         },
         [](ttsapi_request &r) {
             r.bAll = 1;
             r.encrypted = 1;
         },
         1},
        {"SSML with marks",
         [](FakeServer &s) {
             s.expect(kRequestBytes)
                 .send(cat({record(0, "one", 0), mark_block(2, {{1, 2, 3, "a"}, {4, 5, 6, "b"}}),
                            record(0, "two", 0), mark_block(-2, {}), response(0, 0, 1)}));
         },
         [](ttsapi_request &r) { r.kind = TTSAPI_KIND_SSML; }, 1},
        {"SSML, encrypted",
         [](FakeServer &s) {
             s.expect(1)
                 .send(peer.hello())
                 .expect(wire::kHeaderSize + 16)
                 .send(cat({peer.cipher_record(0, "voice", 1), mark_block(1, {{7, 8, 9, "m"}})}));
         },
         [](ttsapi_request &r) {
             r.kind = TTSAPI_KIND_SSML;
             r.encrypted = 1;
         },
         1},
        {"status", [](FakeServer &s) { s.expect(5).send("+OK   7\n").expect(5); },
         [](ttsapi_request &r) { r.kind = TTSAPI_KIND_STATUS; }, 7},
        {"status refused", [](FakeServer &s) { s.expect(5).send("-ERR no\n").expect(5); },
         [](ttsapi_request &r) { r.kind = TTSAPI_KIND_STATUS; }, -9},
        {"load", [](FakeServer &s) { s.expect(wire::kLoadQuerySize).send(ByteVec(343, 'L')); },
         [](ttsapi_request &r) {
             r.kind = TTSAPI_KIND_LOAD;
             r.query = 12;
             r.load_record = g_load;
         },
         1},
        {"effect", [](FakeServer &s) { s.expect(wire::kEffectSize + 5).send(response(0)); },
         [](ttsapi_request &r) {
             r.kind = TTSAPI_KIND_EFFECT;
             r.file_name = "e.wav";
             r.effect_text = "echo";
             r.effect_value = 3;
         },
         -9},
        {"effect with a file name too long", [](FakeServer &s) { s.expect(wire::kEffectSize + 5); },
         [](ttsapi_request &r) {
             r.kind = TTSAPI_KIND_EFFECT;
             r.file_name = "a-file-name-longer-than-its-32-byte-field";
         },
         -8},
    };
}

TEST(Pollable, EachKindGivesWhatTheBlockingCallGives) {
    const int fds = open_fd_count();
    for (const Case &c : kinds()) {
        SCOPED_TRACE(c.name);
        ttsapi_request r = request(TTSAPI_KIND_BUFFER, 0, kText);
        c.fill(r);
        const Both both = run_both(c.script, r);
        EXPECT_EQ(both.pollable.result, c.want);
        // Besides the result, the voice and marks of the pollable run must match the blocking run
        // exactly, as must every byte sent.
        EXPECT_EQ(both.pollable, both.blocking);
        EXPECT_EQ(both.pollable_sent, both.blocking_sent);
    }
    EXPECT_EQ(open_fd_count(), fds);
}

// Every case targets an unused port, so any code other than -3 shows that the check came before a
// connection was tried.
TEST(Pollable, ChecksComeBackAtOnceWithTheBlockingCodes) {
    const struct {
        const char *name;
        std::function<void(ttsapi_request &)> fill;
        int want;
    } cases[] = {
        {"no text", [](ttsapi_request &r) { r.text = nullptr; }, -6},
        {"no server", [](ttsapi_request &r) { r.server_ip = ""; }, -1},
        {"unresolvable server", [](ttsapi_request &r) { r.server_ip = "no..such..host"; }, -1},
        {"speaker", [](ttsapi_request &r) { r.spk_id = 601; }, -10},
        {"voice format of the delivery mode", [](ttsapi_request &r) { r.voice_format = 1; }, -7},
        {"file without a name", [](ttsapi_request &r) { r.kind = TTSAPI_KIND_FILE; }, -8},
        {"closed port", [](ttsapi_request &r) { r.port = unused_port(); }, -3},
        {"load without a record", [](ttsapi_request &r) { r.kind = TTSAPI_KIND_LOAD; }, -4},
        {"unknown kind", [](ttsapi_request &r) { r.kind = 99; }, -6},
        {"a size below the first version", [](ttsapi_request &r) { r.size = 8; }, -6},
    };
    const int fds = open_fd_count();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ttsapi_request r = request(TTSAPI_KIND_BUFFER, unused_port(), kText);
        c.fill(r);
        EXPECT_EQ(run_pollable(r).result, c.want);
    }
    int rc = 0;
    // A null request gives no exchange and -6 through the out code.
    EXPECT_EQ(ttsapi_start(nullptr, &rc), nullptr);
    EXPECT_EQ(rc, -6);
    EXPECT_EQ(open_fd_count(), fds);
}

// Each hostile script runs against both calls with a 2000 ms deadline; the pollable call must give
// the blocking call's code and finish within three deadlines, 6000 ms.
TEST(Pollable, HostileServersGiveTheBlockingCodesWithinTheDeadline) {
    static const SessionPeer peer;
    const struct {
        const char *name;
        std::function<void(FakeServer &)> script;
        bool encrypted;
        int want;
    } cases[] = {
        {"a server that stalls", [](FakeServer &s) { s.expect(kRequestBytes).pause(4s); }, false,
         -4},
        {"a server that closes mid-record",
         [](FakeServer &s) {
             // The record is cut to its first 20 bytes, so the header itself is incomplete.
             ByteVec part = response(0, 10, 1);
             part.resize(20);
             s.expect(kRequestBytes).send(part).close();
         },
         false, -4},
        {"a server that closes mid-voice",
         [](FakeServer &s) {
             s.expect(kRequestBytes).send(cat({response(0, 10, 1), bytes_of("abc")})).close();
         },
         false, -4},
        {"a huge length",
         [](FakeServer &s) {
             // The claimed length is 2000000000 bytes and one byte follows before the close.
             s.expect(kRequestBytes).send(cat({response(0, 2000000000, 1), bytes_of("x")})).close();
         },
         false, -4},
        {"garbage for a handshake",
         [](FakeServer &s) { s.expect(1).send(ByteVec(46, 0x7F)).close(); }, true, -15},
        {"a handshake that stalls",
         [](FakeServer &s) { s.expect(1).send(ByteVec(10, 0x11)).pause(4s); }, true, -15},
        {"garbage voice in encrypted mode",
         [](FakeServer &s) {
             s.expect(1)
                 .send(peer.hello())
                 .expect(wire::kHeaderSize + 16)
                 .send(record(0, "not a ciphertext", 1));
         },
         true, -14},
        {"a reset", [](FakeServer &s) { s.expect(kRequestBytes).reset(); }, false, -4},
    };
    ReceiveTimeout one_second(1);
    const int fds = open_fd_count();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ttsapi_request r = request(TTSAPI_KIND_BUFFER, 0, kText);
        r.bAll = 1;
        r.encrypted = c.encrypted;
        r.timeout_ms = 2000;
        const Both both = run_both(c.script, r);
        EXPECT_EQ(both.blocking.result, c.want);
        EXPECT_EQ(both.pollable.result, c.want);
        // A pollable run that ignored its deadline would wait out the 4 s pauses and could break
        // this bound.
        EXPECT_LT(both.pollable_took, 3 * std::chrono::milliseconds(r.timeout_ms));
    }
    EXPECT_EQ(open_fd_count(), fds);
}

// Thirty bytes 100 ms apart take about 3 s; no gap reaches the 1000 ms receive bound, so only the
// 500 ms deadline can end it, well under 2500 ms.
TEST(Pollable, TheWholeExchangeDeadlineEndsATrickle) {
    // A server that sends a byte now and then keeps the receive bound from
    // running out; the deadline for the whole exchange still ends it.
    FakeServer srv;
    srv.expect(kRequestBytes);
    for (int i = 0; i < 30; ++i)
        srv.send(ByteVec(1, '0')).pause(100ms);
    srv.start();
    ttsapi_request r = request(TTSAPI_KIND_BUFFER, srv.port(), kText);
    r.bAll = 1;
    r.receive_timeout_ms = 1000;
    r.timeout_ms = 500;
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(run_pollable(r).result, -4);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 2500ms);
}

// A cancel at each stage: the descriptor goes at once, the memory with it,
// and in delivery mode 0 between records the server gets the stop request.
TEST(Pollable, CancelAtEveryStageLeavesNothing) {
    static const SessionPeer peer;
    const struct {
        const char *name;
        std::function<void(FakeServer &)> script;
        bool encrypted;
        int b_all;
        // With 0 the cancel comes right after start, while still connecting; with -1 the loop runs
        // until the first voice record.
        int steps;  // steps before the cancel; -1: at the first record
        // In delivery mode 0, between records, the cancel gives 1 and the server receives the
        // single byte 1 after the request (tail); the other stages give -4 and nothing more.
        int want;
        ByteVec tail;  // what the server gets after the request
    } cases[] = {
        {"connecting", [](FakeServer &s) { s.expect(kRequestBytes); }, false, 1, 0, -4, {}},
        {"handshake",
         [](FakeServer &s) { s.expect(1).send(ByteVec(10, 0x11)).pause(2s); },
         true,
         1,
         3,
         -4,
         {}},
        {"mid-voice",
         [](FakeServer &s) {
             s.expect(kRequestBytes).send(cat({response(0, 100000, 0), ByteVec(5000, 'v')}));
         },
         false,
         1,
         4,
         -4,
         {}},
        {"between records, delivery mode 0",
         [](FakeServer &s) { s.expect(kRequestBytes).send(record(0, "ab", 0)).expect(1); }, false,
         0, -1, 1, ByteVec{1}},
        {"between records, delivery mode 1",
         [](FakeServer &s) { s.expect(kRequestBytes).send(record(0, "ab", 0)).pause(2s); },
         false,
         1,
         -1,
         -4,
         {}},
    };
    const int fds = open_fd_count();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        c.script(srv);
        srv.start();
        ttsapi_request r = request(TTSAPI_KIND_BUFFER, srv.port(), kText);
        r.bAll = c.b_all;
        r.encrypted = c.encrypted;
        int code = 0;
        auto ex = Pollable::start(r, code);
        ASSERT_TRUE(ex);
        // The five-second bound keeps a stuck exchange from hanging the test.
        const auto bound = std::chrono::steady_clock::now() + 5s;
        for (int i = 0; std::chrono::steady_clock::now() < bound; ++i) {
            if (c.steps >= 0 && i == c.steps) break;
            // Each step waits on the exchange's own descriptor and events for at most 200 ms;
            // every step before the cancel must report kWait.
            pollfd p{ex->fd(), static_cast<short>(ex->events()), 0};
            ::poll(&p, 1, 200);
            const int s = ex->step();
            if (c.steps < 0 && s == Pollable::kVoice) break;
            ASSERT_EQ(s, Pollable::kWait);
        }
        // The exchange must still hold a descriptor for the cancel to release.
        const int fd = ex->fd();
        ASSERT_GE(fd, 0);
        ex->cancel();
        EXPECT_EQ(ex->fd(), -1);
        EXPECT_EQ(ex->held(), 0u);
        EXPECT_EQ(ex->result(), c.want);
        EXPECT_EQ(ex->step(), Pollable::kDone);
        // After a cancel the exchange is done for good: no descriptor, no held bytes, kDone on
        // every step and no timeout to wait for.
        EXPECT_EQ(ex->timeout_ms(Pollable::Clock::now()), -1);
        const ByteVec got = srv.received();
        // For an encrypted exchange only one byte precedes the handshake, so the tail starts after
        // it; the min keeps the slice inside what arrived.
        const std::size_t sent = std::min(c.encrypted ? 1 : kRequestBytes, got.size());
        // A cancel while connecting may come before the request is written, so no tail is checked.
        if (c.steps != 0) {
            EXPECT_EQ(ByteVec(got.begin() + static_cast<std::ptrdiff_t>(sent), got.end()), c.tail);
        }
    }
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(Pollable, ManyExchangesOnOneLoopInterleave) {
    // Eight exchanges at once on one poll set, each server trickling its
    // records: every exchange gets its own voice, in order.
    constexpr int kCount = 8;
    std::vector<std::unique_ptr<FakeServer>> servers;
    std::vector<ttsapi_exchange *> exs;
    std::vector<std::string> voice(kCount);
    for (int i = 0; i < kCount; ++i) {
        auto s = std::make_unique<FakeServer>();
        s->expect(kRequestBytes);
        // Three records 20 ms apart, the third carrying the last flag.
        for (int k = 0; k < 3; ++k)
            s->send(record(0, std::to_string(i) + "-" + std::to_string(k), k == 2)).pause(20ms);
        s->start();
        ttsapi_request r = request(TTSAPI_KIND_BUFFER, s->port(), kText);
        r.bAll = 1;
        int rc = 0;
        exs.push_back(ttsapi_start(&r, &rc));
        ASSERT_NE(exs.back(), nullptr);
        servers.push_back(std::move(s));
    }
    int open = kCount;
    std::vector<bool> done(kCount, false);
    const auto bound = std::chrono::steady_clock::now() + 10s;
    // The loop ends when every exchange is done or after ten seconds.
    while (open > 0 && std::chrono::steady_clock::now() < bound) {
        std::vector<pollfd> p;
        for (auto *ex : exs)
            p.push_back({ttsapi_fd(ex), static_cast<short>(ttsapi_events(ex)), 0});
        ::poll(p.data(), p.size(), 100);
        for (int i = 0; i < kCount; ++i) {
            // A finished exchange is not stepped again.
            if (done[i]) continue;
            const int s = ttsapi_step(exs[i]);
            int len = 0;
            // The voice is read as a zero-terminated string and each record is followed by ";", so
            // record order shows in the joined text.
            if (s == TTSAPI_VOICE) voice[i] += std::string(ttsapi_voice(exs[i], &len)) + ";";
            if (s == TTSAPI_DONE) {
                done[i] = true;
                --open;
            }
        }
    }
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(ttsapi_result(exs[i]), 1);
        const std::string n = std::to_string(i);
        EXPECT_EQ(voice[i], n + "-0;" + n + "-1;" + n + "-2;");
        // Each exchange is freed only after its result and voice have been checked.
        ttsapi_free(exs[i]);
    }
}

}  // namespace
}  // namespace tts::test
