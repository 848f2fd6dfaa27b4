/*
 * Signs in with a phone number and a test code. requestCode obtains a challenge and stores it with
 * the time from which another may be requested; verify sends the typed code with that challenge
 * and passes the resulting session to accept. isBusy_ admits one of these operations at a time,
 * and generation_ tells a resumed one whether its result still counts. invalidateChallenge
 * withdraws the challenge, including one still on its way.
 */
#include <algorithm>
#include <utility>

#include "Platform/Text/Text.h"
#include "Stores/AuthenticationStore.h"
#include "Stores/AuthenticationStoreInternal.h"

// The development sign-in: a controlled test number and the 6-digit test code that the
// service hands back instead of sending an SMS.
namespace vorli {

using authstore::BusyScope;
using authstore::now;
using Kind = AuthClientError::Kind;
namespace runtime = platform::runtime;

namespace {

constexpr const char* kChallengeIssuedText = "受控开发验证码已生成，没有发送真实短信。请手动输入下方测试码。";
constexpr const char* kInvalidCodeText = "请输入有效的 6 位测试验证码；过期后请重新获取。";

// Whole-text matches: ICU's "$" also matches before a final line break, which must not let
// "13800138000\n" through to the service.
const platform::text::Regex& phonePattern() {
    static const platform::text::Regex pattern("^1[3-9][0-9]{9}$");
    return pattern;
}

// Exactly six ASCII digits: "012345" matches, "12345" does not.
const platform::text::Regex& codePattern() {
    static const platform::text::Regex pattern("^[0-9]{6}$");
    return pattern;
}

}  // namespace

runtime::Task<void> AuthenticationStore::requestCode(std::string phone, bool consent) {
    const auto keepAlive = shared_from_this();
    if (isBusy()) co_return;
    if (!consent) {
        message_ = authstore::text(Kind::consentRequired);
        co_return;
    }
    const auto config = configuration();
    if (!config || !config->allowsDevelopmentLogin()) {
        message_ = authstore::text(Kind::loginDisabled);
        co_return;
    }
    if (!phonePattern().matchesEntirely(phone)) {
        message_ = authstore::text(Kind::invalidPhone);
        co_return;
    }
    // Returns without a message while the wait lasts; a request at exactly retryAt() goes through.
    if (retryAt() && *retryAt() > now()) co_return;

    isBusy_ = true;
    // The old challenge goes before the request, so a failed request leaves none to verify
    // against.
    challenge_ = std::nullopt;
    message_ = std::nullopt;
    const Uuid operation = generation_;
    BusyScope busy(isBusy_, generation_, operation);
    // Compared after the wait: if this is 3 and invalidateChallenge makes the counter 4 meanwhile,
    // the answer is dropped.
    const auto edits = challengeEdits_;

    std::exception_ptr failure;
    try {
        deviceId_ = credentials_->deviceIdentifier();
        auto answer = co_await api_->challenge(phone, *deviceId_, config->consentVersion);
        if (generation_ != operation) co_return;
        if (answer.delivery != "development" || !(answer.expiresAt > now())) authstore::fail(Kind::invalidResponse);
        // The number was edited while the code was on its way: the code belongs to a number
        // the form no longer shows, so it is not offered for signing in.
        if (challengeEdits_ != edits) co_return;
        // A negative wait counts as none: -5 becomes 0 and a new request is possible at once,
        // while 60 blocks requests for a minute.
        const auto retryAfter = std::max<std::int64_t>(0, answer.retryAfterSeconds);
        challenge_ = std::move(answer);
        retryAt_ = authstore::secondsFromNow(static_cast<double>(retryAfter));
        message_ = std::string(kChallengeIssuedText);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || generation_ != operation) co_return;
    // Rethrown only to read its type: a rejection that carries a wait moves retryAt_, and other
    // failures leave it as it was. Either way the message is set below.
    try {
        std::rethrow_exception(failure);
    } catch (const AuthClientError& error) {
        if (error.kind() == Kind::rejected && error.retryAfterSeconds()) {
            retryAt_ = authstore::secondsFromNow(static_cast<double>(std::max<std::int64_t>(0, *error.retryAfterSeconds())));
        }
    } catch (...) {
    }
    message_ = displayMessage(failure);
}

// Clearing challenge_ alone would not stop a request under way from storing its answer later; the
// raised counter does.
void AuthenticationStore::invalidateChallenge() {
    ++challengeEdits_;
    challenge_ = std::nullopt;
}

runtime::Task<void> AuthenticationStore::verify(std::string code, bool consent) {
    const auto keepAlive = shared_from_this();
    if (isBusy()) co_return;
    if (!consent) {
        message_ = authstore::text(Kind::consentRequired);
        co_return;
    }
    const auto config = configuration();
    // A device identifier is needed as well, which requestCode stores before it asks for a
    // challenge.
    if (!config || !config->allowsDevelopmentLogin() || !deviceId_) {
        message_ = authstore::text(Kind::loginDisabled);
        co_return;
    }
    const auto current = challenge();
    // A challenge that expires at this very moment already counts as expired. Nothing is sent to
    // the service in these cases.
    if (!current || !(current->expiresAt > now()) || !codePattern().matchesEntirely(code)) {
        message_ = std::string(kInvalidCodeText);
        co_return;
    }

    isBusy_ = true;
    message_ = std::nullopt;
    const Uuid operation = generation_;
    BusyScope busy(isBusy_, generation_, operation);
    // Separates a failed verify call from a failure in accept, since both end in the same catch.
    bool envelopeArrived = false;

    std::exception_ptr failure;
    try {
        auto envelope = co_await api_->verify(current->challengeId, code, *deviceId_, config->consentVersion);
        envelopeArrived = true;
        co_await accept(std::move(envelope), operation, true);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || generation_ != operation) co_return;
    // Once a session has arrived, a failure is handled as validateSession handles its own. Before
    // that only the message changes, and challenge_ stays, so another code can be tried until it
    // expires.
    if (envelopeArrived) {
        handleSessionFailure(failure);
    } else {
        message_ = displayMessage(failure);
    }
}

}  // namespace vorli
