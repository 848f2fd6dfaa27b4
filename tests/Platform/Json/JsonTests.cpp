/*
 * Pins down which texts parse accepts, how nesting depth is counted and limited, and how numbers
 * are read out of a Value. The tests are tables whose rows run under SCOPED_TRACE, so a failure
 * names its row and the remaining rows still run. Refusal arrives as a JsonError, which the loops
 * catch and turn into a test result. The number tests also feed on parse, taking element 0 of a
 * one-element array.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "Platform/Json/Json.h"
#include "Support/NestedJson.h"

using namespace vorli::platform::json;
using vorli::test::nestedArrays;
using vorli::test::nestedArraysText;

namespace {

// The ends of the int64 range, where int64Value clamps whatever lies outside.
constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
constexpr auto kMin = std::numeric_limits<std::int64_t>::min();

}  // namespace

// For a repeated key the last value wins, separately in each object: the inner "k" becomes "last"
// while the outer "k" becomes [2]. An escaped surrogate pair joins into one character, and the
// largest uint64 keeps its exact value.
TEST(JsonParse, AcceptedTexts) {
    struct Case {
        std::string text;
        // Has to be true for a text whose top level is neither an array nor an object, such as 1
        // or null.
        bool fragmentsAllowed;
        Value expected;
    };
    const Case cases[] = {
        {R"({"a":1,"b":[true,null]})", false, Value{{"a", 1}, {"b", {true, nullptr}}}},
        {" [1, 2.5, \"x\"] \n", false, Value::array({1, 2.5, "x"})},
        {"[]", false, Value::array()},
        {R"({"k":1,"k":2})", false, Value{{"k", 2}}},
        {R"({"o":{"k":"first","k":"last"},"k":[1],"k":[2]})", false, Value{{"o", {{"k", "last"}}}, {"k", {2}}}},
        {R"(["\ud83d\ude00","中文","\u00e9"])", false, Value::array({"😀", "中文", "é"})},
        {"1", true, Value(1)},
        {"\"text\"", true, Value("text")},
        {"null", true, Value(nullptr)},
        {"-0.5e1", true, Value(-5.0)},
        {"18446744073709551615", true, Value(std::uint64_t{18446744073709551615u})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            EXPECT_EQ(parse(c.text, {.fragmentsAllowed = c.fragmentsAllowed}), c.expected);
        } catch (const JsonError& error) {
            ADD_FAILURE() << error.what();
        }
    }
}

// The empty, blank and two-value rows allow fragments, so they are refused for not holding exactly
// one value. Of the UTF-8 rows, c0 af is a two-byte spelling of "/", and e4 b8 is a three-byte
// character without its last byte.
TEST(JsonParse, RefusedTexts) {
    struct Case {
        const char* name;
        std::string text;
        bool fragmentsAllowed;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"only whitespace", "  \n", true},
        {"number at top level", "1", false},
        {"string at top level", "\"s\"", false},
        {"null at top level", "null", false},
        {"trailing garbage", R"({"a":1} x)", false},
        {"two values", "{}{}", true},
        {"trailing comma", "[1,]", false},
        {"comment", "[1 /* no */]", false},
        {"single quotes", "['a']", false},
        {"unquoted key", "{a:1}", false},
        {"NaN literal", "[NaN]", false},
        {"invalid UTF-8 byte in a string", "[\"\xff\"]", false},
        {"overlong UTF-8 in a string", "[\"\xc0\xaf\"]", false},
        {"truncated UTF-8 in a string", "[\"\xe4\xb8\"]", false},
        {"lone surrogate escape", R"(["\ud800"])", false},
        {"raw control character", "[\"a\tb\"]", false},
        {"unterminated", R"({"a":)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            parse(c.text, {.fragmentsAllowed = c.fragmentsAllowed});
            // Reached only when parse returns without throwing.
            ADD_FAILURE() << "accepted";
        } catch (const JsonError& error) {
            EXPECT_NE(std::string(error.what()), "");
        }
    }
}

