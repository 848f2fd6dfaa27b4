/*
 * Checks the shared payment service slot, the text form of result values, and the fake service
 * used in place of a real one. Tests fill the slot with install() or a scoped fake and read it
 * back through shared(); those that do so leave it empty again, because later tests in the same
 * process see the same slot. The fake records calls and answers them either from another thread
 * through deliver() or inside the call itself while answerInline() is in force.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Payment/Payment.h"
#include "Platform/Url/Url.h"
#include "Support/FakePaymentService.h"

using namespace vorli::platform;
using vorli::test::FakePaymentService;
using vorli::test::ScopedFakePaymentService;

TEST(PaymentService, IsUnavailableUntilOneIsInstalledAndAgainAfterRestoring) {
    EXPECT_EQ(payment::shared(), nullptr);
    auto fake = std::make_shared<FakePaymentService>();
    payment::install(fake);
    EXPECT_EQ(payment::shared(), fake);
    // Null empties the slot, so shared() goes back to null instead of keeping the last fake.
    payment::install(nullptr);
    EXPECT_EQ(payment::shared(), nullptr);
    {
        ScopedFakePaymentService scoped;
        EXPECT_EQ(payment::shared(), scoped.get());
    }
    EXPECT_EQ(payment::shared(), nullptr);
}

TEST(PaymentService, AServiceObtainedStaysUsableAfterAnotherIsInstalled) {
    payment::install(std::make_shared<FakePaymentService>());
    // Holds its own reference, which keeps the fake alive once the slot is cleared on the next
    // line.
    auto held = payment::shared();
    payment::install(nullptr);
    ASSERT_NE(held, nullptr);
    held->authorize("info", "scheme", [](std::optional<payment::ResultDictionary>) {});
    EXPECT_EQ(dynamic_cast<FakePaymentService&>(*held).calls().size(), 1u);
}

TEST(PaymentValueDescription, WritesEachKindOfValueAsThePlatformDescribesIt) {
    struct Case {
        payment::ResultValue value;
        std::string expected;
    };
    // Strings come out bare at the top level but quoted inside an array or object: "9000" gives
    // 9000, while an array holding it gives ["9000"]. Integer 9000 and double 9000.0 stay distinct
    // as 9000 and 9000.0. The largest unsigned 64-bit value would turn negative if it passed
    // through a signed type.
    const std::vector<Case> cases = {
        {"9000", "9000"},
        {"", ""},
        {"支付成功", "支付成功"},
        {9000, "9000"},
        {-6001, "-6001"},
        {std::uint64_t{18446744073709551615u}, "18446744073709551615"},
        {9000.0, "9000.0"},
        {1.5, "1.5"},
        {1e20, "1e+20"},
        {true, "true"},
        {false, "false"},
        {nullptr, "<null>"},
        {payment::ResultValue::array({"9000"}), "[\"9000\"]"},
        {payment::ResultValue::object({{"resultStatus", 9000}}), "{\"resultStatus\":9000}"},
    };
    for (const auto& c : cases) {
        // dump() in the failure message tells the string "9000" from the number 9000, which the
        // described text cannot.
        EXPECT_EQ(payment::describe(c.value), c.expected) << c.value.dump();
    }
}

TEST(FakePaymentService, RecordsWhatItIsHandedInCallOrder) {
    FakePaymentService fake;
    const auto url = url::Url::parse("vorlialipayauth://safepay/?result=1");
    ASSERT_TRUE(url);
    fake.authorize("app_id=1&sign=a+b/c=", "vorlialipayauth", nullptr);
    fake.processAuthResult(*url, nullptr);

    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].kind, FakePaymentService::CallKind::authorize);
    EXPECT_EQ(calls[0].authInfo, "app_id=1&sign=a+b/c=");
    EXPECT_EQ(calls[0].callbackScheme, "vorlialipayauth");
    EXPECT_FALSE(calls[0].url);
    EXPECT_EQ(calls[1].kind, FakePaymentService::CallKind::processAuthResult);
    ASSERT_TRUE(calls[1].url);
    EXPECT_EQ(*calls[1].url, *url);
}

TEST(FakePaymentService, DeliversToTheChosenCallFromAThreadOfItsOwnIncludingNoDictionary) {
    FakePaymentService fake;
    struct Answer {
        int call;
        std::thread::id thread;
        std::optional<payment::ResultDictionary> result;
    };
    // The callbacks append from delivery threads without a lock. This works because the deliver()
    // calls below run one after the other, and the vector is read only once both have returned.
    std::vector<Answer> answers;
    fake.authorize("first", "s", [&](std::optional<payment::ResultDictionary> result) {
        answers.push_back({0, std::this_thread::get_id(), std::move(result)});
    });
    fake.authorize("second", "s", [&](std::optional<payment::ResultDictionary> result) {
        answers.push_back({1, std::this_thread::get_id(), std::move(result)});
    });
    EXPECT_TRUE(answers.empty());

    // Without an index the latest call is answered, here call 1; the next line picks call 0.
    // Answering in reverse shows that the index decides which callback runs.
    const auto latestThread = fake.deliver(std::nullopt);
    const auto firstThread = fake.deliver(0, FakePaymentService::cancelled());

    // deliver() returns only after its thread has answered.
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].call, 1);
    EXPECT_EQ(answers[0].thread, latestThread);
    EXPECT_NE(answers[0].thread, std::this_thread::get_id());
    EXPECT_FALSE(answers[0].result);
    EXPECT_EQ(answers[1].call, 0);
    EXPECT_EQ(answers[1].thread, firstThread);
    EXPECT_NE(answers[1].thread, std::this_thread::get_id());
    ASSERT_TRUE(answers[1].result);
    EXPECT_EQ(answers[1].result->at("resultStatus"), "6001");

    // Two calls were recorded, so the valid indexes are 0 and 1. A fresh fake has no latest call
    // and throws the same way.
    EXPECT_THROW(fake.deliver(2, std::nullopt), std::out_of_range);
    EXPECT_THROW(FakePaymentService().deliver(std::nullopt), std::out_of_range);
}

TEST(FakePaymentService, AnswersInlineOnTheCallersThreadOnlyWhileAskedTo) {
    FakePaymentService fake;
    std::vector<std::optional<payment::ResultDictionary>> answers;
    std::vector<std::thread::id> threads;
    auto callback = [&](std::optional<payment::ResultDictionary> result) {
        answers.push_back(std::move(result));
        threads.push_back(std::this_thread::get_id());
    };
    fake.answerInline(FakePaymentService::success("abcdefgh"));
    fake.authorize("info", "s", callback);
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(answers[0]->at("result"), "auth_code=abcdefgh&result_code=200");
    EXPECT_EQ(threads[0], std::this_thread::get_id());

    // An empty optional is an answer too: the callback still runs, with no dictionary. Only
    // stopAnsweringInline() ends inline answers.
    fake.answerInline(std::nullopt);
    fake.processAuthResult(*url::Url::parse("vorlialipayauth://safepay/"), callback);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_FALSE(answers[1]);

    fake.stopAnsweringInline();
    fake.authorize("info", "s", callback);
    // Still two answers, but three recorded calls: a call is recorded even when nothing answers
    // it.
    EXPECT_EQ(answers.size(), 2u);
    EXPECT_EQ(fake.calls().size(), 3u);
}
