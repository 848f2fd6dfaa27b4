#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorli::platform {

// A byte buffer, as the platform's Data.
using Data = std::vector<std::uint8_t>;

Data dataFromString(std::string_view text);
std::string stringFromData(const Data& data);

// Two lowercase hexadecimal digits per byte, no separator.
std::string hexString(const Data& data);

// Standard base64 ("+", "/", "=" padding). With a line length, the output is broken into
// lines of that many characters, each ending with a line feed, the last one included.
std::string base64Encoded(const Data& data, std::size_t lineLength = 0);

// Strict standard base64: only the alphabet, a length that is a multiple of four, and at
// most two "=" at the end. Anything else gives no value.
std::optional<Data> base64Decoded(std::string_view text);

}  // namespace vorli::platform
