/*
 * Turns a list of execution events and a running flag into one card. body stacks the header, then
 * either a note or the event rows, then the waiting line, and passes them to assistantCard. Each
 * row comes from eventRow, which formats the event's texts and asks iconName and color for the
 * look of its state. Nothing here changes an event or keeps state between drawings.
 */
#include "Views/ExecutionTimelineView.h"

#include "Views/AssistantCard.h"

namespace vorli {

namespace ui = platform::ui;
using ui::Color;
using ui::Node;
using ui::TextStyle;

namespace {

constexpr double kCardSpacing = 14;
// The gap between a row's icon and its text column; kRowLineSpacing is the smaller gap between the
// lines inside that column.
constexpr double kRowSpacing = 12;
constexpr double kRowLineSpacing = 5;
constexpr double kIconSize = 28;
constexpr double kWaitingSpacing = 10;
constexpr double kMinimumRowHeight = 44;

// Between the parts of an actor or interaction line: a blank, the middle dot, a blank.
constexpr const char* kSeparator = " · ";

}  // namespace

Node ExecutionTimelineView::body(ui::ViewContext&) const {
    // The count takes in events of every state: two succeeded steps and one still running give "3
    // 步".
    ui::Nodes elements{
        ui::HStack({
            ui::Text("操作轨迹").font(TextStyle::headline),
            ui::Spacer(),
            ui::Text(std::to_string(events_.size()) + " 步")
                .font(TextStyle::subheadline)
                .monospacedDigit()
                .foregroundStyle(Color::secondary()),
        }),
    };
    if (events_.empty()) {
        elements.push_back(ui::Text("开始任务后，这里会显示 VORLI正在调用什么能力、得到什么结果，以及每一步停留多久。")
                               .font(TextStyle::body)
                               .foregroundStyle(Color::secondary()));
    } else {
        // Rows are told apart by event id, not by position, so the ids within one list must be
        // unique.
        elements.push_back(ui::ForEach(events_, [](const ExecutionEvent& event) { return event.id().uuidString(); },
                                       [](const ExecutionEvent& event) { return eventRow(event); }));
    }
    // Depends on the flag alone, not on the list or the state of its last event. A run that has no
    // events yet therefore shows the note and this line together.
    elements.push_back(ui::when(isRunning_, [] {
        return ui::HStack(ui::VerticalAlignment::center, kWaitingSpacing,
                          {ui::ProgressView(), ui::Text("等待下一步平台响应").foregroundStyle(Color::secondary())})
            .frame({.minHeight = kMinimumRowHeight});
    }));
    return assistantCard(kCardSpacing, std::move(elements));
}

Node ExecutionTimelineView::eventRow(const ExecutionEvent& event) {
    // Read once and used for both the visible text and the spoken label; two reads of a running
    // step could give different times.
    const std::string duration = event.durationText();
    std::string actorLine(rawValue(event.actor()));
    // The separator is added together with the provider, so a line without one has no trailing
    // dot: actor "A" with provider "P" gives "A · P", without it just "A".
    if (event.provider()) actorLine += kSeparator + *event.provider();
    const std::string interaction(rawValue(event.interaction()));

    ui::Nodes lines{
        ui::HStack(ui::VerticalAlignment::firstTextBaseline, std::nullopt,
                   {
                       ui::Text(event.action()).font(TextStyle::body).fontWeight(ui::FontWeight::semibold),
                       ui::Spacer(),
                       ui::Text(duration).font(TextStyle::caption).monospacedDigit().foregroundStyle(Color::secondary()),
                   }),
        ui::Text(actorLine).font(TextStyle::caption).foregroundStyle(Color::secondary()),
        ui::Text(interaction + kSeparator + event.target()).font(TextStyle::caption).foregroundStyle(Color::secondary()),
        ui::Text(event.detail()).font(TextStyle::subheadline),
        ui::when(event.handoffReason.has_value(), [&] {
            // The dereference relies on the condition above: this builder may run only when a
            // reason is present.
            return ui::Text(*event.handoffReason).font(TextStyle::footnote).foregroundStyle(Color::orange());
        }),
    };

    // What is read for the row; the actor, provider, detail and reason are not part of it.
    const std::string label = interaction + "，目标" + event.target() + "，" + event.action() + "，" +
                              std::string(rawValue(event.state)) + "，耗时" + duration;
    // The row is read as one element with the label built above. The icon is hidden from
    // accessibility because the label already speaks the state, which sighted users see only as
    // icon and colour.
    return ui::HStack(ui::VerticalAlignment::top, kRowSpacing,
                      {
                          ui::Image(iconName(event.state))
                              .foregroundStyle(color(event.state))
                              .frame({.width = kIconSize, .height = kIconSize})
                              .accessibilityHidden(true),
                          ui::VStack(ui::HorizontalAlignment::leading, kRowLineSpacing, std::move(lines)),
                      })
        .accessibilityCombine()
        .accessibilityLabel(label);
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a state is added. color needs the same new case.
const char* ExecutionTimelineView::iconName(ExecutionEventState state) {
    switch (state) {
        case ExecutionEventState::running:
            return "clock";
        case ExecutionEventState::succeeded:
            return "checkmark.circle.fill";
        case ExecutionEventState::waitingForUser:
            return "person.crop.circle.badge.exclamationmark";
        case ExecutionEventState::failed:
            return "xmark.octagon.fill";
        case ExecutionEventState::skipped:
            return "forward.end.circle";
    }
    // A value outside the listed states gets the clock here and the secondary colour from color, a
    // pair that none of the listed states uses.
    return "clock";
}

Color ExecutionTimelineView::color(ExecutionEventState state) {
    switch (state) {
        case ExecutionEventState::running:
            return Color::blue();
        case ExecutionEventState::succeeded:
            return Color::green();
        case ExecutionEventState::waitingForUser:
            return Color::orange();
        case ExecutionEventState::failed:
            return Color::red();
        case ExecutionEventState::skipped:
            return Color::secondary();
    }
    return Color::secondary();
}

}  // namespace vorli
