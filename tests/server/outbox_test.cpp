// The records a job sends from where its voice lies: the bytes that reach the
// client are the record heads, the voice and the mark blocks in the order
// queued, whatever the block boundaries of the voice store and however little
// the socket takes at a time, and the store keeps no voice that has gone out.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "outbox.h"
#include "session.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Reads what has arrived so far, without waiting.
void take_arrived(int fd, Bytes &got) {
    unsigned char buf[8192];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0)
        got.insert(got.end(), buf, buf + n);
}

TEST(ServerOutbox, SendsTheRecordsAsQueuedFromTheVoiceInPlace) {
    struct Case {
        const char *what;
        std::size_t voice;   // bytes of voice in all
        std::size_t record;  // voice per record
        std::size_t piece;   // bytes per frame from the worker
        bool marks;          // a mark block after each record
        int sndbuf;          // 0: the default
        bool head_in_place;  // heads queued as record heads, not as bytes of their own
    };
    const Case cases[] = {
        {"records across block boundaries", 300000, 4096, 1500, false, 0, false},
        {"one record over many blocks", 5 * ttsd::VoiceStore::kBlock + 17, 1u << 30, 4093, false, 0,
         false},
        {"mark blocks between records, a small socket buffer", 150000, 4000, 777, true, 4096,
         false},
        {"records of one byte", 300, 1, 7, false, 4096, false},
        {"record heads in place, mark blocks, a small socket buffer", 150000, 4000, 777, true, 4096,
         true},
        {"record heads in place, records of one byte", 300, 1, 7, false, 4096, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes voice(c.voice);
        for (std::size_t i = 0; i < voice.size(); ++i)
            voice[i] = static_cast<unsigned char>(i * 131 + i / 256);
        ttsd::VoiceStore store;
        ttsd::Outbox out(store);
        Bytes expected;
        std::uint64_t formed = 0;
        for (std::size_t at = 0; at < voice.size(); at += c.piece) {
            store.append(std::span(voice).subspan(at, std::min(c.piece, voice.size() - at)));
            // Whole records as they fit, the rest at the end.
            const bool done = store.end() == voice.size();
            while (formed < store.end() && (store.end() - formed >= c.record || done)) {
                const auto n = static_cast<std::size_t>(
                    std::min<std::uint64_t>(c.record, store.end() - formed));
                const bool last = formed + n == voice.size();
                Bytes head = ttsd::response(0, static_cast<int>(n), last);
                expected.insert(expected.end(), head.begin(), head.end());
                expected.insert(expected.end(), voice.begin() + static_cast<std::ptrdiff_t>(formed),
                                voice.begin() + static_cast<std::ptrdiff_t>(formed + n));
                if (c.head_in_place)
                    out.add_record(ttsd::response_head(0, static_cast<int>(n), last), {}, formed,
                                   n);
                else
                    out.add(std::move(head), formed, n);
                formed += n;
                if (c.marks) {  // bytes of its own, as a mark block is
                    Bytes block(530, static_cast<unsigned char>(formed));
                    expected.insert(expected.end(), block.begin(), block.end());
                    out.add(std::move(block));
                }
            }
        }
        EXPECT_EQ(out.queued(), expected.size());
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        if (c.sndbuf > 0) ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &c.sndbuf, sizeof c.sndbuf);
        Bytes got;
        for (int round = 0; round < 1000000 && !out.empty(); ++round) {
            ASSERT_TRUE(out.send_some(sv[0]));
            take_arrived(sv[1], got);
        }
        take_arrived(sv[1], got);
        ::close(sv[0]);
        ::close(sv[1]);
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(out.sent(), expected.size());
        EXPECT_TRUE(got == expected) << got.size() << " bytes arrived of " << expected.size();
        EXPECT_LE(store.blocks(), 1u) << "voice that went out is still held";
    }
}

// The voice in one piece, for the cipher: in place within a block, copied
// when it crosses one.
TEST(ServerOutbox, ContiguousVoiceIsCopiedOnlyAcrossBlocks) {
    const std::size_t block = ttsd::VoiceStore::kBlock;
    Bytes voice(2 * block);
    for (std::size_t i = 0; i < voice.size(); ++i)
        voice[i] = static_cast<unsigned char>(i % 251);
    ttsd::VoiceStore store;
    store.append(voice);
    Bytes scratch;
    const auto inside = store.contiguous(10, 100, scratch);
    EXPECT_TRUE(scratch.empty());
    EXPECT_TRUE(std::equal(inside.begin(), inside.end(), voice.begin() + 10));
    const auto across = store.contiguous(block - 50, 100, scratch);
    EXPECT_EQ(across.data(), scratch.data());
    EXPECT_TRUE(std::equal(across.begin(), across.end(), voice.begin() + block - 50));
    EXPECT_EQ(across.size(), 100u);
}

}  // namespace
