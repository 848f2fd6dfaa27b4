/*
 * Checks how coroutine tasks move between executors, mostly with ManualExecutor, whose queue
 * advances one item per runOne() call. runOn() runs a child task on another executor and brings
 * its result or exception back to the caller's own, while resumeOn() moves the rest of the current
 * task. Counting pending items between steps shows which executor holds the next piece of work.
 * The last test swaps the background executor and then sends work to real threads.
 */
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Runtime/BackgroundExecutor.h"
#include "Platform/Runtime/ExecutorSwitch.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Task.h"
#include "RuntimeTestSupport.h"

using namespace vorli::platform::runtime;
using vorli::platform::runtime::testing::waitForPending;

namespace {

// Shared by parent and child through a reference, so the test must keep it alive until both
// coroutines have finished.
struct Trace {
    std::vector<std::string> log;
    Executor* seenByChild = nullptr;
};

// Records the executor it really runs on before it returns or throws, so the hand-over is checked
// on both paths.
Task<int> child(Trace& trace, bool fail) {
    trace.seenByChild = &co_await currentExecutor();
    trace.log.push_back("child");
    if (fail) throw std::runtime_error("child failed");
    co_return 7;
}

Task<void> parent(Trace& trace, Executor& other, bool fail) {
    // Remembers the starting executor by reference; the last line compares addresses with it to
    // see whether the task came back.
    Executor& home = co_await currentExecutor();
    trace.log.push_back("parent");
    try {
        // An exception from the child is rethrown at this co_await, on the home executor, so an
        // ordinary catch handles it.
        const int value = co_await runOn(other, child(trace, fail));
        trace.log.push_back("value " + std::to_string(value));
    } catch (const std::runtime_error& error) {
        trace.log.push_back(error.what());
    }
    trace.log.push_back(&co_await currentExecutor() == &home ? "back home" : "elsewhere");
}

}  // namespace

TEST(RuntimeExecutorSwitch, RunOnHandsTheWorkOverAndTheResultOrErrorBack) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failing" : "succeeding");
        ManualExecutor home;
        ManualExecutor other;
        Trace trace;
        spawn(home, parent(trace, other, fail));

        ASSERT_TRUE(home.runOne());
        // Only the parent's first part has run. The child waits in the other queue and home is
        // empty, so the parent is suspended and not blocking.
        EXPECT_EQ(trace.log, std::vector<std::string>{"parent"});
        EXPECT_EQ(home.pending(), 0u);
        ASSERT_EQ(other.pending(), 1u);

        other.runOne();
        EXPECT_EQ(trace.seenByChild, &other);
        EXPECT_EQ(trace.log.back(), "child");
        ASSERT_EQ(home.pending(), 1u);  // the parent resumes only on its own executor

        home.runOne();
        const std::string outcome = fail ? "child failed" : "value 7";
        EXPECT_EQ(trace.log, (std::vector<std::string>{"parent", "child", outcome, "back home"}));
        EXPECT_EQ(home.pending() + other.pending(), 0u);
    }
}

TEST(RuntimeExecutorSwitch, ResumeOnMovesTheRestOfTheTaskEvenToItsOwnExecutor) {
    ManualExecutor first;
    ManualExecutor second;
    std::vector<std::string> log;
    // The lambda takes its data as reference parameters, which the coroutine frame keeps, so it
    // does not depend on captures stored in the closure object.
    auto hop = [](ManualExecutor& first, ManualExecutor& second, std::vector<std::string>& log) -> Task<void> {
        log.push_back("on first");
        co_await resumeOn(first);  // a later turn of the same executor
        log.push_back("first again");
        co_await resumeOn(second);
        log.push_back(&co_await currentExecutor() == &second ? "on second" : "lost");
    };
    spawn(first, hop(first, second, log));
    first.runOne();
    EXPECT_EQ(log, std::vector<std::string>{"on first"});
    // Resuming on the current executor still goes through its queue: one item is pending, and the
    // code after the co_await has not run yet.
    ASSERT_EQ(first.pending(), 1u);
    first.runOne();
    EXPECT_EQ(log.back(), "first again");
    EXPECT_EQ(first.pending(), 0u);
    ASSERT_EQ(second.pending(), 1u);
    second.runOne();
    EXPECT_EQ(log.back(), "on second");
}

TEST(RuntimeBackgroundExecutor, IsTheInstalledOneOrTheWorkerThreads) {
    auto manual = std::make_shared<ManualExecutor>();
    installBackgroundExecutor(manual);
    EXPECT_EQ(&backgroundExecutor(), manual.get());
    // Null brings back the default worker threads. The local shared_ptr still owns the manual
    // executor, so comparing its address below stays meaningful.
    installBackgroundExecutor(nullptr);

    Executor& workers = backgroundExecutor();
    EXPECT_NE(&workers, manual.get());
    ManualExecutor home;
    std::thread::id ranOn;
    auto work = [](std::thread::id& ranOn) -> Task<int> {
        ranOn = std::this_thread::get_id();
        co_return 1;
    };
    int result = 0;
    auto caller = [](Executor& workers, decltype(work) work, std::thread::id& ranOn, int& result) -> Task<void> {
        result = co_await runOn(workers, work(ranOn));
    };
    spawn(home, caller(workers, work, ranOn, result));
    home.runOne();
    // The worker posts the resumption to home at a time the test cannot predict. Without this
    // wait, runOne() could find an empty queue and result would stay 0.
    waitForPending(home);
    home.runOne();
    EXPECT_EQ(result, 1);
    EXPECT_NE(ranOn, std::this_thread::get_id());
}
