#include "Platform/Json/Json.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace vorli::platform::json {

namespace {

// The deepest nesting of brackets and braces outside strings, counted on the text itself. For
// text that is not JSON the count means nothing, and the parser refuses it anyway.
bool textNestsDeeperThan(std::string_view text, std::size_t levels) {
    std::size_t depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\') {
                ++i;
            } else if (c == '"') {
                inString = false;
            }
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > levels) return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

}  // namespace

Value parse(std::string_view text, ReadingOptions options) {
    if (options.maximumNesting && textNestsDeeperThan(text, *options.maximumNesting)) {
        throw JsonError("JSON text nests deeper than " + std::to_string(*options.maximumNesting) + " levels");
    }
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

bool nestsDeeperThan(const Value& value, std::size_t levels) {
    // The containers still to look into, each with its own level.
    std::vector<std::pair<const Value*, std::size_t>> pending;
    if (value.is_structured()) pending.emplace_back(&value, 1);
    while (!pending.empty()) {
        const auto [container, level] = pending.back();
        pending.pop_back();
        if (level > levels) return true;
        for (const Value& member : *container) {
            if (member.is_structured()) pending.emplace_back(&member, level + 1);
        }
    }
    return false;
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
