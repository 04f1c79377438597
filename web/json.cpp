/*
 * Reads one top-level JSON object by recursive descent over a string_view, with a single byte
 * position `pos_` that each reader method advances past what it accepted. Members of the top
 * object are stored in the caller's Object. Nested objects and arrays are walked only to check
 * their syntax and become Kind::Other. The first failure message, with its byte offset, is kept in
 * `error_` and handed out by object_at_top. quote goes the other way and turns bytes into a JSON
 * string literal for replies.
 */
#include "json.h"

#include <cstdlib>

namespace ttsweb::json {
namespace {

constexpr int kMaxDepth = 32;

class Reader {
  public:
    explicit Reader(std::string_view s) : s_(s) {}

    // White space is allowed before and after the object, but any other byte after the closing
    // brace makes the whole parse fail.
    std::optional<Object> object_at_top(std::string &error) {
        Object members;
        skip_space();
        if (!peek('{')) return fail(error, "a JSON object was expected");
        if (!read_object(members, 0)) return fail(error, error_);
        skip_space();
        if (pos_ != s_.size()) return fail(error, "text after the JSON object");
        return members;
    }

  private:
    static std::optional<Object> fail(std::string &error, std::string msg) {
        error = std::move(msg);
        return std::nullopt;
    }
    bool bad(const char *msg) {
        // Only the first message is kept, so a later failure on the way out of the recursion
        // cannot replace the offset where reading first went wrong.
        if (error_.empty()) error_ = std::string(msg) + " at byte " + std::to_string(pos_);
        return false;
    }
    void skip_space() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    bool peek(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
    // Skips white space first, so callers never need to skip space before a structural character.
    bool take(char c) {
        skip_space();
        if (!peek(c)) return false;
        ++pos_;
        return true;
    }

    // `members` receives the members; nullptr for a nested object.
    bool read_object(Object &members, int depth) {
        // The top object has depth 0 and each nested object or array adds 1, so the 32nd nested
        // container inside the top object is refused.
        if (depth >= kMaxDepth) return bad("nesting too deep");
        // Callers call this only after peek('{') has matched.
        ++pos_;  // '{'
        // Accepts "{}" and "{ }", because take skips the space.
        if (take('}')) return true;
        do {
            skip_space();
            std::string name;
            // A trailing comma such as {"a":1,} fails here, since a quote must follow each comma.
            if (!peek('"') || !read_string(name)) return bad("a member name was expected");
            if (!take(':')) return bad("':' was expected");
            Value v;
            if (!read_value(v, depth)) return false;
            // Only the top level stores members and rejects repeated names; a name repeated inside
            // a nested object is accepted.
            if (depth == 0 && !members.emplace(std::move(name), std::move(v)).second)
                return bad("a repeated member");
        } while (take(','));
        if (!take('}')) return bad("',' or '}' was expected");
        return true;
    }

    bool read_array(int depth) {
        if (depth >= kMaxDepth) return bad("nesting too deep");
        ++pos_;  // '['
        if (take(']')) return true;
        do {
            Value v;
            if (!read_value(v, depth)) return false;
        } while (take(','));
        if (!take(']')) return bad("',' or ']' was expected");
        return true;
    }

    bool read_value(Value &v, int depth) {
        skip_space();
        if (pos_ >= s_.size()) return bad("a value was expected");
        const char c = s_[pos_];
        if (c == '"') {
            v.kind = Value::Kind::String;
            return read_string(v.string) || bad("a bad string");
        }
        if (c == '{') {
            Object ignored;
            v.kind = Value::Kind::Other;
            return read_object(ignored, depth + 1);
        }
        if (c == '[') {
            v.kind = Value::Kind::Other;
            return read_array(depth + 1);
        }
        // word matches a prefix only, so "trueX" takes "true" and the caller then fails on 'X'
        // with "',' or '}' was expected".
        if (word("true")) {
            v.kind = Value::Kind::Bool;
            v.boolean = true;
            return true;
        }
        if (word("false")) {
            v.kind = Value::Kind::Bool;
            return true;
        }
        // The fresh Value already has Kind::Null.
        if (word("null")) return true;
        // Anything else is tried as a number, so an unknown word such as "nul" is reported as "a
        // value was expected".
        v.kind = Value::Kind::Number;
        return read_number(v.number);
    }

    bool word(std::string_view w) {
        if (s_.substr(pos_, w.size()) != w) return false;
        pos_ += w.size();
        return true;
    }

    static bool digit(char c) { return c >= '0' && c <= '9'; }
    bool digits() {
        const std::size_t start = pos_;
        while (pos_ < s_.size() && digit(s_[pos_]))
            ++pos_;
        return pos_ > start;
    }

    // The JSON number grammar exactly (no leading zeros, no '+', no bare '.').
    bool read_number(double &out) {
        const std::size_t start = pos_;
        if (peek('-')) ++pos_;
        // A single '0' ends the integer part, so "01" reads 0 and the '1' then fails in the
        // caller.
        if (peek('0')) {
            ++pos_;
        } else if (!digits()) {
            return bad("a value was expected");
        }
        if (peek('.')) {
            ++pos_;
            if (!digits()) return bad("a bad number");
        }
        if (peek('e') || peek('E')) {
            ++pos_;
            if (peek('+') || peek('-')) ++pos_;
            if (!digits()) return bad("a bad number");
        }
        // Copied because a string_view need not end in NUL, which strtod relies on; the text is
        // already checked, so for example "-1.5e2" gives -150.
        const std::string text(s_.substr(start, pos_ - start));
        out = std::strtod(text.c_str(), nullptr);
        return true;
    }

    static int hex(char c) {
        if (digit(c)) return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }
    bool read_hex4(unsigned &out) {
        // Needs four bytes before reading any, so a short escape at the end of the body fails
        // without going out of range.
        if (pos_ + 4 > s_.size()) return false;
        out = 0;
        for (int i = 0; i < 4; ++i) {
            const int h = hex(s_[pos_++]);
            if (h < 0) return false;
            out = out * 16 + static_cast<unsigned>(h);
        }
        return true;
    }
    // For example, 0xE9 becomes the two bytes 0xC3 0xA9: 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F).
    static void put_utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }

