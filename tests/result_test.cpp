// Result codes in words (TTSResultName, TTSResultText): the library's own
// codes by their names, every other signed byte as a server result.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ttsapi.h"

namespace {

TEST(ResultText, LibraryCodesByName) {
    struct Case {
        int code;
        const char *name;
    } cases[] = {
        {1, "TTS_SUCCESS"},           {0, "TTS_MORE"},
        {-1, "TTS_ERR_SERVER"},       {-2, "TTS_ERR_SOCKET"},
        {-3, "TTS_ERR_CONNECT"},      {-4, "TTS_ERR_TRANSFER"},
        {-5, "TTS_ERR_MEMORY"},       {-6, "TTS_ERR_TEXT"},
        {-7, "TTS_ERR_VOICE_FORMAT"}, {-8, "TTS_ERR_NAME"},
        {-9, "TTS_ERR_STATUS"},       {-10, "TTS_ERR_SPEAKER"},
        {-14, "TTS_ERR_CRYPTO"},      {-15, "TTS_ERR_HANDSHAKE"},
    };
    std::set<std::string> texts;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(TTSResultName(c.code), c.name);
        const std::string text = TTSResultText(c.code);
        EXPECT_GT(text.size(), 10u);
        EXPECT_EQ(text.back(), '.') << "a sentence";
        EXPECT_EQ(text.find("server result"), std::string::npos);
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(cases)) << "two codes share a text";
}

TEST(ResultText, EveryOtherByteValueIsAServerResult) {
    struct Case {
        int code;
        const char *want;
    } cases[] = {
        {-11, "server result -11"},  {-12, "server result -12"},     {-13, "server result -13"},
        {-16, "server result -16"},  {-23, "server result -23"},     {-128, "server result -128"},
        {2, "server result 2"},      {127, "server result 127"},     {128, "not a result code"},
        {-129, "not a result code"}, {INT_MIN, "not a result code"}, {INT_MAX, "not a result code"},
    };
    for (const auto &c : cases) {
        EXPECT_STREQ(TTSResultName(c.code), c.want);
        EXPECT_STREQ(TTSResultText(c.code), c.want);
    }
}

// The texts are static: many threads asking at once each get every value's
// own text, which a shared formatting buffer would mix up.
TEST(ResultText, ThreadsGetTheirOwnTexts) {
    std::vector<std::string> want;
    for (int code = -128; code <= 127; ++code)
        want.push_back("server result " + std::to_string(code));
    const std::set<int> library = {1, 0, -1, -2, -3, -4, -5, -6, -7, -8, -9, -10, -14, -15};
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < wrong.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 50; ++round) {
                for (int code = -128; code <= 127; ++code) {
                    if (library.count(code) != 0) continue;
                    const char *text = TTSResultText(code);
                    if (want[std::size_t(code + 128)] != text) ++wrong[t];
                }
            }
        });
    }
    for (auto &th : threads)
        th.join();
    for (int w : wrong)
        EXPECT_EQ(w, 0);
    EXPECT_EQ(TTSResultText(-23), TTSResultText(-23)) << "the same static string each time";
}

}  // namespace
