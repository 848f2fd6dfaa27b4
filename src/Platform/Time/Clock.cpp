#include "Platform/Time/Clock.h"

#include "Platform/Time/TimerThread.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <stdexcept>
#include <thread>
#include <vector>

#include <unicode/gregocal.h>
#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

namespace vorli::platform::time {

namespace {

double systemNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

double SystemClock::now() const { return systemNow(); }

double ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

void ManualClock::set(double seconds) {
    {
        std::lock_guard lock(mutex_);
        now_ = seconds;
    }
    fireDue();
}

void ManualClock::advance(double seconds) {
    {
        std::lock_guard lock(mutex_);
        now_ += seconds;
    }
    fireDue();
}

Clock::TimerId ManualClock::scheduleTimer(double deadline, std::function<void()> fire) {
    TimerId id;
    {
        std::lock_guard lock(mutex_);
        id = nextTimer_++;
        timers_.emplace(std::make_pair(deadline, id), std::move(fire));
    }
    fireDue();
    return id;
}

bool ManualClock::cancelTimer(TimerId id) {
    std::function<void()> withdrawn;
    std::lock_guard lock(mutex_);
    return withdraw(timers_, id, withdrawn);
}

std::size_t ManualClock::pendingTimers() const {
    std::lock_guard lock(mutex_);
    return timers_.size();
}

void ManualClock::fireDue() {
    // One at a time and outside the lock: a timer may schedule or cancel others.
    for (;;) {
        std::function<void()> fire;
        {
            std::lock_guard lock(mutex_);
            if (timers_.empty() || timers_.begin()->first.first > now_) return;
            fire = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
        }
        fire();
    }
}

namespace {

// The system time's timers. A wait lasts at most a minute, so that a jump of the system time
// is noticed.
TimerThread& systemTimers() {
    static TimerThread timers(&systemNow, 60.0);
    return timers;
}

}  // namespace

Clock::TimerId Clock::scheduleTimer(double deadline, std::function<void()> fire) {
    return systemTimers().schedule(deadline, std::move(fire));
}

bool Clock::cancelTimer(TimerId id) { return systemTimers().cancel(id); }

namespace {

std::mutex& sharedMutex() {
    static std::mutex mutex;
    return mutex;
}

// Kept here so that the reference shared() hands out stays valid until the next install.
std::shared_ptr<Clock>& installedClock() {
    static std::shared_ptr<Clock> clock;
    return clock;
}

SystemClock& systemClock() {
    static SystemClock clock;
    return clock;
}

// The formatter for one zone, rebuilt only when a thread asks for another zone; ICU
// formatters are not safe to share between threads.
class DayFormatter {
public:
    std::string format(std::int64_t seconds, const std::string& timeZone) {
        if (!formatter_ || timeZone != zone_) rebuild(timeZone);
        icu::UnicodeString formatted;
        formatter_->format(static_cast<UDate>(seconds) * 1000.0, formatted);
        std::string out;
        formatted.toUTF8String(out);
        return out;
    }

private:
    void rebuild(const std::string& timeZone) {
        formatter_.reset();
        const icu::Locale posix("en_US_POSIX");
        UErrorCode status = U_ZERO_ERROR;
        auto formatter = std::make_unique<icu::SimpleDateFormat>(icu::UnicodeString("yyyy-MM-dd", -1, US_INV),
                                                                 posix, status);
        check(status);
        // An unknown zone name gives ICU's "Etc/Unknown", which behaves as GMT.
        icu::TimeZone* zone = icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(icu::StringPiece(timeZone)));
        if (!zone) check(U_MEMORY_ALLOCATION_ERROR);
        // The calendar adopts the zone, and the formatter the calendar.
        auto calendar = std::make_unique<icu::GregorianCalendar>(zone, posix, status);
        check(status);
        formatter->adoptCalendar(calendar.release());
        formatter_ = std::move(formatter);
        zone_ = timeZone;
    }

    static void check(UErrorCode status) {
        if (U_FAILURE(status)) {
            throw std::runtime_error(std::string("cannot create a date formatter: ") + u_errorName(status));
        }
    }

    std::unique_ptr<icu::SimpleDateFormat> formatter_;
    std::string zone_;
};

}  // namespace

const Clock& shared() {
    std::lock_guard lock(sharedMutex());
    if (const auto& clock = installedClock()) return *clock;
    return systemClock();
}

void install(std::shared_ptr<Clock> clock) {
    // Swapping the clock while another thread still reads the old one is not supported;
    // tests install their clock before starting any work.
    std::lock_guard lock(sharedMutex());
    installedClock() = std::move(clock);
}

std::shared_ptr<Clock> sharedClock() {
    std::lock_guard lock(sharedMutex());
    if (const auto& clock = installedClock()) return clock;
    // Not owned: the system clock lives as long as the process.
    return std::shared_ptr<Clock>(std::shared_ptr<Clock>(), &systemClock());
}

std::int64_t nowSeconds() {
    const double now = shared().now();
    if (std::isnan(now)) return 0;
    if (now >= 0x1p63) return std::numeric_limits<std::int64_t>::max();
    if (now < -0x1p63) return std::numeric_limits<std::int64_t>::min();
    // Truncation toward zero, as an integer conversion of the platform's time interval does.
    return static_cast<std::int64_t>(now);
}

std::string localDay(std::int64_t secondsSince1970, const std::string& timeZone) {
    thread_local DayFormatter formatter;
    return formatter.format(secondsSince1970, timeZone);
}

}  // namespace vorli::platform::time
