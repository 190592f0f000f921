/*
 * Turns URL query strings into the Query record with json::from_query. Bad input must throw a data
 * error whose line stays 0, as a query has no line to point at. Good input is percent-decoded
 * first, then parsed by the type of each field.
 */
#include <gtest/gtest.h>

#include "records.hpp"
#include "support.hpp"

namespace velmor::jt {
namespace {

TEST(JsonQuery, RefusesWithTheTextParsersMessages) {
    struct Case {
        const char* query;
        const char* message;
    };
    // A bare + decodes to a space, so since=+ fails as a bad digit. 18446744073709551616 is 2^64,
    // one past the largest value since can hold.
    for (auto [query, message] : std::initializer_list<Case>{
             {"since=-1&name=x", "invalid digit found in string"},
             {"since=abc&name=x", "invalid digit found in string"},
             {"since=+&name=x", "invalid digit found in string"},
             {"since=&name=x", "cannot parse integer from empty string"},
             {"since=5&since=6&name=x", "duplicate field `since`"},
             {"since=5", "missing field `name`"},
             {"name=x&since=18446744073709551616", "number too large to fit in target type"},
             {"name=x&n=-2147483649", "number too small to fit in target type"},
             {"name=x&n=2147483648", "number too large to fit in target type"},
             {"name=x&ratio=abc", "invalid float literal"},
             {"name=x&ratio=1e", "invalid float literal"},
             {"name=x&ratio=", "cannot parse float from empty string"},
             {"name=x&flag=yes", "provided string was not `true` or `false`"},
             {"name=x&mode=quick", "unknown variant `quick`, expected `fast` or `slow`"},
         }) {
        auto e = error_of([&] { json::from_query<Query>(query); });
        EXPECT_EQ(e.message, message) << query;
        EXPECT_EQ(e.line, 0u) << query;
        EXPECT_TRUE(e.is_data()) << query;
    }
}

TEST(JsonQuery, DecodesAndParsesScalars) {
    // %zz is not valid hex and stays as written, and the unknown key zzz is ignored.
    auto q = json::from_query<Query>("name=a%20b+c%E4%B8%AD%zz&since=0&ratio=.5&flag=false&n=-7&mode=careful&zzz=1");
    EXPECT_EQ(q.name, "a b c中%zz");
    EXPECT_EQ(q.since, 0u);
    EXPECT_EQ(q.ratio, 0.5);
    EXPECT_EQ(q.flag, false);
    EXPECT_EQ(q.n, -7);
    EXPECT_EQ(q.mode, Mode::Slow);

    // A key without = reads as an empty string, the empty part between && is skipped, and %2B3
    // becomes +3, whose sign is accepted.
    auto bare = json::from_query<Query>("name&&since=%2B3");
    EXPECT_EQ(bare.name, "");
    EXPECT_EQ(bare.since, 3u);
    EXPECT_FALSE(bare.ratio.has_value());
    EXPECT_EQ(json::from_query<Query>("name=%FF").name, "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace velmor::jt
