/*
 * Renders the assistant home screen over an ExecutionStore and checks what it shows when idle,
 * during a run, after a finished run and after a failed one. A test calls show() first, which sets
 * the store and mounts the view; typing and tapping then go through the harness, and results are
 * read back from both the element tree and the store. The background executor is manual, so a run
 * stands still between pump() and drain(), and that gap is where the in-between states are
 * checked. Layout checks rely on places in the screen's stack staying fixed, so an index means the
 * same card in each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Services/OfficialSearchHandoffAdapter.h"
#include "Stores/ExecutionStore.h"
#include "Views/AssistantHomeView.h"
#include "Views/AssistantViewTestSupport.h"

namespace vorli::test {
namespace {

namespace ui = platform::ui;
using ui::Color;
using ui::NodeKind;
using ui::TextStyle;

constexpr const char* kStatusText = "苹果端在内部分析需求与授权结果；不跨 App 代操作。支付、实名和真实叫车由你确认。";
// Doubles as the key by which field() finds the text field, so a changed placeholder makes the
// tests that type fail at the lookup, not just at a text check.
constexpr const char* kPlaceholder = "告诉 VORLI你要做什么";
constexpr const char* kStartTitle = "生成内部任务方案";
constexpr const char* kRunningTitle = "正在分析";
constexpr const char* kTrainRequest = "帮我订下周五从北京到上海的高铁票";
constexpr const char* kErrorTitle = "当前步骤无法继续";

class AssistantHomeViewTest : public AssistantViewTest {
protected:
    // The store is kept in the fixture before rendering, so a test can compare the screen with the
    // very object the view observes. The default argument is evaluated per call, giving each call
    // without an argument a store of its own.
    void show(std::shared_ptr<ExecutionStore> shown = ExecutionStore::make()) {
        store = std::move(shown);
        harness.render(ui::view(AssistantHomeView{}).environmentObject(store));
        harness.pump();
    }

    // Looks the field up anew on each call instead of keeping a result, so callers read the tree
    // as it stands after the latest pump.
    Found field() const { return harness.find(byPlaceholder(kPlaceholder)); }
    // The start button, whichever title it shows.
    Found startButton() const {
        auto title = harness.find(byText(kStartTitle));
        if (!title.isPresent()) title = harness.find(byText(kRunningTitle));
        return title;
    }
    // Climbs from the title text to the button around it, because the enabled state, style and
    // label are checked on the button element rather than on its text. Gives nullptr when neither
    // title is on screen or no button encloses it.
    const ui::Element* button() const {
        const auto title = startButton();
        for (const ui::Element* e = title.element(); e; e = e->parent()) {
            if (e->kind() == NodeKind::button) return e;
        }
        return nullptr;
    }

    // The seven places of the screen's stack, in order (an absent card keeps its place empty).
    std::vector<const ui::Element*> sections() const {
        std::vector<const ui::Element*> found;
        const auto scroll = harness.find(byKind(NodeKind::scrollView));
        // firstChild passes null through, so a missing scroll view or an empty one ends in an
        // empty list rather than a null access.
        const ui::Element* stack = firstChild(scroll.element());
        if (!stack) return found;
        for (const auto& child : stack->children()) found.push_back(child.get());
        return found;
    }

    // What the screen shows in its seven places: "-" for an empty one, else the first text.
    std::vector<std::string> layout() const {
        std::vector<std::string> out;
        for (const ui::Element* section : sections()) {
            // An absent card still adds an entry, which keeps later indexes stable: the timeline
            // is at index 3 whether or not the plan card at index 2 is there.
            if (section->kind() == NodeKind::empty) {
                out.push_back("-");
                continue;
            }
            out.push_back(firstText(*section));
        }
        return out;
    }

    // Searches depth first and returns the first text that is not empty, so a card is named by its
    // topmost text: the status card yields 准备就绪, not the longer note below it. An
    // unavailable-content element holds its title in its own data, so it is read directly like a
    // text node.
    static std::string firstText(const ui::Element& element) {
        if (element.kind() == NodeKind::text || element.kind() == NodeKind::contentUnavailable) return element.data().text;
        for (const auto& child : element.children()) {
            if (auto text = firstText(*child); !text.empty()) return text;
        }
        return {};
    }

    // Leaves the run pending: nothing here drains, so the caller decides how far it gets. The pump
    // after typing lets the button take on the enabled state of the new text before the tap. A
    // failed ASSERT returns from this helper only, and the calling test goes on.
    void startRun(const std::string& text) {
        ASSERT_TRUE(field().type(text));
        harness.pump();
        ASSERT_TRUE(startButton().tap());
    }

    void run(const std::string& text) {
        startRun(text);
        drain();
    }

    std::shared_ptr<ExecutionStore> store;
};

TEST_F(AssistantHomeViewTest, AFreshScreenShowsTheStatusTheComposerAndAnEmptyTimeline) {
    show();
    EXPECT_EQ(harness.navigationTitle(), "VORLI");
    // Index 2 is the plan, 4 stays empty in these tests, 5 is the hand-off and 6 the error; only
    // the status, composer and timeline have content before a run.
    EXPECT_EQ(layout(), (std::vector<std::string>{"准备就绪", "任务", "-", "操作轨迹", "-", "-", "-"}));
    EXPECT_EQ(harness.texts(), (std::vector<std::string>{
                                   "准备就绪",
                                   kStatusText,
                                   "任务",
                                   kStartTitle,
                                   "操作轨迹",
                                   "0 步",
                                   "开始任务后，这里会显示 VORLI正在调用什么能力、得到什么结果，以及每一步停留多久。",
                               }));

    const auto scroll = harness.find(byKind(NodeKind::scrollView));
    // Compares the whole modifier list, so an added, missing or reordered modifier fails as well
    // as a wrong value.
    EXPECT_EQ(scroll.element()->data().layout,
              (std::vector<ui::LayoutModifier>{ui::Node::BackgroundSpec{.color = Color::systemGroupedBackground(),
                                                                        .ignoresSafeArea = true}}));
    const ui::Element* stack = firstChild(scroll.element());
    EXPECT_EQ(stack->data().horizontalAlignment, ui::HorizontalAlignment::leading);
    EXPECT_EQ(stack->data().spacing, 20);
    EXPECT_EQ(stack->data().layout, (std::vector<ui::LayoutModifier>{ui::PaddingModifier{ui::allEdges, 20}}));

    const auto cards = sections();
    // Of the cards checked here, only the status card has the full-width frame, which hasCardLook
    // expects ahead of the padding and background.
    EXPECT_TRUE(hasCardLook(cards[0], 8, /*fillsWidth=*/true)) << "the status card";
    EXPECT_TRUE(hasCardLook(cards[1], 12)) << "the task card";
    EXPECT_TRUE(hasCardLook(cards[3], 14)) << "the timeline card";

    EXPECT_EQ(harness.find(byText("准备就绪")).font(), (ui::Font{.style = TextStyle::title2, .weight = ui::FontWeight::bold}));
    const auto note = harness.find(byText(kStatusText));
    EXPECT_EQ(note.font().style, TextStyle::body);
    EXPECT_EQ(note.foreground(), Color::secondary());
    EXPECT_EQ(harness.find(byText("任务")).font().style, TextStyle::headline);

    const auto input = field();
    ASSERT_TRUE(input.isPresent());
    // Nothing has been typed yet, so this is the text a new store starts with; it is also why the
    // start button is enabled at once.
    EXPECT_EQ(input.text(), "从当前位置打车到徐州东站");
    EXPECT_EQ(input.accessibilityLabel(), "任务内容");
    EXPECT_TRUE(input.isEnabled());
    const auto& data = input.element()->data();
    EXPECT_EQ(data.axis, ui::Axis::vertical);
    EXPECT_EQ(data.lineLimit, std::make_pair(2, 4));
    EXPECT_EQ(data.textFieldStyle, ui::TextFieldStyle::roundedBorder);
    EXPECT_EQ(data.keyboard, ui::KeyboardType::standard);

    const ui::Element* start = button();
    ASSERT_NE(start, nullptr);
    EXPECT_TRUE(start->isEnabled());
    EXPECT_EQ(start->data().buttonStyle, ui::ButtonStyle::borderedProminent);
    const ui::Element* label = firstChild(start);
    EXPECT_EQ(label->kind(), NodeKind::hstack);
    // Spacing must be unset, which differs from a spacing of 0: the stack is left to its default.
    EXPECT_FALSE(label->data().spacing.has_value());
    EXPECT_EQ(label->data().layout, (std::vector<ui::LayoutModifier>{ui::Node::FrameSpec{.minHeight = 44}}));
    EXPECT_TRUE(harness.findAll(byKind(NodeKind::progressView)).empty());
    EXPECT_EQ(harness.find(byText(kStartTitle)).element()->data().layout,
              (std::vector<ui::LayoutModifier>{ui::Node::FrameSpec{.maxWidth = ui::infinity}}));

    EXPECT_EQ(store->events().size(), 0u) << "showing the screen starts nothing";
    EXPECT_EQ(background->pending(), 0u);
}

