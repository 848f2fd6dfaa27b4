/*
 * Takes a sign-in session from a stored credential or a fresh envelope to the published state, and
 * back to signed out on expiry or failure. restore() reads the configuration, then resumes a
 * waiting payment attempt or renews the stored credential. accept() turns an envelope into the
 * current session and arms the expiry timer, while handleSessionFailure() sorts errors and ends in
 * clearLocal(). generation_ ties the steps together: an operation notes it before suspending and
 * compares it afterwards, so replacing it makes running work drop its result. deviceId_ must be
 * set before an envelope can be accepted or revoked.
 */
#include "Stores/AuthenticationStore.h"

#include <stdexcept>
#include <utility>

#include "Authentication/AlipayAuthorizationClient.h"
#include "Authentication/AuthAPI.h"
#include "Authentication/KeychainCredentialStore.h"
#include "History/NativeHistoryBindingVerifier.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Json/Json.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/Sleep.h"
#include "Stores/AuthenticationStoreInternal.h"

namespace vorli {

using authstore::BusyScope;
using authstore::now;
using Kind = AuthClientError::Kind;
namespace runtime = platform::runtime;

namespace {

constexpr const char* kNoRouteText = "登录服务尚未启用，请稍后重新检查。";
constexpr const char* kResumeAlipayText = "请完成支付宝授权；也可以取消后重新发起。";
constexpr const char* kAlipayCancelledText = "已取消支付宝授权。";
constexpr const char* kAlipayTimedOutText = "支付宝授权已超时，请重新发起登录。";
constexpr const char* kGenericFailureText = "登录服务暂时不可用，请检查网络和服务配置后重试。";

// Revokes an envelope the store will never use, ignoring the outcome. Holds the service
// client, not the store: it changes nothing in the store.
runtime::Task<void> revokeEnvelope(std::shared_ptr<AuthServicing> api, std::string accessToken,
                                   StoredRefreshCredential credential) {
    // Service, token and credential arrive by value, since this task can outlive both the store
    // and the envelope they were taken from.
    try {
        co_await api->logout(std::move(accessToken), std::move(credential));
    } catch (...) {
    }
}

}  // namespace

// An absent value does not stop the store from being made; loginWithAlipay() is what refuses to
// start without an app id.
std::optional<std::string> AuthenticationStore::defaultExpectedAlipayAppId() {
    return platform::bundle::infoString("VORLIAlipayAppID");
}

std::shared_ptr<AuthenticationStore> AuthenticationStore::make(
    std::shared_ptr<AuthServicing> api, std::shared_ptr<AuthCredentialStoring> credentials,
    std::shared_ptr<AlipayAuthorizing> alipay, std::shared_ptr<AlipayPendingStoring> pendingAlipay,
    std::optional<std::string> expectedAlipayAppId, std::shared_ptr<NativeHistoryBindingVerifying> historyBindingVerifier) {
    // In parameter order, as the defaults of the store's own initializer would be made.
    if (!api) api = std::make_shared<AuthAPI>();
    if (!credentials) credentials = std::make_shared<KeychainCredentialStore>();
    if (!pendingAlipay) pendingAlipay = std::make_shared<KeychainCredentialStore>();
    if (!historyBindingVerifier) historyBindingVerifier = std::make_shared<NativeHistoryBindingVerifier>();
    // make_shared needs a public constructor; the private Passkey type keeps other callers from
    // using it. A null alipay is passed on as it is, because the constructor supplies that default
    // itself.
    return std::make_shared<AuthenticationStore>(Passkey{}, std::move(api), std::move(credentials), std::move(alipay),
                                                 std::move(pendingAlipay), std::move(expectedAlipayAppId),
                                                 std::move(historyBindingVerifier));
}

AuthenticationStore::AuthenticationStore(Passkey, std::shared_ptr<AuthServicing> api,
                                         std::shared_ptr<AuthCredentialStoring> credentials,
                                         std::shared_ptr<AlipayAuthorizing> alipay,
                                         std::shared_ptr<AlipayPendingStoring> pendingAlipay,
                                         std::optional<std::string> expectedAlipayAppId,
                                         std::shared_ptr<NativeHistoryBindingVerifying> historyBindingVerifier)
    : api_(std::move(api)),
      credentials_(std::move(credentials)),
      alipay_(alipay ? std::move(alipay) : std::make_shared<AlipayAuthorizationClient>()),
      pendingAlipay_(std::move(pendingAlipay)),
      expectedAlipayAppId_(std::move(expectedAlipayAppId)),
      historyBindingVerifier_(std::move(historyBindingVerifier)) {
    // alipay_ is not tested, as the initializer above has already replaced a null one.
    if (!api_ || !credentials_ || !pendingAlipay_ || !historyBindingVerifier_) {
        throw std::invalid_argument("the sign-in store needs every collaborator");
    }
}

AuthenticationStore::~AuthenticationStore() {
    // Cancelling ends the sleeps now; otherwise an abandoned timer could stay asleep for up to a
    // day before finding the store gone.
    if (expiryTask_) expiryTask_->cancel();
    if (authorizationTimeout_) authorizationTimeout_->cancel();
}

// MARK: restore

// Tells the observer that a restore of the stored session is under way for as long as it lives,
// and, as it ends (however it ends), whether it ended without a session.
class AuthenticationStore::SessionRestoreNotice {
public:
    explicit SessionRestoreNotice(AuthenticationStore& store) : store_(store) { tell(true); }
    SessionRestoreNotice(const SessionRestoreNotice&) = delete;
    SessionRestoreNotice& operator=(const SessionRestoreNotice&) = delete;
    ~SessionRestoreNotice() {
        // The outcome is read from the state, not passed in, so a throw and an accept() that
        // returned early for a replaced generation both report false. The notice lives inside
        // restore()'s try block, so this runs before the failure is handled.
        if (!store_.state().isAuthenticated()) tell(false);
    }

private:
    void tell(bool underWay) const noexcept {
        if (!store_.sessionRestoreObserver_) return;
        // tell() is noexcept and also runs from the destructor, so an exception escaping from the
        // observer would terminate the process.
        try {
            store_.sessionRestoreObserver_(underWay);
        } catch (...) {
            // A hint, never a reason for the restore to fail.
        }
    }

