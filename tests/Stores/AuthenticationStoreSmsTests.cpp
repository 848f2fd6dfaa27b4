/*
 * Drives sign-in by phone code: requestCode() obtains a challenge, verify() spends it and
 * continues into the same acceptance steps as a restored session, and invalidateChallenge() drops
 * it. Most tests first bring the store to signed out with a development configuration, since both
 * calls are refused without one. Requests wait in the fake service until answered, so a test can
 * cancel, edit or repeat while one is in flight. Retry and expiry times are offsets from the
 * manual clock's start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Http/HttpError.h"
#include "Stores/AuthenticationStoreTestSupport.h"

namespace vorli::test {
namespace {

using State = AuthenticationStore::State;
using Kind = AuthClientError::Kind;

constexpr const char* kIssuedText = "受控开发验证码已生成，没有发送真实短信。请手动输入下方测试码。";
// One text covers a missing challenge, a malformed code and an expired challenge.
constexpr const char* kCodeText = "请输入有效的 6 位测试验证码；过期后请重新获取。";
constexpr const char* kPhone = "13800138000";

class SmsSignInTest : public AuthenticationStoreTest {
protected:
    // The configuration a first start leaves: development mode, no session.
    void startSignedOut() {
        // No credential is stored, so restore ends with the configuration answer and sends no
        // refresh.
        run(store->restore());
        reply("configuration", developmentConfiguration());
        // A failed ASSERT returns from this helper alone; the calling test carries on.
        ASSERT_EQ(store->state(), State::signedOut());
    }
    // By default the challenge expires after 300 seconds and blocks another request for 60. Pass a
    // different answer where a test needs to ask again without moving the clock.
    void requestChallenge(SMSChallenge answer = smsChallenge()) {
        run(store->requestCode(kPhone, true));
        reply("challenge", std::move(answer));
    }
};

// The first two calls run before any configuration is loaded, so the change of text shows the
// order: consent, then configuration, then the number's format.
TEST_F(SmsSignInTest, RequestCodeRefusesInThisOrderBeforeSendingAnything) {
    // Consent comes before the configuration.
    run(store->requestCode(kPhone, false));
    EXPECT_EQ(message(), "请先阅读并同意服务条款与隐私说明。");
    run(store->requestCode(kPhone, true));
    EXPECT_EQ(message(), "登录服务暂未开放，请稍后重新检查。");
    startSignedOut();
    // Each entry breaks the format in one way: surrounding space, country prefix, 10 or 12 digits,
    // a second digit below 3, a trailing newline that a loose end anchor would let through, and a
    // full-width digit that is not ASCII.
    const std::vector<std::string> badPhones = {" 13800138000", "13800138000 ", "+8613800138000", "1380013800",
                                                "138001380000", "10800138000", "11800138000", "12800138000",
                                                "13800138000\n", "１3800138000"};
    for (const auto& phone : badPhones) {
        SCOPED_TRACE(phone);
        run(store->requestCode(phone, true));
        EXPECT_EQ(message(), "请输入受控测试手机号（11 位中国大陆手机号）。");
    }
    EXPECT_EQ(service->countOf("challenge"), 0u);
    for (const std::string phone : {"13000000000", "15912345678", "19999999999"}) {
        SCOPED_TRACE(phone);
        run(store->requestCode(phone, true));
        ASSERT_EQ(service->waiting("challenge"), 1u);
        EXPECT_EQ(service->callsTo("challenge").back().arguments,
                  (std::vector<std::string>{phone, deviceId, "terms-2026-01"}));
        // A retry delay of 0 lets the next number ask at once; with the usual 60 the store would
        // ignore it, as the clock stands still here.
        reply("challenge", smsChallenge(300, 0));
    }
}

TEST_F(SmsSignInTest, AnsweredChallengeIsPublishedWithItsRetryTime) {
    startSignedOut();
    run(store->requestCode(kPhone, true));
    EXPECT_TRUE(store->isBusy());
    EXPECT_FALSE(store->message().has_value());
    reply("challenge", smsChallenge(300, 60));
    ASSERT_TRUE(store->challenge().has_value());
    EXPECT_EQ(store->challenge()->developmentCode, std::optional<std::string>("246810"));
    EXPECT_EQ(store->retryAt(), at(60));
    EXPECT_EQ(message(), kIssuedText);
    EXPECT_FALSE(store->isBusy());
    EXPECT_EQ(store->state(), State::signedOut());

    // Before the retry time nothing happens and nothing is shown.
    const int before = changes;
    run(store->requestCode(kPhone, true));
    EXPECT_EQ(changes, before);
    EXPECT_EQ(service->countOf("challenge"), 1u);

    // After it, the old challenge goes before asking again.
    clock->advance(60);
    run(store->requestCode(kPhone, true));
    EXPECT_FALSE(store->challenge().has_value());
    // The clock is at 60 and the server's delay is -5. The delay is raised to 0, giving 60; used
    // as it came, it would put the retry time in the past, at 55.
    reply("challenge", smsChallenge(400, -5));
    EXPECT_EQ(store->retryAt(), at(60));
}

// The first answer has a delivery other than "development"; the second expires at the very moment
// it arrives. Both carry a delay of 60, but a refused answer must not set a retry time, or the
// user would be locked out without a code.
TEST_F(SmsSignInTest, UnusableChallengeAnswersAreRefused) {
    startSignedOut();
    for (const auto& answer : {smsChallenge(300, 60, "sms"), smsChallenge(0, 60)}) {
        run(store->requestCode(kPhone, true));
        reply("challenge", answer);
        EXPECT_FALSE(store->challenge().has_value());
        EXPECT_EQ(message(), kInvalidResponseText);
        EXPECT_FALSE(store->retryAt().has_value());
    }
}

// RATE_LIMITED brings its own delay: 30 seconds appear in the text and in the retry time. A
// timeout brings none, so the old retry time stays, already reached, and the user can try again at
// once.
TEST_F(SmsSignInTest, RefusedCodeRequestsMoveTheRetryTimeAndShowTheirText) {
    startSignedOut();
    run(store->requestCode(kPhone, true));
    fail("challenge", AuthClientError::rejected("RATE_LIMITED", 30));
    EXPECT_EQ(message(), "请求过于频繁，请在 30 秒后重试。");
    EXPECT_EQ(store->retryAt(), at(30));
    EXPECT_EQ(store->state(), State::signedOut());

    clock->advance(30);
    run(store->requestCode(kPhone, true));
    fail("challenge", platform::http::HttpError(platform::http::HttpErrorKind::timedOut, "slow"));
    EXPECT_EQ(message(), kGenericText);
    EXPECT_EQ(store->retryAt(), at(30));
}

TEST_F(SmsSignInTest, KeychainFailureForTheDeviceIdentifierShowsItsText) {
    startSignedOut();
    // This status stays in force until cleared, so reads of the device identifier keep failing.
    // The identifier is part of the request, so nothing can be sent without it.
    keychain->injectStatus(platform::keychain::MemoryKeychain::Operation::copyMatching,
                           platform::keychain::errSecInteractionNotAllowed);
    run(store->requestCode(kPhone, true));
    EXPECT_EQ(message(), kKeychainText);
    EXPECT_FALSE(store->isBusy());
    EXPECT_EQ(service->countOf("challenge"), 0u);
    keychain->clearInjectedStatuses();
}

// Cancelling replaces the running operation and frees the store immediately. The late answer then
// must not publish a challenge, touch the busy flag or notify, which the unchanged counter
// confirms.
TEST_F(SmsSignInTest, CodeRequestOfAReplacedGenerationIsDroppedAndLeavesTheBusyFlag) {
    startSignedOut();
    run(store->requestCode(kPhone, true));
    store->cancelAlipayLogin();
    EXPECT_FALSE(store->isBusy());
    const int before = changes;
    reply("challenge", smsChallenge());
    EXPECT_EQ(changes, before);
    EXPECT_FALSE(store->challenge().has_value());
}

TEST_F(SmsSignInTest, EditingTheNumberWhileTheCodeIsOnItsWayDropsThatCode) {
    startSignedOut();
    run(store->requestCode(kPhone, true));
    // Unlike a cancel, this leaves the request running: its answer still ends the busy state, but
    // the code is discarded because it was sent to the number before the edit.
    store->invalidateChallenge();
    reply("challenge", smsChallenge());
    EXPECT_FALSE(store->challenge().has_value());
    EXPECT_FALSE(store->isBusy());
    // The edited number may ask at once.
    EXPECT_FALSE(store->retryAt().has_value());
    run(store->requestCode("13900139000", true));
    EXPECT_EQ(service->countOf("challenge"), 2u);
}

TEST_F(SmsSignInTest, InvalidateChallengeClearsOnlyTheChallenge) {
    startSignedOut();
    requestChallenge();
    const auto retry = store->retryAt();
    store->invalidateChallenge();
    EXPECT_FALSE(store->challenge().has_value());
    // The challenge was already answered here, so its retry time stands. Dropping a code in hand
    // must not be a way round the delay.
    EXPECT_EQ(store->retryAt(), retry);
    EXPECT_EQ(message(), kIssuedText);
}

TEST_F(SmsSignInTest, VerifySignsInThroughAcceptance) {
    startSignedOut();
    requestChallenge();
    run(store->verify("246810", true));
    EXPECT_TRUE(store->isBusy());
    ASSERT_EQ(service->countOf("verify"), 1u);
    EXPECT_EQ(service->callsTo("verify")[0].arguments,
              (std::vector<std::string>{"challenge-1", "246810", deviceId, "terms-2026-01"}));
    reply("verify", envelope());
    // The server's yes to the code is not yet a sign-in: the device binding and the web session
    // must be answered too, in this order.
    finishAcceptance();
    EXPECT_EQ(store->state(), State::authenticated({"user-1", "138****0000"}));
    EXPECT_FALSE(store->challenge().has_value());
    EXPECT_FALSE(store->message().has_value());
    EXPECT_FALSE(store->isBusy());
    EXPECT_EQ(storedCredential()->refreshToken, "refresh-1");
    ASSERT_TRUE(store->portalSession().has_value());
    EXPECT_EQ(store->portalSession()->accountId, "user-1");
}

TEST_F(SmsSignInTest, VerifyRefusesBeforeSendingAnything) {
    run(store->verify("246810", false));
    EXPECT_EQ(message(), "请先阅读并同意服务条款与隐私说明。");
    run(store->verify("246810", true));
    EXPECT_EQ(message(), "登录服务暂未开放，请稍后重新检查。");
    startSignedOut();
    // Signed out and configured, but no challenge was requested yet, so even a well-formed code is
    // refused.
    run(store->verify("246810", true));
    EXPECT_EQ(message(), kCodeText);
    requestChallenge();
    // Five digits, seven digits, full-width digits, a trailing newline and a leading space. The
    // challenge survives each refusal, so the user can correct the input without asking for a new
    // code.
    for (const std::string code : {"24681", "2468100", "２４６８１０", "246810\n", " 246810"}) {
        SCOPED_TRACE(code);
        run(store->verify(code, true));
        EXPECT_EQ(message(), kCodeText);
        EXPECT_TRUE(store->challenge().has_value());
    }
    // The challenge expires at 300 and the clock now stands exactly there, which counts as
    // expired. It is refused locally but not removed.
    clock->advance(300);
    run(store->verify("246810", true));
    EXPECT_EQ(message(), kCodeText);
    EXPECT_TRUE(store->challenge().has_value());
    EXPECT_EQ(service->countOf("verify"), 0u);
}

// A wrong code leaves the challenge usable for another attempt. Once the server has accepted the
// code the challenge is spent, so a failure after that point clears it.
TEST_F(SmsSignInTest, RefusedCodeKeepsTheChallengeAndFailedAcceptanceSignsOut) {
    startSignedOut();
    requestChallenge();
    run(store->verify("246810", true));
    fail("verify", AuthClientError::rejected("CODE_INVALID", std::nullopt));
    EXPECT_EQ(message(), "登录验证未通过或会话已失效，请重新登录。");
    EXPECT_TRUE(store->challenge().has_value());
    EXPECT_EQ(store->state(), State::signedOut());

    // The history verifier now throws. Acceptance ends there, without a bind reply, and no
    // credential may remain in the keychain.
    verifier->mode = SwitchableVerifier::Mode::failing;
    run(store->verify("246810", true));
    reply("verify", envelope());
    EXPECT_EQ(message(), kHistoryText);
    EXPECT_FALSE(store->challenge().has_value());
    EXPECT_FALSE(storedCredential().has_value());
}

// The first verify is left unanswered to keep the store busy; settle() in TearDown fails it so
// that its task does not stay suspended.
TEST_F(SmsSignInTest, VerifyWhileBusyDoesNothing) {
    startSignedOut();
    requestChallenge();
    run(store->verify("246810", true));
    const int before = changes;
    run(store->verify("246810", true));
    run(store->requestCode(kPhone, true));
    EXPECT_EQ(changes, before);
    EXPECT_EQ(service->countOf("verify"), 1u);
}

}  // namespace
}  // namespace vorli::test
