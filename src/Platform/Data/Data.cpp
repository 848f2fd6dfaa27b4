/*
 * Converts byte buffers to and from text: raw characters, lowercase hex and base64. Base64 handles
 * 3 bytes and 4 characters at a time through a 24-bit integer, and both directions must agree on
 * the alphabet's order. The encoder can break its output into lines, but the decoder refuses line
 * breaks, so callers remove them first.
 */
#include "Platform/Data/Data.h"

#include <array>

namespace vorli::platform {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Inverse of kAlphabet, -1 for a character outside it. That includes '=', which the decoder
// therefore accepts only in positions it has counted as padding.
int alphabetIndex(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

Data dataFromString(std::string_view text) { return Data(text.begin(), text.end()); }

std::string stringFromData(const Data& data) { return std::string(data.begin(), data.end()); }

std::string hexString(const Data& data) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (std::uint8_t byte : data) {
        out.push_back(kDigits[byte >> 4]);
        out.push_back(kDigits[byte & 0x0f]);
    }
    return out;
}

std::string base64Encoded(const Data& data, std::size_t lineLength) {
    std::string plain;
    plain.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        const std::size_t left = data.size() - i;
        // Missing bytes count as zero: a lone 4d gives 4d0000, so indices 19 and 16, and the
        // result is "TQ==".
        const std::uint32_t chunk = (std::uint32_t{data[i]} << 16) |
                                    (left > 1 ? std::uint32_t{data[i + 1]} << 8 : 0) |
                                    (left > 2 ? std::uint32_t{data[i + 2]} : 0);
        plain.push_back(kAlphabet[(chunk >> 18) & 0x3f]);
        plain.push_back(kAlphabet[(chunk >> 12) & 0x3f]);
        plain.push_back(left > 1 ? kAlphabet[(chunk >> 6) & 0x3f] : '=');
        plain.push_back(left > 2 ? kAlphabet[chunk & 0x3f] : '=');
    }
    if (lineLength == 0) return plain;
    std::string lines;
    lines.reserve(plain.size() + plain.size() / lineLength + 1);
    for (std::size_t i = 0; i < plain.size(); i += lineLength) {
        lines.append(plain, i, lineLength);
        lines.push_back('\n');
    }
    return lines;
}

std::optional<Data> base64Decoded(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Capped at two, so in "A===" the second character is looked up in the alphabet and the text
    // is refused.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    Data out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::array<int, 4> v{};
        const bool last = i + 4 == text.size();
        for (std::size_t j = 0; j < 4; ++j) {
            const bool isPad = last && j >= 4 - padding;
            v[j] = isPad ? 0 : alphabetIndex(text[i + j]);
            if (v[j] < 0) return std::nullopt;
        }
        const std::uint32_t chunk = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                                    (std::uint32_t(v[2]) << 6) | std::uint32_t(v[3]);
        // Each '=' takes one byte off the last group: "TQ==" has two and gives back the single
        // byte 4d.
        const std::size_t bytes = last ? 3 - padding : 3;
        out.push_back(static_cast<std::uint8_t>(chunk >> 16));
        if (bytes > 1) out.push_back(static_cast<std::uint8_t>(chunk >> 8));
        if (bytes > 2) out.push_back(static_cast<std::uint8_t>(chunk));
    }
    return out;
}

}  // namespace vorli::platform
