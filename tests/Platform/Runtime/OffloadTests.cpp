/*
 * Checks that offload() runs a function on a worker thread and brings its result or exception back
 * through the executor of the awaiting task. The test thread drives a ManualExecutor by hand, so a
 * task continues only when runOne() takes its resumption from the queue. waitForPending() bridges
 * the gap until the worker has posted it. Task state such as logs and counters therefore needs no
 * lock, as both halves of a task run on the test thread.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Offload.h"
#include "Platform/Runtime/Task.h"
#include "RuntimeTestSupport.h"

using namespace vorli::platform::runtime;
using vorli::platform::runtime::testing::waitForPending;

namespace {

// Filled from two threads: the worker writes workerThread, the rest is written on the executor.
// The test reads workerThread only after the resumption has been posted.
struct Observed {
    std::vector<std::string> log;
    std::thread::id workerThread;
    std::thread::id resumedOn;
    std::string outcome;
};

Task<std::string> offloadedGreeting(Observed& seen, bool fail) {
    auto value = co_await offload([&seen, fail] {
        seen.workerThread = std::this_thread::get_id();
        if (fail) throw std::runtime_error("service down");
        // A unique_ptr cannot be copied, so this compiles only if the result is moved all the way
        // from the worker to the awaiting task.
        return std::make_unique<std::string>("你好");
    });
    co_return *value;
}

// Awaited through a child task, so that the executor reaches the offload by inheritance.
Task<void> caller(Observed& seen, bool fail) {
    seen.log.push_back("before");
    try {
        seen.outcome = co_await offloadedGreeting(seen, fail);
    } catch (const std::runtime_error& error) {
        // The exception crosses two boundaries, from worker to child task and from child to this
        // one, before it is caught here.
        seen.outcome = std::string("error: ") + error.what();
    }
    seen.resumedOn = std::this_thread::get_id();
    seen.log.push_back("after");
}

}  // namespace

TEST(RuntimeOffload, RunsOnAWorkerAndResumesOnlyThroughTheCallersExecutor) {
    struct Case {
        bool fail;
        const char* outcome;
    };
    // Both outcomes share the same steps, since a failure must wait for the executor just as a
    // value does.
    for (const Case& c : {Case{false, "你好"}, Case{true, "error: service down"}}) {
        SCOPED_TRACE(c.outcome);
        ManualExecutor executor;
        Observed seen;
        spawn(executor, caller(seen, c.fail));
        ASSERT_TRUE(executor.runOne());
        EXPECT_EQ(seen.log, std::vector<std::string>{"before"});

        // The work is done, its result is there, and still nothing resumes until the executor
        // runs the posted resumption.
        waitForPending(executor);
        EXPECT_EQ(seen.log, std::vector<std::string>{"before"});
        EXPECT_TRUE(seen.outcome.empty());
        // A default id would mean that the work had not run; the next check rules out the test
        // thread.
        EXPECT_NE(seen.workerThread, std::thread::id());
        EXPECT_NE(seen.workerThread, std::this_thread::get_id());

        ASSERT_TRUE(executor.runOne());
        EXPECT_EQ(seen.log, (std::vector<std::string>{"before", "after"}));
        EXPECT_EQ(seen.outcome, c.outcome);
        EXPECT_EQ(seen.resumedOn, std::this_thread::get_id());
        EXPECT_EQ(executor.pending(), 0u);
    }
}

TEST(RuntimeOffload, WorkThatTakesNothingStillResumesOnALaterTurn) {
    ManualExecutor executor;
    std::vector<std::string> log;
    // The closure is a temporary that is gone after this statement, while the task starts only in
    // runOne(). The log is therefore a parameter kept in the coroutine frame, not a capture.
    spawn(executor, [](std::vector<std::string>& log) -> Task<void> {
        log.push_back("first task before");
        co_await offload([] {});
        log.push_back("first task after");
    }(log));
    spawn(executor, [](std::vector<std::string>& log) -> Task<void> {
        log.push_back("second task");
        co_return;
    }(log));

    ASSERT_TRUE(executor.runOne());
    waitForPending(executor, 2);  // the second start, then the first task's resumption
    // Runs the second task's start, which was queued before the resumption. The offload did not
    // let the first task continue ahead of it, even with no result to carry.
    ASSERT_TRUE(executor.runOne());
    EXPECT_EQ(log, (std::vector<std::string>{"first task before", "second task"}));
    ASSERT_TRUE(executor.runOne());
    EXPECT_EQ(log.back(), "first task after");
}

TEST(RuntimeOffload, ManyTasksOffloadAtOnceAndEachGetsItsOwnResult) {
    ManualExecutor executor;
    constexpr int kTasks = 32;
    // No square equals -1, so a slot that was not written stays visible. The size is fixed here
    // because the tasks hold references to the elements.
    std::vector<int> results(kTasks, -1);
    int finished = 0;
    for (int i = 0; i < kTasks; ++i) {
        spawn(executor, [](int i, int& out, int& finished) -> Task<void> {
            out = co_await offload([i] { return i * i; });
            ++finished;
        }(i, results[i], finished));
    }
    // Starts and resumptions interleave as the workers finish; every step runs here.
    std::size_t steps = 0;
    while (finished < kTasks) {
        if (executor.runOne()) {
            ++steps;
        } else {
            // An empty queue only means that the workers are still busy, so the loop gives up its
            // time slice and tries again.
            std::this_thread::yield();
        }
    }
    // Each task takes two steps, its start up to the offload and its resumption, which gives 2 *
    // 32 = 64.
    EXPECT_EQ(steps, std::size_t(2 * kTasks));
    for (int i = 0; i < kTasks; ++i) EXPECT_EQ(results[i], i * i);
}
