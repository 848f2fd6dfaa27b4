#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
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
// A walk's client waits for the focus to move after every press, and on a busy machine one press
// (the key, then looks over the whole tree until the focus has moved) took up to about 1.5 s.
constexpr auto kPerPress = patient(4s);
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
        // As a user's session has it: no identifiers or traits for device checks.
        userEnvironment_ = session.environment({"VORLI_ACCESSIBILITY_IDENTIFIERS="});
    }

    // Runs the assistive client's steps against the app, each waiting up to its own timeout; the
    // deadline only ends a client that hangs.
    ClientRun drive(pid_t app, const std::vector<std::string>& steps, std::chrono::seconds deadline = kDeadline) {
        std::vector<std::string> arguments{
            (fs::path(__FILE__).parent_path() / "assistant_window_client.py").string(), "--pid", std::to_string(app),
            "--timeout", std::to_string(patient(std::chrono::seconds(30)).count())};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        ProgramRun client("/usr/bin/python3", arguments, AccessibilityBus::clientEnvironment());
        ClientRun run;
        run.finished = client.failure().empty() && client.waitForEnd(deadline);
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
    std::vector<std::string> userEnvironment_;
};

// What a screen reader meets on one element: its role and its name.
struct Stop {
    std::string role;
    std::string name;
    // A timeline row's label ends with how long its step took, which a busy machine can stretch
    // past a second: only the part before the duration is fixed, and the rest must read as one.
    bool endsWithDuration = false;
};

bool isDuration(const std::string& text) {
    static const std::regex duration("(<1|[0-9]+) 秒|[0-9]+ 分 [0-9]+ 秒");
    return std::regex_match(text, duration);
}

bool matches(const Stop& expected, const nlohmann::json& element) {
    if (element.value("role", "") != expected.role) return false;
    const std::string name = element.value("name", "");
    if (!expected.endsWithDuration) return name == expected.name;
    return name.starts_with(expected.name) && isDuration(name.substr(expected.name.size()));
}

std::string describeStops(const nlohmann::json& stops) {
    std::string text;
    for (const auto& stop : stops) text += "  " + stop.value("role", "") + " | " + stop.value("name", "") + "\n";
    return text;
}

// The elements of a step's result (a dump, or a walk's stops), or none when the step failed.
std::vector<nlohmann::json> elementsOf(const nlohmann::json& step) {
    if (!step.value("ok", false) || !step.contains("result") || !step["result"].is_array()) return {};
    return step["result"].get<std::vector<nlohmann::json>>();
}

// The screen after a run of the typed request, stop by stop as the Tab key reaches them: the
// status card, the task card, the plan card, the timeline and the hand-off card, top to bottom.
// The names are the views' own texts and labels for what the engine gives for that request.
std::vector<Stop> readingOrderAfterTheTypedRun() {
    const std::string request = kTyped.request;
    const std::string tookTime = "，耗时";
    return {
        {"filler", "准备就绪"},
        {"filler", "苹果端在内部分析需求与授权结果；不跨 App 代操作。支付、实名和真实叫车由你确认。"},
        {"filler", "任务"},
        {"text", "任务内容"},
        {"push button", "生成内部任务方案"},
        {"filler", "内部任务方案"},
        {"filler", "火车票"},
        {"filler", request},
        {"filler", kTyped.departureRow},
        {"filler", "目的地：上海"},
        {"filler", "日期：待补充"},
        {"filler", "席别：待补充"},
        {"filler", "暂不可比价"},
        {"filler", "当前没有已验证的授权价源或订单草稿权限；VORLI不会生成虚构价格、订单或叫车请求。"},
        {"filler", "可转交到官方搜索页，但该页面不等同于内部比价或订单草稿。VORLI会明确保留未验证的筛选条件。"},
        {"filler", "操作轨迹"},
        {"filler", "5 步"},
        {"filler", "自动筛选，目标任务条件，内部解析需求，已完成" + tookTime, true},
        {"filler", "自动筛选，目标内部比价与购买能力，核验平台权限，等待用户" + tookTime, true},
        {"filler", "自动筛选，目标火车票，解析任务，已完成" + tookTime, true},
        {"filler", "接口调用，目标官方搜索链接，生成官方交接，已完成" + tookTime, true},
        {"filler", "人工接管，目标第三方官方页面，等待用户打开，等待用户" + tookTime, true},
        {"filler", "候选与交接"},
        {"filler", "官方搜索（未计佣）"},
        {"filler", request},
        {"filler", "此链接没有被标记为联盟计佣结果。VORLI没有交易权限，不会冒充已经下单。"},
        {"link", kHandoffLink},
    };
}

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

