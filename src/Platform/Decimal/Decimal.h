#pragma once

#include <optional>
#include <string>
#include <string_view>

// A base-10 number as the platform's decimal type keeps it: amounts stay exactly as written,
// and values compare by number, so 12.5 equals 12.50.
namespace vorli::platform::decimal {

class Decimal {
public:
    // Zero.
    Decimal() = default;

    // Plain decimal text: an optional "-", digits, optionally "." and more digits ("12.50",
    // "-3", "0.5"); at least one digit, no blanks, no exponent. Nothing for any other text.
    static std::optional<Decimal> parse(std::string_view text);

    // The shortest plain text of the value ("12.5", "-3", "0"), which parse reads back as the
    // same value.
    std::string description() const;

    friend bool operator==(const Decimal&, const Decimal&) = default;

private:
    // Kept normalised so that equal values have equal parts: no leading or trailing zero in
    // `digits`, zero as empty digits that is never negative.
    bool negative_ = false;
    std::string digits_;
    int exponent_ = 0;  // value = digits × 10^exponent
};

}  // namespace vorli::platform::decimal
