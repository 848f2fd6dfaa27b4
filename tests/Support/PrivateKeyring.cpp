/*
 * Runs a D-Bus session bus and a gnome-keyring daemon for the test process and makes libsecret in
 * this process talk to them. PrivateKeyring::ensureRunning() starts them once, and each step hands
 * the next what it needs: folders, then the bus and its address, then the keyring daemon on that
 * address, then this process's own connection. Two polling loops follow, one for the bus name and
 * one for an unlocked default collection. A single Keyring object holds all state, and a non-empty
 * `failure` in it is the only sign that a start went wrong. An atexit handler stops the daemons
 * and removes the folder.
 */
#include "Support/PrivateKeyring.h"

#include "Support/ChildProcess.h"
#include "Support/Patience.h"

#include <fcntl.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vorli::test {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Generous: start-up takes a fraction of a second, but a loaded CI machine may be slow.
constexpr auto kStartDeadline = patient(std::chrono::seconds(15));
// Pause between two looks at the bus or the keyring; it bounds how late a finished start-up is
// noticed.
constexpr auto kPollInterval = std::chrono::milliseconds(5);
// Unlocks the throw-away login keyring; it protects nothing.
constexpr const char* kKeyringPassword = "vorli-test-keyring";
constexpr const char* kSecretsName = "org.freedesktop.secrets";

// Lets unique_ptr hold a GObject reference. unique_ptr does not run its deleter on null, so
// g_object_unref is not called for a lookup that found nothing.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Owns the GError one GLib call may fill in. GLib wants the location to be null when a call
// begins, so each call gets a slot of its own, declared inside the loop where the call repeats.
// Copying is off because two slots would free the same error.
class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    GError** out() { return &raw_; }
    std::string message() const { return raw_ != nullptr ? raw_->message : "no error"; }
    explicit operator bool() const { return raw_ != nullptr; }
    ~ErrorSlot() {
        if (raw_ != nullptr) {
            g_error_free(raw_);
        }
    }

private:
    GError* raw_ = nullptr;
};

// Holds the daemons, their folder and the connection between start() and stop(). The private steps
// return false on failure and leave the reason in `failure`.
class Keyring {
public:
    void start();
    void stop();

    // Empty means that nothing has failed. It is not reset after a failed start, so later callers
    // read the same reason.
    std::string failure;
    // The line dbus-daemon prints, with its guid part, which connectToBus() compares with the live
    // connection.
    std::string address;

private:
    bool makeFolders();
    bool startBus(SteadyClock::time_point deadline);
    bool startKeyringDaemon();
    bool connectToBus();
    bool waitForSecretsName(SteadyClock::time_point deadline);
    bool waitForDefaultCollection(SteadyClock::time_point deadline);
    std::vector<std::string> daemonEnvironment() const;
    // For failures the daemons' own output may explain. Steps that fail before a daemon runs set
    // `failure` directly, as there is no output to add.
    void fail(const std::string& what) { failure = what + logTail(); }
    std::string logTail() const {
        const std::string log = readFileTail(root_ / "daemons.log");
        return log.empty() ? std::string() : "\n--- daemon output ---\n" + log;
    }

    // Taken when the object is made, so that stop() can tell the process that started the daemons
    // from a fork of it.
    pid_t owner_ = ::getpid();
    fs::path root_;
    pid_t bus_ = -1;
    pid_t keyringDaemon_ = -1;
    FileDescriptor log_;
    GDBusConnection* connection_ = nullptr;
};

Keyring& keyring() {
    // Never destroyed: stop() runs from atexit, and must not race a static destructor.
    static Keyring* instance = new Keyring;
    return *instance;
}

void stopAtExit() { keyring().stop(); }

