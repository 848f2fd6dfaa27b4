#pragma once

#include <string>

#include "Models/ExecutionEvent.h"
#include "Models/TransactionDraft.h"
#include "Platform/Runtime/CancellationToken.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Uuid/Uuid.h"
#include "Services/ProviderAdapter.h"

namespace vorli {

// A sandbox ride-hailing adapter: it understands the task, asks the sandbox for car types and
// a quote, and then checks its authorization, which allows searching and quoting only. So every
// ride request ends with a hand-over to the user and a refusal; no order, ride request or
// payment is ever made.
class DemoRideAdapter final : public ProviderAdapter {
public:
    // With the fixed sandbox authorization: "滴滴沙箱", search and quote.
    DemoRideAdapter();

    const ProviderAuthorization& authorization() const override { return authorization_; }

    // Refuses any domain but ride at once. For a ride it waits 0.35 s and 0.65 s of the
    // continuous clock, reporting a step after each wait, then reports the permission check and
    // refuses with unsupportedCapability. Cancelling `cancellation` ends a wait with
    // platform::runtime::CancellationError; once the second wait is over it goes to the end.
    // The adapter need not outlive the task.
    platform::runtime::Task<TransactionDraft> prepareDraft(
        platform::uuid::Uuid runID, TransactionDomain domain, std::string request, ExecutionEventEmitter emit,
        platform::runtime::CancellationToken cancellation = {}) const override;

private:
    const ProviderAuthorization authorization_;
};

}  // namespace vorli
