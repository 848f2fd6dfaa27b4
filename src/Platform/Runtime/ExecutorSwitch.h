#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/Task.h"

// Moving a task from one executor to another: the main actor hands work to the background
// and takes the result back, and a callback made for the main actor reaches it from wherever
// it is called.
namespace vorli::platform::runtime {

namespace detail {

class ResumeOnAwaiter {
public:
    explicit ResumeOnAwaiter(Executor& target) noexcept : target_(target) {}

    // Never ready, even when the task is on that executor already: the rest always runs on a
    // later turn of it.
    bool await_ready() const noexcept { return false; }

    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> task) {
        task.promise().setExecutor(&target_);
        // The task may resume on another thread before post() returns; nothing of this awaiter
        // is touched after it.
        target_.post([task] { task.resume(); });
    }

    void await_resume() const noexcept {}

private:
    Executor& target_;
};

class CurrentExecutorAwaiter {
public:
    bool await_ready() const noexcept { return false; }

    template <typename Promise>
    bool await_suspend(std::coroutine_handle<Promise> task) {
        executor_ = task.promise().executor();
        if (!executor_) throw std::logic_error("the current executor asked for outside a started task");
        return false;  // goes on at once, in the same turn
    }

    Executor& await_resume() const noexcept { return *executor_; }

private:
    Executor* executor_ = nullptr;
};

}  // namespace detail

// Continues the awaiting task on `executor`, from its next turn on; tasks it awaits from then
// on inherit that executor. The executor must outlive the task.
inline detail::ResumeOnAwaiter resumeOn(Executor& executor) noexcept { return detail::ResumeOnAwaiter(executor); }

// The executor the awaiting task runs on; does not suspend.
inline detail::CurrentExecutorAwaiter currentExecutor() noexcept { return {}; }

// Runs `work` on `executor` and hands its result, or what it threw, back to the awaiting task
// on that task's own executor. The awaiting task waits meanwhile.
template <typename T>
    requires(!std::is_void_v<T>)
Task<T> runOn(Executor& executor, Task<T> work) {
    Executor& home = co_await currentExecutor();
    co_await resumeOn(executor);
    std::optional<T> result;
    std::exception_ptr failure;
    try {
        result.emplace(co_await std::move(work));
    } catch (...) {
        failure = std::current_exception();
    }
    co_await resumeOn(home);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*result);
}

}  // namespace vorli::platform::runtime
