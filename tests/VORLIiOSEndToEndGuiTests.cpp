#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Authentication/KeychainCredentialStore.h"
#include "Authentication/SignInServiceTrust.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Support/AccessibilityBus.h"
#include "Support/AppUnderTest.h"
#include "Support/AtspiClient.h"
#include "Support/FakeSignInService.h"
#include "Support/PrivateKeyring.h"
#include "Support/ProgramRun.h"
#include "Support/VirtualDisplay.h"
#include "Support/WindowManagerClient.h"
#include "Support/Patience.h"
#include "Views/AuthenticationRootView.h"

// The whole app tried as a new user would: the real launcher on a private X server, D-Bus
// session, keyring and accessibility bus, against a sign-in service and portal on loopback
// HTTPS, driven from a separate AT-SPI client process as a user's assistive technology would.
namespace vorli::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using nlohmann::json;

// A loaded two-core machine starts WebKitGTK's processes in a few seconds; these bound a broken
// run, no step waits for them to pass.
constexpr auto kDeadline = patient(60s);
constexpr auto kClientDeadline = patient(150s);
constexpr auto kStepTimeout = patient(45s);
constexpr auto kPollInterval = 20ms;

constexpr const char* kProgressTitle = "正在验证登录状态";
constexpr const char* kDevelopmentModeLine = "当前为受控开发模式，仅使用服务端允许的测试号码，不发送短信。";
constexpr const char* kConsentToggle = "我已阅读并同意开发测试条款与隐私说明";
constexpr const char* kPhoneField = "受控测试手机号";
constexpr const char* kCodeRequestButton = "获取开发测试验证码";
constexpr const char* kDevelopmentCodePrefix = "仅本地开发测试码：";
constexpr const char* kCodeField = "手动输入 6 位测试验证码";
constexpr const char* kSignInButton = "登录 / 注册";
constexpr const char* kBadge = "nativeHistoryAccountBindingStatus";
constexpr const char* kBadgeTitle = "原生加密历史已绑定";
constexpr const char* kFormTitle = "登录 VORLI";
constexpr const char* kPortal = "vorliAuthenticatedPortal";
// The portal's web view as a screen reader names it: by its page's title.
constexpr const char* kPortalName = "VORLI";
constexpr const char* kPhone = "13800138000";

// A step of atspi_client.py with its arguments, a colon inside one escaped.
std::string step(const std::string& verb, const std::vector<std::string>& arguments = {}) {
    std::string text = verb;
    for (const auto& argument : arguments) {
        text += ':';
        for (char c : argument) {
            if (c == ':' || c == '\\') text += '\\';
            text += c;
        }
    }
    return text;
}

// The account fingerprint of the history: the first 16 bytes of the SHA-256 of the text, in
// lowercase hexadecimal. Computed here apart from the app's own code.
std::string fingerprint(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    std::string hex;
    char pair[3];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(pair, sizeof pair, "%02x", digest[i]);
        hex += pair;
    }
    return hex;
}

std::set<std::string> cookiesOf(const RecordedRequest& request) {
    std::set<std::string> cookies;
    for (const auto& header : request.headerValues("Cookie")) {
        std::istringstream parts(header);
        for (std::string part; std::getline(parts, part, ';');) {
            const auto begin = part.find_first_not_of(' ');
            if (begin != std::string::npos) cookies.insert(part.substr(begin));
        }
    }
    return cookies;
}

template <typename Condition>
testing::AssertionResult eventually(Condition condition, const std::string& what) {
    const auto deadline = SteadyClock::now() + kDeadline;
    while (!condition()) {
        if (SteadyClock::now() >= deadline) return testing::AssertionFailure() << "never happened: " << what;
        std::this_thread::sleep_for(kPollInterval);
    }
    return testing::AssertionSuccess();
}

