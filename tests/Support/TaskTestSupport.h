#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Runtime/RuntimeTestSupport.h"

namespace vorli::test {

// Runs a task on a manual executor until it finishes, pumping the executor while work from
// other threads (offloaded steps) comes back to it, and returns its result or rethrows what it
// threw. The task only ever runs on the calling thread, inside the pumping.
template <typename T>
T runToCompletion(platform::runtime::ManualExecutor& executor, platform::runtime::Task<T> task) {
    using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    std::optional<Stored> result;
    std::exception_ptr failure;
    bool finished = false;
    auto wrapper = [](platform::runtime::Task<T> inner, std::optional<Stored>& out, std::exception_ptr& error,
                      bool& done) -> platform::runtime::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await std::move(inner);
                out.emplace();
            } else {
                out.emplace(co_await std::move(inner));
            }
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    };
    platform::runtime::spawn(executor, wrapper(std::move(task), result, failure, finished));
    while (!finished) {
        platform::runtime::testing::waitForPending(executor);
        executor.runUntilIdle();
    }
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<T>) return std::move(*result);
}

}  // namespace vorli::test
