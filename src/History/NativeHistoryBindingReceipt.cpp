/*
 * Carries a binding receipt between its typed form, its JSON form and one line of text. toJSON
 * writes the six fields and fromJSON reads them back through the checked readers, so both must use
 * the same key names for a receipt to survive the round trip. Decoding checks presence and type
 * but not content: an empty fingerprint passes.
 */
#include "History/NativeHistoryBindingReceipt.h"

#include "Platform/Json/Json.h"

namespace vorli {

namespace {

using Json = nlohmann::json;

// The reference points into `object`, so it must not outlive it. Extra keys in the object are
// never looked at and cause no error.
const Json& member(const Json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw platform::json::JsonError(std::string("binding receipt: no key \"") + key + "\"");
    return *found;
}

std::string stringMember(const Json& object, const char* key) {
    const Json& value = member(object, key);
    if (!value.is_string()) throw platform::json::JsonError(std::string("binding receipt: \"") + key + "\" is not a string");
    return value.get<std::string>();
}

bool booleanMember(const Json& object, const char* key) {
    const Json& value = member(object, key);
    // Checked first so that a wrong type fails as JsonError and not with nlohmann's own type
    // error; the number 1 is refused, not read as true.
    if (!value.is_boolean()) throw platform::json::JsonError(std::string("binding receipt: \"") + key + "\" is not a Boolean");
    return value.get<bool>();
}

}  // namespace

NativeHistoryBindingReceipt::NativeHistoryBindingReceipt(std::string accountFingerprint, std::string deviceFingerprint,
                                                         std::string engine, bool encrypted,
                                                         std::string productionAuthority, std::string mappingSource)
    : accountFingerprint_(std::move(accountFingerprint)),
      deviceFingerprint_(std::move(deviceFingerprint)),
      engine_(std::move(engine)),
      encrypted_(encrypted),
      productionAuthority_(std::move(productionAuthority)),
      mappingSource_(std::move(mappingSource)) {}

// "READY" is fixed text and does not depend on encrypted_: a receipt with false still starts
// "READY; " and then shows "encrypted=false". The parentheses around the choice are needed because
// + binds tighter than ?:.
std::string NativeHistoryBindingReceipt::accessibilityValue() const {
    return "READY; " + engine_ + "; encrypted=" + (encrypted_ ? "true" : "false") + "; account=" + accountFingerprint_ +
           "; device=" + deviceFingerprint_ + "; authority=" + productionAuthority_ + "; source=" + mappingSource_;
}

nlohmann::json NativeHistoryBindingReceipt::toJSON() const {
    return Json{
        {"accountFingerprint", accountFingerprint_},
        {"deviceFingerprint", deviceFingerprint_},
        {"engine", engine_},
        {"encrypted", encrypted_},
        {"productionAuthority", productionAuthority_},
        {"mappingSource", mappingSource_},
    };
}

NativeHistoryBindingReceipt NativeHistoryBindingReceipt::fromJSON(const nlohmann::json& object) {
    // find on a non-object returns end(), so without this check an array would be reported as a
    // missing key.
    if (!object.is_object()) throw platform::json::JsonError("binding receipt: not a keyed object");
    return NativeHistoryBindingReceipt(stringMember(object, "accountFingerprint"),
                                       stringMember(object, "deviceFingerprint"), stringMember(object, "engine"),
                                       booleanMember(object, "encrypted"), stringMember(object, "productionAuthority"),
                                       stringMember(object, "mappingSource"));
}

}  // namespace vorli
