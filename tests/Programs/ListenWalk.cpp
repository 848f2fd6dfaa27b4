// Lets a developer hear what the screen reader Orca says while the whole app is driven by the
// keyboard alone, and prints it action by action.
//
// The app runs as a user starts it (its launcher, against the tests' sign-in service and portal
// on loopback HTTPS, the test authority trusted for that one host through the Info dictionary) on
// a private desktop of this program's own: an X server, a D-Bus session with an unlocked keyring
// and an accessibility bus. Orca listens on the same display and buses with default settings of
// a fresh home; xdotool presses the keys. Everything started here is stopped at the end, also
// when a step fails or the program is interrupted.
//
//   VORLIListenWalk [--assistant] [--show-focus] [--out FILE] [--orca-log FILE]
//                   [--app-env NAME=VALUE]... [--quiet-ms N] [--action-deadline S]
//                   [--session-seconds N] [--portal-field] (--walk FILE | ACTION...)
//
// --assistant starts the app on the assistant's screen instead of the sign-in screens;
// --show-focus adds, after every key, where the focus is as AT-SPI tells it; --out also writes
// the transcript to FILE; --orca-log keeps Orca's whole debug file; --app-env adds a variable to
// the app's environment (GSK_RENDERER=cairo, GTK_DEBUG=..., a preloaded probe while looking for
// a fault). The app runs as a user starts it, without the device checks' switch (so with no
// identifiers for Orca to read); --app-env VORLI_ACCESSIBILITY_IDENTIFIERS=1 turns it on. Orca is
// quiet once neither its debug file nor its CPU time has moved for --quiet-ms (1200); an action it
// keeps busy for longer than --action-deadline seconds (20) is left with a note. --session-seconds
// gives every session the service issues that lifetime (3600), so that a walk can hear a renewal;
// --portal-field puts a text field on the portal page. A walk is one action per line of FILE (blank lines and lines starting with # are
// skipped), or one per argument; tests/Programs/walks/ holds the walks of the screens, e.g.
//
//   build/tests/VORLIListenWalk --walk tests/Programs/walks/portal.walk --out /tmp/portal.txt
//   build/tests/VORLIListenWalk --assistant --walk tests/Programs/walks/assistant.walk
//
// The actions:
//
//   key KEY...            xdotool key names: "key Tab", "key shift+Tab", "key space", "key Return"
//   type TEXT             types TEXT (the rest of the line, blanks included)
//   type-shown PREFIX     types what follows PREFIX in the name of the element whose name starts
//                         with it (the development code after "仅本地开发测试码：")
//   wait-label TEXT       waits until an element named TEXT is on the screen
//   wait-prefix TEXT      waits until an element whose name starts with TEXT is on the screen
//   tab-to NAME           presses Tab, one action per press, until the focus is on NAME
//   back-tab-to NAME      the same with Shift+Tab
//   tab-through           presses Tab until the focus comes back to where it has been (the end
//                         of the Tab order), leaves the app's accessible tree, or stays where it
//                         is (a Tab typed into a field); back-tab-through the same with Shift+Tab
//   focus                 tells where the focus is
//   pause SECONDS         lets time pass (a session running out), then waits for Orca to be quiet
//   shot WIDTH FILE       makes the app's window WIDTH pixels wide and saves the screen to FILE
//                         (PNG, ImageMagick's import)
//
// Ends with status 0 when every action was done, 1 when one failed (the transcript up to it is
// still printed), 2 on a usage error.

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Authentication/SignInServiceTrust.h"
#include "Support/AccessibilityBus.h"
#include "Support/AppUnderTest.h"
#include "Support/AtspiClient.h"
#include "Support/DesktopSession.h"
#include "Support/FakeSignInService.h"
#include "Support/Patience.h"
#include "Support/PrivateKeyring.h"
#include "Support/ProgramRun.h"
#include "Support/VirtualDisplay.h"
#include "Support/WindowManagerClient.h"