    // Stays valid because restore() declares its keepAlive before the notice and so releases it
    // later.
    AuthenticationStore& store_;
};

runtime::Task<void> AuthenticationStore::restore() {
    const auto keepAlive = shared_from_this();
    if (isBusy()) co_return;
    // Set before the first suspension, so a second restore() started meanwhile returns at the
    // check above.
    isBusy_ = true;
    Uuid token = generation_;
    BusyScope busy(isBusy_, generation_, token);

    std::exception_ptr failure;
    try {
        auto config = co_await api_->configuration();
        if (generation_ != token) co_return;
        configuration_ = config;
        // Kept in the store because accept(), discard() and revokeRefused() all read it; without
        // it the first refuses the envelope and the other two do nothing.
        deviceId_ = credentials_->deviceIdentifier();

        if (!config.allowsLogin()) {
            pendingAlipay_->clearAlipayLogin();
            if (endAlipayAttemptLocally()) token = generation_;
            // Login is switched off, so the stored credential is deleted along with the session in
            // memory.
            clearLocal(kNoRouteText, false);
            co_return;
        }

        std::optional<PendingAlipayLogin> pending;
        try {
            // Only a decoding error is absorbed here. Any other read failure reaches the outer
            // handler and is treated as a failed restore.
            pending = pendingAlipay_->readAlipayLogin();
        } catch (const platform::json::JsonError&) {
            // A record that no longer decodes can never complete; it is deleted below like
            // an expired one instead of failing every start.
            pending.reset();
        }
        // The record must be unexpired, made under this device id and still permitted by the
        // configuration. Resuming only waits for the payment app again: the stored refresh
        // credential is neither used nor deleted on this path.
        if (pending && pending->expiresAt > now() && pending->deviceId == *deviceId_ && config.allowsAlipayLogin()) {
            state_ = State::signedOut();
            isAuthorizingAlipay_ = true;
            message_ = std::string(kResumeAlipayText);
            scheduleAuthorizationTimeout(pending->expiresAt);
            co_return;
        }
        pendingAlipay_->clearAlipayLogin();
        // The call may have replaced the generation on this restore's own behalf. Without taking
        // the new one, accept() would mistake it for another operation's and revoke the envelope
        // just fetched.
        if (endAlipayAttemptLocally()) token = generation_;

        const auto credential = credentials_->readRefreshCredential();
        // A credential recorded under another device id counts as none and is deleted by the
        // clearLocal() below.
        if (credential && credential->deviceId == *deviceId_) {
            const SessionRestoreNotice notice(*this);
            auto envelope = co_await api_->refresh(*credential);
            co_await accept(std::move(envelope), token, true);
            co_return;
        }
        clearLocal(std::nullopt, false);
    } catch (...) {
        failure = std::current_exception();
    }
    // Once the generation has changed, the error belongs to a replaced operation and must not
    // clear what its successor has set up.
    if (failure && generation_ == token) handleSessionFailure(failure);
}

bool AuthenticationStore::endAlipayAttemptLocally() {
    // The record is gone, so the attempt that waited on it is over: its timeout must not
    // cancel whatever runs later, its flag must not refuse the next attempt, and a late
    // result of the payment app must find a new generation.
    if (!isAuthorizingAlipay() && !authorizationTimeout_) return false;
    if (authorizationTimeout_) {
        authorizationTimeout_->cancel();
        authorizationTimeout_.reset();
    }
    if (isAuthorizingAlipay()) isAuthorizingAlipay_ = false;
    // Results already on their way carry the old generation, so finishAlipay() ignores them. The
    // caller has to take the new value if it means to go on.
    generation_ = Uuid::random();
    return true;
}

// MARK: acceptance

runtime::Task<void> AuthenticationStore::accept(AuthEnvelope envelope, Uuid operation, bool newBoundary) {
    if (generation_ != operation) {
        co_await discard(std::move(envelope));
        co_return;
    }
    // An envelope is taken whole or not at all. An expiry equal to the current time already counts
    // as expired.
    if (!deviceId_ || envelope.accessToken.empty() || envelope.refreshToken.empty() || envelope.user.id.empty() ||
        !(envelope.session.expiresAt > now())) {
        revokeRefused(envelope);
        authstore::fail(Kind::invalidResponse);
    }
    const std::string deviceId = *deviceId_;

    std::optional<NativeHistoryBindingReceipt> receipt;
    try {
        // Checked before anything is stored, so an envelope without a history receipt never has
        // its refresh token written to the keychain. A verifier that throws is treated like one
        // that gives no receipt.
        receipt = historyBindingVerifier_->verify(envelope.user.id, deviceId);
    } catch (...) {
        receipt.reset();
    }
    if (!receipt) {
        revokeRefused(envelope);
        authstore::fail(Kind::nativeHistoryUnavailable);
    }

    // Stored before the next request: if bind() then fails for a passing reason,
    // handleSessionFailure() keeps the credential and a later restore can still renew the session.
    credentials_->saveRefreshCredential(StoredRefreshCredential{envelope.refreshToken, deviceId});
    co_await api_->bind(envelope.accessToken, deviceId);
    // Checked again after each suspension, since a logout, cancel or clear may have run in
    // between.
    if (generation_ != operation) {
        co_await discard(std::move(envelope));
        co_return;
    }

    // A new boundary gets a fresh portal session. Without one, the existing portal session stays
    // in use, so it must belong to the same account, device and history binding as the renewed
    // envelope.
    if (newBoundary) {
        auto web = co_await api_->webSession(envelope.accessToken, deviceId);
        if (generation_ != operation) {
            co_await discard(std::move(envelope));
            co_return;
        }
        portalSession_ = AuthPortalSession(web.url(), web.deviceId(), web.cookies(), envelope.user.id, receipt);
    } else {
        const auto& current = portalSession();
        if (!current || current->accountId != envelope.user.id || current->deviceId() != deviceId ||
            current->historyBinding != receipt) {
            revokeRefused(envelope);
            authstore::fail(Kind::nativeHistoryUnavailable);
        }
    }

    // Nothing suspends from here to the end, so no other main-actor work can see a half-accepted
    // session.
    accessToken_ = envelope.accessToken;
    expiresAt_ = envelope.session.expiresAt;
    challenge_ = std::nullopt;
    message_ = std::nullopt;
    if (newBoundary) sessionBoundary_ = Uuid::random();
    // Published after the token, expiry and portal session, so that code reacting to the
    // authenticated state finds them in place.
    state_ = State::authenticated(envelope.user);
    scheduleExpiry();
}

// Unlike revokeRefused(), this waits for the logout to finish. Its outcome is ignored, since the
// envelope was never going to be used.
runtime::Task<void> AuthenticationStore::discard(AuthEnvelope envelope) {
    if (!deviceId_) co_return;
    // Named, not a braced temporary inside the co_await: GCC 12 destroys such temporaries twice.
    StoredRefreshCredential credential{envelope.refreshToken, *deviceId_};
    try {
        co_await api_->logout(envelope.accessToken, std::move(credential));
    } catch (...) {
    }
}

void AuthenticationStore::revokeRefused(const AuthEnvelope& envelope) {
    // An envelope refused after it arrived would otherwise stay live at the service until it
    // expires, with nobody left on the device who could revoke it. Best effort, in the
    // background, so the refusal is reported at once.
    if (!deviceId_ || envelope.accessToken.empty() || envelope.refreshToken.empty()) return;
    // Only the service client is handed over, so the revocation can finish even if the store is
    // destroyed first.
    runtime::spawn(runtime::mainActor(), revokeEnvelope(api_, envelope.accessToken,
                                                        StoredRefreshCredential{envelope.refreshToken, *deviceId_}));
}

// MARK: clearing and failures

void AuthenticationStore::clearLocal(std::optional<std::string> message, bool preserveCredential) {
    // Replaced first, so every operation still suspended finds itself outdated when it resumes.
    generation_ = Uuid::random();
    if (expiryTask_) {
        expiryTask_->cancel();
        expiryTask_.reset();
    }
    accessToken_.reset();
    portalSession_ = std::nullopt;
    expiresAt_.reset();
    challenge_ = std::nullopt;
    // The flag belonged to the generation just replaced; left set, it would turn the next
    // operation away. The payment attempt's flag and timeout are not touched here, which is why
    // restore() ends such an attempt separately.
    isBusy_ = false;
    state_ = State::signedOut();
    sessionBoundary_ = Uuid::random();
    message_ = std::move(message);
    // With the credential preserved the user is signed out only on this run, and the next
    // restore() can try it again.
    if (!preserveCredential) {
        try {
            credentials_->clearRefreshCredential();
        } catch (...) {
            // A credential that could not be deleted matters more to the user than the reason for
            // signing out, so this text replaces the caller's message.
            message_ = authstore::text(Kind::keychainUnavailable);
        }
    }
}

void AuthenticationStore::handleSessionFailure(std::exception_ptr error) {
    bool preserve = false;
    try {
        // Rethrowing is the way to recover the type from an exception_ptr. The pointer must not be
        // null, which callers test first.
        std::rethrow_exception(error);
    } catch (const AuthClientError& failure) {
        // Being told to wait says nothing about whether the credential is still good, so it is
        // kept. A plain rejection with another code deletes it.
        preserve = failure.kind() == Kind::temporarilyUnavailable ||
                   (failure.kind() == Kind::rejected && failure.code() == "RATE_LIMITED");
    } catch (const platform::http::HttpError& failure) {
        using platform::http::HttpErrorKind;
        // These kinds mean that the connection failed, not that the service refused the
        // credential. A timeout, for example, signs out but leaves the credential, while an
        // unlisted kind deletes it.
        switch (failure.kind()) {
            case HttpErrorKind::timedOut:
            case HttpErrorKind::notConnectedToInternet:
            case HttpErrorKind::networkConnectionLost:
            case HttpErrorKind::cannotConnectToHost:
            case HttpErrorKind::cannotFindHost:  // also a failed name lookup
                preserve = true;
                break;
            default:
                break;
        }
    } catch (...) {
    }
    clearLocal(displayMessage(error), preserve);
}

std::string AuthenticationStore::displayMessage(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AuthClientError& failure) {
        // Only the sign-in client's own errors carry text meant for the user; anything else gets
        // the generic sentence.
        return failure.errorDescription();
    } catch (...) {
        return kGenericFailureText;
    }
}