// Without the device checks' switch, as a user runs the app, a screen reader hears the screen's
// names and nothing of the machinery: the window by the app's name, no element by its widget
// type, and no identifier or trait after a name. Before and after a run, since a run adds three
// cards to the screen.
TEST_F(AssistantHomeViewGuiTest, AScreenReaderHearsNoToolkitTypeAndNoDeviceCheckFields) {
    ProgramRun app(launcher_, {"--assistant"}, userEnvironment_);
    ASSERT_EQ(app.failure(), "");

    const ClientRun run = drive(app.pid(), {
                                               "wait-label:任务内容",
                                               "dump",
                                               "set-text-label:任务内容:" + std::string(kTyped.request),
                                               "press-label:生成内部任务方案",
                                               "wait-label:" + std::string(kHandoffLink),
                                               "dump",
                                           });
    ASSERT_TRUE(run.finished) << run.output << "\n" << app.endDescription() << "\n" << app.output();
    ASSERT_EQ(run.steps.size(), 6u) << run.output;
    for (const auto& step : run.steps) ASSERT_TRUE(step.value("ok", false)) << step.dump();

    // The only descriptions are GTK's own: the application's, its name as the desktop knows it,
    // and those of the buttons in the window's title bar (in the session's C locale). The app's
    // elements have no value to speak here, so every other description is empty, and an "id=" or
    // "traits=" line let through would be one.
    const std::vector<std::vector<std::string>> toolkitDescriptions = {
        {"application", "VORLIiOS", "VORLI"},
        {"push button", "Minimize", "Minimize the window"},
        {"push button", "Maximize", "Maximize the window"},
        {"push button", "Close", "Close the window"},
    };
    const std::regex typeName("^(Gtk|Adw|WebKit)[A-Z].*");
    for (const std::size_t dump : {1u, 5u}) {
        SCOPED_TRACE(dump == 1 ? "before the run" : "after the run");
        const auto elements = elementsOf(run.steps[dump]);
        ASSERT_FALSE(elements.empty()) << run.steps[dump].dump();
        std::vector<std::string> frames;
        std::vector<std::string> namedByType;
        std::vector<std::string> wrongDescriptions;
        for (const auto& element : elements) {
            const std::string role = element.value("role", "");
            const std::string name = element.value("name", "");
            const std::string description = element.value("description", "");
            if (role == "frame") frames.push_back(name);
            if (std::regex_match(name, typeName)) namedByType.push_back(role + " | " + name);
            std::string expected;
            for (const auto& row : toolkitDescriptions) {
                if (row[0] == role && row[1] == name) expected = row[2];
            }
            if (description != expected) wrongDescriptions.push_back(element.dump());
        }
        EXPECT_EQ(namedByType, std::vector<std::string>{}) << "elements named by their widget type";
        EXPECT_EQ(wrongDescriptions, std::vector<std::string>{}) << "descriptions other than the toolkit's own";
        EXPECT_EQ(frames, std::vector<std::string>{"VORLI"}) << "the window, named once";
    }
    EXPECT_FALSE(app.hasEnded()) << app.endDescription() << "\n" << app.output();
}

