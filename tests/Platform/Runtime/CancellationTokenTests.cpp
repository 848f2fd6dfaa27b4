/*
 * Checks how a cancellation travels from a CancellationSource through copies of its token to the
 * registered callbacks. A registration object ties a callback to its own lifetime, so destroying
 * it before cancel() withdraws the callback. Callbacks run inside cancel() in registration order,
 * and the log vectors need no lock because everything happens on the test's thread.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/Runtime/CancellationToken.h"

using namespace vorli::platform::runtime;

TEST(RuntimeCancellation, ADefaultTokenIsNeverCancelled) {
    const CancellationToken token;
    EXPECT_FALSE(token.canBeCancelled());
    EXPECT_FALSE(token.isCancellationRequested());
    EXPECT_NO_THROW(token.throwIfCancellationRequested());
    bool called = false;
    // A default token has no source behind it, so the registration is accepted but its callback
    // has nothing that could trigger it.
    CancellationRegistration registration(token, [&] { called = true; });
    EXPECT_FALSE(called);
}

TEST(RuntimeCancellation, CancelReachesEveryTokenAndLiveCallbackOnceInOrder) {
    CancellationSource source;
    const auto token = source.token();
    const auto copy = token;
    EXPECT_TRUE(token.canBeCancelled());
    EXPECT_FALSE(token.isCancellationRequested());

    std::vector<std::string> log;
    CancellationRegistration first(token, [&] { log.push_back("first"); });
    // The optional lets the test end this registration early with reset(), between two that stay
    // alive.
    std::optional<CancellationRegistration> withdrawn;
    withdrawn.emplace(copy, [&] { log.push_back("withdrawn"); });
    CancellationRegistration second(copy, [&] { log.push_back("second"); });
    withdrawn.reset();

    source.cancel();
    EXPECT_EQ(log, (std::vector<std::string>{"first", "second"}));
    EXPECT_TRUE(token.isCancellationRequested());
    EXPECT_TRUE(copy.isCancellationRequested());
    EXPECT_TRUE(source.isCancellationRequested());
    EXPECT_THROW(token.throwIfCancellationRequested(), CancellationError);

    // A second cancel() is harmless and runs no callback again, so the log stays at two entries.
    source.cancel();
    EXPECT_EQ(log.size(), 2u);

    // Registered after the fact: runs at once, inside the constructor.
    CancellationRegistration late(token, [&] { log.push_back("late"); });
    EXPECT_EQ(log.back(), "late");
}

TEST(RuntimeCancellation, ACallbackMayWithdrawAnotherDuringCancel) {
    CancellationSource source;
    std::vector<std::string> log;
    std::optional<CancellationRegistration> other;
    CancellationRegistration first(source.token(), [&] {
        log.push_back("first");
        // Destroys the other registration while cancel() is still working through the callbacks.
        // This must neither deadlock nor upset the iteration.
        other.reset();
    });
    other.emplace(source.token(), [&] { log.push_back("other"); });
    source.cancel();
    // Once cancel has begun, every callback registered before it runs.
    EXPECT_EQ(log, (std::vector<std::string>{"first", "other"}));
}
