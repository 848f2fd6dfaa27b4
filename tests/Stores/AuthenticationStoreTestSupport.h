#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Authentication/KeychainCredentialStore.h"
#include "History/NativeHistoryBindingVerifier.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Time/Clock.h"
#include "Platform/Url/Url.h"
#include "Stores/AuthenticationStore.h"
#include "Support/FakeAlipayAuthorizer.h"
#include "Support/FakeAuthService.h"
#include "Support/TemporaryApplicationSupport.h"

namespace vorli::test {

// 2026-12-15T08:00:00Z.
constexpr double kStoreTestStart = 1797321600;
constexpr const char* kExpectedAppId = "2021004100000001";
constexpr const char* kGenericText = "登录服务暂时不可用，请检查网络和服务配置后重试。";
constexpr const char* kHistoryText = "原生加密历史未能安全绑定当前账号，已拒绝进入私有页面。请重新检查后再登录。";
constexpr const char* kInvalidResponseText = "登录服务返回无效，请稍后重试。";
constexpr const char* kKeychainText = "无法安全保存登录信息，请检查设备后重试。";

inline platform::time::Date at(double secondsFromStart) {
    return platform::time::Date::fromTimeIntervalSince1970(kStoreTestStart + secondsFromStart);
}

inline AuthConfiguration developmentConfiguration(std::string consent = "terms-2026-01") {
    return AuthConfiguration{"development", false, std::move(consent), std::nullopt};
}

inline AuthConfiguration alipayConfiguration(std::string consent = "terms-2026-01") {
    return AuthConfiguration{"alipay", false, std::move(consent), std::map<std::string, std::string>{{"alipay", "available"}}};
}

inline AuthConfiguration closedConfiguration() {
    return AuthConfiguration{"development", true, "terms-2026-01", std::nullopt};
}

// Expiries are relative to the manual clock's start.
inline AuthEnvelope envelope(std::string userId = "user-1", double expiresIn = 3600, std::string access = "access-1",
                             std::string refresh = "refresh-1") {
    return AuthEnvelope{AuthUser{std::move(userId), "138****0000"}, AuthSession{at(expiresIn)}, std::move(access),
                        std::move(refresh), std::nullopt};
}

inline AuthProfile profile(std::string userId = "user-1", double expiresIn = 7200, std::string phone = "138****0000") {
    return AuthProfile{AuthUser{std::move(userId), std::move(phone)}, AuthSession{at(expiresIn)}};
}

inline AuthPortalSession webSession(const std::string& deviceId) {
    platform::http::HttpCookie access{"__Host-vorli_access", "a", "auth.vorli.test", "/", true, true, std::nullopt};
    platform::http::HttpCookie refresh{"__Host-vorli_refresh", "r", "auth.vorli.test", "/", true, true, std::nullopt};
    return AuthPortalSession(*platform::url::Url::parse("https://auth.vorli.test/portal"), deviceId, {access, refresh});
}

inline SMSChallenge smsChallenge(double expiresIn = 300, std::int64_t retryAfter = 60,
                                 std::string delivery = "development") {
    return SMSChallenge{"challenge-1", at(expiresIn), retryAfter, std::move(delivery), std::string("246810")};
}

inline AlipayAuthorization alipayAuthorization(double expiresIn = 300, std::string appId = kExpectedAppId,
                                               std::string attemptId = "5B0C7E2A-8F3D-4C1B-9A6E-2D4F8B1C3E5A") {
    return AlipayAuthorization{std::move(attemptId), std::move(appId), "app_id=2021004100000001&sign=abc", at(expiresIn)};
}

// The history's real verifier, which can be told to fail or to hand out a receipt for
// another device (as a history rebuilt under a new key would).
class SwitchableVerifier final : public NativeHistoryBindingVerifying {
public:
    enum class Mode { real, failing, otherDevice };
    NativeHistoryBindingReceipt verify(const std::string& accountId, const std::string& deviceId) override {
        calls.emplace_back(accountId, deviceId);
        if (mode == Mode::failing) throw std::runtime_error("history cannot be opened");
        auto receipt = real.verify(accountId, deviceId);
        if (mode == Mode::otherDevice) {
            return NativeHistoryBindingReceipt(receipt.accountFingerprint(), "0000000000000000ffffffffffffffff",
                                               receipt.engine(), receipt.encrypted(), receipt.productionAuthority(),
                                               receipt.mappingSource());
        }
        return receipt;
    }
    Mode mode = Mode::real;
    std::vector<std::pair<std::string, std::string>> calls;

private:
    NativeHistoryBindingVerifier real;
};

// The sign-in store on its own collaborators where they stay on the device (the keychain store
// on an in-memory keychain, in-memory defaults, the history's real verifier on a temporary
// Application Support root) and on fakes where they reach out (the sign-in service, the payment
// SDK bridge). A fixture built on it installs its main actor and clock first, then calls
// makeStore() in SetUp and releaseStore() in TearDown, and says in pump() how its main actor
// runs. The collaborators are public: rows of case tables drive the fixtures from outside.
class SignInStoreFixture : public testing::Test {
public:
    // Ends whatever still waits on the service, so no task is left suspended.
    void settle() {
        pump();
        while (service->waiting() > 0) {
            service->failAllWaiting();
            pump();
        }
    }

