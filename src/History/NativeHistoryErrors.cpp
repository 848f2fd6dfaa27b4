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
    return "unknown";
}

}  // namespace

NativeHistoryCryptoError::NativeHistoryCryptoError(Kind kind, std::int32_t status)
    : kind_(kind), status_(status), description_(std::string("NativeHistoryCryptoError.") + cryptoCaseName(kind)) {
    if (kind == Kind::keychain) description_ += "(" + std::to_string(status) + ")";
}

NativeHistoryStoreError::NativeHistoryStoreError(Kind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {
    description_ = kind == Kind::sqlite ? "NativeHistoryStoreError.sqlite(" + message_ + ")"
                                        : "NativeHistoryStoreError.invalidPayload";
}

}  // namespace vorli
