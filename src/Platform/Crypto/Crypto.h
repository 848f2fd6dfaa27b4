#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Platform/Data/Data.h"

// Cryptographic primitives of the platform, on OpenSSL 3's libcrypto.
namespace vorli::platform::crypto {

// A failure of a primitive: a key the library refuses, a seal that does not open, a
// library call that fails. Callers above let it pass through unchanged.
class CryptoError : public std::runtime_error {
public:
    enum class Kind { incorrectKeySize, invalidKey, authenticationFailure, invalidFormat, library };
    CryptoError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// SHA-256 of the bytes (32 bytes).
Data sha256(const Data& data);
Data sha256(std::string_view data);

// System random bytes with the platform's status: 0 on success, non-zero otherwise
// (nothing is promised about `out` then).
std::int32_t randomBytes(std::uint8_t* out, std::size_t count);

// Tests may replace the random source; an empty function restores the system one.
using RandomSource = std::function<std::int32_t(std::uint8_t* out, std::size_t count)>;
void installRandomSource(RandomSource source);

// AES-256-GCM in the combined form: 12-byte nonce ‖ ciphertext ‖ 16-byte tag.
namespace aesgcm {
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

// Seals with a fresh random nonce. The key must be 32 bytes (incorrectKeySize otherwise).
Data seal(const Data& key, const Data& plaintext, const Data& associatedData = {});
// Seals with the given 12-byte nonce (known-answer tests).
Data seal(const Data& key, const Data& plaintext, const Data& associatedData, const Data& nonce);
// Opens a combined box; a wrong key, a changed byte or changed associated data fails
// with authenticationFailure, a box shorter than nonce + tag with invalidFormat.
Data open(const Data& key, const Data& combined, const Data& associatedData = {});
}  // namespace aesgcm

class P256PublicKey;

// A P-256 signing private key.
class P256PrivateKey {
public:
    static P256PrivateKey generate();
    // The 32-byte big-endian scalar; wrong length fails with incorrectKeySize,
    // 0 and values >= the group order with invalidKey.
    static P256PrivateKey fromRawRepresentation(const Data& raw);

    P256PrivateKey(const P256PrivateKey&);
    P256PrivateKey& operator=(const P256PrivateKey&);
    P256PrivateKey(P256PrivateKey&&) noexcept;
    P256PrivateKey& operator=(P256PrivateKey&&) noexcept;
    ~P256PrivateKey();

    Data rawRepresentation() const;
    P256PublicKey publicKey() const;
    // ECDSA over SHA-256 of the message with a random nonce; the signature in DER.
    Data signatureDER(const Data& message) const;

private:
    struct Impl;
    explicit P256PrivateKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class P256PublicKey;
};

class P256PublicKey {
public:
    // SubjectPublicKeyInfo in DER (91 bytes, uncompressed point) or in PEM "PUBLIC KEY".
    static P256PublicKey fromDER(const Data& spki);
    static P256PublicKey fromPEM(std::string_view pem);

    P256PublicKey(const P256PublicKey&);
    P256PublicKey& operator=(const P256PublicKey&);
    P256PublicKey(P256PublicKey&&) noexcept;
    P256PublicKey& operator=(P256PublicKey&&) noexcept;
    ~P256PublicKey();

    Data derRepresentation() const;
    // RFC 7468 text: boundary lines and 64-character base64 lines, each ending with LF.
    std::string pemRepresentation() const;
    // Verifies a DER signature of SHA-256(message); a malformed signature is just invalid.
    bool isValidSignature(const Data& signatureDER, const Data& message) const;

    bool operator==(const P256PublicKey& other) const;

private:
    struct Impl;
    explicit P256PublicKey(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
    friend class P256PrivateKey;
};

}  // namespace vorli::platform::crypto
