/*
 * Tests two ways to let delayed work refer to an object without keeping it alive: a sleeping task
 * that holds a weak pointer, and a callback wrapped by weakly(). Both look the owner up at the
 * moment of use and do nothing once it is gone. The manual clock and the executor decide when that
 * moment comes.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Runtime/CancellationToken.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Runtime/WeakCallback.h"
#include "Platform/Time/Clock.h"

using namespace vorli::platform::runtime;
namespace ptime = vorli::platform::time;

namespace {

struct Owner {
    std::vector<std::string>* log;
    void expire(const std::string& why) { log->push_back("expired: " + why); }
};

Task<void> expiryTimer(std::weak_ptr<Owner> weakOwner, double seconds, CancellationToken token) {
    co_await sleep(seconds, token);
    // The lock is taken after the sleep and held just for this call. Locking before co_await would
    // keep the owner alive for the whole wait.
    if (auto owner = weakOwner.lock()) owner->expire("timer");
}

class RuntimeWeak : public ::testing::Test {
protected:
    void SetUp() override { ptime::install(clock); }
    void TearDown() override {
        executor.runUntilIdle();
        ptime::install(nullptr);
    }

    std::shared_ptr<ptime::ManualClock> clock = std::make_shared<ptime::ManualClock>(0);
    ManualExecutor executor;
    std::vector<std::string> log;
};

}  // namespace

TEST_F(RuntimeWeak, ATimerHoldingItsOwnerWeaklyDoesNothingOnceTheOwnerIsGone) {
    for (const bool ownerSurvives : {true, false}) {
        SCOPED_TRACE(ownerSurvives ? "owner alive" : "owner gone");
        log.clear();
        auto owner = std::make_shared<Owner>(Owner{&log});
        CancellationSource source;
        // The shared pointer converts to a weak one for the parameter, so the task's frame adds no
        // owner.
        spawn(executor, expiryTimer(owner, 60, source.token()));
        executor.runUntilIdle();
        std::weak_ptr<Owner> watch = owner;
        if (!ownerSurvives) owner.reset();
        // The sleeping task must not be what keeps the owner alive.
        EXPECT_EQ(watch.expired(), !ownerSurvives);

        clock->advance(60);
        // The task wakes in both passes, hence one entry each time; only the log shows whether an
        // owner was found.
        EXPECT_EQ(executor.runUntilIdle(), 1u);
        EXPECT_EQ(log, ownerSurvives ? std::vector<std::string>{"expired: timer"} : std::vector<std::string>{});
    }
}

TEST_F(RuntimeWeak, AWeakCallbackRunsOnlyWhileItsOwnerLives) {
    auto owner = std::make_shared<Owner>(Owner{&log});
    auto callback = weakly(std::weak_ptr<Owner>(owner), [](Owner& o, const std::string& why) { o.expire(why); });
    callback("first");
    std::weak_ptr<Owner> watch = owner;
    owner.reset();
    EXPECT_TRUE(watch.expired());  // the callback holds it weakly
    callback("second");
    EXPECT_EQ(log, std::vector<std::string>{"expired: first"});
}
