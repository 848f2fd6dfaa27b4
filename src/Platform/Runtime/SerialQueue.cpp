#include "Platform/Runtime/SerialQueue.h"

#include <deque>
#include <mutex>
#include <utility>

#include "Platform/Runtime/Offload.h"

namespace vorli::platform::runtime {

struct SerialQueue::State {
    explicit State(std::string label) : label(std::move(label)) {}

    const std::string label;
    std::mutex mutex;
    std::deque<std::function<void()>> items;
    // Set while a drain is handed to the workers; at most one drain exists per queue, which is
    // what keeps the items from running side by side.
    bool draining = false;
};

namespace {

thread_local const SerialQueue::State* currentQueue = nullptr;

void drain(const std::shared_ptr<SerialQueue::State>& state) {
    const SerialQueue::State* outer = currentQueue;
    currentQueue = state.get();
    for (;;) {
        std::function<void()> work;
        {
            std::lock_guard lock(state->mutex);
            if (state->items.empty()) {
                state->draining = false;
                break;
            }
            work = std::move(state->items.front());
            state->items.pop_front();
        }
        try {
            work();
        } catch (...) {
            // The item's own failure; the items behind it still run.
        }
    }
    currentQueue = outer;
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>(std::move(label))) {}

void SerialQueue::post(std::function<void()> work) {
    bool startDrain = false;
    {
        std::lock_guard lock(state_->mutex);
        state_->items.push_back(std::move(work));
        startDrain = !std::exchange(state_->draining, true);
    }
    if (startDrain) detail::runOnWorker([state = state_] { drain(state); });
}

const std::string& SerialQueue::label() const { return state_->label; }

bool SerialQueue::isCurrent() const { return currentQueue == state_.get(); }

std::string SerialQueue::currentLabel() { return currentQueue ? currentQueue->label : std::string(); }

}  // namespace vorli::platform::runtime
