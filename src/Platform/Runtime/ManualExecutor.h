#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "Platform/Runtime/Executor.h"

namespace vorli::platform::runtime {

// An executor that runs nothing until the test pumps it, so that an interleaving can be
// replayed one step at a time. Work may be posted from any thread; it runs on the thread that
// pumps. Work still queued when the executor is destroyed is dropped without running.
class ManualExecutor : public Executor {
public:
    void post(std::function<void()> work) override;

    // Runs the oldest queued work; false when there was none.
    bool runOne();
    // Runs queued work, including work posted meanwhile, until the queue is empty; returns how
    // many items ran.
    std::size_t runUntilIdle();
    std::size_t pending() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
};

}  // namespace vorli::platform::runtime
