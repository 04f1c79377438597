// The engine pool's pieces that need no engine: the job and frame codecs
// between server and worker, and the first-come order of jobs, paused ones
// included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pool.h"

namespace {

using ttsd::Frame;
using ttsd::FrameReader;

TEST(ServerJobCodec, RoundTripsAndRefusesEveryTruncation) {
    ttsd::JobSpec job;
    job.kind = ttsd::TextKind::Ssml;
    job.voice = ttsd::make_voice(208, 60, 70, 80);
    job.format = 17;
    job.hold = true;
    job.max_hold = 5'000'000'000ULL;
    job.text = "<speak>Gr\xc3\xbc\xc3\x9f dich.</speak>";
    const auto bytes = ttsd::encode_job(job);
    // The worker reads the 4-byte length, then the body.
    const std::vector<unsigned char> body(bytes.begin() + 4, bytes.end());
    ASSERT_EQ(bytes[0] | bytes[1] << 8 | bytes[2] << 16 | bytes[3] << 24, int(body.size()));
    const auto back = ttsd::decode_job(body);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->kind, job.kind);
    EXPECT_EQ(back->voice.name, job.voice.name);
    EXPECT_EQ(back->voice.rate, job.voice.rate);
    EXPECT_EQ(back->voice.volume, job.voice.volume);
    EXPECT_EQ(back->voice.pitch, job.voice.pitch);
    EXPECT_EQ(back->format, 17);
    EXPECT_TRUE(back->hold);
    EXPECT_EQ(back->max_hold, job.max_hold);
    EXPECT_EQ(back->text, job.text);
    for (std::size_t n = 0; n < body.size(); ++n)
        EXPECT_FALSE(ttsd::decode_job({body.begin(), body.begin() + static_cast<long>(n)}))
            << "cut at " << n;
}

TEST(ServerFrames, ComeOutWholeHoweverTheBytesArrive) {
    Frame audio;
    audio.audio = {1, 2, 3, 250};
    Frame mark;
    mark.type = Frame::Mark;
    mark.mark = {"here", 1234, 56};
    Frame end;
    end.type = Frame::End;
    end.code = -12;
    end.detail = Frame::kTooLong;
    std::vector<unsigned char> stream;
    for (const Frame *f : {&audio, &mark, &end}) {
        const auto b = ttsd::encode_frame(*f);
        stream.insert(stream.end(), b.begin(), b.end());
    }
    for (const std::size_t piece : {1u, 3u, 7u, 1000u}) {
        SCOPED_TRACE(piece);
        FrameReader r;
        std::vector<Frame> got;
        for (std::size_t i = 0; i < stream.size(); i += piece) {
            r.feed(stream.data() + i, std::min(piece, stream.size() - i));
            while (auto f = r.next())
                got.push_back(*f);
        }
        EXPECT_FALSE(r.bad());
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].type, Frame::Audio);
        EXPECT_EQ(got[0].audio, audio.audio);
        EXPECT_EQ(got[1].type, Frame::Mark);
        EXPECT_EQ(got[1].mark.name, "here");
        EXPECT_EQ(got[1].mark.ms, 1234);
        EXPECT_EQ(got[1].mark.position, 56);
        EXPECT_EQ(got[2].type, Frame::End);
        EXPECT_EQ(got[2].code, -12);
        EXPECT_EQ(got[2].detail, Frame::kTooLong);
    }
}

TEST(ServerFrames, MalformedFramesAreRefused) {
    const std::vector<std::vector<unsigned char>> cases = {
        {9, 0, 0, 0, 0},              // unknown type
        {1, 0xFF, 0xFF, 0xFF, 0x7F},  // a length no worker sends
        {3, 2, 0, 0, 0, 1, 2},        // an end frame too short for its code
    };
    for (const auto &c : cases) {
        FrameReader r;
        r.feed(c.data(), c.size());
        EXPECT_FALSE(r.next().has_value());
        EXPECT_TRUE(r.bad());
    }
}

TEST(ServerPoolQueue, JobsRunInTheOrderTheyCame) {
    ttsd::Pool pool;  // one worker slot; no engine needed for the queue
    auto a = pool.enter();
    auto b = pool.enter();
    auto c = pool.enter();
    auto d = pool.enter();
    EXPECT_TRUE(a.wait(std::chrono::milliseconds(0)));
    EXPECT_FALSE(c.wait(std::chrono::milliseconds(0)));
    EXPECT_EQ(pool.running(), 1u);
    EXPECT_EQ(pool.queued(), 3u);
    b.leave();  // gave up while waiting
    EXPECT_FALSE(d.wait(std::chrono::milliseconds(0))) << "d overtook c";
    a.leave();
    EXPECT_FALSE(d.wait(std::chrono::milliseconds(0))) << "d overtook c";
    EXPECT_TRUE(c.wait(std::chrono::milliseconds(0)));
    EXPECT_EQ(pool.queued(), 1u);
    c.leave();
    EXPECT_TRUE(d.wait(std::chrono::milliseconds(0)));
    EXPECT_EQ(pool.queued(), 0u);
    EXPECT_EQ(pool.running(), 1u);
}

// A paused job gives its slot to the next in line, is counted as paused (not
// queued) until it runs again, and when it resumes takes its place by arrival:
// ahead of jobs that came after it, behind those that came before.
TEST(ServerPoolQueue, APausedJobGivesItsSlotUpAndResumesInItsPlace) {
    using std::chrono::milliseconds;
    ttsd::Pool pool;  // one worker slot
    auto early = pool.enter();
    auto a = pool.enter();
    auto b = pool.enter();
    ASSERT_TRUE(early.wait(milliseconds(0)));
    early.pause();
    EXPECT_EQ(pool.paused(), 1u);
    EXPECT_EQ(pool.running(), 0u);
    ASSERT_TRUE(a.wait(milliseconds(0))) << "the paused job kept its slot";
    auto late = pool.enter();
    a.pause();
    EXPECT_EQ(pool.paused(), 2u);
    a.resume();      // behind nobody: it came before b and late
    early.resume();  // ahead of a
    EXPECT_EQ(pool.paused(), 2u);
    EXPECT_EQ(pool.queued(), 2u) << "resuming jobs are not new jobs in the queue";
    EXPECT_FALSE(a.wait(milliseconds(0))) << "a overtook the job that came first";
    EXPECT_FALSE(b.wait(milliseconds(0)));
    ASSERT_TRUE(early.wait(milliseconds(0)));
    EXPECT_EQ(pool.paused(), 1u);
    early.leave();
    EXPECT_FALSE(b.wait(milliseconds(0))) << "b overtook a";
    ASSERT_TRUE(a.wait(milliseconds(0)));
    a.pause();
    a.leave();  // a paused job that ends
    EXPECT_EQ(pool.paused(), 0u);
    EXPECT_FALSE(late.wait(milliseconds(0))) << "late overtook b";
    ASSERT_TRUE(b.wait(milliseconds(0)));
    b.leave();
    ASSERT_TRUE(late.wait(milliseconds(0)));
    EXPECT_EQ(pool.queued(), 0u);
    EXPECT_EQ(pool.running(), 1u);
}

}  // namespace
