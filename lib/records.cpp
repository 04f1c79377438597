/*
 * Reads records as a state machine over pieces and writes them on the server side. Each expect_*
 * resets the response and names the first piece. space(), commit() and feed() fill that piece's
 * buffer. When a piece is full, piece_done() picks the next piece or the record's result. A
 * response record runs head, then voice (its buffer grown in stages and deciphered in place), then
 * the mark count, then mark batches; a handshake runs on into the challenge. finish() stores a
 * final code and frees the batch buffer. The writer appends encoded heads, data and mark blocks to
 * a byte vector.
 */
#include "records.h"

#include <algorithm>
#include <cstring>

#include "session_cipher.h"

namespace tts {

// Allocates n + 1 bytes and clears only the last; a failed malloc gives back the null pointer
// unchanged.
MallocPtr<char> alloc_voice(std::size_t n) {
    MallocPtr<char> p(static_cast<char *>(std::malloc(n + 1)));
    if (p) p.get()[n] = 0;
    return p;
}

}  // namespace tts

namespace tts::records {

namespace {

// Voice is received into a buffer that grows with the data that actually
// arrives (fourfold, from 1 MiB), so a length the server cannot back never
// makes a large allocation.
constexpr std::size_t kFirstVoiceChunk = std::size_t{1} << 20;
// Mark records are taken a batch at a time; the entry array grows likewise.
constexpr std::size_t kMarkBatch = 16;

// memcpy stores the int in host byte order at any offset, so `out` needs no alignment.
void put_int(std::span<unsigned char, kEntrySize> out, std::size_t at, int v) {
    std::memcpy(out.data() + at, &v, sizeof v);
}

// Grows (or, from null, makes) a malloc'd block to `bytes`; on failure the
// block is left as it was.
template <class T>
bool regrow(MallocPtr<T> &p, std::size_t bytes) {
    // realloc of a null pointer acts as malloc, which is how the first voice stretch and the first
    // mark array are made; on failure p still owns the old block.
    void *grown = std::realloc(p.get(), bytes);
    if (grown == nullptr) return false;
    (void)p.release();
    p.reset(static_cast<T *>(grown));
    return true;
}

}  // namespace

// The name field is zeroed first and takes at most 511 bytes, so it always ends in a NUL: a
// 600-character name stores 511 bytes and 1 zero.
void put_entry(const wire::MarkFields &fields, std::span<unsigned char, kEntrySize> out) {
    put_int(out, kEntryValue1, fields.value1);
    put_int(out, kEntryValue2, fields.value2);
    put_int(out, kEntryValue3, fields.value3);
    unsigned char *name = out.data() + kEntryName;
    std::memset(name, 0, kEntryNameSize);
    const std::string_view n = fields.name.substr(0, kEntryNameSize - 1);
    std::memcpy(name, n.data(), n.size());
}

void Reader::expect_handshake() {
    response_ = {};
    result_ = kMore;
    start_piece(Piece::Handshake, wire::kHandshakeSize);
}

void Reader::expect_response(const ResponseOptions &opt) {
    response_ = {};
    opt_ = opt;
    result_ = kMore;
    start_piece(Piece::Head, wire::kResponseSize);
}

// A bare voice has no head, so data_len is filled from n here. For n == 0 the record ends at once
// with a buffer holding only the zero byte, or kNoMemory.
void Reader::expect_voice(std::size_t n) {
    response_ = {};
    opt_ = {};
    result_ = kMore;
    piece_ = Piece::None;
    response_.head.data_len = static_cast<int>(n);
    voice_total_ = n;
    if (n == 0) {
        response_.voice = alloc_voice(0);
        finish(response_.voice ? kDone : kNoMemory);
        return;
    }
    // On success grow_voice returns kMore, which finish passes through untouched.
    finish(grow_voice());
}

void Reader::expect_load(std::span<unsigned char, wire::kLoadRecordSize> out) {
    response_ = {};
    result_ = kMore;
    load_ = out.data();
    start_piece(Piece::Load, out.size());
}

void Reader::expect_status_line() {
    response_ = {};
    result_ = kMore;
    start_piece(Piece::Status, line_.size());
}

// Setting the result to kDone makes space() empty. Resetting response_ frees the voice and marks,
// and drop releases the batch buffer's memory.
void Reader::clear() {
    response_ = {};
    drop(batch_);
    piece_ = Piece::None;
    result_ = kDone;
    marks_capacity_ = 0;
    voice_total_ = 0;
}

int Reader::start_piece(Piece p, std::size_t size) {
    piece_ = p;
    size_ = size;
    done_ = 0;
    return kMore;
}

// A finished status line keeps its piece so status_line() can still read the line; every other
// end, and a failed status line, goes back to None.
int Reader::finish(int code) {
    if (code != kMore) {
        result_ = code;
        if (code != kDone || piece_ != Piece::Status) piece_ = Piece::None;
        drop(batch_);
    }
    return code;
}

std::size_t Reader::space_size() const {
    if (result_ != kMore) return 0;
    return size_ - done_;
}

std::span<unsigned char> Reader::space() {
    if (result_ != kMore) return {};
    unsigned char *base = nullptr;
    switch (piece_) {
        case Piece::Handshake:
            base = handshake_.data();
            break;
        case Piece::Challenge:
            base = challenge_.data();
            break;
        case Piece::Head:
            base = head_.data();
            break;
        case Piece::Voice:
            base = reinterpret_cast<unsigned char *>(response_.voice.get());
            break;
        case Piece::MarkCount:
            base = count_.data();
            break;
        case Piece::Marks:
            base = batch_.data();
            break;
        case Piece::Load:
            base = load_;
            break;
        case Piece::Status:
            base = line_.data();
            break;
        case Piece::None:
            return {};
    }
    return {base + done_, size_ - done_};
}

// n is clamped to what the piece still needs. For a status line, a newline inside the committed
// bytes ends the line there, and the bytes after it are not counted.
int Reader::commit(std::size_t n) {
    if (result_ != kMore) return result_;
    n = std::min(n, size_ - done_);
    if (piece_ == Piece::Status) {
        const unsigned char *from = line_.data() + done_;
        const void *nl = std::memchr(from, '\n', n);
        if (nl != nullptr) {
            done_ += static_cast<std::size_t>(static_cast<const unsigned char *>(nl) - from) + 1;
            return finish(kDone);
        }
    }
    done_ += n;
    if (done_ < size_) return kMore;
    return finish(piece_done());
}

// Each pass copies at most what the current piece needs. A status line's copy stops just past its
// newline, so `taken` never includes bytes beyond the record.
std::size_t Reader::feed(wire::CBytes in) {
    std::size_t taken = 0;
    while (result_ == kMore && taken < in.size()) {
        const std::span<unsigned char> room = space();
        std::size_t n = std::min(room.size(), in.size() - taken);
        if (piece_ == Piece::Status) {  // the line ends at its newline
            const void *nl = std::memchr(in.data() + taken, '\n', n);
            if (nl != nullptr) {
                n = static_cast<std::size_t>(static_cast<const unsigned char *>(nl) -
                                             (in.data() + taken)) +
                    1;
            }
        }
        std::memcpy(room.data(), in.data() + taken, n);
        commit(n);
        taken += n;
    }
    return taken;
}

int Reader::end_of_stream() {
    if (result_ != kMore) return result_;
    // A status line that got at least one byte before the end counts as complete without a
    // newline.
    if (piece_ == Piece::Status && done_ > 0) return finish(kDone);
    return finish(truncated());
}

int Reader::truncated() const {
    return piece_ == Piece::Handshake ? kBadHandshake : kShort;
}

std::string_view Reader::status_line() const {
    if (piece_ != Piece::Status) return {};
    return {reinterpret_cast<const char *>(line_.data()), done_};
}

std::size_t Reader::held() const {
    std::size_t n = batch_.capacity();
    // While the voice is still arriving, its buffer holds the current capacity plus the zero byte;
    // after that it holds the full length plus one.
    if (response_.voice) n += (piece_ == Piece::Voice ? size_ : voice_total_) + 1;
    n += marks_capacity_ * kEntrySize;
    return n;
}

int Reader::piece_done() {
    switch (piece_) {
        case Piece::Handshake:
            if (!wire::handshake_valid(handshake_)) return kBadHandshake;
            return start_piece(Piece::Challenge, wire::kChallengeSize);
        case Piece::Head:
            return after_head();
        case Piece::Voice:
            // The voice piece is full when its buffer is. If that buffer is smaller than the
            // total, it grows and reading continues.
            if (size_ < voice_total_) return grow_voice();
            return after_voice();
        case Piece::MarkCount:
            return after_count();
        case Piece::Marks:
            return next_mark_batch();
        case Piece::Challenge:
        case Piece::Load:
        case Piece::Status:
        case Piece::None:
            break;
    }
    return kDone;
}

int Reader::after_head() {
    response_.head = wire::decode_response(head_);
    // voice_len starts as data_len, so a head-only or empty reply reports the length from the
    // head.
    response_.voice_len = response_.head.data_len;
    if (opt_.head_only || response_.head.data_len <= 0) return kDone;  // no voice, no marks
    voice_total_ = static_cast<std::size_t>(response_.head.data_len);
    return grow_voice();
}

// Starts the voice, or grows its buffer for the next stretch of data.
int Reader::grow_voice() {
    const std::size_t have = piece_ == Piece::Voice ? size_ : 0;
    std::size_t capacity = std::min(voice_total_, kFirstVoiceChunk);
    // Capacity grows fourfold unless that would leave less than the rest. For a 10 MiB voice: 1
    // MiB, then 4 MiB (9 MiB left exceeds 3 MiB), then 10 MiB (6 MiB left does not exceed 12 MiB).
    if (have > 0) capacity = voice_total_ - have > have * 3 ? have * 4 : voice_total_;
    // The first stretch starts from null: every expect_* cleared the voice.
    if (!regrow(response_.voice, capacity + 1)) return kNoMemory;
    response_.voice.get()[capacity] = 0;
    piece_ = Piece::Voice;
    // done_ = have keeps the bytes already received; only the room after them is offered.
    done_ = have;
    size_ = capacity;
    return kMore;
}

// In encrypted mode the plaintext is written over the ciphertext in the
// buffer it arrived in: it is at most as long.
int Reader::after_voice() {
    response_.voice_len = static_cast<int>(voice_total_);
    if (opt_.session_key != nullptr) {
        const int plain_len =
            session::decipher_in_place(reinterpret_cast<unsigned char *>(response_.voice.get()),
                                       response_.voice_len, opt_.session_key);
        // A zero or negative plain length fails the record; otherwise the zero byte moves to just
        // after the plaintext.
        if (plain_len <= 0) return kBadCipher;
        response_.voice.get()[plain_len] = 0;
        response_.voice_len = plain_len;
    }
    if (!opt_.with_marks) return kDone;
    return start_piece(Piece::MarkCount, wire::kMarkCountSize);
}

int Reader::after_count() {
    const int count = wire::decode_mark_count(count_);
    // A negative count is flagged and ends the record with no marks. A zero count leaves
    // mark_count at 0.
    if (count < 0) response_.mark_count = -1;
    if (count <= 0) return kDone;
    marks_total_ = static_cast<std::size_t>(count);
    marks_done_ = 0;
    marks_capacity_ = 0;
    return next_mark_batch();
}

// Takes the batch that arrived (if any) into the entries, then asks for the
// next one, growing the entry array for it.
int Reader::next_mark_batch() {
    if (piece_ == Piece::Marks) {
        const std::size_t batch = size_ / wire::kMarkRecordSize;
        for (std::size_t i = 0; i < batch; ++i) {
            const auto rec =
                std::span(batch_).subspan(i * wire::kMarkRecordSize, wire::kMarkRecordSize);
            // Each record of the batch becomes the entry at its overall index, marks_done_ + i.
            put_entry(wire::decode_mark(rec),
                      std::span<unsigned char, kEntrySize>(
                          response_.marks.get() + (marks_done_ + i) * kEntrySize, kEntrySize));
        }
        marks_done_ += batch;
    }
    if (marks_done_ == marks_total_) {
        response_.mark_count = static_cast<int>(marks_total_);
        return kDone;
    }
    const std::size_t batch = std::min(kMarkBatch, marks_total_ - marks_done_);
    if (marks_done_ + batch > marks_capacity_) {
        // The array at least doubles, never past the total. For 100 marks in batches of 16: 16,
        // 32, 64, then 100.
        const std::size_t capacity =
            std::min(marks_total_, std::max(marks_done_ + batch, marks_capacity_ * 2));
        if (!regrow(response_.marks, capacity * kEntrySize)) return kNoMemory;
        marks_capacity_ = capacity;
    }
    // The batch buffer shrinks for the last, shorter batch, so the piece never asks for bytes past
    // the final record.
    batch_.resize(batch * wire::kMarkRecordSize);
    return start_piece(Piece::Marks, batch_.size());
}

void append_record(std::vector<unsigned char> &out, int code, wire::CBytes data, bool last) {
    wire::ResponseBytes head;
    // The head carries the data length and a last flag of 1 or 0; the data follows it unchanged.
    wire::encode_response({code, static_cast<int>(data.size()), last ? 1u : 0u}, head);
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), data.begin(), data.end());
}

void append_marks(std::vector<unsigned char> &out, std::span<const MarkOut> marks) {
    const std::size_t at = out.size();
    // resize zero-fills the new block, so the bytes of each name past its end are zero.
    out.resize(at + wire::kMarkCountSize + marks.size() * wire::kMarkRecordSize, 0);
    const std::span<unsigned char> block = std::span(out).subspan(at);
    wire::encode_mark_count(static_cast<long long>(marks.size()), block);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        const MarkOut &m = marks[i];
        wire::encode_mark(
            m.value1, m.value2, m.value3, m.name.substr(0, 511),
            block.subspan(wire::kMarkCountSize + i * wire::kMarkRecordSize, wire::kMarkRecordSize));
    }
}

}  // namespace tts::records
