#pragma once

#include <atomic>
#include <coroutine>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "Platform/Runtime/CancellationToken.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Time/Clock.h"

namespace vorli::platform::runtime {

namespace detail {

// What the clock's timer and the token's callback share with a sleeping task. They hold it
// weakly: once the task has resumed and the awaiter is gone, a late timer does nothing.
struct SleepState {
    SleepState(Executor& executor, std::coroutine_handle<> sleeper) : executor(executor), sleeper(sleeper) {}

    // The first of the timer and the cancellation wins; the other finds the task already woken.
    void wake(bool byCancellation) {
        if (woken.exchange(true)) return;
        cancelled = byCancellation;
        executor.post([sleeper = sleeper] { sleeper.resume(); });
    }

    Executor& executor;
    std::coroutine_handle<> sleeper;
    std::atomic<bool> woken{false};
    bool cancelled = false;  // written before the resumption is posted, read after it ran

    std::mutex mutex;  // guards what follows against a resumption on another thread
    std::shared_ptr<time::Clock> clock;
    std::optional<time::Clock::TimerId> timer;
    std::optional<CancellationRegistration> registration;
};

class SleepAwaiter {
public:
    // A null clock is the process-wide one, looked up when the task goes to sleep.
    SleepAwaiter(std::shared_ptr<time::Clock> clock, double seconds, CancellationToken token)
        : clock_(std::move(clock)), seconds_(seconds), token_(std::move(token)) {}

    // A task whose token is already cancelled does not sleep at all.
    bool await_ready() const { return token_.isCancellationRequested(); }

    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> sleeper) {
        Executor* executor = sleeper.promise().executor();
        if (!executor) throw std::logic_error("sleep awaited outside a started task");
        state_ = std::make_shared<SleepState>(*executor, sleeper);
        arm(state_, clock_ ? clock_ : time::sharedClock(), seconds_, token_);
    }

    void await_resume();

private:
    static void arm(const std::shared_ptr<SleepState>& state, std::shared_ptr<time::Clock> clock, double seconds,
                    const CancellationToken& token);

    std::shared_ptr<time::Clock> clock_;
    double seconds_;
    CancellationToken token_;
    std::shared_ptr<SleepState> state_;
};

}  // namespace detail

// Suspends the task for the given seconds of the process-wide clock: a timer on that clock
// posts the task's resumption to its executor when due. Cancelling the token wakes the task at
// once (still through its executor) with a CancellationError thrown from this co_await; so does
// a token cancelled before the call, without sleeping. A zero or negative time still suspends
// until the next turn of the executor.
inline detail::SleepAwaiter sleep(double seconds, CancellationToken token = {}) {
    return detail::SleepAwaiter(nullptr, seconds, std::move(token));
}

// The same on another clock (time::continuousClock() for a wait that must not follow changes
// of the wall time).
inline detail::SleepAwaiter sleep(std::shared_ptr<time::Clock> clock, double seconds, CancellationToken token = {}) {
    return detail::SleepAwaiter(std::move(clock), seconds, std::move(token));
}

}  // namespace vorli::platform::runtime
