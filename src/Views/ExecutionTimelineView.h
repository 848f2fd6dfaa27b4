#pragma once

#include <vector>

#include "Models/ExecutionEvent.h"
#include "Platform/UI/View.h"

namespace vorli {

// The card that shows a task run's timeline: how many steps there are, one row per step (what
// was done, by whom, through which interaction, with which outcome and for how long), a note
// before the first step, and a waiting row while the run goes on. It only shows what it was
// given; durations are read when it is drawn, so a running step's time moves on only with a
// redraw.
class ExecutionTimelineView {
public:
    ExecutionTimelineView(std::vector<ExecutionEvent> events, bool isRunning)
        : events_(std::move(events)), isRunning_(isRunning) {}

    platform::ui::Node body(platform::ui::ViewContext& context) const;

private:
    static platform::ui::Node eventRow(const ExecutionEvent& event);
    static const char* iconName(ExecutionEventState state);
    static platform::ui::Color color(ExecutionEventState state);

    std::vector<ExecutionEvent> events_;
    bool isRunning_;
};

}  // namespace vorli
