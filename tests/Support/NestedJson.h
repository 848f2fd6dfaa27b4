#pragma once

#include <cstddef>
#include <string>
#include <utility>

#include "Platform/Json/Json.h"

namespace vorli::test {

// Arrays inside arrays, `levels` deep, built without recursion; the library drops them without
// recursion too. Never copy, compare or print one that is deep: those recurse.
inline platform::json::Value nestedArrays(std::size_t levels) {
    platform::json::Value value = platform::json::Value::array();
    for (std::size_t level = 1; level < levels; ++level) {
        platform::json::Value outer = platform::json::Value::array();
        outer.push_back(std::move(value));
        value = std::move(outer);
    }
    return value;
}

// The same as JSON text.
inline std::string nestedArraysText(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

}  // namespace vorli::test
