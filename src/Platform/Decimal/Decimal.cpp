/*
 * Reads plain decimal text into a sign, a digit string and an exponent, and writes it back without
 * any floating point. Parsing joins the digits from both sides of the point, then strips the zeros
 * at both ends; the defaulted equality relies on that. description puts the point back from the
 * exponent.
 */
#include "Platform/Decimal/Decimal.h"

#include <cstddef>
#include <limits>

namespace vorli::platform::decimal {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Decimal> Decimal::parse(std::string_view text) {
    Decimal value;
    std::size_t at = 0;
    if (at < text.size() && text[at] == '-') {
        value.negative_ = true;
        ++at;
    }
    std::string digits;
    std::size_t fractionDigits = 0;
    while (at < text.size() && isDigit(text[at])) {
        digits += text[at++];
    }
    if (at < text.size() && text[at] == '.') {
        ++at;
        while (at < text.size() && isDigit(text[at])) {
            digits += text[at++];
            ++fractionDigits;
        }
    }
    if (at != text.size() || digits.empty()) return std::nullopt;
    // Only a text of more than two billion digits could take the exponent out of int's range.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return std::nullopt;

    int exponent = -static_cast<int>(fractionDigits);
    const std::size_t firstNonZero = digits.find_first_not_of('0');
    // A fresh value drops the sign and the scale, so "-0.00" equals "0".
    if (firstNonZero == std::string::npos) return Decimal();
    digits.erase(0, firstNonZero);
    const std::size_t lastNonZero = digits.find_last_not_of('0');
    // Each trailing zero removed raises the exponent by one: 12.50 starts as 1250 and -2 and
    // becomes 125 and -1, the same as 12.5.
    exponent += static_cast<int>(digits.size() - 1 - lastNonZero);
    digits.erase(lastNonZero + 1);
    value.digits_ = std::move(digits);
    value.exponent_ = exponent;
    return value;
}

std::string Decimal::description() const {
    if (digits_.empty()) return "0";
    std::string text = negative_ ? "-" : "";
    if (exponent_ >= 0) {
        text += digits_;
        text.append(static_cast<std::size_t>(exponent_), '0');
        return text;
    }
    const std::size_t fraction = static_cast<std::size_t>(-static_cast<long long>(exponent_));
    // Digits 5 with exponent -2 need one filling zero and give 0.05; digits 125 with -1 are split
    // in the other branch into 12.5.
    if (fraction >= digits_.size()) {
        text += "0.";
        text.append(fraction - digits_.size(), '0');
        text += digits_;
    } else {
        text += digits_.substr(0, digits_.size() - fraction);
        text += '.';
        text += digits_.substr(digits_.size() - fraction);
    }
    return text;
}

}  // namespace vorli::platform::decimal