namespace {

namespace fs = std::filesystem;
namespace test = vorli::test;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using nlohmann::json;

constexpr auto kPoll = 50ms;
// Bounds of broken runs; a working one waits for none of them.
constexpr auto kOrcaStartDeadline = test::patient(60s);
constexpr auto kAppWindowDeadline = test::patient(60s);
constexpr auto kToolDeadline = test::patient(30s);
constexpr auto kOrcaStopDeadline = test::patient(20s);
constexpr auto kOtherOrcaDeadline = 15min;
constexpr int kMaximumPresses = 40;
// The device checks' switch, which makes the app publish identifiers and traits to AT-SPI.
constexpr const char* kIdentifiersSwitch = "VORLI_ACCESSIBILITY_IDENTIFIERS=";

std::atomic<bool> interrupted{false};

void onSignal(int) { interrupted = true; }

class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

void checkInterrupted() {
    if (interrupted) throw Interrupted();
}

// The system clock in microseconds since 1970, which is what Orca's time stamps are read back
// as (Orca runs in UTC; see Orca::environment).
std::int64_t wallMicros() {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

constexpr std::int64_t kMicrosPerDay = 86'400'000'000LL;

// ---------------------------------------------------------------------------------------------
// Processes

// Every descendant of this program, reparented orphans included (it is their subreaper), is ended
// before it exits, after the private desktop's own daemons have been stopped: registered with
// atexit before those start, so it runs after their handlers.
void endEveryDescendant() {
    const auto left = test::descendantsOf(::getpid());
    if (!left.empty()) {
        for (const auto& process : left) ::kill(process.pid, SIGTERM);
        for (const auto& survivor : test::waitForProcessesToEnd(left, 5s)) {
            std::cerr << "listen: ended a process left behind: " << survivor << "\n";
        }
    }
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}

// The whole output of a short program run to its end (or stopped at the deadline).
struct ToolResult {
    bool ended = false;
    int exitCode = -1;
    std::string output;
};

ToolResult runTool(const std::string& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, std::chrono::milliseconds deadline) {
    test::ProgramRun run(program, arguments, environment);
    ToolResult result;
    if (!run.failure().empty()) {
        result.output = run.failure();
        return result;
    }
    result.ended = run.waitForEnd(deadline);
    if (!result.ended) run.stop();
    result.exitCode = run.exitCode();
    result.output = run.output();
    return result;
}

std::vector<std::string> displayEnvironment() {
    return test::childEnvironment({"DISPLAY=" + test::VirtualDisplay::name(), "LANG=C.UTF-8"});
}

// The CPU time a process has used so far, in clock ticks (0 once it has gone).
unsigned long long cpuTicksOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::vector<std::string> values;
    for (std::string value; fields >> value && values.size() < 13;) values.push_back(value);
    if (values.size() < 13) return 0;
    return std::stoull(values[11]) + std::stoull(values[12]);
}

// Processes of this user named "orca" (Orca names itself so), other than `except`: Orca refuses
// to start while one runs, and only its --replace would end it, which ends every Orca of the
// user by name, a developer's own screen reader too.
std::vector<pid_t> otherOrcas(pid_t except) {
    std::vector<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid == except) continue;
        std::ifstream comm(entry.path() / "comm");
        std::string command;
        std::getline(comm, command);
        if (command != "orca") continue;
        struct stat info{};
        if (::stat(entry.path().c_str(), &info) == 0 && info.st_uid == ::getuid()) found.push_back(pid);
    }
    return found;
}

// ---------------------------------------------------------------------------------------------
// The transcript

struct Entry {
    std::string title;
    std::int64_t startedAt = 0;  // wallMicros()
    std::vector<std::string> notes;
    std::vector<std::string> speech;
};

class Transcript {
public:
    Entry& begin(std::string title) {
        entries_.push_back(Entry{std::move(title), wallMicros(), {}, {}});
        return entries_.back();
    }
    Entry& current() { return entries_.back(); }
    void note(std::string text) {
        if (entries_.empty()) begin("(before the walk)");
        entries_.back().notes.push_back(std::move(text));
    }
    std::vector<Entry>& entries() { return entries_; }

private:
    std::vector<Entry> entries_;
};

// ---------------------------------------------------------------------------------------------
// Orca's debug file

// One utterance as Orca logs it: "SPEECH OUTPUT: 'text'" followed by the voice it used (a
// dictionary, " voice=NAME" before it for a voice other than the default). The text may hold
// quotes and line breaks; the voice is cut off from the end.
std::optional<std::string> utteranceOf(const std::string& logged) {
    static const std::string prefix = "SPEECH OUTPUT: '";
    if (logged.rfind(prefix, 0) != 0) return std::nullopt;
    std::string rest = logged.substr(prefix.size());
    while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\n')) rest.pop_back();
    if (!rest.empty() && rest.back() == '}') {
        int depth = 0;
        for (std::size_t index = rest.size(); index-- > 0;) {
            if (rest[index] == '}') ++depth;
            if (rest[index] == '{' && --depth == 0) {
                rest.erase(index);
                break;
            }
        }
    }
    if (const auto voice = rest.rfind("' voice="); voice != std::string::npos &&
                                                 rest.find_first_of(" '", voice + 8) == std::string::npos) {
        rest.erase(voice + 1);
    }
    while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    if (rest.empty() || rest.back() != '\'') return rest;
    rest.pop_back();
    return rest;
}

struct Utterance {
    std::int64_t at = 0;  // wallMicros() of Orca's time stamp
    std::string text;
};

// Orca stamps its lines with the time of day ("HH:MM:SS.ffffff - "); a continued line is
// indented by 18 blanks. The day is the one Orca started on, counted on past midnight.
std::vector<Utterance> readUtterances(const fs::path& debugFile, std::int64_t orcaStartedAt) {
    std::ifstream in(debugFile, std::ios::binary);
    std::vector<Utterance> found;
    std::int64_t day = orcaStartedAt / kMicrosPerDay * kMicrosPerDay;
    std::int64_t previous = -1;
    std::optional<std::pair<std::int64_t, std::string>> open;
    auto close = [&] {
        if (!open) return;
        if (auto text = utteranceOf(open->second)) found.push_back({open->first, *text});
        open.reset();
    };
    for (std::string line; std::getline(in, line);) {
        int hours = 0, minutes = 0, seconds = 0, micros = 0, length = 0;
        if (line.size() > 18 && std::sscanf(line.c_str(), "%2d:%2d:%2d.%6d - %n", &hours, &minutes, &seconds, &micros,
                                            &length) == 4 &&
            length == 18) {
            close();
            std::int64_t timeOfDay = ((hours * 60LL + minutes) * 60 + seconds) * 1'000'000 + micros;
            if (previous >= 0 && timeOfDay + kMicrosPerDay / 2 < previous) day += kMicrosPerDay;
            previous = timeOfDay;
            open.emplace(day + timeOfDay, line.substr(18));
        } else if (open && line.rfind(std::string(18, ' '), 0) == 0) {
            open->second += "\n" + line.substr(18);
        } else {
            close();
        }
    }
    close();
    return found;
}

