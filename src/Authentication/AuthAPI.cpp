/*
 * Turns each sign-in operation into one HTTPS exchange with the service. A public method packs its
 * arguments into a Call and gives it to offloaded(), which runs the blocking work on a worker:
 * transport() sends the call, then request() decodes the reply, openWebSession() checks its
 * cookies, or the body is dropped. transport() turns every status outside 2xx into an
 * AuthClientError, so the steps after it see successful replies only. The worker reads the URLs
 * and the session through the captured this, so an AuthAPI must outlive the tasks it has given
 * out; nothing here changes those members after construction.
 */
#include "Authentication/AuthAPI.h"

#include <chrono>
#include <charconv>
#include <utility>

#include "Authentication/SignInServiceTrust.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Http/HttpCookie.h"
#include "Platform/Json/Json.h"
#include "Platform/Json/JsonWriter.h"
#include "Platform/Runtime/Offload.h"
#include "Platform/Text/Text.h"

namespace vorli {

namespace {

using platform::http::HttpCookie;
using platform::http::HttpRequest;
using platform::http::HttpResponse;
using platform::url::Url;

// The __Host- prefix stands for a cookie that is Secure, has the path "/" and carries no Domain.
// openWebSession() tests the attributes itself and does not rely on the name.
constexpr const char* kAccessCookie = "__Host-vorli_access";
constexpr const char* kRefreshCookie = "__Host-vorli_refresh";
// Sent as "client" in most bodies and as "platform" by bind().
constexpr const char* kClient = "ios";

// A missing key gives no URL and no error here. The client can still be built, and the gap shows
// as configurationMissing when a call is made.
std::optional<Url> infoURL(const char* key) {
    auto text = platform::bundle::infoString(key);
    if (!text) {
        return std::nullopt;
    }
    return Url::parse(*text);
}

AuthClientError error(AuthClientError::Kind kind) { return AuthClientError(kind); }

// "Retry-After" as a number of seconds: an optional sign and digits, nothing else. An HTTP
// date, or a number beyond 64 bits, gives no seconds.
std::optional<std::int64_t> retryAfterSeconds(const std::optional<std::string>& header) {
    if (!header || header->empty()) {
        return std::nullopt;
    }
    std::string_view text = *header;
    bool negative = false;
    if (text.front() == '+' || text.front() == '-') {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // A sign alone, such as "+", leaves nothing after the prefix is removed and is refused here,
    // as are "1.5", "10 " and "--5".
    if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    // Read with the sign so that the most negative value still fits.
    std::string digits = (negative ? "-" : "") + std::string(text);
    std::int64_t value = 0;
    // from_chars accepts a leading '-' but not a '+', so only the minus is put back: "+30" is read
    // as "30" and "-5" as "-5".
    const auto [end, status] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (status != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return value;
}

// The error body of a refusal: {"error": {"code": "…"}, "retryAfterSeconds": n}. Anything
// else, a body that only half fits included, is the generic refusal.
AuthClientError refusal(const platform::Data& body) {
    try {
        const auto reply = platform::json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        // find() on a value that is not an object gives end(), so it may run before the
        // is_object() test below.
        const auto detail = reply.find("error");
        if (reply.is_object() && detail != reply.end() && detail->is_object()) {
            const auto code = detail->find("code");
            if (code != detail->end() && code->is_string()) {
                std::optional<std::int64_t> seconds;
                const auto retry = reply.find("retryAfterSeconds");
                // A missing or null wait keeps the service's code and just leaves the seconds
                // empty. A wait of the wrong kind discards the code as well: code "X" with 1.5
                // seconds becomes AUTH_ERROR.
                if (retry != reply.end() && !retry->is_null()) {
                    // is_number_integer() is also true for unsigned values, so those above
                    // INT64_MAX are excluded separately; converting 9223372036854775808 to a
                    // signed number would turn it negative.
                    if (retry->is_number_integer() &&
                        !(retry->is_number_unsigned() &&
                          retry->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
                        seconds = retry->get<std::int64_t>();
                    } else {
                        return AuthClientError::rejected("AUTH_ERROR", std::nullopt);
                    }
                }
                return AuthClientError::rejected(code->get<std::string>(), seconds);
            }
        }
    } catch (const platform::json::JsonError&) {
    }
    return AuthClientError::rejected("AUTH_ERROR", std::nullopt);
}

// URL schemes are case-insensitive, so "HTTPS" has to pass too.
bool isHttps(const Url& url) { return platform::text::asciiLowercased(url.scheme()) == "https"; }

// Wall-clock time, because cookie expiry is measured against calendar time and not against a
// steady clock.
double secondsSince1970() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

// The ephemeral session, which for a sign-in service on loopback that the Info dictionary
// vouches for verifies that one host against the service's own authority.
std::shared_ptr<const platform::http::HttpSession> defaultSession() {
    platform::http::HttpSessionConfiguration configuration;
    configuration.maximumBodyBytes = AuthAPI::maximumReplyBytes;
    if (auto trust = signInServiceTrust()) {
        configuration.hostCertificateAuthorities =
            platform::http::HostCertificateAuthorities{trust->host, std::move(trust->certificateAuthorityPem)};
    }
    return std::make_shared<const platform::http::HttpSession>(std::move(configuration));
}

}  // namespace

AuthAPI::AuthAPI() : AuthAPI(infoURL("VORLIAuthBaseURL"), infoURL("VORLIPortalURL"), defaultSession()) {}

AuthAPI::AuthAPI(std::optional<Url> baseURL, std::optional<Url> portalURL,
                 std::shared_ptr<const platform::http::HttpSession> session)
    : baseURL_(std::move(baseURL)), portalURL_(std::move(portalURL)), session_(std::move(session)) {
    // This fallback has the same reply limit as defaultSession() but adds no host certificate
    // authority, so passing a null session is not the same as using the default constructor.
    if (!session_) {
        platform::http::HttpSessionConfiguration configuration;
        configuration.maximumBodyBytes = maximumReplyBytes;
        session_ = std::make_shared<const platform::http::HttpSession>(std::move(configuration));
    }
}

// The one place where a request is sent. It returns for a 2xx status only and throws for
// everything else, so callers need not look at the status again.
HttpResponse AuthAPI::transport(const Call& call) const {
    // The constructors accept any URL, so it is checked on each call, before a token or a proof is
    // put into a request. A user or password part is refused along with a missing host or another
    // scheme.
    if (!baseURL_ || !isHttps(*baseURL_) || baseURL_->host().empty() || baseURL_->user() ||
        baseURL_->password()) {
        throw error(AuthClientError::Kind::configurationMissing);
    }
    auto target = baseURL_->resolving(call.path);
    if (!target) {
        throw error(AuthClientError::Kind::configurationMissing);
    }

    HttpRequest request{call.method, *target, {}, {}};
    request.headers.set("Accept", "application/json");
    request.headers.set("Cache-Control", "no-store");
    // A call without a body, such as configuration() or profile(), sends no Content-Type either.
    if (call.body) {
        platform::json::Value object = platform::json::Value::object();
        for (const auto& [key, value] : *call.body) {
            object[key] = value;
        }
        // Throws for a text that is not UTF-8, before anything is sent.
        const std::string text = platform::json::write(object);
        request.body.assign(text.begin(), text.end());
        request.headers.set("Content-Type", "application/json");
    }
    if (call.accessToken) {
        request.headers.set("Authorization", "Bearer " + *call.accessToken);
    }
    if (call.deviceId) {
        request.headers.set("X-Device-Id", *call.deviceId);
    }

    HttpResponse response = session_->perform(request);
    const int status = response.statusCode;
    // Zero or less is no HTTP status, so there is nothing to classify.
    if (status <= 0) {
        throw error(AuthClientError::Kind::invalidResponse);
    }
    if (status >= 200 && status < 300) {
        return response;
    }
    // Tested before the general refusal because the wait comes from the header here. The body is
    // not read, and the code is RATE_LIMITED whatever the service wrote in it.
    if (status == 429) {
        throw AuthClientError::rejected("RATE_LIMITED", retryAfterSeconds(response.headers.value("Retry-After")));
    }
    if (status >= 500 && status < 600) {
        throw error(AuthClientError::Kind::temporarilyUnavailable);
    }
    // Reached by the remaining 4xx statuses and by anything else outside the ranges above,
    // redirects included: a 302 with an empty body ends as AUTH_ERROR.
    throw refusal(response.body);
}

template <typename Record>
Record AuthAPI::request(const Call& call) const {
    // Kept outside the try so that errors from transport() reach the caller unchanged; only a
    // successful reply that cannot be decoded becomes invalidResponse.
    const platform::Data body = data(call);
    try {
        const auto reply = platform::json::parse(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
        return Record::fromJSON(reply);
    } catch (const platform::json::JsonError&) {
        // The parser and the record decoders throw JsonError, while the JSON library's own
        // accessors throw nlohmann exceptions. Both mean a bad reply, so both are caught.
        throw error(AuthClientError::Kind::invalidResponse);
    } catch (const nlohmann::json::exception&) {
        throw error(AuthClientError::Kind::invalidResponse);
    }
}

AuthPortalSession AuthAPI::openWebSession(const Call& call) const {
    if (!baseURL_ || !portalURL_ || !isHttps(*portalURL_) || portalURL_->host() != baseURL_->host() ||
        portalURL_->port().value_or(443) != baseURL_->port().value_or(443) || portalURL_->user() ||
        portalURL_->password()) {
        throw error(AuthClientError::Kind::configurationMissing);
    }
    const HttpResponse response = transport(call);

    // Cookies are read for the base URL: a cookie without Domain belongs to its host.
    auto cookies = HttpCookie::cookies(response.headers, *baseURL_, secondsSince1970());
    bool hasAccess = false;
    bool hasRefresh = false;
    for (const auto& cookie : cookies) {
        hasAccess = hasAccess || cookie.name == kAccessCookie;
        hasRefresh = hasRefresh || cookie.name == kRefreshCookie;
        // Applies to each cookie in the reply, not just the two expected ones: a single extra
        // cookie with another path or a parent domain fails the whole operation.
        if (!cookie.secure || !cookie.httpOnly || cookie.path != "/" || cookie.domain != baseURL_->host()) {
            throw error(AuthClientError::Kind::invalidResponse);
        }
    }
    // Both cookies are required; an access cookie without its refresh partner is treated as a bad
    // reply.
    if (!hasAccess || !hasRefresh) {
        throw error(AuthClientError::Kind::invalidResponse);
    }
    // deviceId is dereferenced without a test, so a Call passed here must carry one. webSession()
    // sets it.
    return AuthPortalSession(*portalURL_, *call.deviceId, std::move(cookies));
}

// The step is taken by value, so the coroutine frame holds the lambda and its Call after the
// public method that built them has returned. A reference would dangle.
template <typename Result, typename Step>
platform::runtime::Task<Result> AuthAPI::offloaded(Step step) {
    co_return co_await platform::runtime::offload(std::move(step));
}

platform::runtime::Task<AlipayAuthorization> AuthAPI::startAlipay(std::string deviceId, std::string proof,
                                                                  std::string consentVersion) {
    Call call{"/v1/auth/alipay/start", "POST",
              Body{{"deviceId", std::move(deviceId)},
                   {"proof", std::move(proof)},
                   {"client", kClient},
                   {"consentVersion", std::move(consentVersion)}},
              std::nullopt, std::nullopt};
    return offloaded<AlipayAuthorization>([this, call = std::move(call)] { return request<AlipayAuthorization>(call); });
}

// The device id, proof and consent version come from the pending login, so they are the ones
// recorded for this attempt even if the app's current values have changed.
platform::runtime::Task<AuthEnvelope> AuthAPI::completeAlipay(PendingAlipayLogin login, std::string authCode) {
    Call call{"/v1/auth/alipay/complete", "POST",
              Body{{"deviceId", login.deviceId},
                   {"proof", login.proof},
                   {"attemptId", login.attemptId},
                   {"authCode", std::move(authCode)},
                   {"client", kClient},
                   {"consentVersion", login.consentVersion}},
              std::nullopt, std::nullopt};
    return offloaded<AuthEnvelope>([this, call = std::move(call)] { return request<AuthEnvelope>(call); });
}

platform::runtime::Task<AuthConfiguration> AuthAPI::configuration() {
    // The method is spelled out because a Call defaults to POST.
    Call call{"/v1/auth/config", "GET", std::nullopt, std::nullopt, std::nullopt};
    return offloaded<AuthConfiguration>([this, call = std::move(call)] { return request<AuthConfiguration>(call); });
}

platform::runtime::Task<SMSChallenge> AuthAPI::challenge(std::string phone, std::string deviceId,
                                                         std::string consentVersion) {
    Call call{"/v1/auth/sms/challenge", "POST",
              Body{{"phone", std::move(phone)},
                   {"deviceId", std::move(deviceId)},
                   {"client", kClient},
                   {"consentVersion", std::move(consentVersion)}},
              std::nullopt, std::nullopt};
    return offloaded<SMSChallenge>([this, call = std::move(call)] { return request<SMSChallenge>(call); });
}

platform::runtime::Task<AuthEnvelope> AuthAPI::verify(std::string challengeId, std::string code, std::string deviceId,
                                                      std::string consentVersion) {
    Call call{"/v1/auth/sms/verify", "POST",
              Body{{"challengeId", std::move(challengeId)},
                   {"code", std::move(code)},
                   {"deviceId", std::move(deviceId)},
                   {"client", kClient},
                   {"consentVersion", std::move(consentVersion)}},
              std::nullopt, std::nullopt};
    return offloaded<AuthEnvelope>([this, call = std::move(call)] { return request<AuthEnvelope>(call); });
}

// Sends no Authorization header: the refresh token in the body is what the service gets to go by,
// so this works without a valid access token.
platform::runtime::Task<AuthEnvelope> AuthAPI::refresh(StoredRefreshCredential credential) {
    Call call{"/v1/auth/refresh", "POST",
              Body{{"refreshToken", std::move(credential.refreshToken)},
                   {"deviceId", std::move(credential.deviceId)},
                   {"client", kClient}},
              std::nullopt, std::nullopt};
    return offloaded<AuthEnvelope>([this, call = std::move(call)] { return request<AuthEnvelope>(call); });
}

// With no body to hold it, the device id travels in X-Device-Id.
platform::runtime::Task<AuthProfile> AuthAPI::profile(std::string accessToken, std::string deviceId) {
    Call call{"/v1/me", "GET", std::nullopt, std::move(accessToken), std::move(deviceId)};
    return offloaded<AuthProfile>([this, call = std::move(call)] { return request<AuthProfile>(call); });
}

platform::runtime::Task<void> AuthAPI::bind(std::string accessToken, std::string deviceId) {
    // deviceId is copied into both the body and the header. The braces are evaluated left to
    // right, so moving it into the body would leave the header empty.
    Call call{"/v1/devices/bind", "POST",
              Body{{"deviceId", deviceId}, {"platform", kClient}, {"name", "VORLI iOS"}},
              std::move(accessToken), deviceId};
    // Any 2xx status is success; the reply body is neither parsed nor checked.
    return offloaded<void>([this, call = std::move(call)] { (void)data(call); });
}

platform::runtime::Task<void> AuthAPI::logout(std::string accessToken, StoredRefreshCredential credential) {
    // The credential's own device id goes in the header, whatever device the store holds now.
    Call call{"/v1/auth/logout", "POST",
              Body{{"refreshToken", std::move(credential.refreshToken)}, {"deviceId", credential.deviceId}},
              std::move(accessToken), credential.deviceId};
    return offloaded<void>([this, call = std::move(call)] { (void)data(call); });
}

platform::runtime::Task<AuthPortalSession> AuthAPI::webSession(std::string accessToken, std::string deviceId) {
    // Always fills in the device id, which openWebSession() needs for its result.
    Call call{"/v1/auth/web-session", "POST", Body{{"deviceId", deviceId}, {"client", kClient}},
              std::move(accessToken), deviceId};
    return offloaded<AuthPortalSession>([this, call = std::move(call)] { return openWebSession(call); });
}

}  // namespace vorli
