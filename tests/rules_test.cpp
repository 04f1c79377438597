// The exported validators, each against a table of values around its limits.
#include <gtest/gtest.h>

#include <string>

#include "ttsapi.h"

namespace {

// Check_Text accepts a length only when it is positive and no longer than the bytes before the
// first NUL: "hello" takes 1 to 5, while "he\0lo" with 3 fails because only two bytes precede the
// NUL, and a null or empty text fails for any length.
TEST(CheckText, LengthMustFitBeforeTheFirstNul) {
    struct Case {
        const char *text;
        int len;
        int want;
    } cases[] = {
        {"hello", 5, 0}, {"hello", 1, 0}, {"hello", 6, -6}, {"hello", 0, -6},  {"hello", -1, -6},
        {"", 0, -6},     {"", 1, -6},     {nullptr, 1, -6}, {"he\0lo", 3, -6},
    };
    for (const auto &c : cases)
        EXPECT_EQ(Check_Text(c.text, c.len), c.want) << c.len;
}

// The port must lie in 1 to 65535 and the address must be neither null nor empty; an unresolvable
// name is still accepted, so only the form is judged.
TEST(CheckServer, NameAndPortRange) {
    struct Case {
        const char *ip;
        int port;
        int want;
    } cases[] = {{"127.0.0.1", 1, 0},      {"127.0.0.1", 65535, 0}, {"127.0.0.1", 0, -1},
                 {"127.0.0.1", 65536, -1}, {"127.0.0.1", -1, -1},   {"", 80, -1},
                 {nullptr, 80, -1},        {"no.such.host", 80, 0}};
    for (const auto &c : cases)
        EXPECT_EQ(Check_Server(c.ip, c.port), c.want) << c.port;
}

// Both ends, 0 and 600, pass; anything outside, down to the int32 extremes, gives -10.
TEST(CheckSpeakerID, ZeroToSixHundred) {
    for (int spk : {0, 1, 599, 600})
        EXPECT_EQ(Check_SpeakerID(spk), 0) << spk;
    for (int spk : {-1, 601, INT32_MIN, INT32_MAX})
        EXPECT_EQ(Check_SpeakerID(spk), -10) << spk;
}

// Expected sets per bAll: 0 takes the push set, 1 and 2 the full set, 3 the stream set; any other
// bAll (-1, 4, 5) accepts no format at all.
TEST(CheckVoiceformat, SetsByDeliveryMode) {
    const std::string push_raw = "0,2,3,4,5";
    const std::string all = "0,1,2,3,4,5,6,10,11,12,13,17";
    const std::string stream_raw = "0,2,3,4";
    // Commas wrap both the set and the value, so 1 is not found inside 10 or 11: ",0,2,3,4,5,"
    // holds no ",1,".
    auto allowed = [](const std::string &set, int vf) {
        return ("," + set + ",").find("," + std::to_string(vf) + ",") != std::string::npos;
    };
    for (int b_all = -1; b_all <= 5; ++b_all) {
        for (int vf = -2; vf <= 40; ++vf) {
            bool ok = false;
            if (b_all == 0) ok = allowed(push_raw, vf);
            if (b_all == 1 || b_all == 2) ok = allowed(all, vf);
            if (b_all == 3) ok = allowed(stream_raw, vf);
            EXPECT_EQ(Check_Voiceformat(vf, b_all), ok ? 0 : -7)
                << "vf " << vf << " bAll " << b_all;
        }
    }
    // INT32_MIN lies outside the loop's sweep, so it is checked on its own.
    EXPECT_EQ(Check_Voiceformat(INT32_MIN, 1), -7);
}

// Each name is capped at 127 bytes; dir may be null or empty but file may not; dir may not begin
// or end with a space; slashes and backslashes are refused only in file; parentheses fail with
// format 17 but pass with 2; high bytes pass.
TEST(CheckDirFileName, NameRule) {
    const std::string d127(127, 'd'), d128(128, 'd'), f127(127, 'f'), f128(128, 'f');
    struct Case {
        const char *dir;
        const char *file;
        int vf;
        int want;
    } cases[] = {
        {nullptr, "a.wav", 0, 0},
        {"", "a.wav", 0, 0},
        {d127.c_str(), "a", 0, 0},
        {d128.c_str(), "a", 0, -8},
        {"d", f127.c_str(), 0, 0},
        {"d", f128.c_str(), 0, -8},
        {"d", "", 0, -8},
        {"d", nullptr, 0, -8},
        {" d", "a", 0, -8},
        {"d ", "a", 0, -8},
        {"d e", "a", 0, 0},
        {"d", " a ", 0, 0},
        {"a/b\\c", "a", 0, 0},
        {"d", "a/b", 0, -8},
        {"d", "a\\b", 0, -8},
        {"d(1)", "a", 17, -8},
        {"d", "a(1)", 17, -8},
        {"d(1)", "a(1)", 2, 0},
        {"d", "\xe9\x80\xff", 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Check_dir_file_name(c.dir, c.file, c.vf), c.want)
            << (c.dir ? c.dir : "(null)") << " / " << (c.file ? c.file : "(null)");
    }
    // Each of these characters in either name gives -8; the byte is printed as a number so that
    // tab, newline and return stay readable.
    for (char bad : std::string(":*?\"<>|\t\n\r")) {
        const std::string name = std::string("a") + bad + "b";
        EXPECT_EQ(Check_dir_file_name(name.c_str(), "f", 0), -8) << int(bad);
        EXPECT_EQ(Check_dir_file_name("d", name.c_str(), 0), -8) << int(bad);
    }
}

// A negative volume, speed or pitch becomes 510; otherwise volume clamps to 0..500, speed to
// 50..400 and pitch to 50..200, while a text format outside 0..4 becomes 0.
TEST(Normalisers, ClampAndNotGiven) {
    struct Case {
        int (*fn)(int);
        const char *name;
        int in;
        int want;
    } cases[] = {
        {Check_Volume, "volume", -5, 510},  {Check_Volume, "volume", 0, 0},
        {Check_Volume, "volume", 49, 49},   {Check_Volume, "volume", 500, 500},
        {Check_Volume, "volume", 501, 500}, {Check_Speed, "speed", -1, 510},
        {Check_Speed, "speed", 10, 50},     {Check_Speed, "speed", 50, 50},
        {Check_Speed, "speed", 400, 400},   {Check_Speed, "speed", 1000, 400},
        {Check_Pitch, "pitch", -1, 510},    {Check_Pitch, "pitch", 49, 50},
        {Check_Pitch, "pitch", 200, 200},   {Check_Pitch, "pitch", 201, 200},
        {Check_Pitch, "pitch", 300, 200},   {Check_Textformat, "text", -1, 0},
        {Check_Textformat, "text", 0, 0},   {Check_Textformat, "text", 1, 1},
        {Check_Textformat, "text", 4, 4},   {Check_Textformat, "text", 5, 0},
        {Check_Textformat, "text", 7, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.fn(c.in), c.want) << c.name << " " << c.in;
}

// A dictionary outside 0..100 is replaced by the speaker divided by 100: 250 gives 2, 350 gives 3,
// 99 gives 0, 600 gives 6.
TEST(CheckDicnum, OutOfRangeTakesTheSpeakersDictionary) {
    struct Case {
        int dict, spk, want;
    } cases[] = {{0, 250, 0},  {100, 250, 100}, {101, 250, 2},      {-1, 250, 2},
                 {-1, 350, 3}, {-1, 99, 0},     {INT32_MIN, 600, 6}};
    for (const auto &c : cases)
        EXPECT_EQ(Check_Dicnum(c.dict, c.spk), c.want) << c.dict;
}

// Success is 1 here, and an empty text with length 0 passes, unlike Check_Text; the text is judged
// first (-6), then the speaker 0..600 (-10), then the format 0..20 (-7), as the last two rows
// show.
TEST(CheckParameters, LegacyRulesInOrder) {
    struct Case {
        const char *text;
        int len, spk, vf, want;
    } cases[] = {
        {"x", 0, 0, 0, 1},         {"x", 1, 600, 20, 1},   {"", 0, 0, 0, 1},
        {nullptr, 1, 0, 0, -6},    {"x", -1, 0, 0, -6},    {"x", 0, 601, 0, -10},
        {"x", 0, -1, 0, -10},      {"x", 0, 0, 21, -7},    {"x", 0, 0, -1, -7},
        {nullptr, 0, 601, 21, -6}, {"x", 0, 601, 21, -10},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CheckParameters(c.text, c.len, c.spk, c.vf), c.want)
            << c.len << " " << c.spk << " " << c.vf;
    }
}

}  // namespace
