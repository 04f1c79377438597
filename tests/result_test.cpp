// Result codes in words (TTSResultName, TTSResultText): the library's own
// codes by their names, the reference server's by their meaning, every other
// signed byte as a server result.
#include <gtest/gtest.h>

#include <climits>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ttsapi.h"

namespace {

// Each code's name and a phrase its text must hold: the text fits every call
// that returns the code (1 comes from file, buffer and effect requests and
// from CheckParameters alike, 0 from a buffer exchange and the validators).
TEST(ResultText, LibraryCodesByNameAndMeaning) {
    struct Case {
        int code;
        const char *name;
        const char *phrase;
    } cases[] = {
        {1, "TTS_SUCCESS", "Success: the call did what was asked"},
        {0, "TTS_MORE", "more follow"},
        {-1, "TTS_ERR_SERVER", "Bad server"},
        {-2, "TTS_ERR_SOCKET", "socket"},
        {-3, "TTS_ERR_CONNECT", "connection was refused"},
        {-4, "TTS_ERR_TRANSFER", "send or receive"},
        {-5, "TTS_ERR_MEMORY", "memory"},
        {-6, "TTS_ERR_TEXT", "text"},
        {-7, "TTS_ERR_VOICE_FORMAT", "voice format"},
        {-8, "TTS_ERR_NAME", "name"},
        {-9, "TTS_ERR_STATUS", "+OK"},
        {-10, "TTS_ERR_SPEAKER", "speaker"},
        {-14, "TTS_ERR_CRYPTO", "Encryption"},
        {-15, "TTS_ERR_HANDSHAKE", "handshake"},
    };
    std::set<std::string> texts;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_STREQ(TTSResultName(c.code), c.name);
        const std::string text = TTSResultText(c.code);
        EXPECT_NE(text.find(c.phrase), std::string::npos) << text;
        EXPECT_EQ(text.back(), '.') << "a sentence";
        EXPECT_EQ(text.find("server result"), std::string::npos);
        texts.insert(text);
    }
    EXPECT_EQ(texts.size(), std::size(cases)) << "two codes share a text";
    EXPECT_EQ(std::string(TTSResultText(1)).find("buffer"), std::string::npos)
        << "success is not only a buffer exchange's";
}

// The codes the reference server adds keep the name "server result N" but
// say what they mean; every other value of a signed byte is just a server
// result.
TEST(ResultText, ServerCodes) {
    struct Case {
        int code;
        const char *name;
        const char *text;  // a phrase of it
    } cases[] = {
        {-11, "server result -11", "longer than the server allows"},
        {-12, "server result -12", "synthesis job failed"},
        {-13, "server result -13", "could not write the file"},
        {-16, "server result -16", "request kind"},
        {-23, "server result -23", "server result -23"},
        {-128, "server result -128", "server result -128"},
        {2, "server result 2", "server result 2"},
        {127, "server result 127", "server result 127"},
        {128, "not a result code", "not a result code"},
        {-129, "not a result code", "not a result code"},
        {INT_MIN, "not a result code", "not a result code"},
        {INT_MAX, "not a result code", "not a result code"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_STREQ(TTSResultName(c.code), c.name);
        EXPECT_NE(std::string(TTSResultText(c.code)).find(c.text), std::string::npos)
            << TTSResultText(c.code);
    }
}

// The texts are static: many threads asking at once each get every value's
// own text, which a shared formatting buffer would mix up.
TEST(ResultText, ThreadsGetTheirOwnTexts) {
    std::vector<std::string> want;
    for (int code = -128; code <= 127; ++code)
        want.push_back("server result " + std::to_string(code));
    const std::set<int> library = {1,  0,  -1,  -2,  -3,  -4,  -5,  -6,  -7,
                                   -8, -9, -10, -11, -12, -13, -14, -15, -16};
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
