#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "Models/ExecutionEvent.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Time/Clock.h"

namespace vorli::testing {

// Collects what a producer reports, in the order it reports it.
struct RecordedEvents {
    std::shared_ptr<std::vector<ExecutionEvent>> events = std::make_shared<std::vector<ExecutionEvent>>();

    ExecutionEventEmitter emitter() const {
        return [events = events](ExecutionEvent event) -> platform::runtime::Task<void> {
            events->push_back(std::move(event));
            co_return;
        };
    }
};

// Runs a task on a manual executor until nothing is left to do, and hands back its result or
// rethrows what it ended with. Fails the test (through the optional) if it never finished.
template <typename T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
    bool finished = false;
};

template <typename T>
Outcome<T> runToEnd(platform::runtime::Task<T> task) {
    platform::runtime::ManualExecutor executor;
    auto outcome = std::make_shared<Outcome<T>>();
    platform::runtime::spawn(
        executor, [](platform::runtime::Task<T> task, std::shared_ptr<Outcome<T>> outcome) -> platform::runtime::Task<void> {
            try {
                outcome->value.emplace(co_await std::move(task));
            } catch (...) {
                outcome->error = std::current_exception();
            }
            outcome->finished = true;
        }(std::move(task), outcome));
    executor.runUntilIdle();
    return std::move(*outcome);
}

// A clock that moves one second forward every time it is read, so that each reading of the
// time can be told from the others.
class SteppingClock : public platform::time::Clock {
public:
    explicit SteppingClock(double start) : next_(start) {}
    double now() const override { return next_.fetch_add(1); }

private:
    mutable std::atomic<double> next_;
};

// Installs a clock for the length of a scope.
struct InstalledClock {
    explicit InstalledClock(std::shared_ptr<platform::time::Clock> clock) { platform::time::install(std::move(clock)); }
    ~InstalledClock() { platform::time::install(nullptr); }
    InstalledClock(const InstalledClock&) = delete;
    InstalledClock& operator=(const InstalledClock&) = delete;
};

// Holds whoever awaits it until the test lets it go.
struct Gate {
    std::coroutine_handle<> waiting;

    auto wait() {
        struct Awaiter {
            Gate& gate;
            bool await_ready() const noexcept { return false; }
            void await_suspend(std::coroutine_handle<> handle) noexcept { gate.waiting = handle; }
            void await_resume() const noexcept {}
        };
        return Awaiter{*this};
    }
    void release() { std::exchange(waiting, {}).resume(); }
};

}  // namespace vorli::testing
