/*
 * Converts between bytes and base64url by swapping the two differing characters around the
 * platform's standard base64 coder.
 */
#include "History/Base64URL.h"

#include <algorithm>

namespace vorli {

std::string base64URLEncodedString(const platform::Data& data) {
    std::string text = platform::base64Encoded(data);
    std::replace(text.begin(), text.end(), '+', '-');
    std::replace(text.begin(), text.end(), '/', '_');
    text.erase(std::remove(text.begin(), text.end(), '='), text.end());
    return text;
}

std::optional<platform::Data> dataFromBase64URL(std::string_view text) {
    std::string standard(text);
    std::replace(standard.begin(), standard.end(), '-', '+');
    std::replace(standard.begin(), standard.end(), '_', '/');
    // Restores the padding: 6 characters get (4 - 2) % 4 = 2 pads, 8 get (4 - 0) % 4 = 0.
    standard.append((4 - standard.size() % 4) % 4, '=');
    return platform::base64Decoded(standard);
}

}  // namespace vorli
