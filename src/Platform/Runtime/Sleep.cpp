#include "Platform/Runtime/Sleep.h"

#include <utility>

namespace vorli::platform::runtime::detail {

void SleepAwaiter::arm(const std::shared_ptr<SleepState>& state, std::shared_ptr<time::Clock> clock, double seconds,
                       const CancellationToken& token) {
    std::weak_ptr<SleepState> weak = state;
    std::lock_guard lock(state->mutex);
    // Cancellation first: a token cancelled meanwhile wakes the task here, and no timer is set.
    state->registration.emplace(token, [weak] {
        if (auto alive = weak.lock()) alive->wake(true);
    });
    if (state->woken) return;
    state->clock = std::move(clock);
    state->timer = state->clock->scheduleTimer(state->clock->now() + seconds, [weak] {
        if (auto alive = weak.lock()) alive->wake(false);
    });
}

void SleepAwaiter::await_resume() {
    if (!state_) throw CancellationError();  // cancelled before it could sleep
    bool cancelled;
    {
        std::lock_guard lock(state_->mutex);
        // A cancelled sleep must not leave its timer with the clock until the deadline.
        if (state_->timer) state_->clock->cancelTimer(*state_->timer);
        state_->timer.reset();
        state_->registration.reset();
        cancelled = state_->cancelled;
    }
    state_.reset();
    if (cancelled) throw CancellationError();
}

}  // namespace vorli::platform::runtime::detail
