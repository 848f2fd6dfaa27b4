#include "Support/InputMethodSession.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "Support/ChildProcess.h"
#include "Support/Patience.h"
#include "Support/PrivateKeyring.h"
#include "Support/VirtualDisplay.h"

namespace vorli::test {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// A daemon that starts does so within seconds; the time is for a busy machine, on which its engine's
// process may be started more than once.
constexpr auto kStartDeadline = patient(std::chrono::seconds(60));
constexpr auto kPollInterval = std::chrono::milliseconds(10);

// The module GTK's text input loads for the method, as GTK names it.
const char* moduleOf(InputMethod method) {
    switch (method) {
        case InputMethod::ibus: return "ibus";
        case InputMethod::fcitx5: return "fcitx";
        case InputMethod::none: break;
    }
    return "gtk-im-context-simple";
}

bool nameOwned(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
}

// One daemon of an input method, with its folders, for the life of the process.
class Daemon {
public:
    explicit Daemon(InputMethod method) : method_(method) {}

    void start();
    void stop();
    std::string log() const { return root_.empty() ? std::string() : readFileTail(root_ / "daemon.log"); }

    std::string failure;

private:
    bool makeFolders();
    std::vector<std::string> environment() const;
    bool writeFile(const fs::path& path, const std::string& text);
    bool startIBus(SteadyClock::time_point deadline);
    bool startFcitx5(SteadyClock::time_point deadline);
    bool waitForName(const char* name, SteadyClock::time_point deadline);
    // Runs a program to its end, its output to `output` (or the log); true when it ended in time,
    // with `status` its exit status.
    bool run(const std::string& program, const std::vector<std::string>& arguments, SteadyClock::time_point deadline,
             int& status, int output = -1);
    void fail(const std::string& what) {
        const std::string log = readFileTail(root_ / "daemon.log");
        failure = what + (log.empty() ? std::string() : "\n--- daemon output ---\n" + log);
    }

