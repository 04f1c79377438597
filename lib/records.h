// The record codec: a reader fed bytes in any split, and a writer that cuts
// voice and marks into records. No descriptor and no clock: the blocking
// requests, the pollable exchange, the fuzzers and the reference server all
// drive the same code with bytes.
//
// The reader reads one record at a time. It says where the next bytes go
// (space(), never more than the current piece still needs, so a driver that
// reads straight into it never takes a byte of the next record), and is told
// how many arrived there (commit()). feed() copies bytes in for a driver that
// already holds them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdlib>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "wire.h"

namespace tts {

struct FreeDeleter {
    void operator()(void *p) const noexcept { std::free(p); }
};
// Memory the caller may release with free().
template <class T>
using MallocPtr = std::unique_ptr<T, FreeDeleter>;

// Empties a vector and gives its memory back (assigning {} keeps it).
template <class T>
void drop(std::vector<T> &v) {
    std::vector<T>().swap(v);
}

// Room for n bytes of voice data and the zero byte after them, or null. Only
// that last byte is cleared: the data itself is written over whole.
MallocPtr<char> alloc_voice(std::size_t n);

}  // namespace tts

namespace tts::records {

// The results a record can end with: the library's codes for them.
inline constexpr int kDone = 0;
inline constexpr int kMore = 1;  // the record needs more bytes
inline constexpr int kShort = -4;
inline constexpr int kNoMemory = -5;
inline constexpr int kBadCipher = -14;
inline constexpr int kBadHandshake = -15;

// The caller's form of a mark (MarkEntry of the public header): three 32-bit
// integers and a 512-byte name, 524 bytes, no padding. The reader writes the
// entries byte-wise at these offsets.
inline constexpr std::size_t kEntryValue1 = 0;
inline constexpr std::size_t kEntryValue2 = 4;
inline constexpr std::size_t kEntryValue3 = 8;
inline constexpr std::size_t kEntryName = 12;
inline constexpr std::size_t kEntryNameSize = 512;
inline constexpr std::size_t kEntrySize = 524;

// One mark as the caller's entry: the name cut to 511 characters so that it
// ends with a NUL, zeros after it.
void put_entry(const wire::MarkFields &fields, std::span<unsigned char, kEntrySize> out);

// What a ResponseRecord brings.
struct ResponseOptions {
    const unsigned char *session_key = nullptr;  // non-null: the voice is enciphered
    bool with_marks = false;                     // SSML: a mark block follows voice data
    bool head_only = false;                      // file and effect replies: the 46 bytes alone
};

// A response record as read: the head, the voice (deciphered, a zero byte
// after it) and the mark entries (malloc'd, kEntrySize bytes each).
struct Response {
    wire::Response head;
    MallocPtr<char> voice;  // null when no voice data came
    int voice_len = 0;      // the plain length in encrypted mode; data_len without voice
    MallocPtr<unsigned char> marks;
    int mark_count = 0;  // -1: the server sent a negative count
};

class Reader {
  public:
    Reader() = default;
    Reader(const Reader &) = delete;
    Reader &operator=(const Reader &) = delete;

    // What comes next; each drops whatever the reader held.
    void expect_handshake();  // the handshake record, then the challenge
    void expect_response(const ResponseOptions &opt);
    void expect_voice(std::size_t n);  // n bytes of voice data alone
    void expect_load(std::span<unsigned char, wire::kLoadRecordSize> out);  // into out
    void expect_status_line();  // up to a newline, at most nine characters
    // Expects nothing and releases what the last record held.
    void clear();

    // Where the next bytes go: empty once the record is done or failed.
    std::span<unsigned char> space();
    // n bytes (at most space().size(), 0 for none) were written at space().
    // Returns kMore, kDone or the record's failure code.
    int commit(std::size_t n);
    // Copies bytes in until the record is done or failed; returns how many it
    // took, never a byte past the record's end. (Through space()/commit() a
    // status line drops whatever follows its newline in what it was given.)
    std::size_t feed(wire::CBytes in);
    // The stream ended: the record's result (kDone for a status line cut
    // short by the end, else the code a premature end gives).
    int end_of_stream();

    int result() const { return result_; }
    // Bytes the current piece still needs (0 once done or failed).
    std::size_t needed() const { return space_size(); }
    // The code a stream that ends now gives.
    int truncated() const;

    const wire::Challenge &challenge() const { return challenge_; }
    Response &response() { return response_; }
    const Response &response() const { return response_; }
    std::string_view status_line() const;

    // Bytes held by the record being read beyond the reader itself.
    std::size_t held() const;

  private:
    enum class Piece {
        None,
        Handshake,
        Challenge,
        Head,
        Voice,
        MarkCount,
        Marks,
        Load,
        Status,
    };
    std::size_t space_size() const;
    int start_piece(Piece p, std::size_t size);
    int piece_done();
    int after_head();
    int after_voice();
    int after_count();
    int grow_voice();
    int next_mark_batch();
    int finish(int code);

    Piece piece_ = Piece::None;
    int result_ = kDone;
    std::size_t size_ = 0;  // bytes of the current piece, or of the voice buffer's capacity
    std::size_t done_ = 0;  // bytes of it that arrived
    ResponseOptions opt_;
    Response response_;
    std::size_t voice_total_ = 0;
    std::size_t marks_total_ = 0;
    std::size_t marks_done_ = 0;
    std::size_t marks_capacity_ = 0;
    std::vector<unsigned char> batch_;  // mark records of a batch
    unsigned char *load_ = nullptr;
    wire::HandshakeRecord handshake_{};
    wire::Challenge challenge_{};
    wire::ResponseBytes head_{};
    wire::MarkCountBytes count_{};
    std::array<unsigned char, wire::status::kLineMax - 1> line_{};
};

// The server's side: appends a ResponseRecord and its data to `out`.
void append_record(std::vector<unsigned char> &out, int code, wire::CBytes data, bool last);

// A mark as the server sends it.
struct MarkOut {
    int value1 = 0;
    int value2 = 0;
    int value3 = 0;
    std::string_view name;  // cut to 511 characters
};
// Appends a mark block: the count and the records.
void append_marks(std::vector<unsigned char> &out, std::span<const MarkOut> marks);

}  // namespace tts::records
