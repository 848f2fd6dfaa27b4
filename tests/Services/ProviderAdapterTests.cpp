/*
 * Pins the vocabulary and the error contract that provider adapters share. Capabilities must
 * convert to and from their exact raw names, also as JSON, and internal checkout requires two
 * particular capabilities together. Errors must hand out their message unchanged through each
 * accessor. A small adapter that emits one event and then throws shows that events already
 * delivered survive the failure of the coroutine.
 */
#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/Json/Json.h"
#include "Services/ProviderAdapter.h"
#include "TaskEngineTestSupport.h"

namespace vorli {
namespace {

using C = ProviderCapability;
using platform::json::JsonError;
using platform::runtime::Task;
using platform::uuid::Uuid;

// The table is written in the order of allCases and spells out the names, because they are also
// the JSON form: renaming a case would change what is written and what can be read.
TEST(ProviderCapability, RawValuesAreTheCaseNames) {
    const std::vector<std::pair<C, std::string_view>> table = {
        {C::search, "search"},
        {C::quote, "quote"},
        {C::availability, "availability"},
        {C::affiliateLink, "affiliateLink"},
        {C::createDraftOrder, "createDraftOrder"},
        {C::checkout, "checkout"},
        {C::orderStatus, "orderStatus"},
        {C::cancel, "cancel"},
        {C::refund, "refund"},
    };
    constexpr auto all = allCases<C>();
    // Catches a new case that has no row yet, and guards the indexing of all in the loop.
    ASSERT_EQ(all.size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(std::string(table[i].second));
        EXPECT_EQ(all[i], table[i].first);
        EXPECT_EQ(rawValue(table[i].first), table[i].second);
        EXPECT_EQ(fromRawValue<C>(table[i].second), table[i].first);
        EXPECT_EQ(encodeRawValue(table[i].first), nlohmann::json(std::string(table[i].second)));
        EXPECT_EQ(decodeRawValue<C>(nlohmann::json(std::string(table[i].second))), table[i].first);
    }
    // Near misses: other capitals, another word style, nothing, and a trailing blank. Matching is
    // exact, with no trimming or folding. The plain lookup answers with nullopt, whereas the JSON
    // decoder throws.
    for (const char* text : {"CreateDraftOrder", "create_draft_order", "", "checkout "}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fromRawValue<C>(text), std::nullopt);
        EXPECT_THROW(decodeRawValue<C>(nlohmann::json(text)), JsonError);
    }
    // A value of the wrong JSON type raises the same error type as an unknown name; it is not
    // taken as the index of a case.
    EXPECT_THROW(decodeRawValue<C>(nlohmann::json(4)), JsonError);
}

// Neither capability is enough alone, and additional ones do not matter.
TEST(ProviderAuthorization, InternalCheckoutTakesDraftOrderAndCheckout) {
    // Filled from allCases, so a capability added later joins this set by itself.
    std::unordered_set<C> everything;
    for (const C capability : allCases<C>()) everything.insert(capability);
    struct Case {
        const char* name;
        std::unordered_set<C> capabilities;
        bool supported;
    };
    const std::vector<Case> cases = {
        {"draft order and checkout", {C::createDraftOrder, C::checkout}, true},
        {"all nine", everything, true},
        {"draft order alone", {C::createDraftOrder}, false},
        {"checkout alone", {C::checkout}, false},
        {"search and quote", {C::search, C::quote}, false},
        {"nothing", {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The outer parentheses protect the comma inside the braces, which the macro would
        // otherwise read as the end of its first argument.
        EXPECT_EQ((ProviderAuthorization{"演示出行", c.capabilities}).supportsInternalCheckoutPreparation(), c.supported);
    }
}

TEST(ProviderAdapterError, TheDescriptionIsThePayloadUnchanged) {
    using Kind = ProviderAdapterError::Kind;
    // Includes an empty message and one with format placeholders, to show that the text is neither
    // replaced by a default nor run through a formatter.
    const std::vector<std::pair<ProviderAdapterError, Kind>> errors = {
        {ProviderAdapterError::unsupportedCapability("当前没有已授权的网约车报价与订单草稿能力；不会把驾车导航当作叫车。"),
         Kind::unsupportedCapability},
        {ProviderAdapterError::authorizationRequired("需要授权"), Kind::authorizationRequired},
        {ProviderAdapterError::providerFailure("无法生成官方链接。"), Kind::providerFailure},
        {ProviderAdapterError::providerFailure(""), Kind::providerFailure},
        {ProviderAdapterError::providerFailure("100% %s {0}"), Kind::providerFailure},
    };
    for (const auto& [error, kind] : errors) {
        SCOPED_TRACE(error.message());
        EXPECT_EQ(error.kind(), kind);
        EXPECT_EQ(error.errorDescription(), error.message());
        EXPECT_EQ(std::string(error.what()), error.message());
    }
    // The loop only compares the accessors with each other. These two lines tie the description to
    // the literal text that was passed in.
    EXPECT_EQ(ProviderAdapterError::providerFailure("无法生成官方链接。").errorDescription(), "无法生成官方链接。");
    EXPECT_EQ(ProviderAdapterError::providerFailure("").errorDescription(), "");
}

// A conformer that reports one step and then refuses, the way an adapter without a draft
// permission does, to show that the contract carries events and errors through a coroutine.
class RefusingAdapter : public ProviderAdapter {
public:
    const ProviderAuthorization& authorization() const override { return authorization_; }
    // The token is unnamed because this adapter does not react to cancellation.
    Task<TransactionDraft> prepareDraft(Uuid runID, TransactionDomain domain, std::string request,
                                        ExecutionEventEmitter emit,
                                        platform::runtime::CancellationToken = {}) const override {
        const auto at = platform::time::Date::fromTimeIntervalSince1970(0);
        // Awaited before the throw, so the emitter has finished with the event by the time the
        // failure starts.
        co_await emit(ExecutionEvent(Uuid::random(), runID, ExecutionActor::provider, authorization_.provider,
                                     ExecutionInteraction::apiCall, std::string(rawValue(domain)), "报价", request, at,
                                     at, ExecutionEventState::succeeded));
        // Thrown inside the coroutine, so it does not leave the call itself but reaches whoever
        // awaits the task; in the test below it arrives as outcome.error.
        throw ProviderAdapterError::unsupportedCapability("没有订单草稿权限。");
    }

private:
    // Search and quote only, so the adapter's refusal to draft an order agrees with what it
    // declares.
    ProviderAuthorization authorization_{"演示出行", {C::search, C::quote}};
};

TEST(ProviderAdapterContract, EventsAlreadyReportedStayWhenTheAdapterFails) {
    const RefusingAdapter refusing;
    // Calls go through the base class. The omitted cancellation token therefore takes the default
    // argument declared there, since defaults follow the static type.
    const ProviderAdapter& adapter = refusing;
    EXPECT_FALSE(adapter.authorization().supportsInternalCheckoutPreparation());
    const Uuid runID = Uuid::random();
    testing::RecordedEvents recorded;
    auto outcome = testing::runToEnd(adapter.prepareDraft(runID, TransactionDomain::ride, "去机场", recorded.emitter()));
    ASSERT_TRUE(outcome.finished);
    EXPECT_FALSE(outcome.value.has_value());
    // Fatal, because front() on an empty list is undefined.
    ASSERT_EQ(recorded.events->size(), 1u);
    EXPECT_EQ(recorded.events->front().runID(), runID);
    ASSERT_TRUE(outcome.error);
    try {
        std::rethrow_exception(outcome.error);
    } catch (const ProviderAdapterError& error) {
        EXPECT_EQ(error.kind(), ProviderAdapterError::Kind::unsupportedCapability);
        EXPECT_STREQ(error.what(), "没有订单草稿权限。");
    }
}

}  // namespace
}  // namespace vorli
