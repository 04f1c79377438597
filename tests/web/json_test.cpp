// The gateway's strict JSON reader: what it takes, what it refuses, and the
// strings it makes of \u escapes.
#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ttsweb::json::parse_object;
using Kind = ttsweb::json::Value::Kind;

TEST(WebJson, ReadsMembersOfEachKind) {
    std::string error;
    const auto o = parse_object(
        R"( {"s":"a\"b\\c\/\n","n":-1.5e2,"t":true,"f":false,"z":null,"o":{"x":[1,{}]},"a":[]} )",
        error);
    ASSERT_TRUE(o) << error;
    EXPECT_EQ(o->at("s").string, "a\"b\\c/\n");
    EXPECT_EQ(o->at("n").number, -150);
    EXPECT_TRUE(o->at("t").boolean);
    EXPECT_EQ(o->at("f").kind, Kind::Bool);
    EXPECT_EQ(o->at("z").kind, Kind::Null);
    EXPECT_EQ(o->at("o").kind, Kind::Other);
    EXPECT_EQ(o->at("a").kind, Kind::Other);
}

TEST(WebJson, UnicodeEscapesBecomeUtf8) {
    const struct {
        const char *json;
        std::string want;
    } cases[] = {
        {R"({"s":"\u00e9"})", "\xc3\xa9"},
        {R"({"s":"\u20AC"})", "\xe2\x82\xac"},
        {R"({"s":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},  // a surrogate pair
        {"{\"s\":\"\xc3\xa9\"}", "\xc3\xa9"},             // raw UTF-8 passes
    };
    for (const auto &c : cases) {
        std::string error;
        const auto o = parse_object(c.json, error);
        ASSERT_TRUE(o) << c.json << ": " << error;
        EXPECT_EQ(o->at("s").string, c.want) << c.json;
    }
}

TEST(WebJson, RefusesWhatIsNotStrictJson) {
    std::string deep;
    for (int i = 0; i < 40; ++i)
        deep += "[";
    const std::string cases[] = {
        "",
        "[]",
        "{",
        "{}x",
        "{} {}",
        "{'a':1}",
        R"({"a":1,})",
        R"({"a" 1})",
        R"({"a":01})",
        R"({"a":1.})",
        R"({"a":.5})",
        R"({"a":+1})",
        R"({"a":-})",
        R"({"a":1e})",
        R"({"a":tru})",
        R"({"a":"x)",
        "{\"a\":\"tab\there\"}",  // a raw control character
        R"({"a":"\x"})",
        R"({"a":"\ud800"})",        // half a surrogate pair
        R"({"a":"\udc00\ud800"})",  // the halves the wrong way round
        R"({"a":"\u0000"})",        // the protocol's text would end there
        R"({"a":"\u12"})",
        R"({"a":1,"a":2})",
        R"({"a":)" + deep + "}",
    };
    for (const auto &c : cases) {
        std::string error;
        EXPECT_FALSE(parse_object(c, error)) << c;
        EXPECT_FALSE(error.empty()) << c;
    }
}

TEST(WebJson, QuotesControlCharactersAndQuotes) {
    EXPECT_EQ(ttsweb::json::quote("a\"b\\c\n\x01\xc3\xa9"), "\"a\\\"b\\\\c\\n\\u0001\xc3\xa9\"");
}

}  // namespace
