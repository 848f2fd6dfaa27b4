/*
 * Turns a request text into labelled condition rows and wraps them in a plan that states what can
 * be done next. The domain selects which rows are built; their values come from the route matcher,
 * from regular expressions or from the request itself, with a placeholder where nothing was found.
 * The domain also decides whether a hand-off is possible, and that one answer sets the purchase
 * state. The rows are reported in one event, the permission check in a second, and then the plan
 * takes ownership of rows and request.
 */
#include "Services/InternalTaskPlanner.h"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"
#include "Services/TaskRoute.h"

namespace vorli {

namespace {

using platform::text::Regex;
using platform::time::Date;
using platform::uuid::Uuid;

// Matches anywhere in the text and yields the words as typed: "明天" stays "明天" and is not resolved
// to a calendar date.
constexpr std::string_view kDatePattern = "\\d{1,2}月\\d{1,2}日|\\d{4}-\\d{2}-\\d{2}|明天|后天";
constexpr std::string_view kCabinPattern = "经济舱|公务舱|头等舱";
constexpr std::string_view kSeatPattern = "一等座|二等座|硬卧|软卧";
constexpr std::string_view kColourPattern = "黑色|白色|蓝色|红色|灰色";
// The trailing 码 is required: "XL码" and "42码" match, a bare "XL" or "42" does not.
constexpr std::string_view kSizePattern = "[XSML]{1,3}码|\\d{2,3}码";
constexpr std::string_view kBudgetPattern = "最高\\s*\\d+元|不超过\\s*\\d+元|\\d+元以内";
// The prefix and the measure word are both optional, so "帮我买一双" matches as a whole and a bare "买"
// matches too.
constexpr std::string_view kPurchasePhrasePattern = "(?:帮我)?买(?:一件|一条|一个|一双|\\d+件)?";
// The colour, size and budget patterns as one.
constexpr std::string_view kAttributePattern =
    "黑色|白色|蓝色|红色|灰色|[XSML]{1,3}码|\\d{2,3}码|最高\\s*\\d+元|不超过\\s*\\d+元|\\d+元以内";

constexpr std::string_view kPendingLocation = "待确认定位";
constexpr std::string_view kToBeAdded = "待补充";
constexpr std::string_view kNotStated = "未说明";
constexpr std::string_view kFreeCheckedBaggage = "免费托运";

Date now() { return Date::fromTimeIntervalSince1970(platform::time::shared().now()); }

// Gives route ends a visible placeholder; callers test the original string separately to set the
// row's flag.
std::string nonEmpty(const std::string& value, std::string_view fallback) {
    return value.empty() ? std::string(fallback) : value;
}

// Patterns are compiled for each use; a pattern that does not compile gives the fallback.
std::string firstMatch(std::string_view pattern, std::string_view text, std::string_view fallback) {
    try {
        // No match, or a match without group 0, falls through to the fallback just as a bad
        // pattern does.
        if (auto match = Regex(pattern).firstMatch(text); match && match->groups.at(0)) return *match->groups[0];
    } catch (const std::invalid_argument&) {
    }
    return std::string(fallback);
}

// Uses the empty fallback as the sign of no match. This holds while a pattern cannot match empty
// text; the ones used here need at least one character.
bool hasMatch(std::string_view pattern, std::string_view text) { return !firstMatch(pattern, text, "").empty(); }

std::string removingMatches(std::string_view pattern, std::string_view text) {
    try {
        return Regex(pattern).removingMatches(text);
    } catch (const std::invalid_argument&) {
        // A pattern that does not compile leaves the text whole, so the product name is merely
        // less tidy.
        return std::string(text);
    }
}

// An unmatched route becomes one with empty ends, which the rows below show as placeholders with a
// false flag.
TaskRoute extractRoute(std::string_view request) { return matchTaskRoute(request).value_or(TaskRoute{}); }

// Finds the product by taking away what is not the product: "帮我买一双黑色跑鞋42码" becomes "黑色跑鞋42码" and
// then "跑鞋". If nothing remains, as with "买黑色", the whole request is used, so a non-empty request
// does not give an empty name.
std::string productName(const std::string& request) {
    std::string name = removingMatches(kPurchasePhrasePattern, request);
    name = removingMatches(kAttributePattern, name);
    name = platform::text::trimmed(name, platform::text::TrimSet::whitespacesNewlinesAndPunctuation);
    return name.empty() ? request : name;
}

// Searches twice with the same pattern, once for the value and once for the flag, so a placeholder
// value goes with false and text found in the request goes with true.
TaskRequirement matchedRow(std::string label, std::string_view pattern, const std::string& request,
                           std::string_view fallback) {
    return TaskRequirement(std::move(label), firstMatch(pattern, request, fallback), hasMatch(pattern, request));
}

// Builds the rows in the order in which they are later reported. The flag in the third place tells
// whether the request supplied the value.
std::vector<TaskRequirement> extractRequirements(TransactionDomain domain, const std::string& request) {
    const TaskRoute route = extractRoute(request);
    std::vector<TaskRequirement> rows;
    switch (domain) {
        case TransactionDomain::ride:
            // A missing pick-up point reads as a location to be confirmed, while a missing
            // destination reads as something to be added.
            rows.emplace_back("上车点", nonEmpty(route.from, kPendingLocation), !route.from.empty());
            rows.emplace_back("目的地", nonEmpty(route.to, kToBeAdded), !route.to.empty());
            break;
        case TransactionDomain::flight: {
            rows.emplace_back("出发地", nonEmpty(route.from, kToBeAdded), !route.from.empty());
            rows.emplace_back("目的地", nonEmpty(route.to, kToBeAdded), !route.to.empty());
            rows.push_back(matchedRow("日期", kDatePattern, request, kToBeAdded));
            rows.push_back(matchedRow("舱位", kCabinPattern, request, kToBeAdded));
            // An exact substring test: "免费托运行李" counts, "免费行李" does not.
            const bool freeBaggage = request.find(kFreeCheckedBaggage) != std::string::npos;
            rows.emplace_back("行李偏好", freeBaggage ? "优先免费托运" : std::string(kNotStated), freeBaggage);
            break;
        }
        case TransactionDomain::train:
            rows.emplace_back("出发地", nonEmpty(route.from, kToBeAdded), !route.from.empty());
            rows.emplace_back("目的地", nonEmpty(route.to, kToBeAdded), !route.to.empty());
            rows.push_back(matchedRow("日期", kDatePattern, request, kToBeAdded));
            rows.push_back(matchedRow("席别", kSeatPattern, request, kToBeAdded));
            break;
        case TransactionDomain::hotel:
            // No parsing here: the full request is the value and the flag is set whatever it says.
            rows.emplace_back("住宿需求", request, true);
            break;
        case TransactionDomain::shopping:
            rows.emplace_back("商品", productName(request), true);
            rows.push_back(matchedRow("颜色", kColourPattern, request, kNotStated));
            rows.push_back(matchedRow("规格", kSizePattern, request, kNotStated));
            rows.push_back(matchedRow("预算", kBudgetPattern, request, kNotStated));
            break;
        case TransactionDomain::food:
            rows.emplace_back("餐品需求", request, true);
            break;
    }
    return rows;
}

// Must agree with the search hand-off adapter, which throws for ride and flight and builds links
// for the other domains. A domain set to true here without a page there would promise a hand-off
// that fails.
bool supportsTruthfulOfficialHandoff(TransactionDomain domain) {
    switch (domain) {
        case TransactionDomain::ride:
        case TransactionDomain::flight:
            return false;
        case TransactionDomain::train:
        case TransactionDomain::hotel:
        case TransactionDomain::shopping:
        case TransactionDomain::food:
            return true;
    }
    // Reached only by a value outside the enumerators; it then counts as having no hand-off.
    return false;
}

// The cases are grouped as in supportsTruthfulOfficialHandoff; change both together, or the text
// will contradict the plan's flag.
std::string handoffExplanation(TransactionDomain domain) {
    switch (domain) {
        case TransactionDomain::ride:
            return "尚未接入已授权的网约车报价与订单草稿能力。不会把驾车导航冒充为叫车，也不会创建真实叫车请求。";
        case TransactionDomain::flight:
            return "尚未接入已授权的航班实时价源与订单草稿能力。不会把通用航班首页冒充为已按航线、日期和舱位比价的结果。";
        case TransactionDomain::train:
        case TransactionDomain::hotel:
        case TransactionDomain::shopping:
        case TransactionDomain::food:
            return "可转交到官方搜索页，但该页面不等同于内部比价或订单草稿。VORLI会明确保留未验证的筛选条件。";
    }
    return {};
}

// Joins the rows for the event text, with a separator between rows but not at the ends, for
// example "出发地：上海；目的地：待补充".
std::string rowTexts(const std::vector<TaskRequirement>& rows) {
    std::string text;
    for (std::size_t index = 0; index < rows.size(); ++index) {
        const TaskRequirement& row = rows[index];
        if (index > 0) text += "；";
        text += row.label();
        text += "：";
        text += row.value();
    }
    return text;
}

}  // namespace

platform::runtime::Task<InternalTaskPlan> InternalTaskPlanner::makePlan(Uuid runID, TransactionDomain domain,
                                                                        std::string request,
                                                                        ExecutionEventEmitter emit) const {
    const Date startedAt = now();
    std::vector<TaskRequirement> rows = extractRequirements(domain, request);
    const Date parsedAt = now();
    // The rows are rendered to text here and stay intact, since the plan takes them at the end.
    co_await emit(ExecutionEvent(Uuid::random(), runID, ExecutionActor::vorli, std::nullopt,
                                 ExecutionInteraction::decision, "任务条件", "内部解析需求", rowTexts(rows), startedAt,
                                 parsedAt, ExecutionEventState::succeeded));

    const bool canHandOff = supportsTruthfulOfficialHandoff(domain);
    std::string handoffText = handoffExplanation(domain);
    const PurchasePresentationState purchaseState =
        canHandOff ? PurchasePresentationState::needsUserHandoff : PurchasePresentationState::noCheckout;

    // The two times lie next to each other because nothing is looked up: the comparison state is
    // fixed and the purchase state follows from the domain.
    const Date checkStartedAt = now();
    const Date checkFinishedAt = now();
    co_await emit(ExecutionEvent(Uuid::random(), runID, ExecutionActor::system, std::nullopt,
                                 ExecutionInteraction::decision, "内部比价与购买能力", "核验平台权限",
                                 std::string(explanation(InternalComparisonState::unavailable)), checkStartedAt,
                                 checkFinishedAt, ExecutionEventState::waitingForUser,
                                 std::string(explanation(purchaseState))));

    // Request and rows are moved only now, after their last use in this coroutine.
    co_return InternalTaskPlan(Uuid::random(), runID, domain, std::move(request), std::move(rows),
                               InternalComparisonState::unavailable, purchaseState, canHandOff,
                               std::move(handoffText));
}

}  // namespace vorli
