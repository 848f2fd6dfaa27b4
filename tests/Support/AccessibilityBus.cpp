/*
 * Gives the test process one private AT-SPI accessibility bus. The first ensureRunning() starts
 * the virtual display and the keyring, sets up a session in a temporary folder, launches the bus
 * launcher and polls it over D-Bus until it reports an address. That address goes into the
 * environment, so the call has to come before GTK opens its display. The outcome is kept in one
 * shared object, and an exit handler ends the launcher and removes the folder.
 */
#include "Support/AccessibilityBus.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "Support/ChildProcess.h"
#include "Support/DesktopSession.h"
#include "Support/PrivateKeyring.h"
#include "Support/VirtualDisplay.h"
#include "Support/Patience.h"

namespace vorli::test {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Checked between polls, so a last D-Bus call with its own 2-second limit can overrun it.
constexpr auto kStartDeadline = patient(std::chrono::seconds(20));
constexpr auto kPollInterval = std::chrono::milliseconds(10);
constexpr const char* kLauncher = "/usr/libexec/at-spi-bus-launcher";

class Bus {
public:
    void start();
    void stop();

    // Empty means success. start() must fill it before each early return, because ensureRunning()
    // looks at nothing else.
    std::string failure;
    std::string address;
    fs::path root;
    // The session of the launcher and of the clients: the private display and D-Bus session.
    std::optional<DesktopSession> session;

private:
    // Returns false only when the session cannot be reached, which ends the start. True with an
    // empty `out` means "not yet", and the caller polls again.
    bool askAddress(std::string& out);

    // The process that created the object. A forked child inherits the exit handler, and this
    // keeps it from stopping its parent's bus.
    pid_t owner_ = ::getpid();
    pid_t launcher_ = -1;
};

Bus& bus() {
    // Never destroyed: stop() runs from atexit, and must not race a static destructor.
    static Bus* instance = new Bus;
    return *instance;
}

void stopAtExit() { bus().stop(); }

// org.a11y.Bus.GetAddress on the private session: empty until the launcher has its bus up.
bool Bus::askAddress(std::string& out) {
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) {
        failure = std::string("cannot reach the private session: ") + (error ? error->message : "unknown");
        g_clear_error(&error);
        return false;
    }
    // Without auto-start, the query finds only the launcher started here and does not make D-Bus
    // activate another one.
    GVariant* reply = g_dbus_connection_call_sync(connection, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, &error);
    g_object_unref(connection);
    if (!reply) {
        g_clear_error(&error);
        out.clear();
        return true;
    }
    const gchar* text = nullptr;
    // "&s" borrows the text from the reply, so it has to be copied before the reply is released.
    g_variant_get(reply, "(&s)", &text);
    out = text ? text : "";
    g_variant_unref(reply);
    return true;
}

void Bus::start() {
    // On Linux the thread ID equals the process ID only in the main thread.
    if (::gettid() != ::getpid()) {
        failure = "AccessibilityBus must first be started from the main thread";
        return;
    }
    if (gdk_display_get_default() != nullptr) {
        failure = "GTK opened its display before the accessibility bus started; start it first";
        return;
    }
    if (auto display = VirtualDisplay::ensureRunning(); !display) {
        failure = display.message();
        return;
    }
    if (auto keyring = PrivateKeyring::ensureRunning(); !keyring) {
        failure = keyring.message();
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "vorli-a11y-XXXXXX").string();
    // A long temporary directory is replaced by /tmp, which gives a 22-character path. mkdtemp()
    // then fills in the six X's in place.
    if (pattern.size() > 60) pattern = "/tmp/vorli-a11y-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
        failure = "cannot create a folder for the accessibility bus: " + std::string(std::strerror(errno));
        return;
    }
    root = pattern;
    // Registered once the folder exists and before the launcher runs, so a failure further down is
    // still cleaned up at exit.
    std::atexit(&stopAtExit);
    try {
        session.emplace(root);
    } catch (const fs::filesystem_error& error) {
        failure = std::string("cannot set up the accessibility bus's session: ") + error.what();
        return;
    }

    FileDescriptor log(::open((root / "launcher.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    FileDescriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    SpawnRequest request;
    request.program = kLauncher;
    request.arguments = {"--launch-immediately"};
    request.environment = session->environment();
    request.standardInput = nothing.get();
    request.log = log.get();
    launcher_ = spawn(request, failure);
    if (launcher_ < 0) return;

    const auto deadline = SteadyClock::now() + kStartDeadline;
    while (true) {
        if (hasExited(launcher_)) {
            // Forgets the process so that stop() does not act on one that has already ended.
            launcher_ = -1;
            failure = "at-spi-bus-launcher exited during start-up\n" + readFileTail(root / "launcher.log");
            return;
        }
        std::string found;
        if (!askAddress(found)) return;
        if (!found.empty()) {
            address = found;
            break;
        }
        if (SteadyClock::now() >= deadline) {
            failure = "at-spi-bus-launcher did not offer its bus in time\n" + readFileTail(root / "launcher.log");
            return;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    ::setenv("AT_SPI_BUS_ADDRESS", address.c_str(), 1);
}

void Bus::stop() {
    if (::getpid() != owner_) return;
    // The launcher takes its bus and the registry down with it.
    terminate(launcher_);
    if (!root.empty()) {
        // The error_code overload reports failure without throwing, which matters inside an exit
        // handler.
        std::error_code error;
        fs::remove_all(root, error);
        root.clear();
    }
}

std::once_flag& startOnce() {
    static std::once_flag flag;
    return flag;
}

}  // namespace

testing::AssertionResult AccessibilityBus::ensureRunning() {
    // Concurrent callers wait for the first start to finish. A failed start returns normally, so
    // it is not retried and later calls report the same failure.
    std::call_once(startOnce(), [] { bus().start(); });
    if (!bus().failure.empty()) {
        return testing::AssertionFailure() << "the accessibility bus could not be started: " << bus().failure;
    }
    return testing::AssertionSuccess();
}

std::string AccessibilityBus::address() { return bus().address; }

std::vector<std::string> AccessibilityBus::clientEnvironment() {
    // Empty until start() has set up the session. The session can exist even though a later step
    // of the start failed.
    return bus().session ? bus().session->environment() : std::vector<std::string>{};
}

}  // namespace vorli::test
