/*
 * Keeps three sign-in records as keychain items and pairs the two clearable ones with a block flag
 * in the user defaults. Those two pass through encode to write and come back through read and
 * decode, while the device identifier is stored as plain text. The private helpers turn keychain
 * statuses into absence, success or an exception, which leaves the public methods to keep the
 * order between item and flag: a save unblocks last, a clear blocks first.
 */
#include "Authentication/KeychainCredentialStore.h"

#include <utility>

#include "Platform/Json/Json.h"
#include "Platform/Json/JsonWriter.h"
#include "Platform/Text/Text.h"
#include "Platform/Uuid/Uuid.h"

namespace vorli {

namespace {

namespace keychain = platform::keychain;

// These names address items already stored on devices: under a changed name the old item is no
// longer found and reads as absent.
constexpr const char* kDeviceAccount = "device";
constexpr const char* kRefreshAccount = "refresh";
constexpr const char* kAlipayAccount = "alipay-pending";

[[noreturn]] void keychainUnavailable() {
    throw AuthClientError(AuthClientError::Kind::keychainUnavailable);
}

// The default JSON coder's text of a record; JsonWriteError passes through.
platform::Data encode(const nlohmann::json& object) {
    return platform::dataFromString(platform::json::write(object));
}

nlohmann::json decode(const platform::Data& bytes) {
    return platform::json::parse(platform::stringFromData(bytes));
}

}  // namespace

// A given defaults object is borrowed, so it must outlive the store. The fallback removal looks up
// the shared keychain at each call, not at construction.
KeychainCredentialStore::KeychainCredentialStore(std::string service, platform::defaults::UserDefaults* defaults,
                                                 DeleteItem deleteItem)
    : service_(std::move(service)),
      defaults_(defaults),
      deleteItem_(deleteItem ? std::move(deleteItem)
                             : DeleteItem([](const keychain::ItemQuery& item) { return keychain::shared().remove(item); })) {}

platform::defaults::UserDefaults& KeychainCredentialStore::defaults() const {
    return defaults_ != nullptr ? *defaults_ : platform::defaults::standard();
}

// Prefixed with the service, so stores of different services block independently: service "demo"
// uses "demo.restore-blocked".
std::string KeychainCredentialStore::restoreBlockedKey() const {
    return service_ + ".restore-blocked";
}

std::string KeychainCredentialStore::alipayBlockedKey() const {
    return service_ + ".alipay-blocked";
}

keychain::ItemQuery KeychainCredentialStore::query(const std::string& account) const {
    return {service_, account};
}

// Only a missing item counts as absent; other failures throw. Were a failed read reported as
// absent, deviceIdentifier would replace a good identifier with a new one.
std::optional<platform::Data> KeychainCredentialStore::read(const std::string& account) const {
    const auto result = keychain::shared().copyMatching(query(account));
    if (result.status == keychain::errSecItemNotFound) {
        return std::nullopt;
    }
    if (result.status != keychain::errSecSuccess || !result.data) {
        keychainUnavailable();
    }
    return result.data;
}

// Adds first and updates only on a duplicate, so no prior lookup is needed. The update passes just
// the bytes; the accessibility class is given on the add alone.
void KeychainCredentialStore::write(const platform::Data& bytes, const std::string& account) const {
    auto& backend = keychain::shared();
    const auto added = backend.add(query(account), bytes, keychain::Accessibility::whenUnlockedThisDeviceOnly);
    if (added == keychain::errSecSuccess) {
        return;
    }
    if (added == keychain::errSecDuplicateItem) {
        if (backend.update(query(account), bytes) == keychain::errSecSuccess) {
            return;
        }
    }
    keychainUnavailable();
}

// A missing item counts as removed, so clearing twice succeeds.
void KeychainCredentialStore::remove(const std::string& account) const {
    const auto status = deleteItem_(query(account));
    if (status != keychain::errSecSuccess && status != keychain::errSecItemNotFound) {
        keychainUnavailable();
    }
}

std::string KeychainCredentialStore::deviceIdentifier() {
    if (const auto bytes = read(kDeviceAccount); bytes && !bytes->empty() && platform::text::isValidUTF8(platform::stringFromData(*bytes))) {
        return platform::stringFromData(*bytes);
    }
    // No item, or one that cannot serve as an identifier: a new one overwrites it.
    std::string identifier = platform::uuid::Uuid::random().uuidString();
    write(platform::dataFromString(identifier), kDeviceAccount);
    return identifier;
}

std::optional<StoredRefreshCredential> KeychainCredentialStore::readRefreshCredential() {
    if (defaults().boolForKey(restoreBlockedKey())) {
        return std::nullopt;
    }
    const auto bytes = read(kRefreshAccount);
    if (!bytes) {
        return std::nullopt;
    }
    // Bytes that do not decode throw instead of reading as absent, and the item stays in place.
    return StoredRefreshCredential::fromJSON(decode(*bytes));
}

// Unblocks only after the write has succeeded. Lifting the flag earlier would, on a failed write,
// make a previously cleared credential readable again.
void KeychainCredentialStore::saveRefreshCredential(const StoredRefreshCredential& credential) {
    const auto bytes = encode(credential.toJSON());
    write(bytes, kRefreshAccount);
    defaults().removeObject(restoreBlockedKey());
}

void KeychainCredentialStore::clearRefreshCredential() {
    // Blocked first: should the deletion fail, the credential is still never used again.
    defaults().setBool(true, restoreBlockedKey());
    remove(kRefreshAccount);
}

std::optional<PendingAlipayLogin> KeychainCredentialStore::readAlipayLogin() {
    if (defaults().boolForKey(alipayBlockedKey())) {
        return std::nullopt;
    }
    const auto bytes = read(kAlipayAccount);
    if (!bytes) {
        return std::nullopt;
    }
    return PendingAlipayLogin::fromJSON(decode(*bytes));
}

void KeychainCredentialStore::saveAlipayLogin(const PendingAlipayLogin& login) {
    const auto bytes = encode(login.toJSON());
    write(bytes, kAlipayAccount);
    defaults().removeObject(alipayBlockedKey());
}

// Same order as clearRefreshCredential: when the removal throws, the flag is already set and the
// pending login stays hidden.
void KeychainCredentialStore::clearAlipayLogin() {
    defaults().setBool(true, alipayBlockedKey());
    remove(kAlipayAccount);
}

}  // namespace vorli