TEST_F(AssistantHomeViewTest, TheStartButtonNeedsMoreThanWhiteSpaceAndLineBreaks) {
    struct Case {
        const char* name;
        std::string text;
        bool enabled;
    };
    // The cases follow Unicode white space, not just ASCII: U+0085, U+00A0 and U+3000 count as
    // blank, while U+200B does not have that property and enables the button. The padded request
    // must stay last, because its text is still in the field when the button is tapped after the
    // loop.
    const std::vector<Case> cases = {
        {"empty", "", false},
        {"spaces", "   ", false},
        {"tab", "\t", false},
        {"line feed", "\n", false},
        {"carriage return and line feed", "\r\n", false},
        {"vertical tab and form feed", "\v\f", false},
        {"next line", "\u0085", false},
        {"no-break space", "\u00A0", false},
        {"ideographic spaces", "\u3000\u3000", false},
        {"line and paragraph separators", "\u2028\u2029", false},
        {"mixed", " \t\u3000\n ", false},
        {"one character", "买", true},
        {"zero-width space is no white space", "\u200B", true},
        {"padded request", "\u3000 买咖啡 \n", true},
    };
    show();
    for (const Case& c : cases) {
        ASSERT_TRUE(field().type(c.text)) << c.name;
        harness.pump();
        // Typing replaces the former text, so the cases do not build on each other, and the store
        // must hold the blanks untrimmed even while the button is disabled.
        EXPECT_EQ(store->taskText(), c.text) << c.name;
        EXPECT_EQ(button()->isEnabled(), c.enabled) << c.name;
    }

    // The store gets the text as typed, blanks and all.
    ASSERT_TRUE(startButton().tap());
    drain();
    ASSERT_TRUE(store->plan().has_value());
    EXPECT_EQ(store->plan()->originalRequest(), "\u3000 买咖啡 \n");
}

