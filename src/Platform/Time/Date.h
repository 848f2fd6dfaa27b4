#pragma once

#include <compare>

namespace vorli::platform::time {

// A point in time as the platform keeps it: seconds, with fraction, since the reference date
// 2001-01-01T00:00:00Z. Keeping that very number (not seconds since 1970) lets a date coded
// in the platform coder's default form read back as exactly the same instant.
class Date {
public:
    // Seconds from 1970-01-01T00:00:00Z to the reference date.
    static constexpr double kReferenceDateSince1970 = 978307200.0;

    constexpr Date() = default;

    static constexpr Date fromTimeIntervalSinceReferenceDate(double seconds) { return Date(seconds); }
    static constexpr Date fromTimeIntervalSince1970(double seconds) {
        return Date(seconds - kReferenceDateSince1970);
    }

    constexpr double timeIntervalSinceReferenceDate() const { return sinceReferenceDate_; }
    constexpr double timeIntervalSince1970() const { return sinceReferenceDate_ + kReferenceDateSince1970; }

    constexpr auto operator<=>(const Date&) const = default;

private:
    constexpr explicit Date(double sinceReferenceDate) : sinceReferenceDate_(sinceReferenceDate) {}

    double sinceReferenceDate_ = 0;
};

}  // namespace vorli::platform::time
