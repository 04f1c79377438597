// The SIGTERM guard, request by request: the file, buffer, SSML, status and
// legacy requests ignore SIGTERM while they run and hand the caller's own
// handler back on every return; the load and effect requests leave it alone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "fake_server.h"
#include "guards.h"
#include "records.h"
#include "ttsapi.h"

namespace {

using namespace tts::test;
using namespace std::chrono_literals;

// A buffer or SSML exchange from its first call to its end, its data freed.
int buffer_exchange(int port, int bAll) {
    int sockfd = -1, len = 0, ret = 0;
    for (int first = 1; ret == 0; first = 0) {
        std::free(TTSRequestBufferEx(&sockfd, "127.0.0.1", port, "x", 1, &len, 0, 0, 0, -1, -1, -1,
                                     0, first, bAll, &ret));
        if (first == 0 && ret == 0) break;  // bounded: two calls at the most
    }
    return ret;
}

int ssml_call(int port) {
    int sockfd = -1, len = 0, ret = 0, count = 0;
    MarkEntry *marks = nullptr;
    std::free(TTSRequestBufferSSMLEx(&sockfd, "127.0.0.1", port, "<speak/>", 8, &len, 0, 0, -1, -1,
                                     -1, 0, &count, &marks, 1, &ret));
    std::free(marks);
    return ret;
}

int buffer_old_call(int port) {
    int sockfd = -1, len = 0, ret = 0;
    std::free(TTSRequestBuffer_old(&sockfd, "127.0.0.1", port, "x", 1, &len, 0, 0, 1, 1, &ret));
    return ret;
}

int stream_call(int port) {
    char *data = nullptr;
    int len = 0;
    const int rc = TTSRequestStream("127.0.0.1", port, "x", 1, &data, &len, 0, 0);
    std::free(data);
    return rc;
}

int load_call(int port) {
    char record[tts::wire::kLoadRecordSize];
    return TTSOverloadRequest("127.0.0.1", port, 0, record);
}

struct Case {
    const char *name;
    bool guarded;                           // ignores SIGTERM while it runs
    std::function<void(FakeServer &)> run;  // the server's side, checkpoint first
    std::function<int(int port)> call;      // the request against a port
    int want;                               // its result against the script
};

// `checkpoint` runs on the server thread while the request waits for its reply.
std::vector<Case> cases(const std::function<void()> &checkpoint) {
    const ByteVec voice = record(0, "a", 1);
    return {
        {"file", true,
         [=](FakeServer &s) { s.expect(kRequestSize + 1).call(checkpoint).send(response(1)); },
         [](int port) { return TTSRequestFile("127.0.0.1", port, "x", 1, "", "f", 0, 0); }, 1},
        {"buffer, delivery mode 0 (the later call)", true,
         [=](FakeServer &s) {
             s.expect(kRequestSize + 1)
                 .send(record(0, "a", 0))
                 .expect(1)
                 .call(checkpoint)
                 .send(voice);
         },
         [](int port) { return buffer_exchange(port, 0); }, 1},
        {"buffer, delivery mode 1", true,
         [=](FakeServer &s) { s.expect(kRequestSize + 1).call(checkpoint).send(voice); },
         [](int port) { return buffer_exchange(port, 1); }, 1},
        {"SSML", true,
         [=](FakeServer &s) {
             s.expect(kRequestSize + 8).call(checkpoint).send(cat({voice, mark_block(0, {})}));
         },
         ssml_call, 1},
        {"status", true,
         [=](FakeServer &s) { s.expect(5).call(checkpoint).send("+OK   1\n").expect(5); },
         [](int port) { return TTSRequestStatus("127.0.0.1", port); }, 1},
        {"legacy file", true,
         [=](FakeServer &s) { s.expect(kRequestSize + 1).call(checkpoint).send(response(1)); },
         [](int port) { return TTSRequestFile_old("127.0.0.1", port, "x", 1, "", "f", 0, 0); }, 1},
        {"legacy stream", true,
         [=](FakeServer &s) {
             s.expect(kRequestSize + 1).call(checkpoint).send(cat({response(1, 1), bytes_of("a")}));
         },
         stream_call, 1},
        {"legacy buffer", true,
         [=](FakeServer &s) {
             s.expect(kRequestSize + 1).call(checkpoint).send(response(1, 0, 1));
         },
         buffer_old_call, 1},
        {"load", false,
         [=](FakeServer &s) {
             s.expect(tts::wire::kLoadQuerySize)
                 .call(checkpoint)
                 .send(ByteVec(tts::wire::kLoadRecordSize, 0));
         },
         load_call, 1},
        {"effect", false,
         [=](FakeServer &s) {
             s.expect(tts::wire::kEffectSize + 1).call(checkpoint).send(response(0));
         },
         [](int port) { return TTSRequestEffect("127.0.0.1", port, "x", 1, "", "f", "", 0, 0, 0); },
         -9},
    };
}

TEST(SignalGuard, EachRequestIgnoresTermWhileRunningAndRestoresTheCallersHandler) {
    OwnTermHandler own;
    ASSERT_TRUE(own.installed());
    std::atomic<bool> ignored_during{false}, reached{false};
    const auto checkpoint = [&] {
        ignored_during = OwnTermHandler::ignored();
        reached = true;
    };
    ReceiveTimeout bounded(5);
    for (const Case &c : cases(checkpoint)) {
        SCOPED_TRACE(c.name);
        ignored_during = false;
        reached = false;
        {
            FakeServer srv;
            c.run(srv);
            srv.start();
            EXPECT_EQ(c.call(srv.port()), c.want);
        }
        EXPECT_TRUE(reached);
        EXPECT_EQ(ignored_during, c.guarded);
        EXPECT_TRUE(OwnTermHandler::in_place());

        // A failing request hands the handler back too.
        EXPECT_LT(c.call(unused_port()), 0);
        EXPECT_TRUE(OwnTermHandler::in_place());
    }
    const int before = OwnTermHandler::received();
    ::raise(SIGTERM);
    EXPECT_EQ(OwnTermHandler::received(), before + 1);
}

// Two requests whose lifetimes overlap in different threads: the one that
// ends last must not restore the "ignored" state the other one set.
TEST(SignalGuard, OverlappingRequestsRestoreTheHandler) {
    OwnTermHandler own;
    ASSERT_TRUE(own.installed());
    FakeServer first, second;
    first.expect(kRequestSize + 1).pause(300ms).send(response(1)).start();
    second.expect(kRequestSize + 1).pause(600ms).send(response(1)).start();
    std::thread a(
        [&] { EXPECT_EQ(TTSRequestFile("127.0.0.1", first.port(), "x", 1, "", "f", 0, 0), 1); });
    std::this_thread::sleep_for(100ms);
    std::thread b(
        [&] { EXPECT_EQ(TTSRequestFile("127.0.0.1", second.port(), "x", 1, "", "f", 0, 0), 1); });
    a.join();
    b.join();
    EXPECT_TRUE(OwnTermHandler::in_place());
}

}  // namespace
