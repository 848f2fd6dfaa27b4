/*
 * Builds the plan and its requirement rows, and supplies the fixed user-facing text for the
 * comparison and purchase states. The plan stores what it is given and derives nothing, so its
 * states, handoff flag and handoff text must be settled by the caller.
 */
#include "Models/InternalTaskPlan.h"

#include <utility>

namespace vorli {

// Equality includes the random id, so a copy equals its source while a second row built from the
// same arguments does not.
TaskRequirement::TaskRequirement(std::string label, std::string value, bool isConfirmed)
    : id_(platform::uuid::Uuid::random()),
      label_(std::move(label)),
      value_(std::move(value)),
      isConfirmed_(isConfirmed) {}

// The returned view points at a string literal, so it stays valid for the whole run and nobody has
// to own it.
std::string_view explanation(InternalComparisonState state) {
    switch (state) {
        case InternalComparisonState::readyForAuthorizedSource:
            return "需求已结构化。接入并验证授权价源后，才会显示实时价格与可购买方案。";
        case InternalComparisonState::unavailable:
            return "当前没有已验证的授权价源或订单草稿权限；VORLI不会生成虚构价格、订单或叫车请求。";
        case InternalComparisonState::compared:
            return "已取得可追溯的实时报价；仍需由用户在官方确认页完成受保护操作。";
    }
    // Reached only by a value outside the named states, since each of those returns above.
    return {};
}

std::string_view explanation(PurchasePresentationState state) {
    switch (state) {
        case PurchasePresentationState::noCheckout:
            return "没有 createDraftOrder + checkout 权限时，不显示\u201C直接购买\u201D。";
        case PurchasePresentationState::needsUserHandoff:
            return "可以打开官方搜索页，但筛选、下单、身份与支付都由用户本人完成。";
        case PurchasePresentationState::draftReady:
            return "订单草稿只用于核对；提交订单和支付必须由用户本人完成。";
    }
    return {};
}

InternalTaskPlan::InternalTaskPlan(Uuid id, Uuid runID, TransactionDomain domain, std::string originalRequest,
                                   std::vector<TaskRequirement> requirements, InternalComparisonState comparisonState,
                                   PurchasePresentationState purchaseState, bool canOfferOfficialHandoff,
                                   std::string handoffExplanation)
    : id_(id),
      runID_(runID),
      domain_(domain),
      originalRequest_(std::move(originalRequest)),
      requirements_(std::move(requirements)),
      comparisonState_(comparisonState),
      purchaseState_(purchaseState),
      canOfferOfficialHandoff_(canOfferOfficialHandoff),
      handoffExplanation_(std::move(handoffExplanation)) {}

}  // namespace vorli