// MARK: payment authorization cancel

void AuthenticationStore::cancelAlipayLogin() {
    // The payment bridge is not told. Its late result carries the old generation, and
    // finishAlipay() drops it.
    generation_ = Uuid::random();
    if (authorizationTimeout_) {
        authorizationTimeout_->cancel();
        authorizationTimeout_.reset();
    }
    isAuthorizingAlipay_ = false;
    isBusy_ = false;
    try {
        // Deleting the record keeps a later start or callback URL from resuming the cancelled
        // attempt.
        pendingAlipay_->clearAlipayLogin();
        message_ = std::string(kAlipayCancelledText);
    } catch (...) {
        message_ = authstore::text(Kind::keychainUnavailable);
    }
}

// MARK: timers

void AuthenticationStore::scheduleExpiry() {
    if (expiryTask_) {
        expiryTask_->cancel();
        expiryTask_.reset();
    }
    if (!expiresAt_) return;
    // Capped at one day: a session valid for three days is validated after 86400 seconds, well
    // before it expires.
    const double delay = authstore::clampedDelay(*expiresAt_, kLongestExpiryDelay);
    // A new source for each timer, made before the spawn, so that cancelling an earlier timer
    // cannot stop this one.
    expiryTask_.emplace();
    runtime::spawn(runtime::mainActor(), expiryTimer(weak_from_this(), delay, expiryTask_->token()));
}

