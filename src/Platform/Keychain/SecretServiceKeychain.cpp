#include "Platform/Keychain/SecretServiceKeychain.h"

#include <libsecret/secret.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace vorli::platform::keychain {

namespace {

// The platform's generic "internal error": a failure of the keychain service that none of
// the specific statuses describes.
constexpr Status errSecInternalError = -26276;

constexpr const char* kSchemaName = "plenko.vorli.GenericPassword";
constexpr const char* kServiceAttribute = "service";
constexpr const char* kAccountAttribute = "account";
constexpr const char* kAccessibleAttribute = "accessible";
// Values are arbitrary bytes, never text: nothing on the way may assume a terminator.
constexpr const char* kContentType = "application/octet-stream";

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};
struct GHashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using ItemListPtr = std::unique_ptr<GList, ItemListFree>;

// Receives a GError out-parameter and owns whatever lands in it.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    GError** out() { return &raw_; }
    ErrorPtr take() { return ErrorPtr(std::exchange(raw_, nullptr)); }
    ~ErrorSlot() {
        if (raw_ != nullptr) {
            g_error_free(raw_);
        }
    }

private:
    GError* raw_ = nullptr;
};

const SecretSchema* itemSchema() {
    // Without SECRET_SCHEMA_DONT_MATCH_NAME, libsecret stores and matches the schema name too,
    // so another application's items with look-alike attributes are never ours.
    static const SecretSchema schema = [] {
        SecretSchema built{};
        built.name = kSchemaName;
        built.flags = SECRET_SCHEMA_NONE;
        built.attributes[0] = {kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        built.attributes[1] = {kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        built.attributes[2] = {kAccessibleAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING};
        return built;
    }();
    return &schema;
}

const char* accessibleName(Accessibility accessibility) {
    switch (accessibility) {
        case Accessibility::whenUnlocked:
            return "whenUnlocked";
        case Accessibility::whenUnlockedThisDeviceOnly:
            return "whenUnlockedThisDeviceOnly";
        case Accessibility::afterFirstUnlock:
            return "afterFirstUnlock";
        case Accessibility::afterFirstUnlockThisDeviceOnly:
            return "afterFirstUnlockThisDeviceOnly";
    }
    return "whenUnlocked";
}

// Attribute values travel as D-Bus strings and are compared as C strings: a value that is
// not UTF-8, or holds a NUL, would be rejected on the way or silently cut short and then
// match another item.
bool isAttributeText(const std::string& text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr);
}

bool isValidIdentity(const ItemQuery& item) {
    return isAttributeText(item.service) && isAttributeText(item.account);
}

// The table borrows the strings; it must not outlive `item`.
AttributesPtr identityAttributes(const ItemQuery& item) {
    AttributesPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kServiceAttribute),
                        const_cast<char*>(item.service.c_str()));
    g_hash_table_insert(attributes.get(), const_cast<char*>(kAccountAttribute),
                        const_cast<char*>(item.account.c_str()));
    return attributes;
}

ValuePtr secretValue(const Data& value) {
    static const char empty[] = "";
    const char* bytes = value.empty() ? empty : reinterpret_cast<const char*>(value.data());
    return ValuePtr(secret_value_new(bytes, static_cast<gssize>(value.size()), kContentType));
}

// A D-Bus error whose name no one in the process registered arrives under its remote name
// only; this catches the Secret Service's own errors whichever way they come.
bool isRemoteError(const GError* error, const char* name) {
    if (!g_dbus_error_is_remote_error(error)) {
        return false;
    }
    std::unique_ptr<char, decltype(&g_free)> remote(g_dbus_error_get_remote_error(error), &g_free);
    return remote != nullptr && std::string_view(remote.get()) == name;
}

Status statusFor(const GError* error) {
    if (error == nullptr) {
        return errSecInternalError;
    }
    if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
        isRemoteError(error, "org.freedesktop.Secret.Error.IsLocked")) {
        return errSecInteractionNotAllowed;
    }
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
                return errSecNotAvailable;
            default:
                break;
        }
    }
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CLOSED) ||
        g_error_matches(error, G_IO_ERROR, G_IO_ERROR_NOT_CONNECTED)) {
        return errSecNotAvailable;
    }
    return errSecInternalError;
}

// The process's Secret Service proxy (libsecret keeps one and hands out references), with a
// transfer session open so that secrets can be read and written.
struct Connection {
    ServicePtr service;
    Status status = errSecSuccess;
};

