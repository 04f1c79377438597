/*
 * Unit tests of the fixed-layout record codec: decimal and string fields read and written within
 * their byte ranges, the request header and response records encoded at their offsets and decoded
 * back, the handshake, mark and small count records, and the text status dialogue. Many tests
 * pre-fill the record with a marker byte such as 0xAA or 0xEE, so that any byte written outside a
 * field, or left unwritten inside one, shows up as a change. Readers and writers take a Field of
 * offset and width, or a named field constant from the header or response namespaces.
 */
#include "wire.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

namespace tts::wire {
namespace {

// Views a NUL-terminated literal as a byte span without its terminator, so parse_decimal sees
// exactly the characters given and the empty literal becomes a zero-length field.
CBytes text(const char *s) {
    return {reinterpret_cast<const unsigned char *>(s), std::strlen(s)};
}

// The cases follow strtol: leading whitespace and one sign are taken, digits stop at the first
// non-digit, no digits give 0, and out-of-range values clamp to INT_MAX or INT_MIN instead of
// wrapping; the zero-padded case shows that length alone does not saturate.
TEST(Decimal, ParsesLikeStrtolInsideTheField) {
    struct Case {
        const char *in;
        int want;
    } cases[] = {
        {"0", 0},
        {"42", 42},
        {"-7", -7},
        {"+9", 9},
        {"  \t\n12", 12},
        {"12abc", 12},
        {"", 0},
        {"abc", 0},
        {"-", 0},
        {" - 5", 0},
        {"2147483647", INT_MAX},
        {"2147483648", INT_MAX},
        {"-2147483648", INT_MIN},
        {"-2147483649", INT_MIN},
        {"99999999999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999999999", INT_MIN},
        {"00000000000000000000000000000012", 12},
    };
    for (const auto &c : cases)
        EXPECT_EQ(parse_decimal(text(c.in)), c.want) << '"' << c.in << '"';
}

TEST(Decimal, NeverReadsPastTheField) {
    // "1234" with the field ending after "12": the reader must stop at 12.
    const unsigned char rec[] = {'9', '1', '2', '3', '4'};
    // Field{1, 2} covers rec[1] and rec[2], the digits "12"; the '9' before and "34" after lie
    // outside it, so 12 rather than 1234 or 91234 shows both ends of the field are respected.
    EXPECT_EQ(get_decimal(rec, Field{1, 2}), 12);
    // A full 32-byte field of digits with no NUL saturates, reading 32 bytes only.
    std::array<unsigned char, 40> wide{};
    // Every byte, including those past the field, is '9', so nothing in the array stops the reader
    // except the field's own width.
    std::memset(wide.data(), '9', wide.size());
    EXPECT_EQ(get_decimal(wide, response::data_len), INT_MAX);
}

TEST(Decimal, WriterUsesPercentDAndZeroFills) {
    std::array<unsigned char, 40> rec;
    rec.fill(0xAA);
    // Field{2, 32} spans rec[2] to rec[33]; "-1234" and its NUL take bytes 2 to 7, so bytes 8 to
    // 33 must be zero, and the 0xAA left at 0 and 34 proves nothing outside the field was touched.
    ASSERT_TRUE(put_decimal(rec, Field{2, 32}, -1234));
    EXPECT_EQ(0, std::memcmp(rec.data() + 2, "-1234", 6));
    for (std::size_t i = 8; i < 34; ++i)
        EXPECT_EQ(rec[i], 0) << i;
    EXPECT_EQ(rec[0], 0xAA);
    EXPECT_EQ(rec[34], 0xAA);
    // Speaker 600 fills the 4-byte field exactly; 1000 would not fit.
    ASSERT_TRUE(put_decimal(rec, Field{0, header::spk_id.width}, 600));
    EXPECT_EQ(0, std::memcmp(rec.data(), "600", 4));
    EXPECT_FALSE(put_decimal(rec, Field{0, 4}, 1000));
}

TEST(Strings, FitWithTheirNulOrAreRefused) {
    std::array<unsigned char, 128> rec;
    rec.fill(0xAA);
    // A 128-byte field holds at most 127 characters, because the NUL must fit too; 128 characters
    // are refused.
    EXPECT_TRUE(put_string(rec, Field{0, 128}, std::string(127, 'd')));
    EXPECT_EQ(rec[127], 0);
    EXPECT_FALSE(put_string(rec, Field{0, 128}, std::string(128, 'd')));
    // The field held 127 'd's before the refused write, so reading it as empty shows that a
    // refusal blanks the field instead of leaving old or partial text.
    EXPECT_EQ(get_string(rec, Field{0, 128}), "");
    // A field with no NUL reads to its end and no further.
    rec.fill('x');
    EXPECT_EQ(get_string(rec, Field{0, 10}).size(), 10u);
}

// Fields are checked at fixed offsets: the names at 1 and 129, the decimal text_len at 289 and
// spk_id at 321, then single raw bytes from 325 on, with kKindFile expected to encode as byte 0.
// The 0xEE fill makes the later zero scan prove that encode_header writes every byte of the
// record, padding included.
TEST(Header, EncodesEveryFieldAtItsOffsetAndNothingElse) {
    RequestHeader h;
    h.kind = kKindFile;
    h.dir_name = "dir";
    h.file_name = "out.wav";
    h.text_len = 10;
    h.spk_id = 600;
    h.voice_format = 17;
    h.text_format = 4;
    h.dict_id = 100;
    h.volume = 250;
    h.speed = 200;
    h.pitch = 255;
    h.b_all = 2;
    HeaderRecord rec;
    rec.fill(0xEE);
    ASSERT_TRUE(encode_header(h, rec));

    EXPECT_EQ(rec[0], 0);
    EXPECT_EQ(0, std::memcmp(&rec[1], "dir", 4));
    EXPECT_EQ(0, std::memcmp(&rec[129], "out.wav", 8));
    // text_len and spk_id are decimal text fields, so 10 and 600 appear as ASCII digits with their
    // NUL, while the fields from 325 on hold the values as plain bytes.
    EXPECT_EQ(0, std::memcmp(&rec[289], "10", 3));
    EXPECT_EQ(0, std::memcmp(&rec[321], "600", 4));
    EXPECT_EQ(rec[325], 17);
    EXPECT_EQ(rec[326], 4);
    EXPECT_EQ(rec[328], 100);
    EXPECT_EQ(rec[329], 250);
    EXPECT_EQ(rec[330], 200);
    EXPECT_EQ(rec[331], 255);
    EXPECT_EQ(rec[333], 2);
    // Blank what was checked; every other byte must be zero.
    HeaderRecord rest = rec;
    std::memset(&rest[1], 0, 4);
    std::memset(&rest[129], 0, 8);
    std::memset(&rest[289], 0, 3);
    std::memset(&rest[321], 0, 4);
    for (std::size_t i : {325, 326, 328, 329, 330, 331, 333})
        rest[i] = 0;
    for (std::size_t i = 0; i < rest.size(); ++i)
        EXPECT_EQ(rest[i], 0) << "offset " << i;

    // Decoding the same bytes must give back every value set above, closing the round trip.
    const RequestHeader back = decode_header(rec);
    EXPECT_EQ(back.dir_name, "dir");
    EXPECT_EQ(back.file_name, "out.wav");
    EXPECT_EQ(back.text_len, 10);
    EXPECT_EQ(back.spk_id, 600);
    EXPECT_EQ(back.voice_format, 17u);
    EXPECT_EQ(back.text_format, 4u);
    EXPECT_EQ(back.dict_id, 100u);
    EXPECT_EQ(back.volume, 250u);
    EXPECT_EQ(back.speed, 200u);
    EXPECT_EQ(back.pitch, 255u);
    EXPECT_EQ(back.b_all, 2u);
}

TEST(Header, RefusesANameThatDoesNotFit) {
    RequestHeader h;
    const std::string long_name(128, 'n');
    h.file_name = long_name;
    HeaderRecord rec;
    // One name that does not fit, here 128 characters, makes encode_header refuse the whole
    // record.
    EXPECT_FALSE(encode_header(h, rec));
}

TEST(Response, ResultCodeIsASignedByte) {
    struct Case {
        unsigned char byte;
        int want;
    } cases[] = {{0x01, 1}, {0x00, 0}, {0x7F, 127}, {0x80, -128}, {0xFD, -3}, {0xF6, -10}};
    for (const auto &c : cases) {
        ResponseBytes rec{};
        rec[0] = c.byte;
        EXPECT_EQ(decode_response(rec).result_code, c.want) << int(c.byte);
    }
}

TEST(Response, RoundTripsAndKeepsFieldsApart) {
    ResponseBytes rec;
    // The values are result code, data length and last-chunk flag in that order; rec starts
    // uninitialised, so the zero scan from 34 on shows encode_response writes the tail itself,
    // with the flag as a raw byte at 33.
    encode_response({-7, 123456, 1}, rec);
    const Response r = decode_response(rec);
    EXPECT_EQ(r.result_code, -7);
    EXPECT_EQ(r.data_len, 123456);
    EXPECT_EQ(r.last_chunk, 1u);
    EXPECT_EQ(rec[33], 1);
    for (std::size_t i = 34; i < rec.size(); ++i)
        EXPECT_EQ(rec[i], 0);
}

TEST(Handshake, OnlyTheFirstSixBytesCount) {
    HandshakeRecord rec;
    encode_handshake(rec);
    EXPECT_TRUE(handshake_valid(rec));
    // Bytes from 6 on get arbitrary values (i * 37 cut to a byte) and the record stays valid,
    // while flipping the low bit of any one of the first six makes it invalid: only those six
    // bytes decide validity.
    for (std::size_t i = 6; i < rec.size(); ++i)
        rec[i] = static_cast<unsigned char>(i * 37);
    EXPECT_TRUE(handshake_valid(rec));
    for (std::size_t i = 0; i < 6; ++i) {
        HandshakeRecord bad = rec;
        bad[i] ^= 0x01;
        EXPECT_FALSE(handshake_valid(bad)) << "byte " << i;
    }
}

// The server's name follows the magic and is cut to the record; no byte
// past the record is written.
TEST(Handshake, TheNameFollowsTheMagicAndIsCutToTheRecord) {
    // One byte more than the record, left at 0xEE, catches any write past kHandshakeSize.
    std::array<unsigned char, kHandshakeSize + 1> buf;
    buf.fill(0xEE);
    encode_handshake(std::span(buf).first(kHandshakeSize), "ttsd");
    EXPECT_TRUE(handshake_valid(std::span(buf).first(kHandshakeSize)));
    // The four-byte name sits right after the six magic bytes, at 6 to 9, and the rest of the
    // record is zero.
    EXPECT_EQ(std::string(buf.begin() + 6, buf.begin() + 10), "ttsd");
    for (std::size_t i = 10; i < kHandshakeSize; ++i)
        EXPECT_EQ(buf[i], 0) << "byte " << i;

    const std::string long_name(40, 'n');
    encode_handshake(std::span(buf).first(kHandshakeSize), long_name);
    // Only the characters that fit after the magic are kept: 24 of the 40, which with the six
    // magic bytes makes a 30-byte record, and the guard byte after it is unchanged.
    EXPECT_EQ(std::string(buf.begin() + 6, buf.begin() + kHandshakeSize), long_name.substr(0, 24));
    EXPECT_EQ(buf[kHandshakeSize], 0xEE);
}

TEST(Mark, DecodesNumbersAndTheNameUpToItsField) {
    std::array<unsigned char, kMarkRecordSize> rec;
    // Negative numbers must survive the round trip as well as the name.
    ASSERT_TRUE(encode_mark(10, -20, 30, "start", rec));
    const MarkFields m = decode_mark(rec);
    EXPECT_EQ(m.value1, 10);
    EXPECT_EQ(m.value2, -20);
    EXPECT_EQ(m.value3, 30);
    EXPECT_EQ(m.name, "start");
    // 512 characters and no NUL: the name ends with its field.
    std::memset(&rec[96], 'm', 512);
    EXPECT_EQ(decode_mark(rec).name, std::string(512, 'm'));
}

// The small records: each value at offset 0 of its 32-byte field, zeros after.
TEST(SmallRecords, MarkCountAndLoadQueryAreDecimalFields) {
    // INT_MAX and INT_MIN show the 32-byte decimal field holds any int's text; the last check
    // requires the mark-count and load-query encodings to be byte-for-byte identical for the same
    // value.
    for (const int value : {0, 7, -1, INT_MAX, INT_MIN}) {
        MarkCountBytes count;
        count.fill(0xAA);
        encode_mark_count(value, count);
        EXPECT_EQ(decode_mark_count(count), value);
        LoadQueryBytes query;
        query.fill(0xAA);
        encode_load_query(value, query);
        EXPECT_EQ(decode_load_query(query), value);
        const std::string digits = std::to_string(value);
        // Reading the record as a C string works only because the digits are followed by a NUL
        // inside it.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(query.data())), digits);
        for (std::size_t i = digits.size(); i < query.size(); ++i)
            EXPECT_EQ(query[i], 0) << value << " byte " << i;
        EXPECT_EQ(count, query);
    }
}

TEST(StatusDialogue, QueryAndAnswerAgreeWithTheClientsParser) {
    // For 1 the answer is "+OK", three spaces, "1" and a newline, and status_value must read back
    // whatever status_answer writes.
    EXPECT_EQ(status_answer(1), "+OK   1\n");
    for (const int value : {0, 1, 42})
        EXPECT_EQ(status_value(status_answer(value)), value);
    struct Case {
        const char *line;
        bool query;
    } cases[] = {
        {"SMON", true},  {"SMON\n", true}, {"SMON\r", true},  {"SMON\r\n", true},  {"SMONX", false},
        {"smon", false}, {"SMO", false},   {"QUIT\n", false}, {"SMON\n\n", false}, {"", false},
    };
    // A query is exactly "SMON" with at most one line ending (\n, \r or \r\n): lower case, an
    // extra character, a second newline or an empty line is not one.
    for (const auto &c : cases)
        EXPECT_EQ(is_status_query(c.line), c.query) << c.line;
}

}  // namespace
}  // namespace tts::wire
