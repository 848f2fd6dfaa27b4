#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "Support/Patience.h"

namespace vorli::test {

// Runs `call` on a thread of its own and waits for it until the deadline, for a call that might
// block for good (an open() of a FIFO waits for a writer). True when it returned in time. One
// still running then is let go by `unblock`, run again and again until the call returns (for the
// FIFO: a writer that comes and goes), so that a hang fails the test instead of holding up the
// run. `call` catches what it expects; anything else it throws fails the test.
inline bool returnsWithin(std::chrono::milliseconds deadline, const std::function<void()>& call,
                          const std::function<void()>& unblock) {
    std::promise<void> returned;
    std::future<void> done = returned.get_future();
    std::thread worker([&] {
        try {
            call();
        } catch (const std::exception& error) {
            ADD_FAILURE() << "unexpected exception: " << error.what();
        } catch (...) {
            ADD_FAILURE() << "unexpected exception";
        }
        returned.set_value();
    });
    const bool inTime = done.wait_for(patient(deadline)) == std::future_status::ready;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) unblock();
    worker.join();
    return inTime;
}

// What lets a call go that waits in an open() of the FIFO at `path`: a writer that comes and goes.
inline std::function<void()> writerComingAndGoing(const std::filesystem::path& path) {
    return [path] {
        const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    };
}

}  // namespace vorli::test