// Every step succeeded: the failing one and the client's whole output otherwise.
testing::AssertionResult succeeded(const AtspiClientRun& run, std::size_t expectedSteps) {
    if (run.finished && run.exitCode == 0 && run.steps.size() == expectedSteps) return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the AT-SPI client failed (finished " << run.finished << ", exit "
                                       << run.exitCode << "):\n"
                                       << run.output;
}

// How a run of the app is doing, and what it printed, for failure messages.
std::string describe(ProgramRun& run) {
    run.hasEnded();
    return "the app: " + run.endDescription() + "\n" + run.output();
}

// A new user's development sign-in on the form, up to pressing the sign-in button.
std::vector<std::string> signInSteps() {
    return {step("wait-label", {kDevelopmentModeLine}),
            step("toggle-label", {kConsentToggle}),
            step("set-text-label", {kPhoneField, kPhone}),
            step("press-label", {kCodeRequestButton}),
            step("wait-label", {"本次验证码对应 138****8000，没有发送真实短信。"}),
            step("set-text-label", {kCodeField, FakeSignInService::Options{}.developmentCode}),
            step("press-label", {kSignInButton})};
}

json resultOf(const AtspiClientRun& run, std::size_t index) {
    return index < run.steps.size() ? run.steps[index].value("result", json()) : json();
}

class WholeAppGuiTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualDisplay::ensureRunning());
        ASSERT_TRUE(PrivateKeyring::ensureRunning());
        ASSERT_TRUE(AccessibilityBus::ensureRunning());
        platform::keychain::install(std::make_shared<platform::keychain::SecretServiceKeychain>());

        service_.emplace(serviceOptions());
        const fs::path chain = folder_.path() / "sign-in-service-chain.pem";
        std::ofstream(chain) << service_->server().certificatePem() << service_->server().certificateAuthorityPem();
        info_ = json{{"CFBundleShortVersionString", "1.0"},
                     {"VORLIAuthBaseURL", service_->baseURL()},
                     {"VORLIPortalURL", service_->portalURL()},
                     {kLoopbackCertificateChainInfoKey, chain.string()}};
        app_.emplace(VORLI_TEST_LAUNCHER, VORLI_TEST_APP_LIBRARY, info_);
        ASSERT_EQ(app_->failure(), "");
        windowManager_ = std::make_unique<WindowManagerClient>(VirtualDisplay::name());
        ASSERT_TRUE(windowManager_->connected());
    }

    void TearDown() override {
        // Also after a failure: every run and whatever it was seen to start ends with the test,
        // even what a run that went down left behind.
        noteProcesses();
        for (auto& run : runs_) run->stop();
        runs_.clear();
        waitForProcessesToEnd(seenProcesses_, 10s);
        KeychainCredentialStore credentials;
        credentials.clearRefreshCredential();
        credentials.clearAlipayLogin();
        auto& keychain = platform::keychain::shared();
        keychain.remove({KeychainCredentialStore::kDefaultService, "device"});
        const std::string account = fingerprint(FakeSignInService::Options{}.userId);
        keychain.remove({"plenko.vorli.ios.native-history.v1", "database-" + account});
        keychain.remove({"plenko.vorli.ios.native-history.v1", "signing-" + account});
        platform::keychain::install(nullptr);
    }

    virtual FakeSignInService::Options serviceOptions() const { return {}; }

    ProgramRun& launch() {
        runs_.push_back(app_->launch());
        ProgramRun& run = *runs_.back();
        EXPECT_EQ(run.failure(), "");
        return run;
    }

    AtspiClientRun drive(const ProgramRun& run, const std::vector<std::string>& steps) {
        noteProcesses();
        auto driven = runAtspiClient(run.pid(), steps, kClientDeadline, kStepTimeout);
        noteProcesses();
        return driven;
    }

    // Keeps the processes that the app's runs have started so far.
    void noteProcesses() {
        for (auto& run : runs_) {
            if (run->hasEnded()) continue;
            const auto started = descendantsOf(run->pid());
            seenProcesses_.insert(started.begin(), started.end());
        }
    }

    // Closes the app's one window as its user would; the app ends normally, and so does every
    // process it started (WebKitGTK's network and web processes, their sandbox), of which
    // there are some while the portal shows.
    void closeWindow(ProgramRun& run, bool showsPortal = false) {
        const auto started = descendantsOf(run.pid());
        if (showsPortal) {
            EXPECT_FALSE(started.empty()) << "the portal's web engine runs in processes of its own";
        }
        const auto windows = windowManager_->shownWindowsOf(run.pid());
        ASSERT_EQ(windows.size(), 1u) << "one window";
        windowManager_->close(windows.front());
        ASSERT_TRUE(run.waitForEnd(kDeadline)) << run.output();
        EXPECT_TRUE(run.exitedNormally()) << run.endDescription() << "\n" << run.output();
        EXPECT_EQ(run.exitCode(), 0) << run.output();
        std::string leftOver;
        for (const auto& survivor : waitForProcessesToEnd(started, 15s)) leftOver += survivor + "\n";
        EXPECT_EQ(leftOver, "") << "processes of the app outlived it";
    }

    // The one device the service has bound: the app's keychain device identifier.
    std::string boundDevice() const {
        const auto devices = service_->boundDevices();
        return devices.size() == 1 ? *devices.begin() : std::string();
    }

    // The receipt's one-line text for the account and device.
    std::string expectedReceiptText(const std::string& deviceId) const {
        return "READY; SQLCipher; encrypted=true; account=" + fingerprint(FakeSignInService::Options{}.userId) +
               "; device=" + fingerprint(deviceId) + "; authority=server_sqlite; source=authenticated_envelope_user_id";
    }

    // What a portal load reported of its bridge calls.
    void expectPortalReport(const json& report, bool turnIsNew, const std::string& deviceId) {
        SCOPED_TRACE(report.dump());
        ASSERT_TRUE(report.is_object());
        ASSERT_FALSE(report.contains("error"));
        EXPECT_EQ(field(report, "deviceId"), deviceId);
        const json appended = field(report, "appended");
        EXPECT_EQ(field(appended, "message_id"), std::string(FakeSignInService::portalTurnId));
        EXPECT_EQ(field(appended, "inserted"), turnIsNew);
        const json status = field(report, "status");
        EXPECT_EQ(field(status, "encrypted"), true);
        EXPECT_EQ(field(status, "engine"), "SQLCipher");
        EXPECT_EQ(field(status, "account_fingerprint"), fingerprint(FakeSignInService::Options{}.userId));
        EXPECT_EQ(field(status, "device_id"), deviceId);
        EXPECT_EQ(field(status, "message_count"), 1) << "one turn, kept across starts";
        const json found = field(report, "found");
        ASSERT_TRUE(found.is_array());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(field(found[0], "message_id"), std::string(FakeSignInService::portalTurnId));
        EXPECT_EQ(field(found[0], "content"), std::string(FakeSignInService::portalTurnContent));
    }

    // A member of an object; null when it is missing or the value is no object.
    static json field(const json& value, const char* key) {
        return value.is_object() && value.contains(key) ? value.at(key) : json();
    }

    void expectBothPortalCookies(const RecordedRequest& load) {
        const auto cookies = cookiesOf(load);
        EXPECT_TRUE(cookies.count("__Host-vorli_access=web-a")) << load.headerValues("Cookie").size();
        EXPECT_TRUE(cookies.count("__Host-vorli_refresh=web-r")) << load.headerValues("Cookie").size();
    }

    TemporaryFolder folder_;
    std::optional<FakeSignInService> service_;
    json info_;
    std::optional<AppUnderTest> app_;
    std::unique_ptr<WindowManagerClient> windowManager_;
    std::vector<std::unique_ptr<ProgramRun>> runs_;
    std::set<ProcessIdentity> seenProcesses_;
};

