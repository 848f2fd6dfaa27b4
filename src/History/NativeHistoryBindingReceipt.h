#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace vorli {

// What the history proves to sign-in about one account on this device: its database opened
// encrypted, which account and device it belongs to (by fingerprint only), and that the
// server stays the authority. An immutable value; two receipts are equal when every field is.
class NativeHistoryBindingReceipt {
public:
    NativeHistoryBindingReceipt(std::string accountFingerprint, std::string deviceFingerprint, std::string engine,
                                bool encrypted, std::string productionAuthority, std::string mappingSource);

    const std::string& accountFingerprint() const noexcept { return accountFingerprint_; }
    const std::string& deviceFingerprint() const noexcept { return deviceFingerprint_; }
    const std::string& engine() const noexcept { return engine_; }
    bool encrypted() const noexcept { return encrypted_; }
    const std::string& productionAuthority() const noexcept { return productionAuthority_; }
    const std::string& mappingSource() const noexcept { return mappingSource_; }

    // One line for the history badge: "READY; <engine>; encrypted=<true|false>; account=…;
    // device=…; authority=…; source=…".
    std::string accessibilityValue() const;

    bool operator==(const NativeHistoryBindingReceipt&) const = default;

    // A keyed object under the field names, "encrypted" as a Boolean and the rest as
    // strings. Decoding requires all six keys with those types and fails with
    // platform::json::JsonError otherwise.
    nlohmann::json toJSON() const;
    static NativeHistoryBindingReceipt fromJSON(const nlohmann::json& object);

private:
    std::string accountFingerprint_;
    std::string deviceFingerprint_;
    std::string engine_;
    bool encrypted_;
    std::string productionAuthority_;
    std::string mappingSource_;
};

}  // namespace vorli

// Lets the receipt convert with nlohmann's own `json j = receipt` and `j.get<…>()`,
// although it has no default constructor.
template <>
struct nlohmann::adl_serializer<vorli::NativeHistoryBindingReceipt> {
    static vorli::NativeHistoryBindingReceipt from_json(const json& object) {
        return vorli::NativeHistoryBindingReceipt::fromJSON(object);
    }
    static void to_json(json& object, const vorli::NativeHistoryBindingReceipt& receipt) {
        object = receipt.toJSON();
    }
};
