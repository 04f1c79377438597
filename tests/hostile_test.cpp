// Broken and hostile servers: every reply cut at every byte offset (closed or
// reset there), lying lengths and fields without terminators. Each exchange
// must end with the right negative code and leave nothing open; the sanitizer
// build checks memory on top.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fake_server.h"
#include "guards.h"
#include "records.h"
#include "ttsapi.h"
#include "wire.h"

namespace {

using namespace tts::test;
namespace wire = tts::wire;

// The server's side of an exchange: pieces to send, with the number of bytes
// the client sends before each piece.
struct Piece {
    std::size_t expect;
    ByteVec bytes;
};

std::size_t total_size(const std::vector<Piece> &pieces) {
    std::size_t n = 0;
    for (const auto &p : pieces)
        n += p.bytes.size();
    return n;
}

// Scripts the first `cut` bytes of the pieces, then a close or a reset.
void script_cut(FakeServer &srv, const std::vector<Piece> &pieces, std::size_t cut, bool reset) {
    for (const auto &p : pieces) {
        if (p.expect > 0) srv.expect(p.expect);
        const std::size_t n = std::min(cut, p.bytes.size());
        if (n > 0) srv.send(ByteVec(p.bytes.begin(), p.bytes.begin() + n));
        cut -= n;
        if (cut == 0) break;
    }
    if (reset) {
        srv.reset();
    } else {
        srv.close();
    }
}

// Runs `exchange` against every cut of the pieces and checks the code it
// ends with: `want(cut)` gives the expected final code.
void for_every_cut(const std::vector<Piece> &pieces, const std::function<int(int port)> &exchange,
                   const std::function<int(std::size_t cut)> &want) {
    const std::size_t total = total_size(pieces);
    for (bool reset : {false, true}) {
        for (std::size_t cut = 0; cut < total; ++cut) {
            FakeServer srv;
            script_cut(srv, pieces, cut, reset);
            srv.start();
            const int got = exchange(srv.port());
            ASSERT_EQ(got, want(cut))
                << "cut at byte " << cut << " of " << total << (reset ? " (reset)" : " (closed)");
        }
    }
}

const std::string kText = "hello";
constexpr std::size_t kFirstRequest = kRequestSize + 5;

// A whole buffer exchange: calls until it ends; returns the final nRet and
// checks the caller-held state on the way.
int buffer_exchange(int port, int bAll, bool encrypted) {
    int sockfd = -1, len = 0, ret = 0;
    char *key = nullptr;
    int bFirst = 1;
    for (int calls = 0; calls < 10; ++calls) {
        char *data = _TTSRequestBuffer(&sockfd, "127.0.0.1", port, kText.c_str(), 5, &len, 0, 0,
                                       bFirst, bAll, &ret, encrypted ? &key : nullptr);
        std::free(data);
        bFirst = 0;
        if (ret != 0) break;
        EXPECT_GE(sockfd, 0);
    }
    EXPECT_EQ(sockfd, -1);
    EXPECT_EQ(key, nullptr);
    if (ret < 0) {
        EXPECT_EQ(len, -1);
    }
    return ret;
}

std::vector<Piece> three_records(bool ask_each) {
    return {{kFirstRequest, record(0, "first", 0)},
            {ask_each ? 1u : 0u, record(0, "second!", 0)},
            {ask_each ? 1u : 0u, record(0, "3", 1)}};
}

TEST(Hostile, FileReplyCutAtEveryByte) {
    for_every_cut(
        {{kFirstRequest, response(1)}},
        [](int port) { return TTSRequestFile("127.0.0.1", port, "hello", 5, "", "f", 0, 0); },
        [](std::size_t) { return -4; });
}

TEST(Hostile, BufferRecordsCutAtEveryByte) {
    for (int bAll : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "bAll " << bAll);
        for_every_cut(
            three_records(bAll == 0),
            [bAll](int port) { return buffer_exchange(port, bAll, false); },
            [](std::size_t) { return -4; });
    }
}

TEST(Hostile, EncryptedExchangeCutAtEveryByte) {
    const SessionPeer session("challenge");
    const std::vector<Piece> pieces = {
        {1, handshake()},
        {0, session.challenge},
        {wire::kHeaderSize + 16, session.cipher_record(0, "first", 0)},
        {0, session.cipher_record(0, "last", 1)},
    };
    for_every_cut(
        pieces, [](int port) { return buffer_exchange(port, 1, true); },
        [](std::size_t cut) { return cut < wire::kHandshakeSize ? -15 : -4; });
}

