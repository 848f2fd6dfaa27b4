/*
 * Hashes bytes or text with SHA-256 in a single OpenSSL call, both overloads going through one
 * helper.
 */
#include <openssl/evp.h>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Crypto/CryptoInternal.h"

namespace vorli::platform::crypto {

namespace {

Data digest(const void* bytes, std::size_t size) {
    // Has room for OpenSSL's largest digest; EVP_Digest reports the 32 bytes it wrote and the
    // buffer is cut to them.
    Data out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    if (EVP_Digest(bytes, size, out.data(), &length, EVP_sha256(), nullptr) != 1) {
        detail::throwLibraryError("SHA-256");
    }
    out.resize(length);
    return out;
}

}  // namespace

Data sha256(const Data& data) { return digest(data.data(), data.size()); }

Data sha256(std::string_view data) { return digest(data.data(), data.size()); }

}  // namespace vorli::platform::crypto
