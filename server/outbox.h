// What a job has for its client, sent from where the bytes lie. The voice is
// copied once, from the worker's frames into blocks that never move; the
// records point into them, and each send is one sendmsg() over the record
// heads, the voice in place and the mark blocks. A block is freed once every
// byte of it has gone out.
#pragma once

#include <sys/uio.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

namespace ttsd {

// Voice bytes in arrival order, counted from the job's first byte.
class VoiceStore {
  public:
    static constexpr std::size_t kBlock = std::size_t{64} * 1024;
    void append(std::span<const unsigned char> bytes);
    std::uint64_t end() const { return end_; }  // bytes stored so far
    std::size_t blocks() const { return blocks_.size(); }
    // Frees the blocks wholly before `at`.
    void drop_to(std::uint64_t at);
    // The bytes [at, at + n) in place, one span per block they touch.
    template <class F>
    void pieces(std::uint64_t at, std::size_t n, F &&f) const {
        while (n > 0) {
            const auto rel = static_cast<std::size_t>(at - first_);
            const std::size_t in = rel % kBlock;
            const std::size_t take = std::min(n, kBlock - in);
            f(std::span<const unsigned char>(blocks_[rel / kBlock].get() + in, take));
            at += take;
            n -= take;
        }
    }
    // The bytes [at, at + n) in one piece: in place when they lie in one
    // block, else copied into `scratch`.
    std::span<const unsigned char> contiguous(std::uint64_t at, std::size_t n,
                                              std::vector<unsigned char> &scratch) const;

  private:
    std::deque<std::unique_ptr<unsigned char[]>> blocks_;
    std::uint64_t first_ = 0;  // where blocks_.front() starts
    std::uint64_t end_ = 0;
};

// The bytes queued for the client, in order: pieces of a record head (held
// in place), bytes of their own (a mark block, an enciphered record) and a
// stretch of the voice store, each part empty for some.
class Outbox {
  public:
    explicit Outbox(VoiceStore &voice) : voice_(voice) {}
    void add(std::vector<unsigned char> own, std::uint64_t voice_at = 0, std::size_t voice_n = 0);
    // A record: its head, held in the piece itself (no allocation per
    // record), then bytes of its own or a stretch of the voice store.
    static constexpr std::size_t kMaxHead = 48;
    void add_record(std::span<const unsigned char> head, std::vector<unsigned char> own,
                    std::uint64_t voice_at = 0, std::size_t voice_n = 0);
    std::uint64_t queued() const { return queued_; }  // bytes queued since the start
    std::uint64_t sent() const { return sent_; }      // bytes sent since the start
    std::size_t unsent() const { return static_cast<std::size_t>(queued_ - sent_); }
    bool empty() const { return queued_ == sent_; }
    // Sends what the socket takes now (non-blocking); false when the
    // connection failed. Voice sent is dropped from the store.
    bool send_some(int fd);

  private:
    struct Piece {
        std::array<unsigned char, kMaxHead> head;
        std::size_t head_n = 0;
        std::vector<unsigned char> own;
        std::uint64_t voice_at = 0;
        std::size_t voice_n = 0;
        std::size_t size() const { return head_n + own.size() + voice_n; }
    };
    void push(Piece p);
    std::size_t gather(std::vector<iovec> &iov) const;
    void advance(std::size_t n);

    VoiceStore &voice_;
    std::deque<Piece> pieces_;
    std::size_t done_ = 0;  // bytes of pieces_.front() sent
    std::uint64_t queued_ = 0;
    std::uint64_t sent_ = 0;
    std::vector<iovec> iov_;  // kept between sends
};

}  // namespace ttsd
