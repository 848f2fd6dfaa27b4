#include "Platform/Uuid/Uuid.h"

#include "Platform/Crypto/Crypto.h"

namespace vorli::platform::uuid {

Uuid Uuid::random() {
    Bytes bytes{};
    if (crypto::randomBytes(bytes.data(), bytes.size()) != 0) {
        throw crypto::CryptoError(crypto::CryptoError::Kind::library, "the random source failed");
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    return Uuid(bytes);
}

std::string Uuid::uuidString() const {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text += '-';
        }
        text += kDigits[bytes_[i] >> 4];
        text += kDigits[bytes_[i] & 0x0F];
    }
    return text;
}

}  // namespace vorli::platform::uuid
