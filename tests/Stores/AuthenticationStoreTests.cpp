/*
 * Drives one AuthenticationStore through restore, acceptance of a session, logout, cancellation
 * and expiry, against a scripted service, a keychain in memory and a clock moved by hand. A
 * typical test saves a refresh credential, runs restore() and then answers the requests in the
 * order the store sends them: configuration, refresh, bind, webSession. Each answer lets the store
 * go on to the next request, so the replies cannot be reordered. Stopping between two answers is
 * how the tests inject failures, cancellations and logouts. Afterwards they compare the published
 * state and message with what is left in the keychain and which calls the service recorded.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "History/NativeHistoryBindingVerifier.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Data/Data.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Json/Json.h"
#include "Stores/AuthenticationStoreTestSupport.h"

namespace vorli::test {
namespace {

using State = AuthenticationStore::State;
using platform::http::HttpError;
using platform::http::HttpErrorKind;
using Kind = AuthClientError::Kind;

// What the observers saw: before each announced change a snapshot, so consecutive snapshots
// tell which property each announcement was for.
struct Snapshot {
    // Empty while there is no portal session. The id is kept as text, so replacing one session by
    // another also counts as a change.
    std::optional<std::string> portalId;
    // Only presence is recorded: one challenge replaced by another would not show up as a change.
    bool challenge;
    std::optional<std::string> message;
    std::string boundary;
    State state;
    bool busy;
    bool authorizing;
};

// Copies the values out, so a stored snapshot stays as it was when the store moves on. The values
// are matched to the fields by position and must follow their order in Snapshot.
Snapshot snapshot(const AuthenticationStore& store) {
    return {store.portalSession() ? std::optional(store.portalSession()->id().uuidString()) : std::nullopt,
            store.challenge().has_value(),
            store.message(),
            store.sessionBoundary().uuidString(),
            store.state(),
            store.isBusy(),
            store.isAuthorizingAlipay()};
}

// Names what changed between neighbouring snapshots. Because observers run before the change,
// change i is missing in before[i] and visible in before[i + 1]. With four snapshots, before[0]
// without and before[1] with a portal give "portalSession", and before[3] busy against an idle
// last gives "isBusy". An announcement that changed nothing adds no name, and no snapshots give an
// empty list.
std::vector<std::string> changedProperties(const std::vector<Snapshot>& before, const Snapshot& last) {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < before.size(); ++i) {
        const Snapshot& a = before[i];
        // The final announcement has no later snapshot to show its effect, so the caller passes
        // the state after everything has settled.
        const Snapshot& b = i + 1 < before.size() ? before[i + 1] : last;
        if (a.portalId != b.portalId) names.push_back("portalSession");
        if (a.challenge != b.challenge) names.push_back("challenge");
        if (a.message != b.message) names.push_back("message");
        if (a.boundary != b.boundary) names.push_back("sessionBoundary");
        if (!(a.state == b.state)) names.push_back("state");
        if (a.busy != b.busy) names.push_back("isBusy");
        if (a.authorizing != b.authorizing) names.push_back("isAuthorizingAlipay");
    }
    return names;
}

TEST_F(AuthenticationStoreTest, StartsCheckingWithNothingAndCreatingTouchesNothing) {
    // Counted before the second store exists, so keychain use by the fixture does not matter; only
    // the difference is checked.
    const int keychainCalls = keychain->calls(platform::keychain::MemoryKeychain::Operation::copyMatching) +
                              keychain->calls(platform::keychain::MemoryKeychain::Operation::add);
    // Built on the same fakes as the fixture's store, so a request, timer or keychain access made
    // during construction would show in their records.
    auto fresh = AuthenticationStore::make(service, credentials, alipay, pending, std::nullopt, verifier);
    EXPECT_EQ(fresh->state(), State::checking());
    EXPECT_FALSE(fresh->configuration() || fresh->challenge() || fresh->retryAt() || fresh->message() ||
                 fresh->portalSession());
    EXPECT_FALSE(fresh->isBusy());
    EXPECT_FALSE(fresh->isAuthorizingAlipay());
    // The boundary differs per store even before any session exists, so a value remembered from
    // one store does not match another.
    EXPECT_NE(fresh->sessionBoundary(), store->sessionBoundary());
    EXPECT_TRUE(service->calls().empty());
    EXPECT_TRUE(verifier->calls.empty());
    EXPECT_EQ(executor->pending(), 0u);
    EXPECT_EQ(clock->pendingTimers(), 0u);
    EXPECT_EQ(keychain->calls(platform::keychain::MemoryKeychain::Operation::copyMatching) +
                  keychain->calls(platform::keychain::MemoryKeychain::Operation::add),
              keychainCalls);
}

TEST_F(AuthenticationStoreTest, ProductionDefaultsReadOnlyTheInfoDictionary) {
    const auto before = keychain->calls(platform::keychain::MemoryKeychain::Operation::copyMatching);
    platform::bundle::installInfoDictionary(nlohmann::json{{"VORLIAlipayAppID", "2021004100000009"},
                                                           {"VORLIAuthBaseURL", "https://auth.vorli.test"}});
    EXPECT_EQ(AuthenticationStore::defaultExpectedAlipayAppId(), std::optional<std::string>("2021004100000009"));
    // Without arguments the store builds its own collaborators. An unchanged read count and an
    // empty executor show that doing so neither looks for a credential nor queues work.
    auto production = AuthenticationStore::make();
    EXPECT_EQ(production->state(), State::checking());
    EXPECT_EQ(keychain->calls(platform::keychain::MemoryKeychain::Operation::copyMatching), before);
    EXPECT_EQ(executor->pending(), 0u);

    // The same id as a number instead of a string is treated as absent; it is not converted.
    platform::bundle::installInfoDictionary(nlohmann::json{{"VORLIAlipayAppID", 2021004100000009}});
    EXPECT_EQ(AuthenticationStore::defaultExpectedAlipayAppId(), std::nullopt);
    // The dictionary is shared by the whole process, so it is removed again to keep it from
    // reaching other tests.
    platform::bundle::installInfoDictionary(std::nullopt);
}

TEST_F(AuthenticationStoreTest, StatesCompareByCaseAndUser) {
    EXPECT_EQ(State::checking(), State::checking());
    EXPECT_FALSE(State::checking() == State::signedOut());
    EXPECT_EQ(State::authenticated({"u", "1"}), State::authenticated({"u", "1"}));
    // A different second user field is enough to make two signed-in states unequal, so a changed
    // display number counts as a change of state.
    EXPECT_FALSE(State::authenticated({"u", "1"}) == State::authenticated({"u", "2"}));
    // Callers must check for null before using the user of a state that is not signed in.
    EXPECT_EQ(State::signedOut().user(), nullptr);
}

TEST_F(AuthenticationStoreTest, RestoreRefreshesAndAcceptsWithTheRealHistoryReceipt) {
    credentials->saveRefreshCredential({"refresh-0", deviceId});
    run(store->restore());
    EXPECT_TRUE(store->isBusy());
    // Nothing else is requested yet: the configuration decides whether the stored credential may
    // be used at all.
    EXPECT_EQ(service->waitingOperations(), std::vector<std::string>{"configuration"});
    reply("configuration", developmentConfiguration());
    EXPECT_EQ(store->configuration()->mode, "development");
    ASSERT_EQ(service->countOf("refresh"), 1u);
    EXPECT_EQ(service->callsTo("refresh")[0].arguments, (std::vector<std::string>{"refresh-0", deviceId}));

    reply("refresh", envelope());
    // Acceptance saved the new credential before binding the device.
    EXPECT_EQ(storedCredential()->refreshToken, "refresh-1");
    ASSERT_EQ(verifier->calls.size(), 1u);
    // The verifier gets the user id from the envelope and the store's own device id. It runs
    // before the credential is saved, as the test with a failing verifier shows.
    EXPECT_EQ(verifier->calls[0], std::make_pair(std::string("user-1"), deviceId));
    EXPECT_EQ(service->callsTo("bind")[0].arguments, (std::vector<std::string>{"access-1", deviceId}));
    reply("bind");
    EXPECT_EQ(service->callsTo("webSession")[0].arguments, (std::vector<std::string>{"access-1", deviceId}));

    // Taken just before the last answer, with the recorder attached right after it, so the
    // recorded changes belong to the final step alone.
    const auto boundary = store->sessionBoundary();
    const auto web = webSession(deviceId);
    std::vector<Snapshot> seen;
    auto recorder = store->subscribe([&] { seen.push_back(snapshot(*store)); });
    service->reply("webSession", web);
    drain();

    EXPECT_EQ(store->state(), State::authenticated({"user-1", "138****0000"}));
    ASSERT_TRUE(store->portalSession().has_value());
    const auto& portal = *store->portalSession();
    // The store publishes a session of its own, with a new id, the account and the history receipt
    // added; address, device and cookies come from the service's answer.
    EXPECT_NE(portal.id(), web.id());
    EXPECT_EQ(portal.url().string(), web.url().string());
    EXPECT_EQ(portal.deviceId(), deviceId);
    EXPECT_EQ(portal.cookies().size(), 2u);
    EXPECT_EQ(portal.accountId, "user-1");
    ASSERT_TRUE(portal.historyBinding.has_value());
    // Compares with a second, independent run of the real verifier, so its receipt for the same
    // user and device has to be repeatable.
    EXPECT_EQ(*portal.historyBinding, NativeHistoryBindingVerifier().verify("user-1", deviceId));
    EXPECT_TRUE(portal.historyBinding->encrypted());
    EXPECT_NE(store->sessionBoundary(), boundary);
    EXPECT_FALSE(store->isBusy());
    EXPECT_FALSE(store->message().has_value());
    // The portal session comes before the signed-in state; then the busy flag goes.
    EXPECT_EQ(changedProperties(seen, snapshot(*store)),
              (std::vector<std::string>{"portalSession", "sessionBoundary", "state", "isBusy"}));
    // The expiry timer sleeps on the clock.
    EXPECT_EQ(clock->pendingTimers(), 1u);
}

TEST_F(AuthenticationStoreTest, RestoreWhileBusyChangesNothing) {
    run(store->restore());
    const int before = changes;
    // The second call returns without an announcement and without a second configuration request;
    // the first restore stays in charge.
    run(store->restore());
    EXPECT_EQ(changes, before);
    EXPECT_EQ(service->countOf("configuration"), 1u);
}

TEST_F(AuthenticationStoreTest, RestoreOfflineSignsOutKeepingTheCredentialAndLaterRefreshes) {
    credentials->saveRefreshCredential({"refresh-0", deviceId});
    run(store->restore());
    // The failure comes before the credential has been sent anywhere, so it is kept and the next
    // restore can use it.
    fail("configuration", HttpError(HttpErrorKind::notConnectedToInternet, "offline"));
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_EQ(message(), kGenericText);
    EXPECT_FALSE(store->configuration().has_value());
    EXPECT_FALSE(store->isBusy());
    EXPECT_EQ(storedCredential()->refreshToken, "refresh-0");

    // The failed restore cleared the busy flag; otherwise this call would be ignored as a restore
    // during a restore.
    run(store->restore());
    reply("configuration", developmentConfiguration());
    reply("refresh", envelope());
    finishAcceptance();
    EXPECT_TRUE(store->state().isAuthenticated());
}

// The observer hears of a restore only when it renews a stored session, which may end in the
// portal, before the refresh goes out; and again only when that restore ends without a session.
TEST_F(AuthenticationStoreTest, TheRestoreObserverHearsOfARenewedSessionAndOfItsEndWithoutOne) {
    std::vector<std::string> notices;
    struct Row {
        const char* name;
        bool stored;
        std::function<void()> answer;
        // The expected notices in order. Each carries the number of refresh requests at that
        // moment: 0 proves the notice came before the request, 1 that it came after it.
        std::vector<std::string> heard;
        bool signedIn;
    };
    const std::vector<Row> rows = {
        {"nothing stored", false, [] {}, {}, false},
        {"renewed", true, [&] {
             reply("refresh", envelope());
             finishAcceptance();
         },
         {"under way after 0 refresh requests"}, true},
        {"refused",
         true,
         [&] { fail("refresh", AuthClientError::rejected("UNAUTHENTICATED", std::nullopt)); },
         {"under way after 0 refresh requests", "ended without a session after 1 refresh requests"},
         false},
        {"offline", true,
         [&] { fail("refresh", HttpError(HttpErrorKind::notConnectedToInternet, "offline")); },
         {"under way after 0 refresh requests", "ended without a session after 1 refresh requests"}, false},
    };
    // The expected texts count refresh requests from zero, so each row gets a newly made store.
    // The old subscription is cancelled first and the change counter attached again.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        subscription.cancel();
        releaseStore();
        makeStore();
        subscription = store->subscribe([this] { ++changes; });
        store->setSessionRestoreObserver([&](bool underWay) {
            notices.push_back(std::string(underWay ? "under way" : "ended without a session") + " after " +
                              std::to_string(service->countOf("refresh")) + " refresh requests");
        });
        notices.clear();
        if (row.stored) credentials->saveRefreshCredential({"refresh-0", deviceId});
        run(store->restore());
        // The configuration is requested even with nothing stored. In that row the restore ends
        // here, without any notice.
        reply("configuration", developmentConfiguration());
        row.answer();
        EXPECT_EQ(notices, row.heard);
        EXPECT_EQ(store->state().isAuthenticated(), row.signedIn);
        EXPECT_FALSE(store->isBusy());
    }
}

struct FailureCase {
    const char* name;
    std::function<void(FakeAuthService&)> fail;
    std::string text;
    // True for errors that say nothing about the credential itself, so that a later restore can
    // try it again.
    bool keepsCredential;
};

TEST_F(AuthenticationStoreTest, SessionFailuresKeepTheCredentialOnlyForTransientErrors) {
    // The code is captured by value because the returned function runs long after this call has
    // ended.
    auto refusal = [](std::string code) {
        return [code](FakeAuthService& s) { s.fail("refresh", AuthClientError::rejected(code, std::nullopt)); };
    };
    auto transport = [](HttpErrorKind kind) {
        return [kind](FakeAuthService& s) { s.fail("refresh", HttpError(kind, "transport")); };
    };
    const std::string rejectedText = "登录验证未通过或会话已失效，请重新登录。";
    // The service's code is matched exactly: "RATE_LIMITED" keeps the credential while
    // "rate_limited" deletes it, although both show the same text. Among the transport errors, a
    // TLS failure and a cancellation are not counted as transient and cost the credential.
    const std::vector<FailureCase> cases = {
        {"5xx", [](FakeAuthService& s) { s.fail("refresh", AuthClientError(Kind::temporarilyUnavailable)); },
         "网络或登录服务暂时不可用，请稍后重新检查。", true},
        {"rate limited", refusal("RATE_LIMITED"), rejectedText, true},
        {"rate limited, lower case", refusal("rate_limited"), rejectedText, false},
        {"unauthenticated", refusal("UNAUTHENTICATED"), rejectedText, false},
        {"auth error", refusal("AUTH_ERROR"), rejectedText, false},
        {"timed out", transport(HttpErrorKind::timedOut), kGenericText, true},
        {"offline", transport(HttpErrorKind::notConnectedToInternet), kGenericText, true},
        {"connection lost", transport(HttpErrorKind::networkConnectionLost), kGenericText, true},
        {"cannot connect", transport(HttpErrorKind::cannotConnectToHost), kGenericText, true},
        {"cannot find host", transport(HttpErrorKind::cannotFindHost), kGenericText, true},
        {"TLS failure", transport(HttpErrorKind::secureConnectionFailed), kGenericText, false},
        {"cancelled", transport(HttpErrorKind::cancelled), kGenericText, false},
        {"decoding", [](FakeAuthService& s) { s.fail("refresh", platform::json::JsonError("bad")); }, kGenericText, false},
    };
    for (const auto& failure : cases) {
        SCOPED_TRACE(failure.name);
        // Saved again for every row, since the row before may have deleted it.
        credentials->saveRefreshCredential({"refresh-0", deviceId});
        run(store->restore());
        reply("configuration", developmentConfiguration());
        failure.fail(*service);
        drain();
        EXPECT_EQ(store->state(), State::signedOut());
        EXPECT_EQ(message(), failure.text);
        EXPECT_EQ(storedCredential().has_value(), failure.keepsCredential);
        // Also a condition for the next row: the same store is reused, and a busy one would ignore
        // restore().
        EXPECT_FALSE(store->isBusy());
    }
}

TEST_F(AuthenticationStoreTest, RestoreWithoutARouteDeletesPendingRecordAndCredential) {
    credentials->saveRefreshCredential({"refresh-0", deviceId});
    putPending();
    run(store->restore());
    reply("configuration", closedConfiguration());
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_EQ(message(), "登录服务尚未启用，请稍后重新检查。");
    ASSERT_TRUE(store->configuration().has_value());
    // The enabled SMS flag alone does not open a way to sign in: the store still reports the
    // service as not enabled, and it keeps the configuration published.
    EXPECT_TRUE(store->configuration()->smsEnabled);
    EXPECT_FALSE(storedCredential().has_value());
    EXPECT_FALSE(storedPending().has_value());
    // Both records are deleted locally; the credential is not tried first.
    EXPECT_EQ(service->countOf("refresh"), 0u);
}

// A live payment attempt takes precedence over the stored credential: no refresh is sent, yet the
// credential stays. The attempt waits without the busy flag, so the user can still act.
TEST_F(AuthenticationStoreTest, RestoreResumesALivePaymentAuthorization) {
    credentials->saveRefreshCredential({"refresh-0", deviceId});
    putPending(600);
    run(store->restore());
    reply("configuration", alipayConfiguration());
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_TRUE(store->isAuthorizingAlipay());
    EXPECT_FALSE(store->isBusy());
    EXPECT_EQ(message(), "请完成支付宝授权；也可以取消后重新发起。");
    EXPECT_EQ(service->countOf("refresh"), 0u);
    EXPECT_TRUE(storedPending().has_value());
    EXPECT_EQ(storedCredential()->refreshToken, "refresh-0");
    // Resuming only waits for the result of the earlier attempt; it does not open the
    // authorization a second time.
    EXPECT_TRUE(alipay->authorizations().empty());

    // The timeout sleeps at most 330 s, though the record lives 600 s.
    clock->advance(329);
    drain();
    EXPECT_TRUE(store->isAuthorizingAlipay());
    clock->advance(1);
    drain();
    EXPECT_FALSE(store->isAuthorizingAlipay());
    EXPECT_EQ(message(), "支付宝授权已超时，请重新发起登录。");
    EXPECT_FALSE(storedPending().has_value());
}

TEST_F(AuthenticationStoreTest, RestoreDeletesAPendingRecordThatCannotBeUsedAndRefreshes) {
    struct Case {
        const char* name;
        // Seconds from now. Zero already counts as expired.
        double expiresIn;
        bool otherDevice;
        AuthConfiguration configuration;
    };
    // Each row spoils one condition and leaves the others good, so each of them is shown to be
    // enough for deleting the record.
    const std::vector<Case> cases = {
        {"expired", 0, false, alipayConfiguration()},
        {"other device", 300, true, alipayConfiguration()},
        {"development configuration", 300, false, developmentConfiguration()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        credentials->saveRefreshCredential({"refresh-0", deviceId});
        putPending(c.expiresIn, c.otherDevice ? std::optional<std::string>("OTHER-DEVICE") : std::nullopt);
        // The service is shared by the rows and its count keeps growing, so each row compares with
        // its own starting value.
        const auto refreshes = service->countOf("refresh");
        run(store->restore());
        reply("configuration", c.configuration);
        EXPECT_FALSE(storedPending().has_value());
        EXPECT_FALSE(store->isAuthorizingAlipay());
        EXPECT_EQ(service->countOf("refresh"), refreshes + 1);
        // Ends the restore with a transient error, which leaves the store idle and signed out for
        // the next row.
        fail("refresh", AuthClientError(Kind::temporarilyUnavailable));
    }
}

TEST_F(AuthenticationStoreTest, UndecodablePendingRecordIsDeletedInsteadOfFailingEveryStart) {
    credentials->saveRefreshCredential({"refresh-0", deviceId});
    // Written straight to the keychain, past the store's own saving, to get valid JSON that does
    // not decode as a pending record.
    ASSERT_EQ(platform::keychain::shared().add({KeychainCredentialStore::kDefaultService, "alipay-pending"},
                                               platform::dataFromString("{\"attemptId\": 7}"),
                                               platform::keychain::Accessibility::whenUnlockedThisDeviceOnly),
              platform::keychain::errSecSuccess);
    run(store->restore());
    reply("configuration", alipayConfiguration());
    // Looks at the raw item, so the check does not depend on decoding it.
    EXPECT_FALSE(keychain->item(KeychainCredentialStore::kDefaultService, "alipay-pending").has_value());
    reply("refresh", envelope());
    finishAcceptance();
    EXPECT_TRUE(store->state().isAuthenticated());
    EXPECT_EQ(storedCredential()->refreshToken, "refresh-1");
}

// A credential belongs to the device it was saved for. A different device id makes it useless
// here, so it is deleted before any refresh and without telling the user of a failure.
TEST_F(AuthenticationStoreTest, CredentialOfAnotherDeviceIsDeletedWithoutARefresh) {
    credentials->saveRefreshCredential({"refresh-0", "OTHER-DEVICE"});
    run(store->restore());
    reply("configuration", developmentConfiguration());
    EXPECT_EQ(service->countOf("refresh"), 0u);
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_FALSE(store->message().has_value());
    EXPECT_FALSE(storedCredential().has_value());
    EXPECT_FALSE(store->isBusy());
}

TEST_F(AuthenticationStoreTest, ClearingWithTheKeychainRefusingTheDeletionShowsTheKeychainText) {
    credentials->saveRefreshCredential({"refresh-0", "OTHER-DEVICE"});
    // Names the keychain entry whose deletion is refused. Clearing still goes through to the
    // signed-out state, and the keychain text takes the place of the message about the closed
    // service.
    failingDeletion = "refresh";
    run(store->restore());
    reply("configuration", closedConfiguration());
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_FALSE(store->portalSession().has_value());
    EXPECT_EQ(message(), kKeychainText);
}

TEST_F(AuthenticationStoreTest, UnusableEnvelopesAreRefusedRevokedAndTheCredentialDeleted) {
    struct Case {
        const char* name;
        AuthEnvelope envelope;
        // Whether a logout request is expected. With either token empty nothing is revoked; a
        // missing user id or a lifetime of zero leaves both tokens usable for it.
        bool revoked;
    };
    const std::vector<Case> cases = {
        {"empty access token", envelope("user-1", 3600, "", "refresh-1"), false},
        {"empty refresh token", envelope("user-1", 3600, "access-1", ""), false},
        {"empty user id", envelope("", 3600), true},
        {"expires now", envelope("user-1", 0), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        credentials->saveRefreshCredential({"refresh-0", deviceId});
        const auto revocations = service->countOf("logout");
        run(store->restore());
        reply("configuration", developmentConfiguration());
        reply("refresh", c.envelope);
        EXPECT_EQ(store->state(), State::signedOut());
        EXPECT_EQ(message(), kInvalidResponseText);
        // A refused envelope costs the old credential too, so the next start does not repeat the
        // same refresh.
        EXPECT_FALSE(storedCredential().has_value());
        EXPECT_EQ(service->countOf("bind"), 0u);
        EXPECT_EQ(service->countOf("logout"), revocations + (c.revoked ? 1 : 0));
        settle();
    }
}

// Verification stands before saving and binding, so a failure here leaves neither a new credential
// nor a bound device behind.
TEST_F(AuthenticationStoreTest, HistoryThatCannotBeBoundRefusesTheSignIn) {
    verifier->mode = SwitchableVerifier::Mode::failing;
    credentials->saveRefreshCredential({"refresh-0", deviceId});
    run(store->restore());
    reply("configuration", developmentConfiguration());
    reply("refresh", envelope());
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_EQ(message(), kHistoryText);
    // The envelope's credential was never saved, and the old one is gone.
    EXPECT_FALSE(storedCredential().has_value());
    EXPECT_EQ(service->countOf("bind"), 0u);
    // The refused envelope is revoked at the service with its own tokens.
    ASSERT_EQ(service->countOf("logout"), 1u);
    EXPECT_EQ(service->callsTo("logout")[0].arguments, (std::vector<std::string>{"access-1", "refresh-1", deviceId}));
}

// The new credential is saved before the bind request, so a timeout finds refresh-1 in the
// keychain. A timeout is transient and keeps it, and nothing is revoked, since that would spoil
// the token just kept.
TEST_F(AuthenticationStoreTest, BindingFailureAfterSavingKeepsTheNewCredentialOnATimeOut) {
    credentials->saveRefreshCredential({"refresh-0", deviceId});
    run(store->restore());
    reply("configuration", developmentConfiguration());
    reply("refresh", envelope());
    fail("bind", HttpError(HttpErrorKind::timedOut, "slow"));
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_EQ(message(), kGenericText);
    EXPECT_EQ(storedCredential()->refreshToken, "refresh-1");
    EXPECT_EQ(service->countOf("logout"), 0u);
}

TEST_F(AuthenticationStoreTest, ReplacedGenerationDropsTheConfigurationAndRevokesTheEnvelope) {
    // Cancelled during the configuration request: the answer is dropped.
    run(store->restore());
    // No payment attempt is running here: the call also abandons whatever the store is doing, and
    // answers to the abandoned work no longer count.
    store->cancelAlipayLogin();
    EXPECT_FALSE(store->isBusy());
    const int afterCancel = changes;
    reply("configuration", developmentConfiguration());
    EXPECT_FALSE(store->configuration().has_value());
    // An unchanged count shows that the late answer was not even announced, beyond leaving the
    // values alone.
    EXPECT_EQ(changes, afterCancel);
    EXPECT_EQ(service->countOf("refresh"), 0u);

    // Logged out during the refresh: the envelope is revoked with its own tokens and the
    // store's device id, and nothing is published.
    credentials->saveRefreshCredential({"refresh-0", deviceId});
    run(store->restore());
    reply("configuration", developmentConfiguration());
    // The store holds no access token yet, so this logout sends no request itself. The single one
    // counted below comes from the envelope that arrives too late.
    run(store->logout());
    EXPECT_FALSE(store->isBusy());
    const int afterLogout = changes;
    reply("refresh", envelope("user-1", 3600, "access-9", "refresh-9"));
    EXPECT_EQ(changes, afterLogout);
    EXPECT_EQ(store->state(), State::signedOut());
    ASSERT_EQ(service->countOf("logout"), 1u);
    EXPECT_EQ(service->callsTo("logout")[0].arguments, (std::vector<std::string>{"access-9", "refresh-9", deviceId}));
    // The late envelope is dropped before the history of its user is touched.
    EXPECT_TRUE(verifier->calls.empty());
}

TEST_F(AuthenticationStoreTest, SupersededAfterBindingOrWebSessionRevokesAndKeepsTheSavedCredential) {
    // The step becomes part of the tokens, as in "access-bind", so a revocation can be traced to
    // its own row.
    for (const std::string step : {"bind", "webSession"}) {
        SCOPED_TRACE(step);
        credentials->saveRefreshCredential({"refresh-0", deviceId});
        run(store->restore());
        reply("configuration", developmentConfiguration());
        reply("refresh", envelope("user-1", 3600, "access-" + step, "refresh-" + step));
        if (step == "webSession") reply("bind");
        // Cancels while the request named by step is unanswered; the answer then arrives for work
        // that has been given up.
        store->cancelAlipayLogin();
        if (step == "bind") {
            reply("bind");
        } else {
            reply("webSession", webSession(deviceId));
        }
        EXPECT_FALSE(store->portalSession().has_value());
        EXPECT_FALSE(store->state().isAuthenticated());
        // Saving came before both steps, so the cancellation does not take the credential back
        // even though the access token is revoked.
        EXPECT_EQ(storedCredential()->refreshToken, "refresh-" + step);
        const auto revocations = service->callsTo("logout");
        ASSERT_FALSE(revocations.empty());
        // Revocations add up over the rows, so the newest one is the one to check.
        EXPECT_EQ(revocations.back().arguments[0], "access-" + step);
        settle();
    }
}

TEST_F(AuthenticationStoreTest, CancellingWithTheKeychainRefusingStillClearsTheFlags) {
    putPending();
    run(store->restore());
    reply("configuration", alipayConfiguration());
    ASSERT_TRUE(store->isAuthorizingAlipay());
    // Set only after the restore, so that the cancellation is the one to meet the refusal. Were
    // the timeout still armed, the 400 seconds below would pass its limit of 330 and replace the
    // keychain text.
    failingDeletion = "alipay-pending";
    store->cancelAlipayLogin();
    EXPECT_FALSE(store->isAuthorizingAlipay());
    EXPECT_FALSE(store->isBusy());
    EXPECT_EQ(message(), kKeychainText);
    // The timeout was withdrawn with the attempt.
    clock->advance(400);
    drain();
    EXPECT_EQ(message(), kKeychainText);
}

TEST_F(AuthenticationStoreTest, ExpiryTimerSleepsAtMostADayThenValidatesAndRearms) {
    // Three days are 259200 seconds, but the timer sleeps no more than 86400. It is still asleep
    // after 86399 and wakes one second later.
    signInByRestore(3 * 86400);
    clock->advance(86399);
    drain();
    EXPECT_EQ(service->countOf("profile"), 0u);
    clock->advance(1);
    drain();
    // Two days of the session are left at this point, so the store asks for the profile instead of
    // refreshing.
    ASSERT_EQ(service->countOf("profile"), 1u);
    // The answer brings a new lifetime and a new display number. Five days are again cut to one,
    // so the next check comes 86400 seconds later.
    reply("profile", profile("user-1", 5 * 86400, "139****1111"));
    EXPECT_EQ(store->state(), State::authenticated({"user-1", "139****1111"}));
    clock->advance(86400);
    drain();
    EXPECT_EQ(service->countOf("profile"), 2u);
}

TEST_F(AuthenticationStoreTest, LoggingOutCancelsTheExpiryTimer) {
    signInByRestore(600);
    run(store->logout());
    settle();
    // Goes past the 600 seconds of the session, when a timer left behind would have started a
    // check.
    clock->advance(700);
    drain();
    EXPECT_EQ(service->countOf("profile"), 0u);
    // This one request belongs to the sign-in itself.
    EXPECT_EQ(service->countOf("refresh"), 1u);
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(AuthenticationStoreTest, DestroyingTheStoreWhileTheAuthorizationTimeoutSleepsHasNoEffect) {
    putPending(300);
    run(store->restore());
    reply("configuration", alipayConfiguration());
    ASSERT_TRUE(store->isAuthorizingAlipay());
    ASSERT_EQ(clock->pendingTimers(), 1u);
    // Expires on reset only if the sleeping timeout holds no owning reference; one that did would
    // keep the store alive until it woke.
    std::weak_ptr<AuthenticationStore> weak = store;
    subscription.cancel();
    store.reset();
    EXPECT_TRUE(weak.expired());
    // Counted after the destruction and compared once the clock has passed the timeout, so any
    // request from leftover work would show.
    const auto calls = service->calls().size();
    drain();
    clock->advance(1000);
    drain();
    EXPECT_EQ(service->calls().size(), calls);
    // The timeout never ran, so it deleted nothing.
    EXPECT_TRUE(storedPending().has_value());
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(AuthenticationStoreTest, DestroyingTheStoreWhileTheExpiryTimerSleepsHasNoEffect) {
    signInByRestore(600);
    ASSERT_EQ(clock->pendingTimers(), 1u);
    subscription.cancel();
    store.reset();
    // Runs queued work first, then moves past the 600 seconds, so both a leftover task and a
    // leftover timer would be caught.
    drain();
    clock->advance(1000);
    drain();
    EXPECT_EQ(service->countOf("profile"), 0u);
    // The count still stands at the refresh made while signing in.
    EXPECT_EQ(service->countOf("refresh"), 1u);
}

TEST_F(AuthenticationStoreTest, DeletingAWaitingRecordAtRestoreEndsTheAttempt) {
    putPending(300);
    run(store->restore());
    reply("configuration", alipayConfiguration());
    ASSERT_TRUE(store->isAuthorizingAlipay());

    // The service now offers only the development route: the re-check deletes the record,
    // and the attempt ends with it.
    run(store->restore());
    reply("configuration", developmentConfiguration());
    EXPECT_FALSE(storedPending().has_value());
    EXPECT_FALSE(store->isAuthorizingAlipay());
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_FALSE(store->isBusy());

    // Its timeout no longer cancels whatever runs later: a validation's refresh in flight
    // would otherwise be superseded and leave the state "checking".
    credentials->saveRefreshCredential({"refresh-0", deviceId});
    run(store->restore());
    reply("configuration", developmentConfiguration());
    reply("refresh", envelope("user-1", 100));
    finishAcceptance();
    ASSERT_TRUE(store->state().isAuthenticated());
    // The session lived 100 seconds and has now run out, so the timer leads to a refresh where a
    // session with time left gets a profile request.
    clock->advance(100);
    drain();
    ASSERT_EQ(service->waitingOperations(), std::vector<std::string>{"refresh"});
    EXPECT_EQ(store->state(), State::checking());
    // 400 seconds have now passed since the attempt was resumed, well beyond its 300. A timeout
    // left behind would have fired in this span and abandoned the refresh.
    clock->advance(300);
    drain();
    EXPECT_TRUE(store->isBusy());
    reply("refresh", envelope("user-1", 3600, "access-2", "refresh-2"));
    // Renewing a running session ends with the bind answer; no web session has to be answered
    // before the state returns to signed in.
    reply("bind");
    EXPECT_EQ(store->state(), State::authenticated({"user-1", "138****0000"}));
    EXPECT_FALSE(store->isBusy());
}

}  // namespace
}  // namespace vorli::test
