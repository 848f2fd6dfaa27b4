#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>

#include <nlohmann/json.hpp>

// JSON values as the platform's JSON reader gives them.
namespace vorli::platform::json {

using Value = nlohmann::json;

// A text the reader refuses: not JSON, not UTF-8, or (without fragments allowed) a top
// level that is neither an object nor an array.
class JsonError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct ReadingOptions {
    bool fragmentsAllowed = false;
    // Text whose arrays and objects nest deeper than this is refused before it is parsed.
    std::optional<std::size_t> maximumNesting = std::nullopt;
};

// Parses UTF-8 JSON text. Duplicate keys keep the last value.
Value parse(std::string_view text, ReadingOptions options = {});

// Whether arrays and objects in the value nest more than `levels` deep (a text or a number is 0
// levels, [] and {} are 1, [[1]] is 2). Looks at every container once, without recursion, so
// a value of any depth can be measured before anything recursive (a copy, a comparison, a
// writer) touches it.
bool nestsDeeperThan(const Value& value, std::size_t levels);

// Number readers with the platform number object's semantics: a boolean is 1 or 0,
// a fraction is dropped toward zero, a double out of range saturates, NaN is 0.
// Anything that is not a number or a boolean gives no value.
std::optional<std::int64_t> int64Value(const Value& value);
std::optional<double> doubleValue(const Value& value);

}  // namespace vorli::platform::json