TEST_F(AssistantHomeViewTest, WhileARunGoesOnTheButtonSpinsAndTheTimelineWaits) {
    show();
    startRun(kTrainRequest);
    harness.pump();  // the run now waits for the planner, which has not run yet

    EXPECT_TRUE(store->isRunning());
    EXPECT_TRUE(harness.find(byText("正在执行")).isPresent());
    EXPECT_FALSE(harness.find(byText("准备就绪")).isPresent());
    EXPECT_TRUE(harness.find(byText(kRunningTitle)).isPresent());
    EXPECT_FALSE(harness.find(byText(kStartTitle)).isPresent());
    // Found through the running title now, since startButton() falls back to it once the idle
    // title is gone.
    const ui::Element* start = button();
    EXPECT_FALSE(start->isEnabled()) << "also with a text that would enable it";
    const ui::Element* label = firstChild(start);
    // An assertion that stops the test, as the lines below index both children; an idle label has
    // no spinner in front of its text.
    ASSERT_EQ(label->children().size(), 2u);
    EXPECT_EQ(label->children()[0]->kind(), NodeKind::progressView) << "the spinner before the text";
    EXPECT_EQ(label->children()[0]->data().tint, Color::white());
    EXPECT_EQ(label->children()[1]->data().text, kRunningTitle);
    EXPECT_TRUE(harness.find(byText("等待下一步平台响应")).isPresent());

    // The field still takes edits; they change the text, not the run.
    ASSERT_TRUE(field().isEnabled());
    ASSERT_TRUE(field().type("   "));
    harness.pump();
    EXPECT_EQ(store->taskText(), "   ");
    // Blank text would disable the button even without a run, so this proves little alone; the
    // next edit to 买咖啡 shows that the run by itself keeps it disabled.
    EXPECT_FALSE(button()->isEnabled());
    ASSERT_TRUE(field().type("买咖啡"));
    harness.pump();
    EXPECT_FALSE(button()->isEnabled()) << "disabled while running, whatever the text";

    drain();
    EXPECT_FALSE(store->isRunning());
    EXPECT_TRUE(harness.find(byText("准备就绪")).isPresent());
    EXPECT_TRUE(harness.find(byText(kStartTitle)).isPresent());
    // Enabled again because the field now holds 买咖啡; had the blanks been left there, the button
    // would stay disabled after the run too.
    EXPECT_TRUE(button()->isEnabled());
    EXPECT_TRUE(harness.findAll(byKind(NodeKind::progressView)).empty()) << "spinner and waiting row gone";
    ASSERT_TRUE(store->plan().has_value());
    // The plan keeps the request from the moment of the tap, although the field was edited twice
    // while the run was going on.
    EXPECT_EQ(store->plan()->originalRequest(), kTrainRequest);
    EXPECT_EQ(harness.find(byText(kTrainRequest)).isPresent(), true) << "the plan card shows the request it ran";
}

