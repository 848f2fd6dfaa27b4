#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The user session that a program started by a test runs in on the test's private desktop: a
// home of its own with its XDG folders and a private runtime folder, the private X server, the
// private D-Bus session (with its keyring) and, once it runs, the accessibility bus; nothing of
// the machine's own session reaches it.
namespace vorli::test {

class DesktopSession {
public:
    // Makes the folders below `root` (throws std::filesystem::filesystem_error when it cannot).
    explicit DesktopSession(const std::filesystem::path& root);

    const std::filesystem::path& home() const { return home_; }
    std::filesystem::path dataHome() const { return home_ / "data"; }
    std::filesystem::path configHome() const { return home_ / "config"; }
    std::filesystem::path cacheHome() const { return home_ / "cache"; }
    const std::filesystem::path& runtimeFolder() const { return runtime_; }

    // The whole environment of a program in the session: what childEnvironment() passes on,
    // the folders, LANG, the private display (and the X11 backend for GTK), the private D-Bus
    // session, GSettings in memory (a test session has no dconf), the accessibility identifiers
    // of device checks switched on, AT_SPI_BUS_ADDRESS when AccessibilityBus runs, then `extra`
    // ("NAME=value" each, later ones win; "VORLI_ACCESSIBILITY_IDENTIFIERS=" switches them off).
    std::vector<std::string> environment(const std::vector<std::string>& extra = {}) const;

private:
    std::filesystem::path home_;
    std::filesystem::path runtime_;
};

}  // namespace vorli::test
