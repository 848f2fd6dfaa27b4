/*
 * Drives ExecutionStore through whole runs, with scripted hand-off providers where a test needs
 * failures or pauses. A test sets the text, calls startTask() and then steps the fixture's two
 * manual executors: producers do their work on the background one, and the store takes in their
 * results on the main one. ChangeRecorder subscribes to the store and turns its notifications into
 * the names of the properties that changed, so order can be checked as well as final values. The
 * providers get the store's emit callback and await it, which ties their progress to the main
 * actor. A run still in progress or a late event can outlive the owner's reference to the store,
 * so the lifetime tests watch it through a weak pointer.
 */
#include <gtest/gtest.h>

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Runtime/ExecutorSwitch.h"
#include "Services/ProviderAdapter.h"
#include "Stores/ExecutionStore.h"
#include "Stores/ExecutionStoreTestSupport.h"

namespace vorli::test {
namespace {

using platform::runtime::Task;
using platform::time::Date;
using platform::uuid::Uuid;

// Builds a finished event that starts and ends at the fixture's start time. The id is random, so
// two events with the same action still differ.
ExecutionEvent providerEvent(const Uuid& runID, std::string action) {
    const Date at = Date::fromTimeIntervalSince1970(kExecutionTestStart);
    return ExecutionEvent(Uuid::random(), runID, ExecutionActor::provider, std::string("测试平台"),
                          ExecutionInteraction::apiCall, "测试", std::move(action), "", at, at,
                          ExecutionEventState::succeeded);
}

// A hand-off provider that reports some steps and then fails with the error it was given,
// or, while `failing` is off, hands over a link.
class ScriptedHandoff final : public SearchHandoffProvider {
public:
    // The callback is expected to throw. If it returned normally, script() would go on and hand
    // over a link despite `failing`.
    ScriptedHandoff(int eventsBeforeFailing, std::function<void()> fail)
        : eventsBeforeFailing_(eventsBeforeFailing), fail_(std::move(fail)) {}

    // A plain function, not a coroutine: it reads the members now and passes them to script() by
    // value. Changing `failing` afterwards affects only later calls.
    Task<OfficialHandoff> handoff(Uuid runID, TransactionDomain domain, std::string request,
                                  ExecutionEventEmitter emit) const override {
        // The null branch becomes an empty std::function, which script() tests before calling it.
        return script(eventsBeforeFailing_, failing ? fail_ : nullptr, runID, domain, std::move(request),
                      std::move(emit));
    }

    // A test may flip this between two runs, since it shares the provider with the store.
    bool failing = true;

private:
    // Static, so that the coroutine frame holds its own copies of the parameters and has no
    // pointer to the provider.
    static Task<OfficialHandoff> script(int events, std::function<void()> fail, Uuid runID, TransactionDomain domain,
                                        std::string request, ExecutionEventEmitter emit) {
        // Awaiting inside the loop keeps the steps in order: step 2 is not built until the emit of
        // step 1 has completed. With events = 2 the actions end in 1 and 2; with 0 the loop is
        // skipped.
        for (int i = 0; i < events; ++i) co_await emit(providerEvent(runID, "步骤" + std::to_string(i + 1)));
        // Called inside the coroutine body, so the exception travels through the returned Task and
        // not out of handoff() itself.
        if (fail) fail();
        co_return OfficialHandoff(Uuid::random(), runID, domain, "测试平台", "官方搜索（未计佣）", "打开测试平台",
                                  std::move(request), *platform::url::Url::parse("https://example.com/s?w=1"), false,
                                  "");
    }

