// The records of the synthesis protocol: offsets, widths and encodings in one
// place. Pure bytes in, bytes out: nothing here touches a descriptor, so the
// reference server and the tests use the same definitions as the requests.
//
// Every number wider than a byte travels as a decimal field: "%d", a NUL and
// zeros to the end of the field. Strings are characters, a NUL and zeros.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tts::wire {

using Bytes = std::span<unsigned char>;
using CBytes = std::span<const unsigned char>;

// A text record's bytes, as they go out.
inline CBytes bytes_of(std::string_view s) {
    return {reinterpret_cast<const unsigned char *>(s.data()), s.size()};
}

struct Field {
    std::size_t offset;
    std::size_t width;
};

// True when every field lies inside a record of `size` bytes.
constexpr bool fields_fit(std::size_t size, std::initializer_list<Field> fields) {
    for (const Field &f : fields) {
        if (f.width == 0 || f.offset + f.width > size) return false;
    }
    return true;
}

// Session-mode byte, the first byte on a synthesis connection.
inline constexpr unsigned char kModePlain = 1;
inline constexpr unsigned char kModeEncrypted = 3;

// Continuation byte, sent between records in delivery mode 0.
inline constexpr unsigned char kContinueNext = 0;
inline constexpr unsigned char kContinueStop = 1;

// Handshake record (server to client, encrypted mode) and the challenge.
inline constexpr std::size_t kHandshakeSize = 30;
inline constexpr std::array<unsigned char, 6> kHandshakeMagic{0x11, 0x4B, 0x4D, 0x4F, 0x4B, 0x12};
inline constexpr std::size_t kChallengeSize = 16;
using HandshakeRecord = std::array<unsigned char, kHandshakeSize>;
using Challenge = std::array<unsigned char, kChallengeSize>;
static_assert(kHandshakeMagic.size() <= kHandshakeSize);

// RequestHeader (client to server).
inline constexpr std::size_t kHeaderSize = 366;
using HeaderRecord = std::array<unsigned char, kHeaderSize>;
namespace header {
inline constexpr Field request_kind{0, 1};
inline constexpr Field dir_name{1, 128};
inline constexpr Field file_name{129, 128};
inline constexpr Field text_len{289, 32};
inline constexpr Field spk_id{321, 4};
inline constexpr Field voice_format{325, 1};
inline constexpr Field text_format{326, 1};
inline constexpr Field dict_id{328, 1};
inline constexpr Field volume{329, 1};
inline constexpr Field speed{330, 1};
inline constexpr Field pitch{331, 1};
inline constexpr Field b_all{333, 1};
}  // namespace header
static_assert(fields_fit(kHeaderSize, {header::request_kind, header::dir_name, header::file_name,
                                       header::text_len, header::spk_id, header::voice_format,
                                       header::text_format, header::dict_id, header::volume,
                                       header::speed, header::pitch, header::b_all}));

// The request kind, the header's first byte: one list for the requests, the
// legacy requests and the server.
enum RequestKind : unsigned char {
    kKindFile = 0,
    kKindBuffer = 1,
    kKindStream = 2,
    kKindSsml = 3,
};
// Each kind's name in logs and metrics, by its number.
inline constexpr std::array<std::string_view, 4> kKindNames{"file", "buffer", "stream", "ssml"};
static_assert(kKindNames.size() == kKindSsml + 1);

// The values of a RequestHeader. One-byte fields keep their low 8 bits.
struct RequestHeader {
    unsigned kind = 0;
    std::string_view dir_name;
    std::string_view file_name;
    int text_len = 0;
    int spk_id = 0;
    unsigned voice_format = 0;
    unsigned text_format = 0;
    unsigned dict_id = 0;
    unsigned volume = 0;
    unsigned speed = 0;
    unsigned pitch = 0;
    unsigned b_all = 0;
};

// ResponseRecord (server to client).
inline constexpr std::size_t kResponseSize = 46;
using ResponseBytes = std::array<unsigned char, kResponseSize>;
namespace response {
inline constexpr Field result_code{0, 1};
inline constexpr Field data_len{1, 32};
inline constexpr Field last_chunk{33, 1};
}  // namespace response
static_assert(fields_fit(kResponseSize,
                         {response::result_code, response::data_len, response::last_chunk}));

struct Response {
    int result_code = 0;  // signed byte, widened with its sign
    int data_len = 0;
    unsigned last_chunk = 0;
};

// Mark block: a 32-byte decimal count, then that many MarkRecords.
inline constexpr std::size_t kMarkCountSize = 32;
inline constexpr std::size_t kMarkRecordSize = 608;
using MarkCountBytes = std::array<unsigned char, kMarkCountSize>;
namespace mark {
inline constexpr Field count{0, kMarkCountSize};  // in the count record
inline constexpr Field value1{0, 32};
inline constexpr Field value2{32, 32};
inline constexpr Field value3{64, 32};
inline constexpr Field name{96, 512};
}  // namespace mark
static_assert(fields_fit(kMarkCountSize, {mark::count}));
static_assert(fields_fit(kMarkRecordSize, {mark::value1, mark::value2, mark::value3, mark::name}));

