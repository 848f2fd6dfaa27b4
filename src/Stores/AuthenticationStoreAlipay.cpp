/*
 * Runs the payment sign-in across the switch to another app and back. loginWithAlipay() obtains an
 * attempt from the service, saves it as a pending record, arms the timeout and hands over to the
 * payment bridge. The result returns through alipayCompletion() and finishInStore() to
 * finishAlipay(), which uses up the record, exchanges the code for an envelope and passes that to
 * accept(). handleAlipayURL() joins the same path from a callback URL, relying on the saved record
 * alone. A result counts only while its generation is current and the record still exists.
 */
#include <array>
#include <cstdint>
#include <utility>

#include "Authentication/AlipayAuthorizationClient.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Data.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Text/Text.h"
#include "Stores/AuthenticationStore.h"
#include "Stores/AuthenticationStoreInternal.h"

// The payment-service sign-in: start an attempt, wait for the payment app, finish it.
namespace vorli {

using authstore::BusyScope;
using authstore::now;
using Kind = AuthClientError::Kind;
namespace runtime = platform::runtime;

namespace {

constexpr const char* kAlipayUnconfiguredText = "支付宝登录配置尚未完成，请稍后重新检查。";
constexpr const char* kConfirmInAlipayText = "请在支付宝确认授权。";
constexpr std::size_t kProofBytes = 32;
constexpr std::size_t kAuthInfoLimit = 16384;

const platform::text::Regex& appIdPattern() {
    static const platform::text::Regex pattern("^[0-9]{16}$");
    return pattern;
}

const platform::text::Regex& uuidPattern() {
    static const platform::text::Regex pattern(
        "[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
    return pattern;
}

// 32 random bytes as base64url without padding: 43 characters.
std::string makeProof() {
    std::array<std::uint8_t, kProofBytes> bytes{};
    // Nonzero means that no random bytes were produced; failing here keeps the zero-filled array
    // from becoming a proof.
    if (platform::crypto::randomBytes(bytes.data(), bytes.size()) != 0) authstore::fail(Kind::keychainUnavailable);
    std::string text = platform::base64Encoded(platform::Data(bytes.begin(), bytes.end()));
    std::string proof;
    proof.reserve(text.size());
    for (char c : text) {
        // 32 bytes encode to 44 characters, the last of them padding, which leaves the 43.
        if (c == '=') continue;
        proof.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return proof;
}

void checkStartAnswer(const AlipayAuthorization& answer, const std::string& expectedAppId) {
    const auto current = now();
    // The expiry must lie ahead by no more than 330 seconds, the longest the timeout sleeps, so
    // the timer does not cut a valid attempt short. An answer 331 seconds ahead is refused, as is
    // an authInfo of 16384 bytes or more.
    const bool usable = answer.appId == expectedAppId && answer.expiresAt > current &&
                        answer.expiresAt.timeIntervalSince1970() - current.timeIntervalSince1970() <=
                            AuthenticationStore::kLongestAuthorizationDelay &&
                        uuidPattern().matchesEntirely(answer.attemptId) && !answer.authInfo.empty() &&
                        answer.authInfo.size() < kAuthInfoLimit;
    if (!usable) authstore::fail(Kind::invalidResponse);
}

}  // namespace

runtime::Task<void> AuthenticationStore::loginWithAlipay(bool consent) {
    const auto keepAlive = shared_from_this();
    if (isBusy() || isAuthorizingAlipay()) co_return;
    if (!consent) {
        message_ = authstore::text(Kind::consentRequired);
        co_return;
    }
    // A copy, because configuration_ may be replaced while the request below is suspended, and the
    // record must hold the consent version that was sent.
    const auto config = configuration();
    if (!config || !config->allowsAlipayLogin() || !expectedAlipayAppId_ ||
        !appIdPattern().matchesEntirely(*expectedAlipayAppId_)) {
        message_ = std::string(kAlipayUnconfiguredText);
        co_return;
    }

    isBusy_ = true;
    const Uuid operation = generation_;
    BusyScope busy(isBusy_, generation_, operation);

    std::exception_ptr failure;
    try {
        const std::string proof = makeProof();
        const std::string deviceId = credentials_->deviceIdentifier();
        deviceId_ = deviceId;
        const auto answer = co_await api_->startAlipay(deviceId, proof, config->consentVersion);
        if (generation_ != operation) co_return;
        checkStartAnswer(answer, *expectedAlipayAppId_);
        // Saved before the payment app is called, since finishAlipay() and handleAlipayURL() do
        // nothing without a record. It keeps the proof and device id that the exchange will need.
        pendingAlipay_->saveAlipayLogin(
            PendingAlipayLogin{answer.attemptId, proof, deviceId, config->consentVersion, answer.expiresAt});
        isAuthorizingAlipay_ = true;
        message_ = std::string(kConfirmInAlipayText);
        scheduleAuthorizationTimeout(answer.expiresAt);
        // Called last, once record, flag and timeout are in place for whatever comes back. The
        // generation bound here is the one finishAlipay() will compare.
        alipay_->authorize(answer.authInfo, alipayCompletion(operation));
    } catch (...) {
        failure = std::current_exception();
    }
    // A failed start changes only the message; the session state and the stored credential stay as
    // they were.
    if (failure && generation_ == operation) message_ = displayMessage(failure);
}

AlipayAuthorizationCompletion AuthenticationStore::alipayCompletion(Uuid operation) {
    // Held by the SDK bridge for as long as it likes: the store only weakly. A result is
    // always finished in a task of its own on the main actor.
    return [weakStore = weak_from_this(), operation](AlipayAuthorizationResult result) {
        runtime::spawn(runtime::mainActor(), finishInStore(weakStore, std::move(result), operation));
    };
}

// Static and given a weak pointer, so a result that arrives after the store is gone simply ends
// here.
runtime::Task<void> AuthenticationStore::finishInStore(std::weak_ptr<AuthenticationStore> weakStore,
                                                       AlipayAuthorizationResult result, Uuid operation) {
    if (auto store = weakStore.lock()) co_await store->finishAlipay(std::move(result), operation);
}

runtime::Task<void> AuthenticationStore::finishAlipay(AlipayAuthorizationResult result, Uuid operation) {
    const auto keepAlive = shared_from_this();
    // Also stops a second delivery of the same result, because the first one replaces the
    // generation below.
    if (generation_ != operation) co_return;
    std::optional<PendingAlipayLogin> pending;
    try {
        pending = pendingAlipay_->readAlipayLogin();
    } catch (...) {
        pending.reset();
    }
    // An unreadable record counts as missing. The timeout is still armed at this point and will
    // end the attempt.
    if (!pending) co_return;

    std::exception_ptr deletionFailure;
    try {
        // Deleted before the exchange, so one record is never completed twice, nor resumed by a
        // restore after a failure.
        pendingAlipay_->clearAlipayLogin();
    } catch (...) {
        deletionFailure = std::current_exception();
    }
    if (deletionFailure) {
        cancelAlipayLogin();
        // Overwrites the message set by cancelAlipayLogin(), which would otherwise report an
        // ordinary cancellation.
        message_ = displayMessage(deletionFailure);
        co_return;
    }

    if (authorizationTimeout_) {
        authorizationTimeout_->cancel();
        authorizationTimeout_.reset();
    }
    isAuthorizingAlipay_ = false;
    // The completion takes the line of work over: a restore, code sign-in or code request
    // that started while the store waited for the payment app shares the old generation,
    // and must neither accept a second session under it nor clear this one.
    generation_ = Uuid::random();
    operation = generation_;
    isBusy_ = true;
    BusyScope busy(isBusy_, generation_, operation);
    bool envelopeArrived = false;

    std::exception_ptr failure;
    try {
        // Tested after the deletion, so an expired record is removed as well.
        if (!(pending->expiresAt > now())) authstore::fail(Kind::challengeExpired);
        const std::string authCode = result.value();
        auto config = co_await api_->configuration();
        if (generation_ != operation) co_return;
        // Read afresh because time has passed in the other app: consent given for one version does
        // not cover a configuration that now names another.
        if (!config.allowsAlipayLogin() || config.consentVersion != pending->consentVersion) {
            authstore::fail(Kind::loginDisabled);
        }
        configuration_ = std::move(config);
        auto envelope = co_await api_->completeAlipay(*pending, authCode);
        envelopeArrived = true;
        co_await accept(std::move(envelope), operation, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || generation_ != operation) co_return;
    // Once the envelope is here, accept() may already have stored its refresh token, so the whole
    // session is cleared. Before that nothing was stored, and it is enough to publish signed out
    // with the reason.
    if (envelopeArrived) {
        handleSessionFailure(failure);
    } else {
        state_ = State::signedOut();
        message_ = displayMessage(failure);
    }
}

void AuthenticationStore::handleAlipayURL(const platform::url::Url& url) {
    // From here down to the authentication check, a URL that does not fit is ignored without
    // changing anything: wrong scheme or host, no live record, another device id, or a user
    // already signed in.
    if (url.scheme() != AlipayAuthorizationClient::callbackScheme) return;
    if (url.host() != "safepay") return;
    std::optional<PendingAlipayLogin> pending;
    try {
        pending = pendingAlipay_->readAlipayLogin();
    } catch (...) {
        return;
    }
    if (!pending || !(pending->expiresAt > now())) return;
    std::string deviceId;
    try {
        deviceId = credentials_->deviceIdentifier();
    } catch (...) {
        return;
    }
    if (deviceId != pending->deviceId) return;
    if (state().isAuthenticated()) return;

    // The completion that started the attempt may be gone or may still fire. With a new
    // generation, only the one created for this URL can finish it.
    generation_ = Uuid::random();
    const Uuid operation = generation_;
    deviceId_ = deviceId;
    // There is no BusyScope here, because the flag has to outlast this call. finishAlipay() takes
    // it over, and cancelAlipayLogin() clears it if the attempt ends otherwise.
    isBusy_ = true;
    isAuthorizingAlipay_ = true;
    state_ = State::signedOut();
    // A refused URL ends the attempt and deletes its record; an accepted one is given only the
    // time the record has left.
    if (alipay_->handle(url, alipayCompletion(operation))) {
        scheduleAuthorizationTimeout(pending->expiresAt);
    } else {
        cancelAlipayLogin();
    }
}

}  // namespace vorli
