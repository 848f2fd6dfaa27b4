/*
 * Plays the account service and its web portal over a local HTTPS server, with tokens, login
 * attempts and device bindings kept in memory. The API paths all end in handle(), which checks a
 * request against that state and changes it. The portal page reports its results and polls for
 * commands that the test sets through askPortalToSignOut() and portalField(). Server handlers and
 * test calls share this state under mutex_, while the two hold flags have holdMutex_ and their own
 * condition variable.
 */
#include "Support/FakeSignInService.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <tuple>
#include <utility>

#include "Platform/Time/Clock.h"
#include "Platform/Time/Date.h"
#include "Platform/Time/Iso8601.h"
#include "Platform/Uuid/Uuid.h"

namespace vorli::test {

namespace {

using nlohmann::json;

// Uses the same clock as issueEnvelope() and bearerIsLive(), so the dates sent to the app and the
// service's own expiry checks agree.
std::string dateIn(double seconds) {
    return platform::time::formatInternetDateTime(
        platform::time::Date::fromTimeIntervalSince1970(platform::time::shared().now() + seconds),
        platform::time::FractionalSeconds::with);
}

TestResponse jsonReply(const json& body, int status = 200) {
    return TestResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
}

// The code sits one level down: refusal(401, "UNAUTHENTICATED") sends
// {"error":{"code":"UNAUTHENTICATED"}}.
TestResponse refusal(int status, const std::string& code) {
    return jsonReply(json{{"error", {{"code", code}}}}, status);
}

// A key that is absent or not a string gives an empty text, and so does a body that is no JSON
// object, as find() then returns end(). Callers can compare the result without checking the body
// first.
std::string bodyString(const json& body, const char* key) {
    const auto found = body.find(key);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// The portal as the app's web view shows it: it uses the history bridge once per load, reports
// the results to the service, and signs out when the service tells it to.
std::string portalPage(bool withField) {
    // The turn is dumped twice in the page: the first dump makes JSON text, the second turns that
    // text into a quoted script literal. {"id":"a"} becomes "{\"id\":\"a\"}", so the bridge
    // receives a string and not an object.
    const json turn{{"id", FakeSignInService::portalTurnId}, {"role", "user"},
                    {"content", FakeSignInService::portalTurnContent}};
    // The script posts one report per load, with either the results or the error text, and only
    // then starts polling for commands, pausing 100 ms between rounds. "logout" ends the loop,
    // whereas "field" sends a description and goes on polling.
    return std::string(R"HTML(<!doctype html>
<html lang="zh-CN"><head><meta charset="utf-8"><title>VORLI</title></head>
<body><p>VORLI</p>)HTML") +
           (withField ? R"HTML(<input id="field" aria-label="VORLI 输入">)HTML" : "") + R"HTML(
<script>
(async () => {
  const post = (path, body) => fetch(path, {method: "POST", headers: {"Content-Type": "application/json"},
                                            body: JSON.stringify(body), cache: "no-store"});
  let outcome;
  try {
    const bridge = window.VorLiIOS;
    await bridge.ready;
    const appended = await bridge.historyAppendTurn()HTML" +
           json(turn.dump()).dump() + R"HTML();
    const found = await bridge.historySearch()HTML" + json(FakeSignInService::portalSearchQuery).dump() +
           R"HTML(, 10);
    const status = await bridge.nativeHistoryStatus();
    outcome = {appended, found, status, deviceId: window.__VORLI_DEVICE_ID__ ?? null};
  } catch (error) {
    outcome = {error: String(error && error.message || error)};
  }
  await post("/portal/report", outcome);
  for (;;) {
    const reply = await fetch("/portal/command", {cache: "no-store"});
    const command = await reply.text();
    if (command === "logout") {
      window.webkit.messageHandlers.vorliSession.postMessage({action: "logout"});
      return;
    }
    if (command === "field") {
      const field = document.getElementById("field");
      await post("/portal/field", {value: field.value, focused: document.activeElement === field,
                                   pageHasFocus: document.hasFocus()});
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
})();
</script></body></html>
)HTML";
}

}  // namespace

// The app's web view opens connections ahead of its requests, and the page asks now and then.
FakeSignInService::FakeSignInService(Options options)
    : options_(std::move(options)), server_(HttpsTestServer::webEngine()) {
    // This handler and those below capture `this`, so the object must stay where it is for as long
    // as the server can call them.
    server_.route("GET", "/portal", [this](const RecordedRequest&) {
        return TestResponse{200,
                            {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}},
                            portalPage(options_.portalField)};
    });
    server_.route("POST", "/portal/report", [this](const RecordedRequest& request) {
        std::lock_guard lock(mutex_);
        // Parsing without exceptions stores a malformed report as a discarded JSON value, so the
        // number of reports still equals the number of posts.
        portalReports_.push_back(json::parse(request.body, nullptr, false));
        return TestResponse{204, {{"Cache-Control", "no-store"}}, ""};
    });
    server_.route("GET", "/portal/command", [this](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        // Reading a flag clears it, so each request from the test reaches the page once.
        const bool signOut = std::exchange(portalShouldSignOut_, false);
        // Sign-out goes first, and the short circuit then leaves the field flag set. If both are
        // set, the next poll gets "logout".
        const bool describeField = !signOut && std::exchange(portalShouldDescribeField_, false);
        return TestResponse{200,
                            {{"Content-Type", "text/plain"}, {"Cache-Control", "no-store"}},
                            signOut ? "logout" : describeField ? "field" : ""};
    });
    server_.route("POST", "/portal/field", [this](const RecordedRequest& request) {
        {
            std::lock_guard lock(mutex_);
            fieldDescriptions_.push_back(json::parse(request.body, nullptr, false));
        }
        // Wakes portalField(), which waits on the same mutex; the block above has released it, so
        // the woken thread can take it at once.
        fieldDescribed_.notify_all();
        return TestResponse{204, {{"Cache-Control", "no-store"}}, ""};
    });
    for (const auto& [method, path] : std::initializer_list<std::pair<const char*, const char*>>{
             {"GET", "/v1/auth/config"},
             {"POST", "/v1/auth/sms/challenge"},
             {"POST", "/v1/auth/sms/verify"},
             {"POST", "/v1/auth/alipay/start"},
             {"POST", "/v1/auth/alipay/complete"},
             {"POST", "/v1/auth/refresh"},
             {"GET", "/v1/me"},
             {"POST", "/v1/devices/bind"},
             {"POST", "/v1/auth/web-session"},
             {"POST", "/v1/auth/logout"}}) {
        server_.route(method, path, [this](const RecordedRequest& request) { return handle(request); });
    }
    // Each row pairs a path with the address of its hold flag, so one loop body serves both. The
    // flags are read under holdMutex_ only.
    for (const auto& [method, path, held] : {std::tuple{"GET", "/v1/auth/config", &holdsConfiguration_},
                                             std::tuple{"POST", "/v1/auth/refresh", &holdsRefresh_}}) {
        server_.holdBody(
            method, path,
            [this, held = held](std::chrono::milliseconds slice) {
                std::unique_lock lock(holdMutex_);
                // Returns true once the flag is clear and false when the slice runs out with the
                // reply still held.
                return released_.wait_for(lock, slice, [held] { return !*held; });
            },
            [this](const RecordedRequest& request) { return handle(request); });
    }
}

FakeSignInService::~FakeSignInService() {
    // A held reply must not keep the server's thread, which the server joins, waiting.
    releaseConfiguration();
    // Both flags have to be cleared, since either path may have a reply waiting.
    releaseRefresh();
}

// Only handle() counts, so this covers the API paths, refused requests included; the portal paths
// stay at 0 and are read through portalLoads() and portalReports(). An unknown path gives 0
// without adding an entry.
std::size_t FakeSignInService::count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    const auto found = counts_.find(path);
    return found == counts_.end() ? 0 : found->second;
}

bool FakeSignInService::isRefreshTokenLive(const std::string& token) const {
    std::lock_guard lock(mutex_);
    return refreshTokens_.count(token) > 0;
}

std::optional<std::string> FakeSignInService::liveRefreshToken() const {
    std::lock_guard lock(mutex_);
    // With no token or several there is no single answer, so the result is empty. Two separate
    // sign-ins leave two live tokens, while a refresh replaces one with another.
    if (refreshTokens_.size() != 1) return std::nullopt;
    return refreshTokens_.begin()->first;
}

std::set<std::string> FakeSignInService::boundDevices() const {
    std::lock_guard lock(mutex_);
    return boundDevices_;
}

std::size_t FakeSignInService::revocations() const {
    std::lock_guard lock(mutex_);
    return revocations_;
}

// Filters the server's own request log, so it needs no lock on mutex_ here and keeps the headers
// of each load.
std::vector<RecordedRequest> FakeSignInService::portalLoads() const {
    std::vector<RecordedRequest> loads;
    for (auto& request : server_.requests()) {
        if (request.method == "GET" && request.path == "/portal") loads.push_back(std::move(request));
    }
    return loads;
}

std::vector<nlohmann::json> FakeSignInService::portalReports() const {
    std::lock_guard lock(mutex_);
    return portalReports_;
}

void FakeSignInService::setHeld(bool& held, bool holds) {
    {
        std::lock_guard lock(holdMutex_);
        // Changing the flag under the lock keeps a waiter from testing the old value and then
        // sleeping through the notification.
        held = holds;
    }
    released_.notify_all();
}

void FakeSignInService::holdConfiguration() { setHeld(holdsConfiguration_, true); }
void FakeSignInService::releaseConfiguration() { setHeld(holdsConfiguration_, false); }
void FakeSignInService::holdRefresh() { setHeld(holdsRefresh_, true); }
void FakeSignInService::releaseRefresh() { setHeld(holdsRefresh_, false); }

void FakeSignInService::askPortalToSignOut() {
    std::lock_guard lock(mutex_);
    portalShouldSignOut_ = true;
}

std::optional<nlohmann::json> FakeSignInService::portalField(std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    // The count is taken and the flag set under one lock, so descriptions from earlier calls
    // cannot satisfy this wait. Waiting releases mutex_, which the command and field handlers need
    // to deliver the new one.
    const std::size_t before = fieldDescriptions_.size();
    portalShouldDescribeField_ = true;
    if (!fieldDescribed_.wait_for(lock, deadline, [&] { return fieldDescriptions_.size() > before; })) {
        // Withdraws a request the page has not fetched, so that it does not answer after the
        // caller has given up.
        portalShouldDescribeField_ = false;
        return std::nullopt;
    }
    return fieldDescriptions_.back();
}

// Called with the lock held.
std::string FakeSignInService::issueEnvelope(const std::string& deviceId) {
    // One counter names both tokens: if it stood at 4, this call issues "access-5" and
    // "refresh-5". No token text repeats within one service, so an old token can't pass for a new
    // one.
    ++issued_;
    const std::string access = "access-" + std::to_string(issued_);
    const std::string refresh = "refresh-" + std::to_string(issued_);
    // Access tokens map to their expiry as seconds since 1970, refresh tokens to the device they
    // were issued for; a refresh token has no expiry here.
    accessTokens_[access] = platform::time::shared().now() + options_.sessionSeconds;
    refreshTokens_[refresh] = deviceId;
    return json{{"user", {{"id", options_.userId}, {"phoneMasked", "138****5678"}}},
                {"session", {{"expiresAt", dateIn(options_.sessionSeconds)}}},
                {"accessToken", access},
                {"refreshToken", refresh}}
        .dump();
}

// Needs exactly one Authorization header starting with "Bearer ", whose seven characters are cut
// off before the lookup. A token counts as expired from the very second of its expiry. The caller
// holds mutex_, which guards accessTokens_.
bool FakeSignInService::bearerIsLive(const RecordedRequest& request) const {
    const auto values = request.headerValues("Authorization");
    if (values.size() != 1 || values[0].rfind("Bearer ", 0) != 0) return false;
    const auto found = accessTokens_.find(values[0].substr(7));
    return found != accessTokens_.end() && found->second > platform::time::shared().now();
}

// One lock covers the whole request, so checking a token and replacing it cannot interleave with
// another request. The paths before the bearerIsLive() check work without an access token, and
// those after it need one.
TestResponse FakeSignInService::handle(const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    ++counts_[request.path];
    // A malformed body becomes a discarded value instead of an exception. bodyString() then finds
    // no fields in it, so a broken verify request, for example, ends as CODE_INVALID.
    const json body = request.body.empty() ? json::object() : json::parse(request.body, nullptr, false);
    const std::string& path = request.path;

    if (path == "/v1/auth/config") {
        json config{{"mode", options_.mode}, {"smsEnabled", false}, {"consentVersion", options_.consentVersion}};
        if (options_.mode == "alipay") config["providers"] = {{"alipay", "available"}};
        return jsonReply(config);
    }
    if (path == "/v1/auth/sms/challenge") {
        return jsonReply({{"challengeId", "challenge-e2e"},
                          {"expiresAt", dateIn(300)},
                          {"retryAfterSeconds", 60},
                          {"delivery", "development"},
                          {"developmentCode", options_.developmentCode}});
    }
    if (path == "/v1/auth/sms/verify") {
        // All three values must match, the consent version included. The device id is not checked
        // but becomes the owner of the refresh token.
        if (bodyString(body, "challengeId") != "challenge-e2e" || bodyString(body, "code") != options_.developmentCode ||
            bodyString(body, "consentVersion") != options_.consentVersion) {
            return refusal(400, "CODE_INVALID");
        }
        return TestResponse{200, {{"Content-Type", "application/json"}}, issueEnvelope(bodyString(body, "deviceId"))};
    }
    if (path == "/v1/auth/alipay/start") {
        const std::string attempt = platform::uuid::Uuid::random().uuidString();
        // The proof is remembered under the new attempt id, and the complete step must bring back
        // the same one.
        attempts_[attempt] = bodyString(body, "proof");
        return jsonReply({{"attemptId", attempt},
                          {"appId", options_.appId},
                          {"authInfo", "app_id=" + options_.appId + "&attempt=" + attempt},
                          {"expiresAt", dateIn(300)}});
    }
    if (path == "/v1/auth/alipay/complete") {
        const auto attempt = attempts_.find(bodyString(body, "attemptId"));
        if (attempt == attempts_.end() || attempt->second != bodyString(body, "proof") ||
            bodyString(body, "authCode") != options_.authCode) {
            return refusal(400, "ALIPAY_REJECTED");
        }
        // An attempt works once: repeating a successful completion is refused. A refused
        // completion returns earlier and leaves the attempt in place, so it can be tried again.
        attempts_.erase(attempt);
        return TestResponse{200, {{"Content-Type", "application/json"}}, issueEnvelope(bodyString(body, "deviceId"))};
    }
    if (path == "/v1/auth/refresh") {
        const auto found = refreshTokens_.find(bodyString(body, "refreshToken"));
        // The token must come from the device it was issued to. A mismatch is refused without
        // using the token up.
        if (found == refreshTokens_.end() || found->second != bodyString(body, "deviceId")) {
            return refusal(401, "UNAUTHENTICATED");
        }
        // Each refresh replaces the token: after "refresh-1" has been exchanged for "refresh-2",
        // sending "refresh-1" again gets 401. The access token issued earlier stays valid until
        // its own expiry.
        refreshTokens_.erase(found);
        return TestResponse{200, {{"Content-Type", "application/json"}}, issueEnvelope(bodyString(body, "deviceId"))};
    }
    // Passing this check also guarantees exactly one Authorization header, which is why the
    // branches below may take element [0] and cut the prefix without testing.
    if (!bearerIsLive(request)) return refusal(401, "UNAUTHENTICATED");
    if (path == "/v1/me") {
        const auto token = request.headerValues("Authorization")[0].substr(7);
        // dateIn() takes an offset from now, so the stored expiry is turned back into one: with
        // expiry at 1000 and the clock at 940 it gets 60 and names 1000 again.
        return jsonReply({{"user", {{"id", options_.userId}, {"phoneMasked", "138****5678"}}},
                          {"session", {{"expiresAt", dateIn(accessTokens_[token] - platform::time::shared().now())}}}});
    }
    if (path == "/v1/devices/bind") {
        // A set, so binding the same device twice succeeds and leaves one entry.
        boundDevices_.insert(bodyString(body, "deviceId"));
        return jsonReply(json::object());
    }
    if (path == "/v1/auth/web-session") {
        // Browsers accept a "__Host-" cookie only with Secure, Path=/ and no Domain, so these
        // attributes must stay. Each cookie needs a Set-Cookie header of its own.
        return TestResponse{200,
                            {{"Set-Cookie", "__Host-vorli_access=web-a; Secure; HttpOnly; Path=/"},
                             {"Set-Cookie", "__Host-vorli_refresh=web-r; Secure; HttpOnly; Path=/"}},
                            "{}"};
    }
    if (path == "/v1/auth/logout") {
        // The access token comes from the header and the refresh token from the body. An unknown
        // refresh token erases nothing, yet the logout succeeds and counts as a revocation.
        accessTokens_.erase(request.headerValues("Authorization")[0].substr(7));
        refreshTokens_.erase(bodyString(body, "refreshToken"));
        ++revocations_;
        return jsonReply(json::object());
    }
    return TestResponse{404, {}, ""};
}

}  // namespace vorli::test
