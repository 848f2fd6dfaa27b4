#pragma once

#include <memory>
#include <string_view>

#include "Platform/UI/View.h"

namespace vorli {

class ExecutionStore;

// The native assistant's one screen: a status card, the task card with the request field and
// the start button, then the cards of the current run (plan, timeline, draft, hand-off) and the
// error that stopped it. Every value comes from the ExecutionStore in the view environment,
// which whoever shows the screen must inject; the screen writes only the store's taskText and
// calls only startTask().
class AssistantHomeView {
public:
    AssistantHomeView() = default;

    platform::ui::Node body(platform::ui::ViewContext& context) const;

private:
    // Whether the start button takes a tap: never while a run goes on; otherwise when the text
    // holds anything but white space and line breaks. The store gets the text as typed.
    static bool canStart(bool isRunning, std::string_view taskText);
    static platform::ui::Node statusHeader(const ExecutionStore& store);
    static platform::ui::Node taskComposer(const std::shared_ptr<ExecutionStore>& store);
    static platform::ui::Node startButton(const std::shared_ptr<ExecutionStore>& store);
};

}  // namespace vorli
