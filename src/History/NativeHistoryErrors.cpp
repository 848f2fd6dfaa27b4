/*
 * Builds the developer text of both error types once, at construction, so that
 * NativeHistoryCryptoError's noexcept what() only hands out a stored string.
 */
#include "History/NativeHistoryCryptoError.h"
#include "History/NativeHistoryStoreError.h"

namespace vorli {

namespace {

const char* cryptoCaseName(NativeHistoryCryptoError::Kind kind) {
    switch (kind) {
        case NativeHistoryCryptoError::Kind::keychain: return "keychain";
        case NativeHistoryCryptoError::Kind::invalidKey: return "invalidKey";
        case NativeHistoryCryptoError::Kind::invalidBackup: return "invalidBackup";
        case NativeHistoryCryptoError::Kind::missingDatabaseKey: return "missingDatabaseKey";
    }
    // Reached only by a value outside the enum; leaving out a default case lets the compiler warn
    // when a new kind has no name.
    return "unknown";
}

}  // namespace

NativeHistoryCryptoError::NativeHistoryCryptoError(Kind kind, std::int32_t status)
    : kind_(kind), status_(status), description_("NativeHistoryCryptoError.") {
    description_ += cryptoCaseName(kind);
    // Only this kind carries a meaningful status: -50 gives
    // "NativeHistoryCryptoError.keychain(-50)", while invalidKey ends after its name.
    if (kind == Kind::keychain) {
        description_ += '(';
        description_ += std::to_string(status);
        description_ += ')';
    }
}

NativeHistoryStoreError::NativeHistoryStoreError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
    if (kind == Kind::sqlite) {
        description_ = "NativeHistoryStoreError.sqlite(";
        description_ += message_;
        description_ += ')';
    } else {
        description_ = "NativeHistoryStoreError.invalidPayload";
    }
}

}  // namespace vorli
