#pragma once

#include <cstddef>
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

    // How deep a page's call may nest its arrays and objects: the call itself (method and
    // argument list) is two levels, every argument is a text or a number, and structured data
    // travels inside texts as JSON. Anything deeper is a page testing the bridge, and is refused
    // before anything recursive (a copy, a comparison, the writer) could exhaust a stack on it;
    // 64 levels of those cost a few kilobytes at most.
    static constexpr std::size_t maximumNesting = 64;

    // Opens the history of the account on this device; the first failure of the store,
    // the signer or the backup passes through, and whatever was opened before it is closed.
    NativeHistoryController(const std::string& accountId, const std::string& deviceId);
    NativeHistoryController(const NativeHistoryController&) = delete;
    NativeHistoryController& operator=(const NativeHistoryController&) = delete;

    // Fails with invalidPayload when the store's status does not show an encrypted
    // SQLCipher history of a well-formed account with the server as authority.
    NativeHistoryBindingReceipt bindingReceipt();

    // Runs one page method by its exact name with the page's argument array (anything else
    // counts as no arguments). Fails with invalidPayload for an unknown name and for arguments
    // that nest deeper than maximumNesting, and in the JSON reader for a JSON text argument
    // that does; the called operation's errors pass through unchanged.
    Value call(const std::string& method, const Value& arguments);

private:
    NativeHistoryController(const std::string& accountId, const std::string& deviceId,
                            const NativeHistoryKeyStore& keys);

    const std::shared_ptr<NativeHistoryStore> store_;
    const NativeDeviceSigner signer_;
    NativeHistoryBackup backup_;
};

}  // namespace vorli
