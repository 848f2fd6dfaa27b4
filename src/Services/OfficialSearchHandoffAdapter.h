#pragma once

#include <string>

#include "Models/ExecutionEvent.h"
#include "Models/OfficialHandoff.h"
#include "Models/TransactionDraft.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Uuid/Uuid.h"
#include "Services/OfficialSearchHosts.h"

namespace vorli {

// Builds a link to the official search page of the provider that serves a train, hotel,
// shopping or food request. The link is only built, never fetched: the user opens it, and
// everything from searching to paying happens on the provider's page. Ride and flight
// requests are refused, since no authorized source exists for them.
class OfficialSearchHandoffAdapter : public SearchHandoffProvider {
public:
    // With the providers' own hosts.
    OfficialSearchHandoffAdapter();
    explicit OfficialSearchHandoffAdapter(OfficialSearchHosts hosts);

    // Reports the parsed task, then (on success) the link and the hand-over to the user. Throws
    // ProviderAdapterError after the first event: unsupportedCapability for ride and flight,
    // providerFailure when the link cannot be built or is not HTTPS. Does not stop when
    // cancelled. The adapter must outlive the task.
    platform::runtime::Task<OfficialHandoff> handoff(platform::uuid::Uuid runID, TransactionDomain domain,
                                                     std::string request, ExecutionEventEmitter emit) const override;

private:
    OfficialSearchHosts hosts_;
};

}  // namespace vorli
