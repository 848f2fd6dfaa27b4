/*
 * Decodes the sign-in service's replies and the app's own login records from JSON, and gives each
 * AuthClientError its user-facing text. Each fromJSON() insists on an object and then reads its
 * members by name through the small helpers below, ignoring members it does not know. The first
 * member that is missing or has the wrong type throws JsonError, so a partly filled record is
 * never returned; for service replies AuthAPI::request() turns that into invalidResponse. Service
 * dates are text, while the pending login keeps its expiry as a number, and the two readers are
 * not interchangeable.
 */
#include "Authentication/AuthModels.h"

#include <limits>
#include <utility>

#include "Platform/Json/Json.h"
#include "Platform/Time/Iso8601.h"

namespace vorli {

namespace {

using nlohmann::json;
using platform::json::JsonError;

const json& requireObject(const json& value, const char* record) {
    if (!value.is_object()) {
        throw JsonError(std::string(record) + ": not a JSON object");
    }
    return value;
}

// The member's value, or nothing when it is missing or null.
const json* optionalMember(const json& object, const char* name) {
    // The pointer returned leads into the object itself, so it must not outlive it.
    const auto found = object.find(name);
    if (found == object.end() || found->is_null()) {
        return nullptr;
    }
    return &*found;
}

const json& requiredMember(const json& object, const char* name) {
    const json* value = optionalMember(object, name);
    if (value == nullptr) {
        throw JsonError(std::string("member \"") + name + "\" is missing or null");
    }
    return *value;
}

[[noreturn]] void wrongType(const char* name, const char* expected) {
    throw JsonError(std::string("member \"") + name + "\" is not " + expected);
}

std::string stringValue(const json& value, const char* name) {
    if (!value.is_string()) {
        wrongType(name, "a string");
    }
    return value.get<std::string>();
}

std::string requiredString(const json& object, const char* name) {
    return stringValue(requiredMember(object, name), name);
}

std::optional<std::string> optionalString(const json& object, const char* name) {
    // Optional covers absence only: a missing or null member gives nothing, but a number where
    // text belongs still throws.
    const json* value = optionalMember(object, name);
    if (value == nullptr) {
        return std::nullopt;
    }
    return stringValue(*value, name);
}

bool requiredBool(const json& object, const char* name) {
    const json& value = requiredMember(object, name);
    if (!value.is_boolean()) {
        wrongType(name, "a Boolean");
    }
    return value.get<bool>();
}

std::int64_t requiredInt64(const json& object, const char* name) {
    const json& value = requiredMember(object, name);
    // The parser stores non-negative integers as unsigned, so this branch takes the usual case.
    // 9223372036854775808, one above the signed maximum, is refused here instead of wrapping to a
    // negative number.
    if (value.is_number_unsigned()) {
        const auto unsignedValue = value.get<std::uint64_t>();
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            wrongType(name, "a 64-bit integer");
        }
        return static_cast<std::int64_t>(unsignedValue);
    }
    // Numbers written with a fraction or an exponent are stored as floating point, so 60.0 is
    // refused although its value is whole.
    if (!value.is_number_integer()) {
        wrongType(name, "an integer");
    }
    return value.get<std::int64_t>();
}

Date requiredServiceDate(const json& object, const char* name) {
    return decodeServiceDate(requiredMember(object, name));
}

// Reads the number that PendingAlipayLogin::toJSON() writes. Integers are accepted too, since a
// whole number of seconds may be written without a fraction.
Date requiredReferenceDate(const json& object, const char* name) {
    const json& value = requiredMember(object, name);
    if (!value.is_number()) {
        wrongType(name, "a number");
    }
    return Date::fromTimeIntervalSinceReferenceDate(value.get<double>());
}

std::string rejectedText(const std::string& code, const std::optional<std::int64_t>& retryAfterSeconds) {
    // A usable wait takes precedence over the code: AUTH_DISABLED with 30 seconds shows the wait
    // of 30. With 0, a negative number or no wait, the code decides, and a code other than
    // AUTH_DISABLED gets the general text.
    if (retryAfterSeconds && *retryAfterSeconds >= 1) {
        std::string text = "请求过于频繁，请在 ";
        text += std::to_string(*retryAfterSeconds);
        text += " 秒后重试。";
        return text;
    }
    if (code == "AUTH_DISABLED") {
        return "登录服务暂未开放，请稍后重试。";
    }
    return "登录验证未通过或会话已失效，请重新登录。";
}

std::string fixedText(AuthClientError::Kind kind) {
    using Kind = AuthClientError::Kind;
    // There is no default label, so a compiler can warn when a new Kind has no text. rejected
    // yields an empty string here because its text depends on the code and the wait, and the
    // constructor takes it from rejectedText().
    switch (kind) {
        case Kind::rejected:
            break;
        case Kind::configurationMissing:
            return "登录服务尚未配置。请配置 HTTPS 登录服务后重试。";
        case Kind::invalidResponse:
            return "登录服务返回无效，请稍后重试。";
        case Kind::keychainUnavailable:
            return "无法安全保存登录信息，请检查设备后重试。";
        case Kind::consentRequired:
            return "请先阅读并同意服务条款与隐私说明。";
        case Kind::loginDisabled:
            return "登录服务暂未开放，请稍后重新检查。";
        case Kind::invalidPhone:
            return "请输入受控测试手机号（11 位中国大陆手机号）。";
        case Kind::challengeExpired:
            return "验证码已过期，请重新获取。";
        case Kind::temporarilyUnavailable:
            return "网络或登录服务暂时不可用，请稍后重新检查。";
        case Kind::authorizationCancelled:
            return "已取消支付宝授权，可以重新发起登录。";
        case Kind::nativeHistoryUnavailable:
            return "原生加密历史未能安全绑定当前账号，已拒绝进入私有页面。请重新检查后再登录。";
    }
    return {};
}

}  // namespace

