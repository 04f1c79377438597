// The SSML buffer request: its header, the mark blocks after voice data, and
// how marks are handed over or released.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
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

// A sentinel pointer that is only compared, never dereferenced: run() puts it in pMarks before
// each call, so any other value afterwards means the call handed over a mark array.
MarkEntry *const kUntouched = reinterpret_cast<MarkEntry *>(0x10);

// Keeps the in/out arguments of the call between runs; sockfd carries over, so a later run with
// bFirst 2 reads the next record on the same connection. nMarkCount starts at 99 so the tests can
// see that the call writes it.
struct SsmlCall {
    int sockfd = -1, nVoiceLen = 0, nRet = 0, nMarkCount = 99;
    MarkEntry *pMarks = kUntouched;
    std::string voice;
    std::vector<MarkEntry> marks;

    void run(int port, const std::string &doc, int bFirst, int vf = 0, int spk = 0) {
        pMarks = kUntouched;
        char *data = TTSRequestBufferSSMLEx(&sockfd, "127.0.0.1", port, doc.c_str(),
                                            int(doc.size()), &nVoiceLen, spk, vf, -1, -1, -1, -1,
                                            &nMarkCount, &pMarks, bFirst, &nRet);
        // On failure data is null and nVoiceLen can be -1, so the length is used only when data
        // was returned.
        voice = data ? std::string(data, std::size_t(nVoiceLen)) : "";
        std::free(data);
        marks.clear();
        // A handed-over array must come with a positive count; it is copied into marks and then
        // freed here, since the caller owns it.
        if (pMarks != kUntouched) {
            ASSERT_GT(nMarkCount, 0);
            marks.assign(pMarks, pMarks + nMarkCount);
            std::free(pMarks);
        }
    }
};

class SsmlRequest : public ::testing::Test {};

TEST_F(SsmlRequest, HeaderCarriesKindThreeAndTextFormatOne) {
    FakeServer srv;
    const std::string doc = "<speak>hi</speak>";
    srv.expect(kRequestSize + doc.size()).send(response(0, 0, 1)).start();
    SsmlCall call;
    // bFirst 1, voice format 2, speaker 350; the speaker id goes into the header as decimal text
    // at offset 321.
    call.run(srv.port(), doc, 1, 2, 350);
    EXPECT_EQ(call.nRet, 1);
    const Sent s(srv.received());
    EXPECT_EQ(s.header[0], 3);
    EXPECT_EQ(s.header[326], 1);
    EXPECT_EQ(s.header[328], 3);  // dictionary -1 gives the speaker's
    EXPECT_EQ(s.header[333], 0);
    EXPECT_EQ(s.str(321), "350");
    EXPECT_EQ(s.rest_str(), doc);
}

// Each of these voice formats is refused with -7 before any connection is made, so the server
// never sees one waiting.
TEST_F(SsmlRequest, OnlyRawFormatsOfTheStreamingSet) {
    for (int vf : {1, 5, 6, 17, -1}) {
        FakeServer srv;
        SsmlCall call;
        call.run(srv.port(), "<speak/>", 1, vf);
        EXPECT_EQ(call.nRet, -7) << vf;
        EXPECT_FALSE(srv.pending_connection());
    }
}

