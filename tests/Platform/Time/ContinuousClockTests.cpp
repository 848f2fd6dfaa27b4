/*
 * Checks which clock continuousClock() returns, and then real timers on a MonotonicClock. Those
 * run on a thread of the clock's own, so the callbacks report through atomics and the test polls
 * them with eventually() before it reads the results. Installing null at the end of the first
 * test's manual phase brings the monotonic clock back.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "Platform/Time/Clock.h"
#include "Platform/Time/ContinuousClock.h"

using namespace vorli::platform::time;

namespace {

// Polls with a deadline; the timers run on their own thread.
bool eventually(const std::atomic<int>& value, int wanted) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (value.load() != wanted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace

TEST(RuntimeContinuousClock, IsTheInstalledClockOrTheMonotonicOne) {
    auto manual = std::make_shared<ManualClock>(0);
    installContinuousClock(manual);
    EXPECT_EQ(continuousClock(), manual);
    // Apart from the shared clock: installing one leaves the other alone.
    EXPECT_NE(sharedClock(), manual);
    installContinuousClock(nullptr);
    auto monotonic = continuousClock();
    ASSERT_NE(monotonic, nullptr);
    EXPECT_NE(dynamic_cast<MonotonicClock*>(monotonic.get()), nullptr);
    EXPECT_EQ(continuousClock(), monotonic);
}

TEST(RuntimeContinuousClock, MonotonicTimersFireInDeadlineOrderAndCanBeWithdrawn) {
    MonotonicClock clock;
    const double first = clock.now();
    EXPECT_GE(clock.now(), first);

    std::atomic<int> fired{0};
    std::atomic<int> order{0};
    // Neither value a callback can store: 0 would mean the later timer ran first, 1 that it ran
    // second.
    std::atomic<int> laterSawEarlier{-1};
    const double now = clock.now();
    clock.scheduleTimer(now + 0.05, [&] {
        laterSawEarlier = order.load();
        ++fired;
    });
    clock.scheduleTimer(now + 0.01, [&] {
        order = 1;
        ++fired;
    });
    // Due between the other two. Should it fire after all, the count jumps from 1 to 101 and the
    // wait for exactly 2 below fails.
    const auto withdrawn = clock.scheduleTimer(now + 0.02, [&] { fired += 100; });
    EXPECT_TRUE(clock.cancelTimer(withdrawn));
    EXPECT_FALSE(clock.cancelTimer(withdrawn));

    ASSERT_TRUE(eventually(fired, 2));
    EXPECT_EQ(laterSawEarlier.load(), 1);
    EXPECT_GE(clock.now(), now + 0.05);
    // A deadline already passed fires without delay.
    clock.scheduleTimer(clock.now() - 10, [&] { ++fired; });
    EXPECT_TRUE(eventually(fired, 3));
}
