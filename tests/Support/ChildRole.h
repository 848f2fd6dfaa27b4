#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

namespace vorli::test {

// One step of a test run in a process of its own: the test binary started again (fork and
// exec, so the child begins with a clean runtime, without the parent's threads, locks or
// bus connections) under a named role. The child runs the role instead of any test, ends
// with its result and dies with the test process at the latest.
class ChildRole {
public:
    using Arguments = std::map<std::string, std::string>;
    // Runs in the child. What the parent should see goes to `reportFd`; the returned value
    // is the child's exit status.
    using Role = std::function<int(const Arguments& arguments, int reportFd)>;

    // For a test file's static initialisation: registers `role` under `name`.
    static bool registerRole(const std::string& name, Role role);

    struct Outcome {
        int waitStatus = 0;  // as waitpid gives it
        std::string report;  // everything the child wrote to its report channel
    };

    // In the child: writes the text whole to the report channel.
    static void report(int reportFd, const std::string& text);

    // Runs the role in a child started from the current test and waits for its end. A
    // child that outlives `deadline` is killed, and the result is a failure.
    static testing::AssertionResult run(const std::string& role, const Arguments& arguments, Outcome& outcome,
                                        std::chrono::milliseconds deadline = std::chrono::seconds(60));
};

// "exit 3", "signal 9", ... for failure messages.
std::string describeWaitStatus(int status);

}  // namespace vorli::test
