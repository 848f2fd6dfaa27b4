#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Authentication/KeychainCredentialStore.h"
#include "History/NativeHistoryKeyStore.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Support/AccessibilityBus.h"
#include "Support/DesktopSession.h"
#include "Support/PrivateKeyring.h"
#include "Support/ProgramRun.h"
#include "Support/VirtualDisplay.h"
#include "Support/Patience.h"

// The sign-in form as GTK draws it in a real window of its own process, driven from a separate
// AT-SPI client the way a device check drives the app: on the test's private X server, session
// bus, keyring and accessibility bus, with Application Support in a temporary folder, so that
// the self-test it runs writes nowhere real.
namespace vorli::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A passing self-test takes seconds; the deadlines are for a loaded machine.
constexpr auto kClientDeadline = patient(180s);
constexpr auto kStepTimeout = patient(120s);
constexpr auto kEndDeadline = patient(30s);

// The throw-away accounts of the self-test, whose database keys it leaves in the keychain.
const std::vector<std::string> kSelfTestAccounts = {"vorli-native-self-test-a", "vorli-native-self-test-b"};

fs::path clientScript() { return fs::path(__FILE__).parent_path().parent_path() / "Support" / "atspi_client.py"; }

struct ClientSteps {
    std::vector<nlohmann::json> steps;
    std::string output;
};

ClientSteps parseSteps(const std::string& output) {
    ClientSteps parsed{{}, output};
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        auto step = nlohmann::json::parse(line, nullptr, false);
        if (!step.is_discarded() && step.is_object() && step.contains("step")) parsed.steps.push_back(step);
    }
    return parsed;
}

// An element as a screen reader's user meets it: its role, its name, and whether it can be used.
struct Stop {
    std::string role;
    std::string name;
    bool usable = true;
    friend bool operator==(const Stop&, const Stop&) = default;
    friend std::ostream& operator<<(std::ostream& out, const Stop& stop) {
        return out << stop.role << " \"" << stop.name << "\"" << (stop.usable ? "" : " (disabled)");
    }
};

bool hasState(const nlohmann::json& element, const std::string& state) {
    const auto states = element.value("states", nlohmann::json::array());
    return std::find(states.begin(), states.end(), state) != states.end();
}

Stop stopOf(const nlohmann::json& element) {
    return {element.value("role", ""), element.value("name", ""), hasState(element, "sensitive")};
}

std::vector<Stop> stopsOf(const nlohmann::json& walk) {
    std::vector<Stop> stops;
    for (const auto& element : walk) stops.push_back(stopOf(element));
    return stops;
}

// Every element of a dump with one of the roles.
std::vector<nlohmann::json> withRole(const nlohmann::json& dump, const std::set<std::string>& roles) {
    std::vector<nlohmann::json> found;
    for (const auto& element : dump) {
        if (roles.count(element.value("role", ""))) found.push_back(element);
    }
    return found;
}

// Names that a toolkit gives what its program left unnamed: its widget types.
bool isTypeName(const std::string& name) { return std::regex_search(name, std::regex("^(Gtk|Adw|WebKit)[A-Z]")); }

// The sign-in form of a development service, as Tab walks it from the top: every row once, in
// reading order, the disabled controls among them.
const std::vector<Stop> kFormStops = {
    {"filler", "登录 VORLI"},
    {"filler", "登录后才能使用个人任务与订单草稿。"},
    {"filler", "真实短信尚未接入"},
    {"filler", "当前为受控开发模式，仅使用服务端允许的测试号码，不发送短信。"},
    {"text", "受控测试手机号"},
    {"push button", "获取开发测试验证码", false},
    {"check box", "我已阅读并同意开发测试条款与隐私说明"},
    {"push button", "阅读开发测试条款与隐私说明"},
    {"push button", "支付宝授权登录", false},
    {"push button", "登录 / 注册", false},
    {"filler", "Apple 与 Google 登录暂不可用。正式上线前还需完成账号删除及相关验收。"},
    {"push button", "重新检查登录服务"},
    {"push button", "运行真机本地自检"},
};

class LoginViewGuiTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualDisplay::ensureRunning());
        ASSERT_TRUE(PrivateKeyring::ensureRunning());
        ASSERT_TRUE(AccessibilityBus::ensureRunning());
        platform::keychain::install(std::make_shared<platform::keychain::SecretServiceKeychain>());

        session_.emplace(folder_.path());
    }

    // The keyring is the whole test process's: what the form's process put there goes.
    void TearDown() override {
        auto& keychain = platform::keychain::shared();
        keychain.remove({KeychainCredentialStore::kDefaultService, "device"});
        const NativeHistoryKeyStore keys;
        for (const auto& account : kSelfTestAccounts) keychain.remove({keys.service(), "database-" + keys.fingerprint(account)});
        platform::keychain::install(nullptr);
    }

    ClientSteps runClient(pid_t target, const std::vector<std::string>& steps) {
        std::vector<std::string> arguments{clientScript().string(), "--pid", std::to_string(target), "--timeout",
                                           std::to_string(kStepTimeout.count())};
        arguments.insert(arguments.end(), steps.begin(), steps.end());
        ProgramRun client("/usr/bin/python3", arguments, AccessibilityBus::clientEnvironment());
        EXPECT_EQ(client.failure(), "");
        const bool ended = client.waitForEnd(kClientDeadline);
        EXPECT_TRUE(ended) << "the client did not finish in time\n" << client.output();
        if (ended) {
            EXPECT_EQ(client.exitCode(), 0) << client.endDescription() << "\n" << client.output();
        }
        return parseSteps(client.output());
    }

    fs::path applicationSupport() const { return session_->dataHome() / "VORLI"; }

    // The form's window in a process of its own; with `deviceChecks` it publishes identifiers.
    std::unique_ptr<ProgramRun> startForm(bool deviceChecks = true) {
        auto form = std::make_unique<ProgramRun>(
            VORLI_TEST_LOGIN_FORM_WINDOW, std::vector<std::string>{},
            deviceChecks ? session_->environment() : session_->environment({"VORLI_ACCESSIBILITY_IDENTIFIERS="}));
        EXPECT_EQ(form->failure(), "");
        return form;
    }

    static void endForm(ProgramRun& form) {
        form.stop();
        ASSERT_TRUE(form.waitForEnd(kEndDeadline));
    }

    TemporaryFolder folder_;
    std::optional<DesktopSession> session_;
};

TEST_F(LoginViewGuiTest, ADeviceCheckRunsTheHistorySelfTestFromTheRealWindow) {
    ProgramRun form(VORLI_TEST_LOGIN_FORM_WINDOW, {}, session_->environment());
    ASSERT_EQ(form.failure(), "");

    const auto run = runClient(form.pid(), {
                                               "toggle-label:我已阅读并同意开发测试条款与隐私说明",
                                               "press-label:运行真机本地自检",
                                               // Waits until the element exists, then reads it.
                                               "text-of-id:nativeHistorySelfTestResult",
                                               "dump",
                                           });
    ASSERT_EQ(run.steps.size(), 4u) << run.output << "\n" << form.output();
    // With the device checks' switch the result carries its identifier as the only line.
    std::vector<std::string> identified;
    for (const auto& element : run.steps[3]["result"]) {
        if (element.value("description", "").rfind("id=", 0) == 0) identified.push_back(element.value("description", ""));
    }
    EXPECT_EQ(identified, std::vector<std::string>{"id=nativeHistorySelfTestResult"});
    for (const auto& step : run.steps) EXPECT_TRUE(step.value("ok", false)) << step.dump();

    const std::string result = run.steps[2].value("result", "");
    const std::string firstLine = result.substr(0, result.find('\n'));
    EXPECT_EQ(firstLine, "SELFTEST PASS") << result;
    EXPECT_NE(result.find("\n原生历史真机自检通过（30 项）\n"), std::string::npos) << result;

    // It wrote into the temporary folder and the private keyring, nowhere else.
    EXPECT_TRUE(fs::is_directory(applicationSupport() / "NativeHistory")) << applicationSupport();
    EXPECT_TRUE(fs::is_directory(applicationSupport() / "NativeHistoryBackups")) << applicationSupport();
    const NativeHistoryKeyStore keys;
    EXPECT_EQ(platform::keychain::shared()
                  .copyMatching({keys.service(), "database-" + keys.fingerprint(kSelfTestAccounts[0])})
                  .status,
              platform::keychain::errSecSuccess);

    form.stop();
    ASSERT_TRUE(form.waitForEnd(kEndDeadline));
    EXPECT_TRUE(form.exitedNormally()) << form.endDescription();
    EXPECT_EQ(form.output(), "") << "the form writes no log";
}

