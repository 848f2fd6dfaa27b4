#include "Support/AppUnderTest.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <thread>

#include "Support/AccessibilityBus.h"
#include "Support/PrivateKeyring.h"
#include "Support/VirtualDisplay.h"

namespace vorli::test {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

// The parent and the state of a process from /proc/<pid>/stat; the name may hold spaces and
// parentheses, so the fields are read after its last ")".
bool readStat(pid_t pid, pid_t& parent, char& state) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 >= text.size()) return false;
    state = text[close + 2];
    try {
        parent = static_cast<pid_t>(std::stol(text.substr(close + 4)));
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

bool isAlive(pid_t pid) {
    pid_t parent = 0;
    char state = 0;
    return readStat(pid, parent, state) && state != 'Z' && state != 'X';
}

// The command line of a process, its arguments separated by blanks ("" once it has gone).
std::string commandLineOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

}  // namespace

AppUnderTest::AppUnderTest(const fs::path& launcher, const fs::path& library, const nlohmann::json& info) {
    if (VirtualDisplay::name().empty() || PrivateKeyring::busAddress().empty() || AccessibilityBus::address().empty()) {
        failure_ = "the private display, D-Bus session and accessibility bus must be running";
        return;
    }
    std::error_code error;
    const fs::path app = folder_.path() / "app";
    const fs::path extensions = library.parent_path() / "web-process-extensions";
    fs::create_directories(app, error);
    launcher_ = app / launcher.filename();
    if (!error) fs::copy_file(launcher, launcher_, error);
    if (!error) fs::copy_file(library, app / library.filename(), error);
    if (!error && fs::exists(extensions)) {
        fs::copy(extensions, app / extensions.filename(), fs::copy_options::recursive, error);
    }
    if (!error) {
        std::ofstream out(app / "Info.json");
        out << info.dump() << "\n";
        if (!out) failure_ = "cannot write Info.json";
    }
    if (error) {
        failure_ = "cannot set up the app's folder: " + error.message();
        return;
    }

    const fs::path home = folder_.path() / "home";
    const fs::path runtime = folder_.path() / "runtime";
    fs::create_directories(home, error);
    if (!error) fs::create_directories(runtime, error);
    if (!error) fs::permissions(runtime, fs::perms::owner_all, error);
    if (error) {
        failure_ = "cannot set up the app's home: " + error.message();
        return;
    }
    environment_ = childEnvironment({
        "HOME=" + home.string(),
        "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "LANG=C.UTF-8",
        "DISPLAY=" + VirtualDisplay::name(),
        "GDK_BACKEND=x11",
        "DBUS_SESSION_BUS_ADDRESS=" + PrivateKeyring::busAddress(),
        "AT_SPI_BUS_ADDRESS=" + AccessibilityBus::address(),
        // No settings daemon (dconf) in a test session.
        "GSETTINGS_BACKEND=memory",
    });
}

std::unique_ptr<ProgramRun> AppUnderTest::launch(const std::vector<std::string>& arguments) const {
    return std::make_unique<ProgramRun>(launcher_, arguments, environment_);
}

std::set<pid_t> descendantsOf(pid_t root) {
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        pid_t parent = 0;
        char state = 0;
        if (readStat(pid, parent, state) && state != 'Z' && state != 'X') children.emplace(parent, pid);
    }
    std::set<pid_t> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t next = pending.back();
        pending.pop_back();
        const auto [begin, end] = children.equal_range(next);
        for (auto it = begin; it != end; ++it) {
            if (found.insert(it->second).second) pending.push_back(it->second);
        }
    }
    return found;
}

std::vector<std::string> waitForProcessesToEnd(const std::set<pid_t>& processes, std::chrono::milliseconds deadline) {
    const auto end = SteadyClock::now() + deadline;
    std::set<pid_t> alive = processes;
    while (true) {
        for (auto it = alive.begin(); it != alive.end();) it = isAlive(*it) ? std::next(it) : alive.erase(it);
        if (alive.empty() || SteadyClock::now() >= end) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    std::vector<std::string> survivors;
    for (const pid_t pid : alive) {
        survivors.push_back(std::to_string(pid) + " " + commandLineOf(pid));
        ::kill(pid, SIGKILL);
    }
    return survivors;
}

}  // namespace vorli::test
