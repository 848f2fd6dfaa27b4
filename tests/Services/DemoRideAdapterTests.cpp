/*
 * Runs the adapter's prepareDraft without real time passing and checks what it reports, when it
 * reports it and how it ends. A fixture installs manual clocks globally and owns the executor, the
 * event recorder and the run id. Its start() launches the call and runs it up to its first wait;
 * the tests then move a clock, drain the executor and compare the recorded events and the stored
 * outcome. Moving a clock and draining the executor are separate steps, which lets the
 * cancellation test act between a timer firing and the task resuming.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "Platform/Runtime/CancellationToken.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Time/Clock.h"
#include "Platform/Time/ContinuousClock.h"
#include "Services/DemoRideAdapter.h"
#include "Services/ProviderAdapter.h"
#include "TaskEngineTestSupport.h"

namespace vorli {
namespace {

using platform::runtime::CancellationError;
using platform::runtime::CancellationSource;
using platform::runtime::ManualExecutor;
using platform::runtime::Task;
using platform::time::Date;
using platform::time::ManualClock;
using platform::uuid::Uuid;
using testing::RecordedEvents;

constexpr double kStart = 1797321600;  // 2026-12-15T08:00:00Z
constexpr const char* kOnlyRides = "演示适配器只支持打车任务。";
constexpr const char* kSandboxRefusal = "滴滴当前为沙箱且真实订单已关闭，只能报价或官方跳转。";

// One call of prepareDraft on a manual executor, with the wall clock and the continuous clock
// installed for the length of the test.
class DemoRideAdapterTest : public ::testing::Test {
protected:
    // One clock serves both roles by default, so moving it ends waits and changes event timestamps
    // together. A test that must tell the two apart calls useClocks again with separate clocks.
    void SetUp() override { useClocks(clock, clock); }
    // Queued work is drained while the test's clocks are still installed; only then are the global
    // slots cleared, so that no later test finds this fixture's clocks there.
    void TearDown() override {
        executor.runUntilIdle();
        platform::time::installContinuousClock(nullptr);
        platform::time::install(nullptr);
    }

    void useClocks(std::shared_ptr<ManualClock> wall, std::shared_ptr<ManualClock> continuous) {
        platform::time::install(std::move(wall));
        platform::time::installContinuousClock(std::move(continuous));
    }

    // Outcome of one call, shared between the test and the coroutine that awaits the adapter. Once
    // finished is true, exactly one of draft and error is set; before that, an empty error only
    // means the call is still waiting.
    struct Call {
        bool finished = false;
        std::optional<TransactionDraft> draft;
        std::exception_ptr error;
    };

    // Starts the call and runs it as far as it goes without time passing.
    std::shared_ptr<Call> start(TransactionDomain domain, std::string request,
                                platform::runtime::CancellationToken token = {}) {
        auto call = std::make_shared<Call>();
        auto adapter = std::make_unique<DemoRideAdapter>();
        Task<TransactionDraft> work = adapter->prepareDraft(runID, domain, std::move(request), recorded.emitter(), token);
        adapter.reset();  // the task holds what it needs
        // The lambda captures nothing and takes its state as parameters. Parameters are moved into
        // the coroutine frame, whereas captures would live in the temporary lambda object, which
        // is gone by the time the coroutine resumes after a wait.
        platform::runtime::spawn(executor, [](Task<TransactionDraft> work, std::shared_ptr<Call> call) -> Task<void> {
            try {
                call->draft.emplace(co_await std::move(work));
            } catch (...) {
                call->error = std::current_exception();
            }
            call->finished = true;
        }(std::move(work), call));
        executor.runUntilIdle();
        return call;
    }

    // Sets an absolute time on the fixture's own clock; clocks a test installed through useClocks
    // are not moved. An absolute value lets a test hit a deadline without adding up rounding
    // errors.
    void setClock(double seconds) {
        clock->set(seconds);
        executor.runUntilIdle();
    }

    void advance(ManualClock& which, double seconds) {
        which.advance(seconds);
        executor.runUntilIdle();
    }

    // Returns the refusal text, or a bracketed marker that matches neither expected message, so a
    // missing or foreign error shows up in the caller's comparison. The kind is checked here with
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    static std::string adapterMessage(const Call& call) {
        if (!call.error) return "<no error>";
        try {
            std::rethrow_exception(call.error);
        } catch (const ProviderAdapterError& error) {
            EXPECT_EQ(error.kind(), ProviderAdapterError::Kind::unsupportedCapability);
            return error.errorDescription();
        } catch (...) {
            return "<another error>";
        }
    }

    // False covers success and any other error as well, so a caller expecting a refusal has to
    // check the message too.
    static bool wasCancelled(const Call& call) {
        if (!call.error) return false;
        try {
            std::rethrow_exception(call.error);
        } catch (const CancellationError&) {
            return true;
        } catch (...) {
            return false;
        }
    }

    std::vector<ExecutionEvent>& events() { return *recorded.events; }

    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
    ManualExecutor executor;
    RecordedEvents recorded;
    Uuid runID = Uuid::random();
};

TEST_F(DemoRideAdapterTest, HoldsTheFixedSandboxAuthorization) {
    const DemoRideAdapter adapter;
    const ProviderAdapter& contract = adapter;
    EXPECT_EQ(contract.authorization().provider, "滴滴沙箱");
    EXPECT_EQ(contract.authorization().capabilities,
              (std::unordered_set<ProviderCapability>{ProviderCapability::search, ProviderCapability::quote}));
    EXPECT_FALSE(contract.authorization().supportsInternalCheckoutPreparation());
}

// The clock is not reset between passes: the second starts one second after the first, and all
// times are relative to start0. The empty request shows that the text is passed into the first
// event unchanged and does not decide the outcome.
TEST_F(DemoRideAdapterTest, ARideRequestReportsThreeStepsOverOneSecondAndIsRefused) {
    for (const std::string request : {"从当前位置打车到徐州东站", ""}) {
        SCOPED_TRACE(request);
        recorded.events->clear();
        const double start0 = clock->now();
        const Date t0 = Date::fromTimeIntervalSince1970(start0);
        auto call = start(TransactionDomain::ride, request);
        EXPECT_TRUE(events().empty());
        EXPECT_EQ(clock->pendingTimers(), 1u);

        // Each deadline is computed as the adapter computes it, so that it is met exactly.
        setClock(start0 + 0.34);
        EXPECT_TRUE(events().empty());
        setClock(start0 + 0.35);
        ASSERT_EQ(events().size(), 1u);
        // The second wait is measured from the moment the first ended. Reading the clock back and
        // adding 0.65 repeats that arithmetic, while start0 + 1 could round to a slightly
        // different double and miss the deadline.
        const double start1 = clock->now();
        const Date t1 = Date::fromTimeIntervalSince1970(start1);
        EXPECT_FALSE(call->finished);

        setClock(start1 + 0.64);
        EXPECT_EQ(events().size(), 1u);
        setClock(start1 + 0.65);
        const Date t2 = Date::fromTimeIntervalSince1970(clock->now());
        ASSERT_TRUE(call->finished);
        EXPECT_FALSE(call->draft.has_value());
        EXPECT_EQ(adapterMessage(*call), kSandboxRefusal);
        EXPECT_EQ(clock->pendingTimers(), 0u);

        ASSERT_EQ(events().size(), 3u);
        // The ids are copied from the recorded events, so the comparison covers every other field,
        // and the inequality checks below cover the ids of neighbouring events. In the first pass
        // t0 is 08:00:00, t1 is 0.35 s later and t2 is 08:00:01; the last event starts and ends at
        // t2.
        const std::vector<ExecutionEvent> expected = {
            ExecutionEvent(events()[0].id(), runID, ExecutionActor::vorli, std::nullopt, ExecutionInteraction::decision,
                           "任务条件", "理解任务", request, t0, t1, ExecutionEventState::succeeded),
            ExecutionEvent(events()[1].id(), runID, ExecutionActor::provider, std::string("滴滴沙箱"),
                           ExecutionInteraction::apiCall, "车型与报价接口", "查询车型与报价",
                           "沙箱返回演示报价；未创建真实叫车订单。", t1, t2, ExecutionEventState::succeeded),
            ExecutionEvent(events()[2].id(), runID, ExecutionActor::system, std::string("滴滴沙箱"),
                           ExecutionInteraction::handoff, "官方确认页面", "检查交易权限",
                           "缺少 createDraftOrder 与 checkout 权限。", t2, t2, ExecutionEventState::waitingForUser,
                           std::string("当前只能展示报价并跳转官方页面，不能冒充已生成订单。")),
        };
        for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(events()[i], expected[i]) << "event " << i + 1;
        EXPECT_NE(events()[0].id(), events()[1].id());
        EXPECT_NE(events()[1].id(), events()[2].id());
    }
}

// The continuous clock goes from 5 to 5.35 to 6 while the wall clock jumps an hour forward and
// back. Only the former may produce events.
TEST_F(DemoRideAdapterTest, TheWaitsFollowTheContinuousClockNotTheWallClock) {
    auto wall = std::make_shared<ManualClock>(kStart);
    auto continuous = std::make_shared<ManualClock>(5);
    useClocks(wall, continuous);
    auto call = start(TransactionDomain::ride, "叫车");
    EXPECT_EQ(wall->pendingTimers(), 0u);
    EXPECT_EQ(continuous->pendingTimers(), 1u);

    advance(*wall, 3600);
    EXPECT_TRUE(events().empty());
    advance(*continuous, 0.35);
    ASSERT_EQ(events().size(), 1u);
    advance(*wall, -3600);  // the wall clock set back changes nothing either
    advance(*continuous, 0.65);
    EXPECT_TRUE(call->finished);
    EXPECT_EQ(events().size(), 3u);
    EXPECT_EQ(adapterMessage(*call), kSandboxRefusal);
}

// The request is the ride text used above, so the refusal can only come from the domain. The call
// finishes inside start(), with no clock moved and no timer left.
TEST_F(DemoRideAdapterTest, OtherDomainsAreRefusedAtOnceWithoutAStep) {
    for (const TransactionDomain domain : {TransactionDomain::flight, TransactionDomain::train, TransactionDomain::hotel,
                                           TransactionDomain::shopping, TransactionDomain::food}) {
        SCOPED_TRACE(std::string(rawValue(domain)));
        auto call = start(domain, "从当前位置打车到徐州东站");
        EXPECT_TRUE(call->finished);
        EXPECT_EQ(adapterMessage(*call), kOnlyRides);
        EXPECT_TRUE(events().empty());
        EXPECT_EQ(clock->pendingTimers(), 0u);
    }
}

// A cancellation takes effect at a wait. In the 0.35 row the first wait is already over, so the
// first event is still reported and the call then ends as cancelled. In the 0.65 row no wait
// remains, so all three events appear and the call ends with the ordinary refusal.
TEST_F(DemoRideAdapterTest, CancellationEndsAWaitAndKeepsTheStepsAlreadyReported) {
    struct Case {
        const char* name;
        double intoWait;   // seconds into the wait when the cancellation comes; -1: before the call
        bool secondWait;   // into the second wait rather than the first
        std::size_t events;
        bool cancelled;
    };
    const std::vector<Case> cases = {
        {"before the call", -1, false, 0, true},
        {"during the first wait", 0.2, false, 0, true},
        {"as the first wait ends, before the task goes on", 0.35, false, 1, true},
        {"during the second wait", 0.3, true, 1, true},
        {"just before the second wait ends", 0.649, true, 1, true},
        {"as the second wait ends, before the task goes on", 0.65, true, 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorded.events->clear();
        CancellationSource source;
        if (c.intoWait < 0) source.cancel();
        const double start0 = clock->now();
        auto call = start(TransactionDomain::ride, "打车", source.token());
        if (c.intoWait >= 0 && c.secondWait) {
            // This one drains the executor, so the first event is reported and the second wait has
            // begun before its offset is added.
            setClock(start0 + 0.35);
            ASSERT_EQ(events().size(), 1u);
            // Set without running the executor: a timer that fires has posted the task's
            // resumption, which has not run yet when the cancellation comes.
            clock->set(clock->now() + c.intoWait);
        } else if (c.intoWait >= 0) {
            clock->set(start0 + c.intoWait);
        }
        if (c.intoWait >= 0) {
            source.cancel();
            executor.runUntilIdle();
        }
        ASSERT_TRUE(call->finished);
        EXPECT_EQ(wasCancelled(*call), c.cancelled);
        if (!c.cancelled) {
            EXPECT_EQ(adapterMessage(*call), kSandboxRefusal);
        }
        EXPECT_EQ(events().size(), c.events);
        // Cancelling in mid-wait must also remove the timer. The five seconds below exceed both
        // waits together, so a leftover one would fire and could add an event.
        EXPECT_EQ(clock->pendingTimers(), 0u);
        // Nothing more happens later.
        advance(*clock, 5);
        EXPECT_EQ(events().size(), c.events);
    }
}

}  // namespace
}  // namespace vorli
