/*
 * Renders whole screens into real GTK windows on a virtual display and compares where the widgets
 * end up with the figures the layout should give. The fixtures for the assistant, root and sign-in
 * screens each render into a harness, open a window on its root and let it settle; a templated
 * wrapper repeats their layout tests at two widths. Measurements are collected as rows of a table
 * and judged together at the end, so one run reports every deviation of a screen. Separate tests
 * check that the installed fonts can draw the Chinese texts. After any change to a screen the
 * window must settle again before it is measured, and it is closed before the harness it shows.
 */
#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Authentication/KeychainCredentialStore.h"
#include "History/NativeHistoryController.h"
#include "Platform/Http/HttpCookie.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Platform/Runtime/ObservableObject.h"
#include "Platform/Runtime/Published.h"
#include "Platform/UI/Gtk/GtkRenderer.h"
#include "Platform/UI/View.h"
#include "Stores/AuthenticationStore.h"
#include "Stores/AuthenticationStoreTestSupport.h"
#include "Stores/ExecutionStore.h"
#include "Support/FakeAlipayAuthorizer.h"
#include "Support/FakeAuthService.h"
#include "Support/FakeWebView.h"
#include "Support/HistoryTestEnvironment.h"
#include "Support/ScreenWindow.h"
#include "Support/TemporaryApplicationSupport.h"
#include "Support/ViewHarness.h"
#include "Support/VirtualDisplay.h"
#include "Views/AssistantHomeView.h"
#include "Views/AssistantViewTestSupport.h"
#include "Views/AuthenticationRootView.h"
#include "Views/ElementAncestry.h"
#include "Views/LoginView.h"
#include "Views/TaskPlanView.h"

// Where the screens' parts end up in a real window, a phone-sized one (430 wide) and a wide
// one (1,000), against the layout the screens are written for: the assistant's cards as wide as
// the column, the parts that a flexible space pushes to the trailing edge there, the fixed
// columns exactly as wide as they are set, the badge over the portal one line high at the top
// centre, the progress screen centred, the terms' paragraphs wrapping at the sheet's width, and
// the sign-in form as it is. Each screen's figures are also written beside its picture in the
// screenshot folder (Support/ScreenWindow.h).
namespace vorli::test {
namespace {

namespace fs = std::filesystem;
namespace ui = platform::ui;
using ui::Element;
using ui::NodeKind;

// At 430 a card should be 430 - 2 * 20 = 390 wide and its content 390 - 2 * 18 = 354; at 1000 the
// figures are 960 and 924.
constexpr int kPhoneWidth = 430;
constexpr int kWideWidth = 1000;
constexpr int kHeight = 1000;
// The assistant screen's padding, the cards' padding and the default spacing of a stack.
constexpr double kScreenPadding = 20;
constexpr double kCardPadding = 18;
constexpr double kRowSpacing = 10;
constexpr double kLabelColumn = 70;
constexpr double kIconColumn = 20;
// Allocations are whole pixels; a centred part may sit half a pixel off.
constexpr double kTolerance = 1;

constexpr const char* kTrainRequest = "帮我订下周五从北京到上海的高铁票";

// The display has to be up before GTK connects to it. Each suite calls this once, which is
// harmless because both GTK and Adwaita return early when they are already initialised.
void initialiseGtk() {
    ASSERT_TRUE(VirtualDisplay::ensureRunning());
    ASSERT_TRUE(gtk_init_check());
    adw_init();
}

// One screen's figures: what was measured against what the layout gives, each row failing the
// test when they are more than a pixel apart. The whole table is written beside the screen's
// picture and into the failure message.
class GeometryTable {
public:
    explicit GeometryTable(std::string name) : name_(std::move(name)) {}

    // Within a pixel.
    void expect(const std::string& what, double actual, double expected) { rows_.push_back({what, actual, expected}); }
    // At most `limit`, give or take a pixel.
    void expectAtMost(const std::string& what, double actual, double limit) {
        // Only an upper limit: a part that is far too small passes as well.
        rows_.push_back({what, actual, limit, Kind::atMost});
    }
    // Counts and yes-or-no facts, exactly.
    void expectExactly(const std::string& what, int actual, int expected) {
        rows_.push_back({what, static_cast<double>(actual), static_cast<double>(expected), Kind::exactly});
    }

