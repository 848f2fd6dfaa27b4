#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// The user defaults of the platform: small values kept by key for the user, beyond the app's
// own files. Only boolean flags are kept here; a key that holds nothing reads as false.
namespace vorli::platform::defaults {

class UserDefaults {
public:
    virtual ~UserDefaults() = default;
    virtual bool boolForKey(std::string_view key) const = 0;
    virtual void setBool(bool value, std::string_view key) = 0;
    virtual void removeObject(std::string_view key) = 0;
};

// Flags in memory only, for tests.
class MemoryDefaults : public UserDefaults {
public:
    bool boolForKey(std::string_view key) const override;
    void setBool(bool value, std::string_view key) override;
    void removeObject(std::string_view key) override;
    // Whether the key holds a value at all (a removed key and one never set hold none).
    bool contains(std::string_view key) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, bool, std::less<>> values_;
};

// Flags in a GLib key file (group "Defaults"), read once when first needed and rewritten
// whole, atomically, on every change (setting a flag to the value it has is none, unless an
// earlier write failed); the folder is made private (0700) and the file too
// (0600). As with the platform's defaults, a change never fails: the new value holds for the
// process at once, and when the file cannot be written it is simply not persisted. A file
// that is missing or does not read as a key file counts as empty. Keys must be non-empty,
// without "=", "[", "]", line breaks or surrounding spaces (std::invalid_argument otherwise).
class KeyFileDefaults : public UserDefaults {
public:
    explicit KeyFileDefaults(std::filesystem::path file);

    bool boolForKey(std::string_view key) const override;
    void setBool(bool value, std::string_view key) override;
    void removeObject(std::string_view key) override;

    const std::filesystem::path& file() const { return file_; }

private:
    void loadIfNeeded() const;
    void persist() const;

    std::filesystem::path file_;
    // The file may not hold what values_ holds: the last write failed.
    mutable bool unwritten_ = false;
    mutable std::mutex mutex_;
    mutable std::optional<std::map<std::string, bool, std::less<>>> values_;
};

// $XDG_CONFIG_HOME/VORLI/Defaults.conf, with ~/.config when XDG_CONFIG_HOME is unset,
// empty or not absolute.
std::filesystem::path standardDefaultsFile();

// The process-wide defaults: a KeyFileDefaults on standardDefaultsFile() until a test
// installs its own (typically a MemoryDefaults); nullptr restores the standard one. The
// reference stays valid until the next install.
UserDefaults& standard();
void install(std::shared_ptr<UserDefaults> defaults);

}  // namespace vorli::platform::defaults
