#include "Support/VirtualDisplay.h"

#include "Support/ChildProcess.h"
#include "Support/Patience.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>

namespace vorli::test {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// Xvfb is up in a fraction of a second; a loaded CI machine may be slow.
constexpr auto kStartDeadline = patient(std::chrono::seconds(20));

class Display {
public:
    void start();
    void stop();

    std::string failure;
    std::string name;

private:
    pid_t owner_ = ::getpid();
    pid_t server_ = -1;
    fs::path log_;
};

Display& display() {
    // Never destroyed: stop() runs from atexit, and must not race a static destructor.
    static Display* instance = new Display;
    return *instance;
}

void stopAtExit() { display().stop(); }

void Display::start() {
    if (::gettid() != ::getpid()) {
        failure = "VirtualDisplay must first be started from the main thread";
        return;
    }
    std::string pattern = (fs::temp_directory_path() / "vorli-xvfb-XXXXXX.log").string();
    const int logFd = ::mkstemps(pattern.data(), 4);
    if (logFd < 0) {
        failure = "cannot create the display's log: " + std::string(std::strerror(errno));
        return;
    }
    FileDescriptor log(logFd);
    log_ = pattern;
    Pipe displayPipe;
    FileDescriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!makePipe(displayPipe) || nothing.get() < 0) {
        failure = std::string("cannot create pipes: ") + std::strerror(errno);
        return;
    }
    std::atexit(&stopAtExit);

    const char* path = std::getenv("PATH");
    SpawnRequest request;
    request.program = "Xvfb";
    // -displayfd: the server picks a free display number and prints it once it accepts clients.
    // -r: no key repeats itself, however late a loaded machine lets a test release it.
    request.arguments = {"-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                         "-noreset", "-r"};
    request.environment = {std::string("PATH=") + (path != nullptr ? path : "/usr/bin:/bin")};
    request.standardInput = nothing.get();
    request.descriptor3 = displayPipe.write.get();
    request.log = log.get();
    server_ = spawn(request, failure);
    if (server_ < 0) {
        return;
    }
    displayPipe.write.reset();
    std::string number;
    if (!readLine(displayPipe.read.get(), SteadyClock::now() + kStartDeadline, number) ||
        number.empty()) {
        failure = "Xvfb did not report its display";
        const std::string tail = readFileTail(log_);
        if (!tail.empty()) {
            failure += "\n--- Xvfb output ---\n" + tail;
        }
        return;
    }
    name = ":" + number;
    ::setenv("DISPLAY", name.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    ::setenv("GDK_BACKEND", "x11", 1);
}

void Display::stop() {
    // A forked child (a death test) inherits this object but not the server.
    if (::getpid() != owner_) {
        return;
    }
    terminate(server_);
    if (!log_.empty()) {
        std::error_code error;
        fs::remove(log_, error);
        log_.clear();
    }
}

std::once_flag& startOnce() {
    static std::once_flag flag;
    return flag;
}

}  // namespace

testing::AssertionResult VirtualDisplay::ensureRunning() {
    std::call_once(startOnce(), [] { display().start(); });
    if (!display().failure.empty()) {
        return testing::AssertionFailure()
               << "the private X server could not be started: " << display().failure;
    }
    return testing::AssertionSuccess();
}

std::string VirtualDisplay::name() { return display().name; }

}  // namespace vorli::test
