/*
 * Tests how a coroutine's sleep is tied to a clock and an executor. The fixture installs a manual
 * clock as the shared one, so time moves only when a test calls advance(). A sleeper passes
 * through two stages: its timer falls due or its token is cancelled, which posts a wake-up, and
 * then the executor runs that entry and resumes it. Tests check the stages apart with
 * pendingTimers(), pending() and the log. The last test uses the system time instead.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Runtime/CancellationToken.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Time/Clock.h"
#include "RuntimeTestSupport.h"

using namespace vorli::platform::runtime;
namespace ptime = vorli::platform::time;

namespace {

class RuntimeSleep : public ::testing::Test {
protected:
    void SetUp() override { ptime::install(clock); }
    void TearDown() override {
        // Leftover entries run while the manual clock is still installed, so a task that reaches
        // sleep() here does not end up on the system time.
        executor.runUntilIdle();
        ptime::install(nullptr);
    }

    // Sleeps are relative to this start: 10 seconds are due at 1010. The fixture keeps its own
    // pointer so that tests can move the time and count timers.
    std::shared_ptr<ptime::ManualClock> clock = std::make_shared<ptime::ManualClock>(1000);
    ManualExecutor executor;
};

// The name is taken by value because it is read again after the sleep, when the caller's temporary
// string is long gone. The log is a reference and has to outlive the task.
Task<void> sleeper(std::vector<std::string>& log, std::string name, double seconds, CancellationToken token = {}) {
    log.push_back(name + " sleeps");
    try {
        co_await sleep(seconds, token);
        log.push_back(name + " woke");
    } catch (const CancellationError&) {
        log.push_back(name + " cancelled");
    }
}

}  // namespace

TEST_F(RuntimeSleep, WakesThroughTheExecutorOnceTheClockReachesTheDeadline) {
    std::vector<std::string> log;
    spawn(executor, sleeper(log, "a", 30));
    spawn(executor, sleeper(log, "b", 10));
    // Two entries, one start for each task; both run up to their sleep and leave a timer behind.
    EXPECT_EQ(executor.runUntilIdle(), 2u);
    EXPECT_EQ(clock->pendingTimers(), 2u);

    // The clock goes from 1000 to 1009.5, short of b's deadline at 1010 and a's at 1030. These
    // values are exact in a double, so the comparison at the deadline is too.
    clock->advance(9.5);
    EXPECT_EQ(executor.pending(), 0u);
    clock->advance(0.5);  // exactly b's deadline
    EXPECT_EQ(log.size(), 2u);  // posted, not resumed inside advance()
    ASSERT_EQ(executor.pending(), 1u);
    executor.runOne();
    EXPECT_EQ(log.back(), "b woke");

    // Past both deadlines in one step: each due timer fires once.
    clock->advance(100);
    EXPECT_EQ(executor.runUntilIdle(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"a sleeps", "b sleeps", "b woke", "a woke"}));
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(RuntimeSleep, CancellingWakesTheSleeperAtOnceAndWithdrawsItsTimer) {
    std::vector<std::string> log;
    CancellationSource source;
    spawn(executor, sleeper(log, "timer", 86400, source.token()));
    spawn(executor, sleeper(log, "other", 5, source.token()));
    executor.runUntilIdle();
    EXPECT_EQ(clock->pendingTimers(), 2u);

    source.cancel();
    EXPECT_EQ(executor.pending(), 2u);  // no time has passed
    EXPECT_EQ(executor.runUntilIdle(), 2u);
    EXPECT_EQ(log, (std::vector<std::string>{"timer sleeps", "other sleeps", "timer cancelled", "other cancelled"}));
    EXPECT_EQ(clock->pendingTimers(), 0u);

    // Goes past both old deadlines, the longer being 86400 seconds, to show that no withdrawn
    // timer still posts a wake-up.
    clock->advance(100000);
    EXPECT_EQ(executor.pending(), 0u);
}

TEST_F(RuntimeSleep, AFiredTimerIsNotWokenAgainByALaterCancel) {
    std::vector<std::string> log;
    CancellationSource source;
    spawn(executor, sleeper(log, "s", 1, source.token()));
    executor.runUntilIdle();
    clock->advance(1);
    source.cancel();  // after the timer posted the wake-up, before it ran
    EXPECT_EQ(executor.runUntilIdle(), 1u);
    EXPECT_EQ(log, (std::vector<std::string>{"s sleeps", "s woke"}));
}

TEST_F(RuntimeSleep, AnAlreadyCancelledTokenThrowsWithoutSleeping) {
    std::vector<std::string> log;
    CancellationSource source;
    source.cancel();
    spawn(executor, sleeper(log, "s", 10, source.token()));
    // One step is enough: the task starts, sleep() throws inside it and the catch logs, with no
    // timer made and no second entry posted.
    EXPECT_EQ(executor.runOne(), true);
    EXPECT_EQ(log, (std::vector<std::string>{"s sleeps", "s cancelled"}));
    EXPECT_EQ(clock->pendingTimers(), 0u);
}

TEST_F(RuntimeSleep, NoTimeAtAllStillWaitsForTheNextTurn) {
    for (const double seconds : {0.0, -5.0}) {
        SCOPED_TRACE(seconds);
        std::vector<std::string> log;
        spawn(executor, sleeper(log, "s", seconds));
        // The first step must stop at the sleep even though nothing is left to wait for. The
        // wake-up is then already pending without any advance(), and takes a second step.
        ASSERT_TRUE(executor.runOne());
        EXPECT_EQ(log, std::vector<std::string>{"s sleeps"});
        ASSERT_EQ(executor.pending(), 1u);
        executor.runOne();
        EXPECT_EQ(log.back(), "s woke");
    }
}

TEST_F(RuntimeSleep, ASleepOnAnotherClockIgnoresTheSharedOne) {
    auto other = std::make_shared<ptime::ManualClock>(0);
    std::vector<std::string> log;
    CancellationSource source;
    auto onOther = [](std::vector<std::string>& log, std::shared_ptr<ptime::ManualClock> other,
                      CancellationToken token) -> Task<void> {
        co_await sleep(other, 2, token);
        log.push_back("woke");
        try {
            // This sleep starts at 2 on the other clock and would be due at 4. The test never
            // moves that clock so far, so only the cancel can end it.
            co_await sleep(other, 2, token);
        } catch (const CancellationError&) {
            log.push_back("cancelled");
        }
    };
    spawn(executor, onOther(log, other, source.token()));
    executor.runUntilIdle();
    EXPECT_EQ(clock->pendingTimers(), 0u);
    EXPECT_EQ(other->pendingTimers(), 1u);

    clock->advance(100);
    EXPECT_EQ(executor.runUntilIdle(), 0u);
    other->advance(2);
    EXPECT_EQ(executor.runUntilIdle(), 1u);
    EXPECT_EQ(log, std::vector<std::string>{"woke"});
    source.cancel();
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"woke", "cancelled"}));
    EXPECT_EQ(other->pendingTimers(), 0u);
}

// The one test on the system time: it checks order only, with deadlines far apart.
TEST(RuntimeSleepSystemClock, ShorterSleepsWakeFirst) {
    ptime::install(nullptr);
    ManualExecutor executor;
    std::vector<std::string> log;
    // The long sleep is spawned first, so waking in spawn order would fail the test.
    spawn(executor, sleeper(log, "long", 0.3));
    spawn(executor, sleeper(log, "short", 0.01));
    executor.runUntilIdle();
    // runUntilIdle() does not wait for timers, so each wake-up has to be awaited before runOne()
    // can resume its sleeper.
    vorli::platform::runtime::testing::waitForPending(executor);
    executor.runOne();
    vorli::platform::runtime::testing::waitForPending(executor);
    executor.runOne();
    EXPECT_EQ(log, (std::vector<std::string>{"long sleeps", "short sleeps", "short woke", "long woke"}));
}
