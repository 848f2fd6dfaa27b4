#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Time/Date.h"
#include "Platform/Url/Url.h"
#include "Platform/Uuid/Uuid.h"

// Reading and writing the engine's keyed records. Identifiers are written as the UUID's
// standard text, points in time as a JSON number of seconds since 2001-01-01T00:00:00Z (the
// platform coder's default forms). Reading is strict: the record must be a JSON object, a
// required key must be present with a value of its own type, an optional key that is missing
// or null gives nothing; any failure throws platform::json::JsonError.
namespace vorli::coding {

const nlohmann::json& requireObject(const nlohmann::json& value, const char* record);
const nlohmann::json& requiredMember(const nlohmann::json& object, const char* key);
// Nothing when the key is missing or null.
const nlohmann::json* optionalMember(const nlohmann::json& object, const char* key);

std::string decodeString(const nlohmann::json& value, const char* key);
bool decodeBool(const nlohmann::json& value, const char* key);

nlohmann::json encodeUuid(const platform::uuid::Uuid& uuid);
// The standard text form: 32 hexadecimal digits of either case in groups of 8-4-4-4-12.
platform::uuid::Uuid decodeUuid(const nlohmann::json& value, const char* key);

nlohmann::json encodeDate(const platform::time::Date& date);
platform::time::Date decodeDate(const nlohmann::json& value, const char* key);

// A URL is coded as its absolute text.
nlohmann::json encodeUrl(const platform::url::Url& url);
platform::url::Url decodeUrl(const nlohmann::json& value, const char* key);

std::optional<std::string> optionalString(const nlohmann::json& object, const char* key);
std::optional<platform::time::Date> optionalDate(const nlohmann::json& object, const char* key);

}  // namespace vorli::coding
