/*
 * Runs a simulated ride booking as a coroutine: two timed waits stand in for understanding the
 * request and fetching a quote, and an event is awaited after each. The authorization then decides
 * the ending, either a draft or a hand-over event followed by a refusal. The public method hands
 * copies of its inputs to a free coroutine, so runs share no mutable adapter state.
 */
#include "Services/DemoRideAdapter.h"

#include <optional>
#include <utility>

#include "Platform/Runtime/Sleep.h"
#include "Platform/Time/Clock.h"
#include "Platform/Time/ContinuousClock.h"

namespace vorli {

namespace {

using platform::runtime::CancellationToken;
using platform::runtime::Task;
using platform::time::Date;
using platform::uuid::Uuid;

constexpr double kUnderstandingSeconds = 0.35;
constexpr double kQuoteSeconds = 0.65;

Date now() { return Date::fromTimeIntervalSince1970(platform::time::shared().now()); }

// Takes everything by value, so that the task holds what it needs whatever happens to the
// adapter that made it.
Task<TransactionDraft> prepare(ProviderAuthorization authorization, Uuid runID, TransactionDomain domain,
                               std::string request, ExecutionEventEmitter emit, CancellationToken cancellation) {
    // Checked before the first wait and the first event, so a flight request, for example, fails
    // without emitting anything.
    if (domain != TransactionDomain::ride) {
        throw ProviderAdapterError::unsupportedCapability("演示适配器只支持打车任务。");
    }
    // Taken before the wait, so that the event's start and finish enclose it.
    const Date understandingStarted = now();
    co_await platform::runtime::sleep(platform::time::continuousClock(), kUnderstandingSeconds, cancellation);
    // The request is copied into the event because the draft below may still move from it.
    co_await emit(ExecutionEvent(Uuid::random(), runID, ExecutionActor::vorli, std::nullopt,
                                 ExecutionInteraction::decision, "任务条件", "理解任务", request,
                                 understandingStarted, now(), ExecutionEventState::succeeded));

    const Date quoteStarted = now();
    co_await platform::runtime::sleep(platform::time::continuousClock(), kQuoteSeconds, cancellation);
    co_await emit(ExecutionEvent(Uuid::random(), runID, ExecutionActor::provider, authorization.provider,
                                 ExecutionInteraction::apiCall, "车型与报价接口", "查询车型与报价",
                                 "沙箱返回演示报价；未创建真实叫车订单。", quoteStarted, now(),
                                 ExecutionEventState::succeeded));

    // Needs both createDraftOrder and checkout. The constructor grants search and quote, so its
    // runs go on to the hand-over event.
    if (authorization.supportsInternalCheckoutPreparation()) {
        co_return TransactionDraft(Uuid::random(), runID, TransactionDomain::ride, authorization.provider,
                                   "打车订单草稿", std::move(request), std::nullopt, "CNY", std::nullopt, std::nullopt,
                                   false, true);
    }

    const Date checkStarted = now();
    co_await emit(ExecutionEvent(Uuid::random(), runID, ExecutionActor::system, authorization.provider,
                                 ExecutionInteraction::handoff, "官方确认页面", "检查交易权限",
                                 "缺少 createDraftOrder 与 checkout 权限。", checkStarted, now(),
                                 ExecutionEventState::waitingForUser,
                                 std::string("当前只能展示报价并跳转官方页面，不能冒充已生成订单。")));
    // Thrown after the waitingForUser event has been awaited, so the listener hears of the
    // hand-over before the task fails.
    throw ProviderAdapterError::unsupportedCapability("滴滴当前为沙箱且真实订单已关闭，只能报价或官方跳转。");
}

}  // namespace

DemoRideAdapter::DemoRideAdapter()
    : authorization_{"滴滴沙箱", {ProviderCapability::search, ProviderCapability::quote}} {}

Task<TransactionDraft> DemoRideAdapter::prepareDraft(Uuid runID, TransactionDomain domain, std::string request,
                                                     ExecutionEventEmitter emit, CancellationToken cancellation) const {
    // Not itself a coroutine: the authorization is copied into the parameters of prepare here, so
    // the task keeps no reference to this adapter.
    return prepare(authorization_, runID, domain, std::move(request), std::move(emit), std::move(cancellation));
}

}  // namespace vorli