TEST_F(LoginViewGuiTest, TheFormIsNamedForAListenerAndTabReachesEveryRowOnceInReadingOrder) {
    // Without the device checks' switch, as a user runs the app.
    auto form = startForm(false);

    const auto run = runClient(form->pid(), {
                                               "wait-focus:登录 VORLI",
                                               "dump",
                                               "tab-walk:" + std::to_string(kFormStops.size()),
                                           });
    ASSERT_EQ(run.steps.size(), 3u) << run.output << "\n" << form->output();
    const auto& dump = run.steps[1]["result"];

    // The window and the sections' lists, by what they are called.
    std::vector<std::string> frames, lists;
    for (const auto& element : withRole(dump, {"frame"})) frames.push_back(element.value("name", ""));
    for (const auto& element : withRole(dump, {"list"})) lists.push_back(element.value("name", ""));
    EXPECT_EQ(frames, std::vector<std::string>{"VORLI"});
    EXPECT_EQ(lists, (std::vector<std::string>{"", "手机号登录 / 注册", "", "", "原生历史真机自检（仅测试构建）"}))
        << "a section's list is named by its header, or by nothing";
    // Nothing on the form has a value: the only descriptions are the toolkit's own, which says
    // what the window's buttons do (the application's entry describes it by its name).
    std::set<std::string> descriptions;
    for (const auto& element : dump) {
        EXPECT_FALSE(isTypeName(element.value("name", ""))) << element.dump();
        const std::string description = element.value("description", "");
        if (!description.empty() && element.value("role", "") != "application") descriptions.insert(description);
    }
    EXPECT_EQ(descriptions, (std::set<std::string>{"Close the window", "Maximize the window", "Minimize the window"}));

    // From the top to the last row, and round to the top again.
    std::vector<Stop> expected = kFormStops;
    expected.push_back(kFormStops.front());
    EXPECT_EQ(stopsOf(run.steps[2]["result"]), expected) << run.output;

    endForm(*form);
}

