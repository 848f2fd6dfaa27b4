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

    // How long a page's message may be (its body as JSON text, in bytes), and with it every text
    // argument, which travels inside one. The largest call is historyImportServerPage with a
    // whole server page: 500 turns of up to 4,000 characters each, as the text of a JSON object
    // inside the call's own. At four bytes a character (the longest UTF-8 code point), with ids,
    // keys and escapes, that is about 9 MB; 16 MiB leaves room beyond it. The next largest (a
    // tombstone batch, a request body to sign that carries a context packet) stay below 1 MB,
    // and the session handler's messages are a few bytes. Anything longer is no call of the
    // page's, and is refused before it is parsed.
    static constexpr std::size_t maximumMessageLength = 16 * 1024 * 1024;

    // Opens the history of the account on this device; the first failure of the store,
    // the signer or the backup passes through, and whatever was opened before it is closed.
    NativeHistoryController(const std::string& accountId, const std::string& deviceId);
    NativeHistoryController(const NativeHistoryController&) = delete;
    NativeHistoryController& operator=(const NativeHistoryController&) = delete;

    // Fails with invalidPayload when the store's status does not show an encrypted
    // SQLCipher history of a well-formed account with the server as authority.
    NativeHistoryBindingReceipt bindingReceipt();

    // Runs one page method by its exact name with the page's argument array (anything else
    // counts as no arguments). Fails with invalidPayload for an unknown name, for arguments
    // that nest deeper than maximumNesting and for a text argument longer than
    // maximumMessageLength, and in the JSON reader for a JSON text argument that nests deeper;
    // the called operation's errors pass through unchanged.
    Value call(const std::string& method, const Value& arguments);

private:
    NativeHistoryController(const std::string& accountId, const std::string& deviceId,
                            const NativeHistoryKeyStore& keys);

    const std::shared_ptr<NativeHistoryStore> store_;
    const NativeDeviceSigner signer_;
    NativeHistoryBackup backup_;
};

}  // namespace vorli
