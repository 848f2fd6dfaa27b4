#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace vorli::bench {

// One run of a program whose start is timed. The benchmark's own process is large (it holds the
// app library, the web engine and the test servers), and a fork of it costs the child, before its
// exec, the copy and the teardown of that whole address space (measured: 20-50 ms from the clock's
// start to the launcher's first library constructor, against 7-13 ms this way), which would count
// as the measured program's own start. So the child shares the parent's memory until its exec, as
// a shell's posix_spawn does, and the constructor returns once the program has been executed.
//
// Standard output and error go to a file; the program ends with the benchmark (SIGTERM) and is
// ended (SIGTERM, then SIGKILL) when the object goes.
class MeasuredRun {
public:
    MeasuredRun(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                const std::vector<std::string>& environment);
    ~MeasuredRun();
    MeasuredRun(const MeasuredRun&) = delete;
    MeasuredRun& operator=(const MeasuredRun&) = delete;

    // Empty when the program was started.
    const std::string& failure() const { return failure_; }
    pid_t pid() const { return pid_; }

    // Waits for the end until the timeout; true when it ended (it is then reaped).
    bool waitForEnd(std::chrono::milliseconds timeout);
    // What it printed so far.
    std::string output() const;

private:
    void stop();

    std::filesystem::path log_;
    std::string failure_;
    pid_t pid_ = -1;
    bool ended_ = false;
};

}  // namespace vorli::bench