    // Rows are judged only here. A test that forgets this call checks nothing it has measured, and
    // one that leaves early through an ASSERT writes no table.
    void check() const {
        std::ostringstream table;
        table << name_ << "\n";
        bool failed = false;
        for (const auto& row : rows_) {
            bool ok = false;
            switch (row.kind) {
                // With 390 expected, anything from 389 to 391 passes.
                case Kind::near: ok = std::abs(row.actual - row.expected) <= kTolerance; break;
                case Kind::atMost: ok = row.actual <= row.expected + kTolerance; break;
                // Comparing doubles with == is sound here because both values were converted from
                // small ints.
                case Kind::exactly: ok = row.actual == row.expected; break;
            }
            failed = failed || !ok;
            table << (ok ? "  ok   " : "  FAIL ") << row.what << ": " << row.actual
                  << (row.kind == Kind::atMost ? " <= " : " == ") << row.expected << "\n";
        }
        fs::create_directories(screenshotFolder());
        // Written before the expectation and for passing runs too, so the figures can be compared
        // between runs. An earlier file of the same name is overwritten.
        std::ofstream(screenshotFolder() / (name_ + ".txt")) << table.str();
        EXPECT_FALSE(failed) << table.str();
    }

private:
    enum class Kind { near, atMost, exactly };
    struct Row {
        std::string what;
        double actual;
        double expected;
        // The default lets expect() leave the kind out.
        Kind kind = Kind::near;
    };
    std::string name_;
    std::vector<Row> rows_;
};

std::string widthName(int width) { return std::to_string(width); }

// A picture of the screen at this width, to look at after the run: <name>-<width>.png.
void keepPicture(const ScreenWindow& window, int width, const std::string& name, GtkWindow* sheet = nullptr) {
    EXPECT_TRUE(window.save(screenshotFolder() / (name + "-" + widthName(width) + ".png"), sheet));
}

// The shown texts with Chinese characters in them, and those of them that some character of
// falls back to a box because no installed font has a glyph for it.
struct GlyphCoverage {
    std::vector<std::string> chinese;
    std::vector<std::string> missing;
};

// A label counts as Chinese as soon as one of its bytes is 0x80 or higher, so mixed texts such as
// 登录 VORLI are included and pure ASCII ones are skipped. The cast to unsigned char matters: where
// char is signed, those bytes are negative and the comparison would never be true.
GlyphCoverage glyphCoverage(GtkWidget* widget) {
    GlyphCoverage coverage;
    for (GtkWidget* label : labelsIn(widget)) {
        const std::string text = gtk_label_get_text(GTK_LABEL(label));
        // Every character of the screens' Chinese texts lies outside ASCII.
        if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) continue;
        coverage.chinese.push_back(text);
        // The count comes from the layout the label itself uses, so it reflects the fonts chosen
        // for this label and not merely the fonts that are installed.
        if (pango_layout_get_unknown_glyphs_count(gtk_label_get_layout(GTK_LABEL(label))) > 0) {
            coverage.missing.push_back(text);
        }
    }
    return coverage;
}

// The minimum keeps the check from passing on an empty or half-drawn screen, where no text could
// be missing a glyph. The failure lists the affected texts.
testing::AssertionResult everyChineseTextHasGlyphs(GtkWidget* widget, std::size_t atLeast) {
    const GlyphCoverage coverage = glyphCoverage(widget);
    if (coverage.chinese.size() < atLeast) {
        return testing::AssertionFailure() << "only " << coverage.chinese.size() << " Chinese texts shown";
    }
    if (coverage.missing.empty()) return testing::AssertionSuccess();
    auto failure = testing::AssertionFailure();
    failure << coverage.missing.size() << " of " << coverage.chinese.size()
            << " Chinese texts show boxes (no CJK font installed?):";
    for (const auto& text : coverage.missing) failure << "\n  " << text;
    return failure;
}

// A screen's fixture, once at each width.
template <typename Screen>
class AtEachWidth : public Screen, public testing::WithParamInterface<int> {
protected:
    // The fixtures ask width() in SetUp, after construction, so this override already decides the
    // size of the window. A Screen used directly with TEST_F keeps its own phone width.
    int width() const override { return this->GetParam(); }
};

// ---- The assistant's home screen -------------------------------------------------------------

class AssistantScreenTest : public AssistantViewTest {
protected:
    // The parameterised suite inherits this, so GTK is set up whichever of the two suites runs
    // first.
    static void SetUpTestSuite() { initialiseGtk(); }

    void SetUp() override {
        AssistantViewTest::SetUp();
        store = ExecutionStore::make();
        // The view gets the store from its environment, so a test can drive the screen and read
        // the outcome from the same object.
        harness.render(ui::view(AssistantHomeView{}).environmentObject(store));
        drain();
        // The window opens on a tree that has already been rendered and drained, so the first
        // measurement sees the finished start state.
        window = std::make_unique<ScreenWindow>(harness.root(), width(), kHeight);
        ASSERT_TRUE(window->settle());
    }

    void TearDown() override {
        // The window shows widgets that belong to the harness's tree, so it goes before the base
        // class cleans up.
        window.reset();
        AssistantViewTest::TearDown();
    }

