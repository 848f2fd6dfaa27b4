#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Authentication/AlipayAuthorizationClient.h"
#include "Authentication/AuthAPI.h"
#include "Authentication/KeychainCredentialStore.h"
#include "History/NativeHistoryBindingVerifier.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/RuntimeTestSupport.h"
#include "Platform/Time/Clock.h"
#include "Stores/AuthenticationStore.h"
#include "Support/FakePaymentService.h"
#include "Support/FakeSignInService.h"
#include "Support/PrivateKeyring.h"
#include "Support/RawSocketServer.h"
#include "Support/TemporaryApplicationSupport.h"

namespace vorli::test {
namespace {

using State = AuthenticationStore::State;

// The whole sign-in: the real service client over HTTPS to a loopback sign-in service, the
// real keychain store on the private Secret Service keyring, the real encrypted history,
// the real payment bridge on the fake SDK. Only the main actor and the clock are the test's.
class SignInEndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(PrivateKeyring::ensureRunning());
        platform::keychain::install(std::make_shared<platform::keychain::SecretServiceKeychain>());
        defaults = std::make_shared<platform::defaults::MemoryDefaults>();
        platform::defaults::install(defaults);
        executor = std::make_shared<platform::runtime::ManualExecutor>();
        platform::runtime::installMainActor(executor);
        clock = std::make_shared<platform::time::ManualClock>(platform::time::SystemClock().now());
        platform::time::install(clock);
        support.emplace();
        keychainService = std::string("plenko.vorli.ios.authentication@") +
                          testing::UnitTest::GetInstance()->current_test_info()->name();
    }

    void TearDown() override {
        store.reset();
        executor->runUntilIdle();
        // The test's keychain items go with it.
        KeychainCredentialStore cleanup(keychainService);
        cleanup.clearRefreshCredential();
        cleanup.clearAlipayLogin();
        platform::keychain::shared().remove({keychainService, "device"});
        support.reset();
        platform::time::install(nullptr);
        platform::runtime::installMainActor(nullptr);
        platform::defaults::install(nullptr);
        platform::keychain::install(nullptr);
    }

    void startService(FakeSignInService::Options options) {
        options.userId += std::string("-") + testing::UnitTest::GetInstance()->current_test_info()->name();
        service.emplace(std::move(options));
    }

    // A store as the app makes it (its session's reply bound included), but with the test's CA
    // and keychain service. `baseURL` in place of the service's: a peer that plays the network or
    // an impostor, or another service, trusted when its `authority` is given.
    std::shared_ptr<AuthenticationStore> makeStore(std::optional<std::string> baseURL = std::nullopt,
                                                   std::optional<std::string> authority = std::nullopt) {
        auto session = std::make_shared<const platform::http::HttpSession>(platform::http::HttpSessionConfiguration{
            .certificateAuthorities = authority.value_or(service->server().certificateAuthorityPem()),
            .maximumBodyBytes = AuthAPI::maximumReplyBytes});
        auto api = std::make_shared<AuthAPI>(platform::url::Url::parse(baseURL.value_or(service->baseURL())),
                                             platform::url::Url::parse(service->portalURL()), session);
        return AuthenticationStore::make(api, std::make_shared<KeychainCredentialStore>(keychainService), nullptr,
                                         std::make_shared<KeychainCredentialStore>(keychainService),
                                         std::string("2021004100000001"),
                                         std::make_shared<NativeHistoryBindingVerifier>());
    }

    // Pumps the main actor, waiting for work that comes back from the service client's
    // workers, until the condition holds.
    void runUntil(const std::function<bool()>& condition) {
        executor->runUntilIdle();
        while (!condition()) {
            platform::runtime::testing::waitForPending(*executor);
            executor->runUntilIdle();
        }
    }

    void start(platform::runtime::Task<void> operation, const std::function<bool()>& done) {
        platform::runtime::spawn(*executor, std::move(operation));
        runUntil(done);
    }

    bool idle() const { return !store->isBusy(); }

