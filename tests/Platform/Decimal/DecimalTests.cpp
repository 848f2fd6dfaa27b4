/*
 * Puts texts through Decimal::parse and checks which are refused, that description() gives one
 * spelling per number, and that equality goes by number, so "12.5" equals "12.50" while "1200"
 * differs from "12".
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "Platform/Decimal/Decimal.h"

namespace vorli::platform::decimal {
namespace {

TEST(DecimalValue, ParsesPlainTextAndComparesByNumber) {
    struct Case {
        const char* text;
        std::optional<std::string> description;
    };
    // The 39-digit text must come back digit for digit, which a double with its roughly 17
    // significant digits could not do. The last refused text is a full-width digit one, not the
    // ASCII one.
    const Case cases[] = {
        {"12.5", "12.5"},  {"12.50", "12.5"}, {"012.500", "12.5"}, {"-3", "-3"},
        {"0", "0"},        {"-0.00", "0"},    {"0.05", "0.05"},    {".5", "0.5"},
        {"5.", "5"},       {"1200", "1200"},  {"12345678901234567890123456789012345678.9", "12345678901234567890123456789012345678.9"},
        {"", std::nullopt}, {"-", std::nullopt}, {".", std::nullopt}, {"1e3", std::nullopt},
        {" 1", std::nullopt}, {"1,5", std::nullopt}, {"+1", std::nullopt}, {"１", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto value = Decimal::parse(c.text);
        ASSERT_EQ(value.has_value(), c.description.has_value());
        if (!value) continue;
        EXPECT_EQ(value->description(), *c.description);
        // Round trip: "012.500" is described as "12.5", which must parse to the same value.
        EXPECT_EQ(Decimal::parse(value->description()), value);
    }
    EXPECT_EQ(Decimal::parse("12.5"), Decimal::parse("12.50"));
    EXPECT_EQ(Decimal::parse("0"), Decimal::parse("-0"));
    EXPECT_NE(Decimal::parse("12.5"), Decimal::parse("125"));
    EXPECT_NE(Decimal::parse("1200"), Decimal::parse("12"));
    EXPECT_NE(Decimal::parse("-1"), Decimal::parse("1"));
}

}  // namespace
}  // namespace vorli::platform::decimal
