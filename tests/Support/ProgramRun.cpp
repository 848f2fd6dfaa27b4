/*
 * Starts a child program with its output going to a temporary log, follows it until it is reaped,
 * and builds the environment and scratch folders such runs need. The constructor reports trouble
 * through failure_ rather than by throwing, leaving pid_ without a running child. hasEnded,
 * waitForEnd and stop share ended_ and status_, which are set together when waitpid returns the
 * child. The exit queries only read that stored status, so one of those three has to notice the
 * end first.
 */
#include "Support/ProgramRun.h"

#include "Support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

namespace vorli::test {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(10);
// How long a program may take to end after SIGTERM before it is killed. A program built with the
// sanitizers looks for leaks as it exits, which takes some ten seconds on a loaded machine.
constexpr auto kStopGrace = std::chrono::seconds(30);

}  // namespace

ProgramRun::ProgramRun(const fs::path& program, const std::vector<std::string>& arguments,
                       const std::vector<std::string>& environment) {
    std::string pattern = (fs::temp_directory_path() / "vorli-program-XXXXXX.log").string();
    // The 4 is the length of the ".log" suffix that follows the X characters. mkstemps replaces
    // those in place, so pattern then holds the real file name.
    const int logFd = ::mkstemps(pattern.data(), 4);
    if (logFd < 0) {
        failure_ = "cannot create the program's log: " + std::string(std::strerror(errno));
        return;
    }
    FileDescriptor log(logFd);
    // Set only once the file exists, so an empty log_ tells the destructor and output that there
    // is nothing to remove or read.
    log_ = pattern;
    FileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (input.get() < 0) {
        failure_ = "cannot open /dev/null: " + std::string(std::strerror(errno));
        return;
    }
    SpawnRequest request;
    request.program = program.string();
    request.arguments = arguments;
    request.environment = environment;
    request.standardInput = input.get();
    request.log = log.get();
    pid_ = spawn(request, failure_);
}

ProgramRun::~ProgramRun() {
    // The program is stopped first, so it is no longer writing when its log is removed.
    stop();
    if (!log_.empty()) {
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::error_code ignored;
        fs::remove(log_, ignored);
    }
}

bool ProgramRun::hasEnded() {
    // A child can be reaped only once, so later calls answer from the stored result instead of
    // calling waitpid again.
    if (ended_) return true;
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t result = ::waitpid(pid_, &status, WNOHANG);
    // With WNOHANG, 0 means still running and -1 means an error; both are reported as not ended.
    if (result != pid_) return false;
    ended_ = true;
    status_ = status;
    return true;
}

bool ProgramRun::waitForEnd(std::chrono::milliseconds timeout) {
    const auto deadline = SteadyClock::now() + timeout;
    while (!hasEnded()) {
        // The deadline is tested after hasEnded, so even a zero timeout looks once. A program that
        // never started returns false at once instead of waiting.
        if (pid_ <= 0 || SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

void ProgramRun::stop() {
    // hasEnded reaps a child that has already finished, so no signal is sent to a process number
    // the system may have given to another process.
    if (pid_ <= 0 || hasEnded()) return;
    ::kill(pid_, SIGTERM);
    if (waitForEnd(std::chrono::duration_cast<std::chrono::milliseconds>(kStopGrace))) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    // This wait blocks without a timeout, since SIGKILL cannot be ignored; it also reaps the child
    // so that no zombie stays behind.
    if (::waitpid(pid_, &status, 0) == pid_) {
        ended_ = true;
        status_ = status;
    }
}

bool ProgramRun::exitedNormally() const { return ended_ && WIFEXITED(status_); }

// -1 cannot be a real exit status, which lies between 0 and 255, so it marks a program that is
// running, was killed or never started.
int ProgramRun::exitCode() const { return exitedNormally() ? WEXITSTATUS(status_) : -1; }

std::string ProgramRun::endDescription() const {
    if (!failure_.empty()) return "not started: " + failure_;
    // Must come before the status macros: the initial status_ of 0 would otherwise read as exit
    // status 0.
    if (!ended_) return "still running";
    if (WIFEXITED(status_)) return "exit status " + std::to_string(WEXITSTATUS(status_));
    if (WIFSIGNALED(status_)) return "killed by signal " + std::to_string(WTERMSIG(status_));
    return "ended with wait status " + std::to_string(status_);
}

std::string ProgramRun::output() const {
    if (log_.empty()) return {};
    std::ifstream in(log_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> childEnvironment(const std::vector<std::string>& extra) {
    std::vector<std::string> environment;
    for (const char* name : {"PATH", "LSAN_OPTIONS", "UBSAN_OPTIONS", "ASAN_OPTIONS"}) {
        // An unset variable is left out rather than passed on as empty.
        if (const char* value = std::getenv(name)) environment.push_back(std::string(name) + "=" + value);
    }
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

TemporaryFolder::TemporaryFolder() {
    std::string pattern = (fs::temp_directory_path() / "vorli-tests-XXXXXX").string();
    // mkdtemp rewrites the X characters in pattern, which therefore names the created folder
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw fs::filesystem_error("cannot create a temporary folder", pattern,
                                   std::error_code(errno, std::generic_category()));
    }
    path_ = pattern;
}

TemporaryFolder::~TemporaryFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

}  // namespace vorli::test