    // The store goes, as at the end of a run of the app.
    void endStore() {
        store.reset();
        executor->runUntilIdle();
    }

    // A sign-in by SMS in a store that then ends: the refresh token the keychain keeps.
    std::optional<std::string> signInAndEnd() {
        store = makeStore();
        signInBySms();
        const auto stored = KeychainCredentialStore(keychainService).readRefreshCredential();
        endStore();
        return stored ? std::optional<std::string>(stored->refreshToken) : std::nullopt;
    }

    void expectCredentialKept(const std::string& refreshToken) {
        const auto kept = KeychainCredentialStore(keychainService).readRefreshCredential();
        ASSERT_TRUE(kept.has_value());
        EXPECT_EQ(kept->refreshToken, refreshToken);
    }

    void signInBySms() {
        start(store->restore(), [&] { return store->state() == State::signedOut(); });
        ASSERT_TRUE(store->configuration().has_value());
        start(store->requestCode("13800138000", true), [&] { return !store->isBusy(); });
        ASSERT_TRUE(store->challenge().has_value()) << store->message().value_or("");
        const auto code = store->challenge()->developmentCode.value_or("");
        start(store->verify(code, true), [&] { return !store->isBusy(); });
        ASSERT_TRUE(store->state().isAuthenticated()) << store->message().value_or("");
    }

    std::shared_ptr<platform::defaults::MemoryDefaults> defaults;
    std::shared_ptr<platform::runtime::ManualExecutor> executor;
    std::shared_ptr<platform::time::ManualClock> clock;
    std::optional<TemporaryApplicationSupport> support;
    std::string keychainService;
    std::optional<FakeSignInService> service;
    std::shared_ptr<AuthenticationStore> store;
};

TEST_F(SignInEndToEndTest, DevelopmentSmsSignIn) {
    startService({});
    store = makeStore();
    signInBySms();
    const auto deviceId = KeychainCredentialStore(keychainService).deviceIdentifier();
    const auto& portal = *store->portalSession();
    EXPECT_EQ(portal.accountId, store->state().user()->id);
    EXPECT_EQ(portal.deviceId(), deviceId);
    EXPECT_EQ(portal.url().string(), service->portalURL());
    ASSERT_EQ(portal.cookies().size(), 2u);
    EXPECT_EQ(portal.cookies()[0].name, "__Host-vorli_access");
    EXPECT_EQ(*portal.historyBinding, NativeHistoryBindingVerifier().verify(portal.accountId, deviceId));
    EXPECT_EQ(service->boundDevices(), std::set<std::string>{deviceId});
    // The refresh credential rests in the real keychain.
    const auto stored = KeychainCredentialStore(keychainService).readRefreshCredential();
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(service->isRefreshTokenLive(stored->refreshToken));
}

TEST_F(SignInEndToEndTest, RestoreAtTheNextStart) {
    startService({});
    store = makeStore();
    signInBySms();
    const auto receipt = *store->portalSession()->historyBinding;
    const auto firstPortal = store->portalSession()->id();
    store.reset();
    executor->runUntilIdle();

    // The next start: a new store, the same keychain and history.
    store = makeStore();
    start(store->restore(), [&] { return store->state() != State::checking(); });
    ASSERT_TRUE(store->state().isAuthenticated()) << store->message().value_or("");
    EXPECT_EQ(service->count("/v1/auth/refresh"), 1u);
    EXPECT_EQ(*store->portalSession()->historyBinding, receipt);
    EXPECT_NE(store->portalSession()->id(), firstPortal);
}

