// The bytes between the server and its engine processes: the job on its
// channel, and the worker's frames however they arrive.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"

namespace {

using ttsd::Frame;
using ttsd::FrameReader;

// A connected pair of stream sockets, as a job channel is.
struct Channel {
    ttsd::Fd ends[2];
    Channel() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        ends[0].reset(fds[0]);
        ends[1].reset(fds[1]);
    }
};

// A job written on a channel is read back whole; a channel that ends before
// or within the job, or a length no server sends, is told apart.
TEST(ServerJobChannel, ReadsBackTheJobAndTellsAnEndWithinIt) {
    ttsd::JobSpec job;
    job.kind = ttsd::TextKind::Ssml;
    job.voice = ttsd::make_voice(208, 60, 70, 80);
    job.format = 17;
    job.hold = true;
    job.max_hold = 5'000'000'000ULL;
    job.text = "<speak>Gr\xc3\xbc\xc3\x9f dich.</speak>";
    const auto bytes = ttsd::encode_job(job);

    const auto read_cut = [&](std::size_t n, std::optional<ttsd::JobSpec> &back, bool &started) {
        Channel c;
        EXPECT_TRUE(ttsd::write_all(c.ends[0].get(), bytes.data(), n));
        c.ends[0].reset();
        return ttsd::read_job(c.ends[1].get(), back, [&] { started = true; });
    };
    std::optional<ttsd::JobSpec> back;
    bool started = false;
    ASSERT_EQ(read_cut(bytes.size(), back, started), ttsd::JobRead::Ok);
    EXPECT_TRUE(started);
    EXPECT_EQ(back->kind, job.kind);
    EXPECT_EQ(back->voice.name, job.voice.name);
    EXPECT_EQ(back->voice.rate, job.voice.rate);
    EXPECT_EQ(back->voice.volume, job.voice.volume);
    EXPECT_EQ(back->voice.pitch, job.voice.pitch);
    EXPECT_EQ(back->format, 17);
    EXPECT_TRUE(back->hold);
    EXPECT_EQ(back->max_hold, job.max_hold);
    EXPECT_EQ(back->text, job.text);

    for (std::size_t n = 0; n < bytes.size(); ++n) {
        started = false;
        EXPECT_EQ(read_cut(n, back, started), n < 4 ? ttsd::JobRead::Closed : ttsd::JobRead::Cut)
            << "cut at " << n;
        EXPECT_EQ(started, n >= 4) << "cut at " << n;
    }

    // Every cut of the body, with a length that says so, is no job.
    const std::vector<unsigned char> body(bytes.begin() + 4, bytes.end());
    for (std::size_t n = 0; n < body.size(); ++n) {
        Channel c;
        const unsigned char len[4] = {static_cast<unsigned char>(n),
                                      static_cast<unsigned char>(n >> 8), 0, 0};
        ASSERT_TRUE(ttsd::write_all(c.ends[0].get(), len, 4));
        ASSERT_TRUE(ttsd::write_all(c.ends[0].get(), body.data(), n));
        c.ends[0].reset();
        EXPECT_EQ(ttsd::read_job(c.ends[1].get(), back, [] {}), ttsd::JobRead::Bad)
            << "body cut at " << n;
    }
}

TEST(ServerFrames, ComeOutWholeHoweverTheBytesArrive) {
    // Longer than one read: the reader's buffer grows and moves what is left.
    std::vector<unsigned char> voice(150000);
    for (std::size_t i = 0; i < voice.size(); ++i)
        voice[i] = static_cast<unsigned char>(i * 7);
    Frame audio;
    audio.audio = voice;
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
    for (const std::size_t piece : {1u, 3u, 7u, 1000u, 40000u}) {
        SCOPED_TRACE(piece);
        FrameReader r;
        std::vector<Frame> got;
        std::vector<unsigned char> got_voice;  // an audio frame's bytes last until the next feed
        for (std::size_t i = 0; i < stream.size(); i += piece) {
            r.feed(stream.data() + i, std::min(piece, stream.size() - i));
            while (auto f = r.next()) {
                got_voice.insert(got_voice.end(), f->audio.begin(), f->audio.end());
                got.push_back(*f);
            }
        }
        EXPECT_FALSE(r.bad());
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0].type, Frame::Audio);
        EXPECT_EQ(got_voice, voice);
        EXPECT_EQ(got[1].type, Frame::Mark);
        EXPECT_EQ(got[1].mark.name, "here");
        EXPECT_EQ(got[1].mark.ms, 1234);
        EXPECT_EQ(got[1].mark.position, 56);
        EXPECT_EQ(got[2].type, Frame::End);
        EXPECT_EQ(got[2].code, -12);
        EXPECT_EQ(got[2].detail, Frame::kTooLong);
    }
}

// A frame sent on a channel is the frame's encoding, byte for byte: audio
// larger than the socket's buffer (sent in parts), empty audio, marks, ends.
TEST(ServerFrames, SentAsEncoded) {
    std::vector<unsigned char> voice(std::size_t{1} << 20);
    for (std::size_t i = 0; i < voice.size(); ++i)
        voice[i] = static_cast<unsigned char>(i * 13);
    std::vector<Frame> frames(4);
    frames[0].audio = voice;
    frames[2].type = Frame::Mark;
    frames[2].mark = {"there", 77, 8};
    frames[3].type = Frame::End;
    frames[3].code = -12;
    frames[3].detail = Frame::kEngine;
    std::vector<unsigned char> want;
    for (const Frame &f : frames) {
        const auto b = ttsd::encode_frame(f);
        want.insert(want.end(), b.begin(), b.end());
    }

    Channel c;
    std::vector<unsigned char> got;
    std::thread reader([&] {
        unsigned char buf[4096];
        ssize_t n = 0;
        while ((n = ::recv(c.ends[1].get(), buf, sizeof buf, 0)) > 0)
            got.insert(got.end(), buf, buf + n);
    });
    for (const Frame &f : frames)
        EXPECT_TRUE(ttsd::send_frame(c.ends[0].get(), f));
    c.ends[0].reset();
    reader.join();
    EXPECT_EQ(got, want);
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

// A control message arrives with its fields and the descriptors attached to
// it, each usable at the other end; one without descriptors brings none.
TEST(ServerControl, MessagesCarryTheirDescriptors) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair), 0);
    const ttsd::Fd server(pair[0]), helper(pair[1]);
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const ttsd::Fd in(pipe_ends[0]), out(pipe_ends[1]);

    ASSERT_TRUE(ttsd::send_message(helper.get(), {ttsd::kSpawned, 4242, 0}, pipe_ends, 2));
    ASSERT_TRUE(ttsd::send_message(helper.get(), {ttsd::kExited, 4242, 9}));
    ttsd::Message m;
    std::vector<ttsd::Fd> fds;
    ASSERT_TRUE(ttsd::receive_message(server.get(), m, fds));
    EXPECT_EQ(m.type, ttsd::kSpawned);
    EXPECT_EQ(m.pid, 4242);
    ASSERT_EQ(fds.size(), 2u);
    // The copies are the pipe's ends: what goes into one comes out of the other.
    ASSERT_EQ(::write(fds[1].get(), "ok", 2), 2);
    char buf[2];
    ASSERT_EQ(::read(in.get(), buf, 2), 2);
    EXPECT_EQ(std::string(buf, 2), "ok");

    fds.clear();
    ASSERT_TRUE(ttsd::receive_message(server.get(), m, fds));
    EXPECT_EQ(m.type, ttsd::kExited);
    EXPECT_EQ(m.value, 9);
    EXPECT_TRUE(fds.empty());
}

}  // namespace
