#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// UUIDs as the platform's UUID gives them.
namespace vorli::platform::uuid {

class Uuid {
public:
    using Bytes = std::array<std::uint8_t, 16>;

    // A new random (version 4, RFC 4122 variant) UUID from the system random source.
    // Throws crypto::CryptoError (library) when the random source fails.
    static Uuid random();
    explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}
    // Reads the standard text form: 32 hexadecimal digits of either case in groups of
    // 8-4-4-4-12 joined by hyphens, nothing around them. Nothing for any other text.
    static std::optional<Uuid> fromString(std::string_view text);

    const Bytes& bytes() const { return bytes_; }
    // The standard text form: 36 characters, upper-case hexadecimal digits in groups of
    // 8-4-4-4-12 joined by hyphens.
    std::string uuidString() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    Bytes bytes_;
};

}  // namespace vorli::platform::uuid