TEST_F(AssistantHomeViewTest, ARunShowsItsEventsAsTheyArrive) {
    show();
    startRun(kTrainRequest);
    harness.pump();
    EXPECT_TRUE(harness.find(byText("0 步")).isPresent());
    // One background step at a time: each event shows before the next step runs.
    std::vector<std::size_t> seen;
    // The sum calls both executors on each pass, with no short circuit, and the loop ends only
    // when neither had work. Work that one side hands to the other is therefore picked up on the
    // next pass.
    while (background->runUntilIdle() + harness.executor().runUntilIdle() > 0) {
        const std::size_t count = store->events().size();
        // Records a count only when it changes. A run that delivered its events all at once would
        // leave at most two entries, such as 0 and 5, so the check for more than two below demands
        // at least one stage in between.
        if (seen.empty() || seen.back() != count) seen.push_back(count);
        EXPECT_TRUE(harness.find(byText(std::to_string(count) + " 步")).isPresent()) << count;
    }
    EXPECT_EQ(seen.back(), 5u);
    EXPECT_GT(seen.size(), 2u) << "the timeline grew step by step";
}

TEST_F(AssistantHomeViewTest, ARideRunEndsWithThePlanAndTheTimelineButNoHandoff) {
    show();
    run("从当前位置打车到徐州东站");
    // A ride gets a plan but no hand-off, so place 5 stays empty and the timeline stops at two
    // events, against five for the train request.
    EXPECT_EQ(layout(), (std::vector<std::string>{"准备就绪", "任务", "内部任务方案", "操作轨迹", "-", "-", "-"}));
    const auto cards = sections();
    EXPECT_TRUE(hasCardLook(cards[2], 14)) << "the plan card";
    EXPECT_TRUE(harness.find(byText("2 步")).isPresent());
    EXPECT_TRUE(harness.find(byText("打车")).isPresent()) << "the domain pill";
    EXPECT_FALSE(harness.find(byText("候选与交接")).isPresent());
    EXPECT_TRUE(harness.openedURLs().empty());
}

