#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "Support/HttpsTestServer.h"

namespace vorli::test {

// A sign-in service on a real HTTPS server on loopback, speaking the service's JSON: it
// issues development challenges and payment authorizations, exchanges them for sessions,
// refreshes (rotating the refresh token), answers the profile, binds devices, hands out the
// two portal cookies and revokes sessions. Tokens are checked: a revoked or unknown token is
// refused with 401 "UNAUTHENTICATED". Expiries follow the process clock (platform::time).
class FakeSignInService {
public:
    struct Options {
        std::string mode = "development";
        std::string consentVersion = "terms-2026-01";
        std::string appId = "2021004100000001";
        std::string userId = "user-e2e";
        std::string developmentCode = "135790";
        std::string authCode = "granted_code_1";
        // Lifetime of every access token issued.
        double sessionSeconds = 3600;
    };

    explicit FakeSignInService(Options options);

    HttpsTestServer& server() { return server_; }
    std::string baseURL() const { return server_.url(""); }
    std::string portalURL() const { return server_.url("/portal"); }

    // What the service has seen, for the test to check.
    std::size_t count(const std::string& path) const;
    bool isRefreshTokenLive(const std::string& token) const;
    std::optional<std::string> liveRefreshToken() const;
    std::set<std::string> boundDevices() const;
    std::size_t revocations() const;

private:
    TestResponse handle(const RecordedRequest& request);
    std::string issueEnvelope(const std::string& deviceId);
    bool bearerIsLive(const RecordedRequest& request) const;

    Options options_;
    HttpsTestServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> counts_;
    std::map<std::string, double> accessTokens_;          // token -> expiry (seconds since 1970)
    std::map<std::string, std::string> refreshTokens_;    // token -> device id
    std::map<std::string, std::string> attempts_;         // attempt id -> proof
    std::set<std::string> boundDevices_;
    std::size_t revocations_ = 0;
    std::size_t issued_ = 0;
};

}  // namespace vorli::test
