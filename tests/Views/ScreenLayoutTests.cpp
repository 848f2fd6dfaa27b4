/*
 * Renders the assistant home screen and the root view's layers through a ViewHarness, computes a
 * LayoutModel over the resulting element tree, and compares its flexibility per axis with a table
 * of expected values. A test finds a text by what it shows and, where the text is not itself the
 * part to check, climbs from it to the card, button or layer around it. The tables go through
 * expectFlexibility, which names the part that fails. A model describes the tree it was computed
 * from, so a test checks it before rendering again.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Authentication/AuthPortalSession.h"
#include "History/NativeHistoryController.h"
#include "Platform/UI/Gtk/GtkLayout.h"
#include "Platform/UI/View.h"
#include "Stores/ExecutionStore.h"
#include "Platform/Url/Url.h"
#include "Support/FakeWebView.h"
#include "Support/HistoryTestEnvironment.h"
#include "Views/AssistantHomeView.h"
#include "Views/AssistantViewTestSupport.h"
#include "Views/AuthenticationRootView.h"

// What the layout model makes of the screens, headlessly: which of their parts take the room
// they are offered and which keep a size of their own. The same model places the widgets in the
// GTK renderer; ScreenLayoutGuiTests measures the result in real windows.
namespace vorli::test {
namespace {

namespace ui = platform::ui;
using ui::Element;
using ui::NodeKind;
using ui::gtk::Flexibility;
using ui::gtk::LayoutModel;

// The climb starts at the element itself and stops at the nearest match. A null element gives
// null, so an absent text is reported by name in expectFlexibility.
const Element* cardOf(const Element* element) {
    for (const Element* e = element; e; e = e->parent()) {
        for (const auto& modifier : e->data().layout) {
            const auto* background = std::get_if<ui::Node::BackgroundSpec>(&modifier);
            // A background in another colour does not count as a card; the climb goes on to the
            // parent.
            if (background && background->color == ui::Color::backgroundStyle()) return e;
        }
    }
    return nullptr;
}

// The element itself is tried first. A button is found by its title's text this way, since it is
// the button's width that matters and not the text's.
const Element* ancestorOfKind(const Element* element, NodeKind kind) {
    for (const Element* e = element; e; e = e->parent()) {
        if (e->kind() == kind) return e;
    }
    return nullptr;
}

std::string describe(Flexibility flexibility) {
    return std::string(flexibility.horizontal ? "flexible" : "rigid") + " across, " +
           (flexibility.vertical ? "flexible" : "rigid") + " down";
}

// The name serves the failure messages. The element belongs to the rendered tree and may be null,
// which counts as a failed check.
struct Part {
    std::string name;
    const Element* element;
    Flexibility expected;
};

// A missing element or layout ends this function, leaving the later parts unchecked, though the
// calling test goes on. A wrong flexibility is recorded and the loop continues, so one run can
// show several wrong parts.
void expectFlexibility(const LayoutModel& model, const std::vector<Part>& parts) {
    for (const auto& part : parts) {
        ASSERT_NE(part.element, nullptr) << part.name;
        const auto* layout = model.layoutOf(*part.element);
        ASSERT_NE(layout, nullptr) << part.name;
        EXPECT_EQ(layout->flexibility(), part.expected)
            << part.name << ": " << describe(layout->flexibility()) << ", expected " << describe(part.expected);
    }
}

// The first value is across, the second down: {true, false} takes the offered width but keeps its
// own height.
constexpr Flexibility kAcross{true, false};
constexpr Flexibility kRigid{false, false};

class AssistantScreenLayoutTest : public AssistantViewTest {};

TEST_F(AssistantScreenLayoutTest, TheCardsTheFieldAndTheFullWidthControlsTakeTheColumnsWidth) {
    auto store = ExecutionStore::make();
    harness.render(ui::view(AssistantHomeView{}).environmentObject(store));
    drain();
    // Typing and tapping bring the store to the state in which the plan, timeline and hand-off
    // cards are looked up below.
    ASSERT_TRUE(harness.find(byPlaceholder("告诉 VORLI你要做什么")).type("帮我订下周五从北京到上海的高铁票"));
    harness.pump();
    ASSERT_TRUE(harness.find(byText("生成内部任务方案")).tap());
    drain();
    // Fatal, because the table below dereferences the hand-off.
    ASSERT_TRUE(store->handoff().has_value());

    LayoutModel model;
    model.compute(*harness.root().rootElement());
    auto text = [&](const std::string& shown) { return harness.find(byText(shown)).element(); };
    // Expected texts that depend on the run are built from the store: with 5 events the step count
    // is sought as "5 步".
    std::vector<Part> parts{
        {"status card", cardOf(text("准备就绪")), kAcross},
        {"task card", cardOf(text("任务")), kAcross},
        {"plan card", cardOf(text("内部任务方案")), kAcross},
        {"timeline card", cardOf(text("操作轨迹")), kAcross},
        {"hand-off card", cardOf(text("候选与交接")), kAcross},
        {"task field", harness.find(byPlaceholder("告诉 VORLI你要做什么")).element(), kAcross},
        {"start button", ancestorOfKind(text("生成内部任务方案"), NodeKind::button), kAcross},
        {"hand-off link", harness.find(byKind(NodeKind::link)).element(), kAcross},
        {"divider", harness.find(byKind(NodeKind::divider)).element(), kAcross},
        {"domain pill", text("火车票"), kRigid},
        {"step count", text(std::to_string(store->events().size()) + " 步"), kRigid},
        {"hand-off source", text(store->handoff()->sourceLabel()), kRigid},
    };
    for (const auto& requirement : store->plan()->requirements()) {
        parts.push_back({requirement.label() + " label column", text(requirement.label()), kRigid});
    }
    expectFlexibility(model, parts);
}

// The root screen's layers for a snapshot, as the root view draws them.
class RootScreenLayoutTest : public HistoryTest {
protected:
    // The portal lets its history go before the history's root and keychain do.
    void TearDown() override {
        harness.unmount();
        harness.pump();
        HistoryTest::TearDown();
    }

    // Both callbacks do nothing, since the tests look at the layout and press no buttons. Each
    // call replaces what the harness shows.
    LayoutModel laidOut(const AuthenticationRootView::Snapshot& snapshot) {
        harness.render(AuthenticationRootView::layers(snapshot, {[] {}, [](const std::string&) {}}));
        harness.pump();
        LayoutModel model;
        model.compute(*harness.root().rootElement());
        return model;
    }

    // Declared before the harness and so destroyed after it: the fake backend is still installed
    // while the harness goes.
    InstalledFakeWebViewBackend backend;
    ViewHarness harness;
};

TEST_F(RootScreenLayoutTest, TheProgressScreenFillsTheWindowAndTheBadgeLayerIsTallButKeepsItsWidth) {
    {
        // The block ends this model's life before the next snapshot is rendered.
        const LayoutModel model = laidOut({AuthenticationStore::State::checking(), std::nullopt, std::nullopt});
        expectFlexibility(model, {{"progress screen", harness.find(byText(AuthenticationRootView::checkingTitle)).element(),
                                   Flexibility{true, true}}});
    }
    // The receipt comes from a controller with the same user and device ids as the session, and
    // the snapshot below signs in that same user.
    const AuthPortalSession session(*platform::url::Url::parse("https://portal.vorli.test/"), "device-1", {}, "user-42",
                                    NativeHistoryController("user-42", "device-1").bindingReceipt());
    const LayoutModel model =
        laidOut({AuthenticationStore::State::authenticated(AuthUser{"user-42", "138****0000"}), session, std::nullopt});
    const Element* badge = harness.find(byId(AuthenticationRootView::badgeIdentifier)).element();
    ASSERT_NE(badge, nullptr);
    expectFlexibility(model, {
                                 {"badge", badge, kRigid},
                                 {"badge layer", badge->parent(), Flexibility{false, true}},
                             });
    // Flexibility does not tell where spare room goes, so the placement is checked as well.
    const auto* layer = model.layoutOf(*badge->parent());
    EXPECT_EQ(layer->placement.halign, GTK_ALIGN_CENTER) << "centred across";
    EXPECT_EQ(layer->placement.valign, GTK_ALIGN_FILL) << "as tall as the window, the badge at its top";
    EXPECT_TRUE(layer->aligned) << "its width never measured for its height";
}

}  // namespace
}  // namespace vorli::test
