// Many exchanges at once from several threads, each against its own scripted
// peer: file, plain and encrypted buffer, and SSML requests. The
// ThreadSanitizer build runs this for data races; every build checks results.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fake_server.h"
#include "records.h"
#include "ttsapi.h"
#include "wire.h"

namespace {

using namespace tts::test;

// Six threads of eight rounds make 48 exchanges; each thread's rounds cover every kind twice, so
// each kind runs 12 times in all.
constexpr int kThreads = 6;
constexpr int kRoundsPerThread = 8;

bool file_exchange() {
    FakeServer srv;
    // The server reads the request header plus the 5 text bytes, then answers once; the exchange
    // passes only when the call returns 1.
    srv.expect(kRequestSize + 5).send(response(1)).start();
    return TTSRequestFile("127.0.0.1", srv.port(), "hello", 5, "d", "f.wav", 1, 1) == 1;
}

bool buffer_exchange(bool encrypted) {
    // Each exchange builds its own peer and server, so threads share only the library's state.
    const SessionPeer session("per-thread");
    auto voice = [&](const std::string &plain) {
        return encrypted ? session.encrypt(plain) : plain;
    };
    FakeServer srv;
    if (encrypted) {
        // The encrypted request is one byte, then the handshake and a header with 16 more bytes,
        // instead of the plain kRequestSize + 5.
        srv.expect(1).send(session.hello()).expect(tts::wire::kHeaderSize + 16);
    } else {
        srv.expect(kRequestSize + 5);
    }
    // The second record is held until the client sends its one-byte continuation; only it carries
    // the last flag.
    srv.send(record(0, voice("chunk one"), 0)).expect(1).send(record(0, voice("two"), 1)).start();
    int sockfd = -1, len = 0, ret = 0;
    char *k = nullptr;
    std::string got;
    // bFirst is 1 only on the first call; four calls bound the loop should the exchange never end.
    for (int bFirst = 1, calls = 0; calls < 4; ++calls, bFirst = 0) {
        char *data = _TTSRequestBuffer(&sockfd, "127.0.0.1", srv.port(), "hello", 5, &len, 0, 0,
                                       bFirst, 0, &ret, encrypted ? &k : nullptr);
        if (data != nullptr) got.append(data, std::size_t(len));
        std::free(data);
        if (ret != 0) break;
    }
    // After the last record the test expects the descriptor back at -1 and the key pointer reset
    // to null.
    return ret == 1 && got == "chunk onetwo" && sockfd == -1 && k == nullptr;
}

bool ssml_exchange() {
    FakeServer srv;
    srv.expect(kRequestSize + 5)
        .send(cat({record(0, "v", 1), mark_block(1, {{1, 2, 3, "m"}})}))
        .start();
    int sockfd = -1, len = 0, ret = 0, n = 0;
    MarkEntry *marks = nullptr;
    // Only the marks are checked, so the voice buffer is freed at once.
    std::free(TTSRequestBufferSSMLEx(&sockfd, "127.0.0.1", srv.port(), "hello", 5, &len, 0, 0, -1,
                                     -1, -1, -1, &n, &marks, 1, &ret));
    const bool ok =
        ret == 1 && n == 1 && marks != nullptr && std::strcmp(marks[0].mark_name, "m") == 0;
    std::free(marks);
    return ok;
}

TEST(Threads, ManyExchangesAtOnce) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&failures, t] {
            for (int round = 0; round < kRoundsPerThread; ++round) {
                bool ok = false;
                // Offsetting by t makes threads run different kinds at the same time.
                switch ((t + round) % 4) {
                    case 0:
                        ok = file_exchange();
                        break;
                    case 1:
                        ok = buffer_exchange(false);
                        break;
                    case 2:
                        ok = buffer_exchange(true);
                        break;
                    default:
                        ok = ssml_exchange();
                        break;
                }
                // The counter is atomic because every thread updates it; it is checked once, after
                // all joins.
                if (!ok) ++failures;
            }
        });
    }
    for (auto &th : threads)
        th.join();
    EXPECT_EQ(failures, 0);
}

}  // namespace
