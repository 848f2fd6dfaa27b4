/*
 * Fixes the exact text write produces, checks that parse turns it back into an equal value, and
 * lists values that make write throw JsonWriteError. The output has no spaces, and its object keys
 * are sorted by their bytes, whatever order they were given in.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Platform/Json/JsonWriter.h"

namespace vorli::platform::json {
namespace {

TEST(JsonWriter, WritesTheDocumentedBytes) {
    struct Case {
        Value value;
        WritingOptions options;
        std::string text;
    };
    // The second flag decides whether "/" is written as "\/"; the first is true throughout these
    // tests.
    const WritingOptions slashes{true, true};
    const WritingOptions plain{true, false};
    // The control-character string is given its length, 4, because it begins with a zero byte that
    // would otherwise end it. Byte 7f stays unescaped, and 3.0 loses its fraction.
    const Case cases[] = {
        {Value::array(), plain, "[]"},
        {Value::object(), plain, "{}"},
        {Value{{"b", 1}, {"a", Value::array({true, false, nullptr})}}, plain, R"({"a":[true,false,null],"b":1})"},
        {Value("a/b"), slashes, R"("a\/b")"},
        {Value("a/b"), plain, R"("a/b")"},
        {Value("q\"b\\"), plain, R"("q\"b\\")"},
        {Value("\b\f\n\r\t"), plain, R"("\b\f\n\r\t")"},
        {Value(std::string("\x00\x01\x1f\x7f", 4)), plain, "\"\\u0000\\u0001\\u001f\x7f\""},
        {Value("中文 é 🎉 \u2028"), plain, "\"中文 é 🎉 \u2028\""},
        {Value(std::int64_t{-9223372036854775807 - 1}), plain, "-9223372036854775808"},
        {Value(std::uint64_t{18446744073709551615u}), plain, "18446744073709551615"},
        {Value(0.82), plain, "0.82"},
        {Value(3.0), plain, "3"},
        {Value(-0.5), plain, "-0.5"},
        // Keys compare by their bytes: upper case before lower case, ASCII before the rest.
        {Value{{"é", 1}, {"b", 2}, {"B", 3}, {"a_b", 4}}, plain, R"({"B":3,"a_b":4,"b":2,"é":1})"},
    };
    for (const auto& c : cases) EXPECT_EQ(write(c.value, c.options), c.text) << c.text;
}

TEST(JsonWriter, ReadsBackWhatItWrote) {
    const Value value = {{"text", "a/\"\n\u0001中"}, {"n", -3}, {"list", Value::array({1.5, "x"})}};
    // "\/" and "/" denote the same character, so both settings must read back alike.
    for (const bool escape : {true, false}) EXPECT_EQ(parse(write(value, {true, escape})), value);
}

// Bad UTF-8 is refused in keys as well as in texts.
TEST(JsonWriter, RefusesWhatJsonCannotHold) {
    EXPECT_THROW(write(Value(std::string("\xff"))), JsonWriteError);
    EXPECT_THROW(write(Value(std::string("\xc0\xaf"))), JsonWriteError);     // overlong "/"
    EXPECT_THROW(write(Value(std::string("\xed\xa0\x80"))), JsonWriteError); // surrogate
    EXPECT_THROW(write(Value{{std::string("k\xe4"), 1}}), JsonWriteError);   // cut-off key
    // JSON has no notation for infinity or NaN, so write throws instead of substituting another
    // value.
    EXPECT_THROW(write(Value(std::numeric_limits<double>::infinity())), JsonWriteError);
    EXPECT_THROW(write(Value(std::nan(""))), JsonWriteError);
}

}  // namespace
}  // namespace vorli::platform::json
