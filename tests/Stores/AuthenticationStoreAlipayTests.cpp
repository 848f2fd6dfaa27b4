#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Text/Text.h"
#include "Stores/AuthenticationStoreTestSupport.h"

namespace vorli::test {
namespace {

using State = AuthenticationStore::State;
using Kind = AuthClientError::Kind;

constexpr const char* kUnconfiguredText = "支付宝登录配置尚未完成，请稍后重新检查。";
constexpr const char* kConfirmText = "请在支付宝确认授权。";
constexpr const char* kCancelText = "已取消支付宝授权。";
constexpr const char* kTimeoutText = "支付宝授权已超时，请重新发起登录。";
constexpr const char* kReturnURL = "vorlialipayauth://safepay/?ResultStatus=9000";

platform::url::Url url(const std::string& text) {
    auto parsed = platform::url::Url::parse(text);
    if (!parsed) throw std::invalid_argument("test URL does not parse: " + text);
    return *parsed;
}

class AlipaySignInTest : public AuthenticationStoreTest {
protected:
    void startSignedOut(AuthConfiguration configuration = alipayConfiguration()) {
        run(store->restore());
        reply("configuration", std::move(configuration));
    }
    // Through the start answer: waiting for the payment app.
    void startAttempt(double expiresIn = 300) {
        run(store->loginWithAlipay(true));
        reply("startAlipay", alipayAuthorization(expiresIn));
        ASSERT_TRUE(store->isAuthorizingAlipay());
    }
    // The payment app granted the code; then the configuration is read again and the code
    // exchanged.
    void completeWithCode() {
        alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
        drain();
        reply("configuration", alipayConfiguration());
        reply("completeAlipay", envelope());
        finishAcceptance();
    }
};

TEST_F(AlipaySignInTest, StartCompleteAndAccept) {
    startSignedOut();
    run(store->loginWithAlipay(true));
    EXPECT_TRUE(store->isBusy());
    ASSERT_EQ(service->countOf("startAlipay"), 1u);
    const auto start = service->callsTo("startAlipay")[0].arguments;
    EXPECT_EQ(start[0], deviceId);
    EXPECT_EQ(start[2], "terms-2026-01");
    // 32 random bytes as base64url without padding.
    static const platform::text::Regex proofForm("[A-Za-z0-9_-]{43}");
    EXPECT_TRUE(proofForm.matchesEntirely(start[1])) << start[1];

    reply("startAlipay", alipayAuthorization(300));
    EXPECT_TRUE(store->isAuthorizingAlipay());
    EXPECT_FALSE(store->isBusy());
    EXPECT_EQ(message(), kConfirmText);
    ASSERT_EQ(alipay->authorizations().size(), 1u);
    EXPECT_EQ(alipay->authorizations()[0].authInfo, "app_id=2021004100000001&sign=abc");
    const auto stored = storedPending();
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->proof, start[1]);
    EXPECT_EQ(stored->deviceId, deviceId);
    EXPECT_EQ(stored->consentVersion, "terms-2026-01");
    EXPECT_EQ(stored->expiresAt, at(300));

    alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
    EXPECT_EQ(service->countOf("configuration"), 1u);  // nothing runs inside the SDK's callback
    drain();
    EXPECT_FALSE(storedPending().has_value());
    EXPECT_FALSE(store->isAuthorizingAlipay());
    EXPECT_TRUE(store->isBusy());
    reply("configuration", alipayConfiguration());
    ASSERT_EQ(service->countOf("completeAlipay"), 1u);
    EXPECT_EQ(service->callsTo("completeAlipay")[0].arguments,
              (std::vector<std::string>{"5B0C7E2A-8F3D-4C1B-9A6E-2D4F8B1C3E5A", start[1], deviceId, "terms-2026-01",
                                        "auth_code_1"}));
    reply("completeAlipay", envelope());
    finishAcceptance();
    EXPECT_EQ(store->state(), State::authenticated({"user-1", "138****0000"}));
    EXPECT_FALSE(store->isBusy());
    EXPECT_FALSE(store->message().has_value());
    // The timeout went with the attempt; the expiry timer remains.
    EXPECT_EQ(clock->pendingTimers(), 1u);
    // A duplicate result of the SDK finds the attempt over.
    const auto calls = service->calls().size();
    alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
    drain();
    EXPECT_EQ(service->calls().size(), calls);
}

TEST_F(AlipaySignInTest, StartRefusesBeforeAnyRequest) {
    run(store->loginWithAlipay(false));
    EXPECT_EQ(message(), "请先阅读并同意服务条款与隐私说明。");
    run(store->loginWithAlipay(true));
    EXPECT_EQ(message(), kUnconfiguredText);
    startSignedOut(developmentConfiguration());
    run(store->loginWithAlipay(true));
    EXPECT_EQ(message(), kUnconfiguredText);
    for (const std::optional<std::string>& appId :
         {std::optional<std::string>(), std::optional<std::string>("202100410000000"),
          std::optional<std::string>("20210041000000012"), std::optional<std::string>("202100410000000a"),
          std::optional<std::string>("2021004100000001\n")}) {
        SCOPED_TRACE(appId.value_or("<absent>"));
        auto other = AuthenticationStore::make(service, credentials, alipay, pending, appId, verifier);
        run(other->restore());
        reply("configuration", alipayConfiguration());
        run(other->loginWithAlipay(true));
        EXPECT_EQ(other->message(), std::optional<std::string>(kUnconfiguredText));
    }
    EXPECT_EQ(service->countOf("startAlipay"), 0u);
}

TEST_F(AlipaySignInTest, UnusableStartAnswersAreRefusedAndStoreNothing) {
    startSignedOut();
    const std::vector<std::pair<const char*, AlipayAuthorization>> cases = {
        {"other app id", alipayAuthorization(300, "2021004100000002")},
        {"expired", alipayAuthorization(0)},
        {"331 s ahead", alipayAuthorization(331)},
        {"attempt id not a UUID", alipayAuthorization(300, kExpectedAppId, "attempt-1")},
        {"empty authorization string", [] {
             auto answer = alipayAuthorization();
             answer.authInfo.clear();
             return answer;
         }()},
        {"authorization string of 16384 bytes", [] {
             auto answer = alipayAuthorization();
             answer.authInfo.assign(16384, 'a');
             return answer;
         }()},
    };
    for (const auto& [name, answer] : cases) {
        SCOPED_TRACE(name);
        run(store->loginWithAlipay(true));
        reply("startAlipay", answer);
        EXPECT_EQ(message(), kInvalidResponseText);
        EXPECT_FALSE(storedPending().has_value());
        EXPECT_FALSE(store->isAuthorizingAlipay());
        EXPECT_FALSE(store->isBusy());
        EXPECT_EQ(clock->pendingTimers(), 0u);
    }
    // 330 s ahead is still accepted, with a lower-case attempt id.
    run(store->loginWithAlipay(true));
    reply("startAlipay", alipayAuthorization(330, kExpectedAppId, "5b0c7e2a-8f3d-4c1b-9a6e-2d4f8b1c3e5a"));
    EXPECT_TRUE(store->isAuthorizingAlipay());
    EXPECT_EQ(alipay->authorizations().size(), 1u);
}

TEST_F(AlipaySignInTest, RandomSourceFailureShowsTheKeychainText) {
    startSignedOut();
    platform::crypto::installRandomSource([](std::uint8_t*, std::size_t) { return -1; });
    run(store->loginWithAlipay(true));
    platform::crypto::installRandomSource({});
    EXPECT_EQ(message(), kKeychainText);
    EXPECT_EQ(service->countOf("startAlipay"), 0u);
    EXPECT_FALSE(store->isBusy());
}

TEST_F(AlipaySignInTest, SecondTapDoesNothingWhileStartingOrWaiting) {
    startSignedOut();
    run(store->loginWithAlipay(true));
    run(store->loginWithAlipay(true));
    EXPECT_EQ(service->countOf("startAlipay"), 1u);
    reply("startAlipay", alipayAuthorization());
    run(store->loginWithAlipay(true));
    EXPECT_EQ(service->countOf("startAlipay"), 1u);
}

TEST_F(AlipaySignInTest, CancelDuringEachAwaitOfTheSignIn) {
    startSignedOut();
    // During the start request: the answer is dropped, nothing is stored, the text stays.
    run(store->loginWithAlipay(true));
    store->cancelAlipayLogin();
    reply("startAlipay", alipayAuthorization());
    EXPECT_EQ(message(), kCancelText);
    EXPECT_FALSE(storedPending().has_value());
    EXPECT_TRUE(alipay->authorizations().empty());

    // While waiting for the payment app: the later result is dropped.
    startAttempt();
    store->cancelAlipayLogin();
    EXPECT_FALSE(storedPending().has_value());
    alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
    drain();
    EXPECT_EQ(service->countOf("configuration"), 1u);

    // During the configuration re-read: dropped, no exchange.
    startAttempt();
    alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
    drain();
    store->cancelAlipayLogin();
    reply("configuration", alipayConfiguration());
    EXPECT_EQ(service->countOf("completeAlipay"), 0u);
    EXPECT_EQ(message(), kCancelText);

    // During the code exchange: the envelope is revoked.
    startAttempt();
    alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
    drain();
    reply("configuration", alipayConfiguration());
    store->cancelAlipayLogin();
    reply("completeAlipay", envelope("user-1", 3600, "access-c", "refresh-c"));
    EXPECT_EQ(service->callsTo("logout").back().arguments[0], "access-c");
    EXPECT_FALSE(store->state().isAuthenticated());

    // During the device binding and the web session: revoked, credential kept.
    for (const std::string step : {"bind", "webSession"}) {
        SCOPED_TRACE(step);
        startAttempt();
        alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
        drain();
        reply("configuration", alipayConfiguration());
        reply("completeAlipay", envelope("user-1", 3600, "access-" + step, "refresh-" + step));
        if (step == "webSession") reply("bind");
        store->cancelAlipayLogin();
        if (step == "bind") {
            reply("bind");
        } else {
            reply("webSession", webSession(deviceId));
        }
        EXPECT_EQ(service->callsTo("logout").back().arguments[0], "access-" + step);
        EXPECT_FALSE(store->state().isAuthenticated());
        EXPECT_FALSE(store->isBusy());
        EXPECT_EQ(storedCredential()->refreshToken, "refresh-" + step);
        settle();
    }
}

TEST_F(AlipaySignInTest, CompletionFailuresBeforeTheEnvelopeSignOutWithTheirText) {
    startSignedOut();
    struct Case {
        const char* name;
        AlipayAuthorizationResult result;
        std::optional<AuthConfiguration> configuration;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"cancelled in the payment app", AlipayAuthorizationResult::failure(AuthClientError(Kind::authorizationCancelled)),
         std::nullopt, "已取消支付宝授权，可以重新发起登录。"},
        {"unusable result", AlipayAuthorizationResult::failure(AuthClientError(Kind::invalidResponse)), std::nullopt,
         kInvalidResponseText},
        {"route withdrawn", AlipayAuthorizationResult::success("auth_code_1"), developmentConfiguration(),
         "登录服务暂未开放，请稍后重新检查。"},
        {"consent changed", AlipayAuthorizationResult::success("auth_code_1"), alipayConfiguration("terms-2026-02"),
         "登录服务暂未开放，请稍后重新检查。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startAttempt();
        alipay->completeAuthorization(c.result);
        drain();
        if (c.configuration) reply("configuration", *c.configuration);
        EXPECT_EQ(store->state(), State::signedOut());
        EXPECT_EQ(message(), c.text);
        EXPECT_FALSE(storedPending().has_value());
        EXPECT_FALSE(store->isBusy());
        EXPECT_FALSE(store->isAuthorizingAlipay());
    }
    EXPECT_EQ(service->countOf("completeAlipay"), 0u);
}

TEST_F(AlipaySignInTest, ResultAfterTheRecordExpiredIsRefused) {
    startSignedOut();
    startAttempt(10);
    // The result is queued first; the timeout becomes due behind it and finds itself
    // cancelled when it runs.
    alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
    clock->set(kStoreTestStart + 10);
    drain();
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_EQ(message(), "验证码已过期，请重新获取。");
    EXPECT_FALSE(storedPending().has_value());
    EXPECT_EQ(service->countOf("configuration"), 1u);
}

TEST_F(AlipaySignInTest, TimeoutCancelsTheAttemptAndDropsTheLateResult) {
    startSignedOut();
    startAttempt(330);
    clock->advance(329);
    drain();
    EXPECT_TRUE(store->isAuthorizingAlipay());
    clock->advance(1);
    drain();
    EXPECT_EQ(message(), kTimeoutText);
    EXPECT_FALSE(store->isAuthorizingAlipay());
    EXPECT_FALSE(storedPending().has_value());
    alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
    drain();
    EXPECT_EQ(service->countOf("configuration"), 1u);
}

TEST_F(AlipaySignInTest, TimeoutFiringLateAfterTheCompletionBeganDoesNothing) {
    // A record resumed at start lives longer than the timeout sleeps.
    putPending(600);
    startSignedOut();
    store->handleAlipayURL(url(kReturnURL));
    // The timer comes due in the same turn as the SDK's result, behind it.
    alipay->completeURL(AlipayAuthorizationResult::success("auth_code_1"));
    clock->advance(330);
    drain();
    EXPECT_TRUE(store->isBusy());
    EXPECT_NE(message(), kTimeoutText);
    reply("configuration", alipayConfiguration());
    reply("completeAlipay", envelope("user-1", 3600));
    finishAcceptance();
    EXPECT_TRUE(store->state().isAuthenticated());
    EXPECT_FALSE(store->message().has_value());
}

TEST_F(AlipaySignInTest, PendingRecordThatCannotBeDeletedAtCompletionCancelsTheAttempt) {
    startSignedOut();
    startAttempt();
    failingDeletion = "alipay-pending";
    alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
    drain();
    EXPECT_EQ(message(), kKeychainText);
    EXPECT_FALSE(store->isAuthorizingAlipay());
    EXPECT_FALSE(store->isBusy());
    EXPECT_EQ(service->countOf("configuration"), 1u);
}

TEST_F(AlipaySignInTest, ReturnURLGuards) {
    startSignedOut();
    // No live record: nothing.
    store->handleAlipayURL(url(kReturnURL));
    EXPECT_TRUE(alipay->handledURLs().empty());
    startAttempt();
    const int before = changes;
    for (const char* text :
         {"otherscheme://safepay/", "vorlialipayauth://SafePay/", "vorlialipayauth://pay/",
          "vorlialipayauth://safepay.example/", "VORLIALIPAYAUTH://safepay/", "VorliAlipayAuth://safepay/"}) {
        SCOPED_TRACE(text);
        store->handleAlipayURL(url(text));
    }
    EXPECT_TRUE(alipay->handledURLs().empty());
    EXPECT_EQ(changes, before);
    // Another device's record: nothing.
    putPending(300, std::string("OTHER-DEVICE"));
    store->handleAlipayURL(url(kReturnURL));
    EXPECT_TRUE(alipay->handledURLs().empty());
}

TEST_F(AlipaySignInTest, ReturnURLWhileSignedInChangesNothing) {
    signInByRestore();
    putPending();
    const int before = changes;
    store->handleAlipayURL(url(kReturnURL));
    EXPECT_TRUE(alipay->handledURLs().empty());
    EXPECT_EQ(changes, before);
}

TEST_F(AlipaySignInTest, ReturnURLRefusedByTheBridgeCancelsTheAttempt) {
    startSignedOut();
    startAttempt();
    alipay->refuseURLs(true);
    store->handleAlipayURL(url("vorlialipayauth://user:secret@safepay/"));
    ASSERT_EQ(alipay->handledURLs().size(), 1u);
    EXPECT_EQ(message(), kCancelText);
    EXPECT_FALSE(store->isAuthorizingAlipay());
    EXPECT_FALSE(store->isBusy());
    EXPECT_FALSE(storedPending().has_value());
}

TEST_F(AlipaySignInTest, ReturnURLTakesOverAndSupersedesTheRunningStart) {
    startSignedOut();
    startAttempt();
    store->handleAlipayURL(url(kReturnURL));
    ASSERT_EQ(alipay->handledURLs().size(), 1u);
    EXPECT_TRUE(store->isBusy());
    EXPECT_TRUE(store->isAuthorizingAlipay());
    EXPECT_EQ(store->state(), State::signedOut());
    // The original authorization's completion belongs to the replaced generation.
    alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_0"));
    drain();
    EXPECT_EQ(service->countOf("configuration"), 1u);
    alipay->completeURL(AlipayAuthorizationResult::success("auth_code_1"));
    drain();
    reply("configuration", alipayConfiguration());
    EXPECT_EQ(service->callsTo("completeAlipay")[0].arguments.back(), "auth_code_1");
    reply("completeAlipay", envelope());
    finishAcceptance();
    EXPECT_TRUE(store->state().isAuthenticated());
    EXPECT_FALSE(store->isBusy());
}

TEST_F(AlipaySignInTest, ReturnURLBeforeTheFirstRestoreCompletesTheSignIn) {
    // The app was relaunched by the payment app: the record is in the keychain and the URL
    // arrives before the root view's first restore.
    putPending(300);
    store->handleAlipayURL(url(kReturnURL));
    ASSERT_EQ(alipay->handledURLs().size(), 1u);
    EXPECT_TRUE(store->isBusy());
    run(store->restore());  // refused while busy
    EXPECT_EQ(service->countOf("configuration"), 0u);
    alipay->completeURL(AlipayAuthorizationResult::success("auth_code_1"));
    drain();
    reply("configuration", alipayConfiguration());
    EXPECT_EQ(store->configuration()->mode, "alipay");
    reply("completeAlipay", envelope());
    finishAcceptance();
    EXPECT_TRUE(store->state().isAuthenticated());
}

TEST_F(AlipaySignInTest, ReturnURLAfterTheFirstRestoreCompletesTheSignIn) {
    putPending(300);
    run(store->restore());
    reply("configuration", alipayConfiguration());
    ASSERT_TRUE(store->isAuthorizingAlipay());
    store->handleAlipayURL(url(kReturnURL));
    alipay->completeURL(AlipayAuthorizationResult::success("auth_code_1"));
    drain();
    reply("configuration", alipayConfiguration());
    reply("completeAlipay", envelope());
    finishAcceptance();
    EXPECT_TRUE(store->state().isAuthenticated());
}

TEST_F(AlipaySignInTest, RestoreDuringTheWaitIsSupersededByTheArrivingResult) {
    startSignedOut();
    credentials->saveRefreshCredential({"refresh-0", deviceId});
    startAttempt();
    // The re-check button runs restore while the store waits for the payment app...
    run(store->restore());
    ASSERT_EQ(service->waitingOperations(), std::vector<std::string>{"configuration"});
    // ...and the payment app answers meanwhile: the completion takes the line of work over.
    alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
    drain();
    EXPECT_FALSE(storedPending().has_value());
    // The restore's configuration is dropped: it neither resumes the attempt nor refreshes.
    reply("configuration", alipayConfiguration());
    EXPECT_EQ(service->waitingOperations(), std::vector<std::string>{"configuration"});
    EXPECT_EQ(service->countOf("refresh"), 0u);
    reply("configuration", alipayConfiguration());
    reply("completeAlipay", envelope());
    finishAcceptance();
    EXPECT_TRUE(store->state().isAuthenticated());
    EXPECT_FALSE(store->isBusy());
    EXPECT_EQ(service->countOf("webSession"), 1u);
}

TEST_F(AlipaySignInTest, RestoreThatDeletesTheWaitingRecordDropsTheAttemptsLateResult) {
    // The route changed at the service while the attempt waited.
    startSignedOut();
    startAttempt();
    run(store->restore());
    reply("configuration", developmentConfiguration());
    // Restore deleted the record and ended the attempt; its result is dropped.
    EXPECT_FALSE(store->isAuthorizingAlipay());
    alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
    drain();
    EXPECT_EQ(service->countOf("completeAlipay"), 0u);
    EXPECT_EQ(service->waiting(), 0u);
}

TEST_F(AlipaySignInTest, FailedAcceptanceAfterTheExchangeGoesThroughSessionFailure) {
    startSignedOut();
    startAttempt();
    verifier->mode = SwitchableVerifier::Mode::failing;
    alipay->completeAuthorization(AlipayAuthorizationResult::success("auth_code_1"));
    drain();
    reply("configuration", alipayConfiguration());
    reply("completeAlipay", envelope());
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_EQ(message(), kHistoryText);
    EXPECT_FALSE(store->isBusy());
}

}  // namespace
}  // namespace vorli::test
