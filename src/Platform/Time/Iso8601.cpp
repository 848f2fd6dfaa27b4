/*
 * Converts between Date and internet date-time text by way of whole days counted from 1970.
 * Parsing reads the fields from left to right at one shared position, which digits and literal
 * advance, then checks their ranges and folds days, time of day and offset into seconds.
 * Formatting goes the other way, splitting seconds into days and time of day, and writes the
 * result in UTC with a Z.
 */
#include "Platform/Time/Iso8601.h"

#include <cmath>
#include <cstdint>
#include <cstdio>

namespace vorli::platform::time {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil).
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Years are counted from March here, which puts the leap day at the very end; January and
    // February belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Integer division truncates toward zero, so negative years are shifted to round down: year -1
    // gives era -1 and yearOfEra 399, never a negative value.
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const auto yearOfEra = static_cast<unsigned>(year - era * 400);
    // March is month 0: 1 March gives day 0, and 1 January gives (153 * 10 + 2) / 5 = 306.
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The inverse of daysFromCivil, with the same eras of 146097 days and years that start in March.
Civil civilFromDays(std::int64_t days) {
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto dayOfEra = static_cast<unsigned>(days - era * 146097);
    // Leap days are taken out before the division, so that the last day of a leap year stays in
    // it: day 1460 gives 1459 / 365 = 3, not 4.
    const unsigned yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const unsigned dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const unsigned mp = (5 * dayOfYear + 2) / 153;
    const unsigned day = dayOfYear - (153 * mp + 2) / 5 + 1;
    // mp counts from March, so 10 and 11 are January and February, whose year is raised by one
    // below.
    const unsigned month = mp < 10 ? mp + 3 : mp - 9;
    return {static_cast<std::int64_t>(yearOfEra) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool isLeapYear(std::int64_t year) {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// The month must be 1 to 12, since it indexes the table; the parser tests that earlier in the same
// condition.
unsigned daysInMonth(std::int64_t year, unsigned month) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads exactly `count` ASCII digits at `position`, advancing it.
bool digits(std::string_view text, std::size_t& position, std::size_t count, unsigned& value) {
    // The subtraction cannot wrap, because position never passes the end of the text. On failure
    // position stays where it was.
    if (text.size() - position < count) {
        return false;
    }
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const char c = text[position + i];
        if (c < '0' || c > '9') {
            return false;
        }
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    position += count;
    return true;
}

bool literal(std::string_view text, std::size_t& position, char expected) {
    if (position >= text.size() || text[position] != expected) {
        return false;
    }
    ++position;
    return true;
}

}  // namespace

std::optional<Date> parseInternetDateTime(std::string_view text, FractionalSeconds fractional) {
    std::size_t at = 0;
    unsigned year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!digits(text, at, 4, year) || !literal(text, at, '-') || !digits(text, at, 2, month) ||
        !literal(text, at, '-') || !digits(text, at, 2, day) || !literal(text, at, 'T') ||
        !digits(text, at, 2, hour) || !literal(text, at, ':') || !digits(text, at, 2, minute) ||
        !literal(text, at, ':') || !digits(text, at, 2, second)) {
        return std::nullopt;
    }
    // The month is tested before daysInMonth uses it. A second of 60 is refused, so leap seconds
    // do not parse.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return std::nullopt;
    }

    double fraction = 0;
    const bool hasFraction = at < text.size() && text[at] == '.';
    // The text must agree with the mode both ways: a fraction is refused when not asked for, and
    // its absence is refused when it is.
    if (hasFraction != (fractional == FractionalSeconds::with)) {
        return std::nullopt;
    }
    if (hasFraction) {
        ++at;
        double scale = 0.1;
        const std::size_t first = at;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            fraction += (text[at] - '0') * scale;
            scale /= 10;
            ++at;
        }
        if (at == first) {
            return std::nullopt;
        }
    }

    std::int64_t offsetSeconds = 0;
    if (literal(text, at, 'Z')) {
        // UTC
    } else if (at < text.size() && (text[at] == '+' || text[at] == '-')) {
        const bool negative = text[at] == '-';
        ++at;
        unsigned offsetHours = 0, offsetMinutes = 0;
        if (!digits(text, at, 2, offsetHours) || !literal(text, at, ':') || !digits(text, at, 2, offsetMinutes) ||
            offsetHours > 23 || offsetMinutes > 59) {
            return std::nullopt;
        }
        // The offset is subtracted below to reach UTC: 08:00:00+08:00 becomes 00:00:00Z.
        offsetSeconds = static_cast<std::int64_t>(offsetHours) * 3600 + static_cast<std::int64_t>(offsetMinutes) * 60;
        if (negative) {
            offsetSeconds = -offsetSeconds;
        }
    } else {
        return std::nullopt;
    }
    if (at != text.size()) {
        return std::nullopt;
    }

    const std::int64_t wholeSince1970 =
        daysFromCivil(year, month, day) * 86400 + std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + second - offsetSeconds;
    // Whole seconds are moved to the reference date before the fraction is added, so that
    // the fraction keeps every bit the double can give it.
    const auto sinceReference = static_cast<double>(wholeSince1970 - static_cast<std::int64_t>(Date::kReferenceDateSince1970));
    return Date::fromTimeIntervalSinceReferenceDate(sinceReference + fraction);
}

std::string formatInternetDateTime(Date date, FractionalSeconds fractional) {
    const double sinceReference = date.timeIntervalSinceReferenceDate();
    std::int64_t wholeSinceReference = 0;
    unsigned milliseconds = 0;
    if (fractional == FractionalSeconds::with) {
        // Rounding to milliseconds before the split lets a carry reach the seconds: 1.9996 becomes
        // 2000 ms, written as second 2 and .000 rather than a fraction of 1000.
        const auto totalMilliseconds = static_cast<std::int64_t>(std::llround(sinceReference * 1000));
        wholeSinceReference = totalMilliseconds / 1000;
        std::int64_t rest = totalMilliseconds % 1000;
        // Before the reference date the remainder is negative and borrows a second: -0.25 gives
        // -250 ms, which becomes second -1 and 750 ms.
        if (rest < 0) {
            rest += 1000;
            wholeSinceReference -= 1;
        }
        milliseconds = static_cast<unsigned>(rest);
    } else {
        // Rounds down rather than toward zero, so -0.5 falls in second -1, the one that contains
        // it.
        wholeSinceReference = static_cast<std::int64_t>(std::floor(sinceReference));
    }
    const std::int64_t since1970 = wholeSinceReference + static_cast<std::int64_t>(Date::kReferenceDateSince1970);
    std::int64_t days = since1970 / 86400;
    std::int64_t secondsOfDay = since1970 % 86400;
    // The same borrow for instants before 1970: -1 becomes second 86399 of day -1, which is
    // 23:59:59 on 1969-12-31.
    if (secondsOfDay < 0) {
        secondsOfDay += 86400;
        days -= 1;
    }
    const Civil civil = civilFromDays(days);
    char buffer[48];
    const auto hour = static_cast<int>(secondsOfDay / 3600);
    const auto minute = static_cast<int>(secondsOfDay / 60 % 60);
    const auto second = static_cast<int>(secondsOfDay % 60);
    if (fractional == FractionalSeconds::with) {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d.%03uZ", static_cast<long long>(civil.year),
                      civil.month, civil.day, hour, minute, second, milliseconds);
    } else {
        std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02dZ", static_cast<long long>(civil.year),
                      civil.month, civil.day, hour, minute, second);
    }
    return buffer;
}

}  // namespace vorli::platform::time
