/*
 * Sets up a folder and session for a real run of the app, starts its launcher there, and finds and
 * clears away the processes such a run leaves. Both public constructors lead to the private one,
 * which stops at a missing test service, then places the files, writes Info.json and builds the
 * session whose environment launch() hands on. Trouble on the way is kept in failure_, to be read
 * before launch(). The free functions work from /proc: descendantsOf() takes a snapshot of process
 * identities, and waitForProcessesToEnd() polls such a set, matching id and start time before it
 * judges or kills.
 */
#include "Support/AppUnderTest.h"

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>

#include "Support/AccessibilityBus.h"
#include "Support/DesktopSession.h"
#include "Support/PrivateKeyring.h"
#include "Support/VirtualDisplay.h"

namespace vorli::test {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(20);

struct ProcessStat {
    char state = 0;
    pid_t parent = 0;
    unsigned long long startTime = 0;
};

// A file of /proc/<pid>/ as it reads ("" once the process has gone). The process may end while
// its file is read; the read then fails (ESRCH), which the library reports by throwing.
std::string readProcessFile(pid_t pid, const char* name) {
    try {
        std::ifstream in("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
        return std::string{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    } catch (const std::ios_base::failure&) {
        return "";
    }
}

// The fields of /proc/<pid>/stat that matter here. The name may hold blanks and parentheses,
// so the fields are counted from its last ")": the state is the 3rd, the parent the 4th and
// the start time the 22nd.
std::optional<ProcessStat> readStat(pid_t pid) {
    const std::string text = readProcessFile(pid, "stat");
    const auto close = text.rfind(')');
    // The text of a process that has gone is empty and has no parenthesis, so it yields nothing
    // here.
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 1));
    std::vector<std::string> values;
    // values[0] is the 3rd field, so field n sits at values[n - 3]: the parent at 1, the start
    // time at 22 - 3 = 19. Reading stops at 20 values because nothing later is used.
    for (std::string value; fields >> value && values.size() < 20;) values.push_back(value);
    if (values.size() < 20 || values[0].size() != 1) return std::nullopt;
    try {
        return ProcessStat{values[0][0], static_cast<pid_t>(std::stol(values[1])), std::stoull(values[19])};
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A zombie (Z) keeps its /proc entry until its parent reaps it; counting it as ended keeps a slow
// parent from holding a wait up to its deadline.
bool isRunning(const ProcessStat& stat) { return stat.state != 'Z' && stat.state != 'X'; }

bool isAlive(const ProcessIdentity& process) {
    const auto stat = readStat(process.pid);
    return stat && stat->startTime == process.startTime && isRunning(*stat);
}

// The command line of a process, its arguments separated by blanks ("" once it has gone).
std::string commandLineOf(pid_t pid) {
    std::string text = readProcessFile(pid, "cmdline");
    for (char& c : text) {
        if (c == '\0') c = ' ';
    }
    return text;
}

}  // namespace

AppUnderTest::AppUnderTest(const fs::path& launcher, const fs::path& library, const nlohmann::json& info)
    : AppUnderTest(launcher, library, info, false) {}

AppUnderTest::AppUnderTest(const fs::path& installedLauncher, const nlohmann::json& info)
    : AppUnderTest(installedLauncher, {}, info, true) {}

AppUnderTest::AppUnderTest(const fs::path& launcher, const fs::path& library, const nlohmann::json& info,
                           bool inPlace) {
    if (VirtualDisplay::name().empty() || PrivateKeyring::busAddress().empty() || AccessibilityBus::address().empty()) {
        failure_ = "the private display, D-Bus session and accessibility bus must be running";
        return;
    }
    std::error_code error;
    // An installed app stays in its own folder, while the session is made in folder_ either way.
    const fs::path app = inPlace ? launcher.parent_path() : folder_.path() / "app";
    if (inPlace) {
        launcher_ = launcher;
    } else {
        const fs::path extensions = library.parent_path() / "web-process-extensions";
        fs::create_directories(app, error);
        launcher_ = app / launcher.filename();
        // One error code runs through the copying: a step is taken only while it is clear, so the
        // first failure is the one reported below.
        if (!error) fs::copy_file(launcher, launcher_, error);
        if (!error) fs::copy_file(library, app / library.filename(), error);
        // The web view module the library opens beside itself when the portal is first made.
        const fs::path module = library.parent_path() / "VORLIiOS.webkit.so";
        if (!error && fs::exists(module)) fs::copy_file(module, app / module.filename(), error);
        if (!error && fs::exists(extensions)) {
            fs::copy(extensions, app / extensions.filename(), fs::copy_options::recursive, error);
        }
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

    try {
        // Its constructor throws when it fails, and environment_ then stays empty.
        session_.emplace(folder_.path());
    } catch (const fs::filesystem_error& failure) {
        failure_ = std::string("cannot set up the app's session: ") + failure.what();
        return;
    }
    environment_ = session_->environment();
}

std::unique_ptr<ProgramRun> AppUnderTest::launch(const std::vector<std::string>& arguments) const {
    return std::make_unique<ProgramRun>(launcher_, arguments, environment_);
}

// Reads the process table once into a parent-to-child map, then walks it from `root` with a stack.
// With 101 and 102 below 100 and 103 below 101, root 100 yields 101, 102 and 103; the root only
// seeds the walk. A process started after the scan is missed.
std::set<ProcessIdentity> descendantsOf(pid_t root) {
    std::multimap<pid_t, ProcessIdentity> children;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const auto pid = static_cast<pid_t>(std::stol(name));
        if (const auto stat = readStat(pid); stat && isRunning(*stat)) {
            children.emplace(stat->parent, ProcessIdentity{pid, stat->startTime});
        }
    }
    std::set<ProcessIdentity> found;
    std::vector<pid_t> pending{root};
    while (!pending.empty()) {
        const pid_t next = pending.back();
        pending.pop_back();
        const auto [begin, end] = children.equal_range(next);
        for (auto it = begin; it != end; ++it) {
            // Only a first insertion is followed further, so the walk ends even if ids reused
            // during the scan made the parent links form a circle.
            if (found.insert(it->second).second) pending.push_back(it->second.pid);
        }
    }
    return found;
}

std::vector<std::string> waitForProcessesToEnd(const std::set<ProcessIdentity>& processes,
                                               std::chrono::milliseconds deadline) {
    const auto end = SteadyClock::now() + deadline;
    std::set<ProcessIdentity> alive = processes;
    while (true) {
        // Checked before the deadline is, so even a deadline of zero gets one look.
        std::erase_if(alive, [](const ProcessIdentity& process) { return !isAlive(process); });
        if (alive.empty() || SteadyClock::now() >= end) break;
        std::this_thread::sleep_for(kPollInterval);
    }
    std::vector<std::string> survivors;
    for (const auto& process : alive) {
        // Looked at once more just before: the one that was seen, not a later holder of its id.
        if (!isAlive(process)) continue;
        // The command line has to be read before the kill, as /proc shows it empty afterwards.
        survivors.push_back(std::to_string(process.pid) + " " + commandLineOf(process.pid));
        ::kill(process.pid, SIGKILL);
    }
    return survivors;
}

}  // namespace vorli::test
