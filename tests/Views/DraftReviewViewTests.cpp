/*
 * Shows the draft review card for hand-made drafts and checks its texts, its look and its
 * confirmation button. Two builders make the extremes, a draft with every optional value missing
 * and one with all of them set, and the fixture renders either in the harness. Comparing the two
 * shows that the title and summary alone reach the card and that the button stays disabled for
 * both.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Models/TransactionDraft.h"
#include "Views/AssistantViewTestSupport.h"
#include "Views/DraftReviewView.h"

namespace vorli::test {
namespace {

namespace ui = platform::ui;
using platform::time::Date;
using platform::uuid::Uuid;
using ui::Color;
using ui::NodeKind;
using ui::TextStyle;

constexpr const char* kButtonTitle = "由我确认并继续";
constexpr const char* kFootnote = "只有获得正式交易权限后才会启用。支付、身份验证和真实叫车始终由你完成。";

// Nothing in the app makes a draft; these are made by hand.
TransactionDraft bareDraft(std::string title, std::string summary) {
    // The optional values are all absent and both flags are false.
    return TransactionDraft(Uuid::random(), Uuid::random(), TransactionDomain::ride, "滴滴沙箱", std::move(title),
                            std::move(summary), std::nullopt, "CNY", std::nullopt, std::nullopt, false, false);
}

TransactionDraft fullDraft(std::string title, std::string summary) {
    // The counterpart to bareDraft: each optional value is set and both flags are true, so
    // anything the card took from them would show up as a difference.
    return TransactionDraft(Uuid::random(), Uuid::random(), TransactionDomain::hotel, "携程", std::move(title),
                            std::move(summary), platform::decimal::Decimal::parse("328.50"), "USD",
                            Date::fromTimeIntervalSince1970(kAssistantTestStart + 600),
                            platform::url::Url::parse("https://checkout.example/pay?id=1"), true, true);
}

class DraftReviewViewTest : public testing::Test {
protected:
    // The returned element belongs to the harness's tree, so it is used before the next show().
    const ui::Element* show(TransactionDraft draft) {
        harness.render(ui::view(DraftReviewView(std::move(draft))));
        harness.pump();
        return cardStack(harness.root().rootElement());
    }
    ViewHarness harness;
};

TEST_F(DraftReviewViewTest, ShowsTheTitleAndSummaryBetweenTheFixedTexts) {
    const ui::Element* card = show(bareDraft("打车订单草稿", "从当前位置打车到徐州东站"));
    EXPECT_TRUE(hasCardLook(card, 12));
    // The whole list is compared in order, so an extra text on the card fails here too.
    EXPECT_EQ(harness.texts(),
              (std::vector<std::string>{"订单核对", "打车订单草稿", "从当前位置打车到徐州东站", kButtonTitle, kFootnote}));

    const auto heading = harness.find(byText("订单核对"));
    EXPECT_EQ(heading.kind(), NodeKind::label);
    EXPECT_EQ(heading.systemImage(), "doc.text.magnifyingglass");
    EXPECT_EQ(heading.font().style, TextStyle::headline);
    EXPECT_EQ(harness.find(byText("打车订单草稿")).font(), (ui::Font{.style = TextStyle::title3, .weight = ui::FontWeight::bold}));
    EXPECT_EQ(harness.find(byText("从当前位置打车到徐州东站")).foreground(), Color::secondary());
    const auto footnote = harness.find(byText(kFootnote));
    EXPECT_EQ(footnote.font().style, TextStyle::footnote);
    EXPECT_EQ(footnote.foreground(), Color::secondary());
}

TEST_F(DraftReviewViewTest, TheConfirmationButtonIsDisabledWhateverTheDraftSays) {
    for (const auto& draft : {bareDraft("草稿", "摘要"), fullDraft("草稿", "摘要")}) {
        show(draft);
        const auto button = harness.find(byText(kButtonTitle));
        ASSERT_EQ(button.kind(), NodeKind::button);
        EXPECT_FALSE(button.isEnabled());
        // A tap on the disabled button is refused, besides the button reporting itself disabled.
        EXPECT_FALSE(button.tap());
        EXPECT_EQ(button.element()->data().buttonStyle, ui::ButtonStyle::borderedProminent);
        // The height belongs to the frame around the styled button.
        EXPECT_EQ(button.element()->data().layout,
                  (std::vector<ui::LayoutModifier>{ui::Node::FrameSpec{.minHeight = 44}}));
    }
}

TEST_F(DraftReviewViewTest, OnlyTheTitleAndSummaryReachTheCard) {
    show(bareDraft("打车订单草稿", "第一行\n第二行\n第三行"));
    // Kept as a string because the next show() replaces the tree it describes. The ids are random
    // and differ between the drafts, so equal outlines also mean that no id is drawn.
    const std::string bare = outline(harness.root().rootElement());
    show(fullDraft("打车订单草稿", "第一行\n第二行\n第三行"));
    EXPECT_EQ(outline(harness.root().rootElement()), bare);
    // The names of the providers and domains, the currencies and the amount. "打车" is also the
    // start of the title, and it is still not found, because the search compares whole texts.
    for (const char* hidden : {"滴滴沙箱", "携程", "CNY", "USD", "328.50", "打车", "酒店"}) {
        EXPECT_FALSE(harness.find(byText(hidden)).isPresent()) << hidden;
    }
    EXPECT_EQ(harness.texts().back(), kFootnote) << "below the button, however long the summary";
}

}  // namespace
}  // namespace vorli::test
