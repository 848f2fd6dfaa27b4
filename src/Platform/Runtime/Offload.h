#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "Platform/Runtime/Executor.h"

namespace vorli::platform::runtime {

namespace detail {

// Runs a job on one of a few process-wide worker threads. Jobs still queued when the process
// exits are dropped.
void runOnWorker(std::function<void()> job);

template <typename F>
class OffloadAwaiter {
public:
    using Result = std::invoke_result_t<F&>;

    explicit OffloadAwaiter(F work) : work_(std::move(work)) {}

    // Never ready: even work that would finish at once resumes through the executor, so the
    // code after the co_await always runs on a later turn, never inside the caller's turn.
    bool await_ready() const noexcept { return false; }

    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> awaiting) {
        Executor* executor = awaiting.promise().executor();
        if (!executor) throw std::logic_error("offload awaited outside a started task");
        // Nothing of this awaiter may be touched after the job is handed over: the task can be
        // resumed, and this awaiter gone, before runOnWorker returns.
        runOnWorker([this, awaiting, executor] {
            try {
                if constexpr (std::is_void_v<Result>) {
                    work_();
                    result_.template emplace<1>();
                } else {
                    result_.template emplace<1>(work_());
                }
            } catch (...) {
                result_.template emplace<2>(std::current_exception());
            }
            executor->post([awaiting] { awaiting.resume(); });
        });
    }

    Result await_resume() {
        if (result_.index() == 2) std::rethrow_exception(std::get<2>(result_));
        if constexpr (!std::is_void_v<Result>) return std::move(std::get<1>(result_));
    }

private:
    struct Done {};
    using Stored = std::conditional_t<std::is_void_v<Result>, Done, Result>;

    F work_;
    std::variant<std::monostate, Stored, std::exception_ptr> result_;
};

}  // namespace detail

// Runs blocking work (a service call, file or keychain work) on a worker thread and resumes the
// awaiting task on its own executor with the result, or rethrows what the work threw. The
// callable and what it captures must stay valid until the co_await returns.
template <typename F>
detail::OffloadAwaiter<std::decay_t<F>> offload(F&& work) {
    return detail::OffloadAwaiter<std::decay_t<F>>(std::forward<F>(work));
}

}  // namespace vorli::platform::runtime
