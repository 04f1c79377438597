// The pollable exchange against the reference server: every kind gives the
// records, voice bytes, marks and result the blocking call gives for the
// same request.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <functional>
#include <string>

#include "exchanges.h"
#include "fake_server.h"
#include "process.h"
#include "ttsd_process.h"

namespace {

using tts::e2e::Ttsd;
using tts::test::Yielded;

// The text every case speaks unless its fill replaces it; each buffer case in the loop speaks it.
const char kText[] = "Hello world. A few words from the reference server, in records.";
// SSML with three marks; the SSML cases send it, and the check on marks below needs the server to
// report at least one of them.
const char kDoc[] =
    "<speak>One <mark name=\"first\"/> two. <mark name=\"second\"/> Three four five."
    "<mark name=\"end\"/></speak>";

TEST(PollableE2e, EachKindGivesWhatTheBlockingCallGives) {
    Ttsd srv;
    ASSERT_TRUE(srv.running());
    // Captured by reference in the load case, so the blocking and the pollable runs of that case
    // write their records into this same buffer.
    char load[343];
    const struct {
        const char *name;
        std::function<void(ttsapi_request &)> fill;
        // The result code the pollable run must give: 1 for every kind except the effect case,
        // which expects -9.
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
        // Every case starts from a plain buffer request for kText, and fill then changes only the
        // fields that case needs.
        ttsapi_request r = tts::test::request(TTSAPI_KIND_BUFFER, srv.port(), kText);
        r.spk_id = 0;
        // Fill runs after spk_id is set, so a case could override the speaker as well.
        c.fill(r);
        Yielded blocking = tts::test::run_blocking(r);
        // The same request goes to both calls, so any difference between the two Yielded values
        // comes from the exchange and not from its input.
        Yielded pollable = tts::test::run_pollable(r);
        EXPECT_EQ(pollable.result, c.want);
        blocking.load = pollable.load = "";  // the load record counts the connections
        EXPECT_EQ(pollable, blocking);
        // r.kind is read after fill, so it is the kind the case actually sent.
        if (r.kind == TTSAPI_KIND_SSML) {
            EXPECT_FALSE(pollable.marks.empty());
        }
        if (r.kind == TTSAPI_KIND_BUFFER) {
            // More than one voice entry, so a buffer reply made of a single entry would fail this
            // check.
            EXPECT_GT(pollable.voice.size(), 1u);
        }
    }
}

// The program of doc/api.md's "Event loops", compiled from the page: each
// text's file holds the voice the blocking call returns for it.
TEST(PollableE2e, TheDocumentedLoopWritesEachTextsVoice) {
    Ttsd srv;
    ASSERT_TRUE(srv.running());
    // mkdtemp replaces the XXXXXX in place, so after the call the array holds the created
    // directory's path.
    char dir_template[] = "/tmp/tts-loop-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template;
    const std::vector<std::string> texts = {"First text, spoken.", "A second one, a bit longer.",
                                            "Third."};
    // The program writes voice-N.pcm into its working directory, so the test moves into the
    // temporary directory and keeps this path to return to.
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    // The program takes the host, the port, and then one argument per text.
    std::vector<std::string> args = {"127.0.0.1", std::to_string(srv.port())};
    args.insert(args.end(), texts.begin(), texts.end());
    const tts::test::Outcome run = tts::test::run_program(DOC_LOOP_PATH, args);
    // The directory is restored right after the run, before any check, so a failed expectation
    // does not leave later code in the temporary directory.
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(run.status, 0) << run.err;

    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i]);
        ttsapi_request r = tts::test::request(TTSAPI_KIND_BUFFER, srv.port(), texts[i].c_str());
        r.spk_id = 0;
        // Delivery mode 1 gives the reference voice, and its entries are joined into one string to
        // compare with the file.
        r.bAll = 1;
        std::string want;
        for (const std::string &v : tts::test::run_blocking(r).voice)
            want += v;
        // Files are numbered from 1, so the text at index 0 goes to voice-1.pcm.
        const std::string path = dir + "/voice-" + std::to_string(i + 1) + ".pcm";
        std::ifstream in(path, std::ios::binary);
        const std::string got((std::istreambuf_iterator<char>(in)),
                              std::istreambuf_iterator<char>());
        EXPECT_FALSE(got.empty());
        // A plain comparison inside EXPECT_TRUE, so a mismatch prints only the two sizes and not
        // the audio bytes.
        EXPECT_TRUE(got == want) << got.size() << " bytes, the blocking call " << want.size();
        // Each file is removed so that rmdir at the end finds the directory empty.
        std::remove(path.c_str());
    }
    // A refused connection is reported, and fails the run.
    ASSERT_EQ(::chdir(dir.c_str()), 0);
    // Nothing listens on an unused port, so the connection is refused; a single text is enough to
    // trigger the report.
    const tts::test::Outcome refused = tts::test::run_program(
        DOC_LOOP_PATH, {"127.0.0.1", std::to_string(tts::test::unused_port()), "x"});
    ASSERT_EQ(::chdir(cwd), 0);
    EXPECT_EQ(refused.status, 1);
    // The error names the failing text by its number, counted from 1.
    EXPECT_NE(refused.err.find("text 1: "), std::string::npos) << refused.err;
    // Removes the file in case the failed run created it before it reported the error.
    std::remove((dir + "/voice-1.pcm").c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
