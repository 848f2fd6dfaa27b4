#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "Authentication/AuthAPI.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Http/HttpError.h"
#include "Platform/Json/Json.h"
#include "Platform/Json/JsonWriter.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Time/Iso8601.h"
#include "Support/HttpsTestServer.h"
#include "Support/TaskTestSupport.h"

using namespace vorli;
using platform::http::HttpError;
using platform::http::HttpErrorKind;
using platform::http::HttpSession;
using platform::http::HttpSessionConfiguration;
using platform::runtime::ManualExecutor;
using platform::url::Url;
using test::HttpsTestServer;
using test::RecordedRequest;
using test::TestResponse;
using Kind = AuthClientError::Kind;

namespace {

const std::string kEnvelope =
    R"({"user":{"id":"u-1","phoneMasked":"138****0000"},"session":{"expiresAt":"2030-01-02T03:04:05Z"},)"
    R"("accessToken":"access-1","refreshToken":"refresh-1"})";
const std::string kProfile =
    R"({"user":{"id":"u-1","phoneMasked":"138****0000"},"session":{"expiresAt":"2030-01-02T03:04:05.250Z"}})";
const std::string kConfiguration =
    R"({"mode":"development","smsEnabled":false,"consentVersion":"2026-01","providers":{"alipay":"available"}})";
const std::string kChallenge =
    R"({"challengeId":"c-1","expiresAt":"2030-01-02T03:04:05+08:00","retryAfterSeconds":60,"delivery":"development",)"
    R"("developmentCode":"123456"})";
const std::string kAuthorization =
    R"({"attemptId":"a-1","appId":"2021000000000000","authInfo":"apiname=com.alipay.account.auth&x=1",)"
    R"("expiresAt":"2030-01-02T03:04:05Z"})";

std::string accessCookie(const std::string& extra = "") {
    return "__Host-vorli_access=opaque-a; Path=/; Secure; HttpOnly; SameSite=Lax" + extra;
}
std::string refreshCookie(const std::string& extra = "") {
    return "__Host-vorli_refresh=opaque-r; Path=/; Secure; HttpOnly; SameSite=Strict" + extra;
}

TestResponse json(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return TestResponse{status, std::move(headers), std::move(body)};
}

TestResponse withCookies(std::vector<std::string> cookies) {
    TestResponse response{200, {}, ""};
    for (auto& cookie : cookies) response.headers.emplace_back("Set-Cookie", std::move(cookie));
    return response;
}

PendingAlipayLogin pendingLogin() {
    return PendingAlipayLogin{"attempt-9", "proof-9", "device-pending", "consent-9",
                              Date::fromTimeIntervalSinceReferenceDate(1e9)};
}

class AuthAPITest : public ::testing::Test {
protected:
    std::shared_ptr<const HttpSession> session(int timeoutSeconds = 5) const {
        return std::make_shared<const HttpSession>(HttpSessionConfiguration{
            .timeout = std::chrono::seconds(timeoutSeconds), .certificateAuthorities = server.certificateAuthorityPem(),
            .allowsPlainHttp = false});
    }

    AuthAPI api(const std::string& base, std::optional<std::string> portal = std::nullopt, int timeoutSeconds = 5) const {
        return AuthAPI(Url::parse(base), portal ? Url::parse(*portal) : std::nullopt, session(timeoutSeconds));
    }
    AuthAPI api() const { return api(server.url("/"), server.url("/portal/")); }

    template <typename T>
    T run(platform::runtime::Task<T> task) {
        return test::runToCompletion(executor, std::move(task));
    }

    // The AuthClientError an operation ends with; a failure of the test when it ends otherwise.
    template <typename T>
    std::optional<AuthClientError> failureOf(platform::runtime::Task<T> task) {
        try {
            run(std::move(task));
            ADD_FAILURE() << "the operation succeeded";
        } catch (const AuthClientError& error) {
            return error;
        } catch (const std::exception& other) {
            ADD_FAILURE() << "unexpected error: " << other.what();
        }
        return std::nullopt;
    }

    template <typename T>
    std::optional<HttpErrorKind> transportFailureOf(platform::runtime::Task<T> task) {
        try {
            run(std::move(task));
            ADD_FAILURE() << "the operation succeeded";
        } catch (const HttpError& error) {
            return error.kind();
        } catch (const std::exception& other) {
            ADD_FAILURE() << "unexpected error: " << other.what();
        }
        return std::nullopt;
    }