TEST_F(WholeAppGuiTest, ANewUserSignsInUsesThePortalIsRestoredAtTheNextStartAndSignsOut) {
    // First start: nothing stored yet. The configuration is held back until the progress
    // screen has been seen, and the screen shows nothing else meanwhile.
    service_->holdConfiguration();
    ProgramRun& first = launch();
    {
        // The focus is on the one thing the screen says, so that a screen reader says it.
        const auto run = drive(first, {step("wait-label", {kProgressTitle}), step("count-label", {kSignInButton}),
                                       step("count-label", {kDevelopmentModeLine}), step("wait-focus", {kProgressTitle})});
        service_->releaseConfiguration();
        ASSERT_TRUE(succeeded(run, 4)) << describe(first);
        EXPECT_EQ(resultOf(run, 1), 0) << "no sign-in form while checking";
        EXPECT_EQ(resultOf(run, 2), 0);
    }

    // The sign-in form in development mode: consent, phone, a development code.
    std::string code;
    {
        // When the form replaces the progress screen the focus moves into it.
        const auto run = drive(first, {
                                          step("wait-label", {kDevelopmentModeLine}),
                                          step("wait-focus", {kFormTitle}),
                                          step("toggle-label", {kConsentToggle}),
                                          step("set-text-label", {kPhoneField, kPhone}),
                                          step("press-label", {kCodeRequestButton}),
                                          step("name-with-prefix", {kDevelopmentCodePrefix}),
                                          step("wait-label", {"本次验证码对应 138****8000，没有发送真实短信。"}),
                                      });
        ASSERT_TRUE(succeeded(run, 7)) << describe(first);
        const std::string shown = resultOf(run, 5).get<std::string>();
        code = shown.substr(std::string(kDevelopmentCodePrefix).size());
        EXPECT_EQ(code, FakeSignInService::Options{}.developmentCode) << shown;
    }

    // Typed in and signed in: the portal shows with its badge.
    {
        // The focus follows the user from the form, which has gone, to the portal's badge.
        const auto run = drive(first, {step("set-text-label", {kCodeField, code}), step("press-label", {kSignInButton}),
                                       step("label-of-id", {kPortal}), step("value-of-id", {kBadge}),
                                       step("count-label", {kDevelopmentModeLine}), step("wait-focus", {kBadgeTitle}),
                                       step("dump")});
        ASSERT_TRUE(succeeded(run, 7)) << describe(first);
        const std::string deviceId = boundDevice();
        ASSERT_FALSE(deviceId.empty()) << "the service bound the app's device";
        EXPECT_EQ(resultOf(run, 3), expectedReceiptText(deviceId)) << "the badge's value is the receipt's text";
        EXPECT_EQ(resultOf(run, 4), 0) << "the sign-in form has gone";
        // Named for a listener: the window by its title, nothing by its toolkit type; with the
        // device checks' switch (the tests' sessions set it) the two identified elements carry
        // their lines, the badge its value last.
        std::vector<std::string> frames;
        std::multiset<std::string> described;
        for (const auto& element : resultOf(run, 6)) {
            const std::string name = element.value("name", ""), description = element.value("description", "");
            EXPECT_FALSE(std::regex_search(name, std::regex("^(Gtk|Adw|WebKit)[A-Z]"))) << element.dump();
            if (element.value("role", "") == "frame") frames.push_back(name);
            if (description.rfind("id=", 0) == 0) described.insert(description);
        }
        EXPECT_EQ(frames, std::vector<std::string>{"VORLI"});
        EXPECT_EQ(described, (std::multiset<std::string>{"id=" + std::string(kBadge) + "\nvalue=" + expectedReceiptText(deviceId),
                                                          "id=" + std::string(kPortal)}));
    }
    EXPECT_EQ(service_->count("/v1/auth/sms/challenge"), 1u);
    EXPECT_EQ(service_->count("/v1/auth/sms/verify"), 1u);

    // The portal loaded with both cookies, and the page wrote a turn into the encrypted history.
    ASSERT_TRUE(eventually([&] { return service_->portalReports().size() == 1; }, "the page reports its bridge calls"))
        << describe(first);
    ASSERT_EQ(service_->portalLoads().size(), 1u);
    expectBothPortalCookies(service_->portalLoads()[0]);
    expectPortalReport(service_->portalReports()[0], true, boundDevice());
    {
        // The page's own tree does not reach a screen reader on this toolkit: the view says its title.
        const auto run = drive(first, {step("label-of-id", {kPortal})});
        ASSERT_TRUE(succeeded(run, 1)) << describe(first);
        EXPECT_EQ(resultOf(run, 0), "VORLI");
    }
    closeWindow(first, true);

    // Second start: the session is restored from the keychain, without the form; the page finds
    // the turn of the first start in the account's history.
    ProgramRun& second = launch();
    {
        const auto run = drive(second, {step("value-of-id", {kBadge}), step("count-label", {kDevelopmentModeLine}),
                                        step("count-label", {kSignInButton}), step("wait-focus", {kBadgeTitle})});
        ASSERT_TRUE(succeeded(run, 4)) << describe(second);
        EXPECT_EQ(resultOf(run, 0), expectedReceiptText(boundDevice()));
        EXPECT_EQ(resultOf(run, 1), 0) << "restored: no sign-in form";
        EXPECT_EQ(resultOf(run, 2), 0);
    }
    ASSERT_TRUE(eventually([&] { return service_->portalReports().size() == 2; }, "the restored portal reports"))
        << describe(second);
    EXPECT_EQ(service_->count("/v1/auth/refresh"), 1u);
    EXPECT_EQ(service_->count("/v1/auth/sms/verify"), 1u) << "no second sign-in";
    ASSERT_EQ(service_->portalLoads().size(), 2u);
    expectBothPortalCookies(service_->portalLoads()[1]);
    expectPortalReport(service_->portalReports()[1], false, boundDevice());

    // The page's logout: back to the sign-in form, the session revoked at the service and its
    // refresh credential gone from the keychain.
    service_->askPortalToSignOut();
    {
        const auto run = drive(second, {step("wait-label", {kDevelopmentModeLine}), step("wait-no-id", {kBadge}),
                                        step("wait-focus", {kFormTitle})});
        ASSERT_TRUE(succeeded(run, 3)) << describe(second);
    }
    EXPECT_TRUE(eventually([&] { return service_->revocations() == 1; }, "the service revokes the session"));
    EXPECT_EQ(platform::keychain::shared()
                  .copyMatching({KeychainCredentialStore::kDefaultService, "refresh"})
                  .status,
              platform::keychain::errSecItemNotFound);
    closeWindow(second);

    // Signed out, a third start comes to the sign-in form.
    ProgramRun& third = launch();
    {
        const auto run = drive(third, {step("wait-label", {kDevelopmentModeLine})});
        ASSERT_TRUE(succeeded(run, 1)) << describe(third);
    }
    EXPECT_EQ(service_->count("/v1/auth/refresh"), 1u) << "nothing left to restore";
    closeWindow(third);
}

