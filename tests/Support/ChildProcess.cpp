/*
 * Starts helper programs with a chosen environment and descriptors, reads what they announce, and
 * ends them. spawn() prepares what needs allocation before fork(), then the child rewires its
 * descriptors and executes the program; exit status 126 marks a failed preparation and 127 a
 * failed execve(). hasExited() and terminate() both reap, so a pid must not be used once either
 * has seen its child end.
 */
#include "Support/ChildProcess.h"

#include <fcntl.h>
#include <glib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

namespace vorli::test {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(5);

// Argument and environment arrays prepared before fork(): after it, the child may only make
// async-signal-safe calls.
class ExecArguments {
public:
    // Pointers are taken once strings_ has its final size, since growth could move the texts; the
    // closing null is what execve() stops at.
    explicit ExecArguments(std::vector<std::string> strings) : strings_(std::move(strings)) {
        for (auto& text : strings_) {
            pointers_.push_back(text.data());
        }
        pointers_.push_back(nullptr);
    }
    // The pointers point into strings_: never copied.
    ExecArguments(const ExecArguments&) = delete;
    ExecArguments& operator=(const ExecArguments&) = delete;
    char* const* get() { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

}  // namespace

void FileDescriptor::reset() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool makePipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    pipe.read = FileDescriptor(fds[0]);
    pipe.write = FileDescriptor(fds[1]);
    return true;
}

pid_t spawn(const SpawnRequest& request, std::string& failure) {
    // Searched in the PATH of this process, not in the one request.environment may carry.
    std::unique_ptr<char, decltype(&g_free)> path(g_find_program_in_path(request.program.c_str()),
                                                  &g_free);
    if (path == nullptr) {
        failure = request.program + " is not installed (scripts/setup installs it)";
        return -1;
    }
    std::vector<std::string> argv{request.program};
    argv.insert(argv.end(), request.arguments.begin(), request.arguments.end());
    ExecArguments arguments(std::move(argv));
    ExecArguments environment(request.environment);
    // Taken before fork(): if the parent dies before prctl() takes effect, no death signal comes,
    // and the changed getppid() is the sign of it.
    const pid_t parent = ::getpid();

    const pid_t child = ::fork();
    if (child < 0) {
        failure = std::string("fork failed: ") + std::strerror(errno);
        return -1;
    }
    if (child == 0) {
        // A test process that crashes or is killed takes its daemons with it.
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) {
            ::_exit(126);
        }
        // A blocked signal mask and an ignored SIGPIPE would outlive execve(), and SIGTERM from
        // terminate() could then stay pending.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        if (::dup2(request.standardInput, 0) < 0 || ::dup2(request.log, 1) < 0 ||
            ::dup2(request.log, 2) < 0) {
            ::_exit(126);
        }
        if (request.descriptor3 >= 0) {
            // dup2() clears close-on-exec on the copy, but does nothing when both numbers are
            // equal, so the flag is cleared by hand for 3.
            if (request.descriptor3 == 3) {
                ::fcntl(3, F_SETFD, 0);
            } else if (::dup2(request.descriptor3, 3) < 0) {
                ::_exit(126);
            }
        }
        ::execve(path.get(), arguments.get(), environment.get());
        ::_exit(127);
    }
    return child;
}

bool hasExited(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == pid;
}

void terminate(pid_t& pid) {
    // kill() with 0 or -1 would signal a whole group or every process within reach.
    if (pid <= 0) {
        return;
    }
    ::kill(pid, SIGTERM);
    const auto deadline = SteadyClock::now() + std::chrono::seconds(3);
    while (!hasExited(pid)) {
        if (SteadyClock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    pid = -1;
}

std::string readFileTail(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    constexpr std::size_t kMaxShown = 4000;
    if (content.size() > kMaxShown) {
        content = "…" + content.substr(content.size() - kMaxShown);
    }
    return content;
}

bool readLine(int fd, SteadyClock::time_point deadline, std::string& line) {
    std::string buffer;
    while (SteadyClock::now() < deadline) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - SteadyClock::now());
        pollfd entry{fd, POLLIN, 0};
        // The milliseconds are rounded down, so one is added: with 0.4 ms left poll() waits 1 ms
        // instead of spinning at 0.
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()) + 1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char chunk[256];
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(count));
        if (auto end = buffer.find('\n'); end != std::string::npos) {
            // Bytes read past the newline are dropped with the buffer, so one descriptor serves
            // for one line; without a newline `line` is left as it was.
            line = buffer.substr(0, end);
            return true;
        }
    }
    return false;
}

}  // namespace vorli::test