// Tab in the task field moves on, as everywhere else on the screen, instead of writing a tab into
// the request: a keyboard user must be able to leave the field for the start button.
TEST_F(AssistantHomeViewGuiTest, TheTaskFieldGivesTabBackToTheScreen) {
    ProgramRun app(launcher_, {"--assistant"}, environment_);
    ASSERT_EQ(app.failure(), "");

    // Typed in Latin letters: xdotool types other scripts through a keyboard map it changes on
    // the fly, which is not what this test is about.
    const std::string typed = " G1";
    const std::string request = std::string(kTyped.request) + typed;
    const ClientRun run = drive(app.pid(), {
                                               "set-text-label:任务内容:" + std::string(kTyped.request),
                                               "wait-focus:准备就绪",
                                               "tab-walk:3",
                                               "key:ctrl+End",
                                               "type:" + typed,
                                               "tab-walk:1",
                                               "press-label:生成内部任务方案",
                                               "wait-label:" + std::string(kHandoffLink),
                                               // The request as the plan card and the hand-off
                                               // card show it: the field's text, as the run took it.
                                               "count-label:" + request,
                                           });
    ASSERT_TRUE(run.finished) << run.output << "\n" << app.endDescription() << "\n" << app.output();
    ASSERT_EQ(run.steps.size(), 9u) << run.output;
    for (const auto& step : run.steps) ASSERT_TRUE(step.value("ok", false)) << step.dump();

    const auto toField = elementsOf(run.steps[2]);
    ASSERT_EQ(toField.size(), 4u) << run.steps[2].dump();
    ASSERT_TRUE(matches({"text", "任务内容"}, toField.back())) << describeStops(run.steps[2]["result"]);

    const auto leaving = elementsOf(run.steps[5]);
    ASSERT_EQ(leaving.size(), 2u) << run.steps[5].dump();
    EXPECT_TRUE(matches({"text", "任务内容"}, leaving[0])) << describeStops(run.steps[5]["result"]);
    EXPECT_TRUE(matches({"push button", "生成内部任务方案"}, leaving[1])) << describeStops(run.steps[5]["result"]);

    EXPECT_EQ(run.steps[8]["result"], 2) << "the request as typed, no tab in it, on the plan and hand-off cards";
    EXPECT_FALSE(app.hasEnded()) << app.endDescription() << "\n" << app.output();
}

// A run started from the keyboard leaves the focus where the user started it: on the start
// button, which the run disables and renames until it is done, enabled and named as before when
// it is, and from which the next Tab reads the plan the run brought. Both keys that press a button.
TEST_F(AssistantHomeViewGuiTest, ARunStartedByKeyboardKeepsTheFocusOnTheStartButton) {
    for (const char* key : {"Return", "space"}) {
        SCOPED_TRACE(key);
        // One app at a time on the session: each case's app has ended before the next starts.
        ProgramRun app(launcher_, {"--assistant"}, environment_);
        ASSERT_EQ(app.failure(), "");

        const ClientRun run = drive(app.pid(), {
                                                   "set-text-label:任务内容:" + std::string(kTyped.request),
                                                   "wait-focus:准备就绪",
                                                   "tab-walk:4",
                                                   "key:" + std::string(key),
                                                   // The step count reaches 5 while the run is
                                                   // still on; the link comes with its end.
                                                   "wait-label:5 步",
                                                   "wait-label:" + std::string(kHandoffLink),
                                                   "focused",
                                                   "tab-walk:1",
                                               });
        ASSERT_TRUE(run.finished) << run.output << "\n" << app.endDescription() << "\n" << app.output();
        ASSERT_EQ(run.steps.size(), 8u) << run.output;
        for (const auto& step : run.steps) ASSERT_TRUE(step.value("ok", false)) << step.dump();

        const auto toButton = elementsOf(run.steps[2]);
        ASSERT_EQ(toButton.size(), 5u) << run.steps[2].dump();
        ASSERT_TRUE(matches({"push button", "生成内部任务方案"}, toButton.back()))
            << describeStops(run.steps[2]["result"]);

        const nlohmann::json& focused = run.steps[6]["result"];
        EXPECT_TRUE(matches({"push button", "生成内部任务方案"}, focused)) << focused.dump();
        const auto states = focused.value("states", std::vector<std::string>{});
        EXPECT_NE(std::find(states.begin(), states.end(), "focused"), states.end()) << focused.dump();
        EXPECT_NE(std::find(states.begin(), states.end(), "sensitive"), states.end())
            << "enabled again: " << focused.dump();

        const auto next = elementsOf(run.steps[7]);
        ASSERT_EQ(next.size(), 2u) << run.steps[7].dump();
        EXPECT_TRUE(matches({"push button", "生成内部任务方案"}, next[0])) << describeStops(run.steps[7]["result"]);
        EXPECT_TRUE(matches({"filler", "内部任务方案"}, next[1])) << describeStops(run.steps[7]["result"]);
        EXPECT_FALSE(app.hasEnded()) << app.endDescription() << "\n" << app.output();
    }
}

