/*
 * Builds the assistant screen as a node tree from the current values of the ExecutionStore. body
 * fetches the store from the view environment, lists the sections from top to bottom and wraps
 * them in a scrolling, titled navigation stack. Optional cards appear only while the store holds
 * their value. Changes go back by two routes, the text field's binding and the start button's
 * action.
 */
#include "Views/AssistantHomeView.h"

#include "Platform/Text/Text.h"
#include "Stores/ExecutionStore.h"
#include "Views/AssistantCard.h"
#include "Views/DraftReviewView.h"
#include "Views/ExecutionTimelineView.h"
#include "Views/OfficialHandoffView.h"
#include "Views/TaskPlanView.h"

namespace vorli {

namespace ui = platform::ui;
namespace text = platform::text;
using ui::Color;
using ui::Node;
using ui::TextStyle;

namespace {

constexpr double kScreenSpacing = 20;
constexpr double kScreenPadding = 20;
constexpr double kStatusSpacing = 8;
constexpr double kTaskSpacing = 12;
// Applied as a minimum, so taller content can still make the button higher.
constexpr double kMinimumButtonHeight = 44;

}  // namespace

// With no run going on, two spaces and a line break trim to nothing and give false, while a word
// between spaces gives true. The trimmed copy serves this test only.
bool AssistantHomeView::canStart(bool isRunning, std::string_view taskText) {
    if (isRunning) return false;
    return !text::trimmed(taskText, text::TrimSet::whitespacesAndNewlines).empty();
}

Node AssistantHomeView::body(ui::ViewContext& context) const {
    const auto store = context.environmentObject<ExecutionStore>();

    // The builders dereference optionals, so they rely on ui::when calling them only if its
    // condition holds. They also capture the local store by reference and so must have run before
    // body returns.
    ui::Nodes sections{
        statusHeader(*store),
        taskComposer(store),
        ui::when(store->plan().has_value(), [&] { return ui::view(TaskPlanView(*store->plan())); }),
        ui::view(ExecutionTimelineView(store->events(), store->isRunning())),
        ui::when(store->draft().has_value(), [&] { return ui::view(DraftReviewView(*store->draft())); }),
        ui::when(store->handoff().has_value(), [&] { return ui::view(OfficialHandoffView(*store->handoff())); }),
        ui::when(store->lastError().has_value(), [&] {
            // The message is the engine's own text, shown as it stands.
            return ui::ContentUnavailableView("当前步骤无法继续", "exclamationmark.shield", *store->lastError())
                .accessibilityCombine();
        }),
    };

    // The background belongs to the scroll view, outside the padded stack, so its colour also
    // fills the margins around the cards.
    return ui::NavigationStack(
        ui::ScrollView(ui::VStack(ui::HorizontalAlignment::leading, kScreenSpacing, std::move(sections))
                           .padding(kScreenPadding))
            .background(Node::BackgroundSpec{.color = Color::systemGroupedBackground(), .ignoresSafeArea = true})
            .navigationTitle("VORLI"));
}

// A plain reference is enough here, because the store is read only while the card is built.
Node AssistantHomeView::statusHeader(const ExecutionStore& store) {
    return assistantCard(
        kStatusSpacing,
        {
            ui::Text(store.isRunning() ? "正在执行" : "准备就绪").font(TextStyle::title2).bold(),
            ui::Text("苹果端在内部分析需求与授权结果；不跨 App 代操作。支付、实名和真实叫车由你确认。")
                .font(TextStyle::body)
                .foregroundStyle(Color::secondary()),
        },
        /*fillsWidth=*/true);
}

// Takes the shared pointer because the field's binding reads and writes the text after this
// function has returned.
Node AssistantHomeView::taskComposer(const std::shared_ptr<ExecutionStore>& store) {
    return assistantCard(
        kTaskSpacing,
        {
            ui::Text("任务").font(TextStyle::headline),
            // Never disabled: edits during a run change the text, not the run.
            ui::TextField("告诉 VORLI你要做什么",
                          ui::bindProperty<std::string>(store, &ExecutionStore::taskText, &ExecutionStore::setTaskText))
                .axis(ui::Axis::vertical)
                .textFieldStyle(ui::TextFieldStyle::roundedBorder)
                .lineLimit(2, 4)
                .accessibilityLabel("任务内容"),
            startButton(store),
        });
}

// The action copies the shared pointer, so the store stays alive for as long as the button can
// call it.
Node AssistantHomeView::startButton(const std::shared_ptr<ExecutionStore>& store) {
    // Read once, so that spinner, label and disabled state agree within one build.
    const bool running = store->isRunning();
    const bool enabled = canStart(running, store->taskText());
    // Whether a run starts is the store's decision; the button only asks.
    return ui::Button([store] { store->startTask(); },
                      {
                          ui::HStack({
                                         ui::when(running, [] { return ui::ProgressView().tint(Color::white()); }),
                                         ui::Text(running ? "正在分析" : "生成内部任务方案").frame({.maxWidth = ui::infinity}),
                                     })
                              .frame({.minHeight = kMinimumButtonHeight}),
                      })
        .buttonStyle(ui::ButtonStyle::borderedProminent)
        .disabled(!enabled);
}

}  // namespace vorli
