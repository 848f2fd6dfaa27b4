#include <gtest/gtest.h>

#include <gio/gio.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Authentication/KeychainCredentialStore.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Platform/Time/Clock.h"
#include "Platform/Time/Date.h"
#include "Support/DesktopSession.h"
#include "Support/PrivateKeyring.h"
#include "Support/ProgramRun.h"
#include "Support/VirtualDisplay.h"
#include "Support/WindowManagerClient.h"
#include "VORLIiOSApp.h"
#include "Support/Patience.h"

// The app as the system starts it, through its launcher, on a private X server and session bus:
// one instance, one window, and every URL a launch brings handed to the one sign-in store.
namespace vorli::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// The app is up within a second or two; the deadline is for a loaded machine.
constexpr auto kDeadline = patient(30s);
constexpr auto kPollInterval = 20ms;

// The payment service's return into the app, as the store acts on it: the sign-in store takes
// it while a payment authorization of this device is pending, and, since no payment app exists
// here, ends that authorization at once, deleting its record from the keychain. The record's
// going is how a test sees that a URL reached the store.
constexpr const char* kReturnURL = "vorlialipayauth://safepay/?result=%7B%22memo%22%3A%22%E4%B8%AD%22%7D&x=1";

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

template <typename Condition>
testing::AssertionResult eventually(Condition condition, const char* what) {
    const auto deadline = SteadyClock::now() + kDeadline;
    while (!condition()) {
        if (SteadyClock::now() >= deadline) return testing::AssertionFailure() << "never happened: " << what;
        std::this_thread::sleep_for(kPollInterval);
    }
    return testing::AssertionSuccess();
}

class VORLIiOSAppGuiTests : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(VirtualDisplay::ensureRunning());
        ASSERT_TRUE(PrivateKeyring::ensureRunning());
        platform::keychain::install(std::make_shared<platform::keychain::SecretServiceKeychain>());
        platform::defaults::install(std::make_shared<platform::defaults::MemoryDefaults>());

        // The app in a folder of its own, with an Info dictionary that names no service.
        const fs::path app = folder_.path() / "app";
        fs::create_directories(app);
        launcher_ = app / "VORLIiOS";
        fs::copy_file(VORLI_TEST_LAUNCHER, launcher_);
        fs::create_symlink(VORLI_TEST_APP_LIBRARY, app / "VORLIiOS.debug.so");
        std::ofstream(app / "Info.json") << "{}\n";

        // No accessibility bus in these tests: the app must not look for one.
        environment_ = DesktopSession(folder_.path()).environment({"GTK_A11Y=none", "NO_AT_BRIDGE=1"});

        windowManager_ = std::make_unique<WindowManagerClient>(VirtualDisplay::name());
        ASSERT_TRUE(windowManager_->connected());
        GError* error = nullptr;
        bus_.reset(g_dbus_connection_new_for_address_sync(
            PrivateKeyring::busAddress().c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error));
        ASSERT_NE(bus_, nullptr) << (error ? error->message : "");

        // A payment authorization of this device, pending for a few more minutes.
        KeychainCredentialStore credentials;
        const std::string deviceId = credentials.deviceIdentifier();
        credentials.saveAlipayLogin(PendingAlipayLogin{"3f1c2a9e-8b7d-4e6f-9a01-23456789abcd", "proof", deviceId,
                                                       "2024-01", platform::time::Date::fromTimeIntervalSince1970(platform::time::SystemClock().now() + 300)});
        ASSERT_TRUE(pendingAuthorizationStored());
    }

    void TearDown() override {
        runs_.clear();
        KeychainCredentialStore credentials;
        credentials.clearAlipayLogin();
        platform::keychain::shared().remove({KeychainCredentialStore::kDefaultService, "device"});
        platform::defaults::install(nullptr);
        platform::keychain::install(nullptr);
    }

    // The item itself, not the store's reading of it (which also consults this process's flags).
    static bool pendingAuthorizationStored() {
        return platform::keychain::shared()
                   .copyMatching({KeychainCredentialStore::kDefaultService, "alipay-pending"})
                   .status == platform::keychain::errSecSuccess;
    }

    ProgramRun& launch(const std::vector<std::string>& arguments) {
        runs_.push_back(std::make_unique<ProgramRun>(launcher_, arguments, environment_));
        ProgramRun& run = *runs_.back();
        EXPECT_EQ(run.failure(), "");
        return run;
    }

    bool instanceRegistered() {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
            g_variant_new("(s)", VORLIiOSApp::applicationId), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr, &error);
        if (reply == nullptr) {
            g_clear_error(&error);
            return false;
        }
        gboolean owned = FALSE;
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
        return owned;
    }

    // Hands URLs to the running instance the way a later launch does, and returns once the
    // instance has answered, which it does after its open handling ran.
    testing::AssertionResult openThroughTheBus(const std::vector<std::string>& urls) {
        GVariantBuilder uris;
        g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
        for (const auto& url : urls) g_variant_builder_add(&uris, "s", url.c_str());
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus_.get(), VORLIiOSApp::applicationId, "/plenko/vorli/VORLIiOS", "org.freedesktop.Application", "Open",
            g_variant_new("(as@a{sv})", &uris, g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0)), nullptr,
            G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
        if (reply == nullptr) {
            testing::AssertionResult failure = testing::AssertionFailure() << error->message;
            g_error_free(error);
            return failure;
        }
        g_variant_unref(reply);
        return testing::AssertionSuccess();
    }

    std::vector<WindowManagerClient::WindowId> windowsOf(pid_t pid) { return windowManager_->shownWindowsOf(pid); }

    TemporaryFolder folder_;
    fs::path launcher_;
    std::vector<std::string> environment_;
    std::unique_ptr<WindowManagerClient> windowManager_;
    std::unique_ptr<GDBusConnection, GObjectUnref> bus_;
    std::vector<std::unique_ptr<ProgramRun>> runs_;
};

