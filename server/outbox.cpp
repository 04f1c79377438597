/*
 * Keeps a job's voice in fixed 64 KiB blocks, addressed by absolute offsets counted from the job's
 * first voice byte, and queues outgoing pieces that point into those blocks instead of copying
 * them. send_some gathers the unsent part of the queue into at most 64 iovecs and sends them with
 * tts::send_step. advance then pops the finished pieces and lets the store free blocks whose voice
 * has gone out. first_ moves forward as leading blocks are freed, so relative positions are at -
 * first_.
 */
#include "outbox.h"

#include <algorithm>
#include <cassert>
#include <cstring>

#include "stream_io.h"

namespace ttsd {

namespace {

constexpr std::size_t kMaxIov = 64;  // pieces gathered for one sendmsg()

}  // namespace

void VoiceStore::append(std::span<const unsigned char> bytes) {
    while (!bytes.empty()) {
        // rel is the number of bytes held from first_ on. When it equals the capacity of the
        // blocks held (for example one block and rel 65536), a fresh block is added, and the byte
        // lands at offset 0 of it.
        const auto rel = static_cast<std::size_t>(end_ - first_);
        if (rel == blocks_.size() * kBlock)
            blocks_.push_back(std::make_unique_for_overwrite<unsigned char[]>(kBlock));
        const std::size_t in = rel % kBlock;
        const std::size_t take = std::min(bytes.size(), kBlock - in);
        std::memcpy(blocks_[rel / kBlock].get() + in, bytes.data(), take);
        end_ += take;
        bytes = bytes.subspan(take);
    }
}

void VoiceStore::drop_to(std::uint64_t at) {
    // Frees only whole blocks that end at or before `at`: with first_ 0, at 70000 frees block 0
    // and sets first_ to 65536, while at 65535 frees nothing.
    while (!blocks_.empty() && at >= first_ + kBlock) {
        blocks_.pop_front();
        first_ += kBlock;
    }
}

std::span<const unsigned char> VoiceStore::contiguous(std::uint64_t at, std::size_t n,
                                                      std::vector<unsigned char> &scratch) const {
    if (n == 0) return {};
    const auto rel = static_cast<std::size_t>(at - first_);
    const std::size_t in = rel % kBlock;
    // The fast path returns a span into the block itself, valid until drop_to frees that block.
    if (in + n <= kBlock) return {blocks_[rel / kBlock].get() + in, n};
    // The copied span refers to scratch and is valid only while the caller leaves scratch
    // untouched.
    scratch.clear();
    scratch.reserve(n);
    pieces(at, n, [&](std::span<const unsigned char> s) {
        scratch.insert(scratch.end(), s.begin(), s.end());
    });
    return scratch;
}

void Outbox::add(std::vector<unsigned char> own, std::uint64_t voice_at, std::size_t voice_n) {
    Piece p{};
    p.own = std::move(own);
    p.voice_at = voice_at;
    p.voice_n = voice_n;
    push(std::move(p));
}

void Outbox::add_record(std::span<const unsigned char> head, std::vector<unsigned char> own,
                        std::uint64_t voice_at, std::size_t voice_n) {
    assert(head.size() <= kMaxHead);
    Piece p{};
    // In builds without asserts, a head longer than kMaxHead is cut to kMaxHead bytes.
    p.head_n = std::min(head.size(), kMaxHead);
    std::memcpy(p.head.data(), head.data(), p.head_n);
    p.own = std::move(own);
    p.voice_at = voice_at;
    p.voice_n = voice_n;
    push(std::move(p));
}

void Outbox::push(Piece p) {
    queued_ += p.size();
    // Empty pieces add 0 to queued_ and are not stored, so advance never meets a piece of size 0.
    if (p.size() > 0) pieces_.push_back(std::move(p));
}

// The unsent bytes as iovecs, at most kMaxIov of them; their total.
std::size_t Outbox::gather(std::vector<iovec> &iov) const {
    iov.clear();
    std::size_t total = 0;
    // done_ counts the bytes of the front piece already sent; they are skipped across its head,
    // own bytes and voice, in that order.
    std::size_t skip = done_;
    const auto put = [&](const unsigned char *p, std::size_t n) {
        const std::size_t s = std::min(skip, n);
        skip -= s;
        // After 64 iovecs the rest is left out, and total counts only what was gathered. A full
        // send therefore equals total, and send_some loops to gather more.
        if (n == s || iov.size() == kMaxIov) return;
        iov.push_back({const_cast<unsigned char *>(p + s), n - s});
        total += n - s;
    };
    for (const Piece &p : pieces_) {
        if (iov.size() == kMaxIov) break;
        put(p.head.data(), p.head_n);
        put(p.own.data(), p.own.size());
        voice_.pieces(p.voice_at, p.voice_n,
                      [&](std::span<const unsigned char> s) { put(s.data(), s.size()); });
    }
    return total;
}

void Outbox::advance(std::size_t n) {
    sent_ += n;
    while (n > 0) {
        Piece &p = pieces_.front();
        // With a front piece of 100 bytes, done_ 30 and n 50: left is 70, so done_ becomes 80 and
        // the piece stays.
        const std::size_t left = p.size() - done_;
        if (n < left) {
            done_ += n;
            return;
        }
        n -= left;
        done_ = 0;
        // Frees only blocks wholly before the end of this piece's voice, so a block shared with
        // the next piece is kept.
        if (p.voice_n > 0) voice_.drop_to(p.voice_at + p.voice_n);
        pieces_.pop_front();
    }
}

bool Outbox::send_some(int fd) {
    while (!empty()) {
        const std::size_t total = gather(iov_);
        std::span<iovec> pieces(iov_);
        const ssize_t n = tts::send_step(fd, pieces);
        // A negative count from send_step is taken as a failed connection.
        if (n < 0) return false;
        advance(static_cast<std::size_t>(n));
        // The socket is full (or a signal came): the relay waits for room.
        if (n == 0 || static_cast<std::size_t>(n) < total) break;
    }
    return true;
}

}  // namespace ttsd
