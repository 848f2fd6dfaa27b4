/*
 * Renders the hand-off card in a headless harness and checks the element tree that comes out: the
 * order of its parts, their fonts and colours, the link, and what the card leaves out. Each test
 * describes a hand-off with a spec, which is turned into the model, wrapped in the view, rendered
 * and pumped before anything is looked up. Texts are compared as plain strings, so a change of
 * wording in the view or in the spec's defaults shows up here. Taps on the link end in the
 * harness's list of opened URLs; no browser is involved.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Models/OfficialHandoff.h"
#include "Views/AssistantViewTestSupport.h"
#include "Views/OfficialHandoffView.h"

namespace vorli::test {
namespace {

namespace ui = platform::ui;
using platform::url::Url;
using platform::uuid::Uuid;
using ui::Color;
using ui::NodeKind;
using ui::TextStyle;

constexpr const char* kNotice = "此链接没有被标记为联盟计佣结果。VORLI没有交易权限，不会冒充已经下单。";
// The query is already percent-encoded and the tests compare it with the URL's string() character
// for character, so parsing must neither decode nor re-encode it.
constexpr const char* kLink = "https://trains.example/TrainBooking/Search.aspx?from=%E5%8C%97%E4%BA%AC&to=%E4%B8%8A%E6%B5%B7";

// The defaults describe an untracked train hand-off, and a test names only the fields it changes.
// Designated initialisers must follow the declaration order, so moving a field here can stop the
// tests below from compiling.
struct HandoffSpec {
    std::string sourceLabel = "官方搜索（未计佣）";
    std::string title = "打开携程";
    std::string taskSummary = "帮我订下周五从北京到上海的高铁票";
    bool isAffiliateTracked = false;
    std::string provider = "携程";
    TransactionDomain domain = TransactionDomain::train;
};

// The parse result is dereferenced unchecked, so kLink has to stay a valid URL. Both ids are new
// on each call, which means two cards from the same spec still come from different models.
OfficialHandoff makeHandoff(const HandoffSpec& spec) {
    return OfficialHandoff(Uuid::random(), Uuid::random(), spec.domain, spec.provider, spec.sourceLabel, spec.title,
                           spec.taskSummary, *Url::parse(kLink), spec.isAffiliateTracked, kNotice);
}

class OfficialHandoffViewTest : public testing::Test {
protected:
    // Returns a raw pointer into the harness's current tree, so use the one from the latest call.
    const ui::Element* show(const HandoffSpec& spec) {
        harness.render(ui::view(OfficialHandoffView(makeHandoff(spec))));
        harness.pump();
        return cardStack(harness.root().rootElement());
    }
    ViewHarness harness;
};

TEST_F(OfficialHandoffViewTest, ShowsTheHeaderSummaryNoticeAndLinkInOrder) {
    const ui::Element* card = show({});
    EXPECT_TRUE(hasCardLook(card, 12));
    // The card has four children but five texts, because the header row holds two of them. The
    // check is fatal since the children are indexed right after it.
    ASSERT_EQ(card->children().size(), 4u);
    EXPECT_EQ(harness.texts(), (std::vector<std::string>{"候选与交接", "官方搜索（未计佣）",
                                                         "帮我订下周五从北京到上海的高铁票", kNotice, "打开携程"}));

    const ui::Element& header = *card->children()[0];
    EXPECT_EQ(header.kind(), NodeKind::hstack);
    EXPECT_EQ(header.data().verticalAlignment, ui::VerticalAlignment::center);
    EXPECT_EQ(header.children()[1]->kind(), NodeKind::spacer);
    EXPECT_EQ(harness.find(byText("候选与交接")).font().style, TextStyle::headline);
    const auto source = harness.find(byText("官方搜索（未计佣）"));
    // Compares the whole font, so an extra attribute on the source label would fail too; the other
    // texts are checked for their style alone.
    EXPECT_EQ(source.font(), (ui::Font{.style = TextStyle::caption, .weight = ui::FontWeight::semibold}));
    EXPECT_EQ(source.foreground(), Color::indigo());

    const auto summary = harness.find(byText("帮我订下周五从北京到上海的高铁票"));
    EXPECT_EQ(summary.font().style, TextStyle::body);
    EXPECT_FALSE(summary.foreground().has_value());

    const auto notice = harness.find(byText(kNotice));
    EXPECT_EQ(notice.kind(), NodeKind::label);
    EXPECT_EQ(notice.systemImage(), "exclamationmark.shield");
    EXPECT_EQ(notice.font().style, TextStyle::footnote);
    EXPECT_EQ(notice.foreground(), Color::secondary());

    const auto link = harness.find(byKind(NodeKind::link));
    ASSERT_TRUE(link.isPresent());
    EXPECT_EQ(link.url()->string(), kLink);
    EXPECT_EQ(link.element()->data().buttonStyle, ui::ButtonStyle::borderedProminent);
    const auto title = link.find(byText("打开携程"));
    EXPECT_EQ(title.kind(), NodeKind::label);
    EXPECT_EQ(title.systemImage(), "arrow.up.forward.app");
    // The frame sits on the title inside the link and must be its only layout modifier. That is
    // what stretches the prominent button across the card and keeps it at least 44 high.
    EXPECT_EQ(title.element()->data().layout,
              (std::vector<ui::LayoutModifier>{ui::Node::FrameSpec{.maxWidth = ui::infinity, .minHeight = 44}}));
    EXPECT_EQ(link.accessibilityLabel(), "打开携程");
}

TEST_F(OfficialHandoffViewTest, EveryTapHandsTheLinkToTheOpenURLActionAgain) {
    show({});
    const auto link = harness.find(byText("打开携程"));
    // Both taps come before the pump, so neither may be merged with or blocked by the other: two
    // taps, two opened URLs.
    ASSERT_TRUE(link.tap());
    ASSERT_TRUE(link.tap());
    harness.pump();
    ASSERT_EQ(harness.openedURLs().size(), 2u);
    EXPECT_EQ(harness.openedURLs()[0].string(), kLink);
    EXPECT_EQ(harness.openedURLs()[1].string(), kLink);
    EXPECT_TRUE(harness.find(byKind(NodeKind::link)).isEnabled()) << "the card does not disable itself";
}

TEST_F(OfficialHandoffViewTest, TextsFromTheHandoffAreShownAsTheyStand) {
    // The percent sequences and the key-like word would come out changed if the view passed these
    // texts through a formatter or a string lookup.
    show({.sourceLabel = "", .title = "打开%@ %d", .taskSummary = "LOGIN_TITLE %1$s 100%"});
    EXPECT_EQ(harness.texts(), (std::vector<std::string>{"候选与交接", "", "LOGIN_TITLE %1$s 100%", kNotice, "打开%@ %d"}));
    // An empty source label still leaves the title on the leading edge and the spacer in the row.
    const ui::Element* header = cardStack(harness.root().rootElement())->children()[0].get();
    ASSERT_EQ(header->children().size(), 3u);
    EXPECT_EQ(header->children()[0]->data().text, "候选与交接");
    EXPECT_EQ(header->children()[1]->kind(), NodeKind::spacer);
}

TEST_F(OfficialHandoffViewTest, TheAffiliateFlagProviderAndDomainAreNotShown) {
    show({});
    // The outline is copied into a string because the next show() renders a new tree.
    const std::string plain = outline(harness.root().rootElement());
    show({.isAffiliateTracked = true, .provider = "京东", .domain = TransactionDomain::shopping});
    EXPECT_EQ(outline(harness.root().rootElement()), plain);
    // The title still reads 打开携程, so the search for 携程 comes up empty only because byText matches
    // a whole text and not a part of one.
    for (const char* hidden : {"携程", "京东", "火车票", "购物"}) EXPECT_FALSE(harness.find(byText(hidden)).isPresent()) << hidden;
}

}  // namespace
}  // namespace vorli::test