    HttpsTestServer server;
    ManualExecutor executor;
};

platform::json::Value bodyOf(const RecordedRequest& request) { return platform::json::parse(request.body); }

// ---------------------------------------------------------------------------------------------
// Endpoints: method, path, headers and body of each request, and the decoded reply.

struct Expected {
    std::string method;
    std::string path;
    std::map<std::string, std::string> body;  // empty: no body at all
    std::optional<std::string> authorization;
    std::optional<std::string> deviceHeader;
};

void expectRequest(const RecordedRequest& request, const Expected& expected) {
    SCOPED_TRACE(expected.path);
    EXPECT_EQ(request.method, expected.method);
    EXPECT_EQ(request.target, expected.path);
    EXPECT_EQ(request.headerValues("Accept"), std::vector<std::string>{"application/json"});
    EXPECT_EQ(request.headerValues("Cache-Control"), std::vector<std::string>{"no-store"});
    EXPECT_TRUE(request.headerValues("Cookie").empty());
    if (expected.body.empty()) {
        EXPECT_TRUE(request.body.empty());
        EXPECT_TRUE(request.headerValues("Content-Type").empty());
    } else {
        EXPECT_EQ(request.headerValues("Content-Type"), std::vector<std::string>{"application/json"});
        const auto body = bodyOf(request);
        ASSERT_TRUE(body.is_object());
        std::map<std::string, std::string> sent;
        for (const auto& [key, value] : body.items()) {
            ASSERT_TRUE(value.is_string()) << key;
            sent[key] = value.get<std::string>();
        }
        EXPECT_EQ(sent, expected.body);
    }
    const auto authorization = request.headerValues("Authorization");
    if (expected.authorization) {
        EXPECT_EQ(authorization, std::vector<std::string>{*expected.authorization});
    } else {
        EXPECT_TRUE(authorization.empty());
    }
    const auto device = request.headerValues("X-Device-Id");
    if (expected.deviceHeader) {
        EXPECT_EQ(device, std::vector<std::string>{*expected.deviceHeader});
    } else {
        EXPECT_TRUE(device.empty());
    }
}

TEST_F(AuthAPITest, EveryEndpointSendsItsRequestAndDecodesItsReply) {
    server.route("GET", "/v1/auth/config", json(200, kConfiguration));
    server.route("POST", "/v1/auth/alipay/start", json(200, kAuthorization));
    server.route("POST", "/v1/auth/alipay/complete", json(200, kEnvelope));
    server.route("POST", "/v1/auth/sms/challenge", json(200, kChallenge));
    server.route("POST", "/v1/auth/sms/verify", json(200, kEnvelope));
    server.route("POST", "/v1/auth/refresh", json(200, kEnvelope));
    server.route("GET", "/v1/me", json(200, kProfile));
    server.route("POST", "/v1/devices/bind", json(200, R"({"ignored":true})"));
    server.route("POST", "/v1/auth/logout", TestResponse{204, {}, ""});
    server.route("POST", "/v1/auth/web-session", withCookies({accessCookie(), refreshCookie()}));
    auto client = api();

    const auto configuration = run(client.configuration());
    EXPECT_EQ(configuration.mode, "development");
    EXPECT_EQ(configuration.consentVersion, "2026-01");
    ASSERT_TRUE(configuration.providers.has_value());
    EXPECT_EQ(configuration.providers->at("alipay"), "available");

    const auto authorization = run(client.startAlipay("device-1", "proof-1", "consent-1"));
    EXPECT_EQ(authorization.attemptId, "a-1");
    EXPECT_EQ(authorization.authInfo, "apiname=com.alipay.account.auth&x=1");

    const auto completed = run(client.completeAlipay(pendingLogin(), "code-12345678"));
    EXPECT_EQ(completed.user.id, "u-1");

    const auto challenge = run(client.challenge("13800000000", "device-1", "consent-1"));
    EXPECT_EQ(challenge.challengeId, "c-1");
    EXPECT_EQ(challenge.retryAfterSeconds, 60);
    EXPECT_EQ(challenge.developmentCode, std::optional<std::string>("123456"));
    // 03:04:05 at +08:00 is 19:04:05 UTC the day before.
    EXPECT_EQ(challenge.expiresAt.timeIntervalSinceReferenceDate(),
              platform::time::parseInternetDateTime("2030-01-01T19:04:05Z", platform::time::FractionalSeconds::without)
                  ->timeIntervalSinceReferenceDate());

    const auto verified = run(client.verify("c-1", "123456", "device-1", "consent-1"));
    EXPECT_EQ(verified.accessToken, "access-1");
    EXPECT_EQ(verified.refreshToken, "refresh-1");
    EXPECT_FALSE(verified.csrfToken.has_value());

    const auto refreshed = run(client.refresh(StoredRefreshCredential{"refresh-0", "device-stored"}));
    EXPECT_EQ(refreshed.user.phoneMasked, "138****0000");

    const auto profile = run(client.profile("access-2", "device-1"));
    EXPECT_EQ(profile.user.id, "u-1");

    run(client.bind("access-3", "device-1"));
    // The credential's own device goes in the header, not the one the store might hold now.
    run(client.logout("access-4", StoredRefreshCredential{"refresh-4", "device-of-credential"}));

    const auto portal = run(client.webSession("access-5", "device-1"));
    EXPECT_EQ(portal.url().string(), server.url("/portal/"));
    EXPECT_EQ(portal.deviceId(), "device-1");
    EXPECT_TRUE(portal.accountId.empty());
    EXPECT_FALSE(portal.historyBinding.has_value());
    ASSERT_EQ(portal.cookies().size(), 2u);
    EXPECT_EQ(portal.cookies()[0].name, "__Host-vorli_access");
    EXPECT_EQ(portal.cookies()[1].name, "__Host-vorli_refresh");

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 10u);
    const std::vector<Expected> expected{
        {"GET", "/v1/auth/config", {}, std::nullopt, std::nullopt},
        {"POST",
         "/v1/auth/alipay/start",
         {{"deviceId", "device-1"}, {"proof", "proof-1"}, {"client", "ios"}, {"consentVersion", "consent-1"}},
         std::nullopt,
         std::nullopt},
        {"POST",
         "/v1/auth/alipay/complete",
         {{"deviceId", "device-pending"},
          {"proof", "proof-9"},
          {"attemptId", "attempt-9"},
          {"authCode", "code-12345678"},
          {"client", "ios"},
          {"consentVersion", "consent-9"}},
         std::nullopt,
         std::nullopt},
        {"POST",
         "/v1/auth/sms/challenge",
         {{"phone", "13800000000"}, {"deviceId", "device-1"}, {"client", "ios"}, {"consentVersion", "consent-1"}},
         std::nullopt,
         std::nullopt},
        {"POST",
         "/v1/auth/sms/verify",
         {{"challengeId", "c-1"},
          {"code", "123456"},
          {"deviceId", "device-1"},
          {"client", "ios"},
          {"consentVersion", "consent-1"}},
         std::nullopt,
         std::nullopt},
        {"POST",
         "/v1/auth/refresh",
         {{"refreshToken", "refresh-0"}, {"deviceId", "device-stored"}, {"client", "ios"}},
         std::nullopt,
         std::nullopt},
        {"GET", "/v1/me", {}, "Bearer access-2", "device-1"},
        {"POST",
         "/v1/devices/bind",
         {{"deviceId", "device-1"}, {"platform", "ios"}, {"name", "VORLI iOS"}},
         "Bearer access-3",
         "device-1"},
        {"POST",
         "/v1/auth/logout",
         {{"refreshToken", "refresh-4"}, {"deviceId", "device-of-credential"}},
         "Bearer access-4",
         "device-of-credential"},
        {"POST", "/v1/auth/web-session", {{"deviceId", "device-1"}, {"client", "ios"}}, "Bearer access-5", "device-1"},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) expectRequest(requests[i], expected[i]);
}