Date decodeServiceDate(const json& value) {
    if (!value.is_string()) {
        throw JsonError("a date-time is not a string");
    }
    const auto& text = value.get_ref<const std::string&>();
    using platform::time::FractionalSeconds;
    // The two forms are tried in turn: "2030-01-01T00:00:00.250Z" is for the first attempt,
    // "2030-01-01T00:00:00Z" for the second. Only when both fail is the text refused.
    if (auto date = platform::time::parseInternetDateTime(text, FractionalSeconds::with)) {
        return *date;
    }
    if (auto date = platform::time::parseInternetDateTime(text, FractionalSeconds::without)) {
        return *date;
    }
    throw JsonError("a date-time that is not in the internet date-time form");
}

bool AuthConfiguration::allowsDevelopmentLogin() const {
    // Development mode alone is not enough: once SMS is enabled, this way in is closed.
    return mode == "development" && !smsEnabled;
}

bool AuthConfiguration::allowsAlipayLogin() const {
    // Without a provider list the answer is no, even in "alipay" mode. The entry must then read
    // exactly "available"; any other state, or no entry, also means no.
    if (mode != "alipay" || !providers) {
        return false;
    }
    const auto found = providers->find("alipay");
    return found != providers->end() && found->second == "available";
}

bool AuthConfiguration::allowsLogin() const {
    // The two cases need different modes, so at most one holds, and a mode other than
    // "development" or "alipay" allows no login at all.
    return allowsDevelopmentLogin() || allowsAlipayLogin();
}

AuthConfiguration AuthConfiguration::fromJSON(const json& value) {
    const json& object = requireObject(value, "AuthConfiguration");
    AuthConfiguration configuration{requiredString(object, "mode"), requiredBool(object, "smsEnabled"),
                                    requiredString(object, "consentVersion"), std::nullopt};
    // A missing or null list stays absent, which differs from an empty one, though
    // allowsAlipayLogin() is false for both. One entry that is not a string fails the whole
    // configuration and is not skipped.
    if (const json* providers = optionalMember(object, "providers")) {
        if (!providers->is_object()) {
            wrongType("providers", "an object");
        }
        std::map<std::string, std::string> entries;
        for (const auto& [key, entry] : providers->items()) {
            if (!entry.is_string()) {
                wrongType("providers", "an object of strings");
            }
            entries.emplace(key, entry.get<std::string>());
        }
        configuration.providers = std::move(entries);
    }
    return configuration;
}