    int eventsBeforeFailing_;
    std::function<void()> fail_;
};

TEST_F(ExecutionStoreTest, StartsIdleWithItsInitialValuesAndStartsNothing) {
    // Two stores are made only to show that a store gets its own run ID before a run has started.
    auto store = ExecutionStore::make();
    auto other = ExecutionStore::make();
    EXPECT_NE(store->runID(), other->runID());
    EXPECT_TRUE(store->events().empty());
    EXPECT_FALSE(store->plan().has_value());
    EXPECT_FALSE(store->draft().has_value());
    EXPECT_FALSE(store->handoff().has_value());
    EXPECT_FALSE(store->isRunning());
    EXPECT_EQ(store->taskText(), "从当前位置打车到徐州东站");
    EXPECT_FALSE(store->lastError().has_value());
    // Nothing is queued on either executor, so making a store does not start a run by itself.
    EXPECT_EQ(main->pending(), 0u);
    EXPECT_EQ(background->pending(), 0u);

    // Three assignments give three notifications. The last one is compared with the live store, so
    // setting the error and clearing it again both read as "lastError".
    ChangeRecorder recorder(*store);
    store->setTaskText("买咖啡");
    store->setLastError(std::string("旧错误"));
    store->setLastError(std::nullopt);
    EXPECT_EQ(recorder.changes(), (std::vector<std::string>{"taskText", "lastError", "lastError"}));
    EXPECT_EQ(store->taskText(), "买咖啡");
}

// Runs the requests one after another and checks the chosen domain, the number of events and
// whether a hand-off follows.
TEST_F(ExecutionStoreTest, TheKeywordTableDecidesTheDomainAndWhatTheRunProduces) {
    struct Case {
        const char* request;
        TransactionDomain domain;
    };
    // When a request holds keywords of two domains, the expected domain shows which one takes
    // precedence. "打车去买奶茶" has a ride word first and a food word later, yet the result is food, so
    // position in the text does not decide. Spaces around a keyword do no harm, but a space or
    // line break inside it prevents the match.
    const std::vector<Case> cases = {
        // The samples of the keyword table's rules.
        {"帮我订明天去上海的机票", TransactionDomain::flight},
        {"买咖啡", TransactionDomain::food},
        {"从酒店打车到机场", TransactionDomain::hotel},
        {"叫车去高铁站", TransactionDomain::train},
        {"从当前位置打车到徐州东站", TransactionDomain::ride},
        {"hello", TransactionDomain::shopping},
        {"", TransactionDomain::shopping},
        // Every keyword on its own.
        {"航班", TransactionDomain::flight},
        {"坐飞机去", TransactionDomain::flight},
        {"火车票", TransactionDomain::train},
        {"动车", TransactionDomain::train},
        {"列车时刻", TransactionDomain::train},
        {"宾馆", TransactionDomain::hotel},
        {"住宿", TransactionDomain::hotel},
        {"明天入住", TransactionDomain::hotel},
        {"外卖", TransactionDomain::food},
        {"点餐", TransactionDomain::food},
        {"奶茶", TransactionDomain::food},
        {"网约车", TransactionDomain::ride},
        {"出租车", TransactionDomain::ride},
        {"购物", TransactionDomain::shopping},
        {"商品", TransactionDomain::shopping},
        // Row order between domains, and text used as typed.
        {"买机票", TransactionDomain::flight},
        {"飞机上买咖啡", TransactionDomain::flight},
        {"高铁站打车", TransactionDomain::train},
        {"住宿附近叫车", TransactionDomain::hotel},
        {"打车去买奶茶", TransactionDomain::food},
        {"买车", TransactionDomain::shopping},
        {" 打车 ", TransactionDomain::ride},
        {"打 车", TransactionDomain::shopping},
        {"机\n票", TransactionDomain::shopping},
    };
    // One store serves all the cases, so leftovers from the previous run would show. The ride
    // request after the train request must end without the hand-off that the train run stored.
    auto store = ExecutionStore::make();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        runTask(*store, c.request);
        // Ride and flight runs stop after the planner's two events. The other domains add three
        // from the hand-off, which makes five.
        const bool handsOff = c.domain != TransactionDomain::ride && c.domain != TransactionDomain::flight;
        EXPECT_FALSE(store->isRunning());
        ASSERT_TRUE(store->plan().has_value());
        EXPECT_EQ(store->plan()->domain(), c.domain);
        EXPECT_EQ(store->plan()->originalRequest(), c.request);
        EXPECT_EQ(store->plan()->runID(), store->runID());
        EXPECT_EQ(store->plan()->canOfferOfficialHandoff(), handsOff);
        // An assertion rather than an expectation, because the indexing below would read past the
        // end of a shorter list.
        ASSERT_EQ(store->events().size(), handsOff ? 5u : 2u);
        for (const ExecutionEvent& event : store->events()) EXPECT_EQ(event.runID(), store->runID());
        EXPECT_EQ(store->events()[0].action(), "内部解析需求");
        EXPECT_EQ(store->events()[1].action(), "核验平台权限");
        if (handsOff) {
            EXPECT_EQ(store->events()[2].action(), "解析任务");
            // The third event comes from the hand-off, so its target shows that the planner's
            // domain was passed on.
            EXPECT_EQ(store->events()[2].target(), rawValue(c.domain));
            EXPECT_EQ(store->events()[4].action(), "等待用户打开");
            ASSERT_TRUE(store->handoff().has_value());
            EXPECT_EQ(store->handoff()->domain(), c.domain);
            EXPECT_EQ(store->handoff()->runID(), store->runID());
            EXPECT_EQ(store->handoff()->taskSummary(), c.request);
        } else {
            EXPECT_FALSE(store->handoff().has_value());
        }
        EXPECT_FALSE(store->lastError().has_value());
        EXPECT_FALSE(store->draft().has_value());
    }
}

TEST_F(ExecutionStoreTest, ARunChangesItsPropertiesInTheirOrderAndEndsWithIsRunning) {
    auto store = ExecutionStore::make();
    // A complete first run fills the events, plan and hand-off. On a fresh store, resetting them
    // would read as "=" and the order of those three resets could not be told.
    runTask(*store, "北京到上海5月1日二等座火车票");
    ASSERT_EQ(store->events().size(), 5u);
    ASSERT_TRUE(store->handoff().has_value());
    const Uuid firstRun = store->runID();

    ChangeRecorder recorder(*store);
    store->setTaskText("外滩附近的酒店");
    // Drops the notification of the text change, so that index 0 is the first reset of
    // startTask().
    recorder.clear();
    // Turn 0 marks what happens inside startTask() itself; the loop below counts from 1.
    recorder.turn = 0;
    store->startTask();
    // The seven resets happen inside startTask(), before the run's first turn; resetting the
    // absent draft and error still announces a change.
    const std::vector<std::string> resets = {"runID", "events", "plan", "=", "handoff", "=", "isRunning"};
    // Nothing has run on the executors yet, so this list is complete after the synchronous part.
    // The last entry is named by comparing its snapshot with the store as it is now.
    EXPECT_EQ(recorder.changes(), resets);
    EXPECT_NE(store->runID(), firstRun);
    EXPECT_TRUE(store->events().empty());
    EXPECT_FALSE(store->plan().has_value());
    EXPECT_FALSE(store->handoff().has_value());
    EXPECT_TRUE(store->isRunning());

    // A turn runs the main executor until idle and then the background one. The loop ends when
    // both queues are empty, which also covers a main turn that queues no more background work.
    for (int turn = 1; main->pending() > 0 || background->pending() > 0; ++turn) {
        recorder.turn = turn;
        main->runUntilIdle();
        background->runUntilIdle();
    }
    std::vector<std::string> expected = resets;
    // Two planner events, the plan, three hand-off events, the hand-off and finally isRunning: 8
    // changes after the 7 resets, 15 in all.
    for (const char* change : {"events", "events", "plan", "events", "events", "events", "handoff", "isRunning"}) {
        expected.push_back(change);
    }
    EXPECT_EQ(recorder.changes(), expected);
    const auto& turns = recorder.turns();
    // The sizes must match before the loops below use positions in one list to index the other.
    ASSERT_EQ(turns.size(), expected.size());
    for (std::size_t i = 0; i < resets.size(); ++i) EXPECT_EQ(turns[i], 0) << i;
    for (std::size_t i = resets.size(); i < turns.size(); ++i) EXPECT_GT(turns[i], 0) << i;
    // Announced from the old state: the first new event arrives on an empty timeline, and the
    // run is still running when its hand-off is stored.
    EXPECT_EQ(recorder.snapshots()[resets.size()].events, 0u);
    EXPECT_TRUE(recorder.snapshots().back().isRunning);
    EXPECT_EQ(store->handoff()->domain(), TransactionDomain::hotel);
    EXPECT_FALSE(store->isRunning());
}

// Fixes the exact hand-over between the executors. An extra hop, or a producer that goes on before
// its event is stored, breaks the table at the step where it happens.
TEST_F(ExecutionStoreTest, ProducersRunOnTheBackgroundAndEachEventIsAppendedBeforeTheyGoOn) {
    auto store = ExecutionStore::make();
    store->setTaskText("叫车去高铁站");
    store->startTask();

    // One step at a time: which executor runs, and what the store holds afterwards.
    struct Step {
        // Used only as the trace text that names the failing step.
        const char* what;
        bool onMain;
        // The expected count after the step has run. A background step leaves it unchanged, since
        // appending takes a main step of its own.
        std::size_t events;
        bool plan;
        bool handoff;
    };
    const std::vector<Step> steps = {
        {"the run starts and hands the planner to the background", true, 0, false, false},
        {"the planner reads the request and reports its first step", false, 0, false, false},
        {"the first step is appended", true, 1, false, false},
        {"the planner checks the permissions and reports them", false, 1, false, false},
        {"the second step is appended", true, 2, false, false},
        {"the planner returns its plan", false, 2, false, false},
        {"the plan is stored and the hand-off goes to the background", true, 2, true, false},
        {"the hand-off parses the task", false, 2, true, false},
        {"its first step is appended", true, 3, true, false},
        {"the hand-off builds the link", false, 3, true, false},
        {"the link is appended", true, 4, true, false},
        {"the hand-off reports the hand-over", false, 4, true, false},
        {"the hand-over is appended", true, 5, true, false},
        {"the hand-off returns", false, 5, true, false},
        {"the hand-off is stored and the run ends", true, 5, true, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        auto& runs = step.onMain ? *main : *background;
        auto& waits = step.onMain ? *background : *main;
        // Exactly one job waits on the executor whose turn it is and none on the other, so the run
        // never has two steps queued at once.
        ASSERT_EQ(runs.pending(), 1u);
        ASSERT_EQ(waits.pending(), 0u);
        runs.runOne();
        EXPECT_EQ(store->events().size(), step.events);
        EXPECT_EQ(store->plan().has_value(), step.plan);
        EXPECT_EQ(store->handoff().has_value(), step.handoff);
        // The hand-off is stored and the run ends within one main step, so no step ends with both
        // a hand-off and a running store.
        EXPECT_EQ(store->isRunning(), !step.handoff);
    }
    EXPECT_EQ(main->pending(), 0u);
    EXPECT_EQ(background->pending(), 0u);
    EXPECT_EQ(store->plan()->domain(), TransactionDomain::train);
}

TEST_F(ExecutionStoreTest, ASecondStartDuringARunIsIgnored) {
    auto store = ExecutionStore::make();
    store->setTaskText("买咖啡");
    store->startTask();
    const Uuid runID = store->runID();
    // Three steps bring the run to its first stored event: main starts it, the background planner
    // reports, and main appends the report.
    main->runOne();
    background->runOne();
    main->runOne();
    ASSERT_EQ(store->events().size(), 1u);

    // Subscribed in the middle of the run, so the list holds only what the two extra starts
    // announce. Had one been accepted, its resets would appear here.
    ChangeRecorder recorder(*store);
    store->startTask();
    store->startTask();
    EXPECT_TRUE(recorder.changes().empty());
    EXPECT_EQ(store->runID(), runID);
    EXPECT_EQ(store->events().size(), 1u);
    EXPECT_TRUE(store->isRunning());

    drain();
    EXPECT_FALSE(store->isRunning());
    EXPECT_EQ(store->runID(), runID);
    // Five events belong to a single run; a second run queued behind the first would have given a
    // new run ID.
    ASSERT_EQ(store->events().size(), 5u);
    EXPECT_EQ(store->plan()->domain(), TransactionDomain::food);
    EXPECT_EQ(store->handoff()->taskSummary(), "买咖啡");
}

TEST_F(ExecutionStoreTest, EditingTheTextDuringARunChangesNothingInIt) {
    auto store = ExecutionStore::make();
    store->setTaskText("北京到上海5月1日二等座火车票");
    store->startTask();
    // Edited before the run's first main turn. The plan still has the old text, so the run takes
    // its request inside startTask() and not when its first step executes.
    store->setTaskText("帮我订明天去上海的机票");
    main->runOne();
    background->runOne();
    // The second edit falls between the planner's first report and its arrival on the main actor.
    store->setTaskText("");
    drain();

    EXPECT_EQ(store->taskText(), "");
    ASSERT_TRUE(store->plan().has_value());
    EXPECT_EQ(store->plan()->domain(), TransactionDomain::train);
    EXPECT_EQ(store->plan()->originalRequest(), "北京到上海5月1日二等座火车票");
    ASSERT_TRUE(store->handoff().has_value());
    EXPECT_EQ(store->handoff()->taskSummary(), "北京到上海5月1日二等座火车票");
    ASSERT_EQ(store->events().size(), 5u);
    // The event at index 2 is the hand-off's first, and its detail shows that the hand-off got the
    // request of the run and not the edited text.
    EXPECT_EQ(store->events()[2].detail(), "北京到上海5月1日二等座火车票");
}

// Lets the hand-off fail after 0, 1 or 2 steps and then repeats the run on the same store with a
// provider that succeeds.
TEST_F(ExecutionStoreTest, AFailingHandoffKeepsItsEventsAndPublishesItsMessage) {
    struct Case {
        const char* name;
        int eventsBeforeFailing;
        std::function<void()> fail;
        std::string message;
    };
    // The percent signs must reach lastError() unchanged, so the message may not be used as a
    // format string. The last case throws a standard exception, whose what() text is expected
    // instead.
    const std::vector<Case> cases = {
        {"an adapter error after one step", 1,
         [] { throw ProviderAdapterError::providerFailure("无法生成官方链接。"); }, "无法生成官方链接。"},
        {"an adapter error before any step", 0,
         [] { throw ProviderAdapterError::unsupportedCapability("100% %s 不可用"); }, "100% %s 不可用"},
        {"an adapter error with an empty message", 2, [] { throw ProviderAdapterError::providerFailure(""); }, ""},
        {"another error", 1, [] { throw std::runtime_error("connection reset"); }, "connection reset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto provider = std::make_shared<ScriptedHandoff>(c.eventsBeforeFailing, c.fail);
        auto store = ExecutionStore::make(provider);
        ChangeRecorder recorder(*store);
        runTask(*store, "外卖");

        EXPECT_FALSE(store->isRunning());
        // Compares an optional with a plain string, so it also fails when no error has been
        // stored.
        EXPECT_EQ(store->lastError(), c.message);
        EXPECT_FALSE(store->handoff().has_value());
        ASSERT_TRUE(store->plan().has_value());
        // The planner's two events come first. With one step before the failure the total is 3,
        // and that step sits at index 2.
        ASSERT_EQ(store->events().size(), 2u + c.eventsBeforeFailing);
        for (int i = 0; i < c.eventsBeforeFailing; ++i) {
            EXPECT_EQ(store->events()[2 + i].action(), "步骤" + std::to_string(i + 1));
        }
        const auto changes = recorder.changes();
        // Guards the subtraction below, since size() - 2 on an unsigned size would wrap for a
        // shorter list.
        ASSERT_GE(changes.size(), 2u);
        // The message is published before isRunning changes, so an observer that sees the run end
        // can already read the error.
        EXPECT_EQ(changes[changes.size() - 2], "lastError");
        EXPECT_EQ(changes.back(), "isRunning");

        // The next run clears the error before its first event arrives.
        provider->failing = false;
        // Empties the recorded lists but keeps the subscription. The text set next equals the old
        // one and still announces a change, which is why the indexes below count it as 0.
        recorder.clear();
        runTask(*store, "外卖");
        EXPECT_FALSE(store->lastError().has_value());
        EXPECT_TRUE(store->handoff().has_value());
        // Notification 0 is the text, 1 to 7 the resets; 8 announces the first new event.
        ASSERT_GT(recorder.snapshots().size(), 8u);
        EXPECT_FALSE(recorder.snapshots()[8].lastError.has_value());
        EXPECT_EQ(recorder.snapshots()[8].events, 0u);
    }
}

// A hand-off that reports one step, waits until the test lets it go, reports another and
// hands over; it keeps its emit callback, as the contract allows.
class KeepingHandoff final : public SearchHandoffProvider {
public:
    // Shared by the provider, the coroutine and the test, so it stays alive while one of them
    // still needs it.
    struct Shared {
        // The suspended coroutine, or null. The test empties it before resuming, so that one
        // suspension is not resumed twice.
        std::coroutine_handle<> waiting;
        ExecutionEventEmitter kept;
    };

    Task<OfficialHandoff> handoff(Uuid runID, TransactionDomain domain, std::string request,
                                  ExecutionEventEmitter emit) const override {
        return script(shared, runID, domain, std::move(request), std::move(emit));
    }

    // handoff() is const, but the object behind the pointer is not, so the coroutine can still
    // write to it.
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

private:
    // Always suspends and queues nothing: the coroutine continues wherever the test calls
    // resume(). The executors can therefore be idle while the run is unfinished.
    struct Wait {
        Shared& shared;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle) noexcept { shared.waiting = handle; }
        void await_resume() const noexcept {}
    };

    static Task<OfficialHandoff> script(std::shared_ptr<Shared> shared, Uuid runID, TransactionDomain domain,
                                        std::string request, ExecutionEventEmitter emit) {
        // Copied, not moved, because the coroutine still emits two events through its own
        // callback.
        shared->kept = emit;
        co_await emit(providerEvent(runID, "等待之前"));
        // Wait keeps only a reference. The shared pointer in the coroutine frame keeps its target
        // alive during the suspension.
        co_await Wait{*shared};
        co_await emit(providerEvent(runID, "等待之后"));
        co_return OfficialHandoff(Uuid::random(), runID, domain, "测试平台", "官方搜索（未计佣）", "打开测试平台",
                                  std::move(request), *platform::url::Url::parse("https://example.com/s?w=1"), false,
                                  "");
    }
};

// Both parameters are taken by value, so the frame owns them after the caller's temporaries are
// gone.
Task<void> emitOnce(ExecutionEventEmitter emit, ExecutionEvent event) { co_await emit(std::move(event)); }

TEST_F(ExecutionStoreTest, ARunKeepsItsStoreAliveAndEventsForAStoreThatIsGoneAreDropped) {
    auto provider = std::make_shared<KeepingHandoff>();
    auto store = ExecutionStore::make(provider);
    std::weak_ptr<ExecutionStore> weak = store;
    std::vector<std::size_t> eventsSeen;
    ExecutionStore* raw = store.get();
    // Captures a raw pointer because a shared one would keep the store alive and defeat the test.
    // It is used only while the store is announcing a change.
    auto subscription = store->subscribe([&eventsSeen, raw] { eventsSeen.push_back(raw->events().size()); });
    store->setTaskText("外卖");
    store->startTask();
    drain();
    // drain() returns although the run is not over, since the waiting coroutine is in neither
    // queue. Two planner events and one from the hand-off have arrived.
    ASSERT_TRUE(provider->shared->waiting);
    ASSERT_EQ(store->events().size(), 3u);

    // The owner lets go in the middle of the run: the run still holds the store.
    store.reset();
    ASSERT_FALSE(weak.expired());
    // Posted to the background so that the hand-off continues on the executor where producers run.
    // The exchange clears the handle before resuming.
    background->post([shared = provider->shared] { std::exchange(shared->waiting, {}).resume(); });
    drain();
    // The store went with the end of its run, after its last event and the hand-off were
    // stored and isRunning announced its change from a timeline of four events.
    EXPECT_TRUE(weak.expired());
    ASSERT_FALSE(eventsSeen.empty());
    EXPECT_EQ(eventsSeen.back(), 4u);

    // A callback kept beyond the run finds no store and drops the event, without a hop.
    ASSERT_TRUE(provider->shared->kept);
    platform::runtime::spawn(*background, emitOnce(provider->shared->kept, providerEvent(Uuid::random(), "迟到")));
    // One job covers the whole emit. A hop to the main actor would have left work pending there.
    EXPECT_EQ(background->runUntilIdle(), 1u);
    EXPECT_EQ(main->pending(), 0u);
}

TEST_F(ExecutionStoreTest, AnEventOnItsWayToTheMainActorIsDroppedWhenTheStoreGoesMeanwhile) {
    auto provider = std::make_shared<KeepingHandoff>();
    auto store = ExecutionStore::make(provider);
    std::weak_ptr<ExecutionStore> weak = store;
    // Returns with the hand-off suspended, so the run is completed by hand below.
    runTask(*store, "外卖");
    // Let the run finish so that only the owner holds the store.
    std::exchange(provider->shared->waiting, {}).resume();
    drain();
    ASSERT_FALSE(store->isRunning());
    ASSERT_EQ(store->events().size(), 4u);

    bool delivered = false;
    // Captures nothing and gets all it needs as parameters, which the coroutine frame keeps.
    // `done` refers to a local of the test, so the coroutine has to finish before the test
    // returns; the last drain() sees to that.
    auto late = [](ExecutionEventEmitter emit, ExecutionEvent event, bool& done) -> Task<void> {
        co_await emit(std::move(event));
        done = true;
    };
    platform::runtime::spawn(*background, late(provider->shared->kept, providerEvent(store->runID(), "迟到"), delivered));
    // The store still exists at this point, so the emit gets past its first check and queues a hop
    // to the main actor.
    background->runUntilIdle();
    ASSERT_EQ(main->pending(), 1u);  // on its way to the main actor
    store.reset();
    // The queued hop must not own the store, or the weak pointer would not have expired yet.
    EXPECT_TRUE(weak.expired());
    drain();
    EXPECT_TRUE(delivered);  // the producer goes on as if it had been appended
}

TEST_F(ExecutionStoreTest, AFailureUnderThePlannerStillEndsTheRun) {
    auto store = ExecutionStore::make();
    store->setTaskText("买咖啡");
    store->startTask();
    // Installed after startTask() has set the new run ID, so the failure strikes in the steps that
    // drain() runs.
    platform::crypto::installRandomSource([](std::uint8_t*, std::size_t) { return -1; });
    drain();
    // Replaced before the second run, which has to produce its full five events.
    platform::crypto::installRandomSource({});

    EXPECT_FALSE(store->isRunning());
    EXPECT_TRUE(store->events().empty());
    EXPECT_FALSE(store->plan().has_value());
    EXPECT_FALSE(store->handoff().has_value());
    // Only the presence of an error is checked, not its wording. TearDown also verifies that the
    // exception did not escape the task.
    EXPECT_TRUE(store->lastError().has_value());

    runTask(*store, "买咖啡");
    EXPECT_EQ(store->events().size(), 5u);
    EXPECT_FALSE(store->lastError().has_value());
}

}  // namespace
}  // namespace vorli::test
