/*
 * Builds execution events from short specs, shows them in the timeline card through a view harness
 * and checks the element tree that results. A spec becomes an event dated relative to the
 * harness's start time, the fixture renders the card, and the tests then look texts and elements
 * up by content. One harness serves a whole test, so each render replaces the card before it, and
 * checks placed after a loop see the last case. Between them the tests cover the header and
 * waiting row, the icons, the row layout, the spoken labels and the handling of unfinished steps.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Models/ExecutionEvent.h"
#include "Views/AssistantViewTestSupport.h"
#include "Views/ExecutionTimelineView.h"

namespace vorli::test {
namespace {

namespace ui = platform::ui;
using platform::time::Date;
using platform::uuid::Uuid;
using ui::Color;
using ui::NodeKind;
using ui::TextStyle;

// Compared character for character with what the card draws, so the missing space after VORLI is
// part of the expected text.
constexpr const char* kEmptyText = "开始任务后，这里会显示 VORLI正在调用什么能力、得到什么结果，以及每一步停留多久。";
constexpr const char* kWaitingText = "等待下一步平台响应";

// The defaults describe one complete, finished step, so a test names just the fields it is about.
// Designated initializers must follow the declaration order, so moving a field here breaks the
// callers that name it.
struct EventSpec {
    ExecutionActor actor = ExecutionActor::provider;
    // Absent and empty are different inputs: with no provider the actor's line is the actor alone,
    // while an empty one still gets the separator, as in "合作平台 · ".
    std::optional<std::string> provider = std::string("携程");
    ExecutionInteraction interaction = ExecutionInteraction::apiCall;
    std::string target = "官方搜索链接";
    std::string action = "生成官方交接";
    std::string detail = "https://trains.example/TrainBooking/Search.aspx?from=%E5%8C%97";
    double seconds = 1.5;  // from start to end; below 0: not finished
    ExecutionEventState state = ExecutionEventState::succeeded;
    std::optional<std::string> handoffReason{};
};

// The start lies 100 seconds before the harness's clock starts. A finished step's shown time
// depends on its spec alone, while an unfinished one is measured against that clock.
ExecutionEvent makeEvent(const EventSpec& spec) {
    const Date start = Date::fromTimeIntervalSince1970(kAssistantTestStart - 100);
    // A negative length picks the constructor that takes no end date, which is how an event is
    // marked as still open.
    if (spec.seconds < 0) {
        return ExecutionEvent(Uuid::random(), Uuid::random(), spec.actor, spec.provider, spec.interaction, spec.target,
                              spec.action, spec.detail, start, spec.state, spec.handoffReason);
    }
    return ExecutionEvent(Uuid::random(), Uuid::random(), spec.actor, spec.provider, spec.interaction, spec.target,
                          spec.action, spec.detail, start, Date::fromTimeIntervalSince1970(kAssistantTestStart - 100 + spec.seconds), spec.state,
                          spec.handoffReason);
}

class ExecutionTimelineViewTest : public testing::Test {
protected:
    // Renders a new card and pumps once, so that the returned card and later lookups see a settled
    // tree. Pointers taken from an earlier card should not be used after another call.
    const ui::Element* show(std::vector<ExecutionEvent> events, bool isRunning) {
        harness.render(ui::view(ExecutionTimelineView(std::move(events), isRunning)));
        harness.pump();
        return cardStack(harness.root().rootElement());
    }

    // The rows' elements, in order.
    std::vector<const ui::Element*> rows() const {
        // A row is recognised by its combine flag, which joins its texts into one spoken element.
        // The header texts and the waiting row do not count, so the result can be compared
        // directly with the number of events.
        std::vector<const ui::Element*> found;
        for (const auto& element : harness.accessibilityElements()) {
            if (element.element->data().accessibility.combine) found.push_back(element.element);
        }
        return found;
    }

    ViewHarness harness{kAssistantTestStart};
};

TEST_F(ExecutionTimelineViewTest, TheHeaderCountsTheStepsAndTheWaitingRowFollowsTheRun) {
    struct Case {
        std::size_t events;
        bool running;
        std::vector<std::string> texts;
    };
    // Crosses no events and some events with running and idle, because the empty text depends on
    // the count alone and the waiting row on the running flag alone. With no events and a run
    // under way both are shown.
    const std::vector<Case> cases = {
        {0, false, {"操作轨迹", "0 步", kEmptyText}},
        {0, true, {"操作轨迹", "0 步", kEmptyText, kWaitingText}},
        {2, true, {"操作轨迹", "2 步"}},
        {2, false, {"操作轨迹", "2 步"}},
    };
    for (const Case& c : cases) {
        std::vector<ExecutionEvent> events;
        // The actions are numbered, 步骤1 and 步骤2, so the rows differ in their visible text.
        for (std::size_t i = 0; i < c.events; ++i) events.push_back(makeEvent({.action = "步骤" + std::to_string(i + 1)}));
        const ui::Element* card = show(events, c.running);
        SCOPED_TRACE(std::to_string(c.events) + (c.running ? " events, running" : " events, idle"));
        EXPECT_TRUE(hasCardLook(card, 14));

        const auto texts = harness.texts();
        ASSERT_GE(texts.size(), 2u);
        // Just the two header texts are compared here, since with events the texts of the rows
        // follow them.
        EXPECT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + 2),
                  (std::vector<std::string>{"操作轨迹", std::to_string(c.events) + " 步"}));
        EXPECT_EQ(harness.find(byText(kEmptyText)).isPresent(), c.events == 0);
        EXPECT_EQ(rows().size(), c.events);

        const auto waiting = harness.find(byText(kWaitingText));
        ASSERT_EQ(waiting.isPresent(), c.running);
        if (c.running) {
            // The waiting text must come last both after the empty text and after real rows.
            EXPECT_EQ(texts.back(), kWaitingText) << "below the last row";
            EXPECT_EQ(waiting.foreground(), Color::secondary());
            EXPECT_FALSE(waiting.font().style.has_value()) << "the default font";
            const ui::Element* row = waiting.element()->parent();
            EXPECT_EQ(row->kind(), NodeKind::hstack);
            EXPECT_EQ(row->data().spacing, 10);
            // The whole modifier list is compared, so an extra frame or padding on the row would
            // fail as well as a wrong height.
            EXPECT_EQ(row->data().layout, (std::vector<ui::LayoutModifier>{ui::Node::FrameSpec{.minHeight = 44}}));
            EXPECT_EQ(row->children().front()->kind(), NodeKind::progressView);
            EXPECT_FALSE(row->children().front()->data().tint.has_value()) << "the default style";
        }
    }
    // The last case, two events and idle, is still on screen here. Reordering the table would make
    // this lookup miss.
    const auto count = harness.find(byText("2 步"));
    EXPECT_EQ(count.font(), (ui::Font{.style = TextStyle::subheadline, .weight = std::nullopt, .monospacedDigits = true}));
    EXPECT_EQ(count.foreground(), Color::secondary());
    EXPECT_EQ(harness.find(byText("操作轨迹")).font().style, TextStyle::headline);
}

TEST_F(ExecutionTimelineViewTest, EachStateHasItsSymbolAndColour) {
    struct Case {
        ExecutionEventState state;
        const char* symbol;
        Color color;
    };
    const std::vector<Case> cases = {
        {ExecutionEventState::running, "clock", Color::blue()},
        {ExecutionEventState::succeeded, "checkmark.circle.fill", Color::green()},
        {ExecutionEventState::waitingForUser, "person.crop.circle.badge.exclamationmark", Color::orange()},
        {ExecutionEventState::failed, "xmark.octagon.fill", Color::red()},
        {ExecutionEventState::skipped, "forward.end.circle", Color::secondary()},
    };
    std::vector<ExecutionEvent> events;
    // The rows are built in table order, which lets the icons below be matched to the cases by
    // index.
    for (const Case& c : cases) events.push_back(makeEvent({.state = c.state}));
    show(events, false);
    const auto icons = harness.findAll(byKind(NodeKind::image));
    // The sizes must agree before the loop indexes both lists. This also shows that a row has one
    // image and the header none.
    ASSERT_EQ(icons.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(icons[i].systemImage(), cases[i].symbol) << rawValue(cases[i].state);
        EXPECT_EQ(icons[i].foreground(), cases[i].color) << rawValue(cases[i].state);
        // Hidden by itself, not only by the row it sits in.
        EXPECT_TRUE(icons[i].element()->data().accessibility.hidden);
        EXPECT_EQ(icons[i].element()->data().layout,
                  (std::vector<ui::LayoutModifier>{ui::Node::FrameSpec{.width = 28, .height = 28}}));
    }
}

TEST_F(ExecutionTimelineViewTest, ARowStacksItsLinesBesideTheIconAndTheReasonOnlyWhenThereIsOne) {
    struct Case {
        EventSpec spec;
        std::vector<std::string> lines;
    };
    // The first case has no provider and a time under a second. The second has an empty provider
    // and the default 1.5 seconds, shown as 2 秒. The third has a handoff reason, which adds a
    // sixth text, and 75 seconds, shown as 1 分 15 秒.
    const std::vector<Case> cases = {
        {{.actor = ExecutionActor::vorli, .provider = std::nullopt, .interaction = ExecutionInteraction::decision,
          .target = "火车票", .action = "解析任务", .detail = "北京到上海", .seconds = 0.2},
         {"解析任务", "<1 秒", "VORLI", "自动筛选 · 火车票", "北京到上海"}},
        {{.provider = std::string("")}, {"生成官方交接", "2 秒", "合作平台 · ", "接口调用 · 官方搜索链接",
                                          "https://trains.example/TrainBooking/Search.aspx?from=%E5%8C%97"}},
        {{.actor = ExecutionActor::system, .interaction = ExecutionInteraction::handoff, .target = "第三方官方页面",
          .action = "等待用户打开", .detail = "未创建订单、未叫车、未提交或支付。", .seconds = 75,
          .state = ExecutionEventState::waitingForUser, .handoffReason = std::string("请在官方页面核对结果并自行确认交易。")},
         {"等待用户打开", "1 分 15 秒", "系统 · 携程", "人工接管 · 第三方官方页面", "未创建订单、未叫车、未提交或支付。",
          "请在官方页面核对结果并自行确认交易。"}},
    };
    for (const Case& c : cases) {
        show({makeEvent(c.spec)}, false);
        SCOPED_TRACE(c.spec.action);
        const auto found = rows();
        ASSERT_EQ(found.size(), 1u);
        const ui::Element* row = found.front();
        EXPECT_EQ(row->kind(), NodeKind::hstack);
        EXPECT_EQ(row->data().verticalAlignment, ui::VerticalAlignment::top);
        EXPECT_EQ(row->data().spacing, 12);
        // Child 0 is the icon and child 1 the stack of lines.
        const ui::Element* stack = row->children()[1].get();
        EXPECT_EQ(stack->kind(), NodeKind::vstack);
        EXPECT_EQ(stack->data().horizontalAlignment, ui::HorizontalAlignment::leading);
        EXPECT_EQ(stack->data().spacing, 5);

        std::vector<std::string> texts = harness.texts();
        texts.erase(texts.begin(), texts.begin() + 2);  // the header
        EXPECT_EQ(texts, c.lines);
        // Four stacked texts (the title line counting as one), five with a reason.
        std::size_t shown = 0;
        // A line that is not shown may leave an empty node among the children, so those are
        // skipped instead of trusting the child count.
        for (const auto& line : stack->children()) shown += line->kind() == NodeKind::empty ? 0 : 1;
        EXPECT_EQ(shown, c.spec.handoffReason ? 5u : 4u);
    }

    // From here on the checks read the handoff case, which the loop rendered last and which is the
    // one with a reason line.
    const auto reason = harness.find(byText("请在官方页面核对结果并自行确认交易。"));
    EXPECT_EQ(reason.font().style, TextStyle::footnote);
    EXPECT_EQ(reason.foreground(), Color::orange());
    const auto action = harness.find(byText("等待用户打开"));
    EXPECT_EQ(action.font(), (ui::Font{.style = TextStyle::body, .weight = ui::FontWeight::semibold}));
    const ui::Element* titleLine = action.element()->parent();
    EXPECT_EQ(titleLine->data().verticalAlignment, ui::VerticalAlignment::firstTextBaseline);
    // The spacer sits between the action and the duration, keeping them at opposite ends of the
    // title line.
    EXPECT_EQ(titleLine->children()[1]->kind(), NodeKind::spacer);
    const auto duration = harness.find(byText("1 分 15 秒"));
    EXPECT_EQ(duration.font(), (ui::Font{.style = TextStyle::caption, .weight = std::nullopt, .monospacedDigits = true}));
    EXPECT_EQ(duration.foreground(), Color::secondary());
    for (const char* line : {"系统 · 携程", "人工接管 · 第三方官方页面"}) {
        EXPECT_EQ(harness.find(byText(line)).font().style, TextStyle::caption) << line;
        EXPECT_EQ(harness.find(byText(line)).foreground(), Color::secondary()) << line;
    }
    const auto detail = harness.find(byText("未创建订单、未叫车、未提交或支付。"));
    EXPECT_EQ(detail.font().style, TextStyle::subheadline);
    // No colour of its own is set, so the detail takes the default, unlike the secondary lines
    // above it.
    EXPECT_FALSE(detail.foreground().has_value());
}

TEST_F(ExecutionTimelineViewTest, ARowIsReadAsItsInteractionTargetActionStateAndTimeOnly) {
    // The second event gives its detail and reason texts that occur nowhere else, so either would
    // show up in the label if it were read out. The provider and actor must stay out of the labels
    // too.
    show({makeEvent({.seconds = 1.5}),
          makeEvent({.actor = ExecutionActor::user, .provider = std::nullopt, .interaction = ExecutionInteraction::userTap,
                     .target = "确认页", .action = "打开链接", .detail = "不读出", .seconds = 0.4,
                     .state = ExecutionEventState::failed, .handoffReason = std::string("不读出的原因")})},
         false);
    std::vector<std::string> labels;
    for (const auto& element : harness.accessibilityElements()) labels.push_back(element.label);
    // The full list is compared, so an icon or a separate line that became an element of its own
    // would also fail.
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "操作轨迹",
                          "2 步",
                          "接口调用，目标官方搜索链接，生成官方交接，已完成，耗时2 秒",
                          "用户点击，目标确认页，打开链接，失败，耗时<1 秒",
                      }));
}

TEST_F(ExecutionTimelineViewTest, AnUnfinishedStepCountsAndItsTimeMovesOnlyWithARedraw) {
    // No end date and a start 100 seconds before the clock give 1 分 40 秒. The step still counts in
    // the header.
    show({makeEvent({.seconds = -1, .state = ExecutionEventState::running})}, true);
    EXPECT_TRUE(harness.find(byText("1 分 40 秒")).isPresent());
    EXPECT_TRUE(harness.find(byText("1 步")).isPresent());
    // A card that refreshed itself would now read 130 seconds, 2 分 10 秒. The old text must still
    // stand, because nothing asked for a redraw.
    harness.advance(30);
    EXPECT_TRUE(harness.find(byText("1 分 40 秒")).isPresent()) << "the card keeps no timer";
}

}  // namespace
}  // namespace vorli::test
