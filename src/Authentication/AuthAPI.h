#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Authentication/AuthServicing.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Url/Url.h"

namespace vorli {

// The app's one client of the sign-in service: HTTPS and JSON, nothing kept between
// operations (no cookie jar, no reply cache, no tokens, no retries). It does not judge what a
// decoded reply says; the sign-in store does.
//
// Failures: AuthClientError (configurationMissing, invalidResponse, temporarilyUnavailable,
// rejected), or the transport's own error unchanged (platform::http::HttpError for network,
// time-out, TLS and cancellation; the JSON writer's error for a body it cannot write).
class AuthAPI final : public AuthServicing {
public:
    // The base and portal URLs from the Info dictionary ("VORLIAuthBaseURL", "VORLIPortalURL"),
    // and a session of our own, which trusts a loopback service's own authority only where the
    // Info dictionary names its chain (signInServiceTrust()). Sends nothing.
    AuthAPI();
    // A given session is used as it is; without one the client makes the ephemeral session
    // (20 s wait for data, no cookies, no cache, redirects not followed, replies up to
    // maximumReplyBytes).
    AuthAPI(std::optional<platform::url::Url> baseURL, std::optional<platform::url::Url> portalURL,
            std::shared_ptr<const platform::http::HttpSession> session = nullptr);

    Task<AlipayAuthorization> startAlipay(std::string deviceId, std::string proof, std::string consentVersion) override;
    Task<AuthEnvelope> completeAlipay(PendingAlipayLogin login, std::string authCode) override;
    Task<AuthConfiguration> configuration() override;
    Task<SMSChallenge> challenge(std::string phone, std::string deviceId, std::string consentVersion) override;
    Task<AuthEnvelope> verify(std::string challengeId, std::string code, std::string deviceId,
                              std::string consentVersion) override;
    Task<AuthEnvelope> refresh(StoredRefreshCredential credential) override;
    Task<AuthProfile> profile(std::string accessToken, std::string deviceId) override;
    Task<void> bind(std::string accessToken, std::string deviceId) override;
    Task<void> logout(std::string accessToken, StoredRefreshCredential credential) override;
    Task<AuthPortalSession> webSession(std::string accessToken, std::string deviceId) override;

    // The longest reply body the client's own session takes; a success with a longer one fails
    // as a bad server response before it is held whole, and a reply of another status keeps its
    // status with its body cut at the bound. The largest reply the service gives is a sign-in
    // envelope of a few kilobytes (the user, two tokens, the session's expiry).
    static constexpr std::size_t maximumReplyBytes = 1024 * 1024;

private:
    using Body = std::map<std::string, std::string>;

    struct Call {
        std::string path;
        std::string method = "POST";
        std::optional<Body> body;
        std::optional<std::string> accessToken;
        std::optional<std::string> deviceId;
    };

    // Blocking steps, run on a worker thread.
    platform::http::HttpResponse transport(const Call& call) const;
    platform::Data data(const Call& call) const { return transport(call).body; }
    template <typename Record>
    Record request(const Call& call) const;
    AuthPortalSession openWebSession(const Call& call) const;

    // Leaves the caller's executor for a worker and comes back to it with the result.
    template <typename Result, typename Step>
    static Task<Result> offloaded(Step step);

    std::optional<platform::url::Url> baseURL_;
    std::optional<platform::url::Url> portalURL_;
    std::shared_ptr<const platform::http::HttpSession> session_;
};

}  // namespace vorli
