#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/AccessibilityBus.h"
#include "Support/DesktopSession.h"
#include "Support/ProgramRun.h"
#include "Support/TaskTestSupport.h"
#include "Support/VirtualDisplay.h"
#include "Support/Patience.h"

// The assistant as a user reaches it: the app started through its launcher with --assistant on a
// private X server and session bus, driven from an assistive client in another process, and the
// hand-off link arriving at the desktop's handler for https links, which here only writes down
// what it was given.
namespace vorli::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kDeadline = patient(60s);
constexpr auto kPollInterval = 20ms;
constexpr const char* kHandlerId = "vorli-test-browser.desktop";
// The hand-off link as a screen reader names it: its title, and where its page opens.
constexpr const char* kHandoffLink = "打开携程，在其他应用中打开页面";

// A typed request and the link the desktop must be handed for it, written out here so that a
// wrong departure in the engine cannot also be the expectation.
struct TypedRequest {
    const char* request;
    const char* departureRow;
    const char* link;
};
constexpr TypedRequest kTyped = {
    "帮我订下周五从北京到上海的高铁票", "出发地：北京",
    "https://trains.ctrip.com/TrainBooking/Search.aspx?from=%E5%8C%97%E4%BA%AC&to=%E4%B8%8A%E6%B5%B7"};

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct ClientRun {
    std::vector<nlohmann::json> steps;
    std::string output;
    bool finished = false;
    int exitCode = -1;
};

class AssistantHomeViewGuiTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(AccessibilityBus::ensureRunning());

        const fs::path app = folder_.path() / "app";
        fs::create_directories(app);
        launcher_ = app / "VORLIiOS";
        fs::copy_file(VORLI_TEST_LAUNCHER, launcher_);
        fs::create_symlink(VORLI_TEST_APP_LIBRARY, app / "VORLIiOS.debug.so");
        std::ofstream(app / "Info.json") << "{}\n";

        const DesktopSession session(folder_.path());
        const fs::path data = session.dataHome();
        fs::create_directories(data / "applications");

        // The desktop's browser for this session: it notes the link it is asked to open and ends.
        opened_ = folder_.path() / "opened-links";
        const fs::path recorder = folder_.path() / "record-link";
        std::ofstream(recorder) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_.string() << "'\n";
        fs::permissions(recorder, fs::perms::owner_all);
        std::ofstream(data / "applications" / kHandlerId) << "[Desktop Entry]\n"
                                                             "Type=Application\n"
                                                             "Name=Link recorder\n"
                                                             "Exec="
                                                          << recorder.string()
                                                          << " %u\n"
                                                             "MimeType=x-scheme-handler/https;\n"
                                                             "NoDisplay=true\n";
        std::ofstream(session.configHome() / "mimeapps.list") << "[Default Applications]\n"
                                                                 "x-scheme-handler/https="
                                                              << kHandlerId << "\n";

        environment_ = session.environment();
    }

    // Runs the assistive client's steps against the app, each waiting up to its own timeout.
    ClientRun drive(pid_t app, const std::vector<std::string>& steps) {
        std::vector<std::string> arguments{
            (fs::path(__FILE__).parent_path() / "assistant_window_client.py").string(), "--pid", std::to_string(app),
            "--timeout", std::to_string(patient(std::chrono::seconds(30)).count())};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        ProgramRun client("/usr/bin/python3", arguments, AccessibilityBus::clientEnvironment());
        ClientRun run;
        run.finished = client.failure().empty() && client.waitForEnd(kDeadline);
        run.output = client.failure() + client.output();
        if (run.finished) run.exitCode = client.exitCode();
        std::istringstream lines(client.output());
        for (std::string line; std::getline(lines, line);) {
            auto parsed = nlohmann::json::parse(line, nullptr, false);
            if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("step")) run.steps.push_back(parsed);
        }
        return run;
    }

    // Waits until the handler has written down at least one whole line.
    std::vector<std::string> openedLinks() {
        const auto deadline = SteadyClock::now() + kDeadline;
        while (SteadyClock::now() < deadline) {
            const std::string text = readFile(opened_);
            if (!text.empty() && text.back() == '\n') {
                std::vector<std::string> links;
                std::istringstream lines(text);
                for (std::string line; std::getline(lines, line);) links.push_back(line);
                return links;
            }
            std::this_thread::sleep_for(kPollInterval);
        }
        return {};
    }

    TemporaryFolder folder_;
    fs::path launcher_;
    fs::path opened_;
    std::vector<std::string> environment_;
};

TEST_F(AssistantHomeViewGuiTest, ARequestTypedIntoTheRealWindowRunsAndItsLinkReachesTheDesktop) {
    const TypedRequest& typed = kTyped;
    ProgramRun app(launcher_, {"--assistant"}, environment_);
    ASSERT_EQ(app.failure(), "");

    const ClientRun run = drive(app.pid(), {
                                               "set-text-label:任务内容:" + std::string(typed.request),
                                               "press-label:生成内部任务方案",
                                               "wait-label:5 步",
                                               "count-label:" + std::string(typed.departureRow),
                                               // Counted before the press: while the press is
                                               // acted on, the window is redrawn and a look at it
                                               // can find the link's elements gone for a moment.
                                               "count-label:" + std::string(kHandoffLink),
                                               "press-label:" + std::string(kHandoffLink),
                                           });
    ASSERT_TRUE(run.finished) << run.output << "\n" << app.endDescription() << "\n" << app.output();
    EXPECT_EQ(run.exitCode, 0) << run.output;
    ASSERT_EQ(run.steps.size(), 6u) << run.output;
    for (const auto& step : run.steps) EXPECT_TRUE(step.value("ok", false)) << step.dump();
    EXPECT_EQ(run.steps[3]["result"], 1) << "the plan card shows the departure";
    EXPECT_GE(run.steps[4]["result"].get<int>(), 1) << "the hand-off card shows its link";

    EXPECT_EQ(openedLinks(), std::vector<std::string>{typed.link}) << "the link the desktop was handed";

    // A later launch only brings the running window forward: same store, same run.
    ProgramRun again(launcher_, {"--assistant"}, environment_);
    ASSERT_TRUE(again.waitForEnd(kDeadline)) << again.output();
    EXPECT_EQ(again.exitCode(), 0) << again.endDescription() << "\n" << again.output();
    const ClientRun after = drive(app.pid(), {"count-label:5 步", "count-label:" + std::string(kHandoffLink)});
    ASSERT_EQ(after.steps.size(), 2u) << after.output;
    EXPECT_EQ(after.steps[0]["result"], 1) << after.output;
    EXPECT_EQ(after.steps[1]["result"], run.steps[4]["result"]) << after.output;

    EXPECT_FALSE(app.hasEnded()) << app.endDescription() << "\n" << app.output();
    EXPECT_EQ(app.output(), "") << "the app writes no log";
}

}  // namespace
}  // namespace vorli::test
