#pragma once

#include <string>

#include "Models/ExecutionEvent.h"
#include "Models/InternalTaskPlan.h"
#include "Models/TransactionDraft.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Uuid/Uuid.h"

namespace vorli {

// Reads a typed request, whose domain is already known, into an internal plan with fixed
// patterns and keyword tests. It never fetches a price, contacts a provider or creates an
// order: every plan says that no verified price source exists.
class InternalTaskPlanner {
public:
    InternalTaskPlanner() = default;

    // Awaits `emit` twice — the parsed conditions, then the permission check — and returns
    // only after the second call has returned. Cannot fail and does not stop when cancelled.
    // The planner holds nothing, but must outlive the task.
    platform::runtime::Task<InternalTaskPlan> makePlan(platform::uuid::Uuid runID, TransactionDomain domain,
                                                       std::string request, ExecutionEventEmitter emit) const;
};

}  // namespace vorli
