/*
 * Tests the parser and the formatter of internet date-times against known seconds since 1970, then
 * against each other. The option for fractional seconds is strict when reading: a text with a
 * fraction is refused without it, and a text without one is refused with it. When writing, the
 * same option decides between whole seconds and three decimals.
 */
#include <gtest/gtest.h>

#include <string>

#include "Platform/Time/Iso8601.h"

namespace vorli::platform::time {
namespace {

// 20802 days after 1970-01-01, plus eight hours: 20802 * 86400 + 28800 = 1797321600.
constexpr double k20261215T080000Z = 1797321600;

TEST(Iso8601, ParsesEachFormOnlyWithItsOption) {
    struct Case {
        const char* text;
        FractionalSeconds option;
        double since1970;
    };
    // An offset is subtracted from the local time to get UTC: 16:00 at +08:00 is 08:00, and 02:30
    // at -05:30 is 08:00 as well. The 2000-02-29 row holds because a century year divisible by 400
    // is a leap year, and the 1969 row covers times before 1970.
    const Case cases[] = {
        {"2026-12-15T08:00:00Z", FractionalSeconds::without, k20261215T080000Z},
        {"2026-12-15T08:00:00.123Z", FractionalSeconds::with, k20261215T080000Z + 0.123},
        {"2026-12-15T08:00:00.5Z", FractionalSeconds::with, k20261215T080000Z + 0.5},
        {"2026-12-15T08:00:00.000001Z", FractionalSeconds::with, k20261215T080000Z + 0.000001},
        {"2026-12-15T16:00:00+08:00", FractionalSeconds::without, k20261215T080000Z},
        {"2026-12-15T02:30:00-05:30", FractionalSeconds::without, k20261215T080000Z},
        {"2026-12-15T16:00:00.250+08:00", FractionalSeconds::with, k20261215T080000Z + 0.25},
        {"2026-12-15T08:00:00+00:00", FractionalSeconds::without, k20261215T080000Z},
        {"2000-02-29T23:59:59Z", FractionalSeconds::without, 951868799},
        {"2024-02-29T00:00:00Z", FractionalSeconds::without, 1709164800},
        {"1969-12-31T23:59:59Z", FractionalSeconds::without, -1},
        {"2001-01-01T00:00:00Z", FractionalSeconds::without, Date::kReferenceDateSince1970},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto date = parseInternetDateTime(c.text, c.option);
        ASSERT_TRUE(date.has_value());
        // Doubles near 1.8e9 lie about 2.4e-7 apart, so a parsed fraction cannot be compared
        // exactly; the tolerance is some four of those steps.
        EXPECT_NEAR(date->timeIntervalSince1970(), c.since1970, 1e-6);
        // The same text under the opposite option has to fail, which shows that neither option is
        // merely lenient about the fraction.
        const auto other = c.option == FractionalSeconds::with ? FractionalSeconds::without : FractionalSeconds::with;
        EXPECT_FALSE(parseInternetDateTime(c.text, other).has_value());
    }
}

TEST(Iso8601, RefusesTextsOutsideTheInternetForm) {
    const char* texts[] = {
        "",
        "2026-12-15T08:00:00",        // no time-zone designator
        "2026-12-15 08:00:00Z",       // space instead of T
        "2026-12-15t08:00:00Z",
        "2026-12-15T08:00:00z",
        "1797321600",                 // a bare number
        "2026-12-15",
        "2026-12-15T08:00Z",          // no seconds
        "26-12-15T08:00:00Z",
        "2026-1-15T08:00:00Z",
        "2026-12-15T8:00:00Z",
        "20261215T080000Z",
        "2026-13-15T08:00:00Z",
        "2026-00-15T08:00:00Z",
        "2026-12-00T08:00:00Z",
        "2026-12-32T08:00:00Z",
        "2026-02-29T08:00:00Z",       // not a leap year
        "1900-02-29T08:00:00Z",
        "2026-04-31T08:00:00Z",
        "2026-12-15T24:00:00Z",
        "2026-12-15T08:60:00Z",
        "2026-12-15T23:59:60Z",       // no leap second
        "2026-12-15T08:00:00+0800",
        "2026-12-15T08:00:00+08",
        "2026-12-15T08:00:00+24:00",
        "2026-12-15T08:00:00+08:60",
        "2026-12-15T08:00:00Z ",
        " 2026-12-15T08:00:00Z",
        "2026-12-15T08:00:00ZZ",
        "2026-12-15T08:00:00+08:00Z",
        "２０２６-12-15T08:00:00Z",    // full-width digits
    };
    // Both options are tried on each text, so a refusal cannot come from the missing or unexpected
    // fraction alone.
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseInternetDateTime(text, FractionalSeconds::without).has_value());
        EXPECT_FALSE(parseInternetDateTime(text, FractionalSeconds::with).has_value());
    }
    // Flaws in the fraction itself: no digit after the point, a letter among the digits, a comma
    // for the point, and no zone after it. Only the option that accepts a fraction is of interest
    // here.
    const char* fractionTexts[] = {"2026-12-15T08:00:00.Z", "2026-12-15T08:00:00.12a3Z", "2026-12-15T08:00:00,123Z",
                                   "2026-12-15T08:00:00.123"};
    for (const char* text : fractionTexts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parseInternetDateTime(text, FractionalSeconds::with).has_value());
    }
}

TEST(Iso8601, FormatsInUtcWithAndWithoutMilliseconds) {
    struct Case {
        double since1970;
        const char* without;
        const char* with;
    };
    // Dropping the fraction goes towards the past, not towards zero: -0.25 lies in the second that
    // starts at -1, so it reads 23:59:59, and 0.75 into that second gives .750.
    const Case cases[] = {
        {k20261215T080000Z, "2026-12-15T08:00:00Z", "2026-12-15T08:00:00.000Z"},
        {k20261215T080000Z + 0.123, "2026-12-15T08:00:00Z", "2026-12-15T08:00:00.123Z"},
        // Rounding to the millisecond carries into the next second; dropping the fraction does not.
        {k20261215T080000Z + 59.9996, "2026-12-15T08:00:59Z", "2026-12-15T08:01:00.000Z"},
        {-0.25, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.750Z"},
        {Date::kReferenceDateSince1970, "2001-01-01T00:00:00Z", "2001-01-01T00:00:00.000Z"},
        {951868799, "2000-02-29T23:59:59Z", "2000-02-29T23:59:59.000Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.without);
        const auto date = Date::fromTimeIntervalSince1970(c.since1970);
        EXPECT_EQ(formatInternetDateTime(date, FractionalSeconds::without), c.without);
        EXPECT_EQ(formatInternetDateTime(date, FractionalSeconds::with), c.with);
    }
}

TEST(Iso8601, FormattedTextReadsBackToTheSameMillisecond) {
    // Counted from 2001-01-01, which is 978307200 seconds after 1970: the sum is 1797321600.123,
    // the instant of the constant above plus 123 milliseconds. The fraction has no more than three
    // decimals, so formatting loses nothing beyond double precision.
    const auto date = Date::fromTimeIntervalSinceReferenceDate(819014400.123);
    const auto text = formatInternetDateTime(date, FractionalSeconds::with);
    const auto read = parseInternetDateTime(text, FractionalSeconds::with);
    ASSERT_TRUE(read.has_value());
    EXPECT_NEAR(read->timeIntervalSinceReferenceDate(), date.timeIntervalSinceReferenceDate(), 1e-6);
}

}  // namespace
}  // namespace vorli::platform::time
