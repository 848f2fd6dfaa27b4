/*
 * Checks the labels of the transaction domains, the equality of drafts and their JSON form. One
 * builder makes the drafts and can leave out the amount, the expiry and the checkout link, the
 * three values that may be absent. The coding tests first write a draft and read it back, then
 * damage a copy of a valid record in one place at a time to see whether reading accepts it.
 * Amounts travel as decimal text throughout, so their equality depends on the value and not on how
 * many zeros were typed.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "Models/TransactionDraft.h"
#include "Platform/Json/Json.h"

namespace vorli {
namespace {

using nlohmann::json;
using platform::decimal::Decimal;
using platform::json::JsonError;
using platform::time::Date;
using platform::url::Url;
using platform::uuid::Uuid;

// The amount is chosen apart from the other two optionals, so a test can drop either group alone.
// The expiry is wrapped in an optional by hand because a plain Date and nullopt share no type for
// the conditional. Its half second is exact in binary and can be compared directly in the JSON
// test.
TransactionDraft draft(Uuid id, std::optional<Decimal> amount, bool withOptionals = true) {
    return TransactionDraft(id, Uuid(Uuid::Bytes{1, 2, 3}), TransactionDomain::ride, "演示出行", "徐州东站",
                            "从当前位置到徐州东站", std::move(amount), "CNY",
                            withOptionals ? std::optional<Date>(Date::fromTimeIntervalSinceReferenceDate(820000000.5))
                                          : std::nullopt,
                            withOptionals ? Url::parse("https://example.com/checkout?id=1") : std::nullopt, true, true);
}

TEST(TransactionDomainRawValue, LabelsAllCasesAndNothingElse) {
    const std::vector<std::pair<TransactionDomain, std::string_view>> labels = {
        {TransactionDomain::ride, "打车"},     {TransactionDomain::flight, "机票"},
        {TransactionDomain::train, "火车票"},  {TransactionDomain::hotel, "酒店"},
        {TransactionDomain::shopping, "购物"}, {TransactionDomain::food, "外卖"},
    };
    for (const auto& [domain, label] : labels) {
        SCOPED_TRACE(std::string(label));
        EXPECT_EQ(rawValue(domain), label);
        EXPECT_EQ(fromRawValue<TransactionDomain>(label), domain);
    }
    for (const char* text : {"train", "ride", "", "打车 ", " 火车票"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fromRawValue<TransactionDomain>(text), std::nullopt);
    }
    // The order of the cases is part of the contract, so it is compared as a sequence. Because the
    // list is constexpr, it must also be available at compile time.
    constexpr auto all = allCases<TransactionDomain>();
    const std::vector<TransactionDomain> order(all.begin(), all.end());
    EXPECT_EQ(order, (std::vector<TransactionDomain>{TransactionDomain::ride, TransactionDomain::flight,
                                                     TransactionDomain::train, TransactionDomain::hotel,
                                                     TransactionDomain::shopping, TransactionDomain::food}));
    EXPECT_EQ(encodeRawValue(TransactionDomain::food), json("外卖"));
    EXPECT_EQ(decodeRawValue<TransactionDomain>(json("酒店")), TransactionDomain::hotel);
    // Where fromRawValue answers an unknown text with nullopt, the JSON variant throws, so a bad
    // label cannot pass for an absent value.
    EXPECT_THROW(decodeRawValue<TransactionDomain>(json("hotel")), JsonError);
}

// All drafts here share one id unless the test says otherwise, so each inequality comes from the
// one argument that changes. 12.5 equals 12.50, but an absent amount equals no given one.
TEST(TransactionDraftEquality, ComparesEveryFieldAndAmountsByValue) {
    const Uuid id = Uuid::random();
    EXPECT_EQ(draft(id, Decimal::parse("12.5")), draft(id, Decimal::parse("12.50")));
    EXPECT_NE(draft(id, Decimal::parse("12.5")), draft(Uuid::random(), Decimal::parse("12.5")));
    EXPECT_NE(draft(id, Decimal::parse("12.5")), draft(id, std::nullopt));
    EXPECT_NE(draft(id, Decimal::parse("12.5")), draft(id, Decimal::parse("12.51")));
    // The amount is absent on both sides; the difference lies in the expiry and the link.
    EXPECT_NE(draft(id, std::nullopt, true), draft(id, std::nullopt, false));
    EXPECT_EQ(draft(id, std::nullopt, false), draft(id, std::nullopt, false));
}

TEST(TransactionDraftCoding, AbsentOptionalsWriteNoKeyAndRoundTrip) {
    const TransactionDraft bare = draft(Uuid::random(), std::nullopt, false);
    const json record = bare.toJSON();
    // Twelve fields less the three optionals, which are left out rather than written as null.
    EXPECT_EQ(record.size(), 9u);
    for (const char* key : {"totalAmount", "expiresAt", "checkoutURL"}) EXPECT_FALSE(record.contains(key)) << key;
    EXPECT_EQ(record["domain"], "打车");
    EXPECT_EQ(record["currency"], "CNY");
    EXPECT_EQ(record["requiresIdentity"], true);
    EXPECT_EQ(TransactionDraft::fromJSON(record), bare);

    const TransactionDraft full = draft(Uuid::random(), Decimal::parse("23.50"));
    const json fullRecord = full.toJSON();
    EXPECT_EQ(fullRecord.size(), 12u);
    // The amount is written as text in its shortest form, so the zero of 23.50 is gone. The draft
    // read back is still equal, since amounts compare by value.
    EXPECT_EQ(fullRecord["totalAmount"], "23.5");
    EXPECT_EQ(fullRecord["checkoutURL"], "https://example.com/checkout?id=1");
    EXPECT_EQ(fullRecord["expiresAt"], 820000000.5);
    EXPECT_EQ(TransactionDraft::fromJSON(fullRecord), full);
}

// Nothing is converted on reading: 1 is not taken for true, a JSON number is not taken for an
// amount, and a comma does not pass for a decimal point. Only the optionals may be null or
// missing, and unknown keys are ignored.
TEST(TransactionDraftCoding, ReadingIsStrict) {
    const json valid = draft(Uuid::random(), Decimal::parse("23.5")).toJSON();
    struct Case {
        const char* name;
        std::function<void(json&)> change;
        bool decodes;
    };
    const std::vector<Case> cases = {
        {"null amount reads as absent", [](json& r) { r["totalAmount"] = nullptr; }, true},
        {"missing amount reads as absent", [](json& r) { r.erase("totalAmount"); }, true},
        {"null expiry and link read as absent",
         [](json& r) {
             r["expiresAt"] = nullptr;
             r["checkoutURL"] = nullptr;
         },
         true},
        {"domain given by its case name", [](json& r) { r["domain"] = "ride"; }, false},
        {"domain outside the six", [](json& r) { r["domain"] = "快递"; }, false},
        {"no currency, every optional present", [](json& r) { r.erase("currency"); }, false},
        {"no title", [](json& r) { r.erase("title"); }, false},
        {"flag as a number", [](json& r) { r["requiresIdentity"] = 1; }, false},
        {"no confirmation flag", [](json& r) { r.erase("requiresUserConfirmation"); }, false},
        {"amount that is no decimal", [](json& r) { r["totalAmount"] = "12,5"; }, false},
        {"amount as a JSON number", [](json& r) { r["totalAmount"] = 12.5; }, false},
        {"link that is no URL", [](json& r) { r["checkoutURL"] = "not a url"; }, false},
        {"expiry as a text", [](json& r) { r["expiresAt"] = "tomorrow"; }, false},
        {"runID missing", [](json& r) { r.erase("runID"); }, false},
        {"a key of its own", [](json& r) { r["note"] = "x"; }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Changes work on a copy, so no case sees the damage done by the one before.
        json record = valid;
        c.change(record);
        if (c.decodes) {
            EXPECT_NO_THROW(TransactionDraft::fromJSON(record));
        } else {
            EXPECT_THROW(TransactionDraft::fromJSON(record), JsonError);
        }
    }
    // A null amount and a missing one must give the same draft. Both records come from the same
    // valid one and keep its id, so the two results can be compared as a whole.
    json nullAmount = valid;
    nullAmount["totalAmount"] = nullptr;
    json noAmount = valid;
    noAmount.erase("totalAmount");
    EXPECT_EQ(TransactionDraft::fromJSON(nullAmount), TransactionDraft::fromJSON(noAmount));
    EXPECT_EQ(TransactionDraft::fromJSON(nullAmount).totalAmount(), std::nullopt);
}

}  // namespace
}  // namespace vorli