TEST_F(AuthAPITest, TheResultArrivesOnlyThroughTheCallersExecutor) {
    server.route("GET", "/v1/auth/config", json(200, kConfiguration));
    auto client = api();
    bool finished = false;
    auto body = [](AuthAPI& api, bool& done) -> platform::runtime::Task<void> {
        (void)co_await api.configuration();
        done = true;
    };
    platform::runtime::spawn(executor, body(client, finished));
    executor.runUntilIdle();  // starts the task, which leaves for a worker
    ASSERT_TRUE(server.waitForRequests(1));
    EXPECT_FALSE(finished);
    platform::runtime::testing::waitForPending(executor);
    EXPECT_FALSE(finished);  // the reply waits for the executor
    executor.runUntilIdle();
    EXPECT_TRUE(finished);
}

// ---------------------------------------------------------------------------------------------
// Base URL, portal URL and the Info dictionary.

TEST_F(AuthAPITest, AnUnusableBaseURLFailsEveryOperationWithoutSending) {
    const std::vector<std::optional<std::string>> bases{
        std::nullopt,
        "http://127.0.0.1:" + std::to_string(server.port()) + "/",
        "https://user@127.0.0.1:" + std::to_string(server.port()) + "/",
        "https://user:secret@127.0.0.1:" + std::to_string(server.port()) + "/",
        "ftp://127.0.0.1:" + std::to_string(server.port()) + "/",
    };
    for (const auto& base : bases) {
        SCOPED_TRACE(base.value_or("<absent>"));
        AuthAPI client(base ? Url::parse(*base) : std::nullopt, Url::parse(server.url("/portal")), session());
        const StoredRefreshCredential credential{"r", "d"};
        EXPECT_EQ(failureOf(client.configuration())->kind(), Kind::configurationMissing);
        EXPECT_EQ(failureOf(client.startAlipay("d", "p", "c"))->kind(), Kind::configurationMissing);
        EXPECT_EQ(failureOf(client.completeAlipay(pendingLogin(), "code-1234"))->kind(), Kind::configurationMissing);
        EXPECT_EQ(failureOf(client.challenge("1", "d", "c"))->kind(), Kind::configurationMissing);
        EXPECT_EQ(failureOf(client.verify("c", "1", "d", "c"))->kind(), Kind::configurationMissing);
        EXPECT_EQ(failureOf(client.refresh(credential))->kind(), Kind::configurationMissing);
        EXPECT_EQ(failureOf(client.profile("a", "d"))->kind(), Kind::configurationMissing);
        EXPECT_EQ(failureOf(client.bind("a", "d"))->kind(), Kind::configurationMissing);
        EXPECT_EQ(failureOf(client.logout("a", credential))->kind(), Kind::configurationMissing);
        EXPECT_EQ(failureOf(client.webSession("a", "d"))->kind(), Kind::configurationMissing);
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AuthAPITest, OnlyTheBaseURLsSchemeHostAndPortCount) {
    server.route("GET", "/v1/auth/config", json(200, kConfiguration));
    const std::string port = std::to_string(server.port());
    for (const std::string& base : {"HTTPS://127.0.0.1:" + port, "https://127.0.0.1:" + port + "/api/v2/?q=1#part",
                                   "https://127.0.0.1:" + port + "/api"}) {
        SCOPED_TRACE(base);
        EXPECT_EQ(run(api(base).configuration()).mode, "development");
    }
    for (const auto& request : server.requests()) EXPECT_EQ(request.target, "/v1/auth/config");
    EXPECT_EQ(server.requests().size(), 3u);
}

TEST_F(AuthAPITest, TheDefaultsComeFromTheInfoDictionaryOnlyWhenTheyAreStrings) {
    server.route("GET", "/v1/auth/config", json(200, kConfiguration));
    server.route("POST", "/v1/auth/web-session", withCookies({accessCookie(), refreshCookie()}));
    struct Restore {
        ~Restore() { platform::bundle::installInfoDictionary(std::nullopt); }
    } restore;

    // The default client builds its own session, which does not trust the test authority: a
    // usable URL therefore ends in a TLS failure, an unusable one in configurationMissing.
    platform::bundle::installInfoDictionary(platform::json::Value{{"VORLIAuthBaseURL", server.url("/")},
                                                                  {"VORLIPortalURL", server.url("/portal")}});
    EXPECT_EQ(transportFailureOf(AuthAPI().configuration()), HttpErrorKind::secureConnectionFailed);
    EXPECT_EQ(transportFailureOf(AuthAPI().webSession("a", "d")), HttpErrorKind::secureConnectionFailed);

    platform::bundle::installInfoDictionary(platform::json::Value{{"VORLIAuthBaseURL", 443},
                                                                  {"VORLIPortalURL", server.url("/portal")}});
    EXPECT_EQ(failureOf(AuthAPI().configuration())->kind(), Kind::configurationMissing);
    platform::bundle::installInfoDictionary(platform::json::Value{{"VORLIAuthBaseURL", " " + server.url("/")}});
    EXPECT_EQ(failureOf(AuthAPI().configuration())->kind(), Kind::configurationMissing);

    // A missing or non-string portal URL only stops the web session.
    platform::bundle::installInfoDictionary(platform::json::Value{{"VORLIAuthBaseURL", server.url("/")},
                                                                  {"VORLIPortalURL", true}});
    EXPECT_EQ(failureOf(AuthAPI().webSession("a", "d"))->kind(), Kind::configurationMissing);
    EXPECT_EQ(transportFailureOf(AuthAPI().configuration()), HttpErrorKind::secureConnectionFailed);
    platform::bundle::installInfoDictionary(platform::json::Value::object());
    EXPECT_EQ(failureOf(AuthAPI().webSession("a", "d"))->kind(), Kind::configurationMissing);
}

TEST_F(AuthAPITest, APortalURLThatDoesNotMatchTheBaseFailsBeforeAnythingIsSent) {
    server.route("POST", "/v1/auth/web-session", withCookies({accessCookie(), refreshCookie()}));
    const std::string port = std::to_string(server.port());
    for (const std::optional<std::string>& portal :
         {std::optional<std::string>{}, std::optional<std::string>("https://localhost:" + port + "/portal"),
          std::optional<std::string>("https://127.0.0.1:" + std::to_string(server.port() == 1 ? 2 : 1) + "/"),
          std::optional<std::string>("https://127.0.0.1/"), std::optional<std::string>("http://127.0.0.1:" + port + "/"),
          std::optional<std::string>("https://user@127.0.0.1:" + port + "/"),
          std::optional<std::string>("https://:pw@127.0.0.1:" + port + "/")}) {
        SCOPED_TRACE(portal.value_or("<absent>"));
        EXPECT_EQ(failureOf(api(server.url("/"), portal).webSession("a", "d"))->kind(), Kind::configurationMissing);
    }
    EXPECT_TRUE(server.requests().empty());

    // Capitals in the portal's scheme are fine, and so is a different path.
    EXPECT_EQ(run(api(server.url("/"), "HTTPS://127.0.0.1:" + port + "/elsewhere?x=1").webSession("a", "d")).cookies().size(),
              2u);
}

TEST_F(AuthAPITest, AnExplicitPort443MatchesABaseURLWithoutAPort) {
    // Nothing listens on port 443 here: getting as far as connecting shows the check passed.
    const auto outcome = transportFailureOf(api("https://127.0.0.1", "https://127.0.0.1:443/portal").webSession("a", "d"));
    EXPECT_EQ(outcome, HttpErrorKind::cannotConnectToHost);
    EXPECT_EQ(failureOf(api("https://127.0.0.1", "https://127.0.0.1:8443/portal").webSession("a", "d"))->kind(),
              Kind::configurationMissing);
}

// ---------------------------------------------------------------------------------------------
// Status mapping.

struct StatusCase {
    const char* name;
    TestResponse reply;
    Kind kind;
    std::string code;
    std::optional<std::int64_t> retry;
};

TEST_F(AuthAPITest, StatusesMapOntoTheClientsErrors) {
    const std::vector<StatusCase> cases{
        {"429 with seconds", json(429, R"({"error":{"code":"OTHER"},"retryAfterSeconds":99})", {{"Retry-After", "7"}}),
         Kind::rejected, "RATE_LIMITED", 7},
        {"429 negative", json(429, "", {{"Retry-After", "-3"}}), Kind::rejected, "RATE_LIMITED", -3},
        {"429 plus sign", json(429, "", {{"Retry-After", "+12"}}), Kind::rejected, "RATE_LIMITED", 12},
        {"429 HTTP date", json(429, "", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}), Kind::rejected,
         "RATE_LIMITED", std::nullopt},
        {"429 fraction", json(429, "", {{"Retry-After", "1.5"}}), Kind::rejected, "RATE_LIMITED", std::nullopt},
        {"429 too large", json(429, "", {{"Retry-After", "99999999999999999999"}}), Kind::rejected, "RATE_LIMITED",
         std::nullopt},
        {"429 without header", json(429, R"({"error":{"code":"OTHER"}})"), Kind::rejected, "RATE_LIMITED",
         std::nullopt},
        {"401 with code", json(401, R"({"error":{"code":"UNAUTHENTICATED"}})"), Kind::rejected, "UNAUTHENTICATED",
         std::nullopt},
        {"400 code and seconds", json(400, R"({"error":{"code":"SLOW_DOWN","message":"x"},"retryAfterSeconds":30})"),
         Kind::rejected, "SLOW_DOWN", 30},
        {"400 null seconds", json(400, R"({"error":{"code":"BAD"},"retryAfterSeconds":null})"), Kind::rejected, "BAD",
         std::nullopt},
        {"400 seconds only", json(400, R"({"retryAfterSeconds":30})"), Kind::rejected, "AUTH_ERROR", std::nullopt},
        {"400 seconds of another type", json(400, R"({"error":{"code":"BAD"},"retryAfterSeconds":"30"})"),
         Kind::rejected, "AUTH_ERROR", std::nullopt},
        {"400 numeric code", json(400, R"({"error":{"code":7}})"), Kind::rejected, "AUTH_ERROR", std::nullopt},
        {"400 error as text", json(400, R"({"error":"BAD"})"), Kind::rejected, "AUTH_ERROR", std::nullopt},
        {"403 HTML", TestResponse{403, {{"Content-Type", "text/html"}}, "<html>forbidden</html>"}, Kind::rejected,
         "AUTH_ERROR", std::nullopt},
        {"404 empty", TestResponse{404, {}, ""}, Kind::rejected, "AUTH_ERROR", std::nullopt},
        {"302 with code",
         json(302, R"({"error":{"code":"MOVED"}})", {{"Location", "https://127.0.0.1:1/v1/auth/config"}}),
         Kind::rejected, "MOVED", std::nullopt},
        {"307 without body", TestResponse{307, {{"Location", "/elsewhere"}}, ""}, Kind::rejected, "AUTH_ERROR",
         std::nullopt},
        {"503", json(503, R"({"error":{"code":"X"},"retryAfterSeconds":5})", {{"Retry-After", "5"}}),
         Kind::temporarilyUnavailable, "", std::nullopt},
        {"500", TestResponse{500, {}, ""}, Kind::temporarilyUnavailable, "", std::nullopt},
        {"599", TestResponse{599, {}, "x"}, Kind::temporarilyUnavailable, "", std::nullopt},
        {"600", json(600, R"({"error":{"code":"ODD"}})"), Kind::rejected, "ODD", std::nullopt},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        server.route("GET", "/v1/auth/config", example.reply);
        const auto error = failureOf(api().configuration());
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), example.kind);
        EXPECT_EQ(error->code(), example.code);
        EXPECT_EQ(error->retryAfterSeconds(), example.retry);
    }
    // A redirect is never followed: every request went to the one path.
    for (const auto& request : server.requests()) EXPECT_EQ(request.path, "/v1/auth/config");
    EXPECT_EQ(server.requests().size(), cases.size());
}

