// The record codec fed bytes: every record stream of the table gives the same
// record (or the same failure) whatever the split, as when read whole, and as
// the blocking driver gives from a socket holding the same bytes.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

// exchange.h brings the codec (lib/records.h); "records.h" here is the test
// support's byte builders, found first on the include path.
#include "exchange.h"
#include "records.h"
#include "session_cipher.h"

namespace tts::test {
namespace {

// The key is 32 bytes and the array holds the literal's NUL as well. It enciphers the test voices
// and is also passed as the session key for Encrypted cases.
const unsigned char kKey[33] = "0123456789abcdef0123456789abcdef";

ByteVec enciphered(std::string_view plain) {
    return session::encipher({reinterpret_cast<const unsigned char *>(plain.data()), plain.size()},
                             kKey);
}

ByteVec challenge_bytes(std::string_view text) {
    // Text is placed at the start of a zero-filled block of the challenge size.
    ByteVec out(wire::kChallengeSize, 0);
    std::copy(text.begin(), text.end(), out.begin());
    return out;
}

ByteVec load_record(char fill) {
    return ByteVec(wire::kLoadRecordSize, static_cast<unsigned char>(fill));
}

// Truncating a record to its first n bytes produces the cut-short cases.
ByteVec first_bytes(ByteVec b, std::size_t n) {
    b.resize(n);
    return b;
}

ByteVec bad_handshake() {
    ByteVec h = handshake();
    // Only byte 3 changes, and the reader must reject the handshake with -15.
    h[3] = 'X';
    return h;
}

ByteVec many_marks(int n) {
    std::vector<Mark> marks;
    for (int i = 0; i < n; ++i)
        marks.push_back({i, -i, 2 * i, "m" + std::to_string(i)});
    return mark_block(n, marks);
}

// The kind selects the expect_ call that primes the reader and decides what collect stores in
// extra.
enum class Kind { Handshake, Response, Ssml, Encrypted, HeadOnly, Load, Status };

struct Case {
    const char *name;
    Kind kind;
    ByteVec bytes;
    int want;  // the record's result
};

// Everything a record yields, to compare runs.
struct Outcome {
    int result = 0;
    // The blocking driver does not report this count, so the test copies the whole-feed value into
    // its outcome before comparing.
    std::size_t taken = 0;
    int code = 0, data_len = 0;
    unsigned last = 0;
    std::string voice;
    int mark_count = 0;
    std::vector<std::string> marks;  // "v1,v2,v3,name"
    std::string extra;               // challenge, load record or status line
    // The defaulted comparison covers every field, so any difference between two runs fails the
    // equality checks.
    bool operator==(const Outcome &) const = default;
};

// expect_load writes into this buffer. It is zeroed before each run so that one run cannot show
// bytes from another.
unsigned char load_out[wire::kLoadRecordSize];

void expect(Kind kind, records::Reader &r) {
    switch (kind) {
        case Kind::Handshake:
            r.expect_handshake();
            break;
        case Kind::Response:
            r.expect_response({});
            break;
        case Kind::Ssml:
            // with_marks also reads a mark block after a record that has voice. The "no voice"
            // case shows that no block is read without voice.
            r.expect_response({.with_marks = true});
            break;
        case Kind::Encrypted:
            r.expect_response({.session_key = kKey, .with_marks = true});
            break;
        case Kind::HeadOnly:
            r.expect_response({.head_only = true});
            break;
        case Kind::Load:
            std::fill(std::begin(load_out), std::end(load_out), 0);
            r.expect_load(load_out);
            break;
        case Kind::Status:
            r.expect_status_line();
            break;
    }
}

Outcome collect(Kind kind, records::Reader &r, int result, std::size_t taken) {
    Outcome o;
    o.result = result;
    o.taken = taken;
    // A failed record yields only its result and taken count, and the response is not read.
    if (result != records::kDone) return o;
    records::Response &resp = r.response();
    o.code = resp.head.result_code;
    o.data_len = resp.head.data_len;
    o.last = resp.head.last_chunk;
    if (resp.voice) {
        EXPECT_EQ(resp.voice.get()[resp.voice_len], 0) << "a zero byte after the voice";
        o.voice.assign(resp.voice.get(), static_cast<std::size_t>(resp.voice_len));
    }
    o.mark_count = resp.mark_count;
    // The marks buffer is read as an array of mark_count MarkEntry records. A negative count
    // leaves the loop empty.
    const auto *entries = reinterpret_cast<const MarkEntry *>(resp.marks.get());
    for (int i = 0; i < resp.mark_count; ++i) {
        const MarkEntry &e = entries[i];
        o.marks.push_back(std::to_string(e.value1) + "," + std::to_string(e.value2) + "," +
                          std::to_string(e.value3) + "," + e.mark_name);
    }
    if (kind == Kind::Handshake) o.extra.assign(r.challenge().begin(), r.challenge().end());
    if (kind == Kind::Load) o.extra.assign(std::begin(load_out), std::end(load_out));
    if (kind == Kind::Status) o.extra = r.status_line();
    return o;
}

// Feeds the pieces in turn; the stream ends after the last.
Outcome run(Kind kind, const ByteVec &bytes, const std::vector<std::size_t> &cuts) {
    records::Reader r;
    expect(kind, r);
    std::size_t at = 0, taken = 0;
    // The extra pass where i equals cuts.size() feeds the tail. The loop stops as soon as the
    // result leaves kMore, so the remaining bytes are never fed.
    for (std::size_t i = 0; i <= cuts.size() && r.result() == records::kMore; ++i) {
        const std::size_t end = i < cuts.size() ? cuts[i] : bytes.size();
        taken += r.feed(std::span(bytes).subspan(at, end - at));
        at = end;
    }
    // end_of_stream is called only if the reader still wants bytes after the last piece.
    const int result = r.result() == records::kMore ? r.end_of_stream() : r.result();
    return collect(kind, r, result, taken);
}

// The blocking driver over a socket that holds the bytes, then ends.
Outcome run_blocking(Kind kind, const ByteVec &bytes) {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // All the bytes go into one write and the writer end is closed, so the driver reads them and
    // then sees the end of stream. The largest case is about 3 KB, which fits in the socket
    // buffer.
    EXPECT_EQ(::write(sv[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::close(sv[1]);
    records::Reader r;
    expect(kind, r);
    // Status records are not given to read_blocking, and the test skips the blocking run for them.
    const int result = kind == Kind::Status ? -1 : read_blocking(sv[0], r);
    ::close(sv[0]);
    return collect(kind, r, result, 0);
}

const std::string kLong(3000, 'v');

std::vector<Case> cases() {
    const ByteVec good_cipher = enciphered("secret voice");
    ByteVec bad_cipher = good_cipher;
    bad_cipher.back() ^= 0x5A;  // the padding no longer checks out
    return {
        {"handshake and challenge", Kind::Handshake,
         cat({handshake(), challenge_bytes("challenge")}), records::kDone},
        {"handshake whose tail holds anything", Kind::Handshake,
         [] {
             ByteVec h = handshake();
             // The bytes from offset 6 on are replaced and the record still succeeds, while the
             // change to byte 3 in bad_handshake fails.
             std::fill(h.begin() + 6, h.end(), 0xEE);
             return cat({h, challenge_bytes("c")});
         }(),
         records::kDone},
        {"handshake with a wrong magic byte", Kind::Handshake,
         cat({bad_handshake(), challenge_bytes("c")}), -15},
        {"handshake cut short", Kind::Handshake, first_bytes(handshake(), 21), -15},
        {"challenge cut short", Kind::Handshake, cat({handshake(), ByteVec(7, 'c')}), -4},
        {"last record without voice", Kind::Response, response(0, 0, 1), records::kDone},
        {"record with voice and bytes after it", Kind::Response,
         cat({record(3, "hello", 0), response(0)}), records::kDone},
        {"server failure code with voice", Kind::Response, record(-20, "ab", 1), records::kDone},
        {"record of several kilobytes", Kind::Response, record(0, kLong, 1), records::kDone},
        {"head cut short", Kind::Response, first_bytes(response(0, 5, 1), 45), -4},
        {"voice cut short", Kind::Response, cat({response(0, 10, 1), bytes_of("12345")}), -4},
        {"huge length, few bytes", Kind::Response, cat({response(0, 2000000000, 1), bytes_of("x")}),
         -4},
        {"data_len without digits", Kind::Response,
         [] {
             ByteVec r = response(0, 0, 1);
             // The 32 bytes from offset 1 are overwritten with letters, and the record still
             // completes.
             std::fill(r.begin() + 1, r.begin() + 33, 'z');
             return r;
         }(),
         records::kDone},
        {"head only: the voice is not read", Kind::HeadOnly, record(1, "abc", 1), records::kDone},
        {"voice and two marks", Kind::Ssml,
         cat({record(0, "voice", 1), mark_block(2, {{1, 2, 3, "a"}, {-4, 5, 6, "second"}})}),
         records::kDone},
        {"a negative mark count", Kind::Ssml, cat({record(0, "v", 1), mark_block(-3, {})}),
         records::kDone},
        {"no marks", Kind::Ssml, cat({record(0, "v", 0), mark_block(0, {})}), records::kDone},
        {"no voice: no mark block", Kind::Ssml, cat({response(0, 0, 1), bytes_of("junk")}),
         records::kDone},
        {"forty marks in three batches", Kind::Ssml, cat({record(0, "v", 1), many_marks(40)}),
         records::kDone},
        {"a name without a NUL", Kind::Ssml,
         [] {
             ByteVec b = cat({record(0, "v", 1), mark_block(1, {{0, 0, 0, "x"}})});
             // The last 512 bytes of the block are overwritten, so the final name has no NUL, and
             // the reader still completes the record.
             std::fill(b.end() - 512, b.end(), 'n');
             return b;
         }(),
         records::kDone},
        {"mark count cut short", Kind::Ssml, cat({record(0, "v", 1), ByteVec(10, '1')}), -4},
        {"mark record cut short", Kind::Ssml,
         [] {
             ByteVec b = cat({record(0, "v", 1), mark_block(2, {{1, 1, 1, "a"}, {2, 2, 2, "b"}})});
             // Dropping the last 100 bytes cuts the second mark record short.
             b.resize(b.size() - 100);
             return b;
         }(),
         -4},
        {"a mark count the data never backs", Kind::Ssml,
         cat({record(0, "v", 1), mark_block(2000000000, {{1, 1, 1, "a"}})}), -4},
        {"enciphered voice", Kind::Encrypted,
         cat({response(0, static_cast<int>(good_cipher.size()), 1), good_cipher,
              mark_block(0, {})}),
         records::kDone},
        {"ciphertext that does not decipher", Kind::Encrypted,
         cat({response(0, static_cast<int>(bad_cipher.size()), 1), bad_cipher}), -14},
        {"ciphertext not a multiple of 16", Kind::Encrypted, cat({record(0, "abcdefghij", 1)}),
         -14},
        {"load record", Kind::Load, cat({load_record('L'), bytes_of("after")}), records::kDone},
        {"load record cut short", Kind::Load, ByteVec(200, 'L'), -4},
        {"status line", Kind::Status, bytes_of("+OK 1\nQUIT"), records::kDone},
        {"status line longer than nine characters", Kind::Status, bytes_of("+OK   12345678\n"),
         records::kDone},
        {"status line ended by the stream", Kind::Status, bytes_of("+OK"), records::kDone},
        {"no status line", Kind::Status, {}, -4},
    };
}

TEST(RecordReader, EverySplitGivesTheRecordOfTheWholeFeed) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const Outcome whole = run(c.kind, c.bytes, {});
        EXPECT_EQ(whole.result, c.want);
        // Every single cut from 0 to the size, including the empty first and last pieces, must
        // match the whole feed.
        for (std::size_t cut = 0; cut <= c.bytes.size(); ++cut) {
            const Outcome split = run(c.kind, c.bytes, {cut});
            ASSERT_EQ(split, whole) << "split at byte " << cut;
        }
        std::vector<std::size_t> each_byte;
        for (std::size_t i = 1; i < c.bytes.size(); ++i)
            each_byte.push_back(i);
        EXPECT_EQ(run(c.kind, c.bytes, each_byte), whole) << "one byte at a time";
        if (c.kind != Kind::Status) {
            Outcome blocking = run_blocking(c.kind, c.bytes);
            // The blocking driver reports no taken count, so the whole-feed value is copied in
            // before the outcome is compared.
            blocking.taken = whole.taken;
            EXPECT_EQ(blocking, whole) << "the blocking driver";
        }
    }
}

TEST(RecordReader, RecordsTakeWhatTheyArePromised) {
    // A record never takes a byte of the next one, and marks are values of
    // their fields.
    const ByteVec two = cat({record(0, "one", 0), record(0, "two!", 1)});
    records::Reader r;
    r.expect_response({});
    // The first feed stops at the end of its own record: the head plus the 3 bytes of "one".
    const std::size_t first = r.feed(two);
    ASSERT_EQ(r.result(), records::kDone);
    EXPECT_EQ(first, wire::kResponseSize + 3);
    // The reader is primed again before each record, and the second feed starts at the byte where
    // the first one stopped.
    r.expect_response({});
    EXPECT_EQ(r.feed(std::span(two).subspan(first)), two.size() - first);
    ASSERT_EQ(r.result(), records::kDone);
    // The voice is NUL-terminated, so it can be read as a C string.
    EXPECT_EQ(std::string(r.response().voice.get()), "two!");
    EXPECT_EQ(r.response().head.last_chunk, 1u);

    const Outcome marks = run(
        Kind::Ssml, cat({record(0, "v", 1), mark_block(2, {{1, 2, 3, "a"}, {-4, 5, 6, "b"}})}), {});
    EXPECT_EQ(marks.marks, (std::vector<std::string>{"1,2,3,a", "-4,5,6,b"}));
    // A mark count of -3 in the block comes back as -1.
    EXPECT_EQ(run(Kind::Ssml, cat({record(0, "v", 1), mark_block(-3, {})}), {}).mark_count, -1);
    // The declared data length of 16 matches the ciphertext of the 12-character text, and the
    // reader deciphers it back to that text.
    EXPECT_EQ(run(Kind::Encrypted,
                  cat({response(0, 16, 1), enciphered("secret voice"), mark_block(0, {})}), {})
                  .voice,
              "secret voice");
    // The status line keeps its newline and stops there, leaving "rest" unread.
    EXPECT_EQ(run(Kind::Status, bytes_of("+OK 1\nrest"), {}).extra, "+OK 1\n");
    // Without a newline, at most 9 characters are kept, as readline does with a maxlen of 10.
    EXPECT_EQ(run(Kind::Status, bytes_of("0123456789abc"), {}).extra, "012345678");
}

TEST(RecordReader, MemoryFollowsTheBytesThatArrive) {
    // A length of 2 GB with one byte behind it holds at most the first chunk.
    records::Reader r;
    r.expect_response({});
    const ByteVec head = response(0, 2000000000, 1);
    r.feed(head);
    r.feed(bytes_of("x"));
    EXPECT_EQ(r.result(), records::kMore);
    // After a single byte of the 2 GB voice, the reader holds at most 1048577 bytes and still
    // needs 1048575, which is one mebibyte minus the byte it has received.
    EXPECT_LE(r.held(), (std::size_t{1} << 20) + 1);
    EXPECT_EQ(r.needed(), (std::size_t{1} << 20) - 1);
}

TEST(RecordWriter, CutsWhatTheReaderReads) {
    std::vector<unsigned char> out;
    const std::string voice = "spoken";
    records::append_record(out, 0, bytes_of(voice), false);
    const std::string long_name(600, 'n');
    // The 600-character name comes back from the reader as 511 characters.
    const records::MarkOut marks[] = {{7, 8, 9, "first"}, {1, 2, 3, long_name}};
    records::append_marks(out, marks);
    // The second record carries code -3, no voice and the last-chunk flag.
    records::append_record(out, -3, {}, true);

    records::Reader r;
    r.expect_response({.with_marks = true});
    const std::size_t first = r.feed(out);
    ASSERT_EQ(r.result(), records::kDone);
    EXPECT_EQ(std::string(r.response().voice.get()), voice);
    ASSERT_EQ(r.response().mark_count, 2);
    const auto *e = reinterpret_cast<const MarkEntry *>(r.response().marks.get());
    EXPECT_EQ(std::string(e[0].mark_name), "first");
    EXPECT_EQ(e[0].value3, 9);
    EXPECT_EQ(std::string(e[1].mark_name), std::string(511, 'n'));
    r.expect_response({.with_marks = true});
    // The rest of the buffer is exactly the second record, so the reader takes every byte of it.
    EXPECT_EQ(r.feed(std::span(out).subspan(first)), out.size() - first);
    EXPECT_EQ(r.response().head.result_code, -3);
    EXPECT_EQ(r.response().head.last_chunk, 1u);
}

}  // namespace
}  // namespace tts::test
