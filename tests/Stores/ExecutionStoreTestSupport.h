#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Runtime/BackgroundExecutor.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Time/Clock.h"
#include "Stores/ExecutionStore.h"

namespace vorli::test {

// 2026-12-15T08:00:00Z.
constexpr double kExecutionTestStart = 1797321600;

// The store's observable state, reduced to what tells one change from another.
struct StoreSnapshot {
    platform::uuid::Uuid runID{platform::uuid::Uuid::Bytes{}};
    std::size_t events = 0;
    std::optional<platform::uuid::Uuid> plan;
    bool draft = false;
    std::optional<platform::uuid::Uuid> handoff;
    bool isRunning = false;
    std::string taskText;
    std::optional<std::string> lastError;

    static StoreSnapshot of(const ExecutionStore& store) {
        return StoreSnapshot{store.runID(),
                             store.events().size(),
                             store.plan() ? std::optional(store.plan()->id()) : std::nullopt,
                             store.draft().has_value(),
                             store.handoff() ? std::optional(store.handoff()->id()) : std::nullopt,
                             store.isRunning(),
                             store.taskText(),
                             store.lastError()};
    }

    // The properties that differ, joined by "+"; "=" when an assignment stored an equal value.
    static std::string difference(const StoreSnapshot& before, const StoreSnapshot& after) {
        std::string changed;
        auto note = [&changed](bool differs, const char* name) {
            if (!differs) return;
            if (!changed.empty()) changed += "+";
            changed += name;
        };
        note(before.runID != after.runID, "runID");
        note(before.events != after.events, "events");
        note(before.plan != after.plan, "plan");
        note(before.draft != after.draft, "draft");
        note(before.handoff != after.handoff, "handoff");
        note(before.isRunning != after.isRunning, "isRunning");
        note(before.taskText != after.taskText, "taskText");
        note(before.lastError != after.lastError, "lastError");
        return changed.empty() ? "=" : changed;
    }
};

// Every will-change of a store with the state it announced the change from. The change that
// notification i announced is the difference between snapshot i and snapshot i + 1 (the last
// one against the store as it is now).
class ChangeRecorder {
public:
    explicit ChangeRecorder(ExecutionStore& store) : store_(&store) {
        subscription_ = store.subscribe([this] {
            snapshots_.push_back(StoreSnapshot::of(*store_));
            turns_.push_back(turn);
        });
    }

    std::vector<std::string> changes() const {
        std::vector<std::string> names;
        for (std::size_t i = 0; i < snapshots_.size(); ++i) {
            const StoreSnapshot after = i + 1 < snapshots_.size() ? snapshots_[i + 1] : StoreSnapshot::of(*store_);
            names.push_back(StoreSnapshot::difference(snapshots_[i], after));
        }
        return names;
    }
    const std::vector<int>& turns() const { return turns_; }
    const std::vector<StoreSnapshot>& snapshots() const { return snapshots_; }
    void clear() {
        snapshots_.clear();
        turns_.clear();
    }

    // Set by the test to the main-actor turn it is about to run; -1 outside any turn.
    int turn = -1;

private:
    const ExecutionStore* store_;
    platform::runtime::Subscription subscription_;
    std::vector<StoreSnapshot> snapshots_;
    std::vector<int> turns_;
};

// A store on a manual main actor with a second manual executor as the background, and a
// manual clock, so that every hop between them is one step the test takes.
class ExecutionStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        main = std::make_shared<platform::runtime::ManualExecutor>();
        platform::runtime::installMainActor(main);
        background = std::make_shared<platform::runtime::ManualExecutor>();
        platform::runtime::installBackgroundExecutor(background);
        clock = std::make_shared<platform::time::ManualClock>(kExecutionTestStart);
        platform::time::install(clock);
        previousHandler = platform::runtime::setUnhandledExceptionHandler(
            [this](std::exception_ptr error) { escaped.push_back(error); });
    }

    void TearDown() override {
        drain();
        EXPECT_TRUE(escaped.empty()) << "an exception escaped a task";
        platform::runtime::setUnhandledExceptionHandler(previousHandler);
        platform::time::install(nullptr);
        platform::runtime::installBackgroundExecutor(nullptr);
        platform::runtime::installMainActor(nullptr);
    }

    // Runs both executors until neither has anything left.
    void drain() {
        while (main->runUntilIdle() + background->runUntilIdle() > 0) {
        }
    }

    // Starts a run of the text and lets it finish.
    void runTask(ExecutionStore& store, std::string text) {
        store.setTaskText(std::move(text));
        store.startTask();
        drain();
    }

    std::shared_ptr<platform::runtime::ManualExecutor> main;
    std::shared_ptr<platform::runtime::ManualExecutor> background;
    std::shared_ptr<platform::time::ManualClock> clock;
    platform::runtime::UnhandledExceptionHandler previousHandler;
    std::vector<std::exception_ptr> escaped;
};

}  // namespace vorli::test
