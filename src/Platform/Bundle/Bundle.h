#pragma once

#include <optional>
#include <string>

#include "Platform/Json/Json.h"

// The app's Info dictionary: the keys the build writes into "Info.json" beside the app
// library.
namespace vorli::platform::bundle {

// The value of one key; no value when the key is absent.
std::optional<json::Value> infoValue(const std::string& key);
// The same, when the value is a string; no value for any other type.
std::optional<std::string> infoString(const std::string& key);

// Installs a dictionary for the whole process (tests); nullopt restores the one read from
// "Info.json". A value that is not a JSON object counts as an empty dictionary.
void installInfoDictionary(std::optional<json::Value> info);

}  // namespace vorli::platform::bundle
