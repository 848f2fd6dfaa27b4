#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Data.h"

namespace vorli {

// The two long-lived secrets of an account's history, in the keychain: the 32-byte
// database key and the P-256 device signing key. Items are filed under the account's
// fingerprint, never under the account id itself. Holds no state but its service name.
class NativeHistoryKeyStore {
public:
    static constexpr std::size_t kDatabaseKeySize = 32;

    NativeHistoryKeyStore();

    // The account's database key, created on first use.
    platform::Data databaseKey(const std::string& accountId) const;
    // The same, but when the item is absent and `mayCreate` is false, fails with
    // missingDatabaseKey instead of making a key (the caller knows data exists under it).
    platform::Data databaseKey(const std::string& accountId, bool mayCreate) const;
    // Overwrites (or creates) the database key; it must be 32 bytes.
    void replaceDatabaseKey(const platform::Data& key, const std::string& accountId) const;
    // The account's signing key, created on first use.
    platform::crypto::P256PrivateKey signingKey(const std::string& accountId) const;

    // 32 lowercase hexadecimal characters: the first 16 bytes of SHA-256 of the UTF-8 text.
    std::string fingerprint(std::string_view text) const;

    const std::string& service() const noexcept { return service_; }

private:
    std::optional<platform::Data> read(const std::string& account) const;
    // Creates the item, or overwrites the data of an existing one.
    void write(const platform::Data& bytes, const std::string& account) const;
    // Creates the item; if one appeared meanwhile, its bytes are kept and returned
    // instead, so a live key is never overwritten by a second creator.
    platform::Data create(const platform::Data& bytes, const std::string& account) const;

    std::string service_;
};

}  // namespace vorli
