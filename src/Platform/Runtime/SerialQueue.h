#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Platform/Runtime/Executor.h"

namespace vorli::platform::runtime {

// A labelled queue whose work runs one item at a time, in the order it was posted, on the
// shared worker threads (never inside post()). Queued work keeps the queue's state alive:
// dropping the queue neither cancels nor waits for what is already queued, which still runs.
// A work item that throws loses only itself.
class SerialQueue : public Executor {
public:
    explicit SerialQueue(std::string label);
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    void post(std::function<void()> work) override;

    const std::string& label() const;
    // True while the calling thread runs an item of this queue.
    bool isCurrent() const;
    // The label of the queue whose item the calling thread is running; empty outside one.
    static std::string currentLabel();

    struct State;  // shared with the drain that runs the items

private:
    std::shared_ptr<State> state_;
};

}  // namespace vorli::platform::runtime