    // A \u escape; a surrogate must come as a whole pair.
    bool read_unicode(std::string &out) {
        unsigned cp = 0;
        if (!read_hex4(cp)) return false;
        // A low surrogate without a high one before it is refused.
        if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (!word("\\u") || !read_hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            // For example, 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 =
            // 0x1F600.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        if (cp == 0) return false;  // the protocol's text ends at its first NUL
        put_utf8(out, cp);
        return true;
    }

    bool read_string(std::string &out) {
        ++pos_;  // '"'
        while (pos_ < s_.size()) {
            const char c = s_[pos_++];
            if (c == '"') return true;
            // Raw control bytes must be escaped, while bytes of 0x80 and above are copied
            // unchecked.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (pos_ >= s_.size()) return false;
            const char e = s_[pos_++];
            switch (e) {
                case '"':
                    out += '"';
                    break;
                case '\\':
                    out += '\\';
                    break;
                case '/':
                    out += '/';
                    break;
                case 'b':
                    out += '\b';
                    break;
                case 'f':
                    out += '\f';
                    break;
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    if (!read_unicode(out)) return false;
                    break;
                default:
                    return false;
            }
        }
        // The input ended before the closing quote.
        return false;
    }

    std::string_view s_;
    std::size_t pos_ = 0;
    std::string error_;
};

}  // namespace

// Each call gets a fresh Reader, so calls share no state.
std::optional<Object> parse_object(std::string_view text, std::string &error) {
    return Reader(text).object_at_top(error);
}

std::string quote(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"') {
            out += "\\\"";
        } else if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (u < 0x20) {
            static const char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out += kHex[u >> 4];
            out += kHex[u & 15];
        } else {
            out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace ttsweb::json