// The app installed as the README says, into a prefix of the test's own, and started from there:
// once signed in, its portal's page reaches the account's history through window.VorLiIOS,
// which only the installed web process extension gives it.
TEST_F(WholeAppGuiTest, TheInstalledAppsPortalReachesTheHistoryThroughItsBridge) {
    const fs::path prefix = folder_.path() / "installed prefix";
    {
        ProgramRun install(VORLI_TEST_CMAKE, {"--install", VORLI_TEST_BUILD_DIR, "--prefix", prefix.string()},
                           childEnvironment({}));
        ASSERT_EQ(install.failure(), "");
        ASSERT_TRUE(install.waitForEnd(kDeadline)) << install.output();
        ASSERT_TRUE(install.exitedNormally() && install.exitCode() == 0) << install.endDescription() << "\n"
                                                                          << install.output();
    }
    const fs::path launcher = prefix / VORLI_TEST_APP_INSTALL_DIR / "VORLIiOS";
    ASSERT_TRUE(fs::exists(launcher));
    app_.emplace(launcher, info_);
    ASSERT_EQ(app_->failure(), "");

    ProgramRun& run = launch();
    {
        auto steps = signInSteps();
        steps.insert(steps.end(), {step("label-of-id", {kPortal}), step("value-of-id", {kBadge})});
        const auto driven = drive(run, steps);
        ASSERT_TRUE(succeeded(driven, 9)) << describe(run);
        EXPECT_EQ(resultOf(driven, 8), expectedReceiptText(boundDevice()));
    }
    ASSERT_TRUE(eventually([&] { return service_->portalReports().size() == 1; }, "the page reports its bridge calls"))
        << describe(run);
    expectPortalReport(service_->portalReports()[0], true, boundDevice());
    closeWindow(run, true);
}