TEST_F(AssistantHomeViewTest, ATrainRunAddsTheHandoffCardBelowTheTimeline) {
    show();
    run(kTrainRequest);
    EXPECT_EQ(layout(), (std::vector<std::string>{"准备就绪", "任务", "内部任务方案", "操作轨迹", "-", "候选与交接", "-"}));
    const auto cards = sections();
    EXPECT_TRUE(hasCardLook(cards[5], 12)) << "the hand-off card";
    EXPECT_TRUE(harness.find(byText("5 步")).isPresent());
    EXPECT_TRUE(harness.find(byText("火车票")).isPresent());

    // A requirement row and an event row as an assistive client reads them.
    std::vector<std::string> labels;
    for (const auto& element : harness.accessibilityElements()) labels.push_back(element.label);
    // Matches whole labels, not parts of them. That is what lets 出发地 be absent on its own while
    // 出发地：北京 is present.
    const auto has = [&](const std::string& label) { return std::find(labels.begin(), labels.end(), label) != labels.end(); };
    // The departure is what follows 从, not the request's lead-in; the row joins label and value
    // with a full-width colon.
    EXPECT_TRUE(has("出发地：北京"));
    EXPECT_FALSE(has("出发地：帮我下周五从北京"));
    EXPECT_TRUE(has("目的地：上海"));
    EXPECT_TRUE(has("自动筛选，目标任务条件，内部解析需求，已完成，耗时<1 秒"));
    EXPECT_TRUE(has("人工接管，目标第三方官方页面，等待用户打开，等待用户，耗时<1 秒"));
    EXPECT_FALSE(has("出发地")) << "a row's parts are not read on their own";
    EXPECT_FALSE(has("checkmark.circle.fill")) << "status icons are hidden";

    // The link leaves through the open-URL action, as often as it is tapped; the store stays.
    const auto handoffID = store->handoff()->id();
    // Tapped twice to show that opening the link does not use up the hand-off: two URLs are
    // recorded, while its id and the five events stay as they were.
    const auto link = harness.find(byText("打开携程"));
    ASSERT_TRUE(link.tap());
    ASSERT_TRUE(link.tap());
    drain();
    ASSERT_EQ(harness.openedURLs().size(), 2u);
    EXPECT_EQ(harness.openedURLs()[0], store->handoff()->url());
    EXPECT_EQ(harness.openedURLs()[0].host(), "trains.ctrip.com");
    // The query checked next is the UTF-8 form of the two city names, percent-encoded byte by
    // byte: 北京 becomes %E5%8C%97%E4%BA%AC, three bytes per character.
    EXPECT_EQ(harness.openedURLs()[0].path(), "/TrainBooking/Search.aspx");
    // 北京 and 上海, not the lead-in before 从.
    EXPECT_EQ(harness.openedURLs()[0].query(), "from=%E5%8C%97%E4%BA%AC&to=%E4%B8%8A%E6%B5%B7");
    EXPECT_EQ(store->handoff()->id(), handoffID);
    EXPECT_EQ(store->events().size(), 5u);

    // The next run clears the cards before its first event arrives.
    startRun("从当前位置打车到徐州东站");
    // Pumps without draining, to catch the moment when the old plan and hand-off are gone and the
    // new run has not yet reported anything.
    harness.pump();
    EXPECT_EQ(layout(), (std::vector<std::string>{"正在执行", "任务", "-", "操作轨迹", "-", "-", "-"}));
    EXPECT_TRUE(harness.find(byText("0 步")).isPresent());
    drain();
}

TEST_F(AssistantHomeViewTest, AFailedHandoffEndsWithTheErrorViewLastReadAsOneElement) {
    // A host setting the link cannot be built from.
    OfficialSearchHosts hosts = OfficialSearchHosts::standard();
    // The space makes the host invalid in a URL, so the run gets as far as the hand-off and fails
    // there, after the plan has been made.
    hosts.trainSearch = "bad host";
    show(ExecutionStore::make(std::make_shared<OfficialSearchHandoffAdapter>(hosts)));
    run(kTrainRequest);

    // The error takes the last place and the hand-off place stays empty; the plan and the three
    // events from before the failure remain on screen.
    EXPECT_EQ(layout(), (std::vector<std::string>{"准备就绪", "任务", "内部任务方案", "操作轨迹", "-", "-", kErrorTitle}));
    EXPECT_TRUE(harness.find(byText("3 步")).isPresent()) << "the events before the failure stay";
    const auto error = harness.find(byKind(NodeKind::contentUnavailable));
    ASSERT_TRUE(error.isPresent());
    EXPECT_EQ(error.text(), kErrorTitle);
    EXPECT_EQ(error.systemImage(), "exclamationmark.shield");
    EXPECT_EQ(error.secondaryText(), "无法生成官方链接。");
    // Fails on the kind of element, since a card must be a vertical stack, so the spacing of 0
    // passed here plays no part.
    EXPECT_FALSE(hasCardLook(error.element(), 0)) << "no card look";
    EXPECT_TRUE(error.element()->data().layout.empty());

    const auto elements = harness.accessibilityElements();
    ASSERT_FALSE(elements.empty());
    // Compares element identity, not just the label, so the last thing read out must be the error
    // view itself, with title and message joined into one label.
    EXPECT_EQ(elements.back().element, error.element());
    EXPECT_EQ(elements.back().label, "当前步骤无法继续, 无法生成官方链接。");
    for (const auto& element : elements) EXPECT_NE(element.label, "无法生成官方链接。") << "not read on its own";

    // The message is shown as it stands, also when it looks like a format.
    store->setLastError(std::string("%@ 失败 %d"));
    harness.pump();
    // The placeholders must come through unchanged, which would not hold if the message were used
    // as a format string.
    EXPECT_EQ(harness.find(byKind(NodeKind::contentUnavailable)).secondaryText(), "%@ 失败 %d");
    // Clearing the error alone takes the view away; no new run is needed.
    store->setLastError(std::nullopt);
    harness.pump();
    EXPECT_FALSE(harness.find(byKind(NodeKind::contentUnavailable)).isPresent());
}

}  // namespace
}  // namespace vorli::test
