// The pollable exchange against the reference server: every kind gives the
// records, voice bytes, marks and result the blocking call gives for the
// same request.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "exchanges.h"
#include "ttsd_process.h"

namespace {

using tts::e2e::Ttsd;
using tts::test::Outcome;

const char kText[] = "Hello world. A few words from the reference server, in records.";
const char kDoc[] =
    "<speak>One <mark name=\"first\"/> two. <mark name=\"second\"/> Three four five."
    "<mark name=\"end\"/></speak>";

TEST(PollableE2e, EachKindGivesWhatTheBlockingCallGives) {
    Ttsd srv;
    ASSERT_TRUE(srv.running());
    char load[343];
    const struct {
        const char *name;
        std::function<void(ttsapi_request &)> fill;
        int want;
    } cases[] = {
        {"buffer, delivery mode 0", [](ttsapi_request &) {}, 1},
        {"buffer, delivery mode 1", [](ttsapi_request &r) { r.bAll = 1; }, 1},
        {"buffer, delivery mode 2, a container",
         [](ttsapi_request &r) {
             r.bAll = 2;
             r.voice_format = 10;
         },
         1},
        {"buffer, delivery mode 3", [](ttsapi_request &r) { r.bAll = 3; }, 1},
        {"buffer, encrypted",
         [](ttsapi_request &r) {
             r.bAll = 1;
             r.encrypted = 1;
         },
         1},
        {"SSML with marks",
         [](ttsapi_request &r) {
             r.kind = TTSAPI_KIND_SSML;
             r.text = kDoc;
             r.text_len = static_cast<int>(sizeof kDoc - 1);
         },
         1},
        {"SSML, encrypted",
         [](ttsapi_request &r) {
             r.kind = TTSAPI_KIND_SSML;
             r.text = kDoc;
             r.text_len = static_cast<int>(sizeof kDoc - 1);
             r.encrypted = 1;
         },
         1},
        {"file",
         [](ttsapi_request &r) {
             r.kind = TTSAPI_KIND_FILE;
             r.dir_name = "poll";
             r.file_name = "a.wav";
             r.voice_format = 10;
         },
         1},
        {"status", [](ttsapi_request &r) { r.kind = TTSAPI_KIND_STATUS; }, 1},
        {"load",
         [&load](ttsapi_request &r) {
             r.kind = TTSAPI_KIND_LOAD;
             r.query = 3;
             r.load_record = load;
         },
         1},
        {"effect",
         [](ttsapi_request &r) {
             r.kind = TTSAPI_KIND_EFFECT;
             r.dir_name = "fx";
             r.file_name = "echo.bin";
             r.effect_text = "echo";
         },
         -9},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ttsapi_request r = tts::test::request(TTSAPI_KIND_BUFFER, srv.port(), kText);
        r.spk_id = 0;
        c.fill(r);
        Outcome blocking = tts::test::run_blocking(r);
        Outcome pollable = tts::test::run_pollable(r);
        EXPECT_EQ(pollable.result, c.want);
        blocking.load = pollable.load = "";  // the load record counts the connections
        EXPECT_EQ(pollable, blocking);
        if (r.kind == TTSAPI_KIND_SSML) {
            EXPECT_FALSE(pollable.marks.empty());
        }
        if (r.kind == TTSAPI_KIND_BUFFER) {
            EXPECT_GT(pollable.voice.size(), 1u);
        }
    }
}

}  // namespace