// A start on a network that cuts the handshake off (a Wi-Fi hand-over) signs out for now but keeps
// the credential, so the next start on a healthy network restores; a service whose certificate
// does not verify is no network trouble, and its credential goes.
TEST_F(SignInEndToEndTest, AHandshakeCutOffKeepsTheCredentialAndAnUntrustedServiceDoesNot) {
    startService({});
    const auto signedIn = signInAndEnd();
    ASSERT_TRUE(signedIn.has_value());

    const RawSocketServer::Behaviour cutOffs[] = {
        [](int socket) {
            RawSocketServer::readAtLeast(socket, 5);
            RawSocketServer::closeWithReset(socket);
        },
        [](int socket) { RawSocketServer::readAtLeast(socket, 5); },
    };
    for (const auto& cutOff : cutOffs) {
        RawSocketServer network(cutOff);
        store = makeStore(network.url("https", ""));
        start(store->restore(), [&] { return store->state() != State::checking(); });
        EXPECT_EQ(store->state(), State::signedOut());
        EXPECT_EQ(network.connections(), 1);
        expectCredentialKept(*signedIn);
        endStore();
    }

    store = makeStore();
    start(store->restore(), [&] { return store->state() != State::checking(); });
    ASSERT_TRUE(store->state().isAuthenticated()) << store->message().value_or("");
    store.reset();
    executor->runUntilIdle();
    ASSERT_TRUE(KeychainCredentialStore(keychainService).readRefreshCredential().has_value());

    HttpsTestServer impostor;  // its own authority, which the client does not trust
    store = makeStore(impostor.url(""));
    start(store->restore(), [&] { return store->state() != State::checking(); });
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_FALSE(KeychainCredentialStore(keychainService).readRefreshCredential().has_value());
    EXPECT_TRUE(impostor.requests().empty());
}

// A service that answers the session check with 503 is down for now, however long its error page
// is: the start signs out but keeps the credential, and the next start on the healthy service
// restores.
TEST_F(SignInEndToEndTest, AnUnavailableServiceKeepsTheCredentialWhateverTheLengthOfItsErrorPage) {
    startService({});
    const auto signedIn = signInAndEnd();
    ASSERT_TRUE(signedIn.has_value());

    const std::string configuration = nlohmann::json{{"mode", "development"},
                                                     {"smsEnabled", false},
                                                     {"consentVersion", FakeSignInService::Options{}.consentVersion}}
                                          .dump();
    for (const std::size_t length : {std::size_t{512}, AuthAPI::maximumReplyBytes + 1}) {
        SCOPED_TRACE(length);
        HttpsTestServer unavailable;
        unavailable.route("GET", "/v1/auth/config",
                          TestResponse{200, {{"Content-Type", "application/json"}}, configuration});
        unavailable.route("POST", "/v1/auth/refresh",
                          TestResponse{503, {{"Content-Type", "text/html"}}, std::string(length, 'x')});
        store = makeStore(unavailable.url(""), unavailable.certificateAuthorityPem());
        start(store->restore(), [&] { return store->state() != State::checking(); });
        EXPECT_EQ(store->state(), State::signedOut());
        EXPECT_EQ(store->message(), AuthClientError(AuthClientError::Kind::temporarilyUnavailable).errorDescription());
        EXPECT_EQ(unavailable.paths(), (std::vector<std::string>{"/v1/auth/config", "/v1/auth/refresh"}));
        expectCredentialKept(*signedIn);
        endStore();
    }

    store = makeStore();
    start(store->restore(), [&] { return store->state() != State::checking(); });
    ASSERT_TRUE(store->state().isAuthenticated()) << store->message().value_or("");
}

