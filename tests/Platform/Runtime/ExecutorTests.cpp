/*
 * Checks that executors run posted work in order, later than the post, and on the thread that
 * drives them. ManualExecutor is driven by runOne() and runUntilIdle(), the GLib one by iterating
 * its main context. The tests post first, confirm that nothing has run, then drive the executor
 * and read what the closures recorded. The last test replaces the main actor and restores it,
 * since that slot is shared by the whole process.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/GLibMainContextExecutor.h"
#include "Platform/Runtime/ManualExecutor.h"

using namespace vorli::platform::runtime;

namespace {

// Drops the one reference that g_main_context_new() gave the test; the context is freed when no
// other reference remains.
struct ContextDeleter {
    void operator()(GMainContext* context) const { g_main_context_unref(context); }
};
using ContextPointer = std::unique_ptr<GMainContext, ContextDeleter>;

// Iterates without blocking until nothing is ready; returns the number of iterations that
// dispatched something.
int iterateUntilIdle(GMainContext* context) {
    // FALSE makes each iteration return at once when no source is ready, so the loop ends instead
    // of waiting for events.
    int dispatched = 0;
    while (g_main_context_iteration(context, FALSE)) ++dispatched;
    return dispatched;
}

}  // namespace

TEST(RuntimeManualExecutor, RunsInPostOrderOnlyWhenPumped) {
    ManualExecutor executor;
    std::vector<std::string> log;
    executor.post([&] {
        log.push_back("a");
        // Posted while running: queued behind what is already waiting.
        executor.post([&] { log.push_back("c"); });
    });
    executor.post([&] { log.push_back("b"); });
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(executor.pending(), 2u);

    EXPECT_TRUE(executor.runOne());
    EXPECT_EQ(log, std::vector<std::string>{"a"});
    // One item ran and one was added, so the count is 2 - 1 + 1 = 2, with "b" ahead of "c".
    EXPECT_EQ(executor.pending(), 2u);

    EXPECT_EQ(executor.runUntilIdle(), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(executor.runOne());
    EXPECT_EQ(executor.runUntilIdle(), 0u);
}

TEST(RuntimeManualExecutor, TakesWorkFromOtherThreadsAndRunsItOnThePumpingThread) {
    ManualExecutor executor;
    constexpr int kThreads = 4;
    constexpr int kPerThread = 100;
    std::vector<std::thread::id> ranOn;
    // Sized before any thread starts, so the closures can index it by thread number. Neither
    // vector needs a lock, because the closures run only on the pumping thread.
    std::vector<std::vector<int>> orderPerThread(kThreads);
    {
        // The jthreads join at the end of this block, so all 4 * 100 = 400 posts are queued before
        // the pump starts.
        std::vector<std::jthread> posters;
        for (int t = 0; t < kThreads; ++t) {
            posters.emplace_back([&, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    executor.post([&, t, i] {
                        ranOn.push_back(std::this_thread::get_id());
                        orderPerThread[t].push_back(i);
                    });
                }
            });
        }
    }
    EXPECT_EQ(executor.runUntilIdle(), std::size_t(kThreads * kPerThread));
    for (const auto& id : ranOn) EXPECT_EQ(id, std::this_thread::get_id());
    for (const auto& order : orderPerThread) {
        ASSERT_EQ(order.size(), std::size_t(kPerThread));
        // Posts from different threads may interleave in any way, but the items of one thread must
        // keep their order.
        for (int i = 0; i < kPerThread; ++i) EXPECT_EQ(order[i], i);
    }
}

TEST(RuntimeGLibMainContextExecutor, PostsRunInOrderWhenTheContextIsIterated) {
    ContextPointer context(g_main_context_new());
    GLibMainContextExecutor executor(context.get());
    EXPECT_EQ(executor.context(), context.get());

    // Acquired by this thread: g_main_context_invoke would run the work inside the call.
    ASSERT_TRUE(g_main_context_acquire(context.get()));
    std::vector<int> log;
    for (int i = 0; i < 20; ++i) executor.post([&log, i] { log.push_back(i); });
    // The inner post happens while the context is being iterated, so its item lands behind the 20
    // numbers and 99 comes last, as entry 21.
    executor.post([&] { executor.post([&] { log.push_back(99); }); });
    EXPECT_TRUE(log.empty());

    iterateUntilIdle(context.get());
    g_main_context_release(context.get());
    ASSERT_EQ(log.size(), 21u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(log[i], i);
    EXPECT_EQ(log.back(), 99);
}

TEST(RuntimeGLibMainContextExecutor, WorkPostedFromAnotherThreadRunsOnTheIteratingThread) {
    ContextPointer context(g_main_context_new());
    GLibMainContextExecutor executor(context.get());
    std::thread::id ranOn;
    // join() makes sure the post is complete before the checks below, and also orders the two
    // threads' access to ranOn.
    std::thread([&] { executor.post([&] { ranOn = std::this_thread::get_id(); }); }).join();
    // A default id stands for no thread, so this shows that the closure has not run on the posting
    // thread.
    EXPECT_EQ(ranOn, std::thread::id());
    EXPECT_GE(iterateUntilIdle(context.get()), 1);
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(RuntimeGLibMainContextExecutor, WorkLeftWhenTheContextGoesAwayIsDroppedUnrun) {
    // The closure below becomes the only owner of this integer. The weak pointer then tells
    // whether the closure itself was destroyed, not just skipped.
    auto alive = std::make_shared<int>(0);
    std::weak_ptr<int> watch = alive;
    bool ran = false;
    {
        // Declared before the executor and so destroyed after it: the executor goes first, then
        // the test gives up its reference to the context with the work still queued.
        ContextPointer context(g_main_context_new());
        GLibMainContextExecutor executor(context.get());
        executor.post([alive = std::move(alive), &ran] { ran = true; });
    }
    EXPECT_FALSE(ran);
    EXPECT_TRUE(watch.expired());
}

TEST(RuntimeMainActor, IsTheInstalledExecutorUntilRestored) {
    // Kept as a reference so that the last check can prove that the very same executor returns,
    // not a new one of the same type.
    Executor& standard = mainActor();
    EXPECT_NE(dynamic_cast<GLibMainContextExecutor*>(&standard), nullptr);
    EXPECT_EQ(dynamic_cast<GLibMainContextExecutor&>(standard).context(), g_main_context_default());

    auto manual = std::make_shared<ManualExecutor>();
    installMainActor(manual);
    EXPECT_EQ(&mainActor(), manual.get());
    bool ran = false;
    mainActor().post([&] { ran = true; });
    EXPECT_TRUE(manual->runOne());
    EXPECT_TRUE(ran);

    // Later tests in this process use the same slot, so the manual executor must not stay
    // installed.
    installMainActor(nullptr);
    EXPECT_EQ(&mainActor(), &standard);
}
