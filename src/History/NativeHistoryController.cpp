#include "History/NativeHistoryController.h"

#include <cstdint>

#include "History/NativeHistoryStoreError.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace vorli {

namespace {

using Value = NativeHistoryController::Value;

constexpr const char* kEngine = "SQLCipher";
constexpr const char* kProductionAuthority = "server_sqlite";
constexpr const char* kMappingSource = "authenticated_envelope_user_id";
constexpr std::int64_t kDefaultInteger = 40;

const platform::text::Regex& fingerprintPattern() {
    static const platform::text::Regex pattern("^[0-9a-f]{32}$");
    return pattern;
}

bool holdsTrue(const Value& status, const char* key) {
    const auto found = status.find(key);
    return found != status.end() && found->is_boolean() && found->get<bool>();
}

const std::string* stringMember(const Value& status, const char* key) {
    const auto found = status.find(key);
    if (found == status.end() || !found->is_string()) return nullptr;
    return &found->get_ref<const std::string&>();
}

bool holdsString(const Value& status, const char* key, const char* expected) {
    const std::string* value = stringMember(status, key);
    return value != nullptr && *value == expected;
}

// The page's arguments; anything but an array is a call without arguments.
const Value* argument(const Value& arguments, std::size_t position) {
    if (!arguments.is_array() || position >= arguments.size()) return nullptr;
    return &arguments[position];
}

// A text argument no longer than a message may be; a longer one is refused before anything
// reads it.
const std::string& boundedText(const Value& value) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() > NativeHistoryController::maximumMessageLength) throw NativeHistoryStoreError::invalidPayload();
    return text;
}

std::string text(const Value& arguments, std::size_t position) {
    const Value* value = argument(arguments, position);
    return value != nullptr && value->is_string() ? boundedText(*value) : std::string();
}

// The page's booleans arrive as numbers, so they count as 1 and 0 here as well.
std::int64_t integer(const Value& arguments, std::size_t position) {
    const Value* value = argument(arguments, position);
    if (value == nullptr) return kDefaultInteger;
    return platform::json::int64Value(*value).value_or(kDefaultInteger);
}

// Structured arguments travel as JSON text. Text that is not a JSON object or array fails
// in the reader itself, and its error passes through.
Value dictionary(const std::string& text) {
    Value value = platform::json::parse(text, {.maximumNesting = NativeHistoryController::maximumNesting});
    if (!value.is_object()) throw NativeHistoryStoreError::invalidPayload();
    return value;
}

}  // namespace

NativeHistoryController::NativeHistoryController(const std::string& accountId, const std::string& deviceId)
    : NativeHistoryController(accountId, deviceId, NativeHistoryKeyStore()) {}

// Members are built in declaration order, and those already built are released when a
// later one fails, which closes the store's database again.
NativeHistoryController::NativeHistoryController(const std::string& accountId, const std::string& deviceId,
                                                 const NativeHistoryKeyStore& keys)
    : store_(std::make_shared<NativeHistoryStore>(accountId, deviceId, keys)),
      signer_(accountId, deviceId, keys),
      backup_(accountId, store_) {}

NativeHistoryBindingReceipt NativeHistoryController::bindingReceipt() {
    const Value status = store_->status();
    if (!holdsTrue(status, "available") || !holdsTrue(status, "encrypted") || !holdsString(status, "engine", kEngine)) {
        throw NativeHistoryStoreError::invalidPayload();
    }
    const std::string* accountFingerprint = stringMember(status, "account_fingerprint");
    if (accountFingerprint == nullptr || !fingerprintPattern().matchesEntirely(*accountFingerprint)) {
        throw NativeHistoryStoreError::invalidPayload();
    }
    const std::string* deviceId = stringMember(status, "device_id");
    if (deviceId == nullptr || deviceId->empty()) throw NativeHistoryStoreError::invalidPayload();
    if (!holdsString(status, "production_authority", kProductionAuthority)) {
        throw NativeHistoryStoreError::invalidPayload();
    }
    return NativeHistoryBindingReceipt(*accountFingerprint, NativeHistoryKeyStore().fingerprint(*deviceId), kEngine,
                                       true, kProductionAuthority, kMappingSource);
}

Value NativeHistoryController::call(const std::string& method, const Value& arguments) {
    if (platform::json::nestsDeeperThan(arguments, maximumNesting)) throw NativeHistoryStoreError::invalidPayload();
    NativeHistoryStore& store = *store_;
    if (method == "nativeHistoryStatus") return store.status();
    if (method == "historyAppendTurn") return store.append(dictionary(text(arguments, 0)));
    if (method == "historySearch") return store.search(text(arguments, 0), integer(arguments, 1));
    if (method == "historyProcessIncremental") return store.processIncremental();
    if (method == "historyBuildContext") return store.contextPacket(text(arguments, 0), text(arguments, 1));
    if (method == "historyImportServerPage") return store.importServerPage(dictionary(text(arguments, 0)));
    if (method == "historyMigrationManifest") return store.migrationManifest();
    if (method == "historyUpsertTaskSnapshot") return store.upsertTask(dictionary(text(arguments, 0)));
    if (method == "historyDelete") {
        // The empty day means the whole history, so only a day the page actually sent as
        // text may reach the store: a missing or mistyped argument must never erase it all.
        const Value* day = argument(arguments, 0);
        if (day == nullptr || !day->is_string()) throw NativeHistoryStoreError::invalidPayload();
        return store.deleteHistory(boundedText(*day));
    }
    if (method == "historyMetadataSyncPayload") return store.metadataSyncPayload(text(arguments, 0));
    if (method == "historyApplyTombstones") return store.applyTombstones(dictionary(text(arguments, 0)));
    if (method == "nativeDeviceRegistration") {
        return signer_.registration(platform::bundle::infoString("CFBundleShortVersionString").value_or("0"));
    }
    if (method == "signNativeRequest") {
        const std::string httpMethod = text(arguments, 0);
        const std::string path = text(arguments, 1);
        const std::string body = text(arguments, 2);
        const std::string requestId = text(arguments, 3);
        return signer_.sign(httpMethod, path, body, requestId, platform::time::nowSeconds());
    }
    if (method == "exportEncryptedBackup") return backup_.exportBackup(text(arguments, 0));
    if (method == "restoreEncryptedBackup") return backup_.restore(text(arguments, 0), text(arguments, 1));
    throw NativeHistoryStoreError::invalidPayload();
}

}  // namespace vorli
