#include "Platform/Time/ContinuousClock.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace vorli::platform::time {

namespace {

using Steady = std::chrono::steady_clock;

double steadySeconds(Steady::time_point at) { return std::chrono::duration<double>(at.time_since_epoch()).count(); }

Steady::time_point steadyPoint(double seconds) {
    return Steady::time_point(std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds)));
}

// One thread that sleeps until the earliest deadline of the steady clock.
class SteadyTimers {
public:
    ~SteadyTimers() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    Clock::TimerId schedule(double deadline, std::function<void()> fire) {
        Clock::TimerId id;
        {
            std::lock_guard lock(mutex_);
            id = nextId_++;
            timers_.emplace(std::make_pair(deadline, id), std::move(fire));
            if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        }
        wake_.notify_all();
        return id;
    }

    bool cancel(Clock::TimerId id) {
        // Destroyed after the lock is released: a callback may hold what takes other locks.
        std::function<void()> withdrawn;
        std::lock_guard lock(mutex_);
        for (auto it = timers_.begin(); it != timers_.end(); ++it) {
            if (it->first.second == id) {
                withdrawn = std::move(it->second);
                timers_.erase(it);
                return true;
            }
        }
        return false;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (timers_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const double deadline = timers_.begin()->first.first;
            if (steadySeconds(Steady::now()) < deadline) {
                // Woken early by a new timer or by stopping.
                wake_.wait_until(lock, steadyPoint(deadline));
                continue;
            }
            auto fire = std::move(timers_.begin()->second);
            timers_.erase(timers_.begin());
            lock.unlock();
            fire();
            fire = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<double, Clock::TimerId>, std::function<void()>> timers_;
    Clock::TimerId nextId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

SteadyTimers& steadyTimers() {
    static SteadyTimers timers;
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

double MonotonicClock::now() const { return steadySeconds(Steady::now()); }

Clock::TimerId MonotonicClock::scheduleTimer(double deadline, std::function<void()> fire) {
    return steadyTimers().schedule(deadline, std::move(fire));
}

bool MonotonicClock::cancelTimer(TimerId id) { return steadyTimers().cancel(id); }

std::shared_ptr<Clock> continuousClock() {
    std::lock_guard lock(continuousMutex());
    if (const auto& clock = installedContinuous()) return clock;
    static const auto monotonic = std::make_shared<MonotonicClock>();
    return monotonic;
}

void installContinuousClock(std::shared_ptr<Clock> clock) {
    std::lock_guard lock(continuousMutex());
    installedContinuous() = std::move(clock);
}

}  // namespace vorli::platform::time
