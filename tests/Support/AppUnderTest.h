#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/DesktopSession.h"
#include "Support/ProgramRun.h"

// The whole app as a user starts it: the built launcher, app library and web process extensions
// copied into a folder of their own beside an Info.json that the test writes, run in a user
// session of the test's own (a fresh home and XDG folders, the private display, D-Bus session
// with its keyring, and accessibility bus).
namespace vorli::test {

class AppUnderTest {
public:
    // `launcher` and `library` are the built ones; the web process extensions are taken from
    // beside the library. VirtualDisplay, PrivateKeyring and AccessibilityBus must be running.
    AppUnderTest(const std::filesystem::path& launcher, const std::filesystem::path& library,
                 const nlohmann::json& info);
    // The app as installed: the launcher where it is, the Info.json of its folder replaced by
    // `info`.
    AppUnderTest(const std::filesystem::path& installedLauncher, const nlohmann::json& info);
    AppUnderTest(const AppUnderTest&) = delete;
    AppUnderTest& operator=(const AppUnderTest&) = delete;

    // Empty when the folder and session were made.
    const std::string& failure() const { return failure_; }
    const std::filesystem::path& launcher() const { return launcher_; }
    const std::vector<std::string>& environment() const { return environment_; }

    // Starts the launcher; the run ends (SIGTERM, then SIGKILL) when the object goes.
    std::unique_ptr<ProgramRun> launch(const std::vector<std::string>& arguments = {}) const;

private:
    AppUnderTest(const std::filesystem::path& launcher, const std::filesystem::path& library,
                 const nlohmann::json& info, bool inPlace);

    TemporaryFolder folder_;
    std::optional<DesktopSession> session_;
    std::filesystem::path launcher_;
    std::vector<std::string> environment_;
    std::string failure_;
};

// A process as /proc names it: its id with its start time, so that an id the system has given
// to another process since is never taken for it.
struct ProcessIdentity {
    pid_t pid = -1;
    unsigned long long startTime = 0;  // clock ticks after boot
    friend auto operator<=>(const ProcessIdentity&, const ProcessIdentity&) = default;
};

// Every process below `root` (its children, theirs, ...), read from /proc; ended processes that
// no one has reaped yet are left out.
std::set<ProcessIdentity> descendantsOf(pid_t root);

// Waits until none of the processes is alive any more, until the deadline; those still alive
// then are killed (SIGKILL), and each is described ("<pid> <command line>") in the result.
std::vector<std::string> waitForProcessesToEnd(const std::set<ProcessIdentity>& processes,
                                               std::chrono::milliseconds deadline);

}  // namespace vorli::test
