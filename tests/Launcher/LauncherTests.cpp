#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "Support/ProgramRun.h"

// The app's launcher, run as the system runs it: a program that opens the app library beside it
// and calls its entry point.
namespace vorli::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Loading the real library and giving up for want of a display takes well under a second; the
// deadline only stops a hang from blocking the run.
constexpr auto kDeadline = 60s;

class LauncherTests : public testing::Test {
protected:
    // A copy of the launcher in a folder of its own, with `library` beside it under the app
    // library's name (or nothing there).
    fs::path installLauncher(const fs::path& library = {}) {
        const fs::path launcher = folder_.path() / "VORLIiOS";
        fs::copy_file(VORLI_TEST_LAUNCHER, launcher);
        if (!library.empty()) fs::copy_file(library, folder_.path() / "VORLIiOS.debug.so");
        return launcher;
    }

    // Runs the program to its end; the result tells how it ended and what it printed.
    testing::AssertionResult runToEnd(const fs::path& program, const std::vector<std::string>& environment,
                                      ProgramRun*& run) {
        runs_.push_back(std::make_unique<ProgramRun>(program, std::vector<std::string>{}, environment));
        run = runs_.back().get();
        if (!run->failure().empty()) return testing::AssertionFailure() << run->failure();
        if (!run->waitForEnd(kDeadline)) return testing::AssertionFailure() << "still running after the deadline";
        return testing::AssertionSuccess();
    }

    // No display and no library path: the launcher must find the library on its own.
    static std::vector<std::string> bareEnvironment(const std::vector<std::string>& extra = {}) {
        return childEnvironment(extra);
    }

    TemporaryFolder folder_;
    std::vector<std::unique_ptr<ProgramRun>> runs_;
};

TEST_F(LauncherTests, WithoutTheLibraryBesideItSaysSoAndFails) {
    // The build's own library is not found from elsewhere: only the folder of the launcher counts.
    const fs::path launcher = installLauncher();
    ProgramRun* run = nullptr;
    ASSERT_TRUE(runToEnd(launcher, bareEnvironment(), run));
    EXPECT_TRUE(run->exitedNormally()) << run->endDescription();
    EXPECT_EQ(run->exitCode(), 1);
    const std::string output = run->output();
    EXPECT_EQ(output.rfind("VORLIiOS: cannot load the app library VORLIiOS.debug.so: ", 0), 0u) << output;
    EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
}

TEST_F(LauncherTests, CallsTheEntryItFindsFirstNameBeforeMain) {
    struct Case {
        const char* library;
        int exitCode;
        const char* what;
    };
    // The stand-ins' entries end with 3 for the first name and 42 for "main".
    const Case cases[] = {
        {VORLI_TEST_PROBE_BOTH, 3, "both names: the first one is called"},
        {VORLI_TEST_PROBE_MAIN_ONLY, 42, "only main: the fallback is called"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.what);
        fs::remove_all(folder_.path());
        fs::create_directories(folder_.path());
        const fs::path launcher = installLauncher(entry.library);
        ProgramRun* run = nullptr;
        ASSERT_TRUE(runToEnd(launcher, bareEnvironment(), run));
        EXPECT_TRUE(run->exitedNormally()) << run->endDescription();
        EXPECT_EQ(run->exitCode(), entry.exitCode) << run->output();
        EXPECT_EQ(run->output(), "");
    }
}

TEST_F(LauncherTests, ALibraryWithoutEitherEntryNameIsRefused) {
    const fs::path launcher = installLauncher(VORLI_TEST_PROBE_NONE);
    ProgramRun* run = nullptr;
    ASSERT_TRUE(runToEnd(launcher, bareEnvironment(), run));
    EXPECT_TRUE(run->exitedNormally()) << run->endDescription();
    EXPECT_EQ(run->exitCode(), 1);
    EXPECT_EQ(run->output(),
              "VORLIiOS: the app library VORLIiOS.debug.so has no entry point "
              "(neither __debug_main_executable_dylib_entry_point nor main)\n");
}

TEST_F(LauncherTests, TheAppWithoutADisplaySaysSoInOneLineAndFails) {
    // The launcher of the build, beside the app library it was built with.
    const fs::path launcher = VORLI_TEST_LAUNCHER;
    ASSERT_EQ(launcher.parent_path(), fs::path(VORLI_TEST_APP_LIBRARY).parent_path());
    // An X display that cannot exist: its socket would have to be in a folder that is not there.
    const fs::path runtime = folder_.path() / "runtime";
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const std::string home = "HOME=" + folder_.path().string();
    const std::string runtimeDir = "XDG_RUNTIME_DIR=" + runtime.string();

    struct Case {
        std::vector<std::string> environment;
        const char* line;
    };
    const Case cases[] = {
        {{home, runtimeDir}, "VORLIiOS: no display to open: neither DISPLAY nor WAYLAND_DISPLAY is set\n"},
        {{home, runtimeDir, "DISPLAY=unix:/nonexistent-vorli-display/0", "WAYLAND_DISPLAY="},
         "VORLIiOS: cannot open the display (DISPLAY=unix:/nonexistent-vorli-display/0, WAYLAND_DISPLAY=)\n"},
        {{home, runtimeDir, "WAYLAND_DISPLAY=vorli-no-such-compositor"},
         "VORLIiOS: cannot open the display (DISPLAY=, WAYLAND_DISPLAY=vorli-no-such-compositor)\n"},
    };
    for (const Case& entry : cases) {
        SCOPED_TRACE(entry.line);
        ProgramRun* run = nullptr;
        ASSERT_TRUE(runToEnd(launcher, bareEnvironment(entry.environment), run));
        EXPECT_TRUE(run->exitedNormally()) << run->endDescription();
        EXPECT_EQ(run->exitCode(), 1);
        EXPECT_EQ(run->output(), entry.line);
    }
}

}  // namespace
}  // namespace vorli::test
