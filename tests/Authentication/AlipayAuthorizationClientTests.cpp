#include <gtest/gtest.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Authentication/AlipayAuthorizationClient.h"
#include "Authentication/AuthModels.h"
#include "Platform/Payment/Payment.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Url/Url.h"
#include "Support/FakePaymentService.h"

using namespace vorli;
using platform::payment::ResultDictionary;
using platform::payment::ResultValue;
using platform::url::Url;
using test::FakePaymentService;
using test::ScopedFakePaymentService;
using Kind = AuthClientError::Kind;

namespace {

// The kind of the AuthClientError a result failed with; nothing for a success or another error.
std::optional<Kind> failureKind(const AlipayAuthorizationResult& result) {
    if (result.succeeded()) return std::nullopt;
    try {
        std::rethrow_exception(result.error());
    } catch (const AuthClientError& error) {
        return error.kind();
    } catch (...) {
        return std::nullopt;
    }
}

// What a result should be: the code, or the kind of error.
struct Expected {
    std::optional<std::string> code;
    std::optional<Kind> failure;
};
Expected code(std::string value) { return {std::move(value), std::nullopt}; }
Expected fails(Kind kind) { return {std::nullopt, kind}; }

void expectResult(const AlipayAuthorizationResult& result, const Expected& expected, const std::string& label) {
    if (expected.code) {
        EXPECT_TRUE(result.succeeded()) << label;
        EXPECT_EQ(result.authCode(), *expected.code) << label;
    } else {
        EXPECT_EQ(failureKind(result), expected.failure) << label;
    }
}

ResultDictionary granted(ResultValue resultText) {
    return {{"resultStatus", "9000"}, {"result", std::move(resultText)}};
}

Url url(const std::string& text) {
    auto parsed = Url::parse(text);
    if (!parsed) throw std::invalid_argument("test URL does not parse: " + text);
    return *parsed;
}

// A callback URL whose whole text is exactly `bytes` long.
Url callbackURLOfLength(std::size_t bytes) {
    const std::string head = "vorlialipayauth://safepay/safepay?result=";
    return url(head + std::string(bytes - head.size(), 'a'));
}

// A granted result text of exactly `bytes` bytes, padded with multi-byte characters so that
// bytes, not characters, are what is counted.
std::string resultTextOfLength(std::size_t bytes) {
    std::string text = "auth_code=abcdefgh&result_code=200&memo=";
    while (text.size() + 3 <= bytes) text += "中";
    text += std::string(bytes - text.size(), 'x');
    return text;
}

// Every test runs with a main actor it pumps itself and a fake SDK installed; tests of the
// unavailable SDK uninstall it.
class AlipayAuthorizationClientTest : public ::testing::Test {
protected:
    void SetUp() override { platform::runtime::installMainActor(mainActor); }
    void TearDown() override {
        mainActor->runUntilIdle();
        platform::runtime::installMainActor(nullptr);
    }

    // A completion that records each result and the thread it ran on.
    AlipayAuthorizationCompletion recorder() {
        return [this](AlipayAuthorizationResult result) {
            results.push_back(std::move(result));
            threads.push_back(std::this_thread::get_id());
        };
    }

    std::shared_ptr<platform::runtime::ManualExecutor> mainActor =
        std::make_shared<platform::runtime::ManualExecutor>();
    ScopedFakePaymentService sdk;
    AlipayAuthorizationClient client;
    std::vector<AlipayAuthorizationResult> results;
    std::vector<std::thread::id> threads;
};

}  // namespace

TEST(AlipayAuthorizationClientConstants, CallbackSchemeIsTheAppsReturnScheme) {
    EXPECT_EQ(AlipayAuthorizationClient::callbackScheme, "vorlialipayauth");
}

// ---- parse: the dictionary and its status ----

TEST(AlipayAuthorizationClientParse, AbsentDictionaryIsInvalid) {
    expectResult(AlipayAuthorizationClient::parse(std::nullopt), fails(Kind::invalidResponse), "absent");
    expectResult(AlipayAuthorizationClient::parse(ResultDictionary{}), fails(Kind::invalidResponse), "empty");
}