    virtual int width() const { return kPhoneWidth; }
    const Element* text(const std::string& shown) const { return harness.find(byText(shown)).element(); }
    // placed() gives the box an element takes up in the layout, including a fixed frame around it,
    // and own() the box of the element itself. A short label in a 70-wide column has a placed
    // width of 70 but may have a smaller own width.
    WidgetBox placed(const Element* element) const { return window->placed(element); }
    WidgetBox own(const Element* element) const { return window->own(element); }

    // A card as wide as the column, at the column's leading edge.
    void expectColumnWide(GeometryTable& table, const std::string& name, const Element* card) const {
        const WidgetBox box = placed(card);
        table.expect(name + " card x", box.x, kScreenPadding);
        // 390 in the phone-sized window and 960 in the wide one.
        table.expect(name + " card width", box.width, width() - 2 * kScreenPadding);
    }

    // The part's trailing edge at the trailing edge of its card's content.
    void expectAtTrailingEdge(GeometryTable& table, const std::string& name, const Element* part) const {
        // In the phone-sized window the card ends at 20 + 390 = 410, so the part has to end at 410
        // - 18 = 392; in the wide one it ends at 962.
        table.expect(name + " right edge", placed(part).right(), placed(cardOf(part)).right() - kCardPadding);
    }

    void expectOneLine(GeometryTable& table, const std::string& name, const Element* part) const {
        // The element may be a button or a row rather than a label, so the lines are counted on
        // the first label inside its widget.
        table.expectExactly(name + " lines", lineCount(firstLabelIn(ui::gtk::GtkRenderer::widgetFor(*part))), 1);
    }

    // As wide as its card's content, from its leading edge.
    void expectCardContentWide(GeometryTable& table, const std::string& name, const Element* part) const {
        // Measured against the card's actual box and not the window, so a misplaced card does not
        // make its content fail as well.
        const WidgetBox card = placed(cardOf(part));
        const WidgetBox box = placed(part);
        table.expect(name + " x", box.x, card.x + kCardPadding);
        table.expect(name + " width", box.width, card.width - 2 * kCardPadding);
    }

    // Leaves the run started but not finished: call drain() to complete it. The pump after typing
    // lets the view take in the request before the button is tapped. A failed ASSERT leaves only
    // this helper, and the test itself goes on.
    void typeAndStart(const std::string& request) {
        ASSERT_TRUE(harness.find(byPlaceholder("告诉 VORLI你要做什么")).type(request));
        harness.pump();
        ASSERT_TRUE(harness.find(byText("生成内部任务方案")).tap());
        harness.pump();
    }

    // This member hides the free function of the same name, hence the qualified call.
    void keepPicture(const std::string& name) const { test::keepPicture(*window, width(), name); }

