#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "Platform/Runtime/Executor.h"

// Asynchronous operations as C++20 coroutines.
//
// A Task starts only when it is awaited or spawned. Its promise holds the result or the
// exception; awaiting a task starts it inline and, when it finishes, resumes the awaiter inline
// (symmetric transfer), and an exception it ended with is rethrown from the co_await.
//
// Every running task has a current executor: spawn() gives the task its executor, and a task
// awaited by another inherits the awaiter's. Awaitables that leave the thread (offload, sleep)
// resume the task by posting to that executor, so a task started on the main actor always
// continues on the main actor.
namespace vorli::platform::runtime {

template <typename T = void>
class Task;

namespace detail {

class PromiseBase {
public:
    Executor* executor() const noexcept { return executor_; }
    void setExecutor(Executor* executor) noexcept { executor_ = executor; }
    std::coroutine_handle<> continuation() const noexcept { return continuation_; }
    void setContinuation(std::coroutine_handle<> continuation) noexcept { continuation_ = continuation; }

    std::suspend_always initial_suspend() noexcept { return {}; }

    struct FinalAwaiter {
        bool await_ready() const noexcept { return false; }
        template <typename Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> finished) noexcept {
            auto next = finished.promise().continuation();
            return next ? next : std::noop_coroutine();
        }
        void await_resume() const noexcept {}
    };
    FinalAwaiter final_suspend() noexcept { return {}; }

private:
    std::coroutine_handle<> continuation_;
    Executor* executor_ = nullptr;
};

template <typename T>
class TaskPromise : public PromiseBase {
public:
    Task<T> get_return_object() noexcept;
    void unhandled_exception() noexcept { result_.template emplace<2>(std::current_exception()); }
    template <typename U>
        requires std::is_convertible_v<U&&, T>
    void return_value(U&& value) {
        result_.template emplace<1>(std::forward<U>(value));
    }
    T takeResult() {
        if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
        if (result_.index() != 1) throw std::logic_error("task awaited without a result");
        return std::move(std::get<1>(result_));
    }

private:
    std::variant<std::monostate, T, std::exception_ptr> result_;
};

template <>
class TaskPromise<void> : public PromiseBase {
public:
    Task<void> get_return_object() noexcept;
    void unhandled_exception() noexcept { exception_ = std::current_exception(); }
    void return_void() noexcept {}
    void takeResult() {
        if (exception_) std::rethrow_exception(exception_);
    }

private:
    std::exception_ptr exception_;
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
public:
    using promise_type = detail::TaskPromise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task() noexcept = default;
    explicit Task(Handle handle) noexcept : handle_(handle) {}
    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            if (handle_) handle_.destroy();
            handle_ = std::exchange(other.handle_, {});
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() {
        if (handle_) handle_.destroy();
    }

    // False for a default-constructed or moved-from task.
    explicit operator bool() const noexcept { return static_cast<bool>(handle_); }

    // Awaited once, as an rvalue: `co_await makeTask()` or `co_await std::move(task)`.
    class Awaiter {
    public:
        explicit Awaiter(Handle child) noexcept : child_(child) {}
        bool await_ready() const noexcept { return !child_ || child_.done(); }
        template <typename Promise>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> awaiting) noexcept {
            child_.promise().setContinuation(awaiting);
            child_.promise().setExecutor(awaiting.promise().executor());
            return child_;
        }
        T await_resume() {
            if (!child_) throw std::logic_error("awaited an empty task");
            return child_.promise().takeResult();
        }

    private:
        Handle child_;
    };
    Awaiter operator co_await() && noexcept { return Awaiter(handle_); }

private:
    Handle handle_;
};

namespace detail {

template <typename T>
Task<T> TaskPromise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<TaskPromise<T>>::from_promise(*this));
}

inline Task<void> TaskPromise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<TaskPromise<void>>::from_promise(*this));
}

}  // namespace detail

// Starts a task by posting its start to an executor, which becomes its current executor, and
// keeps it alive until it finishes; nobody awaits it. The executor must outlive the task. An
// exception that escapes the task is handed to the unhandled-exception handler and otherwise
// dropped: a detached task never takes the process down. If the executor drops the start
// without running it, the task is destroyed unstarted.
void spawn(Executor& executor, Task<void> task);

// Receives exceptions that escape spawned tasks, on the thread the task ran on. The default
// drops them. Returns the previous handler; an empty function restores the default.
using UnhandledExceptionHandler = std::function<void(std::exception_ptr)>;
UnhandledExceptionHandler setUnhandledExceptionHandler(UnhandledExceptionHandler handler);

}  // namespace vorli::platform::runtime
