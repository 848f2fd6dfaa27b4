/*
 * Tests the life of a coroutine task, from creation through spawning and awaiting to its result or
 * error. A task does nothing until it is awaited or its posted start is run by the executor, and
 * awaited children run inside the parent's step. Errors travel up through the awaiting tasks, and
 * what leaves a spawned task goes to a replaceable handler. The fixture collects those errors, so
 * tests can compare them with the log and the number of executor steps.
 */
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Task.h"

using namespace vorli::platform::runtime;

namespace {

// Catches what escapes spawned tasks for the length of one test.
class RuntimeTask : public testing::Test {
protected:
    void SetUp() override {
        // The handler captures the fixture, so it must not stay installed after the test; the one
        // it replaces is kept for TearDown().
        previous = setUnhandledExceptionHandler([this](std::exception_ptr e) { escaped.push_back(e); });
    }
    void TearDown() override {
        // Draining comes first, so that an error from a leftover task still lands in escaped and
        // not in the restored handler.
        executor.runUntilIdle();
        setUnhandledExceptionHandler(previous);
    }

    // An exception_ptr can't be read directly, so the error is thrown again and caught by its base
    // class.
    static std::string messageOf(std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    ManualExecutor executor;
    std::vector<std::exception_ptr> escaped;
    UnhandledExceptionHandler previous;
};

Task<int> leaf(std::vector<std::string>& log, int value) {
    log.push_back("leaf " + std::to_string(value));
    co_return value * 10;
}

Task<int> failingLeaf(std::vector<std::string>& log) {
    log.push_back("failing leaf");
    throw std::runtime_error("leaf failed");
    // Never reached, but it makes the function a coroutine. Without it the throw would happen at
    // the call and not when the task is awaited.
    co_return 0;
}

Task<std::string> middle(std::vector<std::string>& log, bool fail) {
    const int first = co_await leaf(log, 1);
    // With fail set, the error leaves from here, so the log line below is skipped. Otherwise the
    // sum is 10 + 20 and the result is "30".
    const int second = fail ? co_await failingLeaf(log) : co_await leaf(log, 2);
    log.push_back("middle after children");
    co_return std::to_string(first + second);
}

// Holds a move-only value so that the result is moved out, never copied.
Task<std::unique_ptr<int>> boxed(int value) { co_return std::make_unique<int>(value); }

struct DestroyedFlag {
    bool* destroyed;
    // Copies share the pointer, so the flag is set when the first of them dies, not the last. A
    // test has to reset it once the temporaries are gone.
    ~DestroyedFlag() { *destroyed = true; }
};

}  // namespace

TEST_F(RuntimeTask, IsLazyAndSpawnOnlyPostsItsStart) {
    std::vector<std::string> log;
    auto task = [](std::vector<std::string>& log) -> Task<void> {
        log.push_back("started");
        co_return;
    }(log);
    EXPECT_TRUE(log.empty());

    spawn(executor, std::move(task));
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(executor.pending(), 1u);
    EXPECT_TRUE(executor.runOne());
    EXPECT_EQ(log, std::vector<std::string>{"started"});
    EXPECT_EQ(executor.pending(), 0u);
}

TEST_F(RuntimeTask, ChildrenRunInlineAndHandBackValuesAndErrors) {
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail ? "failing child" : "succeeding children");
        std::vector<std::string> log;
        std::string outcome;
        // The lambda captures nothing and takes parameters instead. The closure is a temporary
        // that dies with this statement, before the task runs, while parameters live in the
        // coroutine's frame. The references point to locals of this loop pass, which last until
        // the task is done.
        spawn(executor, [](std::vector<std::string>& log, std::string& outcome, bool fail) -> Task<void> {
            try {
                outcome = "value " + co_await middle(log, fail);
            } catch (const std::runtime_error& error) {
                outcome = std::string("caught ") + error.what();
            }
            log.push_back("root done");
        }(log, outcome, fail));

        // The whole chain runs in the single posted step: awaiting a child never posts.
        EXPECT_TRUE(executor.runOne());
        EXPECT_EQ(executor.pending(), 0u);
        if (fail) {
            EXPECT_EQ(outcome, "caught leaf failed");
            EXPECT_EQ(log, (std::vector<std::string>{"leaf 1", "failing leaf", "root done"}));
        } else {
            EXPECT_EQ(outcome, "value 30");
            EXPECT_EQ(log, (std::vector<std::string>{"leaf 1", "leaf 2", "middle after children", "root done"}));
        }
    }
    EXPECT_TRUE(escaped.empty());
}

TEST_F(RuntimeTask, MoveOnlyResultsAreMovedOut) {
    int seen = 0;
    spawn(executor, [](int& seen) -> Task<void> {
        auto value = co_await boxed(7);
        seen = *value;
    }(seen));
    executor.runUntilIdle();
    EXPECT_EQ(seen, 7);
}

TEST_F(RuntimeTask, AnEscapingExceptionGoesToTheHandlerAndTheNextTaskStillRuns) {
    bool secondRan = false;
    spawn(executor, []() -> Task<void> {
        std::vector<std::string> log;
        co_await failingLeaf(log);
    }());
    spawn(executor, [](bool& ran) -> Task<void> {
        ran = true;
        co_return;
    }(secondRan));

    // Both entries count as run, the failing one included: its error does not come out of
    // runUntilIdle() or stop the queue.
    EXPECT_EQ(executor.runUntilIdle(), 2u);
    ASSERT_EQ(escaped.size(), 1u);
    EXPECT_EQ(messageOf(escaped[0]), "leaf failed");
    EXPECT_TRUE(secondRan);
}

TEST_F(RuntimeTask, WithoutAHandlerAnEscapingExceptionIsDropped) {
    // Replaces the fixture's handler with an empty one. TearDown() still puts back the handler
    // from before the test.
    setUnhandledExceptionHandler({});
    spawn(executor, []() -> Task<void> {
        throw std::runtime_error("nobody listens");
        co_return;
    }());
    EXPECT_EQ(executor.runUntilIdle(), 1u);
    EXPECT_TRUE(escaped.empty());
}

TEST_F(RuntimeTask, AStartTheExecutorDropsDestroysTheTaskUnstarted) {
    bool started = false;
    bool destroyed = false;
    {
        ManualExecutor shortLived;
        // The start is posted but never run. Leaving the block destroys the executor with its
        // entry, and that must free the frame and the flag inside it.
        spawn(shortLived, [](bool& started, DestroyedFlag) -> Task<void> {
            started = true;
            co_return;
        }(started, DestroyedFlag{&destroyed}));
        destroyed = false;  // the temporary argument was moved into the frame
    }
    EXPECT_FALSE(started);
    EXPECT_TRUE(destroyed);
}

TEST_F(RuntimeTask, AwaitingAnEmptyTaskThrows) {
    // A default-constructed task has no coroutine behind it. The error is raised in the awaiting
    // task, which doesn't catch it, so it reaches the handler.
    spawn(executor, []() -> Task<void> { co_await Task<int>(); }());
    executor.runUntilIdle();
    ASSERT_EQ(escaped.size(), 1u);
    EXPECT_EQ(messageOf(escaped[0]), "awaited an empty task");
}