    std::shared_ptr<ExecutionStore> store;
    std::unique_ptr<ScreenWindow> window;
};

using AssistantLayoutTest = AtEachWidth<AssistantScreenTest>;

TEST_F(AssistantScreenTest, ItsChineseTextsHaveGlyphsOnAFreshMachine) {
    typeAndStart(kTrainRequest);
    drain();
    // Shows that the run reached its end. Otherwise the glyph check would miss the texts of the
    // plan and hand-off cards.
    ASSERT_TRUE(store->handoff().has_value());
    ASSERT_TRUE(window->settle());
    EXPECT_TRUE(everyChineseTextHasGlyphs(window->content(), 20));
}

TEST_P(AssistantLayoutTest, AFreshScreenHasColumnWideCardsAFullWidthFieldAndButton) {
    GeometryTable table("assistant-fresh-" + widthName(width()));
    // Checked first, because the expected figures below are worked out from the requested width
    // and mean nothing if the window came out at another size.
    table.expect("window content width", gtk_widget_get_width(window->content()), width());
    expectColumnWide(table, "status", cardOf(text("准备就绪")));
    expectColumnWide(table, "task", cardOf(text("任务")));
    expectColumnWide(table, "timeline", cardOf(text("操作轨迹")));

    const Element* field = harness.find(byPlaceholder("告诉 VORLI你要做什么")).element();
    expectCardContentWide(table, "task field", field);
    // The text lookup finds the title inside the button, so the button itself is reached through
    // its ancestors.
    const Element* button = ancestorOfKind(text("生成内部任务方案"), NodeKind::button);
    expectCardContentWide(table, "start button", button);
    expectOneLine(table, "start button title", text("生成内部任务方案"));
    expectAtTrailingEdge(table, "step count", text("0 步"));
    table.check();
    keepPicture("assistant-fresh");
}

TEST_P(AssistantLayoutTest, WhileARunIsGoingTheButtonAndTheWaitingRowKeepTheirTextOnOneLine) {
    typeAndStart(kTrainRequest);
    // Nothing has been drained since the tap, so the run is still waiting and the screen shows its
    // in-between state.
    ASSERT_TRUE(store->isRunning());
    ASSERT_TRUE(window->settle());

    GeometryTable table("assistant-running-" + widthName(width()));
    const Element* button = ancestorOfKind(text("正在分析"), NodeKind::button);
    expectCardContentWide(table, "start button", button);
    expectOneLine(table, "running title", text("正在分析"));
    expectOneLine(table, "waiting row", text("等待下一步平台响应"));
    expectColumnWide(table, "timeline", cardOf(text("操作轨迹")));
    table.check();
    keepPicture("assistant-running");
}

TEST_P(AssistantLayoutTest, AfterATrainRunThePlanTimelineAndHandOffCardsFillTheColumn) {
    typeAndStart(kTrainRequest);
    drain();
    ASSERT_TRUE(store->plan().has_value());
    ASSERT_TRUE(store->handoff().has_value());
    ASSERT_TRUE(window->settle());

    GeometryTable table("assistant-after-run-" + widthName(width()));
    expectColumnWide(table, "status", cardOf(text("准备就绪")));
    expectColumnWide(table, "task", cardOf(text("任务")));
    expectColumnWide(table, "plan", cardOf(text("内部任务方案")));
    expectColumnWide(table, "timeline", cardOf(text("操作轨迹")));
    expectColumnWide(table, "hand-off", cardOf(text("候选与交接")));

    // The plan card: the domain pill at the trailing edge, the divider across the card, the
    // requirement labels in their column.
    const Element* pill = text(std::string(rawValue(store->plan()->domain())));
    ASSERT_NE(pill, nullptr);
    expectAtTrailingEdge(table, "domain pill", pill);
    expectCardContentWide(table, "divider", harness.find(byKind(NodeKind::divider)).element());
    for (const auto& requirement : store->plan()->requirements()) {
        // The row is found by its combined accessibility label, the requirement's label and value
        // joined with a full-width colon, so this wording has to match the plan view's.
        const Element* row = harness.find(byAccessibilityLabel(requirement.label() + "：" + requirement.value())).element();
        ASSERT_NE(row, nullptr) << requirement.label();
        const Element* label = harness.find(byText(requirement.label())).element();
        const WidgetBox rowBox = placed(row);
        const WidgetBox labelBox = placed(label);
        // The icon column and one gap come before the label, so it starts 20 + 10 = 30 into the
        // row.
        table.expect(requirement.label() + " label x", labelBox.x, rowBox.x + kIconColumn + kRowSpacing);
        table.expect(requirement.label() + " label column", labelBox.width, kLabelColumn);
    }

    // The timeline card: the step count and every duration at the trailing edge.
    const auto count = std::to_string(store->events().size()) + " 步";
    expectAtTrailingEdge(table, "step count", text(count));
    // Events can share a duration text, and findAll then returns the same elements once per event.
    // Collecting pointers in a set removes the repeats: two events with equal durations give four
    // finds but two elements.
    std::set<const Element*> durations;
    for (const auto& event : store->events()) {
        for (const auto& found : harness.findAll(byText(event.durationText()))) durations.insert(found.element());
    }
    ASSERT_EQ(durations.size(), store->events().size()) << "one duration per event";
    int row = 0;
    // The set is ordered by address, so the numbers in the table are mere counters and need not
    // follow the order of the timeline.
    for (const Element* duration : durations) expectAtTrailingEdge(table, "duration " + std::to_string(++row), duration);

    // The hand-off card: the source at the trailing edge, the link as wide as the card's content.
    const auto& handoff = *store->handoff();
    expectAtTrailingEdge(table, "hand-off source", text(handoff.sourceLabel()));
    const Element* link = harness.find(byKind(NodeKind::link)).element();
    expectCardContentWide(table, "hand-off link", link);
    expectOneLine(table, "hand-off link title", text(handoff.title()));
    table.check();
    keepPicture("assistant-after-run");
    // And the end of the screen, scrolled down.
    GtkWidget* scroll = ui::gtk::GtkRenderer::widgetFor(*harness.find(byKind(NodeKind::scrollView)).element());
    GtkAdjustment* down = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroll));
    // GTK limits the value to the upper bound less the page size, so asking for the upper bound
    // lands exactly at the end of the content.
    gtk_adjustment_set_value(down, gtk_adjustment_get_upper(down));
    ASSERT_TRUE(window->settle());
    keepPicture("assistant-after-run-end");
}

