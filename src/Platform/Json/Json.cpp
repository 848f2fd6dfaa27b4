#include "Platform/Json/Json.h"

#include <cmath>
#include <limits>

namespace vorli::platform::json {

Value parse(std::string_view text, ReadingOptions options) {
    Value value;
    try {
        // Comments are not JSON; the reader refuses them like any other stray text.
        value = Value::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true,
                             /*ignore_comments=*/false);
    } catch (const Value::exception& error) {
        throw JsonError(error.what());
    }
    // nlohmann assigns every member in turn, so a repeated key already ends with its last value.
    if (!options.fragmentsAllowed && !value.is_object() && !value.is_array()) {
        throw JsonError("JSON text did not start with an array or an object and fragments are not allowed");
    }
    return value;
}

std::optional<std::int64_t> int64Value(const Value& value) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        return unsignedValue > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int64_t>(unsignedValue);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isnan(number)) return 0;
        // 2^63 is the first double past INT64_MAX; -2^63 itself is still in range.
        if (number >= 0x1p63) return kMax;
        if (number < -0x1p63) return kMin;
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::optional<double> doubleValue(const Value& value) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (value.is_number()) return value.get<double>();
    return std::nullopt;
}

}  // namespace vorli::platform::json