TEST_F(AuthAPITest, AnEmptySuccessfulBodyOnlyServesTheOperationsThatReadNoBody) {
    for (const char* path : {"/v1/auth/config", "/v1/me"}) server.route("GET", path, TestResponse{200, {}, ""});
    for (const char* path : {"/v1/auth/alipay/start", "/v1/auth/alipay/complete", "/v1/auth/sms/challenge",
                             "/v1/auth/sms/verify", "/v1/auth/refresh", "/v1/devices/bind", "/v1/auth/logout"}) {
        server.route("POST", path, TestResponse{200, {}, ""});
    }
    server.route("POST", "/v1/auth/web-session", withCookies({accessCookie(), refreshCookie()}));
    auto client = api();
    const StoredRefreshCredential credential{"r", "d"};
    EXPECT_EQ(failureOf(client.configuration())->kind(), Kind::invalidResponse);
    EXPECT_EQ(failureOf(client.startAlipay("d", "p", "c"))->kind(), Kind::invalidResponse);
    EXPECT_EQ(failureOf(client.completeAlipay(pendingLogin(), "code-1234"))->kind(), Kind::invalidResponse);
    EXPECT_EQ(failureOf(client.challenge("1", "d", "c"))->kind(), Kind::invalidResponse);
    EXPECT_EQ(failureOf(client.verify("c", "1", "d", "c"))->kind(), Kind::invalidResponse);
    EXPECT_EQ(failureOf(client.refresh(credential))->kind(), Kind::invalidResponse);
    EXPECT_EQ(failureOf(client.profile("a", "d"))->kind(), Kind::invalidResponse);
    EXPECT_NO_THROW(run(client.bind("a", "d")));
    EXPECT_NO_THROW(run(client.logout("a", credential)));
    EXPECT_EQ(run(client.webSession("a", "d")).cookies().size(), 2u);
}