TEST_P(AssistantLayoutTest, ALongRequirementLabelWrapsInsideItsFixedColumn) {
    // The window from SetUp shows the assistant screen, so it is closed before the harness renders
    // something else.
    window.reset();
    const std::string longLabel = "需要人工确认的出发日期与时间段";
    // The plan is built by hand because the test needs a label of 15 characters, too long for one
    // line in a 70-wide column, next to one that is short.
    const InternalTaskPlan plan(platform::uuid::Uuid::random(), platform::uuid::Uuid::random(), TransactionDomain::train,
                                kTrainRequest, {TaskRequirement(longLabel, "下周五", true), TaskRequirement("座席", "二等座", false)},
                                InternalComparisonState::unavailable, PurchasePresentationState::needsUserHandoff, true,
                                "交给官方页面完成。");
    // Uses the assistant screen's padding, so that expectColumnWide holds for this card too.
    harness.render(ui::ScrollView(ui::VStack(ui::HorizontalAlignment::leading, kScreenPadding, {ui::view(TaskPlanView(plan))})
                                    .padding(kScreenPadding)));
    drain();
    window = std::make_unique<ScreenWindow>(harness.root(), width(), kHeight);
    ASSERT_TRUE(window->settle());

    GeometryTable table("plan-long-label-" + widthName(width()));
    const Element* label = text(longLabel);
    const Element* value = text("下周五");
    const Element* row = ancestorOfKind(label, NodeKind::hstack);
    table.expect("label x", placed(label).x, placed(row).x + kIconColumn + kRowSpacing);
    table.expect("label column", placed(label).width, kLabelColumn);
    // The column could keep its width while the text ran out of it, so the label's own box is
    // checked as well.
    table.expectAtMost("label text width", own(label).width, kLabelColumn);
    // Counted from the row, the value starts at 20 + 10 + 70 + 10 = 110, however long the label
    // is.
    table.expect("value x", placed(value).x, placed(label).x + kLabelColumn + kRowSpacing);
    // The condition is passed as 0 or 1: any number of lines above one will do, since the exact
    // count depends on the font.
    table.expectExactly("label wraps", lineCount(firstLabelIn(ui::gtk::GtkRenderer::widgetFor(*label))) > 1, 1);
    const Element* shortLabel = text("座席");
    // The short label has to take up the full 70 too; otherwise the values of the two rows would
    // not line up.
    table.expect("short label column", placed(shortLabel).width, kLabelColumn);
    table.expect("short value x", placed(text("二等座")).x, placed(shortLabel).x + kLabelColumn + kRowSpacing);
    expectColumnWide(table, "plan", cardOf(label));
    table.check();
}

// The generator makes the width part of the test name, as in Width430, so a failure tells at once
// which size broke.
INSTANTIATE_TEST_SUITE_P(Widths, AssistantLayoutTest, testing::Values(kPhoneWidth, kWideWidth),
                         [](const testing::TestParamInfo<int>& info) { return "Width" + std::to_string(info.param); });

// ---- The root screen: progress screen and history badge ---------------------------------------

// What the root screen shows, set by the test.
class RootStore : public platform::runtime::ObservableObject {
public:
    platform::runtime::Published<AuthenticationRootView::Snapshot> snapshot{
        *this, AuthenticationRootView::Snapshot{AuthenticationStore::State::checking(), std::nullopt, std::nullopt}};
    // Has no meaning of its own. Changing it redraws the screen while the snapshot stays the same.
    platform::runtime::Published<int> revision{*this, 0};
};

// The root screen's layers for the store's snapshot, as the root view draws them.
struct RootLayers {
    std::shared_ptr<RootStore> store;
    // Calls the root view's own static function, so the layout under test is the real one while
    // the state comes from the test. The revision is read and dropped, so it has no influence on
    // what is drawn. The two callbacks do nothing.
    ui::Node body(ui::ViewContext& context) const {
        context.observe(*store);
        (void)*store->revision;
        return AuthenticationRootView::layers(*store->snapshot, {[] {}, [](const std::string&) {}});
    }
};

class RootScreenTest : public HistoryTest {
protected:
    static void SetUpTestSuite() { initialiseGtk(); }

    void SetUp() override {
        HistoryTest::SetUp();
        // The session and its receipt name the same account and device, and the receipt needs the
        // history environment that the base class has just set up.
        session.emplace(*platform::url::Url::parse("https://portal.vorli.test/"), "device-1",
                        std::vector<platform::http::HttpCookie>{}, "user-42",
                        NativeHistoryController("user-42", "device-1").bindingReceipt());
        harness.emplace();
        harness->render(ui::view(RootLayers{store}));
        harness->pump();
        window = std::make_unique<ScreenWindow>(harness->root(), width(), kHeight);
        ASSERT_TRUE(window->settle());
    }

    // The harness is an optional so that it can be destroyed here, after the window and before the
    // history environment it may still use.
    void TearDown() override {
        window.reset();
        harness.reset();
        HistoryTest::TearDown();
    }

    virtual int width() const { return kPhoneWidth; }

    // Pump applies the new state to the widgets, and settle lets GTK lay them out; measuring
    // without either could return the previous state's boxes.
    void show(AuthenticationRootView::Snapshot snapshot) {
        store->snapshot = std::move(snapshot);
        harness->pump();
        ASSERT_TRUE(window->settle());
    }