TEST(AlipayAuthorizationClientParse, StatusIsComparedAsItsTextualDescription) {
    const std::string goodResult = "auth_code=abcdefgh&result_code=200";
    struct Case {
        std::string label;
        std::optional<ResultValue> status;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"text 9000", ResultValue("9000"), code("abcdefgh")},
        {"integer 9000", ResultValue(9000), code("abcdefgh")},
        {"unsigned 9000", ResultValue(std::uint64_t{9000}), code("abcdefgh")},
        {"text 6001", ResultValue("6001"), fails(Kind::authorizationCancelled)},
        {"integer 6001", ResultValue(6001), fails(Kind::authorizationCancelled)},
        {"failure 4000", ResultValue("4000"), fails(Kind::invalidResponse)},
        {"network 6002", ResultValue("6002"), fails(Kind::invalidResponse)},
        {"missing", std::nullopt, fails(Kind::invalidResponse)},
        {"empty text", ResultValue(""), fails(Kind::invalidResponse)},
        {"padded text", ResultValue(" 9000"), fails(Kind::invalidResponse)},
        {"floating 9000.0", ResultValue(9000.0), fails(Kind::invalidResponse)},
        {"Boolean", ResultValue(true), fails(Kind::invalidResponse)},
        {"null", ResultValue(nullptr), fails(Kind::invalidResponse)},
        {"list", ResultValue::array({"9000"}), fails(Kind::invalidResponse)},
    };
    for (const auto& c : cases) {
        ResultDictionary dictionary{{"result", goodResult}};
        if (c.status) dictionary["resultStatus"] = *c.status;
        expectResult(AlipayAuthorizationClient::parse(dictionary), c.expected, c.label);
    }
}

TEST(AlipayAuthorizationClientParse, CancellationNeedsNoResultText) {
    expectResult(AlipayAuthorizationClient::parse(FakePaymentService::cancelled()), fails(Kind::authorizationCancelled),
                 "6001 alone");
    expectResult(AlipayAuthorizationClient::parse(ResultDictionary{{"resultStatus", "6001"}, {"result", 42}}),
                 fails(Kind::authorizationCancelled), "6001 with an unusable result");
}

TEST(AlipayAuthorizationClientParse, ResultMustBeAText) {
    const std::vector<std::pair<std::string, ResultDictionary>> cases = {
        {"missing", {{"resultStatus", "9000"}}},
        {"number", granted(200)},
        {"null", granted(nullptr)},
        {"dictionary", granted(ResultValue::object({{"auth_code", "abcdefgh"}, {"result_code", "200"}}))},
        {"list", granted(ResultValue::array({"auth_code=abcdefgh&result_code=200"}))},
    };
    for (const auto& [label, dictionary] : cases) {
        expectResult(AlipayAuthorizationClient::parse(dictionary), fails(Kind::invalidResponse), label);
    }
}

// ---- parse: the result text ----

TEST(AlipayAuthorizationClientParse, ResultTextRules) {
    const std::string code512(512, 'A');
    struct Case {
        std::string label;
        std::string text;
        Expected expected;
    };
    const std::vector<Case> cases = {
        {"code and status", "auth_code=abcdefgh&result_code=200", code("abcdefgh")},
        {"other items are ignored", "success=true&result_code=200&alipay_open_id=x%20y&auth_code=abcdefgh&scope=auth_user",
         code("abcdefgh")},
        {"whole alphabet", "auth_code=azAZ09_-Code&result_code=200", code("azAZ09_-Code")},
        {"512 characters", "auth_code=" + code512 + "&result_code=200", code(code512)},
        {"513 characters", "auth_code=" + code512 + "B&result_code=200", fails(Kind::invalidResponse)},
        {"7 characters", "auth_code=abcdefg&result_code=200", fails(Kind::invalidResponse)},
        {"plus sign stays a plus sign", "auth_code=abcd+efgh&result_code=200", fails(Kind::invalidResponse)},
        {"encoded plus sign", "auth_code=abcd%2Befgh&result_code=200", fails(Kind::invalidResponse)},
        {"encoded space", "auth_code=abcd%20efgh&result_code=200", fails(Kind::invalidResponse)},
        {"trailing line break", "auth_code=abcdefgh%0A&result_code=200", fails(Kind::invalidResponse)},
        {"full-width letter", "auth_code=%EF%BD%81bcdefgh&result_code=200", fails(Kind::invalidResponse)},
        {"second auth_code", "auth_code=abcdefgh&result_code=200&auth_code=abcdefgh", fails(Kind::invalidResponse)},
        {"no auth_code", "result_code=200", fails(Kind::invalidResponse)},
        {"auth_code without value", "auth_code&result_code=200", fails(Kind::invalidResponse)},
        {"auth_code empty", "auth_code=&result_code=200", fails(Kind::invalidResponse)},
        {"auth_code in another case", "Auth_Code=abcdefgh&result_code=200", fails(Kind::invalidResponse)},
        {"result_code 201", "auth_code=abcdefgh&result_code=201", fails(Kind::invalidResponse)},
        {"result_code missing", "auth_code=abcdefgh", fails(Kind::invalidResponse)},
        {"result_code without value", "auth_code=abcdefgh&result_code", fails(Kind::invalidResponse)},
        {"second result_code", "auth_code=abcdefgh&result_code=200&result_code=200", fails(Kind::invalidResponse)},
        {"result_code 200 with more", "auth_code=abcdefgh&result_code=2000", fails(Kind::invalidResponse)},
        {"percent-encoded names", "auth%5Fcode=abcdefgh&%72esult_code=200", code("abcdefgh")},
        {"percent-encoded values", "auth_code=abc%2Ddef%5Fgh&result_code=%32%30%30", code("abc-def_gh")},
        {"encoded ampersand is no separator", "auth_code=abcdefgh%26result_code%3D200", fails(Kind::invalidResponse)},
        {"number sign hides what follows", "auth_code=abcdefgh#&result_code=200", fails(Kind::invalidResponse)},
        {"number sign hides a duplicate", "auth_code=abcdefgh&result_code=200#auth_code=zzzzzzzz", code("abcdefgh")},
        {"encoded number sign is data", "auth_code=abcdefgh&result_code=200&memo=%23x", code("abcdefgh")},
        {"empty text", "", fails(Kind::invalidResponse)},
        {"only a fragment", "#auth_code=abcdefgh&result_code=200", fails(Kind::invalidResponse)},
        {"space refused by the parser", "auth_code=abcdefgh&result_code=200&memo=a b", fails(Kind::invalidResponse)},
        {"line break refused by the parser", "auth_code=abcdefgh&result_code=200\n", fails(Kind::invalidResponse)},
        {"malformed escape", "auth_code=abcdefgh&result_code=200&memo=%zz", fails(Kind::invalidResponse)},
        {"cut-off escape", "auth_code=abcdefgh&result_code=200&memo=%4", fails(Kind::invalidResponse)},
        {"escape that is not UTF-8", "auth_code=abcdefgh&result_code=200&memo=%FF", fails(Kind::invalidResponse)},
        {"raw UTF-8 is read as it is", "memo=支付&auth_code=abcdefgh&result_code=200", code("abcdefgh")},
    };
    for (const auto& c : cases) {
        expectResult(AlipayAuthorizationClient::parse(granted(c.text)), c.expected, c.label);
    }
}