Connection connect() {
    ErrorSlot error;
    ServicePtr service(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
    if (auto failure = error.take(); service == nullptr || failure != nullptr) {
        // Whatever stops us reaching the service — no bus, no keyring daemon on it — means
        // there is no keychain to talk to.
        return Connection{nullptr, errSecNotAvailable};
    }
    return Connection{std::move(service), errSecSuccess};
}

struct SearchResult {
    ItemListPtr items;
    Status status = errSecSuccess;
};

SearchResult search(SecretService* service, const ItemQuery& item, SecretSearchFlags flags) {
    AttributesPtr attributes = identityAttributes(item);
    ErrorSlot error;
    ItemListPtr items(secret_service_search_sync(service, itemSchema(), attributes.get(), flags,
                                                 nullptr, error.out()));
    if (auto failure = error.take()) {
        return SearchResult{nullptr, statusFor(failure.get())};
    }
    const Status status = items != nullptr ? errSecSuccess : errSecItemNotFound;
    return SearchResult{std::move(items), status};
}

SecretItem* itemAt(GList* node) { return static_cast<SecretItem*>(node->data); }

// Every item of the identity, unlocked where the service can do so without a prompt; a bad
// identity, no service or no item is the status.
SearchResult searchAll(const ItemQuery& item) {
    if (!isValidIdentity(item)) {
        return SearchResult{nullptr, errSecParam};
    }
    Connection connection = connect();
    if (connection.status != errSecSuccess) {
        return SearchResult{nullptr, connection.status};
    }
    return search(connection.service.get(), item,
                  static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK));
}

}  // namespace

Status SecretServiceKeychain::add(const ItemQuery& item, const Data& value,
                                  Accessibility accessibility) {
    if (!isValidIdentity(item)) {
        return errSecParam;
    }
    Connection connection = connect();
    if (connection.status != errSecSuccess) {
        return connection.status;
    }
    // The Secret Service has no "create unless present": storing replaces an item with the
    // same attributes, and one added with another accessibility would sit beside it. So the
    // identity is looked up first.
    SearchResult existing = search(connection.service.get(), item, SECRET_SEARCH_NONE);
    if (existing.status == errSecSuccess) {
        return errSecDuplicateItem;
    }
    if (existing.status != errSecItemNotFound) {
        return existing.status;
    }

    AttributesPtr attributes = identityAttributes(item);
    g_hash_table_insert(attributes.get(), const_cast<char*>(kAccessibleAttribute),
                        const_cast<char*>(accessibleName(accessibility)));
    const std::string label = item.service + " (" + item.account + ")";
    ValuePtr secret = secretValue(value);
    ErrorSlot error;
    const bool stored =
        secret_service_store_sync(connection.service.get(), itemSchema(), attributes.get(),
                                  SECRET_COLLECTION_DEFAULT, label.c_str(), secret.get(), nullptr,
                                  error.out());
    if (auto failure = error.take(); !stored || failure != nullptr) {
        return statusFor(failure.get());
    }
    return errSecSuccess;
}

CopyResult SecretServiceKeychain::copyMatching(const ItemQuery& item) {
    if (!isValidIdentity(item)) {
        return CopyResult{errSecParam, std::nullopt};
    }
    Connection connection = connect();
    if (connection.status != errSecSuccess) {
        return CopyResult{connection.status, std::nullopt};
    }
    SearchResult found = search(connection.service.get(), item,
                                static_cast<SecretSearchFlags>(SECRET_SEARCH_UNLOCK |
                                                               SECRET_SEARCH_LOAD_SECRETS));
    if (found.status != errSecSuccess) {
        return CopyResult{found.status, std::nullopt};
    }
    SecretItem* first = itemAt(found.items.get());
    if (secret_item_get_locked(first)) {
        return CopyResult{errSecInteractionNotAllowed, std::nullopt};
    }
    ValuePtr secret(secret_item_get_secret(first));
    if (secret == nullptr) {
        return CopyResult{errSecInternalError, std::nullopt};
    }
    gsize length = 0;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(secret_value_get(secret.get(), &length));
    return CopyResult{errSecSuccess, Data(bytes, bytes + length)};
}

Status SecretServiceKeychain::update(const ItemQuery& item, const Data& value) {
    SearchResult found = searchAll(item);
    if (found.status != errSecSuccess) {
        return found.status;
    }
    // Only the secret is replaced: the attributes, the accessibility among them, stay as
    // the item was added.
    ValuePtr secret = secretValue(value);
    for (GList* node = found.items.get(); node != nullptr; node = node->next) {
        if (secret_item_get_locked(itemAt(node))) {
            return errSecInteractionNotAllowed;
        }
        ErrorSlot error;
        const bool set = secret_item_set_secret_sync(itemAt(node), secret.get(), nullptr, error.out());
        if (auto failure = error.take(); !set || failure != nullptr) {
            return statusFor(failure.get());
        }
    }
    return errSecSuccess;
}

Status SecretServiceKeychain::remove(const ItemQuery& item) {
    SearchResult found = searchAll(item);
    if (found.status != errSecSuccess) {
        return found.status;
    }
    for (GList* node = found.items.get(); node != nullptr; node = node->next) {
        ErrorSlot error;
        const bool deleted = secret_item_delete_sync(itemAt(node), nullptr, error.out());
        if (auto failure = error.take(); !deleted || failure != nullptr) {
            return statusFor(failure.get());
        }
    }
    return errSecSuccess;
}

void SecretServiceKeychain::prepare() {
    // libsecret keeps the proxy it hands out, with its session, until the process ends; a
    // failure is found again by the first call that needs the service.
    (void)connect();
}

}  // namespace vorli::platform::keychain