TEST(Hostile, SsmlRecordsAndMarksCutAtEveryByte) {
    const std::vector<Piece> pieces = {
        {kFirstRequest, cat({record(0, "v1", 0), mark_block(1, {{1, 2, 3, "m"}})})},
        {0, cat({record(0, "v2", 0), mark_block(0, {})})},
        {0, cat({record(0, "v3", 1), mark_block(2, {{4, 5, 6, "a"}, {7, 8, 9, "b"}})})},
    };
    auto exchange = [](int port) {
        int sockfd = -1, len = 0, ret = 0, count = 0;
        MarkEntry *marks = nullptr;
        for (int bFirst = 1, calls = 0; calls < 10; ++calls, bFirst = 0) {
            std::free(TTSRequestBufferSSMLEx(&sockfd, "127.0.0.1", port, kText.c_str(), 5, &len, 0,
                                             0, -1, -1, -1, -1, &count, &marks, bFirst, &ret));
            if (count > 0) std::free(marks);
            marks = nullptr;
            if (ret != 0) break;
        }
        EXPECT_EQ(sockfd, -1);
        if (ret < 0) {
            EXPECT_EQ(count, 0);
        }
        return ret;
    };
    for_every_cut(pieces, exchange, [](std::size_t) { return -4; });
}

// Fields that lie: lengths at and beyond the range of int, negative lengths,
// decimals without a terminator, huge mark counts.
TEST(Hostile, LyingFields) {
    const tts::test::ReceiveTimeout timeout(1);
    auto with_len = [](const std::string &digits) {
        ByteVec r = response(0, 0, 1);
        std::memset(&r[1], 0, 32);
        std::memcpy(&r[1], digits.data(), std::min<std::size_t>(digits.size(), 32));
        return r;
    };
    struct Case {
        const char *name;
        ByteVec reply;
        int want_ret;
        int want_len;
    } cases[] = {
        {"INT_MAX with 4 bytes behind it", cat({with_len("2147483647"), bytes_of("abcd")}), -4, -1},
        {"32 digits, no NUL", cat({with_len(std::string(32, '7')), bytes_of("abcd")}), -4, -1},
        {"beyond the range", cat({with_len("99999999999"), bytes_of("abcd")}), -4, -1},
        {"negative length", with_len("-100"), 1, -100},
        {"INT_MIN", with_len("-2147483648"), 1, INT_MIN},
        {"no digits", with_len("abc"), 1, 0},
        {"leading blanks", cat({with_len("   4"), bytes_of("abcd")}), 1, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        srv.expect(kFirstRequest).send(c.reply).close().start();
        int sockfd = -1, len = 0, ret = 0;
        char *data =
            TTSRequestBuffer(&sockfd, "127.0.0.1", srv.port(), "hello", 5, &len, 0, 0, 1, 1, &ret);
        std::free(data);
        // An allocation the system refuses is the other clean way out.
        if (ret == -5) ret = -4;
        EXPECT_EQ(ret, c.want_ret);
        EXPECT_EQ(len, c.want_len);
        EXPECT_EQ(sockfd, -1);
    }
}

TEST(Hostile, HugeMarkCountsWithLittleData) {
    for (const char *count : {"2147483647", "99999999999999999999999999999999", "1000000"}) {
        SCOPED_TRACE(count);
        ByteVec block(32, 0);
        std::memcpy(block.data(), count, std::strlen(count));
        FakeServer srv;
        srv.expect(kFirstRequest)
            .send(cat({record(0, "v", 1), block, mark_block(1, {{1, 1, 1, "x"}})}))
            .close()
            .start();
        int sockfd = -1, len = 0, ret = 0, n = 0;
        MarkEntry *marks = nullptr;
        std::free(TTSRequestBufferSSMLEx(&sockfd, "127.0.0.1", srv.port(), "hello", 5, &len, 0, 0,
                                         -1, -1, -1, -1, &n, &marks, 1, &ret));
        EXPECT_EQ(ret, -4);
        EXPECT_EQ(n, 0);
        EXPECT_EQ(marks, nullptr);
    }
}

TEST(Hostile, SilentPeersAreBoundedByTheReceiveTimeout) {
    const tts::test::ReceiveTimeout timeout(1);
    // Silent after the request, and silent in the middle of a record.
    for (std::size_t cut : {std::size_t{0}, std::size_t{20}, std::size_t{50}}) {
        const ByteVec full = record(0, "voice", 1);
        FakeServer srv;
        srv.expect(kFirstRequest).send(ByteVec(full.begin(), full.begin() + long(cut))).start();
        int sockfd = -1, len = 0, ret = 0;
        const auto t0 = std::chrono::steady_clock::now();
        std::free(
            TTSRequestBuffer(&sockfd, "127.0.0.1", srv.port(), "hello", 5, &len, 0, 0, 1, 1, &ret));
        EXPECT_EQ(ret, -4) << cut;
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3)) << cut;
    }
}

}  // namespace