// A restore of a stored session starts the portal's web engine while the refresh is on the wire;
// refused, it ends on the sign-in form, and nothing of the engine stays behind.
TEST_F(WholeAppGuiTest, ARestoreThatEndsSignedOutLeavesNothingOfTheEngineStartedAheadRunning) {
    KeychainCredentialStore credentials;
    credentials.saveRefreshCredential({"refresh-the-service-never-issued", credentials.deviceIdentifier()});
    service_->holdRefresh();
    ProgramRun& run = launch();
    ASSERT_TRUE(eventually([&] { return service_->count("/v1/auth/refresh") == 1; }, "the refresh request goes out"))
        << describe(run);
    ASSERT_TRUE(eventually(
                    [&] {
                        noteProcesses();
                        return !descendantsOf(run.pid()).empty();
                    },
                    "the portal's web engine starts while the session is renewed"))
        << describe(run);
    {
        const auto driven = drive(run, {step("wait-label", {kProgressTitle}), step("count-label", {kDevelopmentModeLine})});
        ASSERT_TRUE(succeeded(driven, 2)) << describe(run);
        EXPECT_EQ(resultOf(driven, 1), 0) << "still checking";
    }
    service_->releaseRefresh();
    {
        const auto driven = drive(run, {step("wait-label", {kDevelopmentModeLine}), step("wait-no-id", {kPortal}),
                                        step("wait-no-id", {kBadge})});
        ASSERT_TRUE(succeeded(driven, 3)) << describe(run);
    }
    EXPECT_TRUE(eventually([&] { return descendantsOf(run.pid()).empty(); },
                           "the engine started ahead ends once the restore has ended signed out"))
        << describe(run);
    EXPECT_EQ(service_->portalLoads().size(), 0u);
    closeWindow(run);
}

