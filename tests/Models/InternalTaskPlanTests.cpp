/*
 * Checks the texts that explain the state of a task plan and the equality of plans and their
 * requirement rows. Each state has a label, which can be read back into the state, and a longer
 * explanation, which is compared character for character. Rows receive an id of their own when
 * they are built, and plan equality rests on that: the plan tests make their rows once and reuse
 * copies, because a row built again from the same texts would not match.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Models/InternalTaskPlan.h"

namespace vorli {
namespace {

using platform::uuid::Uuid;

// Counts without overlap, since the search goes on behind the part just found: "aa" occurs once in
// "aaa". The part must not be empty, or the position would not move on. Positions are bytes, so a
// character outside ASCII is searched by its whole UTF-8 sequence.
std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// The run id and all other fields are the same on each call, so two plans from here can differ
// only by their id and rows.
InternalTaskPlan plan(Uuid id, std::vector<TaskRequirement> rows) {
    return InternalTaskPlan(id, Uuid(Uuid::Bytes{9}), TransactionDomain::train, "北京到上海", std::move(rows),
                            InternalComparisonState::unavailable, PurchasePresentationState::needsUserHandoff, true,
                            "可转交");
}

TEST(TaskPlanStates, LabelsAndExplanations) {
    struct Comparison {
        InternalComparisonState state;
        std::string_view label;
        std::string_view explanation;
    };
    const Comparison comparisons[] = {
        {InternalComparisonState::readyForAuthorizedSource, "等待授权价源",
         "需求已结构化。接入并验证授权价源后，才会显示实时价格与可购买方案。"},
        {InternalComparisonState::unavailable, "暂不可比价",
         "当前没有已验证的授权价源或订单草稿权限；VORLI不会生成虚构价格、订单或叫车请求。"},
        {InternalComparisonState::compared, "已取得实时报价",
         "已取得可追溯的实时报价；仍需由用户在官方确认页完成受保护操作。"},
    };
    for (const Comparison& c : comparisons) {
        SCOPED_TRACE(std::string(c.label));
        EXPECT_EQ(rawValue(c.state), c.label);
        EXPECT_EQ(fromRawValue<InternalComparisonState>(c.label), c.state);
        EXPECT_EQ(explanation(c.state), c.explanation);
    }
    struct Purchase {
        PurchasePresentationState state;
        std::string_view label;
        std::string_view explanation;
    };
    const Purchase purchases[] = {
        {PurchasePresentationState::noCheckout, "暂不展示购买按钮",
         "没有 createDraftOrder + checkout 权限时，不显示“直接购买”。"},
        {PurchasePresentationState::needsUserHandoff, "转交官方页面核对",
         "可以打开官方搜索页，但筛选、下单、身份与支付都由用户本人完成。"},
        {PurchasePresentationState::draftReady, "订单草稿待用户确认",
         "订单草稿只用于核对；提交订单和支付必须由用户本人完成。"},
    };
    for (const Purchase& c : purchases) {
        SCOPED_TRACE(std::string(c.label));
        EXPECT_EQ(rawValue(c.state), c.label);
        EXPECT_EQ(fromRawValue<PurchasePresentationState>(c.label), c.state);
        EXPECT_EQ(explanation(c.state), c.explanation);
    }

    // The enumerator's name, empty text and a label with a blank behind it are all refused, so
    // only the exact label leads back to a state.
    for (const char* text : {"unavailable", "", "暂不可比价 "}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fromRawValue<InternalComparisonState>(text), std::nullopt);
    }
    for (const char* text : {"needsUserHandoff", "", "转交官方页面核对 "}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(fromRawValue<PurchasePresentationState>(text), std::nullopt);
    }
}

// Full-width and ASCII punctuation look much alike in an editor. Spelling the marks as UTF-8 bytes
// makes the test fail when one is swapped for the other.
TEST(TaskPlanStates, ExplanationPunctuationAndBlanks) {
    const std::string_view unavailable = explanation(InternalComparisonState::unavailable);
    EXPECT_NE(unavailable.find("VORLI不会生成虚构价格"), std::string_view::npos);
    EXPECT_EQ(occurrences(unavailable, " "), 0u);
    EXPECT_EQ(occurrences(unavailable, "\xEF\xBC\x9B"), 1u);  // U+FF1B
    EXPECT_EQ(occurrences(unavailable, "\xE3\x80\x81"), 1u);  // U+3001

    const std::string_view noCheckout = explanation(PurchasePresentationState::noCheckout);
    // The four blanks stand around the two permission names and the plus sign; the rest of the
    // sentence has none.
    EXPECT_EQ(occurrences(noCheckout, " "), 4u);
    EXPECT_NE(noCheckout.find(" createDraftOrder + checkout "), std::string_view::npos);
    // A hexadecimal escape runs on for as long as hexadecimal digits follow. The Chinese character
    // after it ends it here, but a letter from a to f would be taken into it.
    EXPECT_NE(noCheckout.find("\xE2\x80\x9C直接购买\xE2\x80\x9D"), std::string_view::npos);  // U+201C, U+201D
    EXPECT_EQ(occurrences(noCheckout, "\""), 0u);
    EXPECT_EQ(occurrences(noCheckout, "\xEF\xBC\x8C"), 1u);  // U+FF0C
    EXPECT_TRUE(noCheckout.ends_with("\xE3\x80\x82"));       // U+3002
    // The same sentence with straight quotes must not count as equal.
    EXPECT_NE(noCheckout, "没有 createDraftOrder + checkout 权限时，不显示\"直接购买\"。");
}

// The id is drawn at construction and kept by a copy. Equal texts therefore do not make equal
// rows, while a copy equals its source.
TEST(TaskRequirementEquality, RowsHaveTheirOwnIds) {
    const TaskRequirement row("出发地", "北京", true);
    const TaskRequirement twin("出发地", "北京", true);
    EXPECT_NE(row, twin);
    EXPECT_NE(row.id(), twin.id());
    const TaskRequirement copy = row;
    EXPECT_EQ(copy, row);
    EXPECT_EQ(row.label(), "出发地");
    EXPECT_EQ(row.value(), "北京");
    EXPECT_TRUE(row.isConfirmed());
}

TEST(InternalTaskPlanEquality, ComparesEveryFieldAndRowsInOrder) {
    const Uuid id = Uuid::random();
    const TaskRequirement from("出发地", "北京", true);
    const TaskRequirement to("目的地", "上海", true);
    const InternalTaskPlan original = plan(id, {from, to});
    EXPECT_EQ(plan(id, {from, to}), original);
    // Swapping the rows leaves the same set but another plan, because the order counts.
    EXPECT_NE(plan(id, {to, from}), original);
    EXPECT_NE(plan(id, {from}), original);
    EXPECT_NE(plan(Uuid::random(), {from, to}), original);
    // The same row texts with another confirmation are another row.
    EXPECT_NE(plan(id, {from, TaskRequirement("目的地", "上海", false)}), original);
    // Here even the confirmation agrees, and the plans still differ, because the new row has its
    // own id.
    EXPECT_NE(plan(id, {from, TaskRequirement("目的地", "上海", true)}), original);

    const InternalTaskPlan empty = plan(id, {});
    const InternalTaskPlan emptyCopy = empty;
    EXPECT_EQ(emptyCopy, empty);
    EXPECT_TRUE(empty.requirements().empty());

    // Passes everything through from the original except the purchase state, which was
    // needsUserHandoff, so that state alone causes the difference.
    const InternalTaskPlan otherState(id, original.runID(), original.domain(), original.originalRequest(),
                                      original.requirements(), original.comparisonState(),
                                      PurchasePresentationState::noCheckout, original.canOfferOfficialHandoff(),
                                      original.handoffExplanation());
    EXPECT_NE(otherState, original);
}

}  // namespace
}  // namespace vorli
