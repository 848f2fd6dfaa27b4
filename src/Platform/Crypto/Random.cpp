#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <mutex>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Crypto/CryptoInternal.h"

namespace vorli::platform::crypto {

namespace {

// Status of the system source when OpenSSL's generator fails.
constexpr std::int32_t kSystemSourceFailure = -1;

std::int32_t systemRandomBytes(std::uint8_t* out, std::size_t count) {
    if (count == 0) return 0;
    if (out == nullptr) return kSystemSourceFailure;
    while (count > 0) {
        const std::size_t chunk = std::min<std::size_t>(count, INT_MAX);
        if (RAND_bytes(out, static_cast<int>(chunk)) != 1) {
            ERR_clear_error();
            return kSystemSourceFailure;
        }
        out += chunk;
        count -= chunk;
    }
    return 0;
}

// The installed source, null for the system one. randomBytes takes a reference under
// the lock and calls it outside, so a source may itself install or draw.
std::mutex gSourceMutex;
std::shared_ptr<const RandomSource> gSource;

}  // namespace

// 0 on success; with the system source, -1 when RAND_bytes fails (or `out` is null for
// a non-zero count). An installed source's status is passed through unchanged.
std::int32_t randomBytes(std::uint8_t* out, std::size_t count) {
    std::shared_ptr<const RandomSource> source;
    {
        std::lock_guard lock(gSourceMutex);
        source = gSource;
    }
    if (source) return (*source)(out, count);
    return systemRandomBytes(out, count);
}

void installRandomSource(RandomSource source) {
    std::shared_ptr<const RandomSource> installed;
    if (source) installed = std::make_shared<const RandomSource>(std::move(source));
    std::lock_guard lock(gSourceMutex);
    gSource.swap(installed);
    // The previous source is released after the lock, by `installed`'s destructor.
}

}  // namespace vorli::platform::crypto
