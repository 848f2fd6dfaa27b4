/*
 * Runs the planner over a table of Chinese requests and checks the plan it returns together with
 * the events it reports on the way. Each request goes through makePlan on a test runner; the
 * plan's requirements are flattened into rows without ids and compared with the table, and the
 * same rows predict the text of the first event. The remaining tests cover fresh ids on a repeated
 * request, the order of clock readings, and the rule that the planner waits for each emit to
 * return before it goes on.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Models/InternalTaskPlan.h"
#include "Services/InternalTaskPlanner.h"
#include "TaskEngineTestSupport.h"

namespace vorli {
namespace {

using platform::runtime::Task;
using platform::uuid::Uuid;
using testing::RecordedEvents;
using testing::runToEnd;

// A requirement reduced to what the reading of the text decides. The requirement's id is left out
// because it differs from run to run, so the defaulted comparison can be used for whole lists.
struct Row {
    std::string label;
    std::string value;
    bool confirmed;
    friend bool operator==(const Row&, const Row&) = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails, so it has to stay in
// the same namespace as Row. The suffix makes a row that differs only in its flag visible in the
// message.
void PrintTo(const Row& row, std::ostream* out) {
    *out << row.label << "=" << row.value << (row.confirmed ? " (confirmed)" : " (fallback)");
}

// Keeps the planner's order, so comparing the result also checks the sequence in which
// requirements are listed.
std::vector<Row> rowsOf(const InternalTaskPlan& plan) {
    std::vector<Row> rows;
    for (const TaskRequirement& requirement : plan.requirements()) {
        rows.push_back({requirement.label(), requirement.value(), requirement.isConfirmed()});
    }
    return rows;
}

// Ride and flight have their own explanations because neither offers an official page; the other
// domains share kHandoffExplanation. The texts are spelled out here so that a change of wording in
// the planner shows up as a failure.
constexpr const char* kRideExplanation =
    "尚未接入已授权的网约车报价与订单草稿能力。不会把驾车导航冒充为叫车，也不会创建真实叫车请求。";
constexpr const char* kFlightExplanation =
    "尚未接入已授权的航班实时价源与订单草稿能力。不会把通用航班首页冒充为已按航线、日期和舱位比价的结果。";
constexpr const char* kHandoffExplanation =
    "可转交到官方搜索页，但该页面不等同于内部比价或订单草稿。VORLI会明确保留未验证的筛选条件。";

// One request with the reading expected of it. A null detail means that the event text is derived
// from rows through joined; a literal one also pins the separators independently of that helper.
struct Example {
    const char* name;
    TransactionDomain domain;
    std::string request;
    std::vector<Row> rows;
    // The first event's detail where it is pinned literally; else it is checked against the rows.
    const char* detail = nullptr;
};

std::vector<Example> examples() {
    using D = TransactionDomain;
    // A row marked false carries a fallback text such as 待补充 or 未说明, never words taken from the
    // request. Place names are cut to 12 characters before they are cleaned: 乌鲁木齐南站附近的大酒店 is
    // exactly 12 long and loses 酒店, leaving 10, while the 13 characters of 北京首都国际机场T3航站楼 lose
    // their last one. Free-text domains differ: an empty request still gives a confirmed row with
    // an empty value. Rows must be listed in the order in which the planner produces them.
    return {
        {"ride with a route and a booking verb",
         D::ride,
         "从当前位置打车到徐州东站",
         {{"上车点", "当前位置", true}, {"目的地", "徐州东站", true}},
         "上车点：当前位置；目的地：徐州东站"},
        {"ride without a route",
         D::ride,
         "打车去机场",
         {{"上车点", "待确认定位", false}, {"目的地", "待补充", false}}},
        {"flight: the lead-in before 从 is no part of the departure",
         D::flight,
         "帮我订明天从北京到上海的机票",
         {{"出发地", "北京", true},
          {"目的地", "上海", true},
          {"日期", "明天", true},
          {"舱位", "待补充", false},
          {"行李偏好", "未说明", false}}},
        {"flight with every condition",
         D::flight,
         "从广州到成都，后天，公务舱，免费托运",
         {{"出发地", "广州", true},
          {"目的地", "成都", true},
          {"日期", "后天", true},
          {"舱位", "公务舱", true},
          {"行李偏好", "优先免费托运", true}}},
        {"flight: full-width digits are digits",
         D::flight,
         "从北京到上海，５月１２日，头等舱",
         {{"出发地", "北京", true},
          {"目的地", "上海", true},
          {"日期", "５月１２日", true},
          {"舱位", "头等舱", true},
          {"行李偏好", "未说明", false}}},
        {"flight: both sides cut at 12 characters, the hotel word removed",
         D::flight,
         "从乌鲁木齐南站附近的大酒店到北京首都国际机场T3航站楼",
         {{"出发地", "乌鲁木齐南站附近的大", true},
          {"目的地", "北京首都国际机场T3航站", true},
          {"日期", "待补充", false},
          {"舱位", "待补充", false},
          {"行李偏好", "未说明", false}}},
        {"flight: a departure of more than 12 characters before 到 starts the match later, after 从 only 深圳",
         D::flight,
         "2026-05-01从深圳到杭州",
         {{"出发地", "深圳", true},
          {"目的地", "杭州", true},
          {"日期", "2026-05-01", true},
          {"舱位", "待补充", false},
          {"行李偏好", "未说明", false}}},
        {"train: the destination takes 12 characters and the clean-ups leave the city",
         D::train,
         "北京到上海5月1日二等座火车票",
         {{"出发地", "北京", true}, {"目的地", "上海", true}, {"日期", "5月1日", true}, {"席别", "二等座", true}}},
        {"train: the date before 从 is no part of the departure; a bare 高铁 stays",
         D::train,
         "明天从北京到上海的高铁",
         {{"出发地", "北京", true}, {"目的地", "上海的高铁", true}, {"日期", "明天", true}, {"席别", "待补充", false}}},
        {"train: a lead-in with a weekday before 从",
         D::train,
         "帮我订下周五从北京到上海的高铁票",
         {{"出发地", "北京", true}, {"目的地", "上海", true}, {"日期", "待补充", false}, {"席别", "待补充", false}}},
        {"train: of two 从 the last one starts the departure",
         D::train,
         "从天津从北京到上海",
         {{"出发地", "北京", true}, {"目的地", "上海", true}, {"日期", "待补充", false}, {"席别", "待补充", false}}},
        {"flight: a departure that begins with 从 keeps it",
         D::flight,
         "从从化到广州",
         {{"出发地", "从化", true},
          {"目的地", "广州", true},
          {"日期", "待补充", false},
          {"舱位", "待补充", false},
          {"行李偏好", "未说明", false}}},
        {"flight: a lead-in before 从 and a departure that begins with 从",
         D::flight,
         "我想从从化到广州",
         {{"出发地", "从化", true},
          {"目的地", "广州", true},
          {"日期", "待补充", false},
          {"舱位", "待补充", false},
          {"行李偏好", "未说明", false}}},
        {"train: a date before 从 and a departure that begins with 从",
         D::train,
         "明天从从化到广州",
         {{"出发地", "从化", true}, {"目的地", "广州", true}, {"日期", "明天", true}, {"席别", "待补充", false}}},
        {"train: nothing after the last 从 leaves no departure",
         D::train,
         "北京从到上海",
         {{"出发地", "待补充", false}, {"目的地", "上海", true}, {"日期", "待补充", false}, {"席别", "待补充", false}}},
        {"train: without 从 the whole first group is the departure, cleaned as before",
         D::train,
         "订北京到上海的火车票",
         {{"出发地", "北京", true}, {"目的地", "上海", true}, {"日期", "待补充", false}, {"席别", "待补充", false}}},
        {"train: a full-width comma breaks the route",
         D::train,
         "从北京，到上海",
         {{"出发地", "待补充", false}, {"目的地", "待补充", false}, {"日期", "待补充", false}, {"席别", "待补充", false}}},
        {"train: a blank breaks the route",
         D::train,
         "从北京 到上海",
         {{"出发地", "待补充", false}, {"目的地", "待补充", false}, {"日期", "待补充", false}, {"席别", "待补充", false}}},
        {"train: an ideographic space breaks the route",
         D::train,
         "从北京\xE3\x80\x80到上海硬卧",
         {{"出发地", "待补充", false}, {"目的地", "待补充", false}, {"日期", "待补充", false}, {"席别", "硬卧", true}}},
        {"train: an ISO date",
         D::train,
         "从南京到苏州 2026-05-01 软卧",
         {{"出发地", "南京", true}, {"目的地", "苏州", true}, {"日期", "2026-05-01", true}, {"席别", "软卧", true}}},
        {"shopping with colour, size and budget",
         D::shopping,
         "帮我买一件黑色T恤，L码，最高200元",
         {{"商品", "T恤", true}, {"颜色", "黑色", true}, {"规格", "L码", true}, {"预算", "最高200元", true}}},
        {"shopping: a lower-case size letter is no size",
         D::shopping,
         "买一件白色T恤，l码",
         {{"商品", "T恤，l码", true}, {"颜色", "白色", true}, {"规格", "未说明", false}, {"预算", "未说明", false}}},
        {"shopping: numeric size, white space and full-width digits in the budget",
         D::shopping,
         "买一双42码的鞋，不超过\xE3\x80\x80３００元",
         {{"商品", "的鞋", true},
          {"颜色", "未说明", false},
          {"规格", "42码", true},
          {"预算", "不超过\xE3\x80\x80３００元", true}}},
        {"shopping: a budget with 以内",
         D::shopping,
         "200元以内的蓝色M码衬衫",
         {{"商品", "的衬衫", true}, {"颜色", "蓝色", true}, {"规格", "M码", true}, {"预算", "200元以内", true}}},
        {"shopping: nothing left of the name keeps the request",
         D::shopping,
         "买",
         {{"商品", "买", true}, {"颜色", "未说明", false}, {"规格", "未说明", false}, {"预算", "未说明", false}}},
        {"shopping: an empty request",
         D::shopping,
         "",
         {{"商品", "", true}, {"颜色", "未说明", false}, {"规格", "未说明", false}, {"预算", "未说明", false}},
         "商品：；颜色：未说明；规格：未说明；预算：未说明"},
        {"hotel: the whole request, route and blanks included",
         D::hotel,
         " 从北京到上海的酒店 ",
         {{"住宿需求", " 从北京到上海的酒店 ", true}},
         "住宿需求： 从北京到上海的酒店 "},
        {"hotel: an empty request", D::hotel, "", {{"住宿需求", "", true}}, "住宿需求："},
        {"food: the whole request", D::food, "黄焖鸡米饭，不要辣", {{"餐品需求", "黄焖鸡米饭，不要辣", true}}},
        {"food: an empty request", D::food, "", {{"餐品需求", "", true}}},
    };
}

// Builds the expected event text from the rows with full-width punctuation, for example
// 上车点：当前位置；目的地：徐州东站. The confirmed flag does not appear, so fallback texts read like values here.
std::string joined(const std::vector<Row>& rows) {
    std::string text;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Written before each row but the first, so there is no trailing separator; no rows at all
        // give an empty string.
        if (i > 0) text += "；";
        text += rows[i].label + "：" + rows[i].value;
    }
    return text;
}

// Checks plan and events in the same pass because they must agree: the run id, the rows and the
// purchase state each appear in both.
TEST(InternalTaskPlanner, ReadsEveryExampleIntoRowsEventsAndPlan) {
    const InternalTaskPlanner planner;
    for (const Example& example : examples()) {
        // Names the table entry in each failure message; without it a failed comparison inside the
        // loop would not tell which request caused it.
        SCOPED_TRACE(example.name);
        const Uuid runID = Uuid::random();
        RecordedEvents recorded;
        auto outcome = runToEnd(planner.makePlan(runID, example.domain, example.request, recorded.emitter()));
        // These two assertions guard the dereference below. A failed ASSERT leaves the whole test,
        // so later examples are not run after it.
        ASSERT_TRUE(outcome.finished);
        ASSERT_TRUE(outcome.value.has_value());
        // Refers into outcome, which therefore has to stay alive and unchanged for the rest of the
        // loop body.
        const InternalTaskPlan& plan = *outcome.value;

        EXPECT_EQ(rowsOf(plan), example.rows);

        // Expressed as an exclusion, so a domain added later is expected to offer the handoff
        // unless it is named here. Train, for example, gives true and hence needsUserHandoff,
        // while flight gives false and noCheckout.
        const bool handsOff = example.domain != TransactionDomain::ride && example.domain != TransactionDomain::flight;
        const PurchasePresentationState purchase =
            handsOff ? PurchasePresentationState::needsUserHandoff : PurchasePresentationState::noCheckout;
        EXPECT_EQ(plan.runID(), runID);
        EXPECT_EQ(plan.domain(), example.domain);
        EXPECT_EQ(plan.originalRequest(), example.request);
        // The same for each domain: no comparison is offered even where an official page can be
        // opened.
        EXPECT_EQ(plan.comparisonState(), InternalComparisonState::unavailable);
        EXPECT_EQ(plan.purchaseState(), purchase);
        EXPECT_EQ(plan.canOfferOfficialHandoff(), handsOff);
        EXPECT_EQ(plan.handoffExplanation(), example.domain == TransactionDomain::ride     ? kRideExplanation
                                             : example.domain == TransactionDomain::flight ? kFlightExplanation
                                                                                            : kHandoffExplanation);

        const auto& events = *recorded.events;
        // Has to be fatal, since both events are reached by index below.
        ASSERT_EQ(events.size(), 2u);
        const ExecutionEvent& parsed = events[0];
        EXPECT_EQ(parsed.runID(), runID);
        EXPECT_EQ(parsed.actor(), ExecutionActor::vorli);
        EXPECT_EQ(parsed.provider(), std::nullopt);
        EXPECT_EQ(parsed.interaction(), ExecutionInteraction::decision);
        EXPECT_EQ(parsed.target(), "任务条件");
        EXPECT_EQ(parsed.action(), "内部解析需求");
        // The event must tell the same story as the plan. For an empty shopping request the pinned
        // text starts with 商品：； because the empty value is still written between its separators.
        EXPECT_EQ(parsed.detail(), example.detail ? std::string(example.detail) : joined(example.rows));
        EXPECT_TRUE(parsed.finishedAt.has_value());
        EXPECT_EQ(parsed.state, ExecutionEventState::succeeded);
        EXPECT_EQ(parsed.handoffReason, std::nullopt);

        const ExecutionEvent& checked = events[1];
        EXPECT_EQ(checked.runID(), runID);
        EXPECT_EQ(checked.actor(), ExecutionActor::system);
        EXPECT_EQ(checked.provider(), std::nullopt);
        EXPECT_EQ(checked.interaction(), ExecutionInteraction::decision);
        EXPECT_EQ(checked.target(), "内部比价与购买能力");
        EXPECT_EQ(checked.action(), "核验平台权限");
        // Fixed text that does not depend on the domain or the request.
        EXPECT_EQ(checked.detail(),
                  "当前没有已验证的授权价源或订单草稿权限；VORLI不会生成虚构价格、订单或叫车请求。");
        EXPECT_TRUE(checked.finishedAt.has_value());
        // The step carries a finish time although its state waits for the user: the check itself
        // is over, and only the follow-up is open.
        EXPECT_EQ(checked.state, ExecutionEventState::waitingForUser);
        // Derived from the same purchase state that the plan is checked against, so the event and
        // the plan cannot give different reasons.
        EXPECT_EQ(checked.handoffReason, std::string(explanation(purchase)));
        EXPECT_NE(parsed.id(), checked.id());
        // The plan has an identity of its own; the run id is stored beside it and not reused.
        EXPECT_NE(plan.id(), runID);
    }
}

// Both calls get the same run id, domain and text, so the reading has to match and only what is
// created anew in each call may differ.
TEST(InternalTaskPlanner, SameRequestGivesTheSameReadingWithNewIds) {
    const InternalTaskPlanner planner;
    const Uuid runID = Uuid::random();
    RecordedEvents recorded;
    auto first = runToEnd(planner.makePlan(runID, TransactionDomain::train, "北京到上海5月1日二等座火车票",
                                           recorded.emitter()));
    auto second = runToEnd(planner.makePlan(runID, TransactionDomain::train, "北京到上海5月1日二等座火车票",
                                            recorded.emitter()));
    ASSERT_TRUE(first.value && second.value);
    EXPECT_EQ(rowsOf(*first.value), rowsOf(*second.value));
    // The rows were just found equal, so this shows that plan equality looks at more than the
    // reading.
    EXPECT_NE(*first.value, *second.value);
    EXPECT_NE(first.value->id(), second.value->id());
    // Index 0 relies on a train plan having requirements; the train examples above expect four.
    EXPECT_NE(first.value->requirements()[0].id(), second.value->requirements()[0].id());
}

// The clock yields 1000 at its first reading and one second more at each further one, so the
// numbers reveal the order of the calls: start and finish of the first event, then start and
// finish of the second. An additional reading before the last of these would shift the later
// values.
TEST(InternalTaskPlanner, ReadsTheTimeForEachStepInOrder) {
    auto clock = std::make_shared<testing::SteppingClock>(1000);
    // Kept in a named variable so that it lives until the end of the test; a temporary would be
    // gone before the planner runs.
    testing::InstalledClock installed(clock);
    const InternalTaskPlanner planner;
    RecordedEvents recorded;
    auto outcome = runToEnd(planner.makePlan(Uuid::random(), TransactionDomain::food, "奶茶", recorded.emitter()));
    ASSERT_TRUE(outcome.value);
    const auto& events = *recorded.events;
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].startedAt().timeIntervalSince1970(), 1000);
    EXPECT_EQ(events[0].finishedAt->timeIntervalSince1970(), 1001);
    EXPECT_EQ(events[1].startedAt().timeIntervalSince1970(), 1002);
    EXPECT_EQ(events[1].finishedAt->timeIntervalSince1970(), 1003);
}

// Holds the planner inside each emit in turn and looks at what has happened so far. A planner that
// did not await the emitter would deliver the second event or the plan too early.
TEST(InternalTaskPlanner, GoesOnOnlyAfterEachEmitHasReturned) {
    testing::Gate gate;
    std::vector<ExecutionEvent> received;
    // Stores the event first and suspends afterwards, so an event counts as received while its
    // emit has not yet returned. The gate and the list are captured by reference and must outlive
    // the spawned work.
    ExecutionEventEmitter emit = [&](ExecutionEvent event) -> Task<void> {
        received.push_back(std::move(event));
        co_await gate.wait();
    };
    const InternalTaskPlanner planner;
    platform::runtime::ManualExecutor executor;
    std::optional<InternalTaskPlan> plan;
    // The lambda captures nothing and takes its data as parameters. Parameters are kept in the
    // coroutine frame, whereas captures would live in the temporary closure, which is destroyed at
    // the end of this statement while the coroutine is still suspended. The planner and the plan
    // are passed by reference and belong to the test body.
    platform::runtime::spawn(executor, [](const InternalTaskPlanner& planner, ExecutionEventEmitter emit,
                                          std::optional<InternalTaskPlan>& plan) -> Task<void> {
        plan.emplace(co_await planner.makePlan(Uuid::random(), TransactionDomain::hotel, "外滩附近", std::move(emit)));
    }(planner, emit, plan));

    executor.runUntilIdle();
    EXPECT_EQ(received.size(), 1u);
    EXPECT_FALSE(plan.has_value());
    // One release lets a single emit return; the second event then blocks at the gate again, which
    // is why the plan is still absent after the next run.
    gate.release();
    executor.runUntilIdle();
    EXPECT_EQ(received.size(), 2u);
    EXPECT_FALSE(plan.has_value());
    gate.release();
    executor.runUntilIdle();
    ASSERT_TRUE(plan.has_value());
    // The count stays at two, so nothing is reported after the capability check.
    EXPECT_EQ(received.size(), 2u);
    EXPECT_EQ(received[1].target(), "内部比价与购买能力");
}

}  // namespace
}  // namespace vorli
