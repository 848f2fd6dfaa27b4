/*
 * Renders TaskPlanView for plans built by hand and checks the resulting element tree: the order of
 * the texts, their fonts and colours, the layout modifiers, and what an assistive client reads.
 * Most plans come from makePlan; the fixture's show renders one and returns the card's stack,
 * whose children the tests address by index. Each show replaces the tree in the shared harness, so
 * lookups concern the plan shown last, and a test that compares two plans copies the first one's
 * outline before showing the second.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Models/InternalTaskPlan.h"
#include "Views/AssistantViewTestSupport.h"
#include "Views/TaskPlanView.h"

namespace vorli::test {
namespace {

namespace ui = platform::ui;
using platform::uuid::Uuid;
using ui::Color;
using ui::NodeKind;
using ui::TextStyle;

// The request and the hand-off explanation are the same for any domain, so a food plan still shows
// the train request. offersHandoff sets both the presentation state and the flag, which keeps the
// two in agreement. The ids are random because no expectation depends on them.
InternalTaskPlan makePlan(TransactionDomain domain, std::vector<TaskRequirement> rows,
                          InternalComparisonState comparison = InternalComparisonState::unavailable,
                          bool offersHandoff = true) {
    return InternalTaskPlan(Uuid::random(), Uuid::random(), domain, "北京到上海5月1日二等座火车票", std::move(rows),
                            comparison,
                            offersHandoff ? PurchasePresentationState::needsUserHandoff
                                          : PurchasePresentationState::noCheckout,
                            offersHandoff, "可以转交官方搜索页。");
}

class TaskPlanViewTest : public testing::Test {
protected:
    // The returned pointer leads into the harness's current tree; use it before the next call.
    const ui::Element* show(InternalTaskPlan plan) {
        harness.render(ui::view(TaskPlanView(std::move(plan))));
        harness.pump();
        return cardStack(harness.root().rootElement());
    }
    ViewHarness harness;
};

TEST_F(TaskPlanViewTest, ShowsTheHeaderRequestRowsAndStatesInOrderOnTheCard) {
    const ui::Element* card = show(makePlan(TransactionDomain::train, {TaskRequirement("出发地", "北京", true),
                                                                      TaskRequirement("席别", "未说明", false)}));
    EXPECT_TRUE(hasCardLook(card, 14));
    // Header, request, two rows (one for-each group), divider, comparison, two explanations.
    ASSERT_EQ(card->children().size(), 7u);
    EXPECT_EQ(card->children()[0]->kind(), NodeKind::hstack);
    EXPECT_EQ(card->children()[2]->kind(), NodeKind::group);
    EXPECT_EQ(card->children()[2]->children().size(), 2u);
    EXPECT_EQ(card->children()[3]->kind(), NodeKind::divider);

    // Ten texts: two in the header, the request, a label and a value for each of two rows, the
    // comparison state and two explanations. The row icons and the divider contribute none.
    EXPECT_EQ(harness.texts(), (std::vector<std::string>{
                                   "内部任务方案",
                                   "火车票",
                                   "北京到上海5月1日二等座火车票",
                                   "出发地",
                                   "北京",
                                   "席别",
                                   "未说明",
                                   "暂不可比价",
                                   "当前没有已验证的授权价源或订单草稿权限；VORLI不会生成虚构价格、订单或叫车请求。",
                                   "可以转交官方搜索页。",
                               }));

    const ui::Element& header = *card->children()[0];
    EXPECT_EQ(header.data().verticalAlignment, ui::VerticalAlignment::firstTextBaseline);
    // An unset spacing leaves the gap to the stack's default; an explicit number would fail here
    // even if it looked the same.
    EXPECT_FALSE(header.data().spacing.has_value());
    EXPECT_EQ(header.children()[1]->kind(), NodeKind::spacer);
    EXPECT_EQ(harness.find(byText("内部任务方案")).font().style, TextStyle::headline);

    const auto request = harness.find(byText("北京到上海5月1日二等座火车票"));
    EXPECT_EQ(request.font().style, TextStyle::subheadline);
    EXPECT_EQ(request.foreground(), Color::secondary());

    const auto comparison = harness.find(byText("暂不可比价"));
    EXPECT_EQ(comparison.kind(), NodeKind::label);
    EXPECT_EQ(comparison.systemImage(), "chart.bar.xaxis");
    // The whole font is compared here, so an extra attribute fails too, whereas the checks on
    // style alone leave the weight open.
    EXPECT_EQ(comparison.font(), (ui::Font{.style = TextStyle::subheadline, .weight = ui::FontWeight::semibold}));
    // The first explanation follows from the comparison state, the second is the plan's own text;
    // both must look alike.
    for (const char* explanation : {"当前没有已验证的授权价源或订单草稿权限；VORLI不会生成虚构价格、订单或叫车请求。",
                                    "可以转交官方搜索页。"}) {
        const auto text = harness.find(byText(explanation));
        EXPECT_EQ(text.font().style, TextStyle::footnote) << explanation;
        EXPECT_EQ(text.foreground(), Color::secondary()) << explanation;
    }
}

TEST_F(TaskPlanViewTest, TheDomainPillIsTheLabelAloneOnATintedCapsule) {
    // Going through allCases brings a newly added domain under this test without a change here.
    // The raw value doubles as the label: train gives "火车票".
    for (TransactionDomain domain : allCases<TransactionDomain>()) {
        show(makePlan(domain, {}));
        const std::string label(rawValue(domain));
        const auto pill = harness.find(byText(label));
        // Fatal, because the pill's element is dereferenced below.
        ASSERT_TRUE(pill.isPresent()) << label;
        EXPECT_EQ(pill.font(), (ui::Font{.style = TextStyle::caption, .weight = ui::FontWeight::semibold})) << label;
        EXPECT_FALSE(pill.foreground().has_value()) << "the default colour";
        // Order counts in this comparison. The paddings come before the background, so the capsule
        // encloses them: a text of 36 by 16 gets a capsule of 54 by 26, with 9 added on each side
        // and 5 above and below.
        const std::vector<ui::LayoutModifier> layout{
            ui::PaddingModifier{ui::horizontalEdges, 9},
            ui::PaddingModifier{ui::verticalEdges, 5},
            ui::Node::BackgroundSpec{.color = Color::indigo().withOpacity(0.12), .shape = ui::Shape::capsule},
        };
        EXPECT_EQ(pill.element()->data().layout, layout) << label;
        // The plan has no rows, so no row icon can turn up in this search. The comparison state's
        // symbol belongs to a label node, not an image node.
        EXPECT_TRUE(harness.findAll(byKind(NodeKind::image)).empty()) << "no icon with the label";
    }
}

TEST_F(TaskPlanViewTest, ARowShowsWhetherItsValueWasStatedAndReadsAsOneElement) {
    // The confirmed flag is the input; the symbol and the two colours are what it must lead to.
    struct Case {
        bool confirmed;
        const char* symbol;
        Color iconColor;
        Color valueColor;
    };
    for (const Case& c : {Case{true, "checkmark.circle.fill", Color::green(), Color::primary()},
                          Case{false, "questionmark.circle", Color::orange(), Color::secondary()}}) {
        // The value's wording does not decide it: a fallback text that was stated stays confirmed.
        show(makePlan(TransactionDomain::train, {TaskRequirement("出发地", "待补充", c.confirmed)}));
        // With a single requirement there is one row, so the first image found is that row's icon.
        const auto icon = harness.find(byKind(NodeKind::image));
        EXPECT_EQ(icon.systemImage(), c.symbol);
        EXPECT_EQ(icon.foreground(), c.iconColor);
        EXPECT_TRUE(icon.element()->data().accessibility.hidden) << "hidden by itself, not only by its row";
        EXPECT_EQ(icon.element()->data().layout,
                  (std::vector<ui::LayoutModifier>{ui::Node::FrameSpec{.width = 20}}));

        const auto label = harness.find(byText("出发地"));
        // Fixed widths keep the values of different rows in line: the icon and label columns, each
        // followed by the row's spacing of 10, take 20 + 10 + 70 + 10 = 110 before the value,
        // however short the label is.
        EXPECT_EQ(label.element()->data().layout,
                  (std::vector<ui::LayoutModifier>{ui::Node::FrameSpec{.width = 70, .alignment = ui::Alignment::leading()}}));
        const auto value = harness.find(byText("待补充"));
        EXPECT_EQ(value.foreground(), c.valueColor);
        EXPECT_EQ(value.font().style, TextStyle::subheadline) << "the row's font";

        const ui::Element* row = icon.element()->parent();
        EXPECT_EQ(row->kind(), NodeKind::hstack);
        EXPECT_EQ(row->data().verticalAlignment, ui::VerticalAlignment::top);
        EXPECT_EQ(row->data().spacing, 10);
        // Neither text may be an element of its own, or it would be read a second time beside the
        // row that already speaks both.
        EXPECT_FALSE(label.isAccessibilityElement());
        EXPECT_FALSE(value.isAccessibilityElement());
    }
}

TEST_F(TaskPlanViewTest, AnAssistiveClientReadsEveryElementOnceAndEachRowWithAFullWidthColon) {
    // One row is confirmed and one is not, to show that both are read in the same form, label and
    // value, with no word about the confirmation.
    show(makePlan(TransactionDomain::food, {TaskRequirement("商品", "奶茶", true), TaskRequirement("送达地址", "待补充", false)},
                  InternalComparisonState::compared, false));
    std::vector<std::string> labels;
    for (const auto& element : harness.accessibilityElements()) labels.push_back(element.label);
    // Eight labels in reading order, against ten texts on a card with two rows, because each row
    // joins its two: "商品" and "奶茶" become "商品：奶茶". The colon is the full-width character; an ASCII
    // one would fail the comparison.
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "内部任务方案",
                          "外卖",
                          "北京到上海5月1日二等座火车票",
                          "商品：奶茶",
                          "送达地址：待补充",
                          "已取得实时报价",
                          "已取得可追溯的实时报价；仍需由用户在官方确认页完成受保护操作。",
                          "可以转交官方搜索页。",
                      }));
}

TEST_F(TaskPlanViewTest, AnEmptyListPutsTheDividerRightAfterTheRequest) {
    const ui::Element* card = show(makePlan(TransactionDomain::shopping, {}));
    // Still seven children: the group for the rows stays in the tree with nothing in it, so the
    // divider keeps index 3 and the later parts do not shift.
    ASSERT_EQ(card->children().size(), 7u);
    EXPECT_EQ(card->children()[1]->data().text, "北京到上海5月1日二等座火车票");
    EXPECT_TRUE(card->children()[2]->children().empty()) << "no rows";
    EXPECT_EQ(card->children()[3]->kind(), NodeKind::divider);
}

TEST_F(TaskPlanViewTest, EveryComparisonStateShowsItsLabelAndExplanation) {
    // The states are listed by hand, so a new one is covered once it is added here.
    for (InternalComparisonState state : {InternalComparisonState::readyForAuthorizedSource,
                                          InternalComparisonState::unavailable, InternalComparisonState::compared}) {
        show(makePlan(TransactionDomain::hotel, {}, state));
        const auto label = harness.find(byText(std::string(rawValue(state))));
        EXPECT_EQ(label.kind(), NodeKind::label) << rawValue(state);
        // The expected text comes from explanation() itself, so this checks that the view shows
        // the text belonging to the state. The wording for unavailable and compared is spelled out
        // in the tests above.
        EXPECT_TRUE(harness.find(byText(std::string(explanation(state)))).isPresent()) << rawValue(state);
    }
}

TEST_F(TaskPlanViewTest, WhetherAHandoffIsOfferedShowsOnlyThroughTheTexts) {
    // The two plans share domain, request and explanation and differ in the presentation state,
    // the flag and their random ids, so a difference in outline would have to come from one of
    // those.
    const auto plan = [](bool offers) {
        return InternalTaskPlan(Uuid::random(), Uuid::random(), TransactionDomain::ride, "打车去机场", {},
                                InternalComparisonState::unavailable,
                                offers ? PurchasePresentationState::needsUserHandoff : PurchasePresentationState::noCheckout,
                                offers, "同一段说明");
    };
    show(plan(true));
    // Kept as a string of its own, because the next show replaces the tree it describes.
    const std::string offered = outline(harness.root().rootElement());
    show(plan(false));
    EXPECT_EQ(outline(harness.root().rootElement()), offered);
    // These lookups run on the plan without a hand-off, the last one shown.
    EXPECT_FALSE(harness.find(byText("转交官方页面核对")).isPresent());
    EXPECT_FALSE(harness.find(byText("暂不展示购买按钮")).isPresent());
}

}  // namespace
}  // namespace vorli::test
