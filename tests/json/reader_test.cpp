/*
 * Pins down how JSON text is read before any record rules apply. Malformed text must give an exact
 * message, position and path, and nesting past a fixed depth is refused even inside values that
 * are thrown away. Well-formed text becomes a boost::json::value whose number kind depends on how
 * the number is spelled and whether it fits.
 */
#include <gtest/gtest.h>

#include "records.hpp"
#include "support.hpp"

namespace velmor::jt {
namespace {

using Kind = json::Error::Kind;

TEST(JsonReader, MalformedTextMessagesWithPositions) {
    struct Case {
        std::string text;
        Kind kind;
        const char* path;
        const char* located;
    };
    // Columns count bytes from 1, and a failure at the end of input gives the number of bytes read
    // on that line. In the row ending "b" 2, two spaces, the quoted key and a space fill columns 1
    // to 6, so the 2 is at column 7. The path gains a key before its colon is checked, but gains
    // an index once an element starts, so [1,2,] has an empty path and [-1e999] has [0].
    for (const auto& c : std::initializer_list<Case>{
             {"", Kind::Eof, "", "EOF while parsing a value at line 1 column 0"},
             {"   ", Kind::Eof, "", "EOF while parsing a value at line 1 column 3"},
             {"x", Kind::Syntax, "", "expected value at line 1 column 1"},
             {"{\"a\":1,}", Kind::Syntax, "", "trailing comma at line 1 column 8"},
             {"[1,2,]", Kind::Syntax, "", "trailing comma at line 1 column 6"},
             {"{\"a\" 1}", Kind::Syntax, "a", "expected `:` at line 1 column 6"},
             {"{\"a\":1 \"b\":2}", Kind::Syntax, "", "expected `,` or `}` at line 1 column 8"},
             {"[1 2]", Kind::Syntax, "", "expected `,` or `]` at line 1 column 4"},
             {"{1:2}", Kind::Syntax, "", "key must be a string at line 1 column 2"},
             {"{,}", Kind::Syntax, "", "key must be a string at line 1 column 2"},
             {"{\"a\":1", Kind::Eof, "", "EOF while parsing an object at line 1 column 6"},
             {"{\"a\":{\"b\":[1,", Kind::Eof, "a.b", "EOF while parsing a value at line 1 column 13"},
             {"[1,2", Kind::Eof, "", "EOF while parsing a list at line 1 column 4"},
             {"\"abc", Kind::Eof, "", "EOF while parsing a string at line 1 column 4"},
             {"nul", Kind::Eof, "", "EOF while parsing a value at line 1 column 3"},
             {"nulx", Kind::Syntax, "", "expected ident at line 1 column 4"},
             {"\"a\\qb\"", Kind::Syntax, "", "invalid escape at line 1 column 4"},
             {"\"\\u12g4\"", Kind::Syntax, "", "invalid escape at line 1 column 7"},
             {"\"a\x01\"", Kind::Syntax, "",
              "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
             {"\"\xff\"", Kind::Syntax, "", "invalid unicode code point at line 1 column 3"},
             {"\"\xed\xa0\x80\"", Kind::Syntax, "", "invalid unicode code point at line 1 column 5"},
             {"\"\\ud800\"", Kind::Syntax, "", "unexpected end of hex escape at line 1 column 8"},
             {"\"\\udc00\"", Kind::Syntax, "", "lone leading surrogate in hex escape at line 1 column 7"},
             {"\"\\ud800\\u0041\"", Kind::Syntax, "", "lone leading surrogate in hex escape at line 1 column 13"},
             {"01", Kind::Syntax, "", "invalid number at line 1 column 2"},
             {"-x", Kind::Syntax, "", "invalid number at line 1 column 2"},
             {"1.x", Kind::Syntax, "", "invalid number at line 1 column 3"},
             {"1e+", Kind::Eof, "", "EOF while parsing a value at line 1 column 3"},
             {"1e400", Kind::Syntax, "", "number out of range at line 1 column 5"},
             {"[-1e999]", Kind::Syntax, "[0]", "number out of range at line 1 column 7"},
             {"{} x", Kind::Syntax, "", "trailing characters at line 1 column 4"},
             {"{\n  \"a\": 1,\n  \"b\" 2\n}", Kind::Syntax, "b", "expected `:` at line 3 column 7"},
             {"{\"list\":[{\"k\":tru}]}", Kind::Syntax, "list[0].k", "expected ident at line 1 column 18"},
         }) {
        auto e = read_error<boost::json::value>(c.text);
        EXPECT_EQ(e.located(), c.located) << c.text;
        EXPECT_EQ(e.path, c.path) << c.text;
        EXPECT_EQ(e.kind, c.kind) << c.text;
        // Input that ends too early has its own kind, Eof, yet still counts as a syntax error.
        EXPECT_TRUE(e.is_syntax()) << c.text;
        EXPECT_STREQ(e.what(), c.located);
    }
}

TEST(JsonReader, RecursionLimitIs128) {
    // 127 open brackets pass and the 128th is refused at its own column, before any closing
    // bracket is read.
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_NO_THROW(json::parse(ok));
    std::string deep = std::string(128, '[') + std::string(128, ']');
    auto e = error_of([&] { json::parse(deep); });
    EXPECT_EQ(e.message, "recursion limit exceeded");
    EXPECT_EQ(e.column, 128u);
    // Skipped values and records obey the same limit.
    auto skipped = read_error<Config>("{\"x\":" + deep + "}");
    // Config has no field x, so its value is skipped rather than stored, yet the path still names
    // the key.
    EXPECT_EQ(skipped.message, "recursion limit exceeded");
    EXPECT_EQ(skipped.path, "x");
}

TEST(JsonReader, FreeFormNumbersAndDuplicates) {
    // A whole number stays an integer while it fits 64 bits: c is 2^64-1 and stays unsigned, but d
    // is one more and becomes a double, as does h, one below the smallest int64. A fraction or
    // exponent gives a double, and so does -0, since an integer would lose the sign.
    auto v = json::parse(R"({"a":1,"b":-1,"c":18446744073709551615,"d":18446744073709551616,"e":1.0,"f":-0,)"
                         R"("g":1e2,"h":-9223372036854775809,"a":2,"s":"\u00e9\ud83c\udfac\/"})");
    const auto& o = v.as_object();
    EXPECT_EQ(o.at("a"), boost::json::value(2));  // the last of a repeated key wins
    EXPECT_TRUE(o.at("b").is_int64());
    EXPECT_TRUE(o.at("c").is_uint64());
    EXPECT_TRUE(o.at("d").is_double());
    EXPECT_TRUE(o.at("e").is_double());
    EXPECT_TRUE(o.at("f").is_double());
    // -0.0 compares equal to 0.0, so the sign bit has to be checked directly.
    EXPECT_TRUE(std::signbit(o.at("f").as_double()));
    EXPECT_EQ(o.at("g").as_double(), 100.0);
    EXPECT_TRUE(o.at("h").is_double());
    EXPECT_EQ(o.at("s").as_string(), "é🎬/");
    // Whole doubles keep a .0 in the output, so 1.0 does not come back as an integer.
    EXPECT_EQ(json::write(v),
              R"({"a":2,"b":-1,"c":18446744073709551615,"d":1.8446744073709552e19,"e":1.0,"f":-0.0,)"
              R"("g":100.0,"h":-9.223372036854776e18,"s":"é🎬/"})");
    // A number too small for a double becomes zero, unlike 1e400, which is an error.
    EXPECT_EQ(json::parse("1e-400").as_double(), 0.0);
}

}  // namespace
}  // namespace velmor::jt