// A web view module that cannot be loaded: the signed-in user sees why on the portal's error
// screen, and the app goes on.
TEST_F(WholeAppGuiTest, WithABrokenWebViewModuleThePortalsErrorScreenSaysSo) {
    const fs::path module = app_->launcher().parent_path() / "VORLIiOS.webkit.so";
    ASSERT_TRUE(fs::remove(module));
    std::ofstream(module) << "not a library\n";
    ProgramRun& run = launch();
    {
        auto steps = signInSteps();
        // The screen is one reading stop with its title and its text.
        // The screen is one reading stop with its title and its text, and the focus moves to it.
        const std::string errorScreen = std::string(AuthenticationRootView::portalErrorTitle) +
                                        ", VORLI页面无法显示：本机的网页组件未能加载，请重新安装应用。";
        steps.insert(steps.end(), {step("wait-label", {errorScreen}), step("count-label", {"退出并重新登录"}),
                                   step("wait-no-id", {kBadge}), step("wait-focus", {errorScreen})});
        const auto driven = drive(run, steps);
        ASSERT_TRUE(succeeded(driven, 11)) << describe(run);
        EXPECT_GE(resultOf(driven, 8).get<int>(), 1) << "the error screen offers the logout";
    }
    EXPECT_FALSE(run.hasEnded()) << describe(run);
    EXPECT_NE(run.output().find("cannot load the web view module " + module.string()), std::string::npos)
        << run.output();
    EXPECT_EQ(service_->portalLoads().size(), 0u);
    closeWindow(run);
}

// A session that runs out while the user works in the portal's page: its renewal shows the
// progress screen over the portal for a moment, and then the user is back where they were.
class RenewedSessionGuiTest : public WholeAppGuiTest {
protected:
    // Long enough for a sign-in and a few keys in the page on a loaded machine; the renewal
    // comes after that, and the test waits for it.
    static constexpr auto kSession = patient(30s);

    FakeSignInService::Options serviceOptions() const override {
        FakeSignInService::Options options;
        options.sessionSeconds = std::chrono::duration<double>(kSession).count();
        options.portalField = true;
        return options;
    }

    // The page's field holds `value` and has the page's focus, and the page has the window's.
    testing::AssertionResult fieldHoldsFocusAnd(const std::string& value) {
        const auto deadline = SteadyClock::now() + kDeadline;
        json last;
        for (;;) {
            if (auto described = service_->portalField(kStepTimeout)) {
                last = *described;
                if (field(last, "value") == value && field(last, "focused") == true &&
                    field(last, "pageHasFocus") == true) {
                    return testing::AssertionSuccess();
                }
            }
            if (SteadyClock::now() >= deadline) {
                return testing::AssertionFailure() << "the page's field never held " << value
                                                   << " with the focus; last seen: " << last.dump();
            }
            std::this_thread::sleep_for(kPollInterval);
        }
    }