// A scalar has 0 levels and an empty container 1; brackets inside a text add nothing. In
// {"a":[],"b":{"c":[{}]}} the outer object is level 1, "b" 2, the array 3 and the innermost object
// 4, so the shallow "a" has no influence.
TEST(JsonNesting, CountsTheLevelsOfArraysAndObjectsWithoutRecursion) {
    struct Case {
        const char* name;
        Value value;
        std::size_t levels;
    };
    Case cases[] = {
        {"a text", Value("[[[["), 0},
        {"a number", Value(1), 0},
        {"an empty array", Value::array(), 1},
        {"an empty object", Value::object(), 1},
        {"a call with its arguments", Value{{"method", "m"}, {"args", Value::array({"a", 1})}}, 2},
        {"the deepest member decides", Value{{"a", Value::array()}, {"b", Value{{"c", Value::array({Value::object()})}}}}, 4},
        {"wide but shallow", Value::array({Value::array(), Value::array(), Value::array({1, 2, 3})}), 2},
        {"64 levels", nestedArrays(64), 64},
        {"100,000 levels", nestedArrays(100'000), 100'000},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // levels is unsigned, so 0 - 1 would wrap round to the largest size_t.
        if (c.levels > 0) {
            EXPECT_TRUE(nestsDeeperThan(c.value, c.levels - 1));
        }
        // Together with the check one level lower this fixes the exact depth: 64 levels are deeper
        // than 63 but not deeper than 64.
        EXPECT_FALSE(nestsDeeperThan(c.value, c.levels));
        EXPECT_EQ(nestsDeeperThan(c.value, 64), c.levels > 64);
    }
}

// The limit is inclusive and counts open levels, not brackets: 1 + 63 levels pass although two
// siblings of 63 stand side by side. The escape rows depend on where a string ends. After an
// escaped backslash the next quote closes it, so the 64 arrays that follow count and make 65 with
// the outer one.
TEST(JsonParse, ALimitOnNestingRefusesDeeperTextBeforeParsingIt) {
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    const Case cases[] = {
        {"as deep as allowed", nestedArraysText(64), true},
        {"one level more", nestedArraysText(65), false},
        {"100,000 levels", nestedArraysText(100'000), false},
        {"objects count as arrays do", R"({"a":{"b":{"c":[]}}})", true},
        {"brackets inside strings do not count", "[\"" + std::string(100, '[') + "\"]", true},
        {"an escaped quote does not end the string", "[\"\\\"" + std::string(100, '{') + "\"]", true},
        {"an escaped backslash does", "[\"\\\\\"," + nestedArraysText(64) + "]", false},
        {"siblings do not add up", "[" + nestedArraysText(63) + "," + nestedArraysText(63) + "]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool accepted = false;
        try {
            parse(c.text, {.maximumNesting = 64});
            // Skipped when parse throws, which leaves the flag false for the comparison after the
            // catch.
            accepted = true;
        } catch (const JsonError& error) {
            if (c.accepted) ADD_FAILURE() << error.what();
        }
        EXPECT_EQ(accepted, c.accepted);
    }
    // Without a limit the reader itself takes any depth, without recursion.
    EXPECT_NO_THROW(parse(nestedArraysText(100'000)));
}

// Fractions are cut towards zero, values out of range clamp to the nearer end, and NaN gives 0. A
// string of digits is not converted.
TEST(JsonNumbers, Int64Value) {
    struct Case {
        const char* name;
        Value value;
        // Empty means the value is no number at all, which keeps null apart from a real 0.
        std::optional<std::int64_t> expected;
    };
    // Doubles just below 2^63 are 1024 apart, so 9223372036854774784 is the last one that fits and
    // must convert exactly. 2^63 itself is one past the maximum and clamps, whereas -2^63 is
    // exactly the minimum.
    const Case cases[] = {
        {"positive integer", Value(42), 42},
        {"negative integer", Value(-42), -42},
        {"INT64_MIN", Value(kMin), kMin},
        {"unsigned INT64_MAX", Value(std::uint64_t(kMax)), kMax},
        {"unsigned past INT64_MAX", Value(std::uint64_t(kMax) + 1), kMax},
        {"UINT64_MAX", Value(std::numeric_limits<std::uint64_t>::max()), kMax},
        {"true", Value(true), 1},
        {"false", Value(false), 0},
        {"fraction", Value(2.9), 2},
        {"negative fraction", Value(-2.9), -2},
        {"negative zero", Value(-0.0), 0},
        {"largest double below 2^63", Value(9223372036854774784.0), 9223372036854774784},
        {"2^63", Value(0x1p63), kMax},
        {"-2^63", Value(-0x1p63), kMin},
        {"huge", Value(1e300), kMax},
        {"hugely negative", Value(-1e300), kMin},
        {"infinity", Value(std::numeric_limits<double>::infinity()), kMax},
        {"negative infinity", Value(-std::numeric_limits<double>::infinity()), kMin},
        {"NaN", Value(std::nan("")), 0},
        {"parsed fraction", parse("[-7.99]")[0], -7},
        {"parsed big integer", parse("[9223372036854775808]")[0], kMax},
        {"string of digits", Value("12"), std::nullopt},
        {"null", Value(nullptr), std::nullopt},
        {"array", Value::array({1}), std::nullopt},
        {"object", Value::object(), std::nullopt},
        {"discarded", Value(Value::value_t::discarded), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(int64Value(c.value), c.expected);
    }
}

TEST(JsonNumbers, DoubleValue) {
    struct Case {
        const char* name;
        Value value;
        std::optional<double> expected;
    };
    // UINT64_MAX has no exact double; the conversion and the expected literal both round to 2^64,
    // so they compare equal.
    const Case cases[] = {
        {"fraction", Value(2.5), 2.5},
        {"integer", Value(-3), -3.0},
        {"UINT64_MAX", Value(std::numeric_limits<std::uint64_t>::max()), 18446744073709551615.0},
        {"true", Value(true), 1.0},
        {"false", Value(false), 0.0},
        {"parsed exponent", parse("[1.5e-3]")[0], 0.0015},
        {"string", Value("2.5"), std::nullopt},
        {"null", Value(nullptr), std::nullopt},
        {"object", Value::object(), std::nullopt},
        {"array", Value::array(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(doubleValue(c.value), c.expected);
    }
    // Kept out of the table because NaN never equals itself. Unlike int64Value, doubleValue passes
    // it through.
    const auto nan = doubleValue(Value(std::nan("")));
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
}
