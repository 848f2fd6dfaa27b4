/*
 * Keeps an account's database key and signing key as keychain items, named by a prefix and the
 * account's fingerprint. A key request reads the keychain first, and only a missing item leads to
 * a new key. create then returns whichever bytes the keychain holds, so callers racing for the
 * first key end up with the same one. replaceDatabaseKey goes through write instead, which
 * overwrites.
 */
#include "History/NativeHistoryKeyStore.h"

#include "History/NativeHistoryCryptoError.h"
#include "Platform/Keychain/Keychain.h"

namespace vorli {

namespace keychain = platform::keychain;
using platform::Data;

namespace {

// Items of this class are readable only while the device is unlocked and do not move to another
// device.
constexpr auto kAccessibility = keychain::Accessibility::whenUnlockedThisDeviceOnly;

}  // namespace

NativeHistoryKeyStore::NativeHistoryKeyStore() : service_("plenko.vorli.ios.native-history.v1") {}

// Empty means only that the item does not exist. Any other failure throws, so an unreadable
// keychain is never mistaken for a missing key and answered with a fresh one.
std::optional<Data> NativeHistoryKeyStore::read(const std::string& account) const {
    const keychain::CopyResult result = keychain::shared().copyMatching({service_, account});
    if (result.status == keychain::errSecItemNotFound) return std::nullopt;
    if (result.status == keychain::errSecSuccess && result.data) return *result.data;
    throw NativeHistoryCryptoError::keychain(result.status);
}

void NativeHistoryKeyStore::write(const Data& bytes, const std::string& account) const {
    const keychain::ItemQuery item{service_, account};
    const keychain::Status added = keychain::shared().add(item, bytes, kAccessibility);
    if (added == keychain::errSecSuccess) return;
    if (added != keychain::errSecDuplicateItem) throw NativeHistoryCryptoError::keychain(added);
    const keychain::Status updated = keychain::shared().update(item, bytes);
    if (updated != keychain::errSecSuccess) throw NativeHistoryCryptoError::keychain(updated);
}

// Never overwrites an item it can read back, so callers must go on with the returned bytes, not
// with those they passed in.
Data NativeHistoryKeyStore::create(const Data& bytes, const std::string& account) const {
    const keychain::Status added = keychain::shared().add({service_, account}, bytes, kAccessibility);
    if (added == keychain::errSecSuccess) return bytes;
    if (added != keychain::errSecDuplicateItem) throw NativeHistoryCryptoError::keychain(added);
    if (auto existing = read(account)) return *existing;
    // The duplicate vanished again between the add and the read; nothing live to protect.
    write(bytes, account);
    return bytes;
}

Data NativeHistoryKeyStore::databaseKey(const std::string& accountId) const {
    return databaseKey(accountId, true);
}

Data NativeHistoryKeyStore::databaseKey(const std::string& accountId, bool mayCreate) const {
    const std::string account = "database-" + fingerprint(accountId);
    if (auto stored = read(account)) {
        if (stored->size() != kDatabaseKeySize) throw NativeHistoryCryptoError::invalidKey();
        return *stored;
    }
    if (!mayCreate) throw NativeHistoryCryptoError::missingDatabaseKey();
    Data key(kDatabaseKeySize);
    if (const std::int32_t status = platform::crypto::randomBytes(key.data(), key.size()); status != 0) {
        throw NativeHistoryCryptoError::keychain(status);
    }
    Data kept = create(key, account);
    // The kept bytes may come from another caller's item, so their length is checked again.
    if (kept.size() != kDatabaseKeySize) throw NativeHistoryCryptoError::invalidKey();
    return kept;
}

void NativeHistoryKeyStore::replaceDatabaseKey(const Data& key, const std::string& accountId) const {
    if (key.size() != kDatabaseKeySize) throw NativeHistoryCryptoError::invalidKey();
    write(key, "database-" + fingerprint(accountId));
}

platform::crypto::P256PrivateKey NativeHistoryKeyStore::signingKey(const std::string& accountId) const {
    using platform::crypto::P256PrivateKey;
    const std::string account = "signing-" + fingerprint(accountId);
    if (auto stored = read(account)) return P256PrivateKey::fromRawRepresentation(*stored);
    P256PrivateKey fresh = P256PrivateKey::generate();
    const Data raw = fresh.rawRepresentation();
    const Data kept = create(raw, account);
    // Equal bytes mean this call's key was stored; otherwise another caller's key won and `fresh`
    // is dropped.
    if (kept == raw) return fresh;
    return P256PrivateKey::fromRawRepresentation(kept);
}

// Keeps the first 16 of SHA-256's 32 bytes, giving 32 hex digits, the length the controller's
// fingerprintPattern demands. The item names contain this text, so a change here would leave
// stored keys unfound.
std::string NativeHistoryKeyStore::fingerprint(std::string_view text) const {
    Data digest = platform::crypto::sha256(text);
    digest.resize(16);
    return platform::hexString(digest);
}

}  // namespace vorli
