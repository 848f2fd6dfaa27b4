/*
 * Makes random UUIDs and converts between their 16 bytes and the hyphenated text, first byte first
 * in both directions.
 */
#include "Platform/Uuid/Uuid.h"

#include "Platform/Crypto/Crypto.h"

namespace vorli::platform::uuid {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid Uuid::random() {
    Bytes bytes{};
    if (crypto::randomBytes(bytes.data(), bytes.size()) != 0) {
        throw crypto::CryptoError(crypto::CryptoError::Kind::library, "the random source failed");
    }
    // These two lines overwrite the version and variant bits and leave the rest random: 0xAB in
    // byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::string Uuid::uuidString() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        // Hyphens before these bytes land at text positions 8, 13, 18 and 23, the ones fromString
        // checks.
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kDigits[bytes_[i] >> 4];
        text += kDigits[bytes_[i] & 0x0F];
    }
    return text;
}

std::optional<Uuid> Uuid::fromString(std::string_view text) {
    // Without its four hyphens, a text of 36 leaves 32 digits, exactly 16 pairs, so the byte index
    // cannot run past the array.
    if (text.size() != 36) return std::nullopt;
    Bytes bytes{};
    std::size_t byte = 0;
    for (std::size_t at = 0; at < text.size();) {
        if (at == 8 || at == 13 || at == 18 || at == 23) {
            if (text[at] != '-') return std::nullopt;
            ++at;
            continue;
        }
        // Every pair of digits lies between hyphens, so at + 1 is always inside the text.
        const int high = hexValue(text[at]);
        const int low = hexValue(text[at + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        // The pair "7f" gives 7 * 16 + 15 = 127.
        bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        at += 2;
    }
    return Uuid(bytes);
}

}  // namespace vorli::platform::uuid
