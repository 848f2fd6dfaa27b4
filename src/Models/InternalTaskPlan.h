#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Models/RawValue.h"
#include "Models/TransactionDraft.h"
#include "Platform/Uuid/Uuid.h"

// The engine's structured reading of one typed request.
namespace vorli {

// One labelled condition of a request: its value as read, or the fallback put in its place.
class TaskRequirement {
public:
    // Draws a fresh id, so two rows made alike are still two rows.
    TaskRequirement(std::string label, std::string value, bool isConfirmed);

    const platform::uuid::Uuid& id() const noexcept { return id_; }
    const std::string& label() const noexcept { return label_; }
    const std::string& value() const noexcept { return value_; }
    // True when the value was read from the request, false for a fallback.
    bool isConfirmed() const noexcept { return isConfirmed_; }

    friend bool operator==(const TaskRequirement&, const TaskRequirement&) = default;

private:
    platform::uuid::Uuid id_;
    std::string label_;
    std::string value_;
    bool isConfirmed_;
};

// What the system can say about prices.
enum class InternalComparisonState { readyForAuthorizedSource, unavailable, compared };
// What the system may offer as a purchase path.
enum class PurchasePresentationState { noCheckout, needsUserHandoff, draftReady };

template <>
struct RawValueTable<InternalComparisonState> {
    static constexpr std::array<std::pair<InternalComparisonState, std::string_view>, 3> cases{{
        {InternalComparisonState::readyForAuthorizedSource, "等待授权价源"},
        {InternalComparisonState::unavailable, "暂不可比价"},
        {InternalComparisonState::compared, "已取得实时报价"},
    }};
    static constexpr bool listsAllCases = false;
};

template <>
struct RawValueTable<PurchasePresentationState> {
    static constexpr std::array<std::pair<PurchasePresentationState, std::string_view>, 3> cases{{
        {PurchasePresentationState::noCheckout, "暂不展示购买按钮"},
        {PurchasePresentationState::needsUserHandoff, "转交官方页面核对"},
        {PurchasePresentationState::draftReady, "订单草稿待用户确认"},
    }};
    static constexpr bool listsAllCases = false;
};

// The fixed text that tells the user what the state means.
std::string_view explanation(InternalComparisonState state);
std::string_view explanation(PurchasePresentationState state);

class InternalTaskPlan {
public:
    using Uuid = platform::uuid::Uuid;

    InternalTaskPlan(Uuid id, Uuid runID, TransactionDomain domain, std::string originalRequest,
                     std::vector<TaskRequirement> requirements, InternalComparisonState comparisonState,
                     PurchasePresentationState purchaseState, bool canOfferOfficialHandoff,
                     std::string handoffExplanation);

    const Uuid& id() const noexcept { return id_; }
    const Uuid& runID() const noexcept { return runID_; }
    TransactionDomain domain() const noexcept { return domain_; }
    // Exactly as typed.
    const std::string& originalRequest() const noexcept { return originalRequest_; }
    const std::vector<TaskRequirement>& requirements() const noexcept { return requirements_; }
    InternalComparisonState comparisonState() const noexcept { return comparisonState_; }
    PurchasePresentationState purchaseState() const noexcept { return purchaseState_; }
    bool canOfferOfficialHandoff() const noexcept { return canOfferOfficialHandoff_; }
    const std::string& handoffExplanation() const noexcept { return handoffExplanation_; }

    // Rows compare in order, ids included.
    friend bool operator==(const InternalTaskPlan&, const InternalTaskPlan&) = default;

private:
    Uuid id_;
    Uuid runID_;
    TransactionDomain domain_;
    std::string originalRequest_;
    std::vector<TaskRequirement> requirements_;
    InternalComparisonState comparisonState_;
    PurchasePresentationState purchaseState_;
    bool canOfferOfficialHandoff_;
    std::string handoffExplanation_;
};

}  // namespace vorli
