/*
 * Builds the folders and the variable list that give a started program its own home, runtime
 * folder, display and buses. The constructor only prepares folders. environment() reads the
 * display and bus addresses anew on each call, so a list fetched earlier does not follow a bus
 * that starts later.
 */
#include "Support/DesktopSession.h"

#include <algorithm>

#include "Support/AccessibilityBus.h"
#include "Support/PrivateKeyring.h"
#include "Support/ProgramRun.h"
#include "Support/VirtualDisplay.h"

namespace vorli::test {

namespace fs = std::filesystem;

DesktopSession::DesktopSession(const fs::path& root) : home_(root / "home"), runtime_(root / "runtime") {
    // Creating the three XDG folders also creates home_, their parent. Folders that already exist
    // are no error, so a second session may reuse the same root.
    for (const auto& folder : {dataHome(), configHome(), cacheHome(), runtime_}) fs::create_directories(folder);
    // The runtime folder is the user's alone, as the session's services expect.
    fs::permissions(runtime_, fs::perms::owner_all);
}

std::vector<std::string> DesktopSession::environment(const std::vector<std::string>& extra) const {
    std::vector<std::string> variables = {
        "HOME=" + home_.string(),
        "XDG_DATA_HOME=" + dataHome().string(),
        "XDG_CONFIG_HOME=" + configHome().string(),
        "XDG_CACHE_HOME=" + cacheHome().string(),
        "XDG_RUNTIME_DIR=" + runtime_.string(),
        "LANG=C.UTF-8",
        "DISPLAY=" + VirtualDisplay::name(),
        "GDK_BACKEND=x11",
        "DBUS_SESSION_BUS_ADDRESS=" + PrivateKeyring::busAddress(),
        "GSETTINGS_BACKEND=memory",
        // The tests read the app as device checks do: by identifiers, which it publishes only then.
        "VORLI_ACCESSIBILITY_IDENTIFIERS=1",
    };
    if (const std::string bus = AccessibilityBus::address(); !bus.empty()) {
        variables.push_back("AT_SPI_BUS_ADDRESS=" + bus);
    }
    auto environment = childEnvironment(variables);
    for (const auto& variable : extra) {
        // The name keeps its '=', so "HOME=/x" removes an earlier "HOME=..." but would leave
        // "HOMEPAGE=..." alone. Every entry therefore needs a '='.
        const std::string name = variable.substr(0, variable.find('=') + 1);
        std::erase_if(environment, [&](const std::string& set) { return set.rfind(name, 0) == 0; });
        environment.push_back(variable);
    }
    return environment;
}

}  // namespace vorli::test
