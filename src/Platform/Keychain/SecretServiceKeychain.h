#pragma once

#include "Platform/Keychain/Keychain.h"

namespace vorli::platform::keychain {

// The production keychain: items in the Secret Service (gnome-keyring) of the session bus,
// in its default collection, under a schema of our own keyed by service and account.
// Failures map to platform statuses: no bus or no service → errSecNotAvailable, a locked
// collection that cannot be unlocked without a prompt → errSecInteractionNotAllowed.
class SecretServiceKeychain : public KeychainBackend {
public:
    Status add(const ItemQuery& item, const Data& value, Accessibility accessibility) override;
    CopyResult copyMatching(const ItemQuery& item) override;
    Status update(const ItemQuery& item, const Data& value) override;
    Status remove(const ItemQuery& item) override;
    // Opens the process's connection and transfer session, which libsecret keeps for the calls.
    void prepare() override;
};

}  // namespace vorli::platform::keychain
