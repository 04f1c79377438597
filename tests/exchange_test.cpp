// The exchange's one exit for the caller-held state (socket, key slot,
// out-arguments) on every way a call ends, and the library's edge over the
// wire records: a MarkRecord as the caller's MarkEntry.
#include "exchange.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>

namespace tts {
namespace {

TEST(MarkEntry, TakesTheNumbersAndBoundsTheName) {
    std::array<unsigned char, wire::kMarkRecordSize> rec;
    ASSERT_TRUE(wire::encode_mark(10, -20, 30, "start", rec));
    MarkEntry e;
    std::memset(&e, 0x55, sizeof e);
    to_mark_entry(wire::decode_mark(rec), e);
    EXPECT_EQ(e.value1, 10);
    EXPECT_EQ(e.value2, -20);
    EXPECT_EQ(e.value3, 30);
    EXPECT_STREQ(e.mark_name, "start");
    for (std::size_t i = 5; i < sizeof e.mark_name; ++i)
        EXPECT_EQ(e.mark_name[i], 0);

    // 512 characters and no NUL: the entry keeps 511 and a NUL.
    std::memset(&rec[96], 'm', 512);
    to_mark_entry(wire::decode_mark(rec), e);
    EXPECT_EQ(std::strlen(e.mark_name), 511u);
    // 511 characters are copied whole.
    ASSERT_TRUE(wire::encode_mark(0, 0, 0, std::string(511, 'k'), rec));
    to_mark_entry(wire::decode_mark(rec), e);
    EXPECT_EQ(std::string(e.mark_name), std::string(511, 'k'));
}

bool is_open(int fd) {
    return ::fcntl(fd, F_GETFD) != -1;
}

// A record as read_record leaves it: the head, and voice bytes with a zero
// byte after them.
Record voice_record(int code, bool last) {
    Record rec;
    rec.head = {code, 3, last ? 1u : 0u};
    rec.voice = alloc_voice(3);
    std::memcpy(rec.voice.get(), "abc", 3);
    rec.voice_len = 3;
    return rec;
}

// A later call: the exchange adopts the caller's socket and key slot, and
// either hands both back or closes and releases them, as the call ends.
TEST(CallerState, EachEndLeavesTheCallersStateAsDocumented) {
    struct Case {
        const char *name;
        std::function<char *(CallerState &, int *len, int *ret)> end;
        bool kept;
        int want_len, want_ret;
        bool data;
    } cases[] = {
        {"a record with more to come",
         [](CallerState &held, int *len, int *ret) {
             Record rec = voice_record(0, false);
             return held.deliver(rec, len, ret);
         },
         true, 3, 0, true},
        {"the last record",
         [](CallerState &held, int *len, int *ret) {
             Record rec = voice_record(0, true);
             return held.deliver(rec, len, ret);
         },
         false, 3, 1, true},
        {"a record with the server's failure code",
         [](CallerState &held, int *len, int *ret) {
             Record rec = voice_record(-20, false);
             return held.deliver(rec, len, ret);
         },
         false, -1, -20, false},
        {"a stop", [](CallerState &held, int *len, int *ret) { return held.stop(len, ret); }, false,
         0, 1, false},
        {"a failure", [](CallerState &held, int *len, int *ret) { return held.fail(-4, len, ret); },
         false, -1, -4, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        int sockfd = sv[0];
        char *key = alloc_zeroed(session::kKeySlotBytes).release();
        char *const slot = key;
        int len = 99, ret = 99;
        char *data = nullptr;
        {
            CallerState held(&sockfd, &key, false);
            data = c.end(held, &len, &ret);
        }
        EXPECT_EQ(len, c.want_len);
        EXPECT_EQ(ret, c.want_ret);
        EXPECT_EQ(data != nullptr, c.data);
        if (data != nullptr) {
            EXPECT_STREQ(data, "abc");
        }
        std::free(data);
        if (c.kept) {
            EXPECT_EQ(sockfd, sv[0]);
            EXPECT_EQ(key, slot);
            EXPECT_TRUE(is_open(sv[0]));
            ::close(sv[0]);
            std::free(key);  // LeakSanitizer checks the released slot otherwise
        } else {
            EXPECT_EQ(sockfd, -1);
            EXPECT_EQ(key, nullptr);
            EXPECT_FALSE(is_open(sv[0]));
        }
        ::close(sv[1]);
    }
}

// A first call never closes what the caller left in its socket variable: it
// is not the exchange's.
TEST(CallerState, AFirstCallOverwritesButNeverClosesTheCallersDescriptor) {
    int pipefd[2];
    ASSERT_EQ(::pipe(pipefd), 0);
    int sockfd = pipefd[0];
    char *key = reinterpret_cast<char *>(&sockfd);  // anything but null
    int len = 0, ret = 0;
    {
        CallerState held(&sockfd, &key, true);
        EXPECT_EQ(key, nullptr) << "a first call clears the key slot at once";
        EXPECT_EQ(held.fail(-3, &len, &ret), nullptr);
    }
    EXPECT_EQ(sockfd, -1);
    EXPECT_TRUE(is_open(pipefd[0]));
    ::close(pipefd[0]);
    ::close(pipefd[1]);
}

}  // namespace
}  // namespace tts
