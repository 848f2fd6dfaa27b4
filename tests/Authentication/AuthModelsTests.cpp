/*
 * Checks how sign-in data is decoded from and coded to JSON, which sign-in routes a configuration
 * opens, what a portal session keeps when copied or rebuilt, and which texts client errors show. A
 * table of valid JSON records drives the strictness test: each record is damaged one member at a
 * time and handed to its own decoder, which must then throw JsonError. Other tests pin exact
 * values, limits and texts. For the coroutine defaults, a stub service runs on a manual executor,
 * and a wrapper coroutine turns a thrown error into locals that the test reads once the executor
 * is idle.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Authentication/AuthModels.h"
#include "Authentication/AuthPortalSession.h"
#include "Authentication/AuthServicing.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Json/Json.h"
#include "Platform/Json/JsonWriter.h"

namespace vorli {
namespace {

using nlohmann::json;
using platform::json::JsonError;

// Unix seconds of 2026-12-15T08:00:00Z. Counted from 2001-01-01 instead, the same instant is
// 1797321600 - 978307200 = 819014400, the number that the pending-login records use.
constexpr double k20261215T080000Z = 1797321600;

// Values of another JSON type than the member's own.
std::vector<json> wrongTypes(const json& valid) {
    // The order of these checks matters: is_number() is also true for integers, so the integer
    // case has to come first. A null or array member falls through to the empty list, and the
    // caller's loop then tests nothing for it.
    if (valid.is_string()) return {42, true, json::object(), json::array()};
    if (valid.is_boolean()) return {"true", 1, 0};
    // nlohmann's own get<std::int64_t>() would cut 30.5 down to 30 without complaint, so a decoder
    // passes here only if it looks at the JSON type before converting.
    if (valid.is_number_integer()) return {"30", 30.5, true};
    // Reached only by floating-point members. 30.5 is left out of this list because it would be a
    // valid value for them.
    if (valid.is_number()) return {"819014400", true};
    if (valid.is_object()) return {"{}", json::array(), 1};
    return {};
}

// One decodable type with a complete valid sample and the paths to damage in it. A member added to
// a type is covered only once it appears in the sample and in one of the two path lists.
struct Record {
    const char* name;
    json valid;
    std::vector<const char*> required;  // JSON pointers
    // These must be top-level members: the test erases them from the root by their last path
    // segment, so a nested path would remove nothing and the missing case would pass unchecked.
    std::vector<const char*> optional;
    // Drops the decoded value, so that decoders with different return types fit one table; the
    // test looks only at whether the call throws.
    std::function<void(const json&)> decode;
};

// Builds the samples afresh on each call. Nested members get paths of their own, such as
// "/user/id", so the strictness test also reaches into the objects shared by AuthEnvelope and
// AuthProfile.
std::vector<Record> records() {
    const json user = {{"id", "u-1"}, {"phoneMasked", "138****0000"}};
    const json session = {{"expiresAt", "2026-12-15T08:00:00Z"}};
    // The samples choose which wrong values are tried, since wrongTypes goes by the type found
    // here. The pending login's 819014400.5 needs its fraction: written as an integer it would be
    // paired with 30.5, which is a number like the sample itself and no wrong type for that date.
    return {
        {"AuthConfiguration",
         {{"mode", "alipay"}, {"smsEnabled", false}, {"consentVersion", "2026-12"}, {"providers", {{"alipay", "available"}}}},
         {"/mode", "/smsEnabled", "/consentVersion"},
         {"/providers"},
         [](const json& j) { AuthConfiguration::fromJSON(j); }},
        {"AlipayAuthorization",
         {{"attemptId", "a-1"}, {"appId", "2021"}, {"authInfo", "info"}, {"expiresAt", "2026-12-15T08:00:00.123Z"}},
         {"/attemptId", "/appId", "/authInfo", "/expiresAt"},
         {},
         [](const json& j) { AlipayAuthorization::fromJSON(j); }},
        {"AuthEnvelope",
         {{"user", user}, {"session", session}, {"accessToken", "at"}, {"refreshToken", "rt"}, {"csrfToken", "c"}},
         {"/user", "/user/id", "/user/phoneMasked", "/session", "/session/expiresAt", "/accessToken", "/refreshToken"},
         {"/csrfToken"},
         [](const json& j) { AuthEnvelope::fromJSON(j); }},
        {"AuthProfile",
         {{"user", user}, {"session", session}},
         {"/user", "/user/id", "/user/phoneMasked", "/session", "/session/expiresAt"},
         {},
         [](const json& j) { AuthProfile::fromJSON(j); }},
        {"SMSChallenge",
         {{"challengeId", "c-1"},
          {"expiresAt", "2026-12-15T08:00:00Z"},
          {"retryAfterSeconds", 60},
          {"delivery", "development"},
          {"developmentCode", "123456"}},
         {"/challengeId", "/expiresAt", "/retryAfterSeconds", "/delivery"},
         {"/developmentCode"},
         [](const json& j) { SMSChallenge::fromJSON(j); }},
        {"PendingAlipayLogin",
         {{"attemptId", "a-1"}, {"proof", "p"}, {"deviceId", "D"}, {"consentVersion", "v"}, {"expiresAt", 819014400.5}},
         {"/attemptId", "/proof", "/deviceId", "/consentVersion", "/expiresAt"},
         {},
         [](const json& j) { PendingAlipayLogin::fromJSON(j); }},
        {"StoredRefreshCredential",
         {{"refreshToken", "rt"}, {"deviceId", "D"}},
         {"/refreshToken", "/deviceId"},
         {},
         [](const json& j) { StoredRefreshCredential::fromJSON(j); }},
    };
}

TEST(AuthModels, EveryRequiredMemberMissingNullOrOfAnotherTypeFailsTheWholeObject) {
    for (const auto& record : records()) {
        SCOPED_TRACE(record.name);
        // The untouched sample has to decode first; otherwise the throws expected below could come
        // from a bad sample rather than from the damage done to it.
        EXPECT_NO_THROW(record.decode(record.valid));
        json extra = record.valid;
        // Members that the decoder doesn't know are ignored, whatever they hold, so a service may
        // add fields without breaking this client.
        extra["unnamedMember"] = {{"nested", nullptr}};
        EXPECT_NO_THROW(record.decode(extra));
        // The string "{}" is included because text that looks like an object must not be parsed a
        // second time.
        for (const json& notObject : {json(nullptr), json::array(), json("{}"), json(1)}) {
            EXPECT_THROW(record.decode(notObject), JsonError);
        }
        for (const char* pointer : record.required) {
            SCOPED_TRACE(pointer);
            const json::json_pointer member(pointer);
            json missing = record.valid;
            // Erasing goes through the parent because erase() takes a key, not a path. For
            // "/user/id" the parent is "/user" and the key "id"; for "/mode" the parent is the
            // whole document.
            missing[member.parent_pointer()].erase(member.back());
            EXPECT_THROW(record.decode(missing), JsonError);
            json null = record.valid;
            // Null is tried apart from absence, since a decoder could treat the two differently; a
            // required member allows neither.
            null[member] = nullptr;
            EXPECT_THROW(record.decode(null), JsonError);
            for (const json& wrong : wrongTypes(record.valid[member])) {
                SCOPED_TRACE(wrong.dump());
                json changed = record.valid;
                changed[member] = wrong;
                EXPECT_THROW(record.decode(changed), JsonError);
            }
        }
        for (const char* pointer : record.optional) {
            SCOPED_TRACE(pointer);
            const json::json_pointer member(pointer);
            json missing = record.valid;
            missing.erase(member.back());
            EXPECT_NO_THROW(record.decode(missing));
            json null = record.valid;
            null[member] = nullptr;
            EXPECT_NO_THROW(record.decode(null));
            // Being optional covers absence and null only. A value of the wrong type still fails
            // the whole object instead of being read as absent.
            for (const json& wrong : wrongTypes(record.valid[member])) {
                SCOPED_TRACE(wrong.dump());
                json changed = record.valid;
                changed[member] = wrong;
                EXPECT_THROW(record.decode(changed), JsonError);
            }
        }
    }
}

TEST(AuthModels, DecodedRepliesCarryTheirValues) {
    // 16:00:00.250 at +08:00 is 08:00:00.250 in UTC, so this one date exercises both the offset
    // and the fraction. The reply has no csrfToken, which must leave the optional empty.
    const auto envelope = AuthEnvelope::fromJSON(json::parse(R"({
        "user": {"id": "u-1", "phoneMasked": "138****0000"},
        "session": {"expiresAt": "2026-12-15T16:00:00.250+08:00"},
        "accessToken": "at", "refreshToken": "rt"})"));
    EXPECT_EQ(envelope.user, (AuthUser{"u-1", "138****0000"}));
    EXPECT_NEAR(envelope.session.expiresAt.timeIntervalSince1970(), k20261215T080000Z + 0.25, 1e-6);
    EXPECT_EQ(envelope.accessToken, "at");
    EXPECT_EQ(envelope.refreshToken, "rt");
    EXPECT_FALSE(envelope.csrfToken.has_value());
    EXPECT_EQ(AuthEnvelope::fromJSON(json::parse(R"({"user": {"id": "u", "phoneMasked": "p"},
        "session": {"expiresAt": "2026-12-15T08:00:00Z"}, "accessToken": "a", "refreshToken": "r",
        "csrfToken": "c"})")).csrfToken, "c");

    // The lowest 64-bit value passes through unchanged: decoding applies no lower bound, so code
    // that uses retryAfterSeconds has to cope with negative numbers.
    const auto challenge = SMSChallenge::fromJSON(json::parse(
        R"({"challengeId": "c-1", "expiresAt": "2026-12-15T08:00:00Z", "retryAfterSeconds": -9223372036854775808,
            "delivery": "development"})"));
    EXPECT_EQ(challenge.challengeId, "c-1");
    EXPECT_DOUBLE_EQ(challenge.expiresAt.timeIntervalSince1970(), k20261215T080000Z);
    EXPECT_EQ(challenge.retryAfterSeconds, INT64_MIN);
    EXPECT_EQ(challenge.delivery, "development");
    EXPECT_FALSE(challenge.developmentCode.has_value());
    // One more than INT64_MAX. nlohmann parses it as an unsigned integer, and a plain conversion
    // to int64_t would wrap it to a negative number, so the decoder has to check the range.
    EXPECT_THROW(SMSChallenge::fromJSON(json::parse(R"({"challengeId": "c", "expiresAt": "2026-12-15T08:00:00Z",
        "retryAfterSeconds": 9223372036854775808, "delivery": "d"})")),
                 JsonError);
    // 1e2 equals 100 but is parsed as floating point, and an integer member refuses it by type,
    // not by value.
    EXPECT_THROW(SMSChallenge::fromJSON(json::parse(R"({"challengeId": "c", "expiresAt": "2026-12-15T08:00:00Z",
        "retryAfterSeconds": 1e2, "delivery": "d"})")),
                 JsonError);

    const auto configuration = AuthConfiguration::fromJSON(json::parse(
        R"({"mode": "alipay", "smsEnabled": true, "consentVersion": "v", "providers": {"alipay": "available", "sms": "off"}})"));
    ASSERT_TRUE(configuration.providers.has_value());
    // Providers other than alipay are kept in the map with their values as sent, not filtered
    // while decoding.
    EXPECT_EQ(configuration.providers->size(), 2u);
    EXPECT_EQ(configuration.providers->at("sms"), "off");
}

// Dates in replies are text with a time zone. The third sample names the same instant as the
// first, 16:00 at +08:00 being 08:00 UTC, hence the single expected value.
TEST(AuthModels, ServiceDatesReadWithAndWithoutFractionOnly) {
    for (const char* text : {"2026-12-15T08:00:00Z", "2026-12-15T08:00:00.000Z", "2026-12-15T16:00:00+08:00"}) {
        SCOPED_TRACE(text);
        EXPECT_DOUBLE_EQ(decodeServiceDate(text).timeIntervalSince1970(), k20261215T080000Z);
    }
    // The first two lack the zone and the "T". Both numbers stand for the right instant, counted
    // from 1970 and from 2001, yet are refused: numeric dates belong to the stored pending login,
    // not to service replies.
    for (const json& bad : {json("2026-12-15T08:00:00"), json("2026-12-15 08:00:00Z"), json(1797321600),
                            json(819014400.0), json("")}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(decodeServiceDate(bad), JsonError);
        // Repeats the check through a type that holds such a date, so the refusal is seen to reach
        // the caller of fromJSON.
        json reply = {{"expiresAt", bad}};
        EXPECT_THROW(AuthSession::fromJSON(reply), JsonError);
    }
}

TEST(AuthModels, ProvidersMustMapToStrings) {
    json reply = {{"mode", "alipay"}, {"smsEnabled", false}, {"consentVersion", "v"}};
    // One bad value spoils the whole map: the second sample has a valid alipay entry and still
    // fails because of "other". Null is allowed for the providers member itself but not for an
    // entry inside it.
    for (const json& providers : {json{{"alipay", true}}, json{{"alipay", "available"}, {"other", 1}},
                                  json{{"alipay", nullptr}}, json::array({"alipay"})}) {
        SCOPED_TRACE(providers.dump());
        reply["providers"] = providers;
        EXPECT_THROW(AuthConfiguration::fromJSON(reply), JsonError);
    }
}

// Development login needs mode "development" with SMS off. Alipay login needs mode "alipay" and a
// provider entry "alipay" equal to "available", whatever the SMS flag says. Comparisons are exact,
// so a change of case or a trailing space closes the gate.
TEST(AuthModels, ConfigurationGates) {
    using Providers = std::optional<std::map<std::string, std::string>>;
    struct Case {
        const char* name;
        const char* mode;
        bool smsEnabled;
        Providers providers;
        bool development;
        bool alipay;
    };
    const auto one = [](const char* key, const char* value) {
        return Providers(std::map<std::string, std::string>{{key, value}});
    };
    const Providers available = one("alipay", "available");
    // The last two columns are the expected development and alipay gates. With mode "development"
    // and SMS on, both are false, so allowsLogin() is false as well; an offered alipay provider
    // doesn't open the alipay gate in development mode.
    const Case cases[] = {
        {"development without SMS", "development", false, std::nullopt, true, false},
        {"development without SMS, alipay offered", "development", false, available, true, false},
        {"development with SMS", "development", true, std::nullopt, false, false},
        {"alipay available", "alipay", false, available, false, true},
        {"alipay available with SMS", "alipay", true, available, false, true},
        {"alipay without providers", "alipay", false, std::nullopt, false, false},
        {"alipay with empty providers", "alipay", false, Providers(std::map<std::string, std::string>{}), false, false},
        {"alipay key in another case", "alipay", false, one("Alipay", "available"), false, false},
        {"alipay Available", "alipay", false, one("alipay", "Available"), false, false},
        {"alipay unavailable", "alipay", false, one("alipay", "unavailable"), false, false},
        {"alipay value with space", "alipay", false, one("alipay", "available "), false, false},
        {"Development", "Development", false, std::nullopt, false, false},
        {"ALIPAY", "ALIPAY", false, available, false, false},
        {"empty mode", "", false, available, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const AuthConfiguration configuration{c.mode, c.smsEnabled, "v", c.providers};
        EXPECT_EQ(configuration.allowsDevelopmentLogin(), c.development);
        EXPECT_EQ(configuration.allowsAlipayLogin(), c.alipay);
        EXPECT_EQ(configuration.allowsLogin(), c.development || c.alipay);
    }
    // A null providers member decodes as absent, which offers nothing.
    const auto decoded = AuthConfiguration::fromJSON(
        json::parse(R"({"mode": "alipay", "smsEnabled": false, "consentVersion": "v", "providers": null})"));
    EXPECT_FALSE(decoded.providers.has_value());
    EXPECT_FALSE(decoded.allowsLogin());
}

TEST(AuthModels, PendingLoginCodesItsDateAsSecondsSinceTwoThousandOne) {
    const PendingAlipayLogin login{"a-1", "proof", "DEVICE", "v1",
                                   Date::fromTimeIntervalSince1970(k20261215T080000Z + 0.123)};
    const json coded = login.toJSON();
    ASSERT_TRUE(coded["expiresAt"].is_number());
    // The expected number is 1797321600.123 - 978307200 = 819014400.123. The tolerance absorbs the
    // rounding of doubles of this size.
    EXPECT_NEAR(coded["expiresAt"].get<double>(), k20261215T080000Z + 0.123 - 978307200, 1e-6);

    // Goes through written text rather than the in-memory value, so the number's printed form is
    // tested too.
    const auto read = PendingAlipayLogin::fromJSON(platform::json::parse(platform::json::write(coded)));
    EXPECT_EQ(read.attemptId, "a-1");
    EXPECT_EQ(read.proof, "proof");
    EXPECT_EQ(read.deviceId, "DEVICE");
    EXPECT_EQ(read.consentVersion, "v1");
    // Compared exactly, unlike the coded number above: storing and reading a pending login must
    // not shift its expiry even by a rounding step.
    EXPECT_EQ(read.expiresAt, login.expiresAt);

    // An integral number is a date too, as the coder writes a whole second without a fraction.
    EXPECT_EQ(PendingAlipayLogin::fromJSON(json::parse(
                  R"({"attemptId": "a", "proof": "p", "deviceId": "d", "consentVersion": "v", "expiresAt": 0})"))
                  .expiresAt.timeIntervalSince1970(),
              978307200);
}

TEST(AuthModels, RefreshCredentialAndUserCodeUnderTheirFieldNames) {
    const StoredRefreshCredential credential{"rt", "DEVICE"};
    // Keys come out sorted, as nlohmann::json keeps them, so deviceId precedes refreshToken
    // although the struct lists them the other way round. Renaming a key would make credentials
    // already stored under the old name fail to decode, since both members are required.
    EXPECT_EQ(platform::json::write(credential.toJSON()), R"({"deviceId":"DEVICE","refreshToken":"rt"})");
    const auto read = StoredRefreshCredential::fromJSON(credential.toJSON());
    EXPECT_EQ(read.refreshToken, "rt");
    EXPECT_EQ(read.deviceId, "DEVICE");

    const AuthUser user{"u-1", "138****0000"};
    EXPECT_EQ(platform::json::write(user.toJSON()), R"({"id":"u-1","phoneMasked":"138****0000"})");
    EXPECT_EQ(AuthUser::fromJSON(user.toJSON()), user);
}

TEST(AuthModels, UsersAreEqualOnlyWhenBothFieldsAre) {
    EXPECT_EQ((AuthUser{"u", "p"}), (AuthUser{"u", "p"}));
    EXPECT_NE((AuthUser{"u", "p"}), (AuthUser{"u", "q"}));
    // Ids are compared with case, so "u" and "U" are different users.
    EXPECT_NE((AuthUser{"u", "p"}), (AuthUser{"U", "p"}));
}

// A service that offers no payment-service sign-in: every operation it has counts its calls.
class ServiceWithoutPaymentSignIn : public AuthServicing {
public:
    // Raised inside each overridden coroutine's body. It must stay 0 in the test below, which
    // shows that the inherited Alipay operations fail by themselves and don't fall back on one of
    // these.
    int calls = 0;
    Task<AuthConfiguration> configuration() override { ++calls; co_return AuthConfiguration{}; }
    Task<SMSChallenge> challenge(std::string, std::string, std::string) override { ++calls; co_return SMSChallenge{}; }
    Task<AuthEnvelope> verify(std::string, std::string, std::string, std::string) override {
        ++calls;
        co_return AuthEnvelope{};
    }
    Task<AuthEnvelope> refresh(StoredRefreshCredential) override { ++calls; co_return AuthEnvelope{}; }
    Task<AuthProfile> profile(std::string, std::string) override { ++calls; co_return AuthProfile{}; }
    Task<void> bind(std::string, std::string) override { ++calls; co_return; }
    Task<void> logout(std::string, StoredRefreshCredential) override { ++calls; co_return; }
    Task<AuthPortalSession> webSession(std::string, std::string deviceId) override {
        ++calls;
        co_return AuthPortalSession(platform::url::Url::parse("https://portal.example/").value(), deviceId, {});
    }
};

// Awaits a task and writes the outcome to the caller's locals. The task is taken by value, so the
// coroutine frame owns it, while kind and finished are references and must outlive the run.
// Success gives finished with an empty kind. An exception of another type escapes before finished
// is set.
template <typename T>
platform::runtime::Task<void> recordFailure(platform::runtime::Task<T> task, std::optional<AuthClientError::Kind>& kind,
                                            bool& finished) {
    try {
        co_await std::move(task);
    } catch (const AuthClientError& error) {
        kind = error.kind();
    }
    finished = true;
}

TEST(AuthModels, PaymentSignInOperationsDefaultToLoginDisabledThroughTheTask) {
    ServiceWithoutPaymentSignIn service;
    platform::runtime::ManualExecutor executor;
    std::optional<AuthClientError::Kind> startKind, completeKind;
    bool startFinished = false, completeFinished = false;
    // Neither operation is overridden in the stub, so the calls reach the defaults in
    // AuthServicing.
    auto start = service.startAlipay("DEVICE", "proof", "v");
    auto complete = service.completeAlipay(PendingAlipayLogin{"a", "p", "d", "v", {}}, "code");
    // Nothing fails before the tasks run: the failure travels through them.
    platform::runtime::spawn(executor, recordFailure(std::move(start), startKind, startFinished));
    platform::runtime::spawn(executor, recordFailure(std::move(complete), completeKind, completeFinished));
    // The results may be read only after this, because both wrappers write to the locals while the
    // executor runs them.
    executor.runUntilIdle();
    // Checked before the kinds, so that a task which didn't run to its end is told apart from one
    // that succeeded; both would leave the kind empty.
    ASSERT_TRUE(startFinished);
    ASSERT_TRUE(completeFinished);
    EXPECT_EQ(startKind, AuthClientError::Kind::loginDisabled);
    EXPECT_EQ(completeKind, AuthClientError::Kind::loginDisabled);
    EXPECT_EQ(service.calls, 0);
}

TEST(AuthModels, EveryPortalSessionConstructionDrawsItsOwnId) {
    const auto url = platform::url::Url::parse("https://portal.example/app").value();
    const std::vector<platform::http::HttpCookie> cookies = {{"sid", "s", "portal.example", "/", true, true, std::nullopt}};
    // Both sessions get identical arguments, so a difference in id can't come from the content.
    // This shorter constructor leaves the account empty and the history binding absent.
    const AuthPortalSession first(url, "DEVICE", cookies);
    const AuthPortalSession second(url, "DEVICE", cookies);
    EXPECT_NE(first.id(), second.id());
    EXPECT_TRUE(first.accountId.empty());
    EXPECT_FALSE(first.historyBinding.has_value());
    EXPECT_EQ(first.url(), url);
    EXPECT_EQ(first.deviceId(), "DEVICE");
    ASSERT_EQ(first.cookies().size(), 1u);
    EXPECT_EQ(first.cookies()[0].name, "sid");

    // Copying isn't a new construction: the copy keeps the id, and setting accountId on it
    // afterwards doesn't change the id either.
    AuthPortalSession copy = first;
    EXPECT_EQ(copy.id(), first.id());
    copy.accountId = "u-1";
    EXPECT_EQ(copy.id(), first.id());

    const NativeHistoryBindingReceipt receipt("acc", "dev", "SQLCipher", true, "server", "local");
    // Adding an account and a receipt by building a new session from the old one's parts yields a
    // new id, so code that compares ids sees a different session even though url, device and
    // cookies are the same.
    const AuthPortalSession accepted(first.url(), first.deviceId(), first.cookies(), "u-1", receipt);
    EXPECT_NE(accepted.id(), first.id());
    EXPECT_EQ(accepted.accountId, "u-1");
    EXPECT_EQ(accepted.historyBinding, receipt);
}

TEST(AuthClientError, FixedTexts) {
    using Kind = AuthClientError::Kind;
    struct Case {
        Kind kind;
        const char* text;
    };
    // Kind::rejected has no row because its text depends on the code and the retry seconds; it is
    // covered by the next test.
    const Case cases[] = {
        {Kind::configurationMissing, "登录服务尚未配置。请配置 HTTPS 登录服务后重试。"},
        {Kind::invalidResponse, "登录服务返回无效，请稍后重试。"},
        {Kind::keychainUnavailable, "无法安全保存登录信息，请检查设备后重试。"},
        {Kind::consentRequired, "请先阅读并同意服务条款与隐私说明。"},
        {Kind::loginDisabled, "登录服务暂未开放，请稍后重新检查。"},
        {Kind::invalidPhone, "请输入受控测试手机号（11 位中国大陆手机号）。"},
        {Kind::challengeExpired, "验证码已过期，请重新获取。"},
        {Kind::temporarilyUnavailable, "网络或登录服务暂时不可用，请稍后重新检查。"},
        {Kind::authorizationCancelled, "已取消支付宝授权，可以重新发起登录。"},
        {Kind::nativeHistoryUnavailable, "原生加密历史未能安全绑定当前账号，已拒绝进入私有页面。请重新检查后再登录。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const AuthClientError error(c.kind);
        EXPECT_EQ(error.kind(), c.kind);
        EXPECT_EQ(error.errorDescription(), c.text);
        // what() and errorDescription() must give the same text, so a handler that knows only
        // std::exception shows the user the same message.
        EXPECT_STREQ(error.what(), c.text);
        EXPECT_TRUE(error.code().empty());
        EXPECT_FALSE(error.retryAfterSeconds().has_value());
    }
}

TEST(AuthClientError, RejectedTextFollowsRetrySecondsThenCode) {
    const std::string countdown30 = "请求过于频繁，请在 30 秒后重试。";
    const std::string countdown1 = "请求过于频繁，请在 1 秒后重试。";
    const std::string disabled = "登录服务暂未开放，请稍后重试。";
    const std::string failed = "登录验证未通过或会话已失效，请重新登录。";
    struct Case {
        const char* code;
        std::optional<std::int64_t> retry;
        std::string text;
    };
    // A positive retry wins over the code: "AUTH_DISABLED" with 30 gives the countdown. With 0, -5
    // or no retry the code decides, and only the exact "AUTH_DISABLED" gives the disabled text;
    // lower case or a trailing space gives the general failure. The last row shows that the
    // largest 64-bit number is printed in full.
    const Case cases[] = {
        {"AUTH_DISABLED", std::nullopt, disabled},
        {"AUTH_DISABLED", 0, disabled},
        {"AUTH_DISABLED", -5, disabled},
        {"AUTH_DISABLED", 30, countdown30},
        {"RATE_LIMITED", std::nullopt, failed},
        {"auth_disabled", std::nullopt, failed},
        {"AUTH_DISABLED ", std::nullopt, failed},
        {"", std::nullopt, failed},
        {"ANY", -5, failed},
        {"ANY", 1, countdown1},
        {"RATE_LIMITED", 30, countdown30},
        {"X", 9223372036854775807, "请求过于频繁，请在 9223372036854775807 秒后重试。"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + (c.retry ? std::to_string(*c.retry) : "absent"));
        const auto error = AuthClientError::rejected(c.code, c.retry);
        EXPECT_EQ(error.kind(), AuthClientError::Kind::rejected);
        EXPECT_EQ(error.code(), c.code);
        // The seconds are kept as given even where the text ignores them, so -5 is still reported
        // as -5.
        EXPECT_EQ(error.retryAfterSeconds(), c.retry);
        EXPECT_EQ(error.errorDescription(), c.text);
        EXPECT_EQ(std::string(error.what()), c.text);
    }
    // The loginDisabled text differs from the AUTH_DISABLED refusal in its last words.
    EXPECT_NE(AuthClientError(AuthClientError::Kind::loginDisabled).errorDescription(), disabled);
}

TEST(AuthClientError, IsCaughtAsAGenericErrorWithItsText) {
    try {
        // Caught by reference to the base class, which keeps the object whole; catching
        // std::exception by value would slice it and lose the text.
        throw AuthClientError(AuthClientError::Kind::keychainUnavailable);
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "无法安全保存登录信息，请检查设备后重试。");
    }
}

}  // namespace
}  // namespace vorli