runtime::Task<void> AuthenticationStore::expiryTimer(std::weak_ptr<AuthenticationStore> weakStore, double delay,
                                                     runtime::CancellationToken token) {
    try {
        co_await runtime::sleep(delay, token);
    } catch (const runtime::CancellationError&) {
        co_return;
    }
    // Catches a cancellation that came after the sleep had already run out.
    if (token.isCancellationRequested()) co_return;
    // Locked only now, so that a sleeping timer does not keep the store alive.
    if (auto store = weakStore.lock()) co_await store->validateSession();
}

void AuthenticationStore::scheduleAuthorizationTimeout(Date expiresAt) {
    if (authorizationTimeout_) {
        authorizationTimeout_->cancel();
        authorizationTimeout_.reset();
    }
    authorizationTimeout_.emplace();
    runtime::spawn(runtime::mainActor(), authorizationTimer(weak_from_this(), expiresAt, authorizationTimeout_->token()));
}

runtime::Task<void> AuthenticationStore::authorizationTimer(std::weak_ptr<AuthenticationStore> weakStore, Date expiresAt,
                                                            runtime::CancellationToken token) {
    // The delay is measured when the task runs, not when it was armed.
    const double delay = authstore::clampedDelay(expiresAt, kLongestAuthorizationDelay);
    try {
        co_await runtime::sleep(delay, token);
    } catch (const runtime::CancellationError&) {
        co_return;
    }
    if (token.isCancellationRequested()) co_return;
    // This cancels the timer's own source too, which has no effect any more because the token was
    // tested above.
    if (auto store = weakStore.lock()) store->cancelAlipayLogin();
    // Written second, because cancelAlipayLogin() sets its own message and would otherwise hide
    // that the attempt timed out.
    if (auto store = weakStore.lock()) store->message_ = std::string(kAlipayTimedOutText);
}

}  // namespace vorli
