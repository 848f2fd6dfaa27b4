/*
 * Checks that UTF-8 validation rejects overlong forms, surrogates, values above U+10FFFF and
 * cut-off or stray bytes, and that a sequence length is given only at a lead byte.
 */
#include <gtest/gtest.h>

#include "Platform/Text/Text.h"

namespace vorli::platform::text {
namespace {

TEST(TextUtf8, AcceptsOnlyWellFormedSequences) {
    struct Case {
        std::string text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"ascii", true},
        {"中文 é 🎉", true},
        {std::string("a\0b", 3), true},
        {"\x7f", true},
        {"\xf4\x8f\xbf\xbf", true},    // U+10FFFF
        {"\x80", false},               // stray continuation byte
        {"\xc0\xaf", false},           // overlong "/"
        {"\xe0\x80\xaf", false},       // overlong "/"
        {"\xed\xa0\x80", false},       // surrogate
        {"\xf4\x90\x80\x80", false},   // above U+10FFFF
        {"\xe4\xb8", false},           // cut off
        {"ok\xff", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isValidUTF8(c.text), c.valid) << testing::PrintToString(c.text);
    EXPECT_EQ(utf8SequenceLength("中", 0), 3u);
    // Index 1 is a continuation byte in the middle of the character, where no sequence starts, so
    // the length is 0.
    EXPECT_EQ(utf8SequenceLength("中", 1), 0u);
}

}  // namespace
}  // namespace vorli::platform::text
