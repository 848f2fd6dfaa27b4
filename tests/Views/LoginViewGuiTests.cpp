#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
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
                                           });
    ASSERT_EQ(run.steps.size(), 3u) << run.output << "\n" << form.output();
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

}  // namespace
}  // namespace vorli::test
