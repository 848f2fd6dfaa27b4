#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Data/Data.h"

namespace vorli {

// Base64url without pad characters ("+" → "-", "/" → "_", "=" removed).
std::string base64URLEncodedString(const platform::Data& data);

// Decodes base64url, padded or not; standard base64 text decodes too. Any character
// outside the alphabet, or a dangling single character, gives no value.
std::optional<platform::Data> dataFromBase64URL(std::string_view text);

}  // namespace vorli
