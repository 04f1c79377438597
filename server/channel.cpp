/*
 * Implements the byte formats of the server's channels. Control messages travel as raw Message
 * structs, with any descriptors attached as SCM_RIGHTS. A job is a 32-bit little-endian length,
 * then fixed fields and two length-prefixed strings. Worker output is a stream of frames, each a
 * type byte, a 32-bit little-endian length and a body. Blocking sends go through tts::send_pieces
 * and are retried only after EINTR. FrameReader gathers non-blocking reads in one growable buffer,
 * and next() cuts whole frames from it; audio is a view into that buffer, so it must be used
 * before the next fill() or feed() moves or replaces it.
 */
#include "channel.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "stream_io.h"

namespace ttsd {

namespace {

using Bytes = std::vector<unsigned char>;

// 16u << 20 is 16 MiB. A frame header claiming more sets the reader bad instead of buffering
// toward it.
constexpr std::size_t kMaxFrame = 16u << 20;  // a frame longer than this is malformed

// Low byte first: 0x01020304 appends 04 03 02 01.
void put32(Bytes &b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
void put64(Bytes &b, std::uint64_t v) {
    for (int i = 0; i < 8; ++i)
        b.push_back(static_cast<unsigned char>(v >> (8 * i)));
}
// A string is its 32-bit byte count followed by its bytes, with no terminator.
void put_string(Bytes &b, const std::string &s) {
    put32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// Reads fields from a byte string; any read past the end sets `bad`.
struct Cursor {
    const Bytes &b;
    std::size_t at = 0;
    bool bad = false;
    // The size check subtracts rather than adds, which cannot wrap because `at` never passes
    // b.size(). After a failed read, `bad` stays set even if a later, shorter read fits, so one
    // check of `bad` after all fields covers every field.
    std::uint64_t get(int n) {
        if (b.size() - at < static_cast<std::size_t>(n)) {
            bad = true;
            return 0;
        }
        std::uint64_t v = 0;
        // Walks from the highest byte down: bytes 04 03 02 01 give 0x01020304.
        for (int i = n - 1; i >= 0; --i)
            v = (v << 8) | b[at + static_cast<std::size_t>(i)];
        at += static_cast<std::size_t>(n);
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(get(4)); }
    std::string string() {
        // A failed length read returns 0 and sets `bad`; the check below covers that case too, so
        // no string is built from a bogus length.
        const std::size_t n = get(4);
        if (bad || b.size() - at < n) {
            bad = true;
            return {};
        }
        std::string s(b.begin() + static_cast<std::ptrdiff_t>(at),
                      b.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
        return s;
    }
};

// The wait of a send on a blocking channel: the kernel has waited already, so
// only a signal is a reason to try again.
bool again_if_interrupted(int err, std::size_t /*sent*/) {
    return err == EINTR;
}

}  // namespace

bool write_all(int fd, const unsigned char *p, std::size_t n) {
    iovec piece{const_cast<unsigned char *>(p), n};
    return tts::send_pieces(fd, {&piece, 1}, 0, again_if_interrupted);
}

// recv returning 0 means the peer closed, so a stream that ends before n bytes counts as failure.
// Short reads just continue the loop.
bool read_all(int fd, unsigned char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// The control buffer has room for at most two descriptors. msg_controllen is set to the space for
// nfds, so only that much is attached; the msghdr exists only so the CMSG macros can lay the
// header out in `control`.
bool send_message(int fd, const Message &m, const int *fds, int nfds) {
    iovec iov{const_cast<Message *>(&m), sizeof m};
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(2 * sizeof(int))] = {};
    std::span<unsigned char> attached;
    if (nfds > 0) {
        msghdr msg{};
        msg.msg_control = control;
        msg.msg_controllen = CMSG_SPACE(static_cast<std::size_t>(nfds) * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(static_cast<std::size_t>(nfds) * sizeof(int));
        std::memcpy(CMSG_DATA(c), fds, static_cast<std::size_t>(nfds) * sizeof(int));
        attached = {control, msg.msg_controllen};
    }
    // A message goes whole or not at all (the control socket keeps records).
    return tts::send_pieces(fd, {&iov, 1}, 0, again_if_interrupted, attached);
}

// The buffer takes up to four descriptors. MSG_CMSG_CLOEXEC marks them close-on-exec. They are
// collected into `fds` as owned Fd objects even when the message turns out short, so none leak.
bool receive_message(int fd, Message &m, std::vector<Fd> &fds) {
    iovec iov{&m, sizeof m};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = 0;
    do {
        n = ::recvmsg(fd, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
        // The payload length over sizeof(int): two descriptors give (CMSG_LEN(8) - CMSG_LEN(0)) /
        // 4 = 2.
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int d = -1;
            std::memcpy(&d, CMSG_DATA(c) + i * sizeof(int), sizeof d);
            fds.emplace_back(d);
        }
    }
    // Only a whole Message counts; a short record returns false.
    return n == static_cast<ssize_t>(sizeof m);
}

// Layout after the length: kind (1), hold (1), format, rate, volume and pitch (4 each), max_hold
// (8), then name and text as length-prefixed strings. decode_job must read them in this order.
Bytes encode_job(const JobSpec &job) {
    Bytes b;
    put32(b, 0);  // length, filled in below
    b.push_back(static_cast<unsigned char>(job.kind));
    b.push_back(job.hold ? 1 : 0);
    put32(b, static_cast<std::uint32_t>(job.format));
    put32(b, static_cast<std::uint32_t>(job.voice.rate));
    put32(b, static_cast<std::uint32_t>(job.voice.volume));
    put32(b, static_cast<std::uint32_t>(job.voice.pitch));
    put64(b, job.max_hold);
    put_string(b, job.voice.name);
    put_string(b, job.text);
    // The length excludes its own four bytes. With an empty name and text it is 26 fixed bytes
    // plus two 4-byte string lengths, so 34.
    const auto n = static_cast<std::uint32_t>(b.size() - 4);
    for (int i = 0; i < 4; ++i)
        b[static_cast<std::size_t>(i)] = static_cast<unsigned char>(n >> (8 * i));
    return b;
}

namespace {

constexpr std::size_t kMaxJob = std::size_t{2} << 30;  // a longer job is malformed

// Bytes after the text are ignored. An out-of-range kind is rejected like a truncated body.
std::optional<JobSpec> decode_job(const Bytes &bytes) {
    Cursor c{bytes};
    JobSpec job;
    const auto kind = c.get(1);
    job.hold = c.get(1) != 0;
    job.format = c.i32();
    job.voice.rate = c.i32();
    job.voice.volume = c.i32();
    job.voice.pitch = c.i32();
    job.max_hold = c.get(8);
    job.voice.name = c.string();
    job.text = c.string();
    if (c.bad || kind > static_cast<std::uint64_t>(TextKind::Ssml)) return std::nullopt;
    job.kind = static_cast<TextKind>(kind);
    return job;
}

}  // namespace

JobRead read_job(int fd, std::optional<JobSpec> &job, const std::function<void()> &started) {
    unsigned char len[4];
    // Any failure reading the length, even partway through it, reports Closed.
    if (!read_all(fd, len, sizeof len)) return JobRead::Closed;
    // Runs once the length is in, before the body is read.
    started();
    const std::size_t n = static_cast<std::size_t>(len[0]) | (std::size_t{len[1]} << 8) |
                          (std::size_t{len[2]} << 16) | (std::size_t{len[3]} << 24);
    // Rejected before allocating, so a corrupt length cannot force a huge buffer.
    if (n > kMaxJob) return JobRead::Bad;
    Bytes body(n);
    if (!read_all(fd, body.data(), n)) return JobRead::Cut;
    job = decode_job(body);
    return job ? JobRead::Ok : JobRead::Bad;
}

// The 5-byte head is the type and a length that is patched afterwards. A Mark's name takes the
// rest of its body unprefixed. An End body is exactly 8 bytes.
Bytes encode_frame(const Frame &f) {
    Bytes b;
    b.push_back(f.type);
    put32(b, 0);
    switch (f.type) {
        case Frame::Audio:
            b.insert(b.end(), f.audio.begin(), f.audio.end());
            break;
        case Frame::Mark:
            put32(b, static_cast<std::uint32_t>(f.mark.ms));
            put32(b, static_cast<std::uint32_t>(f.mark.position));
            b.insert(b.end(), f.mark.name.begin(), f.mark.name.end());
            break;
        case Frame::End:
            put32(b, static_cast<std::uint32_t>(f.code));
            put32(b, static_cast<std::uint32_t>(f.detail));
            break;
    }
    // Excludes the 5-byte head: a Mark named "a" gives 4 + 4 + 1 = 9.
    const auto n = static_cast<std::uint32_t>(b.size() - 5);
    for (int i = 0; i < 4; ++i)
        b[static_cast<std::size_t>(i) + 1] = static_cast<unsigned char>(n >> (8 * i));
    return b;
}

unsigned char *FrameReader::room(std::size_t n) {
    // Once every buffered frame is taken, the buffer restarts at 0 instead of compacting.
    if (pos_ == end_) pos_ = end_ = 0;
    // The unread tail is moved only when the free space at the end is too small.
    if (cap_ - end_ < n && pos_ > 0) {  // what is left moves to the front
        std::memmove(buf_.get(), buf_.get() + pos_, end_ - pos_);
        end_ -= pos_;
        pos_ = 0;
    }
    if (cap_ - end_ < n) {
        // Growth at least doubles and never goes below kRead or what is needed: from empty, a 64
        // KiB read makes cap 64 KiB. Both the move and the regrowth invalidate audio spans handed
        // out earlier.
        const std::size_t cap = std::max({cap_ * 2, end_ + n, kRead});
        auto bigger = std::make_unique_for_overwrite<unsigned char[]>(cap);
        if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
        buf_ = std::move(bigger);
        cap_ = cap;
    }
    return buf_.get() + end_;
}

void FrameReader::feed(const unsigned char *p, std::size_t n) {
    if (n == 0) return;
    std::memcpy(room(n), p, n);
    end_ += n;
}

bool send_frame(int fd, const Frame &f) {
    if (f.type != Frame::Audio) {
        const Bytes b = encode_frame(f);
        return write_all(fd, b.data(), b.size());
    }
    // The voice goes out from where it lies: the head and the bytes in one call.
    std::array<unsigned char, 5> head{Frame::Audio};
    const auto n = static_cast<std::uint32_t>(f.audio.size());
    for (std::size_t i = 0; i < 4; ++i)
        head[i + 1] = static_cast<unsigned char>(n >> (8 * i));
    std::array<iovec, 2> iov{{{head.data(), head.size()},
                              {const_cast<unsigned char *>(f.audio.data()), f.audio.size()}}};
    return tts::send_pieces(fd, iov, 0, again_if_interrupted);
}

FrameReader::Fill FrameReader::fill(int fd, std::size_t most) {
    // Clamped to [1, kRead]. With 0, recv would return 0, which would be mistaken for the end of
    // the stream.
    most = std::clamp<std::size_t>(most, 1, kRead);
    const ssize_t n = ::recv(fd, room(most), most, MSG_DONTWAIT);
    if (n > 0) {
        end_ += static_cast<std::size_t>(n);
        return Fill::Data;
    }
    if (n == 0) return Fill::End;
    // EINTR is reported as Again, so the caller polls again instead of treating the signal as an
    // error.
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Fill::Again : Fill::Error;
}

std::optional<Frame> FrameReader::next() {
    const std::size_t avail = end_ - pos_;
    // Once bad_ is set, next() never yields another frame.
    if (bad_ || avail < 5) return std::nullopt;
    const unsigned char *p = buf_.get() + pos_;
    const std::size_t n = static_cast<std::size_t>(p[1]) | (std::size_t{p[2]} << 8) |
                          (std::size_t{p[3]} << 16) | (std::size_t{p[4]} << 24);
    if (n > kMaxFrame) {
        bad_ = true;
        return std::nullopt;
    }
    // The frame is incomplete; it stays buffered until more bytes arrive.
    if (avail - 5 < n) return std::nullopt;
    Frame f;
    // Audio goes straight into its frame; the other frames are parsed.
    const Bytes body = p[0] == Frame::Audio ? Bytes() : Bytes(p + 5, p + 5 + n);
    Cursor c{body};
    switch (p[0]) {
        case Frame::Audio:
            f.type = Frame::Audio;
            f.audio = {p + 5, n};
            break;
        case Frame::Mark:
            f.type = Frame::Mark;
            f.mark.ms = c.i32();
            f.mark.position = c.i32();
            // The name is whatever follows the 8 fixed bytes. The min keeps the iterator in range
            // when the body is shorter, a case the Cursor has already flagged as bad.
            f.mark.name.assign(
                body.begin() + std::min<std::ptrdiff_t>(8, static_cast<std::ptrdiff_t>(n)),
                body.end());
            break;
        case Frame::End:
            f.type = Frame::End;
            f.code = c.i32();
            f.detail = c.i32();
            break;
        default:
            c.bad = true;
    }
    if (c.bad) {
        bad_ = true;
        return std::nullopt;
    }
    // The read position advances only after a frame parsed, so a malformed frame is never skipped
    // silently.
    pos_ += 5 + n;
    return f;
}

}  // namespace ttsd
