/*
 * Drives AuthenticationStore through the life of a session: profile validation, refresh at expiry,
 * and logout with its server-side revocation. Tests that need a session start with
 * signInByRestore(), which already uses up one refresh, one bind and one webSession call, so later
 * counts begin from there. Requests wait in the fake service until a test answers or fails them by
 * name, which lets a test look at the store while an operation is still in flight. Time moves when
 * a test advances the manual clock, and drain() then runs whatever the due timer queued.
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
using platform::http::HttpError;
using platform::http::HttpErrorKind;

constexpr const char* kUnconfirmedText = "已退出本机；服务端撤销未确认，请联网后重试会话管理。";

using SessionTest = AuthenticationStoreTest;

// Tries the three states in which validation must stay silent: before restore, while the
// configuration request is out, and signed out after it is answered.
TEST_F(SessionTest, ValidationIsSkippedUnlessSignedInAndIdle) {
    run(store->validateSession());
    EXPECT_TRUE(service->calls().empty());
    run(store->restore());
    run(store->validateSession());
    EXPECT_EQ(service->waitingOperations(), std::vector<std::string>{"configuration"});
    reply("configuration", developmentConfiguration());
    run(store->validateSession());
    EXPECT_EQ(service->countOf("profile"), 0u);
}

// The envelope expires at 3600 and the profile at 7200. A timer left on the envelope's expiry
// would fire at the first advance, so the unchanged counts there show that the profile's expiry
// replaced it.
TEST_F(SessionTest, ProfileCheckKeepsThePortalAndRearmsTheTimer) {
    signInByRestore(3600);
    const auto portalId = store->portalSession()->id();
    const auto boundary = store->sessionBoundary();
    run(store->validateSession());
    EXPECT_TRUE(store->isBusy());
    EXPECT_EQ(service->callsTo("profile")[0].arguments, (std::vector<std::string>{"access-1", deviceId}));
    reply("profile", profile("user-1", 7200, "139****2222"));
    EXPECT_EQ(store->state(), State::authenticated({"user-1", "139****2222"}));
    EXPECT_EQ(store->portalSession()->id(), portalId);
    EXPECT_EQ(store->sessionBoundary(), boundary);
    EXPECT_FALSE(store->isBusy());
    // Re-armed for the profile's expiry, not the envelope's.
    clock->advance(3600);
    drain();
    EXPECT_EQ(service->countOf("profile"), 1u);
    clock->advance(3600);
    drain();
    // The sign-in made the first refresh; the second is the one the timer starts at 7200.
    EXPECT_EQ(service->countOf("refresh"), 2u);
}

// One answer names another account. The other expires at offset 0, which is the clock's present
// moment, so it is already expired on arrival.
TEST_F(SessionTest, UnusableProfilesSignOut) {
    for (const auto& answer : {profile("user-2"), profile("user-1", 0)}) {
        signInByRestore();
        run(store->validateSession());
        reply("profile", answer);
        EXPECT_EQ(store->state(), State::signedOut());
        EXPECT_EQ(message(), kInvalidResponseText);
        EXPECT_FALSE(store->portalSession().has_value());
        // Fails whatever the sign-out left waiting, so the next round's replies cannot land on a
        // request from this one.
        settle();
    }
}

TEST_F(SessionTest, ExpiredSessionRefreshesShowingCheckingAndKeepsThePortal) {
    signInByRestore(600);
    const auto portalId = store->portalSession()->id();
    const auto boundary = store->sessionBoundary();
    // Exactly at the expiry counts as expired.
    clock->advance(600);
    drain();
    ASSERT_EQ(service->waitingOperations(), std::vector<std::string>{"refresh"});
    EXPECT_EQ(store->state(), State::checking());
    // The sign-in replaced the seeded "refresh-0" with "refresh-1" from its envelope, and the
    // refresh has to send the replacement.
    EXPECT_EQ(service->callsTo("refresh").back().arguments, (std::vector<std::string>{"refresh-1", deviceId}));
    reply("refresh", envelope("user-1", 4000, "access-2", "refresh-2"));
    reply("bind");
    // Still the sign-in's single web session: a refresh for the same user binds the device again
    // but keeps the existing portal.
    EXPECT_EQ(service->countOf("webSession"), 1u);
    EXPECT_EQ(store->state(), State::authenticated({"user-1", "138****0000"}));
    EXPECT_EQ(store->portalSession()->id(), portalId);
    EXPECT_EQ(store->sessionBoundary(), boundary);
    EXPECT_EQ(storedCredential()->refreshToken, "refresh-2");
    // The new token is the one used next.
    run(store->validateSession());
    EXPECT_EQ(service->callsTo("profile").back().arguments[0], "access-2");
}

// The user is compared before acceptance goes on, so the sign-out is complete without a bind
// reply.
TEST_F(SessionTest, RefreshForAnotherUserIsRefusedAndRevoked) {
    signInByRestore(600);
    clock->advance(600);
    drain();
    reply("refresh", envelope("user-2", 4000, "access-x", "refresh-x"));
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_EQ(message(), kInvalidResponseText);
    EXPECT_FALSE(storedCredential().has_value());
    ASSERT_EQ(service->countOf("logout"), 1u);
    // The tokens revoked are those of the refused envelope, not the old session's "access-1" and
    // "refresh-1". Otherwise the session just issued for the other user would stay open on the
    // server.
    EXPECT_EQ(service->callsTo("logout")[0].arguments, (std::vector<std::string>{"access-x", "refresh-x", deviceId}));
}

TEST_F(SessionTest, RefreshWithAnotherReceiptIsRefusedAndDropsThePortal) {
    signInByRestore(600);
    // Switched after the sign-in, so the session holds a genuine receipt and the refresh gets one
    // with a different device fingerprint. User and tokens are in order; the receipt alone causes
    // the refusal.
    verifier->mode = SwitchableVerifier::Mode::otherDevice;
    clock->advance(600);
    drain();
    reply("refresh", envelope("user-1", 4000, "access-2", "refresh-2"));
    reply("bind");
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_EQ(message(), kHistoryText);
    EXPECT_FALSE(store->portalSession().has_value());
    EXPECT_FALSE(storedCredential().has_value());
}

TEST_F(SessionTest, RefreshWithoutAStoredCredentialSignsOut) {
    signInByRestore(600);
    // Removes the credential behind the store's back. When the session expires there is no refresh
    // token to send, and the store signs out without waiting for a reply.
    credentials->clearRefreshCredential();
    clock->advance(600);
    drain();
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_EQ(message(), kInvalidResponseText);
}

// A transport failure says nothing about the token, so the credential stays for a later restore. A
// rejection with UNAUTHENTICATED, in the second half, means the server no longer accepts the
// session, and the credential is erased.
TEST_F(SessionTest, ActivationOfflineSignsOutButKeepsTheCredential) {
    signInByRestore();
    run(store->validateSession());
    fail("profile", HttpError(HttpErrorKind::notConnectedToInternet, "offline"));
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_EQ(message(), kGenericText);
    EXPECT_EQ(storedCredential()->refreshToken, "refresh-1");

    signInByRestore();
    run(store->validateSession());
    fail("profile", AuthClientError::rejected("UNAUTHENTICATED", std::nullopt));
    EXPECT_FALSE(storedCredential().has_value());
}

// The timer is due at 600 and the validation starts at 500, so the timer fires into a busy store
// and is spent. Unless the validation's answer armed a new one, the session would run past its
// expiry unnoticed. The profile's 1200 is reached by the last advance of 600.
TEST_F(SessionTest, ExpiryTimerFiringDuringAValidationDoesNothingAndTheValidationRearms) {
    signInByRestore(600);
    clock->advance(500);
    run(store->validateSession());
    ASSERT_EQ(service->waiting("profile"), 1u);
    // The timer fires while the profile request is out: the store is busy, nothing starts.
    clock->advance(100);
    drain();
    EXPECT_EQ(service->waiting(), 1u);
    EXPECT_EQ(clock->pendingTimers(), 0u);
    reply("profile", profile("user-1", 1200));
    EXPECT_EQ(clock->pendingTimers(), 1u);
    clock->advance(600);
    drain();
    EXPECT_EQ(service->countOf("refresh"), 2u);
}

TEST_F(SessionTest, LogoutDuringAValidationDropsItsResult) {
    signInByRestore(600);
    clock->advance(600);
    drain();
    ASSERT_EQ(store->state(), State::checking());
    // The refresh is still unanswered here. Logout does not wait for it: state and busy flag are
    // settled at once, and the refresh reply arrives later for an operation that has ended.
    run(store->logout());
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_FALSE(store->isBusy());
    reply("logout");
    reply("refresh", envelope("user-1", 4000, "access-2", "refresh-2"));
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_FALSE(store->isBusy());
    EXPECT_FALSE(store->message().has_value());
    // The late envelope is revoked, not accepted.
    EXPECT_EQ(service->callsTo("logout").back().arguments[0], "access-2");
    EXPECT_FALSE(storedCredential().has_value());
}

// The checks before reply("logout") run while the revocation is still waiting, which proves that
// portal, credential and pending authorization are cleared without the server's answer.
TEST_F(SessionTest, LogoutClearsLocallyFirstThenRevokes) {
    signInByRestore();
    putPending();
    run(store->logout());
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_FALSE(store->portalSession().has_value());
    EXPECT_FALSE(storedCredential().has_value());
    EXPECT_FALSE(storedPending().has_value());
    // The cancel text of the pending authorization does not survive.
    EXPECT_FALSE(store->message().has_value());
    ASSERT_EQ(service->waiting("logout"), 1u);
    EXPECT_EQ(service->callsTo("logout")[0].arguments, (std::vector<std::string>{"access-1", "refresh-1", deviceId}));
    reply("logout");
    EXPECT_FALSE(store->message().has_value());
    // The session's expiry timer must go with it, or it would later start a refresh for a
    // signed-out store.
    EXPECT_EQ(clock->pendingTimers(), 0u);
    // The device keeps its identifier for the next sign-in.
    EXPECT_EQ(credentials->deviceIdentifier(), deviceId);

    // A second logout finds nothing to revoke.
    run(store->logout());
    EXPECT_EQ(service->countOf("logout"), 1u);
}

// A rejection saying the session is already unauthenticated means there is nothing left to revoke,
// so it stays silent. Other failures leave the revocation unconfirmed, and the user is told.
TEST_F(SessionTest, RevocationFailuresShowTheLogoutTextUnlessAlreadyRevoked) {
    struct Case {
        const char* name;
        std::function<void(FakeAuthService&)> fail;
        bool shows;
    };
    // Codes are matched by exact spelling: "UNAUTHENTICATED" and "unauthorized" are silent, while
    // "Unauthorized" counts as an ordinary failure.
    const std::vector<Case> cases = {
        {"UNAUTHENTICATED", [](auto& s) { s.fail("logout", AuthClientError::rejected("UNAUTHENTICATED", std::nullopt)); }, false},
        {"unauthorized", [](auto& s) { s.fail("logout", AuthClientError::rejected("unauthorized", std::nullopt)); }, false},
        {"Unauthorized", [](auto& s) { s.fail("logout", AuthClientError::rejected("Unauthorized", std::nullopt)); }, true},
        {"time-out", [](auto& s) { s.fail("logout", HttpError(HttpErrorKind::timedOut, "slow")); }, true},
        {"5xx", [](auto& s) { s.fail("logout", AuthClientError(Kind::temporarilyUnavailable)); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        signInByRestore();
        run(store->logout());
        c.fail(*service);
        // The rows call the fake service directly instead of the fixture's fail(), so the main
        // actor has to be run here for the store to see the failure.
        drain();
        EXPECT_EQ(store->message().has_value(), c.shows);
        if (c.shows) {
            EXPECT_EQ(message(), kUnconfirmedText);
        }
        EXPECT_EQ(store->state(), State::signedOut());
    }
}

TEST_F(SessionTest, RevocationFailureAfterANewOperationBeganShowsNothing) {
    signInByRestore();
    run(store->logout());
    // Cancelling begins a new operation with its own message. The logout's late failure belongs to
    // the earlier one and must not overwrite that text.
    store->cancelAlipayLogin();
    fail("logout", HttpError(HttpErrorKind::timedOut, "slow"));
    EXPECT_EQ(message(), "已取消支付宝授权。");
}

TEST_F(SessionTest, UnreadableCredentialAtLogoutSendsNoRevocation) {
    signInByRestore();
    // Makes one keychain read fail, so logout cannot learn the refresh token and has nothing to
    // revoke with. The local sign-out must go through regardless.
    keychain->injectStatusOnce(platform::keychain::MemoryKeychain::Operation::copyMatching,
                               platform::keychain::errSecInteractionNotAllowed);
    run(store->logout());
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_EQ(service->countOf("logout"), 0u);
}

}  // namespace
}  // namespace vorli::test
