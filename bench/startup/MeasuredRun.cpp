#include "MeasuredRun.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace vorli::bench {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);
constexpr auto kStopGrace = std::chrono::seconds(3);
constexpr std::size_t kChildStack = 64 * 1024;

// Everything the child needs, prepared before the clone: until its exec it runs in the
// parent's memory on a stack of its own and makes system calls only.
struct ChildSetup {
    const char* path = nullptr;
    char* const* arguments = nullptr;
    char* const* environment = nullptr;
    int input = -1;
    int log = -1;
    pid_t parent = -1;
};

int childMain(void* data) {
    const auto& setup = *static_cast<const ChildSetup*>(data);
    // The parent's handlers must not run on this stack: back to the defaults before signals
    // are let in again.
    for (int signal = 1; signal < NSIG; ++signal) {
        struct sigaction current {};
        if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL &&
            current.sa_handler != SIG_IGN) {
            struct sigaction fallback {};
            fallback.sa_handler = SIG_DFL;
            ::sigaction(signal, &fallback, nullptr);
        }
    }
    // Ends with the benchmark, also when the benchmark is killed.
    if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != setup.parent) ::_exit(126);
    ::signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::dup2(setup.input, 0) < 0 || ::dup2(setup.log, 1) < 0 || ::dup2(setup.log, 2) < 0) ::_exit(126);
    ::execve(setup.path, setup.arguments, setup.environment);
    ::_exit(127);
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (auto& text : strings) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

MeasuredRun::MeasuredRun(const fs::path& program, const std::vector<std::string>& arguments,
                         const std::vector<std::string>& environment) {
    std::string pattern = (fs::temp_directory_path() / "vorli-bench-XXXXXX.log").string();
    const int log = ::mkostemps(pattern.data(), 4, O_CLOEXEC);
    if (log < 0) {
        failure_ = "cannot create the program's log: " + std::string(std::strerror(errno));
        return;
    }
    log_ = pattern;
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0) {
        failure_ = "cannot open /dev/null: " + std::string(std::strerror(errno));
        ::close(log);
        return;
    }

    const std::string path = program.string();
    std::vector<std::string> argumentStrings{path};
    argumentStrings.insert(argumentStrings.end(), arguments.begin(), arguments.end());
    std::vector<std::string> environmentStrings = environment;
    auto argumentPointers = pointersTo(argumentStrings);
    auto environmentPointers = pointersTo(environmentStrings);
    ChildSetup setup{path.c_str(), argumentPointers.data(), environmentPointers.data(), input, log, ::getpid()};
    std::vector<char> stack(kChildStack);

    // No signal may reach the child while it still runs in this memory; it lets them in itself.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // CLONE_VFORK: this thread goes on once the child has executed the program (or failed to).
    pid_ = ::clone(childMain, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &setup);
    const int cloneError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(input);
    ::close(log);
    if (pid_ < 0) failure_ = "cannot start " + path + ": " + std::strerror(cloneError);
}

MeasuredRun::~MeasuredRun() {
    stop();
    if (!log_.empty()) {
        std::error_code ignored;
        fs::remove(log_, ignored);
    }
}

bool MeasuredRun::waitForEnd(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!ended_ && pid_ > 0) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ended_ = true;
            break;
        }
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return ended_;
}

void MeasuredRun::stop() {
    if (pid_ <= 0 || ended_) return;
    ::kill(pid_, SIGTERM);
    if (waitForEnd(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace))) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ended_ = true;
}

std::string MeasuredRun::output() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vorli::bench
