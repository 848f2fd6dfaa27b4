#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/Time/Clock.h"

namespace vorli::platform::time {

// Takes the timer out of a deadline-ordered table. Its callback moves to `withdrawn`, which
// the caller declares before taking its lock, so that the callback is destroyed only after
// the lock is released.
template <class Timers>
bool withdraw(Timers& timers, Clock::TimerId id, std::function<void()>& withdrawn) {
    for (auto it = timers.begin(); it != timers.end(); ++it) {
        if (it->first.second == id) {
            withdrawn = std::move(it->second);
            timers.erase(it);
            return true;
        }
    }
    return false;
}

// One thread that sleeps until the earliest deadline of a clock, read through `now`. The
// deadline is compared with `now` again on every wake, and no wait lasts longer than
// `longestWait` seconds, so that a clock that can jump (the system time) is followed.
class TimerThread {
public:
    TimerThread(double (*now)(), double longestWait) : now_(now), longestWait_(longestWait) {}

    ~TimerThread() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }

    TimerThread(const TimerThread&) = delete;
    TimerThread& operator=(const TimerThread&) = delete;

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
        std::function<void()> withdrawn;
        std::lock_guard lock(mutex_);
        return withdraw(timers_, id, withdrawn);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (timers_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const double wait = timers_.begin()->first.first - now_();
            if (wait > 0) {
                // Woken early by a new timer or by stopping.
                wake_.wait_for(lock, std::chrono::duration<double>(wait < longestWait_ ? wait : longestWait_));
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

    double (*const now_)();
    const double longestWait_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<std::pair<double, Clock::TimerId>, std::function<void()>> timers_;
    Clock::TimerId nextId_ = 1;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace vorli::platform::time