// The values of a MarkRecord; the name views the record's bytes up to its
// first NUL (all 512 when there is none).
struct MarkFields {
    int value1 = 0;
    int value2 = 0;
    int value3 = 0;
    std::string_view name;
};

// Load query (a decimal) and load record (text, zero-padded).
inline constexpr std::size_t kLoadQuerySize = 32;
inline constexpr std::size_t kLoadRecordSize = 343;
using LoadQueryBytes = std::array<unsigned char, kLoadQuerySize>;
namespace load {
inline constexpr Field query{0, kLoadQuerySize};
}  // namespace load
static_assert(fields_fit(kLoadQuerySize, {load::query}));

// The status dialogue, a text exchange: the client sends kQuery, the server
// answers with a line that begins with kAccepted and holds the status value
// at offset kValueAt, the client ends with kQuit.
namespace status {
inline constexpr std::string_view kQuery = "SMON\n";
inline constexpr std::string_view kQuit = "QUIT\n";
inline constexpr std::string_view kAccepted = "+OK";
inline constexpr std::size_t kValueAt = 6;
inline constexpr std::string_view kRefused = "-ERR unknown command\n";
// The client reads nine characters of the answer and a NUL.
inline constexpr int kLineMax = 10;
}  // namespace status

// Effect record (client to server).
inline constexpr std::size_t kEffectSize = 269;
inline constexpr unsigned char kEffectKind = 0;  // its first byte
namespace effect {
inline constexpr Field kind{0, 1};
inline constexpr Field dir_name{1, 128};
inline constexpr Field file_name{129, 32};
inline constexpr Field text_len{161, 32};
inline constexpr Field spk_id{193, 4};
inline constexpr Field voice_format{197, 9};
inline constexpr Field effect_text{206, 32};
inline constexpr Field effect_value{238, 31};
}  // namespace effect
static_assert(fields_fit(kEffectSize, {effect::kind, effect::dir_name, effect::file_name,
                                       effect::text_len, effect::spk_id, effect::voice_format,
                                       effect::effect_text, effect::effect_value}));

// Field writers. The string and decimal writers zero the whole field first and
// refuse (returning false, the field left zero) a value whose text and NUL do
// not fit.
void put_byte(Bytes rec, Field f, unsigned value);
bool put_string(Bytes rec, Field f, std::string_view s);
bool put_decimal(Bytes rec, Field f, long long value);

// Field readers, never past the field's last byte.
unsigned get_byte(CBytes rec, Field f);
int get_signed_byte(CBytes rec, Field f);
std::string_view get_string(CBytes rec, Field f);  // up to the NUL or the field's end

// Reads a decimal the way strtol does in base 10: leading white space, an
// optional sign, then digits up to the first other byte. No digit reads as 0;
// a value outside the range of int saturates at INT_MIN or INT_MAX.
int parse_decimal(CBytes text);
inline int get_decimal(CBytes rec, Field f) {
    return parse_decimal(rec.subspan(f.offset, f.width));
}

// A caller's string measured no further than the field could hold (the
// field's width is already one past the longest value), so that an overlong
// value is refused by the writer without scanning all of it.
std::string_view bounded(const char *s, Field f);

// The status line: accepted when it begins with "+OK"; the status value is
// the decimal at offset 6 (a value of -1 reads as 0). Only the bytes of
// `line` are parsed: a line too short to reach offset 6 reads as 0. Empty
// when the line is not an acceptance.
std::optional<int> status_value(std::string_view line);
// The server's side: whether a line (with or without its "\n" or "\r\n") is
// the query, and the answer that carries `value`.
bool is_status_query(std::string_view line);
std::string status_answer(int value);

// Whole records.
bool encode_header(const RequestHeader &h, Bytes out);  // false: a name does not fit
RequestHeader decode_header(CBytes rec);                // views into rec
void encode_response(const Response &r, Bytes out);
Response decode_response(CBytes rec);
bool handshake_valid(CBytes rec);
// The six magic bytes, then the server's `name` (cut to the record), the
// rest zero.
void encode_handshake(Bytes out, std::string_view name = {});
bool encode_mark(int value1, int value2, int value3, std::string_view name, Bytes out);
MarkFields decode_mark(CBytes rec);
void encode_mark_count(long long count, Bytes out);  // a count record
int decode_mark_count(CBytes rec);
void encode_load_query(int query, Bytes out);  // a load query record
int decode_load_query(CBytes rec);

}  // namespace tts::wire