// ---------------------------------------------------------------------------------------------
// Replies that break the contract.

TEST_F(AuthAPITest, RepliesThatDoNotDecodeAreInvalidResponses) {
    struct Case {
        const char* name;
        const char* path;
        std::string body;
    };
    const std::vector<Case> cases{
        {"not JSON", "/v1/auth/config", "{"},
        {"HTML", "/v1/auth/config", "<html></html>"},
        {"array", "/v1/auth/config", "[]"},
        {"string boolean", "/v1/auth/config", R"({"mode":"development","smsEnabled":"false","consentVersion":"1"})"},
        {"provider value not a string", "/v1/auth/config",
         R"({"mode":"alipay","smsEnabled":false,"consentVersion":"1","providers":{"alipay":1}})"},
        {"missing consent", "/v1/auth/config", R"({"mode":"development","smsEnabled":false})"},
        {"null required", "/v1/me", R"({"user":null,"session":{"expiresAt":"2030-01-02T03:04:05Z"}})"},
        {"numeric user id", "/v1/me", R"({"user":{"id":1,"phoneMasked":"x"},"session":{"expiresAt":"2030-01-02T03:04:05Z"}})"},
        {"date without zone", "/v1/me",
         R"({"user":{"id":"u","phoneMasked":"x"},"session":{"expiresAt":"2030-01-02T03:04:05"}})"},
        {"date with a space", "/v1/me",
         R"({"user":{"id":"u","phoneMasked":"x"},"session":{"expiresAt":"2030-01-02 03:04:05Z"}})"},
        {"date as a number", "/v1/me", R"({"user":{"id":"u","phoneMasked":"x"},"session":{"expiresAt":1893553445}})"},
        {"date as a numeric text", "/v1/me",
         R"({"user":{"id":"u","phoneMasked":"x"},"session":{"expiresAt":"1893553445"}})"},
        {"fractional retry seconds", "/v1/auth/sms/challenge",
         R"({"challengeId":"c","expiresAt":"2030-01-02T03:04:05Z","retryAfterSeconds":1.5,"delivery":"sms"})"},
        {"token as number", "/v1/auth/refresh",
         R"({"user":{"id":"u","phoneMasked":"x"},"session":{"expiresAt":"2030-01-02T03:04:05Z"},"accessToken":1,"refreshToken":"r"})"},
        {"csrf of another type", "/v1/auth/refresh",
         R"({"user":{"id":"u","phoneMasked":"x"},"session":{"expiresAt":"2030-01-02T03:04:05Z"},"accessToken":"a","refreshToken":"r","csrfToken":false})"},
        {"missing auth info", "/v1/auth/alipay/start",
         R"({"attemptId":"a","appId":"b","expiresAt":"2030-01-02T03:04:05Z"})"},
        {"invalid UTF-8", "/v1/auth/config",
         std::string(R"({"mode":"dev)") + "\xff" + R"(","smsEnabled":false,"consentVersion":"1"})"},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        const bool get = std::string(example.path) == "/v1/auth/config" || std::string(example.path) == "/v1/me";
        server.route(get ? "GET" : "POST", example.path, json(200, example.body));
        auto client = api();
        std::optional<AuthClientError> error;
        const std::string path = example.path;
        if (path == "/v1/auth/config") error = failureOf(client.configuration());
        if (path == "/v1/me") error = failureOf(client.profile("a", "d"));
        if (path == "/v1/auth/sms/challenge") error = failureOf(client.challenge("1", "d", "c"));
        if (path == "/v1/auth/refresh") error = failureOf(client.refresh(StoredRefreshCredential{"r", "d"}));
        if (path == "/v1/auth/alipay/start") error = failureOf(client.startAlipay("d", "p", "c"));
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->kind(), Kind::invalidResponse);
    }
}