    InputMethod method_;
    pid_t owner_ = ::getpid();
    fs::path root_;
    FileDescriptor log_;
    FileDescriptor nothing_;
    pid_t daemon_ = -1;
};

bool Daemon::makeFolders() {
    std::string pattern = "/tmp/vorli-input-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        failure = "cannot create a temporary folder for the input method: " + std::string(std::strerror(errno));
        return false;
    }
    root_ = pattern;
    for (const char* folder : {"home", "config", "cache", "data", "run"}) {
        std::error_code error;
        fs::create_directory(root_ / folder, error);
        if (!error) fs::permissions(root_ / folder, fs::perms::owner_all, error);
        if (error) {
            failure = "cannot create " + (root_ / folder).string() + ": " + error.message();
            return false;
        }
    }
    log_ = FileDescriptor(::open((root_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    nothing_ = FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (log_.get() < 0 || nothing_.get() < 0) {
        failure = "cannot create the daemon log: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

std::vector<std::string> Daemon::environment() const {
    // Nothing of the machine's session: the private display and bus, and folders of its own.
    const char* path = std::getenv("PATH");
    return {
        std::string("PATH=") + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"),
        "HOME=" + (root_ / "home").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "DISPLAY=" + VirtualDisplay::name(),
        "DBUS_SESSION_BUS_ADDRESS=" + PrivateKeyring::busAddress(),
        "IBUS_ADDRESS_FILE=" + (root_ / "ibus-address").string(),
        // The engines' settings stay in memory: no dconf service runs on the private bus.
        "GSETTINGS_BACKEND=memory",
        "LANG=C.UTF-8",
    };
}

bool Daemon::writeFile(const fs::path& path, const std::string& text) {
    std::error_code error;
    fs::create_directories(path.parent_path(), error);
    std::ofstream out(path);
    out << text;
    if (!out) {
        failure = "cannot write " + path.string();
        return false;
    }
    return true;
}

bool Daemon::waitForName(const char* name, SteadyClock::time_point deadline) {
    while (!nameOwned(name)) {
        if (hasExited(daemon_)) {
            daemon_ = -1;
            fail(std::string("the input method's daemon ended before it took ") + name);
            return false;
        }
        if (SteadyClock::now() >= deadline) {
            fail(std::string("the input method's daemon did not take ") + name + " in time");
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool Daemon::run(const std::string& program, const std::vector<std::string>& arguments,
                 SteadyClock::time_point deadline, int& status, int output) {
    SpawnRequest request;
    request.program = program;
    request.arguments = arguments;
    request.environment = environment();
    request.log = output >= 0 ? output : log_.get();
    request.standardInput = nothing_.get();
    pid_t pid = spawn(request, failure);
    if (pid < 0) return false;
    for (;;) {
        int ending = 0;
        const pid_t ended = ::waitpid(pid, &ending, WNOHANG);
        if (ended == pid) {
            status = WIFEXITED(ending) ? WEXITSTATUS(ending) : -1;
            return true;
        }
        if (ended < 0 || SteadyClock::now() >= deadline) {
            terminate(pid);
            fail(program + " did not end in time");
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

bool Daemon::startIBus(SteadyClock::time_point deadline) {
    SpawnRequest request;
    request.program = "ibus-daemon";
    // In the foreground, so that its pid is the one started; its settings in memory; no panel,
    // emoji picker or XIM server.
    request.arguments = {"--replace", "--panel=disable", "--emoji-extension=disable",
                         "--config=/usr/libexec/ibus-memconf", "--cache=none"};
    request.environment = environment();
    request.log = log_.get();
    request.standardInput = nothing_.get();
    daemon_ = spawn(request, failure);
    if (daemon_ < 0) return false;
    if (!waitForName("org.freedesktop.IBus", deadline)) return false;
    // Whole: GTK's module reads it once, and a client that found it half written waits for it to
    // change again, which it does not.
    const auto written = [&] {
        std::ifstream in(root_ / "ibus-address");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const auto pid = text.find("\nIBUS_DAEMON_PID=");
        return text.find("\nIBUS_ADDRESS=") != std::string::npos && pid != std::string::npos &&
               text.find('\n', pid + 1) != std::string::npos;
    };
    while (!written()) {
        if (SteadyClock::now() >= deadline) {
            fail("ibus-daemon wrote no address");
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    // GTK's module reads where the daemon is when it first makes a context.
    ::setenv("IBUS_ADDRESS_FILE", (root_ / "ibus-address").c_str(), 1);
    // It fails at setting the keyboard layout after it has set the engine (no setxkbmap here), so
    // the engine it set is asked for. The daemon starts the engine's process when it is first
    // chosen, and on a busy machine may give up waiting for it: it is chosen again until it is.
    const fs::path named = root_ / "engine";
    std::string engine;
    do {
        int status = 0;
        if (!run("ibus", {"engine", "libpinyin"}, deadline, status)) return false;
        FileDescriptor output(::open(named.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (output.get() < 0 || !run("ibus", {"engine"}, deadline, status, output.get())) return false;
        std::ifstream in(named);
        std::getline(in, engine);
        if (status == 0 && engine == "libpinyin") return true;
    } while (SteadyClock::now() < deadline);
    fail("ibus did not choose libpinyin but \"" + engine + '"');
    return false;
}

bool Daemon::startFcitx5(SteadyClock::time_point deadline) {
    // One group with pinyin, on from the start.
    if (!writeFile(root_ / "config" / "fcitx5" / "profile",
                   "[Groups/0]\nName=Default\nDefault Layout=us\nDefaultIM=pinyin\n\n"
                   "[Groups/0/Items/0]\nName=keyboard-us\nLayout=\n\n"
                   "[Groups/0/Items/1]\nName=pinyin\nLayout=\n\n"
                   "[GroupOrder]\n0=Default\n") ||
        !writeFile(root_ / "config" / "fcitx5" / "config", "[Behavior]\nActiveByDefault=True\n")) {
        return false;
    }
    SpawnRequest request;
    request.program = "fcitx5";
    // Its D-Bus frontend alone, which GTK's module speaks; no panel or other frontends.
    request.arguments = {"-D", "--disable=classicui,kimpanel,notificationitem,notifications,xim,ibusfrontend,"
                               "fcitx4frontend,wayland,waylandim,clipboard,emoji,cloudpinyin"};
    request.environment = environment();
    request.log = log_.get();
    request.standardInput = nothing_.get();
    daemon_ = spawn(request, failure);
    if (daemon_ < 0) return false;
    return waitForName("org.fcitx.Fcitx5", deadline);
}

void Daemon::start() {
    if (::gettid() != ::getpid()) {
        failure = "an input method must first be started from the main thread";
        return;
    }
    const auto deadline = SteadyClock::now() + kStartDeadline;
    if (!makeFolders()) return;
    const bool started = method_ == InputMethod::ibus ? startIBus(deadline) : startFcitx5(deadline);
    if (!started && failure.empty()) fail("the input method did not start");
}

void Daemon::stop() {
    if (::getpid() != owner_) return;
    terminate(daemon_);
    log_.reset();
    if (!root_.empty()) {
        std::error_code error;
        fs::remove_all(root_, error);
        root_.clear();
    }
}

// Never destroyed: stopped from atexit, which must not race a static destructor.
std::map<InputMethod, Daemon*>& daemons() {
    static auto* started = new std::map<InputMethod, Daemon*>;
    return *started;
}

void stopAtExit() {
    for (auto& [method, daemon] : daemons()) daemon->stop();
}

}  // namespace

std::string inputMethodName(InputMethod method) {
    switch (method) {
        case InputMethod::ibus: return "IBus";
        case InputMethod::fcitx5: return "Fcitx5";
        case InputMethod::none: break;
    }
    return "NoInputMethod";
}

std::string inputMethodLog(InputMethod method) {
    const auto found = daemons().find(method);
    return found != daemons().end() ? found->second->log() : std::string();
}

testing::AssertionResult useInputMethod(InputMethod method) {
    if (method != InputMethod::none) {
        auto& started = daemons();
        if (started.empty()) std::atexit(&stopAtExit);
        auto found = started.find(method);
        if (found == started.end()) {
            found = started.emplace(method, new Daemon(method)).first;
            found->second->start();
        }
        if (!found->second->failure.empty()) {
            return testing::AssertionFailure() << inputMethodName(method)
                                               << " could not be started: " << found->second->failure;
        }
    }
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return testing::AssertionFailure() << "GTK has no display yet";
    g_object_set(settings, "gtk-im-module", moduleOf(method), nullptr);
    return testing::AssertionSuccess();
}

}  // namespace vorli::test