    std::shared_ptr<platform::keychain::MemoryKeychain> keychain;
    std::shared_ptr<platform::defaults::MemoryDefaults> defaults;
    std::optional<TemporaryApplicationSupport> support;
    std::shared_ptr<FakeAuthService> service;
    std::shared_ptr<FakeAlipayAuthorizer> alipay;
    std::shared_ptr<SwitchableVerifier> verifier;
    std::shared_ptr<KeychainCredentialStore> credentials;
    std::shared_ptr<KeychainCredentialStore> pending;
    std::string deviceId;
    std::shared_ptr<AuthenticationStore> store;
    // The keychain account whose deletion fails ("refresh" or "alipay-pending"), if any.
    std::string failingDeletion;

protected:
    // Runs the main actor until it is idle.
    virtual void pump() = 0;

    void makeStore() {
        keychain = std::make_shared<platform::keychain::MemoryKeychain>();
        platform::keychain::install(keychain);
        defaults = std::make_shared<platform::defaults::MemoryDefaults>();
        platform::defaults::install(defaults);
        support.emplace();

        service = std::make_shared<FakeAuthService>();
        alipay = std::make_shared<FakeAlipayAuthorizer>();
        verifier = std::make_shared<SwitchableVerifier>();
        credentials = std::make_shared<KeychainCredentialStore>(KeychainCredentialStore::kDefaultService, nullptr,
                                                                deletion("refresh"));
        pending = std::make_shared<KeychainCredentialStore>(KeychainCredentialStore::kDefaultService, nullptr,
                                                            deletion("alipay-pending"));
        deviceId = credentials->deviceIdentifier();
        store = AuthenticationStore::make(service, credentials, alipay, pending, std::string(kExpectedAppId), verifier);
    }

    // Settles, lets the store go (settling what its going ends) and uninstalls what
    // makeStore() installed.
    void releaseStore() {
        settle();
        store.reset();
        settle();
        support.reset();
        platform::defaults::install(nullptr);
        platform::keychain::install(nullptr);
    }

    KeychainCredentialStore::DeleteItem deletion(std::string account) {
        return [this, account](const platform::keychain::ItemQuery& item) {
            if (failingDeletion == account) return platform::keychain::errSecInteractionNotAllowed;
            return platform::keychain::shared().remove(item);
        };
    }
};

// A store on a manual main actor and a manual clock.
class AuthenticationStoreTest : public SignInStoreFixture {
protected:
    void SetUp() override {
        executor = std::make_shared<platform::runtime::ManualExecutor>();
        platform::runtime::installMainActor(executor);
        clock = std::make_shared<platform::time::ManualClock>(kStoreTestStart);
        platform::time::install(clock);
        makeStore();
        subscription = store->subscribe([this] { ++changes; });
    }

    void TearDown() override {
        settle();
        subscription.cancel();
        releaseStore();
        platform::time::install(nullptr);
        platform::runtime::installMainActor(nullptr);
    }

    void pump() override { executor->runUntilIdle(); }
    void drain() { pump(); }

    void run(platform::runtime::Task<void> operation) {
        platform::runtime::spawn(*executor, std::move(operation));
        drain();
    }

    template <typename T>
    void reply(const std::string& operation, T value) {
        service->reply(operation, std::move(value));
        drain();
    }
    void reply(const std::string& operation) {
        service->reply(operation);
        drain();
    }
    template <typename E>
    void fail(const std::string& operation, E error) {
        service->fail(operation, std::move(error));
        drain();
    }

    // Answers the device binding and the web session of an acceptance in flight.
    void finishAcceptance() {
        reply("bind");
        reply("webSession", webSession(deviceId));
    }

    // Signs in through restore with a stored credential.
    void signInByRestore(double expiresIn = 3600) {
        credentials->saveRefreshCredential({"refresh-0", deviceId});
        run(store->restore());
        reply("configuration", developmentConfiguration());
        reply("refresh", envelope("user-1", expiresIn));
        finishAcceptance();
        ASSERT_TRUE(store->state().isAuthenticated());
    }

    std::optional<StoredRefreshCredential> storedCredential() {
        return KeychainCredentialStore().readRefreshCredential();
    }
    std::optional<PendingAlipayLogin> storedPending() { return KeychainCredentialStore().readAlipayLogin(); }

    void putPending(double expiresIn = 300, std::optional<std::string> device = std::nullopt) {
        pending->saveAlipayLogin({"5B0C7E2A-8F3D-4C1B-9A6E-2D4F8B1C3E5A", "proof", device.value_or(deviceId),
                                  "terms-2026-01", at(expiresIn)});
    }

    std::string message() const { return store->message().value_or("<none>"); }

    std::shared_ptr<platform::runtime::ManualExecutor> executor;
    std::shared_ptr<platform::time::ManualClock> clock;
    platform::runtime::Subscription subscription;
    int changes = 0;
};

}  // namespace vorli::test
