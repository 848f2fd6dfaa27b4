#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

// Helpers for test fixtures that run daemons of their own (a D-Bus session, a keyring, a
// virtual display): file descriptors, pipes and child processes that end with the test process.
namespace vorli::test {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~FileDescriptor() { reset(); }
    int get() const { return fd_; }
    void reset();

private:
    int fd_ = -1;
};

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

// Both ends close on exec.
bool makePipe(Pipe& pipe);

struct SpawnRequest {
    std::string program;  // looked up in PATH
    std::vector<std::string> arguments;
    std::vector<std::string> environment;  // the child's whole environment
    int standardInput = -1;
    int descriptor3 = -1;  // becomes fd 3 in the child when set
    int log = -1;          // standard output and error
};

// Starts the program; the child gets SIGTERM when the test process ends, however it ends.
// Returns the child's pid, or -1 with `failure` set.
pid_t spawn(const SpawnRequest& request, std::string& failure);

// True when the child has ended (and is reaped).
bool hasExited(pid_t pid);

// SIGTERM, then SIGKILL after three seconds; reaps the child and sets `pid` to -1.
void terminate(pid_t& pid);

// Reads one line from `fd` (what a daemon prints of its address or display), until the deadline.
bool readLine(int fd, std::chrono::steady_clock::time_point deadline, std::string& line);

// The file's content, shortened to its last few thousand bytes (for failure messages).
std::string readFileTail(const std::filesystem::path& path);

}  // namespace vorli::test