std::vector<std::string> Keyring::daemonEnvironment() const {
    // Built from scratch rather than inherited, so that nothing of the user's session
    // (GNOME_KEYRING_CONTROL, SSH_AUTH_SOCK, the real bus) can reach the daemons.
    const char* path = std::getenv("PATH");
    return {
        std::string("PATH=") + (path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin"),
        "HOME=" + (root_ / "home").string(),
        "XDG_DATA_HOME=" + (root_ / "data").string(),
        "XDG_CONFIG_HOME=" + (root_ / "config").string(),
        "XDG_CACHE_HOME=" + (root_ / "cache").string(),
        "XDG_RUNTIME_DIR=" + (root_ / "run").string(),
        "LANG=C.UTF-8",
    };
}

bool Keyring::makeFolders() {
    std::string pattern = (fs::temp_directory_path() / "vorli-keyring-XXXXXX").string();
    // Unix socket paths are short (108 bytes); a long TMPDIR must not break the bus.
    if (pattern.size() > 60) {
        // This pattern has 25 characters, so the socket path, with "/bus" added, has 29. The
        // longest pattern kept from TMPDIR has 60 and gives 64.
        pattern = "/tmp/vorli-keyring-XXXXXX";
    }
    // mkdtemp writes the chosen name over the X's in place, so `pattern` is the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        failure = "cannot create a temporary folder for the keyring: " + std::string(std::strerror(errno));
        return false;
    }
    root_ = pattern;
    for (const char* folder : {"home", "data", "config", "cache", "run"}) {
        std::error_code error;
        fs::create_directory(root_ / folder, error);
        if (!error) {
            // Set explicitly, because the mode create_directory gives depends on the umask; a
            // runtime directory has to be its owner's alone.
            fs::permissions(root_ / folder, fs::perms::owner_all, error);
        }
        if (error) {
            failure = "cannot create " + (root_ / folder).string() + ": " + error.message();
            return false;
        }
    }
    // Both daemons get this one descriptor as their log, so their output mixes in a single file
    // that logTail() reads back.
    log_ = FileDescriptor(::open((root_ / "daemons.log").c_str(),
                                 O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (log_.get() < 0) {
        failure = "cannot create the daemon log: " + std::string(std::strerror(errno));
        return false;
    }
    return true;
}

bool Keyring::startBus(SteadyClock::time_point deadline) {
    // Our own configuration: no service directories, so nothing is ever activated behind our
    // back (the system's session files would start a keyring daemon of their own).
    const fs::path config = root_ / "bus.conf";
    {
        // The enclosing block closes the stream, and so flushes the file, before dbus-daemon is
        // started to read it.
        std::ofstream out(config);
        out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>session</type>\n"
               "  <listen>unix:path="
            << (root_ / "bus").string()
            << "</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        if (!out) {
            failure = "cannot write " + config.string();
            return false;
        }
    }
    Pipe addressPipe;
    FileDescriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!makePipe(addressPipe) || nothing.get() < 0) {
        failure = std::string("cannot create pipes: ") + std::strerror(errno);
        return false;
    }
    SpawnRequest request;
    request.program = "dbus-daemon";
    request.arguments = {"--nofork", "--config-file=" + config.string(), "--print-address=3"};
    request.environment = daemonEnvironment();
    request.standardInput = nothing.get();
    // The number matches --print-address=3 above: the daemon writes its address to descriptor 3,
    // which is the pipe's write end.
    request.descriptor3 = addressPipe.write.get();
    request.log = log_.get();
    bus_ = spawn(request, failure);
    if (bus_ < 0) {
        return false;
    }
    // As long as this process holds a write end, the pipe cannot reach its end. With it closed, a
    // daemon that dies without printing ends the read early instead of using up the deadline.
    addressPipe.write.reset();
    if (!readLine(addressPipe.read.get(), deadline, address) || address.empty()) {
        fail("dbus-daemon did not print its address");
        return false;
    }
    return true;
}

bool Keyring::startKeyringDaemon() {
    Pipe password;
    if (!makePipe(password)) {
        failure = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    // --unlock reads the login keyring's password from standard input up to its end; the
    // keyring is created with it when it does not exist, and becomes the default collection.
    const std::size_t length = std::strlen(kKeyringPassword);
    // Written before the daemon exists to read it: the 18 bytes fit in the pipe's buffer, so the
    // write does not block.
    if (::write(password.write.get(), kKeyringPassword, length) != static_cast<ssize_t>(length)) {
        failure = std::string("cannot hand the keyring its password: ") + std::strerror(errno);
        return false;
    }
    // Closing the write end gives the daemon the end of input it reads up to.
    password.write.reset();
    SpawnRequest request;
    request.program = "gnome-keyring-daemon";
    request.arguments = {"--foreground", "--unlock", "--components=secrets",
                         "--control-directory=" + (root_ / "run" / "keyring").string()};
    request.environment = daemonEnvironment();
    // Added here and not in daemonEnvironment(), which also serves the bus itself, before there is
    // an address.
    request.environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
    request.standardInput = password.read.get();
    request.log = log_.get();
    keyringDaemon_ = spawn(request, failure);
    return keyringDaemon_ > 0;
}

// The variable has to be set before g_bus_get_sync, since GIO looks up the address when it first
// opens the shared session connection; libsecret then uses that same connection.
bool Keyring::connectToBus() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ErrorSlot error;
    connection_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out());
    if (connection_ == nullptr) {
        fail("cannot connect to the private bus " + address + ": " + error.message());
        return false;
    }
    // GIO ends the process with SIGTERM when its session bus goes away; ours goes away at exit.
    g_dbus_connection_set_exit_on_close(connection_, FALSE);

    // GIO keeps one session connection per process: if it was opened before we set the
    // address, it is the user's bus and every libsecret call would go there.
    const gchar* guid = g_dbus_connection_get_guid(connection_);
    // An address such as "unix:path=/tmp/x/bus,guid=ab12" matches only a connection whose server
    // reports guid ab12. A connection without a guid counts as the wrong bus.
    if (guid == nullptr || address.find(std::string("guid=") + guid) == std::string::npos) {
        failure = "the process was already connected to another session bus before the private "
                  "keyring started; start it before anything uses libsecret or GIO's session bus";
        return false;
    }
    return true;
}