TEST(AlipayAuthorizationClientParse, ResultTextIsCountedInUTF8BytesBelow8192) {
    const auto longest = resultTextOfLength(8191);
    const auto tooLong = resultTextOfLength(8192);
    ASSERT_EQ(longest.size(), 8191u);
    ASSERT_EQ(tooLong.size(), 8192u);
    expectResult(AlipayAuthorizationClient::parse(granted(longest)), code("abcdefgh"), "8191 bytes");
    expectResult(AlipayAuthorizationClient::parse(granted(tooLong)), fails(Kind::invalidResponse), "8192 bytes");
}

TEST(AlipayAuthorizationClientParse, ResultTextThatIsNotUTF8IsInvalid) {
    expectResult(AlipayAuthorizationClient::parse(granted(std::string("auth_code=abcdefgh&result_code=200&m=\xff"))),
                 fails(Kind::invalidResponse), "raw byte 0xff");
}

// ---- authorize ----

TEST_F(AlipayAuthorizationClientTest, AuthorizeHandsTheAuthorizationStringUnchangedWithTheCallbackScheme) {
    const std::string authInfo = "app_id=2021000000000000&biz_content=%7B%22scope%22%7D&sign=ab+c/d==&中文= x";
    client.authorize(authInfo, recorder());

    const auto calls = sdk->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, FakePaymentService::CallKind::authorize);
    EXPECT_EQ(calls[0].authInfo, authInfo);
    EXPECT_EQ(calls[0].callbackScheme, "vorlialipayauth");
    EXPECT_EQ(mainActor->pending(), 0u);
    EXPECT_TRUE(results.empty());
}

TEST_F(AlipayAuthorizationClientTest, AuthorizeDeliversEachSDKResultLaterOnTheMainActor) {
    client.authorize("info", recorder());
    const auto sdkThread = sdk->deliver(FakePaymentService::success("abcdefgh"));
    ASSERT_NE(sdkThread, std::this_thread::get_id());

    // The SDK's thread has finished; the completion waits for the main actor.
    EXPECT_TRUE(results.empty());
    ASSERT_EQ(mainActor->pending(), 1u);
    mainActor->runUntilIdle();
    ASSERT_EQ(results.size(), 1u);
    expectResult(results[0], code("abcdefgh"), "granted");
    EXPECT_EQ(threads[0], std::this_thread::get_id());

    // An SDK may report more than once; each report reaches the completion.
    sdk->deliver(std::nullopt);
    sdk->deliver(FakePaymentService::cancelled());
    EXPECT_EQ(results.size(), 1u);
    EXPECT_EQ(mainActor->runUntilIdle(), 2u);
    ASSERT_EQ(results.size(), 3u);
    expectResult(results[1], fails(Kind::invalidResponse), "no dictionary");
    expectResult(results[2], fails(Kind::authorizationCancelled), "cancelled");
}

