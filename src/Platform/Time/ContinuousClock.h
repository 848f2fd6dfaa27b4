#pragma once

#include <functional>
#include <memory>

#include "Platform/Time/Clock.h"

namespace vorli::platform::time {

// Time that moves forward at a steady rate and never jumps with the wall time, for waits that
// must last exactly as long as they say. Its seconds count from an arbitrary start, not from
// 1970: they measure intervals and are never shown or stored as a date.
class MonotonicClock final : public Clock {
public:
    double now() const override;
    // Deadlines are in this clock's own seconds. Timers fire on one shared timer thread.
    TimerId scheduleTimer(double deadline, std::function<void()> fire) override;
    bool cancelTimer(TimerId id) override;
};

// The process-wide continuous clock: a MonotonicClock until a test installs another (usually
// the manual clock that it also installs as the shared clock, so that waits and the dates of
// what follows them move together).
std::shared_ptr<Clock> continuousClock();
// The clock is kept alive until the next install; install before starting any work that
// waits on it.
void installContinuousClock(std::shared_ptr<Clock> clock);

}  // namespace vorli::platform::time