TEST_F(AuthAPITest, OptionalMembersMayBeMissingOrNullAndDatesMayCarryFractions) {
    server.route("GET", "/v1/auth/config",
                 json(200, R"({"mode":"alipay","smsEnabled":true,"consentVersion":"1","providers":null,"extra":[1]})"));
    auto configuration = run(api().configuration());
    EXPECT_FALSE(configuration.providers.has_value());
    server.route("GET", "/v1/auth/config", json(200, R"({"mode":"alipay","smsEnabled":true,"consentVersion":"1"})"));
    configuration = run(api().configuration());
    EXPECT_FALSE(configuration.providers.has_value());

    server.route("GET", "/v1/me", json(200, kProfile));
    const auto withFraction = run(api().profile("a", "d"));
    server.route("GET", "/v1/me",
                 json(200, R"({"user":{"id":"u-1","phoneMasked":"x"},"session":{"expiresAt":"2030-01-02T03:04:05Z"}})"));
    const auto without = run(api().profile("a", "d"));
    EXPECT_DOUBLE_EQ(withFraction.session.expiresAt.timeIntervalSinceReferenceDate() -
                         without.session.expiresAt.timeIntervalSinceReferenceDate(),
                     0.25);
}

// ---------------------------------------------------------------------------------------------
// Web-session cookies.

