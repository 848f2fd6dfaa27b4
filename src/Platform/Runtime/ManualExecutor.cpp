/*
 * A locked first-in, first-out queue: post() appends at the back, and both pumping methods come
 * down to runOne(), which takes from the front.
 */
#include "Platform/Runtime/ManualExecutor.h"

#include <utility>

namespace vorli::platform::runtime {

void ManualExecutor::post(std::function<void()> work) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
}

bool ManualExecutor::runOne() {
    std::function<void()> work;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        // Moved out and popped under one lock, so two threads that pump at once cannot take the
        // same item.
        work = std::move(queue_.front());
        queue_.pop_front();
    }
    // Outside the lock: the work usually posts more work to this executor.
    work();
    return true;
}

std::size_t ManualExecutor::runUntilIdle() {
    std::size_t count = 0;
    while (runOne()) ++count;
    return count;
}

std::size_t ManualExecutor::pending() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

}  // namespace vorli::platform::runtime
