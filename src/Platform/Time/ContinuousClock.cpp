/*
 * Gives readings and timers on the steady clock, and holds the process-wide clock that can replace
 * it. MonotonicClock keeps no state of its own: its methods forward to one TimerThread that reads
 * the same steadyNow, so deadlines and now() share one scale. The installed clock is read and
 * replaced under one mutex.
 */
#include "Platform/Time/ContinuousClock.h"

#include <chrono>
#include <mutex>
#include <utility>

#include "Platform/Time/TimerThread.h"

namespace vorli::platform::time {

namespace {

using Steady = std::chrono::steady_clock;

double steadySeconds(Steady::time_point at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }

double steadyNow() { return steadySeconds(Steady::now()); }

// The steady clock never jumps; the hour only bounds the wait's conversion to the engine's ticks.
TimerThread& steadyTimers() {
    static TimerThread timers(&steadyNow, 3600.0);
    return timers;
}

std::mutex& continuousMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<Clock>& installedContinuous() {
    static std::shared_ptr<Clock> clock;
    return clock;
}

}  // namespace

double MonotonicClock::now() const { return steadyNow(); }

Clock::TimerId MonotonicClock::scheduleTimer(double deadline, std::function<void()> fire) {
    return steadyTimers().schedule(deadline, std::move(fire));
}

bool MonotonicClock::cancelTimer(TimerId id) { return steadyTimers().cancel(id); }

std::shared_ptr<Clock> continuousClock() {
    std::lock_guard lock(continuousMutex());
    if (const auto& clock = installedContinuous()) return clock;
    // Made once, by the first call that finds nothing installed; after nullptr is installed,
    // callers get this same object again.
    static const auto monotonic = std::make_shared<MonotonicClock>();
    return monotonic;
}

void installContinuousClock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(continuousMutex());
    installedContinuous() = std::move(clock);
}

}  // namespace vorli::platform::time