    // The session stays the same from call to call, so going back to this state presents the same
    // portal again. A failure message brings up the error screen instead of the badge.
    AuthenticationRootView::Snapshot signedIn(std::optional<std::string> failure = std::nullopt) const {
        return {AuthenticationStore::State::authenticated(AuthUser{"user-42", "138****0000"}), session, std::move(failure)};
    }

    // The badge one line high, centred at the top 8 below the edge, wider than tall.
    void expectBadge(GeometryTable& table, const std::string& step) const {
        const Element* badge = harness->find(byId(AuthenticationRootView::badgeIdentifier)).element();
        table.expectExactly(step + ": badge shown", badge != nullptr, 1);
        // The missing badge is already recorded as a failing row, and the remaining rows would
        // need its box.
        if (!badge) return;
        const WidgetBox box = window->placed(badge);
        GtkWidget* title = firstLabelIn(ui::gtk::GtkRenderer::widgetFor(*badge));
        table.expectExactly(step + ": badge title lines", lineCount(title), 1);
        // The title plus a padding of 8 above and below, so a title 20 high gives a badge of 36.
        // Measuring the title keeps the check independent of the font.
        table.expect(step + ": badge height", box.height, window->box(title).height + 2 * 8);
        table.expectExactly(step + ": badge wider than tall", box.width > box.height, 1);
        // 215 in the phone-sized window and 500 in the wide one.
        table.expect(step + ": badge centre x", box.centerX(), width() / 2.0);
        table.expect(step + ": badge top", box.y, 8);
    }

    // The signed-in state contains the portal, which then gets a fake web view instead of a real
    // one.
    InstalledFakeWebViewBackend backend;
    std::optional<ViewHarness> harness;
    // Shared with the rendered layers, so assigning to its fields is enough to change the screen.
    std::shared_ptr<RootStore> store = std::make_shared<RootStore>();
    std::optional<AuthPortalSession> session;
    std::unique_ptr<ScreenWindow> window;
};

using RootLayoutTest = AtEachWidth<RootScreenTest>;

TEST_F(RootScreenTest, ItsChineseTextsHaveGlyphsOnAFreshMachine) {
    EXPECT_TRUE(everyChineseTextHasGlyphs(window->content(), 1)) << "progress screen";
    show(signedIn());
    EXPECT_TRUE(everyChineseTextHasGlyphs(window->content(), 1)) << "badge";
    // With a failure set, at least three Chinese texts are expected, so a screen that shows the
    // message alone would not pass.
    show(signedIn("页面加载失败"));
    EXPECT_TRUE(everyChineseTextHasGlyphs(window->content(), 3)) << "portal error screen";
}

TEST_P(RootLayoutTest, TheProgressScreenIsCentredInTheWindow) {
    GeometryTable table("root-progress-" + widthName(width()));
    const Element* progress = harness->find(byText(AuthenticationRootView::checkingTitle)).element();
    ASSERT_NE(progress, nullptr);
    // What shows of it: from the spinner at the start of its widget to the end of the title.
    const WidgetBox content = window->box(window->content());
    GtkWidget* widget = ui::gtk::GtkRenderer::widgetFor(*progress);
    const WidgetBox whole = window->box(widget);
    const WidgetBox title = window->box(firstLabelIn(widget));
    // Runs from the widget's left edge to the title's right edge, so spare room behind the title
    // does not shift the centre. A widget starting at 100 with a title from 130 to 250 gives a
    // width of 150 and a centre of 175.
    const WidgetBox shown{whole.x, title.y, title.right() - whole.x, title.height};
    table.expect("progress centre x", shown.centerX(), content.centerX());
    table.expect("progress centre y", shown.centerY(), content.centerY());
    table.expectExactly("progress title lines", lineCount(firstLabelIn(ui::gtk::GtkRenderer::widgetFor(*progress))), 1);
    table.check();
    keepPicture(*window, width(), "root-progress");
}

TEST_P(RootLayoutTest, TheBadgeStaysOneLineHighAtTheTopCentreAcrossRedrawsAndStateChanges) {
    GeometryTable table("root-badge-" + widthName(width()));
    show(signedIn());
    expectBadge(table, "signed in");
    keepPicture(*window, width(), "root-badge");

    // Goes around show() because the snapshot must not change: this step covers a plain redraw.
    store->revision = 1;
    harness->pump();
    ASSERT_TRUE(window->settle());
    expectBadge(table, "redrawn");

    // The session is kept while the state is being checked, so the badge has to come back
    // unchanged after a pass through another state.
    show({AuthenticationStore::State::checking(), session, std::nullopt});
    show(signedIn());
    expectBadge(table, "checked again");

    show(signedIn("页面加载失败"));
    // The error screen must not keep the badge, and the next step makes sure that it returns once
    // the failure is cleared.
    table.expectExactly("failure: badge gone", harness->find(byId(AuthenticationRootView::badgeIdentifier)).isPresent(), 0);
    show(signedIn());
    expectBadge(table, "failure cleared");
    table.check();
}

