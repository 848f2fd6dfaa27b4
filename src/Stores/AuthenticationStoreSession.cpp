/*
 * Rechecks a signed-in session with the service and ends it on request. validateSession renews an
 * expired session with the stored refresh credential, or confirms a current one against the
 * profile; logout clears the local session first and then asks the service to revoke it. Both note
 * generation_ before they wait, so that a late failure is dropped once the generation has moved
 * on.
 */
#include <utility>

#include "Stores/AuthenticationStore.h"
#include "Stores/AuthenticationStoreInternal.h"

// Keeping an accepted session valid, and ending it.
namespace vorli {

using authstore::BusyScope;
using authstore::now;
using Kind = AuthClientError::Kind;
namespace runtime = platform::runtime;

namespace {

constexpr const char* kRevocationUnconfirmedText = "已退出本机；服务端撤销未确认，请联网后重试会话管理。";

// A revocation refused with one of these codes means the session is gone at the service
// already.
bool revocationAlreadyDone(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const AuthClientError& failure) {
        return failure.kind() == Kind::rejected &&
               (failure.code() == "UNAUTHENTICATED" || failure.code() == "unauthorized");
    } catch (...) {
        return false;
    }
}

}  // namespace

runtime::Task<void> AuthenticationStore::validateSession() {
    // Declared before the BusyScope, so it is destroyed after it: the store still exists when the
    // scope writes isBusy_.
    const auto keepAlive = shared_from_this();
    if (!state().isAuthenticated() || isBusy() || !accessToken_ || !deviceId_) co_return;
    // A copy, because state_ may become checking below, before the renewed session's user is
    // compared with this one.
    const AuthUser user = *state().user();
    isBusy_ = true;
    const Uuid operation = generation_;
    BusyScope busy(isBusy_, generation_, operation);

    std::exception_ptr failure;
    try {
        // A session without an expiry counts as expired.
        const bool expired = !expiresAt_ || *expiresAt_ <= now();
        if (expired) {
            state_ = State::checking();
            const auto credential = credentials_->readRefreshCredential();
            if (!credential) authstore::fail(Kind::invalidResponse);
            auto envelope = co_await api_->refresh(*credential);
            // A renewal must not switch accounts: a session for another user is turned away and
            // handled as a failure.
            if (envelope.user.id != user.id) {
                revokeRefused(envelope);
                authstore::fail(Kind::invalidResponse);
            }
            co_await accept(std::move(envelope), operation, false);
        } else {
            const auto profile = co_await api_->profile(*accessToken_, *deviceId_);
            if (generation_ != operation) co_return;
            // The state is read again, since it may have changed during the wait.
            if (!state().isAuthenticated() || state().user()->id != profile.user.id ||
                !(profile.session.expiresAt > now())) {
                authstore::fail(Kind::invalidResponse);
            }
            state_ = State::authenticated(profile.user);
            expiresAt_ = profile.session.expiresAt;
            scheduleExpiry();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && generation_ == operation) handleSessionFailure(failure);
}

runtime::Task<void> AuthenticationStore::logout() {
    const auto keepAlive = shared_from_this();
    cancelAlipayLogin();
    // The token and the credential are taken before clearLocal, because the revocation still needs
    // them afterwards.
    const auto accessToken = accessToken_;
    std::optional<StoredRefreshCredential> credential;
    try {
        credential = credentials_->readRefreshCredential();
    } catch (...) {
        credential.reset();
    }
    clearLocal(std::nullopt, false);
    // Noted after clearLocal, so it is the signed-out generation that the warning below is tied
    // to.
    const Uuid operation = generation_;
    if (!accessToken || !credential) co_return;

    std::exception_ptr failure;
    try {
        co_await api_->logout(*accessToken, *credential);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure && !revocationAlreadyDone(failure) && generation_ == operation) {
        message_ = std::string(kRevocationUnconfirmedText);
    }
}

}  // namespace vorli