// ---------------------------------------------------------------------------------------------
// Orca

class Orca {
public:
    explicit Orca(const fs::path& root) : root_(root), session_(root / "session") {}
    ~Orca() { stop(); }

    const fs::path& debugFile() const { return debugFile_; }
    std::int64_t startedAt() const { return startedAt_; }
    pid_t pid() const { return run_ ? run_->pid() : -1; }
    std::string output() const { return run_ ? run_->output() : ""; }

    // Starts Orca and waits until it listens to the keyboard, then until it is quiet.
    void start(Transcript& transcript, std::chrono::milliseconds quiet, std::chrono::milliseconds deadline) {
        for (int attempt = 0;; ++attempt) {
            waitForOtherOrcas(transcript);
            debugFile_ = root_ / ("orca-debug-" + std::to_string(attempt) + ".out");
            startedAt_ = wallMicros();
            run_ = std::make_unique<test::ProgramRun>(
                "/usr/bin/python3", std::vector<std::string>{"/usr/bin/orca", "--debug-file=" + debugFile_.string()},
                environment());
            if (!run_->failure().empty()) throw std::runtime_error("Orca did not start: " + run_->failure());
            const auto end = SteadyClock::now() + kOrcaStartDeadline;
            while (!listensToKeys()) {
                checkInterrupted();
                if (run_->hasEnded()) break;
                if (SteadyClock::now() >= end) {
                    throw std::runtime_error("Orca did not start listening to the keyboard in time:\n" +
                                             run_->output());
                }
                std::this_thread::sleep_for(kPoll);
            }
            if (!run_->hasEnded()) break;
            // Another Orca started between the look and this one: wait for it again.
            if (run_->output().find("Another screen reader process") == std::string::npos || attempt >= 3) {
                throw std::runtime_error("Orca ended at its start (" + run_->endDescription() + "):\n" +
                                         run_->output());
            }
        }
        waitUntilQuiet(transcript, quiet, deadline);
    }

    // Orca's activity is read from outside: the size of its debug file and the CPU time it has
    // used. Python writes the file in blocks (Orca opens it without a buffer size and never
    // flushes it), so the size alone moves only now and then; Orca's CPU time moves whenever it
    // handles an event. Quiet is neither moving for the whole `quiet` span.
    bool waitUntilQuiet(Transcript& transcript, std::chrono::milliseconds quiet, std::chrono::milliseconds deadline) {
        const auto end = SteadyClock::now() + deadline;
        auto lastChange = SteadyClock::now();
        auto sample = activity();
        while (SteadyClock::now() - lastChange < quiet) {
            checkInterrupted();
            if (!run_ || run_->hasEnded()) throw std::runtime_error("Orca ended during the walk:\n" + output());
            if (SteadyClock::now() >= end) {
                transcript.note("Orca was still busy " + std::to_string(deadline.count() / 1000) +
                                " s after the action; going on");
                return false;
            }
            std::this_thread::sleep_for(kPoll);
            const auto now = activity();
            if (now != sample) {
                sample = now;
                lastChange = SteadyClock::now();
            }
        }
        return true;
    }

    // SIGINT is Orca's own way out, after which it writes the rest of its debug file; it is only
    // handled when Orca's Python code runs next, and Orca waits in its event loop in C, so keys
    // (a Shift, which types nothing) wake it until it has gone.
    void stop() {
        if (!run_ || run_->hasEnded()) return;
        ::kill(run_->pid(), SIGINT);
        const auto end = SteadyClock::now() + kOrcaStopDeadline;
        while (!run_->waitForEnd(500ms)) {
            if (SteadyClock::now() >= end) {
                stoppedCleanly_ = false;
                run_->stop();
                return;
            }
            runTool("xdotool", {"key", "shift"}, displayEnvironment(), kToolDeadline);
        }
    }

    bool stoppedCleanly() const { return stoppedCleanly_; }

private:
    // A fresh home of its own: Orca's settings are the defaults, which it writes there at its
    // first start without asking anything. Time stamps in UTC, which this program reads back.
    // No speech server: this desktop has no sound, Orca logs each utterance before it hands it
    // to one, and speech-dispatcher would start as a daemon of its own outside this program's
    // control; with its start refused Orca goes on without speech output, logging the same.
    std::vector<std::string> environment() const {
        return session_.environment({"TZ=UTC", "SPEECHD_CMD=/bin/false"});
    }

