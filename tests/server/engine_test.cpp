// The speaker-to-voice table and the prosody scaling of the engine's voices.
#include <gtest/gtest.h>

#include "engine.h"

namespace {

// Hundreds pick the language and the remainder the variant; 255 means the defaults 100, 175 and
// 50, while 100 doubles volume and rate; 25 halves the rate, 175 to 87, rounded down.
TEST(ServerVoices, SpeakerPicksLanguageAndVariant) {
    EXPECT_EQ(ttsd::voice_name(0), "en-us");
    EXPECT_EQ(ttsd::voice_name(1), "en-us+m1");
    EXPECT_EQ(ttsd::voice_name(108), "en+f1");
    EXPECT_EQ(ttsd::voice_name(212), "de+f5");
    EXPECT_EQ(ttsd::voice_name(313), "fr+m1");  // variants wrap round
    EXPECT_EQ(ttsd::voice_name(600), "cmn");
    const ttsd::Voice normal = ttsd::make_voice(0, 255, 255, 255);
    EXPECT_EQ(normal.volume, 100);
    EXPECT_EQ(normal.rate, 175);
    EXPECT_EQ(normal.pitch, 50);
    const ttsd::Voice v = ttsd::make_voice(0, 100, 100, 50);  // 200 %, 200 %, 100 %
    EXPECT_EQ(v.volume, 200);
    EXPECT_EQ(v.rate, 350);
    EXPECT_EQ(v.pitch, 50);
    EXPECT_EQ(ttsd::make_voice(0, 0, 25, 100).rate, 87);  // 50 % speed
}

}  // namespace
