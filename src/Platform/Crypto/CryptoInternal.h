#pragma once

// Helpers shared by the Crypto sources; not part of the platform's interface.

#include <openssl/err.h>

#include <string>

#include "Platform/Crypto/Crypto.h"

namespace vorli::platform::crypto::detail {

// The reason of the latest error on this thread's OpenSSL error queue, which is then
// emptied (OpenSSL's reasons never contain key material).
inline std::string takeOpenSSLError() {
    const unsigned long code = ERR_peek_last_error();
    ERR_clear_error();
    if (code == 0) return "no OpenSSL error reported";
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    return buffer;
}

[[noreturn]] inline void throwLibraryError(const std::string& operation) {
    throw CryptoError(CryptoError::Kind::library, operation + " failed: " + takeOpenSSLError());
}

// Throws `kind` after dropping whatever OpenSSL queued on this thread.
[[noreturn]] inline void throwError(CryptoError::Kind kind, const std::string& what) {
    ERR_clear_error();
    throw CryptoError(kind, what);
}

}  // namespace vorli::platform::crypto::detail