INSTANTIATE_TEST_SUITE_P(Widths, RootLayoutTest, testing::Values(kPhoneWidth, kWideWidth),
                         [](const testing::TestParamInfo<int>& info) { return "Width" + std::to_string(info.param); });

// ---- The sign-in form and its terms sheet -------------------------------------------------------

class LoginScreenTest : public testing::Test {
protected:
    static void SetUpTestSuite() { initialiseGtk(); }

    void SetUp() override {
        // Keychain and defaults are installed process-wide, so the in-memory ones have to be in
        // place before the stores that use them are created.
        platform::keychain::install(std::make_shared<platform::keychain::MemoryKeychain>());
        platform::defaults::install(std::make_shared<platform::defaults::MemoryDefaults>());
        support.emplace();
        harness.emplace(kStoreTestStart);
        service = std::make_shared<FakeAuthService>();
        // Answers every configuration request, however often the store asks for it.
        service->answerAlways("configuration", [](const FakeAuthService::Call&) { return developmentConfiguration(); });
        store = AuthenticationStore::make(service, std::make_shared<KeychainCredentialStore>(),
                                          std::make_shared<FakeAlipayAuthorizer>(),
                                          std::make_shared<KeychainCredentialStore>(), std::string(kExpectedAppId),
                                          std::make_shared<SwitchableVerifier>());
        harness->render(ui::view(LoginView{}).environmentObject(store));
        // The store restores its state on the harness's executor, so the pump below carries it
        // out. Without it there would be no configuration and the form would not be in the state
        // measured here.
        platform::runtime::spawn(harness->executor(), store->restore());
        harness->pump();
        ASSERT_TRUE(store->configuration().has_value());
        window = std::make_unique<ScreenWindow>(harness->root(), width(), kHeight);
        ASSERT_TRUE(window->settle());
    }

    // Takes things down from the outside in: window, view, store, harness. The pump after
    // unmounting lets work set off by it finish while the store still exists. Keychain and
    // defaults are removed last, when nothing created above can reach them any more.
    void TearDown() override {
        window.reset();
        harness->unmount();
        harness->pump();
        store.reset();
        harness.reset();
        support.reset();
        platform::defaults::install(nullptr);
        platform::keychain::install(nullptr);
    }

    virtual int width() const { return kPhoneWidth; }

    // Uses EXPECT because ASSERT is not possible in a function that returns a value. The result is
    // null when no sheet appeared, so callers have to check it.
    GtkWindow* openTerms() {
        EXPECT_TRUE(harness->find(byText("阅读开发测试条款与隐私说明")).tap());
        harness->pump();
        if (!harness->isSheetPresented()) return nullptr;
        return ui::gtk::GtkRenderer::sheetWindowFor(*harness->sheet().element());
    }

    std::optional<TemporaryApplicationSupport> support;
    std::optional<ViewHarness> harness;
    std::shared_ptr<FakeAuthService> service;
    std::shared_ptr<AuthenticationStore> store;
    std::unique_ptr<ScreenWindow> window;
};

using LoginLayoutTest = AtEachWidth<LoginScreenTest>;

TEST_F(LoginScreenTest, ItsChineseTextsHaveGlyphsOnAFreshMachine) {
    EXPECT_TRUE(everyChineseTextHasGlyphs(window->content(), 10)) << "sign-in form";
    GtkWindow* sheet = openTerms();
    ASSERT_NE(sheet, nullptr);
    // The sheet is a window of its own and has to settle separately from the main one.
    ASSERT_TRUE(window->settle(sheet));
    EXPECT_TRUE(everyChineseTextHasGlyphs(GTK_WIDGET(sheet), 7)) << "terms sheet";
}

