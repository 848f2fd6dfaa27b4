#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Support/HttpsTestServer.h"

namespace vorli::test {

// A sign-in service on a real HTTPS server on loopback, speaking the service's JSON: it
// issues development challenges and payment authorizations, exchanges them for sessions,
// refreshes (rotating the refresh token), answers the profile, binds devices, hands out the
// two portal cookies, serves the portal page and revokes sessions. Tokens are checked: a
// revoked or unknown token is refused with 401 "UNAUTHENTICATED". Expiries follow the process
// clock (platform::time).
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
        // The portal page has a text field, which it describes when asked (portalField()).
        bool portalField = false;
    };

    explicit FakeSignInService(Options options);
    ~FakeSignInService();
    FakeSignInService(const FakeSignInService&) = delete;
    FakeSignInService& operator=(const FakeSignInService&) = delete;

    HttpsTestServer& server() { return server_; }
    std::string baseURL() const { return server_.url(""); }
    std::string portalURL() const { return server_.url("/portal"); }

    // What the service has seen, for the test to check.
    std::size_t count(const std::string& path) const;
    bool isRefreshTokenLive(const std::string& token) const;
    std::optional<std::string> liveRefreshToken() const;
    std::set<std::string> boundDevices() const;
    std::size_t revocations() const;

    // The portal page at portalURL(), for the app's web view. Once loaded it calls the history
    // bridge (window.VorLiIOS: append the turn below, search for it, read the status), posts
    // what came back to the service, then asks now and then whether to sign out and, once told
    // to, posts the logout message to the app.
    static constexpr const char* portalTurnId = "turn-portal-1";
    static constexpr const char* portalTurnContent = "帮我订明天去上海的火车票";
    static constexpr const char* portalSearchQuery = "上海";

    // The page's loads (GET of portalURL()), in order, with their headers (cookies included).
    std::vector<RecordedRequest> portalLoads() const;
    // What the page reported of its bridge calls, one JSON object per load: {"appended",
    // "found", "status", "deviceId"} or {"error"}.
    std::vector<nlohmann::json> portalReports() const;
    // Tells the page, at its next question, to post the logout message.
    void askPortalToSignOut();
    // The page's text field as the page sees it when it is next asked: {"value", "focused" (the
    // page's focused element), "pageHasFocus" (document.hasFocus())}; absent when the page did not
    // answer by the deadline. Only with Options::portalField.
    std::optional<nlohmann::json> portalField(std::chrono::milliseconds deadline);

    // While held, the answer to a configuration request is held back until the release: its
    // header goes out at once and its body is kept behind blanks, so that the app's time-out
    // for a stalled transfer never ends the request, and what the app shows before the answer
    // stays on screen for as long as the test holds it.
    void holdConfiguration();
    void releaseConfiguration();
    // The same for the answers to refresh requests.
    void holdRefresh();
    void releaseRefresh();

private:
    TestResponse handle(const RecordedRequest& request);
    std::string issueEnvelope(const std::string& deviceId);
    bool bearerIsLive(const RecordedRequest& request) const;
    void setHeld(bool& held, bool holds);

    Options options_;
    mutable std::mutex mutex_;
    std::map<std::string, std::size_t> counts_;
    std::map<std::string, double> accessTokens_;          // token -> expiry (seconds since 1970)
    std::map<std::string, std::string> refreshTokens_;    // token -> device id
    std::map<std::string, std::string> attempts_;         // attempt id -> proof
    std::set<std::string> boundDevices_;
    std::size_t revocations_ = 0;
    std::size_t issued_ = 0;
    std::vector<nlohmann::json> portalReports_;
    std::mutex holdMutex_;
    std::condition_variable released_;
    bool holdsConfiguration_ = false;
    bool holdsRefresh_ = false;
    bool portalShouldSignOut_ = false;
    bool portalShouldDescribeField_ = false;
    std::vector<nlohmann::json> fieldDescriptions_;
    std::condition_variable fieldDescribed_;
    // Last, so that it goes first: its thread runs the handlers, which use everything above.
    HttpsTestServer server_;
};

}  // namespace vorli::test
