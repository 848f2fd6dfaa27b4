#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Time/Clock.h"
#include "Platform/UI/Accessibility.h"
#include "Platform/UI/View.h"
#include "Platform/Url/Url.h"

// A headless stand-in for the screen: renders a view tree on the manual main actor and the
// manual clock, finds elements as a user or an assistive client would, reads what they show
// and acts on them as a user does. Nothing is drawn; what is inspected is the element tree
// itself, so a test sees exactly what a backend would draw.
//
//     ViewHarness harness;                         // manual executor and clock installed
//     harness.render(ui::view(LoginView{}).environmentObject(store));
//     harness.pump();                              // task hooks run, redraws happen
//     auto button = harness.find(byText("获取开发测试验证码"));
//     EXPECT_FALSE(button.isEnabled());
//     ASSERT_TRUE(harness.find(byKind(ui::NodeKind::toggle)).toggle());
//     harness.pump();
//     harness.advance(1);                          // one tick of every timeline, then pump
//
// Acting never pumps by itself: a tap runs the control's action at once (as a real tap
// does), and whatever it schedules (redraws, tasks) runs when the test pumps, so a test can
// look at every step in between.
namespace vorli::test {

// What to look for; every field that is set must match.
struct Query {
    std::optional<std::string> text{};         // the text an element shows (text, title, description)
    std::optional<std::string> placeholder{};  // a text field's placeholder
    std::optional<std::string> identifier{};   // accessibility identifier
    std::optional<std::string> accessibilityLabel{};
    std::optional<std::string> systemImage{};
    std::optional<platform::ui::NodeKind> kind{};

    Query withKind(platform::ui::NodeKind value) const {
        Query q = *this;
        q.kind = value;
        return q;
    }
    bool matches(const platform::ui::Element& element) const;
    std::string describe() const;
};

Query byText(std::string text);
Query byPlaceholder(std::string placeholder);
Query byId(std::string identifier);
Query byAccessibilityLabel(std::string label);
Query bySymbol(std::string systemImage);
Query byKind(platform::ui::NodeKind kind);

class ViewHarness;

// An element found on screen, held by identity: it stays the same element across redraws for
// as long as its identity holds, and reads as absent once that identity is gone.
class Found {
public:
    Found() = default;

    bool isPresent() const;
    platform::ui::Element* element() const;
    platform::ui::NodeKind kind() const;
    std::string describe() const;

    // What it shows: a text's string, a label's, button's, toggle's or progress view's title, a
    // content-unavailable view's title, a field's current text.
    std::string text() const;
    std::string placeholder() const;
    // A section's header, a content-unavailable view's description.
    std::optional<std::string> secondaryText() const;
    std::string systemImage() const;
    bool isOn() const;
    std::optional<platform::url::Url> url() const;

    // As drawn: inherited from the ancestors.
    bool isEnabled() const;
    double opacity() const;
    bool isVisible() const;  // present with an opacity above 0
    bool allowsHitTesting() const;
    // Would a touch on it reach it: present, visible, hit-testable, not under a sheet.
    bool receivesTouches() const;
    platform::ui::Font font() const;
    std::optional<platform::ui::Color> foreground() const;
    std::optional<platform::ui::Color> tint() const;

    // As an assistive client reads it.
    std::optional<std::string> accessibilityIdentifier() const;
    std::string accessibilityLabel() const;
    std::optional<std::string> accessibilityValue() const;
    bool isAccessibilityHidden() const;
    // Read as an element of its own (false when hidden or inside a combined element).
    bool isAccessibilityElement() const;
    bool combinesChildren() const;
    bool updatesFrequently() const;

    // Acting as a user. A tap on a text inside a button taps the button.
    testing::AssertionResult tap() const;
    // Replaces the field's whole text, as a paste over a selection of everything would.
    testing::AssertionResult type(const std::string& text) const;
    testing::AssertionResult toggle() const;

    // Within this element.
    Found find(const Query& query) const;
    std::vector<Found> findAll(const Query& query) const;
    // The texts shown inside, visible ones only, in order.
    std::vector<std::string> texts() const;
    // Of a z-stack: the topmost layer that takes touches (not empty, hit-testable, visible).
    Found layerTakingTouches() const;
    // Of a navigation stack or anything inside one: the navigation title set inside.
    std::optional<std::string> navigationTitle() const;

    template <typename W>
    W* nativeWidget() const {
        auto* e = element();
        return e ? dynamic_cast<W*>(e->nativeWidget()) : nullptr;
    }
    template <typename V>
    typename V::Coordinator* coordinator() const {
        auto* e = element();
        if (!e || !e->nativeHost() || e->nativeHost()->type() != std::type_index(typeid(V))) return nullptr;
        return static_cast<typename V::Coordinator*>(e->nativeCoordinator().get());
    }

private:
    friend class ViewHarness;
    Found(const ViewHarness* harness, std::weak_ptr<platform::ui::Element> element, std::string query)
        : harness_(harness), element_(std::move(element)), query_(std::move(query)) {}

    const ViewHarness* harness_ = nullptr;
    std::weak_ptr<platform::ui::Element> element_;
    std::string query_;
};

// One element as an assistive client lists it.
using AccessibleElement = platform::ui::AccessibleElement;

class ViewHarness {
public:
    // Installs a manual main actor and a manual clock at `startTime` (seconds since 1970) for the
    // process, and takes them out again at the end.
    explicit ViewHarness(double startTime = 1'700'000'000);
    ~ViewHarness();
    ViewHarness(const ViewHarness&) = delete;
    ViewHarness& operator=(const ViewHarness&) = delete;

    platform::runtime::ManualExecutor& executor() { return *executor_; }
    platform::time::ManualClock& clock() { return *clock_; }

    // Builds the tree at once; task hooks start and redraws happen when the test pumps.
    void render(platform::ui::Node root);
    // Takes the tree off screen (task hooks cancelled, native widgets dismantled).
    void unmount();
    platform::ui::ViewRoot& root();

    // Runs the main actor until nothing is left to run.
    void pump();
    // Moves the clock (timers and timelines fire), then pumps.
    void advance(double seconds);
    // Runs a pending redraw now, without running anything else.
    void redraw();
    void setScenePhase(platform::ui::ScenePhase phase);
    // What links and the open-URL action opened, in order.
    const std::vector<platform::url::Url>& openedURLs() const { return opened_; }

    Found find(const Query& query) const;
    std::vector<Found> findAll(const Query& query) const;
    std::vector<std::string> texts() const;
    // Every element an assistive client lists, in order.
    std::vector<AccessibleElement> accessibilityElements() const;
    std::optional<std::string> navigationTitle() const;

    // The topmost presented sheet's content (absent when none).
    Found sheet() const;
    bool isSheetPresented() const { return sheet().isPresent(); }
    // As the platform's dismiss gesture: writes false to the sheet's binding.
    testing::AssertionResult dismissSheet();

    // The content of the topmost presented sheet, or null.
    platform::ui::Element* topmostSheet() const;

private:
    std::shared_ptr<platform::runtime::ManualExecutor> executor_;
    std::shared_ptr<platform::time::ManualClock> clock_;
    std::unique_ptr<platform::ui::ViewRoot> root_;
    std::vector<platform::url::Url> opened_;
};

}  // namespace vorli::test