TEST_F(AuthAPITest, WebSessionCookiesMustAllBeSecureHttpOnlyHostOnlyAndAtTheRoot) {
    struct Case {
        const char* name;
        std::vector<std::string> cookies;
        bool accepted;
    };
    const std::vector<Case> cases{
        {"both", {accessCookie(), refreshCookie()}, true},
        {"both plus a proper extra", {accessCookie(), refreshCookie(), "theme=dark; Path=/; Secure; HttpOnly"}, true},
        {"only access", {accessCookie()}, false},
        {"only refresh", {refreshCookie()}, false},
        {"none", {}, false},
        {"names differ in case", {"__host-vorli_access=a; Path=/; Secure; HttpOnly", refreshCookie()}, false},
        {"extra not HTTP-only", {accessCookie(), refreshCookie(), "theme=dark; Path=/; Secure"}, false},
        {"extra on another path", {accessCookie(), refreshCookie(), "theme=dark; Path=/v1; Secure; HttpOnly"}, false},
        {"extra not secure", {accessCookie(), refreshCookie(), "theme=dark; Path=/; HttpOnly"}, false},
        {"access not secure", {"__Host-vorli_access=a; Path=/; HttpOnly", refreshCookie()}, false},
        // Without a Path the cookie takes the default path of the base URL, here "/".
        {"refresh without path", {accessCookie(), "__Host-vorli_refresh=r; Secure; HttpOnly"}, true},
        {"access with a Domain", {accessCookie("; Domain=127.0.0.1"), refreshCookie()}, false},
    };
    for (const auto& example : cases) {
        SCOPED_TRACE(example.name);
        server.route("POST", "/v1/auth/web-session", withCookies(example.cookies));
        if (example.accepted) {
            const auto session = run(api().webSession("a", "d"));
            ASSERT_EQ(session.cookies().size(), example.cookies.size());
            for (std::size_t i = 0; i < example.cookies.size(); ++i) {
                EXPECT_EQ(example.cookies[i].rfind(session.cookies()[i].name + "=", 0), 0u);
                EXPECT_EQ(session.cookies()[i].domain, "127.0.0.1");
            }
        } else {
            EXPECT_EQ(failureOf(api().webSession("a", "d"))->kind(), Kind::invalidResponse);
        }
    }
}

