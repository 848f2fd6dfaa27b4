/*
 * Steps a ManualClock by hand to pin down when timers fire, in which order, and what cancelTimer
 * reports, then checks which clock sharedClock() hands out. Time moves only through advance() and
 * set(), so the first test needs no waiting. The second ends with nothing installed, which leaves
 * the system clock in place for later tests.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Platform/Time/Clock.h"

using namespace vorli::platform::time;

TEST(RuntimeClockTimers, ManualClockFiresDueTimersInDeadlineThenSchedulingOrder) {
    ManualClock clock(100);
    std::vector<std::string> log;
    clock.scheduleTimer(105, [&] { log.push_back("105 first"); });
    const auto withdrawn = clock.scheduleTimer(103, [&] { log.push_back("withdrawn"); });
    clock.scheduleTimer(102, [&] {
        log.push_back("102");
        // Scheduled while firing and already due: fires in the same advance.
        clock.scheduleTimer(101, [&] { log.push_back("101 late"); });
    });
    clock.scheduleTimer(105, [&] { log.push_back("105 second"); });
    clock.scheduleTimer(200, [&] { log.push_back("200"); });

    EXPECT_TRUE(clock.cancelTimer(withdrawn));
    EXPECT_FALSE(clock.cancelTimer(withdrawn));
    // From 100 to 101.5, still short of the earliest deadline, 102.
    clock.advance(1.5);
    EXPECT_TRUE(log.empty());

    clock.set(105);
    EXPECT_EQ(log, (std::vector<std::string>{"102", "101 late", "105 first", "105 second"}));
    // The timer at 200 is the one left: four have fired and the withdrawn one no longer counts.
    EXPECT_EQ(clock.pendingTimers(), 1u);

    // A deadline already reached fires inside the call.
    const auto past = clock.scheduleTimer(50, [&] { log.push_back("past"); });
    EXPECT_EQ(log.back(), "past");
    EXPECT_FALSE(clock.cancelTimer(past));
}

TEST(RuntimeClockTimers, SharedClockIsTheInstalledOneOrTheSystemClock) {
    auto manual = std::make_shared<ManualClock>(5);
    install(manual);
    EXPECT_EQ(sharedClock(), manual);
    install(nullptr);
    auto system = sharedClock();
    ASSERT_NE(system, nullptr);
    EXPECT_NE(dynamic_cast<SystemClock*>(system.get()), nullptr);
    EXPECT_EQ(system.get(), &shared());
    // A timer far ahead on the system clock can be withdrawn before it fires.
    const auto id = system->scheduleTimer(system->now() + 3600, [] { FAIL() << "fired"; });
    EXPECT_TRUE(system->cancelTimer(id));
}
