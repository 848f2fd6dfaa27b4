/*
 * Signs the page's API requests with the account's P-256 key, whose public half registration hands
 * out. To sign, the path and request id are checked, the body is hashed, canonicalText joins the
 * fields and the key signs the result; the headers then carry the same request id, timestamp and
 * digest that went into that text.
 */
#include "History/NativeDeviceSigner.h"

#include "History/Base64URL.h"
#include "History/NativeHistoryCryptoError.h"
#include "Platform/Data/Data.h"
#include "Platform/Text/Text.h"

namespace vorli {

namespace {

// Matched against the whole text: a "$" alone would also let a trailing line break through.
const platform::text::Regex& requestIdPattern() {
    static const platform::text::Regex pattern("^[A-Za-z0-9_.:-]{8,160}$");
    return pattern;
}

}  // namespace

// key_ is loaded through the member accountId_, since the parameter has already been moved from;
// this relies on accountId_ being declared before key_.
NativeDeviceSigner::NativeDeviceSigner(std::string accountId, std::string deviceId, const NativeHistoryKeyStore& keys)
    : accountId_(std::move(accountId)), deviceId_(std::move(deviceId)), key_(keys.signingKey(accountId_)) {}

NativeDeviceSigner::Value NativeDeviceSigner::registration(const std::string& appVersion) const {
    return Value{
        {"device_id", deviceId_},
        {"platform", "ios"},
        {"app_version", appVersion},
        {"public_key_pem", key_.publicKey().pemRepresentation()},
    };
}

// Field order and line breaks are part of what gets signed, so a change here alters the signature.
// Method "post" and timestamp 5 give the lines "POST" and "5".
std::string NativeDeviceSigner::canonicalText(const std::string& method, const std::string& path,
                                              std::int64_t timestamp, const std::string& requestId,
                                              const std::string& bodyDigest) {
    return platform::text::uppercased(method) + "\n" + path + "\n" + std::to_string(timestamp) + "\n" + requestId +
           "\n" + bodyDigest;
}

NativeDeviceSigner::Value NativeDeviceSigner::sign(const std::string& method, const std::string& path,
                                                   const std::string& body, const std::string& requestId,
                                                   std::int64_t timestamp) const {
    if (path.rfind("/api/", 0) != 0) throw NativeHistoryCryptoError::invalidKey();
    if (!requestIdPattern().matchesEntirely(requestId)) throw NativeHistoryCryptoError::invalidKey();

    // Taken over the exact bytes of body, an empty one included; a body serialized differently
    // after signing would no longer match this digest.
    const std::string digest = platform::hexString(platform::crypto::sha256(body));
    const std::string canonical = canonicalText(method, path, timestamp, requestId, digest);
    const platform::Data signature = key_.signatureDER(platform::dataFromString(canonical));
    return Value{
        {"X-Device-Id", deviceId_},
        {"X-Request-Id", requestId},
        {"X-Request-Timestamp", std::to_string(timestamp)},
        {"X-Device-Signature", base64URLEncodedString(signature)},
        {"X-Content-SHA256", digest},
    };
}

}  // namespace vorli
