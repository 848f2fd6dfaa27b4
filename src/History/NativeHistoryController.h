#pragma once

#include <memory>
#include <string>

#include "History/NativeDeviceSigner.h"
#include "History/NativeHistoryBackup.h"
#include "History/NativeHistoryBindingReceipt.h"
#include "History/NativeHistoryKeyStore.h"
#include "History/NativeHistoryStore.h"
#include "Platform/Json/Json.h"

namespace vorli {

// The one entry object of an account's encrypted history on this device: its database,
// its device signing key and its backups, all opened at construction and released with it.
// Takes no lock of its own: bridge calls must come one at a time (the portal runs them on
// one serial queue).
class NativeHistoryController {
public:
    using Value = platform::json::Value;

    // Opens the history of the account on this device; the first failure of the store,
    // the signer or the backup passes through, and whatever was opened before it is closed.
    NativeHistoryController(const std::string& accountId, const std::string& deviceId);
    NativeHistoryController(const NativeHistoryController&) = delete;
    NativeHistoryController& operator=(const NativeHistoryController&) = delete;

    // Fails with invalidPayload when the store's status does not show an encrypted
    // SQLCipher history of a well-formed account with the server as authority.
    NativeHistoryBindingReceipt bindingReceipt();

    // Runs one page method by its exact name with the page's argument array (anything else
    // counts as no arguments). Fails with invalidPayload for an unknown name; the called
    // operation's errors pass through unchanged.
    Value call(const std::string& method, const Value& arguments);

private:
    NativeHistoryController(const std::string& accountId, const std::string& deviceId,
                            const NativeHistoryKeyStore& keys);

    const std::shared_ptr<NativeHistoryStore> store_;
    const NativeDeviceSigner signer_;
    NativeHistoryBackup backup_;
};

}  // namespace vorli