TEST_F(VORLIiOSAppGuiTests, LaterLaunchesHandTheirURLsToTheOneRunningInstance) {
    ProgramRun& app = launch({});
    ASSERT_TRUE(eventually([&] { return instanceRegistered() && windowsOf(app.pid()).size() == 1; },
                           "the first launch registers and shows its window"))
        << app.endDescription() << "\n" << app.output();

    // Handed on exactly as written: in another letter case the scheme or host is not the
    // payment service's return, and the store leaves the authorization alone.
    ASSERT_TRUE(openThroughTheBus({"VORLIALIPAYAUTH://safepay/?x=1", "vorlialipayauth://SAFEPAY/?x=1",
                                   "https://safepay/?x=1"}));
    EXPECT_TRUE(pendingAuthorizationStored());

    ProgramRun& second = launch({kReturnURL});
    ASSERT_TRUE(second.waitForEnd(kDeadline)) << "a later launch hands over its URL and ends";
    EXPECT_TRUE(second.exitedNormally()) << second.endDescription();
    EXPECT_EQ(second.exitCode(), 0) << second.output();
    EXPECT_TRUE(eventually([] { return !pendingAuthorizationStored(); }, "the URL reaches the store"));
    EXPECT_FALSE(app.hasEnded()) << app.endDescription() << "\n" << app.output();

    // A later launch without a URL brings the one window back to the front.
    const auto shown = windowsOf(app.pid());
    ASSERT_EQ(shown.size(), 1u);
    ASSERT_TRUE(eventually([&] { return windowManager_->focusedWindow() == shown.front(); }, "the window has the focus"));
    ASSERT_NE(windowManager_->showFocusedWindow(), 0u) << "another window takes the focus";
    ProgramRun& third = launch({});
    ASSERT_TRUE(third.waitForEnd(kDeadline)) << "a later launch without a URL ends at once too";
    EXPECT_EQ(third.exitCode(), 0) << third.endDescription() << "\n" << third.output();
    EXPECT_TRUE(eventually([&] { return windowManager_->focusedWindow() == shown.front(); }, "the window is in front again"));
    EXPECT_FALSE(app.hasEnded());
    const auto windows = windowsOf(app.pid());
    ASSERT_EQ(windows, shown) << "still the one window";

    // Closing the one window ends the app, which returns normally.
    windowManager_->close(windows.front());
    ASSERT_TRUE(app.waitForEnd(kDeadline)) << app.output();
    EXPECT_TRUE(app.exitedNormally()) << app.endDescription();
    EXPECT_EQ(app.exitCode(), 0) << app.output();
    EXPECT_EQ(app.output(), "") << "the app writes no log";
}

TEST_F(VORLIiOSAppGuiTests, AURLAtTheFirstLaunchReachesTheStoreAndTheWindowOpens) {
    ProgramRun& app = launch({kReturnURL});
    EXPECT_TRUE(eventually([] { return !pendingAuthorizationStored(); }, "the URL reaches the store"))
        << app.endDescription() << "\n" << app.output();
    EXPECT_TRUE(eventually([&] { return windowsOf(app.pid()).size() == 1; }, "the window shows"))
        << app.endDescription() << "\n" << app.output();
    EXPECT_FALSE(app.hasEnded()) << app.endDescription() << "\n" << app.output();
}

}  // namespace
}  // namespace vorli::test
