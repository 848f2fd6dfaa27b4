/*
 * Keeps boolean flags by key, either in memory or in a GLib key file, and hands out one
 * process-wide store. The file-backed store reads its file on first use into a map, answers from
 * that map, and writes the whole map back on a change. Each store guards its map with its own
 * mutex, while a separate mutex guards the shared pointer that standard() fills on demand and
 * install() swaps.
 */
#include "Platform/Defaults/Defaults.h"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include <glib.h>

#include "Platform/Files/Files.h"

namespace vorli::platform::defaults {

namespace {

constexpr const char* kGroup = "Defaults";

struct KeyFileUnref {
    void operator()(GKeyFile* file) const { g_key_file_unref(file); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileUnref>;

struct GFree {
    void operator()(void* pointer) const { g_free(pointer); }
};
struct GErrorFree {
    void operator()(GError* error) const { g_error_free(error); }
};

// Runs before the lock and before the map is touched, so a refused key changes nothing. A line
// "a=b=true" would parse as key "a", which is why "=" cannot be part of a key.
void requireValidKey(std::string_view key) {
    // The emptiness test must come first, as front() and back() are undefined on an empty view.
    // Given an explicit length, g_utf8_validate also rejects an embedded NUL, at which the c_str()
    // in persist() would end the key.
    const bool valid = !key.empty() && key.find_first_of("=[]\n\r") == std::string_view::npos &&
                       key.front() != ' ' && key.back() != ' ' && key.front() != '\t' && key.back() != '\t' &&
                       g_utf8_validate(key.data(), static_cast<gssize>(key.size()), nullptr);
    if (!valid) {
        throw std::invalid_argument("a defaults key the key file cannot hold");
    }
}

}  // namespace

bool MemoryDefaults::boolForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    const auto found = values_.find(key);
    return found != values_.end() && found->second;
}

void MemoryDefaults::setBool(bool value, std::string_view key) {
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::string(key), value);
}

void MemoryDefaults::removeObject(std::string_view key) {
    std::lock_guard lock(mutex_);
    // The map's transparent comparison lets find take the view without building a string; erasing
    // by iterator avoids needing one too.
    if (const auto found = values_.find(key); found != values_.end()) {
        values_.erase(found);
    }
}

bool MemoryDefaults::contains(std::string_view key) const {
    std::lock_guard lock(mutex_);
    return values_.find(key) != values_.end();
}

KeyFileDefaults::KeyFileDefaults(std::filesystem::path file) : file_(std::move(file)) {}

// The caller holds mutex_. Afterwards values_ is engaged, whatever became of the file, so callers
// may dereference it.
void KeyFileDefaults::loadIfNeeded() const {
    if (values_) {
        return;
    }
    // Set before reading, so that each early return below leaves an empty map and the file is not
    // tried again.
    values_.emplace();
    Data contents;
    try {
        contents = files::readFile(file_);
    } catch (const std::exception&) {
        return;
    }
    KeyFile keyFile(g_key_file_new());
    GError* rawError = nullptr;
    if (!g_key_file_load_from_data(keyFile.get(), reinterpret_cast<const char*>(contents.data()), contents.size(),
                                   G_KEY_FILE_NONE, &rawError)) {
        std::unique_ptr<GError, GErrorFree> error(rawError);
        return;
    }
    gsize count = 0;
    // Null when the file has no such group, hence the test of keys in the loop.
    std::unique_ptr<gchar*, decltype(&g_strfreev)> keys(g_key_file_get_keys(keyFile.get(), kGroup, &count, nullptr),
                                                        &g_strfreev);
    for (gsize i = 0; keys && i < count; ++i) {
        GError* valueError = nullptr;
        // FALSE comes back for a failed parse as well as for a stored false; only the error tells
        // them apart.
        const gboolean value = g_key_file_get_boolean(keyFile.get(), kGroup, keys.get()[i], &valueError);
        if (valueError != nullptr) {
            // A value that is not a boolean is no flag; it reads as nothing.
            g_error_free(valueError);
            continue;
        }
        values_->insert_or_assign(keys.get()[i], value != FALSE);
    }
}

// The caller holds mutex_ and has loaded values_. The text is built from the map alone, so
// comments, other groups and non-boolean values of the old file are not carried over.
void KeyFileDefaults::persist() const {
    KeyFile keyFile(g_key_file_new());
    for (const auto& [key, value] : *values_) {
        g_key_file_set_boolean(keyFile.get(), kGroup, key.c_str(), value ? TRUE : FALSE);
    }
    gsize length = 0;
    std::unique_ptr<gchar, GFree> text(g_key_file_to_data(keyFile.get(), &length, nullptr));
    try {
        files::createDirectory(file_.parent_path(), files::FileProtection::complete);
        files::writeAtomically(file_, Data(text.get(), text.get() + length), files::FileProtection::complete);
        unwritten_ = false;
    } catch (const std::exception&) {
        // Not persisted; the value in memory still holds for this process.
        unwritten_ = true;
    }
}

bool KeyFileDefaults::boolForKey(std::string_view key) const {
    requireValidKey(key);
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    const auto found = values_->find(key);
    return found != values_->end() && found->second;
}

void KeyFileDefaults::setBool(bool value, std::string_view key) {
    requireValidKey(key);
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    // An absent key differs from a stored false, so setting false on it still writes. After a
    // failed write, setting the same value again gets past this test and retries.
    if (const auto found = values_->find(key); found != values_->end() && found->second == value && !unwritten_) {
        return;
    }
    values_->insert_or_assign(std::string(key), value);
    persist();
}

void KeyFileDefaults::removeObject(std::string_view key) {
    requireValidKey(key);
    std::lock_guard lock(mutex_);
    loadIfNeeded();
    const auto found = values_->find(key);
    if (found == values_->end()) {
        return;
    }
    values_->erase(found);
    persist();
}

// With XDG_CONFIG_HOME=conf, which is relative, and HOME=/home/u the result is
// /home/u/.config/VORLI/Defaults.conf.
std::filesystem::path standardDefaultsFile() {
    std::filesystem::path base;
    const char* configHome = std::getenv("XDG_CONFIG_HOME");
    if (configHome != nullptr && *configHome != '\0' && std::filesystem::path(configHome).is_absolute()) {
        base = configHome;
    } else {
        const char* home = std::getenv("HOME");
        base = std::filesystem::path(home != nullptr ? home : "") / ".config";
    }
    return base / "VORLI" / "Defaults.conf";
}

namespace {

std::mutex& accessMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<UserDefaults>& current() {
    static std::shared_ptr<UserDefaults> defaults;
    return defaults;
}

}  // namespace

UserDefaults& standard() {
    std::lock_guard lock(accessMutex());
    auto& defaults = current();
    // Also true after install(nullptr), so the next call builds a new file-backed store and reads
    // the environment again.
    if (!defaults) {
        defaults = std::make_shared<KeyFileDefaults>(standardDefaultsFile());
    }
    return *defaults;
}

void install(std::shared_ptr<UserDefaults> defaults) {
    // Declared outside the locked block so that the old store, if this was its last owner, is
    // destroyed after the mutex is released; a destructor that called standard() would otherwise
    // lock it twice.
    std::shared_ptr<UserDefaults> previous;
    {
        std::lock_guard lock(accessMutex());
        previous = std::exchange(current(), std::move(defaults));
    }
}

}  // namespace vorli::platform::defaults