TEST_F(SignInEndToEndTest, ValidationRefreshesAnExpiredSessionKeepingThePortal) {
    FakeSignInService::Options options;
    options.sessionSeconds = 120;
    startService(options);
    store = makeStore();
    signInBySms();
    const auto portalId = store->portalSession()->id();
    const auto boundary = store->sessionBoundary();
    const auto firstRefresh = service->liveRefreshToken();

    // Activation inside the session: a profile check.
    start(store->validateSession(), [&] { return idle(); });
    EXPECT_EQ(service->count("/v1/me"), 1u);
    EXPECT_TRUE(store->state().isAuthenticated());

    // The expiry timer fires a little after the expiry and refreshes.
    clock->advance(121);
    runUntil([&] { return idle() && (service->count("/v1/auth/refresh") == 1 || !store->state().isAuthenticated()); });
    ASSERT_TRUE(store->state().isAuthenticated()) << store->message().value_or("");
    EXPECT_EQ(store->portalSession()->id(), portalId);
    EXPECT_EQ(store->sessionBoundary(), boundary);
    EXPECT_FALSE(service->isRefreshTokenLive(*firstRefresh));
    const auto stored = KeychainCredentialStore(keychainService).readRefreshCredential();
    EXPECT_TRUE(service->isRefreshTokenLive(stored->refreshToken));
    // Only one web session: the refresh kept the portal's.
    EXPECT_EQ(service->count("/v1/auth/web-session"), 1u);
}

TEST_F(SignInEndToEndTest, LogoutRevokesAtTheService) {
    startService({});
    store = makeStore();
    signInBySms();
    const auto refresh = *service->liveRefreshToken();
    start(store->logout(), [&] { return service->revocations() == 1; });
    executor->runUntilIdle();
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_FALSE(store->message().has_value());
    EXPECT_FALSE(service->isRefreshTokenLive(refresh));
    EXPECT_FALSE(KeychainCredentialStore(keychainService).readRefreshCredential().has_value());
    // The device identifier stays for the next sign-in.
    EXPECT_FALSE(KeychainCredentialStore(keychainService).deviceIdentifier().empty());
}

TEST_F(SignInEndToEndTest, PaymentSignInThroughTheSdkCompletionAndThroughTheReturnURL) {
    FakeSignInService::Options options;
    options.mode = "alipay";
    startService(options);
    ScopedFakePaymentService sdk;
    store = makeStore();
    start(store->restore(), [&] { return store->state() == State::signedOut(); });

    // Through the SDK's completion, answered from another thread.
    start(store->loginWithAlipay(true), [&] { return store->isAuthorizingAlipay() || (idle() && store->message().has_value()); });
    ASSERT_TRUE(store->isAuthorizingAlipay()) << store->message().value_or("");
    ASSERT_EQ(sdk->calls().size(), 1u);
    EXPECT_EQ(sdk->calls()[0].callbackScheme, "vorlialipayauth");
    sdk->deliver(FakePaymentService::success("granted_code_1"));
    runUntil([&] { return store->state().isAuthenticated() || (!store->isBusy() && store->message().has_value()); });
    ASSERT_TRUE(store->state().isAuthenticated()) << store->message().value_or("");
    EXPECT_EQ(service->count("/v1/auth/alipay/complete"), 1u);
    EXPECT_FALSE(KeychainCredentialStore(keychainService).readAlipayLogin().has_value());

    // Through the return URL, as after a relaunch by the payment app.
    start(store->logout(), [&] { return service->revocations() == 1; });
    start(store->loginWithAlipay(true), [&] { return store->isAuthorizingAlipay() || (idle() && store->message().has_value()); });
    ASSERT_TRUE(store->isAuthorizingAlipay());
    store.reset();
    executor->runUntilIdle();
    store = makeStore();
    start(store->restore(), [&] { return store->isAuthorizingAlipay() || store->state() != State::checking(); });
    ASSERT_TRUE(store->isAuthorizingAlipay());
    store->handleAlipayURL(*platform::url::Url::parse("vorlialipayauth://safepay/?resultStatus=9000"));
    ASSERT_EQ(sdk->calls().size(), 3u);
    EXPECT_EQ(sdk->calls()[2].kind, FakePaymentService::CallKind::processAuthResult);
    sdk->deliver(2, FakePaymentService::success("granted_code_1"));
    runUntil([&] { return store->state().isAuthenticated() || (!store->isBusy() && store->message().has_value()); });
    ASSERT_TRUE(store->state().isAuthenticated()) << store->message().value_or("");
    EXPECT_EQ(service->count("/v1/auth/alipay/complete"), 2u);
}

}  // namespace
}  // namespace vorli::test
