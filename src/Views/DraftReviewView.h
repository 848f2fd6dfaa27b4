#pragma once

#include "Models/TransactionDraft.h"
#include "Platform/UI/View.h"

namespace vorli {

// The card that shows an order draft for the user's review: its title and summary, and a
// confirmation button that stays disabled, because the app holds no permission to place an
// order; payment, identity checks and real ride hailing stay with the user.
class DraftReviewView {
public:
    explicit DraftReviewView(TransactionDraft draft) : draft_(std::move(draft)) {}

    platform::ui::Node body(platform::ui::ViewContext& context) const;

private:
    TransactionDraft draft_;
};

}  // namespace vorli