TEST_F(LoginViewGuiTest, TheTermsSheetIsReadToTheEndClosesOnEscapeAndGivesTheFocusBack) {
    auto form = startForm();
    const std::string title = "开发测试条款与隐私说明";
    const std::vector<Stop> sheetStops = {
        {"push button", "关闭"},
        {"filler", title},
        {"filler", "版本：terms-2026-01"},
        {"filler", "当前版本用于受控测试。支付宝登录由你主动确认授权，服务器验证授权结果后建立 VORLI会话；登录授权不发起扣款。"
                   "短信尚未接入，开发验证码仅用于允许的测试号码。"},
        {"filler", "仅在你点击支付宝授权登录后调用支付宝 SDK，处理一次性授权码与授权用户标识以识别账号；不获取支付宝密码或支付密码。"
                   "不自动关联既有手机号账号。"},
        {"filler", "登录服务处理测试手机号、验证码校验记录、用户标识、会话及设备标识，用于验证身份、限流和撤销会话。"
                   "iOS 将刷新凭证保存在本机 Keychain；退出登录会清除本机凭证并请求服务端撤销。"},
        {"filler", "VORLI可准备任务和待用户支付草稿。真实支付需由你在支付宝或商户官方收银台输入密码并确认；"
                   "VORLI不会读取、收集或代填支付密码。"},
        {"filler", "正式隐私政策、服务条款、账号删除与数据留存规则尚待上线审核，本说明只适用于开发测试。"},
        {"push button", "关闭"},
    };

    const auto run = runClient(form->pid(), {
                                               "wait-focus:登录 VORLI",
                                               "tab-walk:7",
                                               "key:Return",
                                               "wait-focus:关闭",
                                               "dump",
                                               "tab-walk:" + std::to_string(sheetStops.size() - 1),
                                               "key:Escape",
                                               "wait-no-label:" + title,
                                               "wait-focus:阅读开发测试条款与隐私说明",
                                           });
    ASSERT_EQ(run.steps.size(), 9u) << run.output << "\n" << form->output();
    EXPECT_EQ(stopOf(run.steps[1]["result"].back()), (Stop{"push button", "阅读开发测试条款与隐私说明"}));

    std::vector<std::string> windows;
    for (const auto& element : withRole(run.steps[4]["result"], {"frame", "dialog", "window"})) {
        windows.push_back(element.value("name", ""));
    }
    std::sort(windows.begin(), windows.end());
    EXPECT_EQ(windows, (std::vector<std::string>{"VORLI", title})) << "the sheet is named by its own title";
    EXPECT_EQ(stopsOf(run.steps[5]["result"]), sheetStops) << "the version and every paragraph are reached";

    endForm(*form);
}

// A code request by the keyboard: the button waits out its countdown disabled, with the focus on
// it, and the development code is shown.
TEST_F(LoginViewGuiTest, TheCodeButtonKeepsTheFocusWhileItsCountdownRuns) {
    auto form = startForm();
    const auto run = runClient(form->pid(), {
                                               "toggle-label:我已阅读并同意开发测试条款与隐私说明",
                                               "set-text-label:受控测试手机号:13800138000",
                                               "wait-focus:登录 VORLI",
                                               "tab-walk:5",
                                               "key:Return",
                                               "name-with-prefix:仅本地开发测试码：",
                                               "focused",
                                           });
    ASSERT_EQ(run.steps.size(), 7u) << run.output << "\n" << form->output();
    EXPECT_EQ(stopOf(run.steps[3]["result"].back()), (Stop{"push button", "获取开发测试验证码"}));
    const auto& focused = run.steps[6]["result"];
    EXPECT_NE(focused.value("name", "").find(" 秒后可重试"), std::string::npos) << run.output;
    EXPECT_FALSE(stopOf(focused).usable) << "it waits, disabled, and keeps the focus";
    endForm(*form);
}

// Run by the keyboard, the self-test's button keeps the user's place while it works, and what the
// run shows comes right after it.
TEST_F(LoginViewGuiTest, TheSelfTestRunByKeyboardKeepsTheFocusOnItsButton) {
    auto form = startForm(false);
    const auto run = runClient(form->pid(), {
                                               "wait-focus:登录 VORLI",
                                               // Back from the top: the last row.
                                               "key:shift+Tab",
                                               "wait-focus:运行真机本地自检",
                                               "key:Return",
                                               "wait-label:SELFTEST PASS",
                                               "wait-focus:运行真机本地自检",
                                               "tab-walk:2",
                                           });
    ASSERT_EQ(run.steps.size(), 7u) << run.output << "\n" << form->output();
    for (const auto& step : run.steps) EXPECT_TRUE(step.value("ok", false)) << step.dump();
    const auto after = run.steps[6]["result"];
    ASSERT_EQ(after.size(), 3u) << run.output;
    EXPECT_EQ(stopOf(after[1]), (Stop{"filler", "SELFTEST PASS"}));
    EXPECT_EQ(after[2].value("role", ""), "label") << "the result text, which the user can select";
    EXPECT_EQ(after[2].value("name", "").rfind("SELFTEST PASS\n", 0), 0u) << after[2].dump();
    EXPECT_EQ(after[2].value("description", ""), "") << "no identifier without the device checks' switch";

    endForm(*form);
}

}  // namespace
}  // namespace vorli::test
