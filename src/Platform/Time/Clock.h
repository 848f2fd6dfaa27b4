#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

// Time as the app sees it.
namespace vorli::platform::time {

class Clock {
public:
    using TimerId = std::uint64_t;

    virtual ~Clock() = default;
    // Seconds since 1970-01-01T00:00:00Z, with fraction.
    virtual double now() const = 0;

    // Calls fire once when this clock reaches the deadline (seconds since 1970), on a thread of
    // the clock's choosing and never under a lock of the clock's own. A deadline already reached
    // may fire inside this call. The default follows the system time on a shared timer thread;
    // a clock that moves otherwise overrides both operations.
    virtual TimerId scheduleTimer(double deadline, std::function<void()> fire);
    // Withdraws a timer that has not fired yet; false if it has fired or was withdrawn.
    virtual bool cancelTimer(TimerId id);
};

class SystemClock : public Clock {
public:
    double now() const override;
};

// A clock that moves only when told to.
class ManualClock : public Clock {
public:
    explicit ManualClock(double start = 0) : now_(start) {}
    double now() const override;
    // Both move the time and then fire the timers now due, earliest deadline first (equal
    // deadlines in the order they were scheduled), on the calling thread.
    void set(double seconds);
    void advance(double seconds);

    // A timer whose deadline has been reached fires inside scheduleTimer.
    TimerId scheduleTimer(double deadline, std::function<void()> fire) override;
    bool cancelTimer(TimerId id) override;
    std::size_t pendingTimers() const;

private:
    void fireDue();

    mutable std::mutex mutex_;
    double now_;
    TimerId nextTimer_ = 1;
    std::map<std::pair<double, TimerId>, std::function<void()>> timers_;
};

// The process-wide clock: the system clock until a test installs another.
const Clock& shared();
// Installs a clock for the whole process (tests); nullptr restores the system clock.
// The clock is kept alive until the next install, which must not race with readers of
// shared(): install before starting any work that reads the time.
void install(std::shared_ptr<Clock> clock);
// The process-wide clock as a pointer, for those that keep it past the call (timers to cancel).
std::shared_ptr<Clock> sharedClock();

// Whole seconds since 1970 of the shared clock (fraction dropped).
std::int64_t nowSeconds();

// The calendar day of an instant, "yyyy-MM-dd", in the Gregorian calendar, the locale
// "en_US_POSIX" and the given time zone (the history's is "Asia/Singapore"). An unknown
// zone name is read by ICU as "Etc/Unknown", which keeps GMT.
std::string localDay(std::int64_t secondsSince1970, const std::string& timeZone = "Asia/Singapore");

}  // namespace vorli::platform::time