TEST_F(AlipayAuthorizationClientTest, AnSDKAnsweringInsideTheCallStillCompletesOnlyLater) {
    sdk->answerInline(FakePaymentService::success("inlinecode"));
    client.authorize("info", recorder());
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(client.handle(url("vorlialipayauth://safepay/?x=1"), recorder()));
    EXPECT_TRUE(results.empty());

    EXPECT_EQ(mainActor->runUntilIdle(), 2u);
    ASSERT_EQ(results.size(), 2u);
    expectResult(results[0], code("inlinecode"), "authorize");
    expectResult(results[1], code("inlinecode"), "handle");
}

// ---- handle ----

TEST_F(AlipayAuthorizationClientTest, HandleHandsACallbackURLToTheSDKAndDeliversItsResult) {
    const auto returned = url("vorlialipayauth://safepay/?result=%7B%22memo%22%7D");
    EXPECT_TRUE(client.handle(returned, recorder()));

    const auto calls = sdk->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, FakePaymentService::CallKind::processAuthResult);
    ASSERT_TRUE(calls[0].url);
    EXPECT_EQ(*calls[0].url, returned);
    EXPECT_EQ(mainActor->pending(), 0u);

    sdk->deliver(FakePaymentService::success("returnedcode"));
    EXPECT_TRUE(results.empty());
    mainActor->runUntilIdle();
    ASSERT_EQ(results.size(), 1u);
    expectResult(results[0], code("returnedcode"), "returned");
    EXPECT_EQ(threads[0], std::this_thread::get_id());
}

TEST_F(AlipayAuthorizationClientTest, HandleRefusesURLsThatAreNoCallbackWithoutTouchingTheSDK) {
    const std::vector<std::string> refused = {
        "vorlialipayauth://platformapi/startapp?x=1",
        "vorlialipayauth://safepay.example/?x=1",
        "vorlialipayauth://safepay2/?x=1",
        "vorlialipayauthx://safepay/?x=1",
        "https://safepay/?x=1",
        "alipays://safepay/?x=1",
        "vorlialipayauth://user@safepay/?x=1",
        "vorlialipayauth://user:secret@safepay/?x=1",
        "vorlialipayauth://:secret@safepay/?x=1",
        "vorlialipayauth://@safepay/?x=1",
        // Scheme and host are compared exactly, letter case included.
        "VORLIALIPAYAUTH://safepay/?x=1",
        "VorliAlipayAuth://safepay/?x=1",
        "vorlialipayauth://SafePay/?x=1",
    };
    for (const auto& text : refused) {
        EXPECT_FALSE(client.handle(url(text), recorder())) << text;
    }
    EXPECT_TRUE(sdk->calls().empty());
    EXPECT_EQ(mainActor->runUntilIdle(), 0u);
    EXPECT_TRUE(results.empty());
    // A callback without a host never becomes a URL, so it cannot reach handle at all.
    EXPECT_FALSE(Url::parse("vorlialipayauth:safepay?x=1"));
    EXPECT_FALSE(Url::parse("vorlialipayauth:///safepay?x=1"));
}

TEST_F(AlipayAuthorizationClientTest, HandleTakesCallbackURLsShorterThan16384Bytes) {
    const auto longest = callbackURLOfLength(16383);
    const auto tooLong = callbackURLOfLength(16384);
    ASSERT_EQ(longest.string().size(), 16383u);
    ASSERT_EQ(tooLong.string().size(), 16384u);

    EXPECT_FALSE(client.handle(tooLong, recorder()));
    EXPECT_TRUE(sdk->calls().empty());
    EXPECT_TRUE(client.handle(longest, recorder()));
    const auto calls = sdk->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(*calls[0].url, longest);
    EXPECT_EQ(mainActor->runUntilIdle(), 0u);
}

// ---- without a payment SDK (the production case on this platform) ----

TEST_F(AlipayAuthorizationClientTest, WithoutTheSDKAuthorizeReportsLoginDisabledLaterOnTheMainActor) {
    platform::payment::install(nullptr);
    client.authorize("info", recorder());
    EXPECT_TRUE(results.empty());
    EXPECT_EQ(mainActor->runUntilIdle(), 1u);
    ASSERT_EQ(results.size(), 1u);
    expectResult(results[0], fails(Kind::loginDisabled), "unavailable");
    EXPECT_EQ(threads[0], std::this_thread::get_id());
    EXPECT_TRUE(sdk->calls().empty());
}

TEST_F(AlipayAuthorizationClientTest, WithoutTheSDKHandleRefusesEvenAGoodCallback) {
    platform::payment::install(nullptr);
    EXPECT_FALSE(client.handle(url("vorlialipayauth://safepay/?x=1"), recorder()));
    EXPECT_EQ(mainActor->runUntilIdle(), 0u);
    EXPECT_TRUE(results.empty());
    EXPECT_TRUE(sdk->calls().empty());
}