TEST_F(AuthAPITest, EveryWebSessionGetsItsOwnId) {
    server.route("POST", "/v1/auth/web-session", withCookies({accessCookie(), refreshCookie()}));
    auto client = api();
    EXPECT_NE(run(client.webSession("a", "d")).id(), run(client.webSession("a", "d")).id());
}

// ---------------------------------------------------------------------------------------------
// Transport failures pass through unchanged.

TEST_F(AuthAPITest, TransportFailuresPassThroughAsThePlatformsErrors) {
    server.neverAnswer("GET", "/v1/auth/config");
    EXPECT_EQ(transportFailureOf(api(server.url("/"), std::nullopt, 1).configuration()), HttpErrorKind::timedOut);

    server.closeWithoutAnswer("GET", "/v1/me");
    EXPECT_EQ(transportFailureOf(api().profile("a", "d")), HttpErrorKind::networkConnectionLost);

    server.closeMidBody("POST", "/v1/auth/refresh", json(200, kEnvelope), 10);
    EXPECT_EQ(transportFailureOf(api().refresh(StoredRefreshCredential{"r", "d"})),
              HttpErrorKind::networkConnectionLost);

    HttpsTestServer stranger;  // its own authority, which the session does not trust
    stranger.route("GET", "/v1/auth/config", json(200, kConfiguration));
    EXPECT_EQ(transportFailureOf(api(stranger.url("/")).configuration()), HttpErrorKind::secureConnectionFailed);
    EXPECT_TRUE(stranger.requests().empty());
}

TEST_F(AuthAPITest, ABodyThatCannotBeWrittenFailsWithTheWritersErrorBeforeSending) {
    auto client = api();
    EXPECT_THROW(run(client.challenge("138\xff", "d", "c")), platform::json::JsonWriteError);
    EXPECT_TRUE(server.requests().empty());
}

}  // namespace
