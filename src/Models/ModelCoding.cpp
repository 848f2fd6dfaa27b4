/*
 * Shared helpers that move single values between JSON and the model types, so that records fail in
 * one uniform way. A record is first checked to be an object, then its members are looked up, then
 * each value is decoded with its key passed along for the error text. The optional readers are
 * built from the same lookup and decoders as the rest.
 */
#include "Models/ModelCoding.h"

#include "Platform/Json/Json.h"

namespace vorli::coding {

namespace {

using nlohmann::json;
using platform::json::JsonError;

// Being noreturn, it lets decodeUuid and decodeUrl end in this call without a return value.
[[noreturn]] void wrongType(const char* key, const char* expected) {
    throw JsonError(std::string("key \"") + key + "\" is not " + expected);
}

}  // namespace

const json& requireObject(const json& value, const char* record) {
    if (!value.is_object()) throw JsonError(std::string(record) + ": not a JSON object");
    return value;
}

// The pointer refers into the object and is valid only while that member stays in place.
const json* optionalMember(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) return nullptr;
    return &*found;
}

// A null member counts as present here; decoders such as decodeString then refuse it as the wrong
// type.
const json& requiredMember(const json& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end()) throw JsonError(std::string("key \"") + key + "\" is missing");
    return *found;
}

std::string decodeString(const json& value, const char* key) {
    if (!value.is_string()) wrongType(key, "a string");
    return value.get<std::string>();
}

bool decodeBool(const json& value, const char* key) {
    if (!value.is_boolean()) wrongType(key, "a Boolean");
    return value.get<bool>();
}

json encodeUuid(const platform::uuid::Uuid& uuid) { return uuid.uuidString(); }

platform::uuid::Uuid decodeUuid(const json& value, const char* key) {
    if (!value.is_string()) wrongType(key, "a string");
    if (auto uuid = platform::uuid::Uuid::fromString(value.get_ref<const std::string&>())) return *uuid;
    wrongType(key, "a UUID");
}

json encodeDate(const platform::time::Date& date) { return date.timeIntervalSinceReferenceDate(); }

// Whole numbers are accepted as well as fractions: a stored 5 is read as 5.0 seconds.
platform::time::Date decodeDate(const json& value, const char* key) {
    if (!value.is_number()) wrongType(key, "a number");
    return platform::time::Date::fromTimeIntervalSinceReferenceDate(value.get<double>());
}

json encodeUrl(const platform::url::Url& url) { return url.string(); }

platform::url::Url decodeUrl(const json& value, const char* key) {
    if (!value.is_string()) wrongType(key, "a string");
    if (auto url = platform::url::Url::parse(value.get_ref<const std::string&>())) return *url;
    wrongType(key, "a URL");
}

// Only absence or null gives an empty result; a present value of another type still throws.
std::optional<std::string> optionalString(const json& object, const char* key) {
    const json* value = optionalMember(object, key);
    if (value == nullptr) return std::nullopt;
    return decodeString(*value, key);
}

std::optional<platform::time::Date> optionalDate(const json& object, const char* key) {
    const json* value = optionalMember(object, key);
    if (value == nullptr) return std::nullopt;
    return decodeDate(*value, key);
}

}  // namespace vorli::coding