TEST_F(SsmlRequest, MarkBlocks) {
    const std::string n511(511, 'n'), n512(512, 'm');
    // A block with one mark whose 512 name bytes, from kMarkCountSize + 96, are all 'm' with no
    // terminating zero; the call keeps 511 of them.
    ByteVec no_nul = mark_block(1, {{1, 2, 3, ""}});
    std::memset(&no_nul[wire::kMarkCountSize + 96], 'm', 512);
    struct Case {
        const char *name;
        ByteVec block;
        int want_count;
        std::vector<Mark> want;
    } cases[] = {
        {"no marks", mark_block(0, {}), 0, {}},
        {"negative count", mark_block(-2, {}), -1, {}},
        {"two marks",
         mark_block(2, {{10, 20, 30, "alpha"}, {-1, 0, 2147483647, "beta"}}),
         2,
         {{10, 20, 30, "alpha"}, {-1, 0, 2147483647, "beta"}}},
        {"511-character name", mark_block(1, {{1, 2, 3, n511}}), 1, {{1, 2, 3, n511}}},
        {"512 characters, no NUL", no_nul, 1, {{1, 2, 3, std::string(511, 'm')}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        // The request is kRequestSize + 8 because "<speak/>" has 8 bytes; the reply is one last
        // record with voice, followed by the case's mark block.
        srv.expect(kRequestSize + 8).send(cat({record(0, "voice", 1), c.block})).start();
        SsmlCall call;
        call.run(srv.port(), "<speak/>", 1);
        EXPECT_EQ(call.nRet, 1);
        EXPECT_EQ(call.voice, "voice");
        EXPECT_EQ(call.nMarkCount, c.want_count);
        // With no marks expected, the caller's pointer must not have been replaced, even for the
        // negative count.
        if (c.want.empty()) {
            EXPECT_EQ(call.pMarks, kUntouched);
        }
        ASSERT_EQ(call.marks.size(), c.want.size());
        for (std::size_t i = 0; i < c.want.size(); ++i) {
            EXPECT_EQ(call.marks[i].value1, c.want[i].v1);
            EXPECT_EQ(call.marks[i].value2, c.want[i].v2);
            EXPECT_EQ(call.marks[i].value3, c.want[i].v3);
            EXPECT_EQ(std::string(call.marks[i].mark_name), c.want[i].name);
        }
    }
}

TEST_F(SsmlRequest, RecordWithoutVoiceHasNoMarkBlock) {
    FakeServer srv;
    // Were a mark count read after this record, the call would wait for it.
    srv.expect(kRequestSize + 8).send(response(0, 0, 1)).start();
    SsmlCall call;
    call.run(srv.port(), "<speak/>", 1);
    EXPECT_EQ(call.nRet, 1);
    EXPECT_EQ(call.nMarkCount, 0);
    EXPECT_EQ(call.pMarks, kUntouched);
}

TEST_F(SsmlRequest, EachRecordBringsItsOwnArray) {
    FakeServer srv;
    // Three records, each followed by its own one-mark block; only the third has its last flag
    // set.
    srv.expect(kRequestSize + 8)
        .send(cat({record(0, "a", 0), mark_block(1, {{1, 0, 0, "m1"}})}))
        .send(cat({record(0, "b", 0), mark_block(1, {{2, 0, 0, "m2"}})}))
        .send(cat({record(0, "c", 1), mark_block(1, {{3, 0, 0, "m3"}})}))
        .start();
    SsmlCall call;
    const int want_ret[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        call.run(srv.port(), "<speak/>", i == 0 ? 1 : 2);  // a later bFirst of 2 just reads
        EXPECT_EQ(call.nRet, want_ret[i]);
        ASSERT_EQ(call.marks.size(), 1u);
        EXPECT_EQ(call.marks[0].value1, i + 1);
        EXPECT_EQ(std::string(call.marks[0].mark_name), "m" + std::to_string(i + 1));
    }
    // After the last record the call closes its connection and sets sockfd back to -1.
    EXPECT_EQ(call.sockfd, -1);
    EXPECT_EQ(Sent(srv.received()).rest_str(), "<speak/>");  // nothing sent between records
}

// A call that fails after its mark array was made releases it and reports no
// marks; the caller's pointer is left as it was.
TEST_F(SsmlRequest, FailuresReleaseTheirMarks) {
    const tts::test::ReceiveTimeout timeout(1);
    // Announces three marks but carries only two, so reading the third one fails.
    ByteVec cut = mark_block(3, {{1, 1, 1, "a"}, {2, 2, 2, "b"}});
    struct Case {
        const char *name;
        ByteVec reply;
        int want;
    } cases[] = {
        {"records cut short", cut, -4},
        {"count cut short", cat({record(0, "v", 1), ByteVec(10, '1')}), -4},
        {"huge count with little data",
         cat({record(0, "v", 1), mark_block(2000000000, {{1, 1, 1, "a"}})}), -4},
        {"negative code with marks", cat({record(-30, "v", 1), mark_block(1, {{1, 1, 1, "a"}})}),
         -30},
    };
    // The block cut short has to follow a voice record, because marks are only read after voice
    // data.
    cases[0].reply = cat({record(0, "v", 1), cut});
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServer srv;
        // The server closes after sending, so a reply that is cut short ends in a failed read
        // instead of waiting for more bytes.
        srv.expect(kRequestSize + 8).send(c.reply).close().start();
        SsmlCall call;
        call.run(srv.port(), "<speak/>", 1);
        EXPECT_EQ(call.nRet, c.want);
        // Every failure leaves the same state: voice length -1, socket closed, no marks, and the
        // pointer untouched.
        EXPECT_EQ(call.nVoiceLen, -1);
        EXPECT_EQ(call.sockfd, -1);
        EXPECT_EQ(call.nMarkCount, 0);
        EXPECT_EQ(call.pMarks, kUntouched);
    }
}

}  // namespace
