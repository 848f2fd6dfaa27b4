/*
 * Encrypts and authenticates data with AES-256-GCM through OpenSSL's EVP interface. A box is the
 * 12-byte nonce, a ciphertext as long as the plaintext, and the 16-byte tag; seal builds it and
 * open splits it by the same layout. Associated data is covered by the tag but not stored, so open
 * needs the very bytes that seal was given. Each operation uses a cipher context of its own, in a
 * fixed order: key and nonce, associated data, text, final step.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Crypto/CryptoInternal.h"

namespace vorli::platform::crypto::aesgcm {

namespace {

constexpr std::size_t kKeySize = 32;
// EVP's update calls take an int length; longer inputs go in pieces of this size.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// Lets the context be freed on every way out, including the throws between its creation and the
// tag.
struct CipherContextFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// EVP takes the key as a bare pointer and reads 32 bytes from it, so a shorter key has to be
// stopped here, before it is read past its end.
void checkKey(const Data& key) {
    if (key.size() != kKeySize) {
        throw CryptoError(CryptoError::Kind::incorrectKeySize,
                          "AES-256-GCM needs a 32-byte key, got " + std::to_string(key.size()) + " bytes");
    }
}

CipherContext newContext(const Data& key, const std::uint8_t* nonce, bool encrypt) {
    CipherContext ctx(EVP_CIPHER_CTX_new());
    if (!ctx) detail::throwLibraryError("EVP_CIPHER_CTX_new");
    // GCM's default IV length is the 12 bytes of kNonceSize.
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce, encrypt ? 1 : 0) != 1) {
        detail::throwLibraryError("AES-256-GCM initialisation");
    }
    return ctx;
}

// Feeds `size` bytes through the cipher; with a null `out` they are associated data.
void update(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
    while (size > 0) {
        // An input of 2^30 + 5 bytes takes two passes, of 2^30 and of 5 bytes. An empty one takes
        // none, so the possibly null pointer of an empty buffer never reaches EVP.
        const std::size_t chunk = std::min(size, kChunk);
        int written = 0;
        if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(chunk)) != 1) {
            detail::throwLibraryError("AES-256-GCM update");
        }
        // GCM puts out as many bytes as it takes in, so both pointers advance together; for
        // associated data the output has to stay null.
        if (out != nullptr) out += written;
        in += chunk;
        size -= chunk;
    }
}

}  // namespace

Data seal(const Data& key, const Data& plaintext, const Data& associatedData) {
    checkKey(key);
    Data nonce(kNonceSize);
    const std::int32_t status = randomBytes(nonce.data(), nonce.size());
    // A nonce used twice under one key breaks GCM's secrecy and authentication, so without random
    // bytes the call fails instead of sealing with the zero-filled buffer.
    if (status != 0) {
        throw CryptoError(CryptoError::Kind::library,
                          "no random nonce for AES-256-GCM (status " + std::to_string(status) + ")");
    }
    return seal(key, plaintext, associatedData, nonce);
}

// With this form the caller must see to it that no nonce is used twice with the same key.
Data seal(const Data& key, const Data& plaintext, const Data& associatedData, const Data& nonce) {
    checkKey(key);
    if (nonce.size() != kNonceSize) {
        throw CryptoError(CryptoError::Kind::invalidFormat,
                          "AES-256-GCM needs a 12-byte nonce, got " + std::to_string(nonce.size()) + " bytes");
    }
    // A 100-byte plaintext gives 12 + 100 + 16 = 128 bytes, with the ciphertext at offset 12 and
    // the tag at 112; an empty one gives 28.
    Data combined(kNonceSize + plaintext.size() + kTagSize);
    std::copy(nonce.begin(), nonce.end(), combined.begin());
    std::uint8_t* const ciphertext = combined.data() + kNonceSize;

    CipherContext ctx = newContext(key, nonce.data(), true);
    // GCM takes all associated data before the first byte of text.
    update(ctx.get(), nullptr, associatedData.data(), associatedData.size());
    update(ctx.get(), ciphertext, plaintext.data(), plaintext.size());
    // GCM writes nothing at the end; the block only satisfies the interface.
    std::uint8_t finalBlock[EVP_MAX_BLOCK_LENGTH];
    int written = 0;
    if (EVP_EncryptFinal_ex(ctx.get(), finalBlock, &written) != 1) {
        detail::throwLibraryError("AES-256-GCM final");
    }
    // The tag can be fetched only after the final step; it goes right behind the ciphertext, into
    // the last 16 bytes.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                            ciphertext + plaintext.size()) != 1) {
        detail::throwLibraryError("AES-256-GCM tag");
    }
    return combined;
}

Data open(const Data& key, const Data& combined, const Data& associatedData) {
    checkKey(key);
    // The sizes are unsigned, so a shorter box would make the subtraction below wrap to a huge
    // length. Exactly 28 bytes is valid and holds an empty plaintext.
    if (combined.size() < kNonceSize + kTagSize) {
        throw CryptoError(CryptoError::Kind::invalidFormat,
                          "an AES-256-GCM box has at least 28 bytes, got " + std::to_string(combined.size()));
    }
    const std::uint8_t* const nonce = combined.data();
    const std::uint8_t* const ciphertext = nonce + kNonceSize;
    const std::size_t ciphertextSize = combined.size() - kNonceSize - kTagSize;
    // The tag control takes a non-const pointer; OpenSSL only copies from it.
    Data tag(ciphertext + ciphertextSize, ciphertext + ciphertextSize + kTagSize);

    CipherContext ctx = newContext(key, nonce, false);
    // The expected tag has to be in the context before the final step, which compares it with the
    // computed one.
    if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
        detail::throwLibraryError("AES-256-GCM tag");
    }
    Data plaintext(ciphertextSize);
    update(ctx.get(), nullptr, associatedData.data(), associatedData.size());
    // This writes plaintext before the tag has been checked, so nothing may use it until the final
    // step succeeds.
    update(ctx.get(), plaintext.data(), ciphertext, ciphertextSize);
    std::uint8_t finalBlock[EVP_MAX_BLOCK_LENGTH];
    int written = 0;
    // A wrong key, different associated data or a changed byte in the nonce, ciphertext or tag all
    // end here, with the same error.
    if (EVP_DecryptFinal_ex(ctx.get(), finalBlock, &written) != 1) {
        // The unauthenticated plaintext must not linger in freed memory.
        if (!plaintext.empty()) OPENSSL_cleanse(plaintext.data(), plaintext.size());
        detail::throwError(CryptoError::Kind::authenticationFailure, "AES-256-GCM box did not authenticate");
    }
    return plaintext;
}

}  // namespace vorli::platform::crypto::aesgcm
