#pragma once

#include <cstddef>
#include <exception>
#include <thread>

#include "Platform/Runtime/ManualExecutor.h"

namespace vorli::platform::runtime::testing {

// Waits, without a time bound of its own, until work from another thread has reached the
// executor. The test runner's timeout catches a post that never comes.
inline void waitForPending(const ManualExecutor& executor, std::size_t count = 1) {
    while (executor.pending() < count) std::this_thread::yield();
}

}  // namespace vorli::platform::runtime::testing