    // Signed in by the keyboard's way into the page: from the badge, which has the focus after
    // the sign-in, into the web view and on to the page's field, where "a" is typed.
    void signInAndTypeInThePage(ProgramRun& run) {
        auto steps = signInSteps();
        steps.insert(steps.end(), {step("wait-focus", {kBadgeTitle}), step("key", {"Tab"}),
                                   step("wait-focus", {kPortalName}), step("key", {"Tab"})});
        const auto driven = drive(run, steps);
        ASSERT_TRUE(succeeded(driven, steps.size())) << describe(run);
        ASSERT_TRUE(eventually([&] { return service_->portalReports().size() == 1; }, "the page has loaded"))
            << describe(run);
        ASSERT_TRUE(fieldHoldsFocusAnd("")) << describe(run);
        const auto typed = drive(run, {step("type", {"a"})});
        ASSERT_TRUE(succeeded(typed, 1)) << describe(run);
        ASSERT_TRUE(fieldHoldsFocusAnd("a")) << describe(run);
        ASSERT_EQ(service_->count("/v1/auth/refresh"), 0u) << "the session was renewed before the page had the focus";
    }
};

TEST_F(RenewedSessionGuiTest, TheFocusStaysInThePagesFieldThroughTheRenewal) {
    ProgramRun& run = launch();
    ASSERT_NO_FATAL_FAILURE(signInAndTypeInThePage(run));
    // Held, the renewal shows its progress screen over the portal while the test looks.
    service_->holdRefresh();
    ASSERT_TRUE(eventually([&] { return service_->count("/v1/auth/refresh") == 1; }, "the session is renewed"))
        << describe(run);
    {
        // Meanwhile the progress screen has the focus, as every screen that comes does, and a
        // screen reader says it.
        const auto driven = drive(run, {step("wait-label", {kProgressTitle}), step("wait-focus", {kProgressTitle})});
        service_->releaseRefresh();
        ASSERT_TRUE(succeeded(driven, 2)) << describe(run);
    }
    {
        const auto driven = drive(run, {step("wait-no-label", {kProgressTitle}), step("wait-label", {kBadgeTitle}),
                                        step("wait-focus", {kPortalName}), step("type", {"b"})});
        ASSERT_TRUE(succeeded(driven, 4)) << describe(run);
    }
    EXPECT_TRUE(fieldHoldsFocusAnd("ab")) << "the key typed after the renewal went elsewhere";
    closeWindow(run, true);
}

// The user turns to another window and the session is renewed meanwhile; when they turn back
// (which validates the session once more), the focus is still in the page's field.
TEST_F(RenewedSessionGuiTest, TheFocusStaysInThePagesFieldWhileTheWindowIsInactive) {
    ProgramRun& run = launch();
    ASSERT_NO_FATAL_FAILURE(signInAndTypeInThePage(run));
    const auto windows = windowManager_->shownWindowsOf(run.pid());
    ASSERT_EQ(windows.size(), 1u);
    ASSERT_NE(windowManager_->showFocusedWindow(), 0u) << "another window takes the focus";

    service_->holdRefresh();
    ASSERT_TRUE(eventually([&] { return service_->count("/v1/auth/refresh") == 1; }, "the session is renewed"))
        << describe(run);
    {
        const auto driven = drive(run, {step("wait-label", {kProgressTitle})});
        service_->releaseRefresh();
        ASSERT_TRUE(succeeded(driven, 1)) << describe(run);
    }
    {
        const auto driven = drive(run, {step("wait-no-label", {kProgressTitle}), step("wait-label", {kBadgeTitle})});
        ASSERT_TRUE(succeeded(driven, 2)) << describe(run);
    }
    ASSERT_NE(windowManager_->focusedWindow(), windows.front()) << "renewed while the window was inactive";

    const std::size_t profiles = service_->count("/v1/me");
    windowManager_->focus(windows.front());
    ASSERT_TRUE(eventually([&] { return service_->count("/v1/me") > profiles; },
                           "the window's return validates the session"))
        << describe(run);
    {
        const auto driven = drive(run, {step("wait-focus", {kPortalName}), step("type", {"b"})});
        ASSERT_TRUE(succeeded(driven, 2)) << describe(run);
    }
    EXPECT_TRUE(fieldHoldsFocusAnd("ab")) << "the key typed after the window came back went elsewhere";
    closeWindow(run, true);
}

}  // namespace
}  // namespace vorli::test
