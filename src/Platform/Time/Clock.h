#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

// Time as the app sees it.
namespace vorli::platform::time {

class Clock {
public:
    virtual ~Clock() = default;
    // Seconds since 1970-01-01T00:00:00Z, with fraction.
    virtual double now() const = 0;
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
    void set(double seconds);
    void advance(double seconds);

private:
    mutable std::mutex mutex_;
    double now_;
};

// The process-wide clock: the system clock until a test installs another.
const Clock& shared();
// Installs a clock for the whole process (tests); nullptr restores the system clock.
// The clock is kept alive until the next install, which must not race with readers of
// shared(): install before starting any work that reads the time.
void install(std::shared_ptr<Clock> clock);

// Whole seconds since 1970 of the shared clock (fraction dropped).
std::int64_t nowSeconds();

// The calendar day of an instant, "yyyy-MM-dd", in the Gregorian calendar, the locale
// "en_US_POSIX" and the given time zone (the history's is "Asia/Singapore"). An unknown
// zone name is read by ICU as "Etc/Unknown", which keeps GMT.
std::string localDay(std::int64_t secondsSince1970, const std::string& timeZone = "Asia/Singapore");

}  // namespace vorli::platform::time
