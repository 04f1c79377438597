/*
 * Encodes and decodes the protocol's fixed-size records field by field over byte spans, using the
 * offsets and widths declared in wire.h. Most whole-record encoders zero their record and then
 * fill it with put_byte, put_string and put_decimal. Each decoder reads the same Field constants
 * back with get_byte, get_string and get_decimal. Decoded strings are views into the caller's
 * bytes, and the status helpers work on text lines rather than records.
 */
#include "wire.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

namespace tts::wire {

namespace {

Bytes field(Bytes rec, Field f) {
    return rec.subspan(f.offset, f.width);
}
CBytes field(CBytes rec, Field f) {
    return rec.subspan(f.offset, f.width);
}

void zero(Bytes b) {
    std::fill(b.begin(), b.end(), 0);
}

bool is_space(unsigned char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// The header's one-byte fields but the request kind, each with the
// member that holds it: one list for the encoder and the decoder.
struct ByteField {
    Field field;
    unsigned RequestHeader::*member;
};
constexpr ByteField kHeaderBytes[] = {
    {header::voice_format, &RequestHeader::voice_format},
    {header::text_format, &RequestHeader::text_format},
    {header::dict_id, &RequestHeader::dict_id},
    {header::volume, &RequestHeader::volume},
    {header::speed, &RequestHeader::speed},
    {header::pitch, &RequestHeader::pitch},
    {header::b_all, &RequestHeader::b_all},
};

}  // namespace

void put_byte(Bytes rec, Field f, unsigned value) {
    // Only the low 8 bits go out, so 300 is stored as 44.
    rec[f.offset] = value & 0xFFu;
}

bool put_string(Bytes rec, Field f, std::string_view s) {
    Bytes dst = field(rec, f);
    zero(dst);
    // The text needs one byte for its NUL, so a 128-byte field takes at most 127 characters. A
    // refused value leaves the field zeroed by the line above.
    if (s.size() >= dst.size()) return false;
    std::copy(s.begin(), s.end(), dst.begin());
    return true;
}

bool put_decimal(Bytes rec, Field f, long long value) {
    char text[24];
    // 24 bytes hold any long long with its sign and NUL. put_string decides the fit: in the 4-byte
    // spk_id, 999 and -99 fit and 1000 is refused.
    const int n = std::snprintf(text, sizeof text, "%lld", value);
    return put_string(rec, f, std::string_view(text, static_cast<std::size_t>(n)));
}

std::string_view bounded(const char *s, Field f) {
    // strnlen stops at the field's width, so a string at least that long measures exactly the
    // width and put_string refuses it.
    return {s, ::strnlen(s, f.width)};
}

unsigned get_byte(CBytes rec, Field f) {
    return rec[f.offset];
}

int get_signed_byte(CBytes rec, Field f) {
    return static_cast<signed char>(rec[f.offset]);
}

std::string_view get_string(CBytes rec, Field f) {
    CBytes src = field(rec, f);
    const auto end = std::find(src.begin(), src.end(), 0);
    return {reinterpret_cast<const char *>(src.data()),
            static_cast<std::size_t>(end - src.begin())};
}

int parse_decimal(CBytes text) {
    std::size_t i = 0;
    while (i < text.size() && is_space(text[i]))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Accumulate towards the sign so that INT_MIN is reachable; stop growing
    // once the value is past the range and keep consuming digits.
    long long value = 0;
    // kLimit is 2147483648. Growth stops once the value passes it, so the value stays inside long
    // long however many digits follow. "-2147483648" lands exactly on kLimit and returns INT_MIN.
    constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (value <= kLimit) value = value * 10 + (text[i] - '0');
    }
    if (negative) return value >= kLimit ? INT_MIN : static_cast<int>(-value);
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

std::optional<int> status_value(std::string_view line) {
    using status::kAccepted;
    using status::kValueAt;
    if (line.substr(0, kAccepted.size()) != kAccepted) return std::nullopt;
    if (line.size() <= kValueAt) return 0;
    const int value = parse_decimal(
        {reinterpret_cast<const unsigned char *>(line.data()) + kValueAt, line.size() - kValueAt});
    return value == -1 ? 0 : value;
}

bool is_status_query(std::string_view line) {
    if (line.ends_with('\n')) line.remove_suffix(1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // One "\n" and then one "\r" are stripped, so a CRLF line matches. The comparison is with
    // kQuery without its trailing newline.
    return line == status::kQuery.substr(0, status::kQuery.size() - 1);
}

std::string status_answer(int value) {
    std::string answer(status::kAccepted);
    // Spaces pad the line to kValueAt so that status_value finds the number there; a value of 1
    // gives an 8-byte answer.
    answer.resize(status::kValueAt, ' ');
    answer += std::to_string(value);
    answer += '\n';
    return answer;
}

bool encode_header(const RequestHeader &h, Bytes out) {
    // Zeroing first keeps the gaps between fields, such as bytes 257 to 288, at zero. It also
    // leaves every field after a refused one zero.
    zero(out.first(kHeaderSize));
    put_byte(out, header::request_kind, h.kind);
    if (!put_string(out, header::dir_name, h.dir_name)) return false;
    if (!put_string(out, header::file_name, h.file_name)) return false;
    if (!put_decimal(out, header::text_len, h.text_len)) return false;
    if (!put_decimal(out, header::spk_id, h.spk_id)) return false;
    for (const ByteField &b : kHeaderBytes)
        put_byte(out, b.field, h.*b.member);
    return true;
}

RequestHeader decode_header(CBytes rec) {
    // The two names view rec's bytes, so rec must outlive the returned header.
    RequestHeader h;
    h.kind = get_byte(rec, header::request_kind);
    h.dir_name = get_string(rec, header::dir_name);
    h.file_name = get_string(rec, header::file_name);
    h.text_len = get_decimal(rec, header::text_len);
    h.spk_id = get_decimal(rec, header::spk_id);
    for (const ByteField &b : kHeaderBytes)
        h.*b.member = get_byte(rec, b.field);
    return h;
}

void encode_response(const Response &r, Bytes out) {
    zero(out.first(kResponseSize));
    // The code is stored as its low byte. decode_response widens it back with its sign, so -1
    // survives the round trip.
    put_byte(out, response::result_code, static_cast<unsigned>(r.result_code));
    // An int's decimal always fits the 32-byte field, so put_decimal's result is not checked.
    put_decimal(out, response::data_len, r.data_len);
    put_byte(out, response::last_chunk, r.last_chunk);
}

Response decode_response(CBytes rec) {
    return {get_signed_byte(rec, response::result_code), get_decimal(rec, response::data_len),
            get_byte(rec, response::last_chunk)};
}

bool handshake_valid(CBytes rec) {
    return rec.size() >= kHandshakeMagic.size() &&
           std::equal(kHandshakeMagic.begin(), kHandshakeMagic.end(), rec.begin());
}

void encode_handshake(Bytes out, std::string_view name) {
    zero(out.first(kHandshakeSize));
    std::copy(kHandshakeMagic.begin(), kHandshakeMagic.end(), out.begin());
    // The name gets the 24 bytes after the magic, and a longer one is cut.
    name = name.substr(0, kHandshakeSize - kHandshakeMagic.size());
    std::copy(name.begin(), name.end(), out.begin() + kHandshakeMagic.size());
}

bool encode_mark(int value1, int value2, int value3, std::string_view name, Bytes out) {
    zero(out.first(kMarkRecordSize));
    put_decimal(out, mark::value1, value1);
    put_decimal(out, mark::value2, value2);
    put_decimal(out, mark::value3, value3);
    // The three ints always fit their 32-byte fields, so only a name of 512 or more characters
    // makes this return false.
    return put_string(out, mark::name, name);
}

MarkFields decode_mark(CBytes rec) {
    return {get_decimal(rec, mark::value1), get_decimal(rec, mark::value2),
            get_decimal(rec, mark::value3), get_string(rec, mark::name)};
}

void encode_mark_count(long long count, Bytes out) {
    put_decimal(out, mark::count, count);  // any count fits 32 bytes
}

int decode_mark_count(CBytes rec) {
    return get_decimal(rec, mark::count);
}

void encode_load_query(int query, Bytes out) {
    put_decimal(out, load::query, query);
}

int decode_load_query(CBytes rec) {
    return get_decimal(rec, load::query);
}

}  // namespace tts::wire
