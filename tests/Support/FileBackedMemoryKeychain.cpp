/*
 * Mirrors an in-memory keychain in one JSON file. The constructor loads the items; add, update and
 * remove change memory through the base class first, then hand the status to saved(), which
 * rewrites the whole file. The file is read only at construction, so objects on the same file must
 * follow one another: one still alive would write its own older set over another's changes.
 */
#include "Support/FileBackedMemoryKeychain.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "History/Base64URL.h"
#include "Platform/Files/Files.h"
#include "Platform/Json/Json.h"

namespace vorli::test {

namespace fs = std::filesystem;
namespace keychain = platform::keychain;
using platform::Data;

FileBackedMemoryKeychain::FileBackedMemoryKeychain(fs::path file) : file_(std::move(file)) {
    std::error_code missing;
    // With the error code overload a failed check gives false instead of throwing, and so also
    // starts empty.
    if (!fs::exists(file_, missing)) return;
    const Data bytes = platform::files::readFile(file_);
    const auto items = platform::json::parse(std::string(bytes.begin(), bytes.end()));
    for (const auto& entry : items) {
        const std::optional<Data> value = dataFromBase64URL(entry.at("value").get<std::string>());
        if (!value) throw std::runtime_error("damaged keychain file " + file_.string());
        // Calls the base class directly, so loading does not rewrite the file for each item.
        MemoryKeychain::add({entry.at("service").get<std::string>(), entry.at("account").get<std::string>()}, *value,
                            static_cast<keychain::Accessibility>(entry.at("accessibility").get<int>()));
    }
}

keychain::Status FileBackedMemoryKeychain::saved(Status status) {
    // A refused change leaves the file untouched.
    if (status != keychain::errSecSuccess) return status;
    auto items = platform::json::Value::array();
    for (const ItemQuery& query : MemoryKeychain::items()) {
        const auto stored = MemoryKeychain::item(query.service, query.account);
        if (!stored) continue;
        // Values are arbitrary bytes, which a JSON string cannot hold, hence base64url.
        // Accessibility is stored as the enumerator's number, so renumbering the enum changes what
        // existing files mean.
        items.push_back({{"service", query.service},
                         {"account", query.account},
                         {"value", base64URLEncodedString(stored->value)},
                         {"accessibility", static_cast<int>(stored->accessibility)}});
    }
    platform::files::writeAtomically(file_, platform::dataFromString(items.dump()),
                                     platform::files::FileProtection::complete);
    return status;
}

keychain::Status FileBackedMemoryKeychain::add(const ItemQuery& item, const Data& value,
                                               keychain::Accessibility accessibility) {
    return saved(MemoryKeychain::add(item, value, accessibility));
}

keychain::Status FileBackedMemoryKeychain::update(const ItemQuery& item, const Data& value) {
    return saved(MemoryKeychain::update(item, value));
}

keychain::Status FileBackedMemoryKeychain::remove(const ItemQuery& item) {
    return saved(MemoryKeychain::remove(item));
}

}  // namespace vorli::test