    void waitForOtherOrcas(Transcript& transcript) {
        const auto end = SteadyClock::now() + kOtherOrcaDeadline;
        bool told = false;
        for (auto others = otherOrcas(pid()); !others.empty(); others = otherOrcas(pid())) {
            checkInterrupted();
            if (!told) {
                std::cerr << "listen: another Orca of this user runs (pid " << others.front()
                          << "); waiting for it to end\n";
                transcript.note("waited for another Orca (pid " + std::to_string(others.front()) + ") to end");
                told = true;
            }
            if (SteadyClock::now() >= end) throw std::runtime_error("another Orca of this user kept running");
            std::this_thread::sleep_for(500ms);
        }
    }

    std::pair<std::uintmax_t, unsigned long long> activity() const {
        std::error_code error;
        const auto size = fs::file_size(debugFile_, error);
        return {error ? 0 : size, cpuTicksOf(pid())};
    }

    // Orca has registered its keystroke listener with the accessibility registry: it is ready for
    // the keyboard. Looked up on the registry and matched to Orca's process, since on this
    // private bus nothing else would be listening.
    bool listensToKeys() {
        if (!bus_) {
            GError* error = nullptr;
            bus_ = g_dbus_connection_new_for_address_sync(
                test::AccessibilityBus::address().c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (!bus_) {
                std::string message = error ? error->message : "unknown";
                g_clear_error(&error);
                throw std::runtime_error("cannot reach the accessibility bus: " + message);
            }
        }
        GVariant* reply = g_dbus_connection_call_sync(
            bus_, "org.a11y.atspi.Registry", "/org/a11y/atspi/registry/deviceeventcontroller",
            "org.a11y.atspi.DeviceEventController", "GetKeystrokeListeners", nullptr,
            G_VARIANT_TYPE("(a(souua(iisi)u(bbb)))"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
        if (!reply) return false;
        bool found = false;
        GVariant* listeners = g_variant_get_child_value(reply, 0);
        for (gsize index = 0; !found && index < g_variant_n_children(listeners); ++index) {
            GVariant* listener = g_variant_get_child_value(listeners, index);
            const gchar* owner = nullptr;
            g_variant_get_child(listener, 0, "&s", &owner);
            GVariant* process = g_dbus_connection_call_sync(
                bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "GetConnectionUnixProcessID", g_variant_new("(s)", owner), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
            if (process) {
                guint32 pid = 0;
                g_variant_get(process, "(u)", &pid);
                found = static_cast<pid_t>(pid) == this->pid();
                g_variant_unref(process);
            }
            g_variant_unref(listener);
        }
        g_variant_unref(listeners);
        g_variant_unref(reply);
        return found;
    }

    fs::path root_;
    test::DesktopSession session_;
    fs::path debugFile_;
    std::int64_t startedAt_ = 0;
    std::unique_ptr<test::ProgramRun> run_;
    GDBusConnection* bus_ = nullptr;
    bool stoppedCleanly_ = true;
};

// ---------------------------------------------------------------------------------------------
// The walk

struct Action {
    std::string verb;
    std::string argument;
    std::string text;  // as written
};

std::optional<Action> parseAction(const std::string& written) {
    std::string line = written;
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    const auto begin = line.find_first_not_of(" \t");
    if (begin == std::string::npos || line[begin] == '#') return std::nullopt;
    line = line.substr(begin);
    const auto space = line.find(' ');
    Action action{line.substr(0, space), space == std::string::npos ? "" : line.substr(space + 1), line};
    if (action.verb != "type") {
        while (!action.argument.empty() && (action.argument.back() == ' ' || action.argument.back() == '\t')) {
            action.argument.pop_back();
        }
    }
    return action;
}

// Where the focus is, as listen_focus.py found it.
struct Focus {
    bool found = false;   // the helper answered
    json element;         // the focused element, null when none has the focus
    std::size_t count = 0;
    std::string failure;

    // What tells two stops apart.
    std::string key() const {
        if (element.is_null()) return "(none)";
        return element.value("object", "") + "|" + element.value("role", "") + "|" + element.value("name", "") + "|" +
               element.value("description", "");
    }
    // The stop itself: a row that holds a button of that name is not the button, and a key
    // pressed there does not press it.
    bool isNamed(const std::string& wanted) const { return !element.is_null() && element.value("name", "") == wanted; }
};

std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The first characters of a text (UTF-8 kept whole), with an ellipsis when it was longer.
std::string shortened(const std::string& text, std::size_t characters = 24) {
    std::size_t count = 0;
    for (std::size_t index = 0; index < text.size(); ++index) {
        if ((static_cast<unsigned char>(text[index]) & 0xC0) == 0x80) continue;
        if (count++ == characters) return text.substr(0, index) + "…";
    }
    return text;
}

std::string describe(const Focus& focus) {
    if (!focus.found) return "focus: unknown (" + focus.failure + ")";
    // An element can have the focus and still be missing from the tree its parent reports; Orca,
    // told by the focus event, then speaks of it while no walk of the tree finds it.
    if (focus.element.is_null()) return "focus: no element in the app's accessible tree has the focus";
    const json& element = focus.element;
    // Names and texts as long as a whole result are cut: Orca's own words above say them in full.
    std::string text = "focus: " + element.value("role", "?") + " " + quoted(shortened(element.value("name", ""), 60));
    if (element.contains("description")) text += " description=" + quoted(element.value("description", ""));
    std::string states;
    for (const auto& state : element.value("states", json::array())) states += (states.empty() ? "" : ",") + state.get<std::string>();
    text += " states=" + states;
    if (element.contains("text")) text += " text=" + quoted(shortened(element.value("text", ""), 60));
    if (element.contains("extents")) text += " extents=" + element.at("extents").dump();
    if (element.value("name", "").empty()) {
        // Enough to recognise the stop by; a scrolled text holds whole paragraphs.
        constexpr std::size_t kShownInside = 4;
        std::string inside;
        const auto& names = element.value("inside", json::array());
        for (std::size_t index = 0; index < names.size() && index < kShownInside; ++index) {
            inside += (inside.empty() ? "" : ", ") + names[index].value("role", "?") + " " +
                      quoted(shortened(names[index].value("name", "")));
        }
        if (names.size() > kShownInside) inside += ", … (" + std::to_string(names.size()) + " named inside)";
        if (!inside.empty()) text += "\n        holding " + inside;
    }
    std::string chain;
    for (const auto& ancestor : element.value("ancestors", json::array())) {
        chain += (chain.empty() ? "" : " < ") + ancestor.value("role", "?") + " " + quoted(ancestor.value("name", ""));
    }
    if (!chain.empty()) text += "\n        in " + chain;
    if (focus.count > 1) text += "\n        (" + std::to_string(focus.count) + " elements say they are focused)";
    return text;
}

class Walk {
public:
    struct Options {
        bool assistant = false;
        bool showFocus = false;
        std::chrono::milliseconds quiet{1200};
        std::chrono::milliseconds actionDeadline{20000};
    };

    Walk(Options options, Orca& orca, test::ProgramRun& app, Transcript& transcript)
        : options_(options), orca_(orca), app_(app), transcript_(transcript), windows_(test::VirtualDisplay::name()) {
        if (!windows_.connected()) throw std::runtime_error("cannot reach the private display");
    }

    // The app's start is the first action: what Orca says as its window comes.
    void startApp() {
        const auto end = SteadyClock::now() + kAppWindowDeadline;
        while (windows_.shownWindowsOf(app_.pid()).empty()) {
            checkInterrupted();
            if (app_.hasEnded()) throw std::runtime_error("the app ended at its start: " + app_.endDescription());
            if (SteadyClock::now() >= end) throw std::runtime_error("the app showed no window in time");
            std::this_thread::sleep_for(kPoll);
        }
        settle();
    }

    void run(const Action& action) {
        checkInterrupted();
        if (app_.hasEnded()) throw std::runtime_error("the app has ended: " + app_.endDescription());
        const std::string& verb = action.verb;
        if (verb == "key") {
            transcript_.begin(action.text);
            press(splitWords(action.argument));
        } else if (verb == "type") {
            transcript_.begin(action.text);
            typeText(action.argument);
        } else if (verb == "type-shown") {
            transcript_.begin(action.text);
            const auto client = atspi({"name-with-prefix:" + escapeStep(action.argument)});
            const std::string shown = client.steps.at(0).at("result").get<std::string>();
            // What is typed is not printed: it stands for a code the user reads off the screen.
            typeText(shown.substr(action.argument.size()));
            transcript_.note("typed the " + std::to_string(shown.size() - action.argument.size()) +
                             " bytes shown after the prefix");
        } else if (verb == "wait-label") {
            transcript_.begin(action.text);
            atspi({"wait-label:" + escapeStep(action.argument)});
            settle();
        } else if (verb == "wait-prefix") {
            transcript_.begin(action.text);
            const auto client = atspi({"name-with-prefix:" + escapeStep(action.argument)});
            transcript_.note("found " + quoted(client.steps.at(0).at("result").get<std::string>()));
            settle();
        } else if (verb == "focus") {
            transcript_.begin(action.text);
            transcript_.note(describe(focus()));
        } else if (verb == "pause") {
            transcript_.begin(action.text);
            std::this_thread::sleep_for(std::chrono::seconds(std::stoi(action.argument)));
            settle();
        } else if (verb == "shot") {
            transcript_.begin(action.text);
            shoot(action.argument);
        } else if (verb == "tab-to" || verb == "back-tab-to") {
            const std::string key = verb == "tab-to" ? "Tab" : "shift+Tab";
            lastFocus_ = focus();
            if (lastFocus_.isNamed(action.argument)) {
                transcript_.begin(action.text);
                transcript_.note("the focus is there already");
                return;
            }
            for (int presses = 0;; ++presses) {
                if (presses >= kMaximumPresses) {
                    throw std::runtime_error("the focus never came to " + quoted(action.argument));
                }
                const std::string before = lastFocus_.key();
                transcript_.begin("key " + key + "  (" + action.text + ")");
                press({key}, true);
                if (lastFocus_.isNamed(action.argument)) break;
                // A key that leaves the focus where it was (typed into a field) would do so again.
                if (lastFocus_.found && !lastFocus_.element.is_null() && lastFocus_.key() == before) {
                    throw std::runtime_error(key + " leaves the focus where it is, short of " + quoted(action.argument));
                }
            }
        } else if (verb == "tab-through" || verb == "back-tab-through") {
            const std::string key = verb == "tab-through" ? "Tab" : "shift+Tab";
            std::set<std::string> seen;
            std::string previous = focus().key();
            seen.insert(previous);
            for (int presses = 0; presses < kMaximumPresses; ++presses) {
                transcript_.begin("key " + key + "  (" + action.text + ")");
                press({key}, true);
                const std::string now = lastFocus_.key();
                if (now == previous) {
                    transcript_.note("the focus stayed where it was");
                    return;
                }
                if (lastFocus_.element.is_null()) {
                    transcript_.note("the focus left the app's accessible tree");
                    return;
                }
                if (!seen.insert(now).second) {
                    transcript_.note("back where the focus has been: the end of the Tab order");
                    return;
                }
                previous = now;
            }
            transcript_.note("still new stops after " + std::to_string(kMaximumPresses) + " presses");
        } else {
            throw std::runtime_error("unknown action: " + action.text);
        }
    }

    // Processes the app has started so far, to be ended with it.
    std::set<test::ProcessIdentity> seenProcesses;

private:
    static std::vector<std::string> splitWords(const std::string& text) {
        std::istringstream in(text);
        return {std::istream_iterator<std::string>(in), std::istream_iterator<std::string>()};
    }

    static std::string escapeStep(const std::string& argument) {
        std::string escaped;
        for (char c : argument) {
            if (c == ':' || c == '\\') escaped += '\\';
            escaped += c;
        }
        return escaped;
    }

    void press(const std::vector<std::string>& keys, bool withFocus = false) {
        if (keys.empty()) throw std::runtime_error("key: which keys?");
        std::vector<std::string> arguments{"key", "--delay", "80"};
        arguments.insert(arguments.end(), keys.begin(), keys.end());
        xdotool(arguments);
        settle();
        if (withFocus || options_.showFocus) {
            lastFocus_ = focus();
            transcript_.note(describe(lastFocus_));
        }
    }

    void shoot(const std::string& argument) {
        const auto words = splitWords(argument);
        if (words.size() != 2) throw std::runtime_error("shot: WIDTH FILE");
        const auto shown = windows_.shownWindowsOf(app_.pid());
        if (shown.empty()) throw std::runtime_error("shot: the app shows no window");
        char id[32];
        std::snprintf(id, sizeof id, "0x%lx", shown.front());
        xdotool({"windowsize", "--sync", id, words[0], "900"});
        settle();
        const auto result = runTool("import", {"-window", "root", words[1]}, displayEnvironment(), kToolDeadline);
        if (!result.ended || result.exitCode != 0) throw std::runtime_error("import failed: " + result.output);
        transcript_.note("saved " + words[1]);
    }

    void typeText(const std::string& text) {
        // Characters outside the keyboard map are typed through a key that xdotool maps to each in
        // turn; the pause lets the app read one before the map changes again.
        xdotool({"type", "--delay", "120", "--", text});
        settle();
        if (options_.showFocus) transcript_.note(describe(focus()));
    }

    void xdotool(const std::vector<std::string>& arguments) {
        const auto result = runTool("xdotool", arguments, displayEnvironment(), kToolDeadline);
        if (!result.ended || result.exitCode != 0) {
            throw std::runtime_error("xdotool " + arguments.front() + " failed: " + result.output);
        }
    }

    test::AtspiClientRun atspi(const std::vector<std::string>& steps) {
        auto run = test::runAtspiClient(app_.pid(), steps, test::patient(std::chrono::seconds(90)),
                                        test::patient(std::chrono::seconds(45)));
        if (!run.finished || run.exitCode != 0 || run.steps.size() != steps.size()) {
            throw std::runtime_error("the AT-SPI client failed:\n" + run.output);
        }
        return run;
    }

    Focus focus() {
        const auto result = runTool("/usr/bin/python3", {VORLI_LISTEN_FOCUS_SCRIPT, "--pid", std::to_string(app_.pid())},
                                    test::AccessibilityBus::clientEnvironment(), kToolDeadline);
        Focus focus;
        std::istringstream lines(result.output);
        for (std::string line; std::getline(lines, line);) {
            auto parsed = json::parse(line, nullptr, false);
            if (parsed.is_discarded() || !parsed.is_object()) continue;
            if (parsed.contains("focused")) {
                const auto& focused = parsed.at("focused");
                focus.found = true;
                focus.count = focused.size();
                // The deepest of them, the one the keys go to, comes last in the walk of the tree.
                if (!focused.empty()) focus.element = focused.back();
            } else if (parsed.contains("error")) {
                focus.failure = parsed.at("error").get<std::string>();
            }
        }
        if (!focus.found && focus.failure.empty()) focus.failure = result.output;
        return focus;
    }

    // After an action: Orca quiet, the windows tended, the app's processes noted.
    void settle() {
        orca_.waitUntilQuiet(transcript_, options_.quiet, options_.actionDeadline);
        if (tendWindows()) orca_.waitUntilQuiet(transcript_, options_.quiet, options_.actionDeadline);
        if (!app_.hasEnded()) {
            const auto started = test::descendantsOf(app_.pid());
            seenProcesses.insert(started.begin(), started.end());
        }
    }

    // The private display runs no window manager, so this program does what one does for the
    // keyboard: a window that comes (a sheet) gets the focus, and when the focused one goes, the
    // topmost window left gets it. The app's own focus requests go through untouched, and are
    // seen here as done.
    bool tendWindows() {
        const auto shown = windows_.shownWindowsOf(app_.pid());
        bool appeared = false;
        for (auto window : shown) appeared = appeared || !known_.count(window);
        known_ = {shown.begin(), shown.end()};
        if (shown.empty()) return false;
        const auto focused = windows_.focusedWindow();
        const bool onApp = std::find(shown.begin(), shown.end(), focused) != shown.end();
        const auto topmost = shown.back();  // the server lists them bottom to top
        if ((onApp && !appeared) || focused == topmost) return false;
        char id[32];
        std::snprintf(id, sizeof id, "0x%lx", topmost);
        const auto result = runTool("xdotool", {"windowfocus", "--sync", id}, displayEnvironment(), kToolDeadline);
        transcript_.note(std::string("window manager: gave the focus to the app's ") +
                         (appeared ? "new " : "") + "window " + id +
                         (result.ended && result.exitCode == 0 ? "" : " (failed: " + result.output + ")"));
        return true;
    }

    Options options_;
    Orca& orca_;
    test::ProgramRun& app_;
    Transcript& transcript_;
    test::WindowManagerClient windows_;
    std::set<test::WindowManagerClient::WindowId> known_;
    Focus lastFocus_;
};

// ---------------------------------------------------------------------------------------------

// Each utterance goes to the last action begun before Orca logged it. Time stamps, not the debug
// file's offsets: Python writes the file in blocks, so an offset taken while Orca runs lags
// behind what Orca has said, while each line carries the moment it was said. Read once Orca has
// ended, when the file is whole.
void attribute(std::vector<Entry>& entries, const std::vector<Utterance>& utterances) {
    for (const auto& utterance : utterances) {
        auto it = std::upper_bound(entries.begin(), entries.end(), utterance.at,
                                   [](std::int64_t at, const Entry& entry) { return at < entry.startedAt; });
        if (it == entries.begin()) {
            entries.front().speech.push_back(utterance.text);
        } else {
            std::prev(it)->speech.push_back(utterance.text);
        }
    }
}

std::string render(const std::vector<Entry>& entries, const std::string& heading) {
    std::ostringstream out;
    out << heading << "\n";
    for (std::size_t index = 0; index < entries.size(); ++index) {
        const Entry& entry = entries[index];
        out << "\n[" << index << "] " << entry.title << "\n";
        for (const auto& text : entry.speech) {
            std::string shown = text;
            for (std::size_t at = 0; (at = shown.find('\n', at)) != std::string::npos; at += 5) {
                shown.replace(at, 1, "\n    ");
            }
            out << "    SPEECH OUTPUT: '" << shown << "'\n";
        }
        if (entry.speech.empty()) out << "    (Orca said nothing)\n";
        for (const auto& note : entry.notes) out << "    -- " << note << "\n";
    }
    return out.str();
}

int usage(const char* message) {
    std::cerr << "listen: " << message << "\n"
              << "usage: VORLIListenWalk [--assistant] [--show-focus] [--out FILE] [--orca-log FILE]\n"
                 "                       [--app-env NAME=VALUE]... [--quiet-ms N] [--action-deadline S]\n"
                 "                       [--session-seconds N] [--portal-field] (--walk FILE | ACTION...)\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Walk::Options options;
    test::FakeSignInService::Options serviceOptions;
    std::optional<fs::path> walkFile, outFile, orcaLog;
    std::vector<Action> actions;
    std::vector<std::string> appEnvironment;
    std::string heading = "VORLIListenWalk:";
    try {
        for (int index = 1; index < argc; ++index) {
            const std::string argument = argv[index];
            auto value = [&]() -> std::string {
                if (index + 1 >= argc) throw std::invalid_argument(argument + " needs a value");
                return argv[++index];
            };
            if (argument == "--assistant") {
                options.assistant = true;
            } else if (argument == "--show-focus") {
                options.showFocus = true;
            } else if (argument == "--walk") {
                walkFile = value();
            } else if (argument == "--out") {
                outFile = value();
            } else if (argument == "--orca-log") {
                orcaLog = value();
            } else if (argument == "--app-env") {
                appEnvironment.push_back(value());
                if (appEnvironment.back().find('=') == std::string::npos) {
                    throw std::invalid_argument("--app-env takes NAME=VALUE");
                }
            } else if (argument == "--quiet-ms") {
                options.quiet = std::chrono::milliseconds(std::stoi(value()));
            } else if (argument == "--session-seconds") {
                serviceOptions.sessionSeconds = std::stod(value());
            } else if (argument == "--portal-field") {
                serviceOptions.portalField = true;
            } else if (argument == "--action-deadline") {
                options.actionDeadline = std::chrono::seconds(std::stoi(value()));
            } else if (argument.rfind("--", 0) == 0) {
                throw std::invalid_argument("unknown option " + argument);
            } else if (auto action = parseAction(argument)) {
                actions.push_back(*action);
            }
        }
    } catch (const std::exception& error) {
        return usage(error.what());
    }
    if (walkFile) {
        std::ifstream in(*walkFile);
        if (!in) return usage(("cannot read " + walkFile->string()).c_str());
        for (std::string line; std::getline(in, line);) {
            if (auto action = parseAction(line)) actions.push_back(*action);
        }
        heading += " walk " + walkFile->string();
    }
    heading += options.assistant ? " (the app started with --assistant)" : " (the app's sign-in screens)";

    // Orphans of the app's processes come to this program, which ends them with the rest.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    std::atexit(&endEveryDescendant);
    struct sigaction handler{};
    handler.sa_handler = onSignal;
    for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &handler, nullptr);

    Transcript transcript;
    int status = 0;
    std::unique_ptr<test::TemporaryFolder> folder;
    std::optional<test::FakeSignInService> service;
    std::optional<test::AppUnderTest> app;
    std::unique_ptr<Orca> orca;
    std::unique_ptr<test::ProgramRun> appRun;
    std::set<test::ProcessIdentity> appProcesses;
    try {
        for (auto started : {test::VirtualDisplay::ensureRunning(), test::PrivateKeyring::ensureRunning(),
                             test::AccessibilityBus::ensureRunning()}) {
            if (!started) throw std::runtime_error(started.message());
        }
        folder = std::make_unique<test::TemporaryFolder>();
        service.emplace(serviceOptions);
        const fs::path chain = folder->path() / "sign-in-service-chain.pem";
        std::ofstream(chain) << service->server().certificatePem() << service->server().certificateAuthorityPem();
        const json info{{"CFBundleShortVersionString", "1.0"},
                        {"VORLIAuthBaseURL", service->baseURL()},
                        {"VORLIPortalURL", service->portalURL()},
                        {vorli::kLoopbackCertificateChainInfoKey, chain.string()}};
        app.emplace(VORLI_TEST_LAUNCHER, VORLI_TEST_APP_LIBRARY, info);
        if (!app->failure().empty()) throw std::runtime_error(app->failure());

        orca = std::make_unique<Orca>(folder->path() / "orca");
        transcript.begin("Orca starts");
        orca->start(transcript, options.quiet, options.actionDeadline);

        transcript.begin(options.assistant ? "start the app with --assistant" : "start the app");
        // As AppUnderTest::launch starts it, but as a user runs it, without the device checks'
        // switch, whose identifiers a screen reader would read out; then the variables asked for.
        std::vector<std::string> environment = app->environment();
        std::erase_if(environment, [](const std::string& set) { return set.rfind(kIdentifiersSwitch, 0) == 0; });
        for (const auto& variable : appEnvironment) {
            const std::string name = variable.substr(0, variable.find('=') + 1);
            std::erase_if(environment, [&](const std::string& set) { return set.rfind(name, 0) == 0; });
            environment.push_back(variable);
        }
        appRun = std::make_unique<test::ProgramRun>(
            app->launcher(), options.assistant ? std::vector<std::string>{"--assistant"} : std::vector<std::string>{},
            environment);
        if (!appRun->failure().empty()) throw std::runtime_error("the app did not start: " + appRun->failure());
        Walk walk(options, *orca, *appRun, transcript);
        try {
            walk.startApp();
            for (const auto& action : actions) walk.run(action);
        } catch (...) {
            appProcesses = walk.seenProcesses;
            throw;
        }
        appProcesses = walk.seenProcesses;
    } catch (const Interrupted&) {
        transcript.note("interrupted; the walk was not finished");
        status = 1;
    } catch (const std::exception& error) {
        transcript.note(std::string("failed: ") + error.what());
        status = 1;
    }

    // Orca first, while the app is still there to hear: its last words go into the file.
    if (orca) {
        transcript.begin("Orca stops");
        orca->stop();
        if (!orca->stoppedCleanly()) transcript.note("Orca did not end at SIGINT and was killed; its log may lack its end");
    }
    if (appRun) {
        if (!appRun->hasEnded()) {
            const auto started = test::descendantsOf(appRun->pid());
            appProcesses.insert(started.begin(), started.end());
        }
        appRun->stop();
        for (const auto& survivor : test::waitForProcessesToEnd(appProcesses, 15s)) {
            transcript.note("a process of the app outlived it and was killed: " + survivor);
        }
    }

    if (orca && !orca->debugFile().empty()) {
        attribute(transcript.entries(), readUtterances(orca->debugFile(), orca->startedAt()));
        if (orcaLog) {
            std::error_code error;
            fs::copy_file(orca->debugFile(), *orcaLog, fs::copy_options::overwrite_existing, error);
            if (error) std::cerr << "listen: cannot keep Orca's log: " << error.message() << "\n";
        }
    }
    const std::string text = render(transcript.entries(), heading);
    std::cout << text << std::flush;
    if (outFile) {
        std::ofstream out(*outFile);
        out << text;
        if (!out) {
            std::cerr << "listen: cannot write " << outFile->string() << "\n";
            status = 1;
        }
    }
    // Before the desktop's daemons stop (at exit) and the folder goes.
    orca.reset();
    appRun.reset();
    app.reset();
    service.reset();
    folder.reset();
    return status;
}