// Asks the bus itself whether the name has an owner, so the question does not depend on the
// keyring daemon answering. The daemon's exit is checked first in each round, which ends the wait
// at once when it has died.
bool Keyring::waitForSecretsName(SteadyClock::time_point deadline) {
    while (true) {
        if (hasExited(keyringDaemon_)) {
            // Forgotten here so that stop() does not pass on the pid of a process that has ended.
            keyringDaemon_ = -1;
            fail("gnome-keyring-daemon exited during start-up");
            return false;
        }
        ErrorSlot error;
        GVariant* reply = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", kSecretsName), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, error.out());
        if (reply == nullptr) {
            fail("cannot ask the private bus for " + std::string(kSecretsName) + ": " +
                 error.message());
            return false;
        }
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        if (owned) {
            return true;
        }
        if (SteadyClock::now() >= deadline) {
            fail("gnome-keyring-daemon did not take " + std::string(kSecretsName) + " in time");
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

// Owning the bus name does not yet mean the keyring can be used, so this polls until the default
// alias leads to an unlocked collection. An error from the default lookup ends the wait; a null
// collection without an error means the alias points nowhere yet.
bool Keyring::waitForDefaultCollection(SteadyClock::time_point deadline) {
    ErrorSlot serviceError;
    GObjectPtr<SecretService> service(
        secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, serviceError.out()));
    if (service == nullptr) {
        fail("libsecret cannot reach the private keyring: " + serviceError.message());
        return false;
    }
    while (true) {
        ErrorSlot error;
        GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
            service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
        if (error) {
            fail("cannot look up the default collection: " + error.message());
            return false;
        }
        if (collection == nullptr) {
            // A daemon that made the login keyring without naming it the default.
            ErrorSlot loginError;
            GObjectPtr<SecretCollection> login(secret_collection_for_alias_sync(
                service.get(), "login", SECRET_COLLECTION_NONE, nullptr, loginError.out()));
            // A failed "login" lookup is not reported: the keyring may still be in the making, and
            // the next round asks again.
            if (login != nullptr) {
                ErrorSlot aliasError;
                if (!secret_service_set_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                   login.get(), nullptr, aliasError.out())) {
                    fail("cannot make the login keyring the default: " + aliasError.message());
                    return false;
                }
                // Looks the default up afresh, so success is still decided by the alias and the
                // lock state, not by having set the alias.
                continue;
            }
        } else if (!secret_collection_get_locked(collection.get())) {
            return true;
        }
        if (SteadyClock::now() >= deadline) {
            fail(collection == nullptr ? "the keyring has no default collection"
                                       : "the default collection stays locked");
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

void Keyring::start() {
    if (::gettid() != ::getpid()) {
        failure = "PrivateKeyring must first be started from the main thread";
        return;
    }
    // One deadline for the whole start, not one per step: if the bus takes 4 of 15 seconds, the
    // waits after it share the remaining 11.
    const auto deadline = SteadyClock::now() + kStartDeadline;
    if (!makeFolders()) {
        return;
    }
    // Registered before the first daemon is spawned, so that a start that fails halfway is also
    // cleaned up at exit.
    std::atexit(&stopAtExit);
    // The order matters, and && stops at the first failure: the keyring daemon and the connection
    // need the address from startBus(), and both waits need the connection.
    if (startBus(deadline) && startKeyringDaemon() && connectToBus() &&
        waitForSecretsName(deadline) && waitForDefaultCollection(deadline)) {
        return;
    }
    if (failure.empty()) {
        fail("the private keyring did not start");
    }
}

void Keyring::stop() {
    // A forked child (a death test) inherits this object but not the daemons.
    if (::getpid() != owner_) {
        return;
    }
    // Taken down in reverse order of the start: this process's connection, the keyring daemon,
    // then the bus both were using. The folder goes last, since the daemons keep their files and
    // the socket in it.
    if (connection_ != nullptr) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
        connection_ = nullptr;
    }
    terminate(keyringDaemon_);
    terminate(bus_);
    log_.reset();
    if (!root_.empty()) {
        std::error_code error;
        fs::remove_all(root_, error);
        // An empty path marks the folder as gone, so a second call would not remove anything.
        root_.clear();
    }
}

std::once_flag& startOnce() {
    static std::once_flag flag;
    return flag;
}

}  // namespace

// start() returns normally even when it fails, so call_once counts it as done and does not try
// again. Threads that arrive during the first call wait for it, and then read a settled `failure`.
testing::AssertionResult PrivateKeyring::ensureRunning() {
    std::call_once(startOnce(), [] { keyring().start(); });
    if (!keyring().failure.empty()) {
        return testing::AssertionFailure()
               << "the private Secret Service could not be started: " << keyring().failure;
    }
    return testing::AssertionSuccess();
}

// Empty until dbus-daemon has printed its address. It stays set if a later step fails, so a
// non-empty address alone does not prove that the keyring is usable.
std::string PrivateKeyring::busAddress() { return keyring().address; }

}  // namespace vorli::test
