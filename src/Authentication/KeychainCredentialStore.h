#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Authentication/AlipayPendingStoring.h"
#include "Authentication/AuthCredentialStoring.h"
#include "Platform/Data/Data.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"

namespace vorli {

// The sign-in's memory on the device: three generic-password items of one keychain service
// ("device", "refresh", "alipay-pending") and two block flags in the user defaults. Once a
// record has been cleared its flag makes reads report absent, even when the deletion of the
// item failed, until a new record is saved. Nothing is kept in memory between calls: every
// operation goes to the keychain. Keychain failures are AuthClientError keychainUnavailable;
// errors of the JSON coding (platform::json::JsonError, JsonWriteError) pass through.
class KeychainCredentialStore : public AuthCredentialStoring, public AlipayPendingStoring {
public:
    using DeleteItem = std::function<platform::keychain::Status(const platform::keychain::ItemQuery&)>;

    static constexpr const char* kDefaultService = "plenko.vorli.ios.authentication";

    // Empty arguments take the defaults: the standard user defaults (looked up on each use, so
    // that defaults a test installs later are the ones used) and the shared keychain's removal.
    explicit KeychainCredentialStore(std::string service = kDefaultService,
                                     platform::defaults::UserDefaults* defaults = nullptr, DeleteItem deleteItem = {});

    std::string deviceIdentifier() override;
    std::optional<StoredRefreshCredential> readRefreshCredential() override;
    void saveRefreshCredential(const StoredRefreshCredential& credential) override;
    void clearRefreshCredential() override;

    std::optional<PendingAlipayLogin> readAlipayLogin() override;
    void saveAlipayLogin(const PendingAlipayLogin& login) override;
    void clearAlipayLogin() override;

private:
    platform::keychain::ItemQuery query(const std::string& account) const;
    std::optional<platform::Data> read(const std::string& account) const;
    void write(const platform::Data& bytes, const std::string& account) const;
    void remove(const std::string& account) const;
    platform::defaults::UserDefaults& defaults() const;
    std::string restoreBlockedKey() const;
    std::string alipayBlockedKey() const;

    const std::string service_;
    platform::defaults::UserDefaults* const defaults_;
    const DeleteItem deleteItem_;
};

}  // namespace vorli
