#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "Platform/Json/Json.h"

// Enumerations of the task engine whose only text form is a raw value (mostly a Chinese
// display label). Each one gives RawValueTable<E> a table of its cases in declaration order;
// the case names themselves are never read or shown.
namespace vorli {

template <typename E>
struct RawValueTable;  // static constexpr std::array<std::pair<E, std::string_view>, N> cases;
                       // static constexpr bool listsAllCases;

template <typename E>
std::string_view rawValue(E value) {
    for (const auto& [candidate, text] : RawValueTable<E>::cases) {
        if (candidate == value) return text;
    }
    return {};
}

// The case whose raw value is exactly the text: no trimming, no case folding.
template <typename E>
std::optional<E> fromRawValue(std::string_view text) {
    for (const auto& [candidate, raw] : RawValueTable<E>::cases) {
        if (raw == text) return candidate;
    }
    return std::nullopt;
}

// Every case in declaration order, for the enumerations that offer the list.
template <typename E>
    requires RawValueTable<E>::listsAllCases
constexpr auto allCases() {
    constexpr auto& table = RawValueTable<E>::cases;
    std::array<E, table.size()> cases{};
    for (std::size_t i = 0; i < table.size(); ++i) cases[i] = table[i].first;
    return cases;
}

// Coded as one JSON string, the raw value.
template <typename E>
nlohmann::json encodeRawValue(E value) {
    return nlohmann::json(std::string(rawValue(value)));
}

// Throws platform::json::JsonError for anything but a string that is one of the raw values.
template <typename E>
E decodeRawValue(const nlohmann::json& value) {
    if (!value.is_string()) throw platform::json::JsonError("an enumeration value is not a string");
    if (auto decoded = fromRawValue<E>(value.get_ref<const std::string&>())) return *decoded;
    throw platform::json::JsonError("\"" + value.get<std::string>() + "\" is not a value of the enumeration");
}

}  // namespace vorli
