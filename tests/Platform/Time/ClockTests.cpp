/*
 * Tests the system clock, the manual clock, the process-wide shared clock and the conversion of
 * seconds to a calendar day. install() replaces what shared() returns and what nowSeconds() reads,
 * and install(nullptr) goes back to the system clock. As that state outlives a test, the tests
 * that install a clock use a fixture that removes it again.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Time/Clock.h"

using namespace vorli::platform::time;

namespace {

double systemSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class TimeSharedClock : public testing::Test {
protected:
    // Runs after a failed assertion too, so a manual clock can't leak into the next test.
    void TearDown() override { install(nullptr); }
};

}  // namespace

TEST(TimeClocks, SystemClockFollowsTheSystemTimeWithFraction) {
    const SystemClock clock;
    // The reading is taken between two readings of the same system clock, so the test needs no
    // tolerance.
    const double before = systemSeconds();
    const double now = clock.now();
    const double after = systemSeconds();
    EXPECT_LE(before, now);
    EXPECT_LE(now, after);
    EXPECT_GT(now, 1.7e9);  // seconds, not milliseconds or a monotonic count
    EXPECT_LT(now, 1e10);
}

TEST(TimeClocks, ManualClockMovesOnlyWhenTold) {
    ManualClock clock(100.25);
    EXPECT_EQ(clock.now(), 100.25);
    clock.advance(0.5);
    EXPECT_EQ(clock.now(), 100.75);
    // The manual clock may go backwards and below zero: 100.75 - 200 is -99.25. Quarters and
    // halves are exact in a double, so plain equality works.
    clock.advance(-200);
    EXPECT_EQ(clock.now(), -99.25);
    clock.set(7);
    EXPECT_EQ(clock.now(), 7.0);
    EXPECT_EQ(ManualClock().now(), 0.0);
}

TEST(TimeClocks, ManualClockIsSafeToAdvanceFromSeveralThreads) {
    ManualClock clock;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                clock.advance(1);
                (void)clock.now();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // 4 threads of 10000 steps each. An update lost between threads would make the sum smaller,
    // and whole numbers of this size are exact in a double.
    EXPECT_EQ(clock.now(), 40000.0);
}

TEST_F(TimeSharedClock, InstalledClockIsSharedUntilRemoved) {
    auto manual = std::make_shared<ManualClock>(1234.5);
    install(manual);
    EXPECT_EQ(&shared(), manual.get());
    manual->advance(10);
    EXPECT_EQ(shared().now(), 1244.5);

    install(nullptr);
    EXPECT_NE(dynamic_cast<const SystemClock*>(&shared()), nullptr);
    EXPECT_GT(shared().now(), 1.7e9);
}

TEST_F(TimeSharedClock, InstalledClockStaysAliveWhileInstalled) {
    std::weak_ptr<ManualClock> watch;
    {
        auto manual = std::make_shared<ManualClock>(5);
        watch = manual;
        // The local pointer gives up its share here, so after the block the installed clock is the
        // sole owner. That is why the weak pointer expires once install(nullptr) lets go.
        install(std::move(manual));
    }
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(shared().now(), 5.0);
    install(nullptr);
    EXPECT_TRUE(watch.expired());
}

TEST_F(TimeSharedClock, NowSecondsDropsTheFractionTowardZero) {
    auto manual = std::make_shared<ManualClock>();
    install(manual);
    struct Case {
        double now;
        std::int64_t expected;
    };
    // Dropping the fraction is not the same as rounding down: -1.999 gives -1, where a floor would
    // give -2. The last two rows need more than 32 bits or come close to that limit.
    const Case cases[] = {
        {0, 0}, {1.999, 1}, {-0.5, 0}, {-1.999, -1}, {1709308799.9, 1709308799}, {-2208988800.5, -2208988800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.now);
        manual->set(c.now);
        EXPECT_EQ(nowSeconds(), c.expected);
    }
}

TEST(TimeLocalDay, CalendarDayInAZone) {
    struct Case {
        const char* name;
        std::int64_t seconds;
        std::string zone;
        std::string expected;
    };
    // The rows around midnight pin the offset used for that date. At UTC+7:30 the first local
    // midnight after the epoch comes 16.5 hours later, at 59400 seconds. At UTC+8, 1709308800 +
    // 28800 is exactly 19784 days, so a second less is still the day before. One second before the
    // epoch is 07:29:59 on 1 January in Singapore.
    const Case cases[] = {
        {"epoch", 0, "Asia/Singapore", "1970-01-01"},
        {"Singapore was UTC+7:30 in 1970: just before local midnight", 59399, "Asia/Singapore", "1970-01-01"},
        {"Singapore was UTC+7:30 in 1970: local midnight", 59400, "Asia/Singapore", "1970-01-02"},
        // 16:15Z is still the same day at UTC+7:30 but the next one at UTC+8.
        {"1981 was still UTC+7:30", 362765700, "Asia/Singapore", "1981-06-30"},
        {"1982 was UTC+8", 394301700, "Asia/Singapore", "1982-07-01"},
        {"UTC+8 today: before local midnight", 1709308799, "Asia/Singapore", "2024-03-01"},
        {"UTC+8 today: local midnight", 1709308800, "Asia/Singapore", "2024-03-02"},
        {"same instants in UTC", 1709308800, "UTC", "2024-03-01"},
        {"one second before the epoch in UTC", -1, "UTC", "1969-12-31"},
        {"one second before the epoch in Singapore", -1, "Asia/Singapore", "1970-01-01"},
        {"1900 in UTC", -2208988800, "UTC", "1900-01-01"},
        {"last second of 9999 in UTC", 253402300799, "UTC", "9999-12-31"},
        {"year 9999 in Singapore", 253381000000, "Asia/Singapore", "9999-04-29"},
        {"west of UTC", 1709308800, "America/Los_Angeles", "2024-03-01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(localDay(c.seconds, c.zone), c.expected);
    }
    EXPECT_EQ(localDay(1709308800), "2024-03-02");  // the default zone is Singapore's
}
