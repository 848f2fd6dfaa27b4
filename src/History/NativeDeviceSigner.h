#pragma once

#include <cstdint>
#include <string>

#include "History/NativeHistoryKeyStore.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Json/Json.h"

namespace vorli {

// The account's device signing key on this device: the registration the page sends to
// the service, and signature headers for the page's own API requests. Immutable after
// construction; safe on any thread.
class NativeDeviceSigner {
public:
    using Value = platform::json::Value;

    // Loads the account's signing key, creating it on first use; the key store's errors
    // pass through.
    NativeDeviceSigner(std::string accountId, std::string deviceId, const NativeHistoryKeyStore& keys);

    // {"device_id", "platform": "ios", "app_version", "public_key_pem"}.
    Value registration(const std::string& appVersion) const;

    // The five signature headers for one request. Fails with invalidKey for a path outside
    // "/api/" or a request id outside [A-Za-z0-9_.:-]{8,160}.
    Value sign(const std::string& method, const std::string& path, const std::string& body,
               const std::string& requestId, std::int64_t timestamp) const;

    // The text that is signed: method (upper-cased), path, timestamp, request id and body
    // digest, one per line.
    static std::string canonicalText(const std::string& method, const std::string& path, std::int64_t timestamp,
                                     const std::string& requestId, const std::string& bodyDigest);

private:
    std::string accountId_;
    std::string deviceId_;
    platform::crypto::P256PrivateKey key_;
};

}  // namespace vorli