// The form is laid out by Adwaita's own widgets: groups on a page clamped to 600, each row's
// part as wide as its row inside the row's padding (8 by 12).
TEST_P(LoginLayoutTest, TheSignInFormKeepsItsGroupsAndFullWidthRows) {
    GeometryTable table("sign-in-form-" + widthName(width()));
    for (const std::string shown : {"登录 VORLI", "我已阅读并同意开发测试条款与隐私说明", "支付宝授权登录", "重新检查登录服务",
                                    "获取开发测试验证码", "运行真机本地自检"}) {
        const Element* part = harness->find(byText(shown)).element();
        ASSERT_NE(part, nullptr) << shown;
        // The container widgets are not part of the element tree, so the test climbs from the
        // part's widget to the nearest group, list row and clamp by their GTK types.
        GtkWidget* widget = ui::gtk::GtkRenderer::placedWidgetFor(*part);
        GtkWidget* group = gtk_widget_get_ancestor(widget, ADW_TYPE_PREFERENCES_GROUP);
        GtkWidget* row = gtk_widget_get_ancestor(widget, GTK_TYPE_LIST_BOX_ROW);
        // The clamp's page holds the groups inside its margins of 12.
        GtkWidget* clamp = gtk_widget_get_ancestor(group, ADW_TYPE_CLAMP);
        // Groups are compared with the clamp's child and not with the window, since in the wide
        // window the page is narrower than the window.
        const WidgetBox pageBox = window->box(adw_clamp_get_child(ADW_CLAMP(clamp)));
        const WidgetBox groupBox = window->box(group);
        const WidgetBox rowBox = window->box(row);
        const WidgetBox box = window->box(widget);
        table.expect(shown + " group x", groupBox.x, pageBox.x);
        table.expect(shown + " group width", groupBox.width, pageBox.width);
        table.expect(shown + " group centre", groupBox.centerX(), width() / 2.0);
        // The limit matters only in the wide window; at 430 the window itself keeps the group
        // below it.
        table.expectAtMost(shown + " group width at most the clamp's 600", groupBox.width, 600);
        table.expect(shown + " x in row", box.x, rowBox.x + 12);
        // Catches a button or text that shrinks to its content instead of filling the row.
        table.expect(shown + " width in row", box.width, rowBox.width - 2 * 12);
    }
    // An empty field shows no text of its own to search for, so it is found by its placeholder.
    const Element* field = harness->find(byPlaceholder("受控测试手机号")).element();
    GtkWidget* row = gtk_widget_get_ancestor(ui::gtk::GtkRenderer::placedWidgetFor(*field), GTK_TYPE_LIST_BOX_ROW);
    table.expect("phone field width in row", window->placed(field).width, window->box(row).width - 2 * 12);
    table.expectExactly("title lines", lineCount(firstLabelIn(ui::gtk::GtkRenderer::widgetFor(*harness->find(byText("登录 VORLI")).element()))), 1);
    table.check();
    keepPicture(*window, width(), "sign-in-form");
}

TEST_P(LoginLayoutTest, TheTermsParagraphsWrapAtTheSheetsWidth) {
    GtkWindow* sheet = openTerms();
    ASSERT_NE(sheet, nullptr);
    // The sheet does not take its width from the main window in this test; it is resized to the
    // width under test and then settled again.
    gtk_window_set_default_size(sheet, width(), kHeight);
    ASSERT_TRUE(window->settle(sheet));

    GeometryTable table("terms-sheet-" + widthName(width()));
    // Boxes below are taken relative to the sheet's content, as the sheet does not share the main
    // window's coordinates.
    GtkWidget* sheetContent = ui::gtk::GtkRenderer::placedWidgetFor(*harness->sheet().element());
    // The sheet's window keeps a few pixels of its size for its own border.
    const WidgetBox content = window->box(sheetContent, sheetContent);
    table.expectAtMost("sheet content width", content.width, width());
    // Together with the row above this pins the width from both sides: at 430, and with the pixel
    // of tolerance, the content may be 419 to 431 wide.
    table.expectAtMost("sheet window border", width() - content.width, 10);
    const auto texts = harness->sheet().findAll(byKind(NodeKind::text));
    // Fatal, so that a missing paragraph is reported as such and does not merely leave rows out of
    // the table.
    ASSERT_EQ(texts.size(), 7u);
    for (std::size_t i = 0; i < texts.size(); ++i) {
        GtkWidget* label = ui::gtk::GtkRenderer::widgetFor(*texts[i].element());
        const WidgetBox box = window->box(label, sheetContent);
        const std::string name = "text " + std::to_string(i + 1);
        table.expect(name + " x", box.x, ui::defaultPadding);
        // A paragraph that wraps does so at the sheet's width; one that fits stays on one line.
        if (lineCount(label) > 1) {
            // Catches a paragraph that breaks too early, for example at some narrower natural
            // width, and so leaves part of the sheet empty.
            table.expect(name + " width (wrapped)", box.width, content.width - 2 * ui::defaultPadding);
        } else {
            // A text on one line may be shorter than the sheet, so only running over the padding
            // counts as a failure.
            table.expectAtMost(name + " width (one line)", box.width, content.width - 2 * ui::defaultPadding);
        }
    }
    table.check();
    // The sheet is passed along so that the picture is taken of it.
    keepPicture(*window, width(), "terms-sheet", sheet);
}

INSTANTIATE_TEST_SUITE_P(Widths, LoginLayoutTest, testing::Values(kPhoneWidth, kWideWidth),
                         [](const testing::TestParamInfo<int>& info) { return "Width" + std::to_string(info.param); });

}  // namespace
}  // namespace vorli::test
