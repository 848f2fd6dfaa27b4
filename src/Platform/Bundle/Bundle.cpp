#include "Platform/Bundle/Bundle.h"

#include <dlfcn.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

namespace vorli::platform::bundle {

namespace {

// Its address names the app library itself, wherever the loader found it.
void libraryAnchor() {}

std::filesystem::path infoFilePath() {
    Dl_info info{};
    if (::dladdr(reinterpret_cast<const void*>(&libraryAnchor), &info) == 0 || info.dli_fname == nullptr) return {};
    return std::filesystem::path(info.dli_fname).parent_path() / "Info.json";
}

// A missing, unreadable or malformed file is an app without Info keys, not a failure: every
// reader has its own fallback for a missing key.
json::Value readInfoFile() {
    const std::filesystem::path path = infoFilePath();
    if (path.empty()) return json::Value::object();
    std::ifstream in(path, std::ios::binary);
    if (!in) return json::Value::object();
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad()) return json::Value::object();
    try {
        json::Value value = json::parse(text);
        return value.is_object() ? value : json::Value::object();
    } catch (const json::JsonError&) {
        return json::Value::object();
    }
}

// Read once: the file belongs to the installed app and does not change while it runs.
const json::Value& fileDictionary() {
    static const json::Value dictionary = readInfoFile();
    return dictionary;
}

std::mutex& installedMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<json::Value>& installedDictionary() {
    static std::optional<json::Value> dictionary;
    return dictionary;
}

std::optional<json::Value> lookUp(const json::Value& dictionary, const std::string& key) {
    if (!dictionary.is_object()) return std::nullopt;
    const auto found = dictionary.find(key);
    if (found == dictionary.end()) return std::nullopt;
    return *found;
}

}  // namespace

std::optional<json::Value> infoValue(const std::string& key) {
    {
        std::lock_guard guard(installedMutex());
        if (const auto& installed = installedDictionary()) return lookUp(*installed, key);
    }
    return lookUp(fileDictionary(), key);
}

std::optional<std::string> infoString(const std::string& key) {
    const std::optional<json::Value> value = infoValue(key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

void installInfoDictionary(std::optional<json::Value> info) {
    std::lock_guard guard(installedMutex());
    installedDictionary() = std::move(info);
}

}  // namespace vorli::platform::bundle
