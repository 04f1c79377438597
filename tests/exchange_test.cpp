// The library's edge over the wire records: a MarkRecord as the caller's
// MarkEntry.
#include "exchange.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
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

}  // namespace
}  // namespace tts
