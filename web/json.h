// A small strict JSON reader for request bodies (one object of members whose
// values are read as strings, numbers, booleans or null; nested values are
// checked and kept as "other") and the escaping the replies need.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ttsweb::json {

struct Value {
    enum class Kind { Null, Bool, Number, String, Other };
    Kind kind = Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string string;
};

using Object = std::map<std::string, Value, std::less<>>;

// The members of the object `text` holds (nothing but white space around
// it), or nullopt with `error` set: a syntax error, a repeated member, a
// control character in a string, nesting deeper than 32.
std::optional<Object> parse_object(std::string_view text, std::string &error);

// `s` as a JSON string, quotes included (control characters escaped; bytes
// of 0x80 and above pass as they are).
std::string quote(std::string_view s);

}  // namespace ttsweb::json
