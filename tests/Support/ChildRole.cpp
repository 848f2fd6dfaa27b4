/*
 * Runs a named role in a fresh process by executing the test binary again, and collects its report
 * and wait status. run() passes the role and its arguments in two environment variables and picks
 * its own test by filter, so that gtest sets up RoleEnvironment in the child, which calls the
 * registered function and exits before the test body starts. The report travels over a pipe at
 * descriptor 3. A role must be registered in the child too before gtest sets up its environments,
 * since the child starts with a registry of its own.
 */
#include "Support/ChildRole.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Json/Json.h"
#include "Support/ChildProcess.h"

extern char** environ;

namespace vorli::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Both names begin with VORLI_TEST_CHILD_, the prefix by which run() drops inherited copies; a new
// variable needs it too.
constexpr const char* kRoleVariable = "VORLI_TEST_CHILD_ROLE";
constexpr const char* kArgumentsVariable = "VORLI_TEST_CHILD_ARGUMENTS";
constexpr int kReportFd = 3;
constexpr auto kPollInterval = std::chrono::milliseconds(5);

std::map<std::string, ChildRole::Role>& roles() {
    // Local to the function, so it exists by the time a static initialiser of another file
    // registers a role.
    static std::map<std::string, ChildRole::Role> registry;
    return registry;
}

// Pointer arrays for execve, built before fork: after it, the child may only make
// async-signal-safe calls.
class ExecStrings {
public:
    explicit ExecStrings(std::vector<std::string> strings) : strings_(std::move(strings)) {
        for (auto& text : strings_) pointers_.push_back(text.data());
        pointers_.push_back(nullptr);
    }
    ExecStrings(const ExecStrings&) = delete;
    ExecStrings& operator=(const ExecStrings&) = delete;
    char* const* get() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

// Runs before the first test of the child (gtest sets environments up only when a test
// is selected, hence the filter that names the parent's own test) and never returns there.
class RoleEnvironment : public testing::Environment {
public:
    void SetUp() override {
        const char* name = std::getenv(kRoleVariable);
        if (name == nullptr) return;
        // The exit code when the role is unknown or throws; otherwise the role's own return value
        // takes its place.
        int code = 125;
        try {
            const auto found = roles().find(name);
            if (found == roles().end()) {
                std::fprintf(stderr, "child role %s is not registered\n", name);
            } else {
                ChildRole::Arguments arguments;
                const char* text = std::getenv(kArgumentsVariable);
                const platform::json::Value parsed = platform::json::parse(text != nullptr ? text : "{}");
                for (const auto& [key, value] : parsed.items()) arguments[key] = value.get<std::string>();
                code = found->second(arguments, kReportFd);
            }
        } catch (const std::exception& error) {
            std::fprintf(stderr, "child role %s failed: %s\n", name, error.what());
        }
        // _exit() does not flush stdio buffers, so a role's last output could be lost without
        // this.
        std::fflush(nullptr);
        // Nothing of the test binary's own teardown (gtest, atexit handlers) may run here.
        ::_exit(code);
    }
};

// Added during static initialisation, before the tests start; gtest owns and deletes the object.
[[maybe_unused]] testing::Environment* const roleEnvironment = testing::AddGlobalTestEnvironment(new RoleEnvironment);

}  // namespace

// The result is always true, which lets a registration initialise a static variable; a name used
// twice keeps the later role.
bool ChildRole::registerRole(const std::string& name, Role role) {
    roles()[name] = std::move(role);
    return true;
}

// A write may take just part of the text, so the rest is sent on; an error other than EINTR ends
// the report without notice.
void ChildRole::report(int reportFd, const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t written = ::write(reportFd, data, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

std::string describeWaitStatus(int status) {
    if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    return "wait status " + std::to_string(status);
}

// Success means that the child ended in time, not that its role went well: the caller judges
// outcome.waitStatus and outcome.report. Status 126 comes from failed preparation after fork(),
// 127 from a failed execve(). One deadline covers both the reading and the reaping.
testing::AssertionResult ChildRole::run(const std::string& role, const Arguments& arguments, Outcome& outcome,
                                           std::chrono::milliseconds deadline) {
    outcome = Outcome{};
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    if (test == nullptr) return testing::AssertionFailure() << "a child process is started from a running test only";
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return testing::AssertionFailure() << "cannot find the test binary: " << error.message();

    platform::json::Value encoded = platform::json::Value::object();
    for (const auto& [key, value] : arguments) encoded[key] = value;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // Left in when run() is called inside a role, the old entries would come first and
        // getenv() could find them instead.
        if (text.rfind("VORLI_TEST_CHILD_", 0) != 0) environment.push_back(text);
    }
    environment.push_back(std::string(kRoleVariable) + "=" + role);
    environment.push_back(std::string(kArgumentsVariable) + "=" + encoded.dump());
    ExecStrings argv({program.string(),
                      std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name()});
    ExecStrings envp(std::move(environment));

    Pipe reportPipe;
    if (!makePipe(reportPipe)) return testing::AssertionFailure() << "pipe: " << std::strerror(errno);
    FileDescriptor& reportRead = reportPipe.read;
    FileDescriptor& reportWrite = reportPipe.write;
    FileDescriptor nothing(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (nothing.get() < 0) return testing::AssertionFailure() << "/dev/null: " << std::strerror(errno);

    const pid_t parent = ::getpid();
    const pid_t child = ::fork();
    if (child < 0) return testing::AssertionFailure() << "fork: " << std::strerror(errno);
    if (child == 0) {
        // The parent's death before prctl() sends no signal; the comparison with getppid() catches
        // it.
        if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(126);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        // gtest's own lines go nowhere; a role's diagnostics keep standard error.
        if (::dup2(nothing.get(), 0) < 0 || ::dup2(nothing.get(), 1) < 0) ::_exit(126);
        // The report end is close-on-exec. dup2() yields a copy without the flag, but leaves it
        // set when the descriptor is already 3, so that case clears it.
        if (reportWrite.get() == kReportFd) {
            ::fcntl(kReportFd, F_SETFD, 0);
        } else if (::dup2(reportWrite.get(), kReportFd) < 0) {
            ::_exit(126);
        }
        ::execve(argv.get()[0], argv.get(), envp.get());
        ::_exit(127);
    }
    // The parent's own write end would keep the pipe open, and the loop below would not see its
    // end before the deadline.
    reportWrite.reset();

    const auto end = SteadyClock::now() + deadline;
    bool open = true;
    while (open && SteadyClock::now() < end) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - SteadyClock::now());
        pollfd entry{reportRead.get(), POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        char buffer[4096];
        const ssize_t count = ::read(reportRead.get(), buffer, sizeof buffer);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            open = false;
        } else {
            outcome.report.append(buffer, static_cast<std::size_t>(count));
        }
    }
    // The report channel closes when the child ends; reaping may still take a moment.
    while (true) {
        const pid_t reaped = ::waitpid(child, &outcome.waitStatus, WNOHANG);
        if (reaped == child) break;
        if (reaped < 0 && errno != EINTR) return testing::AssertionFailure() << "waitpid: " << std::strerror(errno);
        // A role that hangs, even after closing descriptor 3, ends up here once time is up: after
        // SIGKILL the blocking waitpid() reaps it, so no zombie stays behind.
        if (SteadyClock::now() >= end) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &outcome.waitStatus, 0);
            return testing::AssertionFailure() << "child role " << role << " did not end within " << deadline.count()
                                               << " ms; report so far: " << outcome.report;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    return testing::AssertionSuccess();
}

}  // namespace vorli::test
