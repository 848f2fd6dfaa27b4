#pragma once

#include <cstdint>
#include <exception>
#include <string>

namespace vorli {

// Failures of the history's keys, device signer and backups. No user-facing text: what()
// names the case for developers only.
class NativeHistoryCryptoError : public std::exception {
public:
    enum class Kind {
        // A keychain or random-source status other than success.
        keychain,
        invalidKey,
        invalidBackup,
        // The account's database file exists but its key item is gone: the file can no
        // longer be opened here, and a fresh key must not be made for it.
        missingDatabaseKey,
    };

    static NativeHistoryCryptoError keychain(std::int32_t status) { return {Kind::keychain, status}; }
    static NativeHistoryCryptoError invalidKey() { return {Kind::invalidKey, 0}; }
    static NativeHistoryCryptoError invalidBackup() { return {Kind::invalidBackup, 0}; }
    static NativeHistoryCryptoError missingDatabaseKey() { return {Kind::missingDatabaseKey, 0}; }

    Kind kind() const noexcept { return kind_; }
    // The status carried by `keychain`; 0 for the other cases.
    std::int32_t status() const noexcept { return status_; }
    const char* what() const noexcept override { return description_.c_str(); }

    bool operator==(const NativeHistoryCryptoError& other) const noexcept {
        return kind_ == other.kind_ && status_ == other.status_;
    }

private:
    NativeHistoryCryptoError(Kind kind, std::int32_t status);

    Kind kind_;
    std::int32_t status_;
    std::string description_;
};

}  // namespace vorli
