#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Authentication/AlipayAuthorizing.h"
#include "Authentication/AlipayPendingStoring.h"
#include "Authentication/AuthCredentialStoring.h"
#include "Authentication/AuthModels.h"
#include "Authentication/AuthPortalSession.h"
#include "Authentication/AuthServicing.h"
#include "History/NativeHistoryBindingVerifying.h"
#include "Platform/Runtime/CancellationToken.h"
#include "Platform/Runtime/ObservableObject.h"
#include "Platform/Runtime/Published.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Time/Date.h"
#include "Platform/Url/Url.h"
#include "Platform/Uuid/Uuid.h"

namespace vorli {

// The app's one sign-in and session store, on the main actor: restore at start, the
// development SMS sign-in, the payment-service sign-in, validation with refresh, expiry and
// logout. Views observe it (subscribe()) and read its published properties; only the store's
// own operations change them. No public operation fails outward: every outcome ends in the
// published properties, usually in message().
//
// Every asynchronous operation takes the operation generation before its first suspension and
// drops what it gets once the generation has changed; an envelope that arrives for a replaced
// generation is revoked at the service. The store must be owned by a std::shared_ptr (make()):
// running operations keep it alive, timers and payment callbacks hold it weakly.
class AuthenticationStore final : public platform::runtime::ObservableObject,
                                  public std::enable_shared_from_this<AuthenticationStore> {
    struct Passkey {
        explicit Passkey() = default;
    };

public:
    template <typename T>
    using Task = platform::runtime::Task<T>;
    using Uuid = platform::uuid::Uuid;
    using Date = platform::time::Date;

    class State {
    public:
        enum class Kind { authenticated, checking, signedOut };

        static State checking() { return State(Kind::checking, std::nullopt); }
        static State signedOut() { return State(Kind::signedOut, std::nullopt); }
        static State authenticated(AuthUser user) { return State(Kind::authenticated, std::move(user)); }

        Kind kind() const noexcept { return kind_; }
        bool isAuthenticated() const noexcept { return kind_ == Kind::authenticated; }
        // The signed-in user; null unless authenticated.
        const AuthUser* user() const noexcept { return user_ ? &*user_ : nullptr; }

        friend bool operator==(const State&, const State&) = default;

    private:
        State(Kind kind, std::optional<AuthUser> user) : kind_(kind), user_(std::move(user)) {}
        Kind kind_;
        std::optional<AuthUser> user_;
    };

    // The longest sleeps of the two timers.
    static constexpr double kLongestExpiryDelay = 86400;
    static constexpr double kLongestAuthorizationDelay = 330;

    // A collaborator left null takes the production one: the sign-in service client with its
    // Info dictionary URLs and own session, a keychain store with its defaults (a second,
    // separate one for the pending authorization), the payment SDK bridge and the history's
    // binding verifier. The app id defaults to the Info dictionary's "VORLIAlipayAppID" when
    // that is a text. Creating the store reads only the Info dictionary: no request, no
    // keychain, no history, no timer.
    static std::shared_ptr<AuthenticationStore> make(
        std::shared_ptr<AuthServicing> api = nullptr, std::shared_ptr<AuthCredentialStoring> credentials = nullptr,
        std::shared_ptr<AlipayAuthorizing> alipay = nullptr, std::shared_ptr<AlipayPendingStoring> pendingAlipay = nullptr,
        std::optional<std::string> expectedAlipayAppId = defaultExpectedAlipayAppId(),
        std::shared_ptr<NativeHistoryBindingVerifying> historyBindingVerifier = nullptr);
    static std::optional<std::string> defaultExpectedAlipayAppId();

    AuthenticationStore(Passkey, std::shared_ptr<AuthServicing> api, std::shared_ptr<AuthCredentialStoring> credentials,
                        std::shared_ptr<AlipayAuthorizing> alipay, std::shared_ptr<AlipayPendingStoring> pendingAlipay,
                        std::optional<std::string> expectedAlipayAppId,
                        std::shared_ptr<NativeHistoryBindingVerifying> historyBindingVerifier);
    // Cancels both timers; they hold the store weakly and end without effect.
    ~AuthenticationStore() override;

    // Published properties.
    const State& state() const noexcept { return state_.get(); }
    const std::optional<AuthConfiguration>& configuration() const noexcept { return configuration_.get(); }
    const std::optional<SMSChallenge>& challenge() const noexcept { return challenge_.get(); }
    const std::optional<Date>& retryAt() const noexcept { return retryAt_.get(); }
    bool isBusy() const noexcept { return isBusy_.get(); }
    const std::optional<std::string>& message() const noexcept { return message_.get(); }
    const Uuid& sessionBoundary() const noexcept { return sessionBoundary_.get(); }
    const std::optional<AuthPortalSession>& portalSession() const noexcept { return portalSession_.get(); }
    bool isAuthorizingAlipay() const noexcept { return isAuthorizingAlipay_.get(); }

    // Operations. The asynchronous ones are started on the main actor (spawned there) and
    // keep the store alive while they run.
    Task<void> restore();
    Task<void> requestCode(std::string phone, bool consent);
    void invalidateChallenge();
    Task<void> verify(std::string code, bool consent);
    Task<void> validateSession();
    Task<void> logout();
    Task<void> loginWithAlipay(bool consent);
    void cancelAlipayLogin();
    void handleAlipayURL(const platform::url::Url& url);

    // Told on the main actor, with true, when a restore starts renewing the session stored on
    // this device, which may end in the portal, and with false when that restore has ended
    // without a session. The app starts what the portal will need meanwhile; the observer must
    // return at once and leaves the restore's course alone.
    void setSessionRestoreObserver(std::function<void(bool underWay)> observer) {
        sessionRestoreObserver_ = std::move(observer);
    }

private:
    using CancellationSource = platform::runtime::CancellationSource;
    class SessionRestoreNotice;

    // Session acceptance and the shared steps of every flow.
    Task<void> accept(AuthEnvelope envelope, Uuid operation, bool newBoundary = true);
    Task<void> discard(AuthEnvelope envelope);
    void revokeRefused(const AuthEnvelope& envelope);
    void clearLocal(std::optional<std::string> message, bool preserveCredential = false);
    void handleSessionFailure(std::exception_ptr error);
    static std::string displayMessage(std::exception_ptr error);
    void scheduleExpiry();
    void scheduleAuthorizationTimeout(Date expiresAt);
    // Ends a waiting payment attempt whose record was deleted elsewhere: timeout and flag
    // go and the generation is replaced. True when there was such an attempt.
    bool endAlipayAttemptLocally();

    Task<void> finishAlipay(AlipayAuthorizationResult result, Uuid operation);
    AlipayAuthorizationCompletion alipayCompletion(Uuid operation);
    static Task<void> finishInStore(std::weak_ptr<AuthenticationStore> store, AlipayAuthorizationResult result,
                                    Uuid operation);

    static Task<void> expiryTimer(std::weak_ptr<AuthenticationStore> store, double delay,
                                  platform::runtime::CancellationToken token);
    static Task<void> authorizationTimer(std::weak_ptr<AuthenticationStore> store, Date expiresAt,
                                         platform::runtime::CancellationToken token);

    // Published, in this order.
    platform::runtime::Published<State> state_{*this, State::checking()};
    platform::runtime::Published<std::optional<AuthConfiguration>> configuration_{*this};
    platform::runtime::Published<std::optional<SMSChallenge>> challenge_{*this};
    platform::runtime::Published<std::optional<Date>> retryAt_{*this};
    platform::runtime::Published<bool> isBusy_{*this, false};
    platform::runtime::Published<std::optional<std::string>> message_{*this};
    platform::runtime::Published<Uuid> sessionBoundary_{*this, Uuid::random()};
    platform::runtime::Published<std::optional<AuthPortalSession>> portalSession_{*this};
    platform::runtime::Published<bool> isAuthorizingAlipay_{*this, false};

    const std::shared_ptr<AuthServicing> api_;
    const std::shared_ptr<AuthCredentialStoring> credentials_;
    const std::shared_ptr<AlipayAuthorizing> alipay_;
    const std::shared_ptr<AlipayPendingStoring> pendingAlipay_;
    const std::optional<std::string> expectedAlipayAppId_;
    const std::shared_ptr<NativeHistoryBindingVerifying> historyBindingVerifier_;
    std::optional<std::string> deviceId_;
    std::optional<std::string> accessToken_;
    std::optional<Date> expiresAt_;
    Uuid generation_ = Uuid::random();
    std::optional<CancellationSource> expiryTask_;
    std::optional<CancellationSource> authorizationTimeout_;
    // Bumped whenever the phone number is edited, so that a code requested for the number
    // as it was is not shown for the number as it is now.
    std::uint64_t challengeEdits_ = 0;
    std::function<void(bool)> sessionRestoreObserver_;
};

}  // namespace vorli
