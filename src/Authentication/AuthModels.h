#pragma once

#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Time/Date.h"

// The sign-in's shared vocabulary: what the sign-in service replies, the two records the
// keychain keeps, and the error with its user-facing texts.
//
// Decoding is strict for every record: the value must be a JSON object; a member that may be
// absent is absent when missing or null; every other member is required, and a missing
// member, a null or a value of another JSON type (a Boolean must be a JSON Boolean, an integer
// a JSON integer within 64 bits) fails the whole object with platform::json::JsonError.
// Members a record does not name are ignored.
namespace vorli {

using platform::time::Date;

// Dates of the sign-in service's replies: a JSON string in the internet date-time form, read
// first with fractional seconds and then without them.
Date decodeServiceDate(const nlohmann::json& value);

struct AuthConfiguration {
    std::string mode;
    bool smsEnabled = false;
    std::string consentVersion;
    std::optional<std::map<std::string, std::string>> providers;

    bool allowsDevelopmentLogin() const;
    bool allowsAlipayLogin() const;
    bool allowsLogin() const;

    static AuthConfiguration fromJSON(const nlohmann::json& object);
};

struct AlipayAuthorization {
    std::string attemptId;
    std::string appId;
    std::string authInfo;
    Date expiresAt;

    static AlipayAuthorization fromJSON(const nlohmann::json& object);
};

struct AuthUser {
    std::string id;
    std::string phoneMasked;

    friend bool operator==(const AuthUser&, const AuthUser&) = default;

    nlohmann::json toJSON() const;
    static AuthUser fromJSON(const nlohmann::json& object);
};

struct AuthSession {
    Date expiresAt;

    static AuthSession fromJSON(const nlohmann::json& object);
};

// No equality: two envelopes are never compared.
struct AuthEnvelope {
    AuthUser user;
    AuthSession session;
    std::string accessToken;
    std::string refreshToken;
    std::optional<std::string> csrfToken;

    static AuthEnvelope fromJSON(const nlohmann::json& object);
};

struct AuthProfile {
    AuthUser user;
    AuthSession session;

    static AuthProfile fromJSON(const nlohmann::json& object);
};

struct SMSChallenge {
    std::string challengeId;
    Date expiresAt;
    std::int64_t retryAfterSeconds = 0;
    std::string delivery;
    std::optional<std::string> developmentCode;

    static SMSChallenge fromJSON(const nlohmann::json& object);
};

// The two keychain records are coded in the keychain coder's default form: their dates as a
// JSON number of seconds since 2001-01-01T00:00:00Z, so they read back as the same instant.
// Encoding a text that is not UTF-8 fails later, in platform::json::write.

struct PendingAlipayLogin {
    std::string attemptId;
    std::string proof;
    std::string deviceId;
    std::string consentVersion;
    Date expiresAt;

    nlohmann::json toJSON() const;
    static PendingAlipayLogin fromJSON(const nlohmann::json& object);
};

struct StoredRefreshCredential {
    std::string refreshToken;
    std::string deviceId;

    nlohmann::json toJSON() const;
    static StoredRefreshCredential fromJSON(const nlohmann::json& object);
};

// The sign-in's one error type. Callers tell the cases apart by kind(); only `rejected`
// carries values. what() is the user-facing text, the same as errorDescription().
class AuthClientError : public std::exception {
public:
    enum class Kind {
        rejected,
        configurationMissing,
        invalidResponse,
        keychainUnavailable,
        consentRequired,
        loginDisabled,
        invalidPhone,
        challengeExpired,
        temporarilyUnavailable,
        authorizationCancelled,
        nativeHistoryUnavailable,
    };

    // A case without values; Kind::rejected gives a refusal with an empty code and no retry
    // seconds (use rejected() to give them).
    explicit AuthClientError(Kind kind);
    static AuthClientError rejected(std::string code, std::optional<std::int64_t> retryAfterSeconds);

    Kind kind() const noexcept { return kind_; }
    // For `rejected` only; empty and absent otherwise.
    const std::string& code() const noexcept { return code_; }
    const std::optional<std::int64_t>& retryAfterSeconds() const noexcept { return retryAfterSeconds_; }

    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    AuthClientError(Kind kind, std::string code, std::optional<std::int64_t> retryAfterSeconds);

    Kind kind_;
    std::string code_;
    std::optional<std::int64_t> retryAfterSeconds_;
    std::string description_;
};

}  // namespace vorli