AlipayAuthorization AlipayAuthorization::fromJSON(const json& value) {
    const json& object = requireObject(value, "AlipayAuthorization");
    return {requiredString(object, "attemptId"), requiredString(object, "appId"), requiredString(object, "authInfo"),
            requiredServiceDate(object, "expiresAt")};
}

json AuthUser::toJSON() const {
    // The library makes an object of this list because each element is a pair that starts with a
    // string. The names must match those fromJSON() reads.
    return json{{"id", id}, {"phoneMasked", phoneMasked}};
}

AuthUser AuthUser::fromJSON(const json& value) {
    const json& object = requireObject(value, "AuthUser");
    return {requiredString(object, "id"), requiredString(object, "phoneMasked")};
}

AuthSession AuthSession::fromJSON(const json& value) {
    const json& object = requireObject(value, "AuthSession");
    return {requiredServiceDate(object, "expiresAt")};
}

AuthEnvelope AuthEnvelope::fromJSON(const json& value) {
    const json& object = requireObject(value, "AuthEnvelope");
    // The nested records are decoded with the same strictness, so a bad user or session fails the
    // envelope. Only csrfToken may be absent.
    return {AuthUser::fromJSON(requiredMember(object, "user")), AuthSession::fromJSON(requiredMember(object, "session")),
            requiredString(object, "accessToken"), requiredString(object, "refreshToken"),
            optionalString(object, "csrfToken")};
}

AuthProfile AuthProfile::fromJSON(const json& value) {
    const json& object = requireObject(value, "AuthProfile");
    return {AuthUser::fromJSON(requiredMember(object, "user")), AuthSession::fromJSON(requiredMember(object, "session"))};
}

SMSChallenge SMSChallenge::fromJSON(const json& value) {
    const json& object = requireObject(value, "SMSChallenge");
    // The wait may be any signed 64-bit integer, zero and negative values included; no range is
    // applied here. developmentCode is the only member that may be absent.
    return {requiredString(object, "challengeId"), requiredServiceDate(object, "expiresAt"),
            requiredInt64(object, "retryAfterSeconds"), requiredString(object, "delivery"),
            optionalString(object, "developmentCode")};
}

json PendingAlipayLogin::toJSON() const {
    return json{{"attemptId", attemptId},
                {"proof", proof},
                {"deviceId", deviceId},
                {"consentVersion", consentVersion},
                {"expiresAt", expiresAt.timeIntervalSinceReferenceDate()}};
}

PendingAlipayLogin PendingAlipayLogin::fromJSON(const json& value) {
    const json& object = requireObject(value, "PendingAlipayLogin");
    return {requiredString(object, "attemptId"), requiredString(object, "proof"), requiredString(object, "deviceId"),
            requiredString(object, "consentVersion"), requiredReferenceDate(object, "expiresAt")};
}

json StoredRefreshCredential::toJSON() const {
    return json{{"refreshToken", refreshToken}, {"deviceId", deviceId}};
}

StoredRefreshCredential StoredRefreshCredential::fromJSON(const json& value) {
    // Both members are required, so a token without the device it belongs to is refused.
    const json& object = requireObject(value, "StoredRefreshCredential");
    return {requiredString(object, "refreshToken"), requiredString(object, "deviceId")};
}

// Carries no code and no wait, so Kind::rejected made this way gets the general refusal text.
AuthClientError::AuthClientError(Kind kind) : AuthClientError(kind, {}, std::nullopt) {}

// The text is built once, from the members and not from the parameters, because code has already
// been moved from by then. Members are initialised in declaration order, so description_ must stay
// declared after code_ and retryAfterSeconds_.
AuthClientError::AuthClientError(Kind kind, std::string code, std::optional<std::int64_t> retryAfterSeconds)
    : kind_(kind),
      code_(std::move(code)),
      retryAfterSeconds_(retryAfterSeconds),
      description_(kind == Kind::rejected ? rejectedText(code_, retryAfterSeconds_) : fixedText(kind)) {}

AuthClientError AuthClientError::rejected(std::string code, std::optional<std::int64_t> retryAfterSeconds) {
    return AuthClientError(Kind::rejected, std::move(code), retryAfterSeconds);
}

}  // namespace vorli
