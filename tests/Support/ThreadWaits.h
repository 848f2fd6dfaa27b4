#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>

namespace vorli::test {

// Whether a thread of this process is asleep in the kernel waiting for the mutex, as the kernel
// reports it (the thread's current system call is a futex wait on the mutex's own word). Lets a
// test see that another thread waits for a lock the test holds instead of guessing how long
// that takes. `thread` is the thread's id (gettid()).
bool isWaitingFor(pid_t thread, std::recursive_mutex& mutex);

// Polls until the thread (its id once it has started, 0 before) is seen waiting for the mutex or
// `over` holds (the thread went on without waiting), at most until the deadline, which only
// bounds a broken test; true when the thread was seen waiting.
bool waitUntilWaitingFor(const std::atomic<pid_t>& thread, std::recursive_mutex& mutex, const std::function<bool()>& over,
                         std::chrono::seconds deadline = std::chrono::seconds(60));

}  // namespace vorli::test
