#pragma once

#include <stdexcept>
#include <string>

#include "Platform/Json/Json.h"

namespace vorli::platform::json {

// A value the writer cannot express: a string that is not valid UTF-8, or a number that is
// not finite.
class JsonWriteError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct WritingOptions {
    // Object keys in ascending bytewise order of their UTF-8 text.
    bool sortedKeys = true;
    // "/" written as "\/".
    bool escapeSlashes = true;
};

// Compact JSON text whose bytes are fixed here, not by a library default:
// - no blank or line break between tokens;
// - object keys in bytewise order (objects hold their keys sorted, so this is always so);
// - in strings: '"' as \", '\' as \\, "/" as \/ only with escapeSlashes, U+0008 \b,
//   U+000C \f, U+000A \n, U+000D \r, U+0009 \t, every other character below U+0020 as \u00XX
//   with lowercase hexadecimal digits; everything else, U+007F and all non-ASCII characters
//   included, as its own UTF-8 bytes;
// - integers in plain decimal; other numbers in the shortest form that reads back to the
//   same double (an integral double without a fraction, as 3);
// - true, false, null as such.
std::string write(const Value& value, WritingOptions options = {});

}  // namespace vorli::platform::json
