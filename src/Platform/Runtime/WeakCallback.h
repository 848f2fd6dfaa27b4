#pragma once

#include <functional>
#include <memory>
#include <utility>

// Long-lived tasks and callbacks that an SDK or a timer keeps must not keep their store alive.
// A callback holds the store through weakly(); a long-lived task takes a std::weak_ptr to the
// store as a parameter and locks it again after every co_await, doing nothing once it is gone:
//
//     Task<void> expiryTimer(std::weak_ptr<Store> weakStore, double seconds, CancellationToken token) {
//         co_await sleep(seconds, token);
//         if (auto store = weakStore.lock()) co_await store->validateSession();
//     }
namespace vorli::platform::runtime {

// Wraps f so that calling the wrapper calls f(owner, arguments...) with a strong reference
// held for the call, and does nothing once the owner is gone.
template <typename T, typename F>
auto weakly(std::weak_ptr<T> owner, F f) {
    return [owner = std::move(owner), f = std::move(f)](auto&&... arguments) mutable {
        if (auto strong = owner.lock()) std::invoke(f, *strong, std::forward<decltype(arguments)>(arguments)...);
    };
}

}  // namespace vorli::platform::runtime
