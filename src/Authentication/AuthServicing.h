#pragma once

#include <string>

#include "Authentication/AuthModels.h"
#include "Authentication/AuthPortalSession.h"
#include "Platform/Runtime/Task.h"

namespace vorli {

// The sign-in service, awaited by the sign-in store from the main actor. Every operation may
// fail with an AuthClientError or with a platform error (a network failure) passed through
// unchanged. Arguments are taken by value: a task starts only when awaited, after the
// caller's temporaries may be gone.
class AuthServicing {
public:
    template <typename T>
    using Task = platform::runtime::Task<T>;

    virtual ~AuthServicing() = default;

    // A service without the payment-service sign-in may keep these two: they fail with
    // loginDisabled at once, without contacting anything.
    virtual Task<AlipayAuthorization> startAlipay(std::string deviceId, std::string proof, std::string consentVersion);
    virtual Task<AuthEnvelope> completeAlipay(PendingAlipayLogin login, std::string authCode);

    virtual Task<AuthConfiguration> configuration() = 0;
    virtual Task<SMSChallenge> challenge(std::string phone, std::string deviceId, std::string consentVersion) = 0;
    virtual Task<AuthEnvelope> verify(std::string challengeId, std::string code, std::string deviceId,
                                      std::string consentVersion) = 0;
    virtual Task<AuthEnvelope> refresh(StoredRefreshCredential credential) = 0;
    virtual Task<AuthProfile> profile(std::string accessToken, std::string deviceId) = 0;
    virtual Task<void> bind(std::string accessToken, std::string deviceId) = 0;
    virtual Task<void> logout(std::string accessToken, StoredRefreshCredential credential) = 0;
    // The portal session of the access token, with accountId empty and historyBinding absent.
    virtual Task<AuthPortalSession> webSession(std::string accessToken, std::string deviceId) = 0;
};

}  // namespace vorli
