#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vorli::test {

// One run of a program that a test starts (the app's launcher), with its standard output and
// error collected in a file. The program is ended (SIGTERM, then SIGKILL) when the object goes,
// however the test ends, and it also ends with the test process.
class ProgramRun {
public:
    ProgramRun(const std::filesystem::path& program, const std::vector<std::string>& arguments,
               const std::vector<std::string>& environment);
    ~ProgramRun();
    ProgramRun(const ProgramRun&) = delete;
    ProgramRun& operator=(const ProgramRun&) = delete;

    // Empty when the program was started.
    const std::string& failure() const { return failure_; }
    pid_t pid() const { return pid_; }

    // True once the program has ended; it is then reaped and its status kept.
    bool hasEnded();
    // Waits for the end until the timeout; true when it ended.
    bool waitForEnd(std::chrono::milliseconds timeout);
    // Ends it now (no-op once it has ended).
    void stop();

    // After the end: whether it returned from main or called exit, and with what status.
    bool exitedNormally() const;
    int exitCode() const;
    // A description of how it ended, for failure messages.
    std::string endDescription() const;

    // What it printed so far.
    std::string output() const;

private:
    std::filesystem::path log_;
    std::string failure_;
    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
};

// The variables a child process of a test inherits from the test's own environment (the path
// and the sanitizers' settings), followed by `extra` ("NAME=value" each).
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra);

// A fresh folder under the temporary directory, removed with everything in it when the object
// goes.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace vorli::test
