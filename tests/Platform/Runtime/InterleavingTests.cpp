#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Runtime/CancellationToken.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Offload.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Time/Clock.h"
#include "RuntimeTestSupport.h"

using namespace vorli::platform::runtime;
namespace ptime = vorli::platform::time;

namespace {

using Log = std::vector<std::string>;

// A session check: an offloaded service call, then a child task, resumed on the executor.
Task<std::string> fetchSession(Log& log) {
    log.push_back("fetch: call service");
    auto answer = co_await offload([] { return std::string("valid"); });
    log.push_back("fetch: answer " + answer);
    co_return answer;
}

Task<void> validate(Log& log) {
    log.push_back("validate: start");
    const auto state = co_await fetchSession(log);
    log.push_back("validate: " + state);
}

// A timer that is cancelled before it is due.
Task<void> expiry(Log& log, CancellationToken token) {
    log.push_back("expiry: sleep");
    try {
        co_await sleep(300, token);
        log.push_back("expiry: fired");
    } catch (const CancellationError&) {
        log.push_back("expiry: cancelled");
    }
}

// A short timer that fires.
Task<void> poll(Log& log) {
    log.push_back("poll: sleep");
    co_await sleep(5.0);
    log.push_back("poll: fired");
}

}  // namespace

TEST(RuntimeInterleaving, TwoTasksASleepAnOffloadAndACancellationReplayStepByStep) {
    auto clock = std::make_shared<ptime::ManualClock>(1000);
    ptime::install(clock);
    ManualExecutor executor;
    Log log;
    CancellationSource expirySource;

    spawn(executor, validate(log));
    spawn(executor, expiry(log, expirySource.token()));
    spawn(executor, poll(log));
    EXPECT_TRUE(log.empty());

    ASSERT_TRUE(executor.runOne());
    EXPECT_EQ(log, (Log{"validate: start", "fetch: call service"}));
    vorli::platform::runtime::testing::waitForPending(executor, 3);  // two starts, one resumption

    ASSERT_TRUE(executor.runOne());
    EXPECT_EQ(log.back(), "expiry: sleep");

    // Cancelled while the poll task has not even started: its wake-up queues behind.
    expirySource.cancel();
    ASSERT_TRUE(executor.runOne());
    EXPECT_EQ(log.back(), "poll: sleep");

    ASSERT_TRUE(executor.runOne());  // the offloaded answer, posted before the cancellation
    EXPECT_EQ(log, (Log{"validate: start", "fetch: call service", "expiry: sleep", "poll: sleep",
                        "fetch: answer valid", "validate: valid"}));

    ASSERT_TRUE(executor.runOne());
    EXPECT_EQ(log.back(), "expiry: cancelled");
    EXPECT_EQ(executor.pending(), 0u);
    EXPECT_EQ(clock->pendingTimers(), 1u);  // only the poll's

    clock->advance(4.9);
    EXPECT_FALSE(executor.runOne());
    clock->advance(0.1);
    EXPECT_EQ(log.back(), "expiry: cancelled");
    ASSERT_TRUE(executor.runOne());
    EXPECT_EQ(log.back(), "poll: fired");
    EXPECT_FALSE(executor.runOne());
    EXPECT_EQ(log.size(), 8u);

    ptime::install(nullptr);
}
