/*
 * Pins the exact text json::write and json::write_pretty produce for numbers, strings, records and
 * free-form objects. Number and string cases are also read back, so a change of format has to keep
 * the value as well as the text. Records come out in declared field order, while free-form objects
 * are sorted by key.
 */
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "records.hpp"
#include "support.hpp"

namespace velmor::jt {
namespace {

TEST(JsonWriter, DoublesInShortestRoundTripForm) {
    struct Case {
        double value;
        const char* text;
    };
    // The table brackets the switches in notation: 1e15 is written out with a trailing .0 but 1e16
    // takes an exponent, and 1e-5 is written out but 1e-6 is not. 9007199254740993 has no double
    // of its own, so the literal already holds ...992 before it is written.
    for (auto [value, text] : std::initializer_list<Case>{
             {0.7, "0.7"},
             {30.0, "30.0"},
             {1.0, "1.0"},
             {-2.5, "-2.5"},
             {0.0, "0.0"},
             {-0.0, "-0.0"},
             {1e21, "1e21"},
             {1.5e-7, "1.5e-7"},
             {0.0001, "0.0001"},
             {1e-5, "0.00001"},
             {1e-6, "1e-6"},
             {1e16, "1e16"},
             {1e15, "1000000000000000.0"},
             {1.2345678901234568e20, "1.2345678901234568e20"},
             {123.456, "123.456"},
             {9007199254740993.0, "9007199254740992.0"},
             {5e-324, "5e-324"},
             {1.7976931348623157e308, "1.7976931348623157e308"},
             {0.30000000000000004, "0.30000000000000004"},
         }) {
        EXPECT_EQ(json::write(value), text) << text;
        // Equality treats -0.0 and 0.0 as the same, so the sign of zero is held by the text check
        // above.
        EXPECT_EQ(json::read<double>(json::write(value)), value) << text;
    }
}

TEST(JsonWriter, FloatsInTheirOwnShortestForm) {
    // Widened to double, 0.1f would need many more digits; the short text shows that float has its
    // own path.
    EXPECT_EQ(json::write(0.1f), "0.1");
    EXPECT_EQ(json::write(1.5f), "1.5");
    EXPECT_EQ(json::write(16777216.0f), "16777216.0");
}

TEST(JsonWriter, IntegersForFloatFieldsWriteAsFloats) {
    // The two 64-bit values are the extremes of their types and would lose digits if they passed
    // through a double. Keys left out of the input come back as 0.
    auto w = json::read<Widths>(R"({"f64": 3, "f32": 2, "u64": 18446744073709551615, "i64": -9223372036854775808})");
    EXPECT_EQ(json::write(w),
              R"({"u8":0,"i16":0,"u32":0,"i32":0,"i64":-9223372036854775808,"u64":18446744073709551615,)"
              R"("f64":3.0,"f32":2.0})");
}

TEST(JsonWriter, NanAndInfinityAreRefused) {
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        auto e = error_of([&] { json::write(v); });
        EXPECT_EQ(e.message, "float is NaN or infinite");
        EXPECT_FALSE(e.is_syntax());
    }
    // A double held inside a free-form value meets the same refusal as a plain one.
    EXPECT_THROW(json::write(boost::json::value(std::nan(""))), json::Error);
}

TEST(JsonWriter, FieldsMarkedNonFiniteAsNullWriteNullInstead) {
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(json::write(Angles{std::nan(""), -inf, std::nullopt}), R"({"h":null,"v":null,"strict":null})");
    // An absent v is left out, whereas a non-finite v above became null; an absent strict is
    // written as null.
    EXPECT_EQ(json::write(Angles{30, std::nullopt, 1}), R"({"h":30.0,"strict":1.0})");
    // Unmarked fields keep refusing.
    EXPECT_THROW(json::write(Angles{0, 1, inf}), json::Error);
}

TEST(JsonWriter, StringsEscapeOnlyWhatJsonNeeds) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The control-character case passes its length, 3, because its first byte is NUL and would end
    // a C string. Slash, DEL and non-ASCII text pass through unescaped.
    for (const auto& [in, out] : std::initializer_list<Case>{
             {"plain", R"("plain")"},
             {"q\"b\\s", R"("q\"b\\s")"},
             {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
             {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
             {"a/b", R"("a/b")"},
             {"\x7f", "\"\x7f\""},
             {"镜头 – é", "\"镜头 – é\""},
         }) {
        EXPECT_EQ(json::write(in), out);
        EXPECT_EQ(json::read<std::string>(out), in);
    }
}

TEST(JsonWriter, PrettyLayout) {
    // The keys arrive in reverse order so that the sorted output can't come from input order.
    // Empty containers stay on one line.
    auto v = json::parse(R"({"e":{"x":null},"d":[1,2],"c":{},"b":[],"a":1})");
    EXPECT_EQ(json::write_pretty(v),
              "{\n"
              "  \"a\": 1,\n"
              "  \"b\": [],\n"
              "  \"c\": {},\n"
              "  \"d\": [\n"
              "    1,\n"
              "    2\n"
              "  ],\n"
              "  \"e\": {\n"
              "    \"x\": null\n"
              "  }\n"
              "}");
    EXPECT_EQ(json::write_pretty(boost::json::object{}), "{}");
    EXPECT_EQ(json::write_pretty(Config{}),
              "{\n  \"comfyui_url\": \"http://127.0.0.1:8188\",\n  \"comfyui_dir\": \"\",\n"
              "  \"workspace_dir\": \"\",\n  \"project_dir\": \"\",\n  \"output_dir\": \"\",\n"
              "  \"startup_script\": \"\"\n}");
}

TEST(JsonWriter, FreeFormObjectsAreSortedByKeyBytesAlsoInsideRecords) {
    // Order follows byte values, not the alphabet: B (0x42) precedes a (0x61), Z precedes z, and é
    // starts with 0xC3, so it comes last.
    boost::json::value v = {{"b", 1}, {"a", {{"z", 1}, {"Z", 2}, {"é", 3}}}, {"B", true}};
    EXPECT_EQ(json::write(v), R"({"B":true,"a":{"Z":2,"z":1,"é":3},"b":1})");
    Shot s;
    s.extra_fields["zz"] = boost::json::object{{"y", 1}, {"x", 2}};
    s.extra_fields["aa"] = 1;
    // Extra keys keep their own order; the objects inside them are sorted.
    EXPECT_EQ(json::write(s), R"({"description":"","review_rating":null,"lora_overrides":null,"zz":{"x":2,"y":1},"aa":1})");
}

}  // namespace
}  // namespace velmor::jt
