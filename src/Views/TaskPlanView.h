#pragma once

#include "Models/InternalTaskPlan.h"
#include "Platform/UI/View.h"

namespace vorli {

// The card that shows the engine's reading of a request: its domain, the request as typed, one
// row per requirement with whether the request stated it, what can be said about prices, and
// why a hand-off is or is not offered. It only shows what it was given.
class TaskPlanView {
public:
    explicit TaskPlanView(InternalTaskPlan plan) : plan_(std::move(plan)) {}

    const InternalTaskPlan& plan() const noexcept { return plan_; }

    platform::ui::Node body(platform::ui::ViewContext& context) const;

private:
    static platform::ui::Node header(const InternalTaskPlan& plan);
    static platform::ui::Node requirementRow(const TaskRequirement& requirement);

    InternalTaskPlan plan_;
};

}  // namespace vorli