// After a run, Tab reaches every element of the screen once, top to bottom, and comes back to the
// first; Shift+Tab goes the same way back. Read as a user's session has it, where nothing but the
// name is spoken for any of them.
TEST_F(AssistantHomeViewGuiTest, TabReadsTheWholeScreenAfterARunOnceInReadingOrder) {
    ProgramRun app(launcher_, {"--assistant"}, userEnvironment_);
    ASSERT_EQ(app.failure(), "");

    const std::vector<Stop> order = readingOrderAfterTheTypedRun();
    const std::string presses = std::to_string(order.size());
    const ClientRun run = drive(app.pid(), {
                                               "set-text-label:任务内容:" + std::string(kTyped.request),
                                               "press-label:生成内部任务方案",
                                               "wait-label:" + std::string(kHandoffLink),
                                               // Where the screen put the focus when it came up:
                                               // a press through AT-SPI leaves it there.
                                               "wait-focus:准备就绪",
                                           });
    ASSERT_TRUE(run.finished) << run.output << "\n" << app.endDescription() << "\n" << app.output();
    ASSERT_EQ(run.steps.size(), 4u) << run.output;
    for (const auto& step : run.steps) ASSERT_TRUE(step.value("ok", false)) << step.dump();

    // One client for each way round, each with time for its presses.
    const auto walk = [&](const std::string& keys) {
        return drive(app.pid(), {"tab-walk:" + presses + ":" + keys},
                     kDeadline + static_cast<int>(order.size()) * kPerPress);
    };
    const ClientRun forwardRun = walk("Tab");
    ASSERT_TRUE(forwardRun.finished) << forwardRun.output << "\n" << app.endDescription() << "\n" << app.output();
    ASSERT_EQ(forwardRun.steps.size(), 1u) << forwardRun.output;
    const ClientRun backwardRun = walk("shift+Tab");
    ASSERT_TRUE(backwardRun.finished) << backwardRun.output << "\n" << app.endDescription() << "\n" << app.output();
    ASSERT_EQ(backwardRun.steps.size(), 1u) << backwardRun.output;

    const auto forward = elementsOf(forwardRun.steps[0]);
    const auto backward = elementsOf(backwardRun.steps[0]);
    ASSERT_EQ(forward.size(), order.size() + 1) << forwardRun.steps[0].dump();
    ASSERT_EQ(backward.size(), order.size() + 1) << backwardRun.steps[0].dump();
    for (std::size_t press = 0; press <= order.size(); ++press) {
        const Stop& ahead = order[press % order.size()];
        EXPECT_TRUE(matches(ahead, forward[press]))
            << "Tab " << press << ": expected " << ahead.role << " | " << ahead.name << "\n"
            << describeStops(forwardRun.steps[0]["result"]);
        EXPECT_EQ(forward[press].value("description", "?"), "") << forward[press].dump();
        const Stop& behind = order[(order.size() - press) % order.size()];
        EXPECT_TRUE(matches(behind, backward[press]))
            << "Shift+Tab " << press << ": expected " << behind.role << " | " << behind.name << "\n"
            << describeStops(backwardRun.steps[0]["result"]);
    }
    EXPECT_FALSE(app.hasEnded()) << app.endDescription() << "\n" << app.output();
}

}  // namespace
}  // namespace vorli::test
