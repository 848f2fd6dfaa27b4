#pragma once

#include <string>

#include "Models/ExecutionEvent.h"
#include "Models/TransactionDraft.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Url/Url.h"
#include "Platform/Uuid/Uuid.h"

namespace vorli {

// A link to a provider's own search page for the request, which the user opens; every search,
// order, identity check and payment happens there.
class OfficialHandoff {
public:
    using Uuid = platform::uuid::Uuid;
    using Url = platform::url::Url;

    OfficialHandoff(Uuid id, Uuid runID, TransactionDomain domain, std::string provider, std::string sourceLabel,
                    std::string title, std::string taskSummary, Url url, bool isAffiliateTracked,
                    std::string boundaryNotice);

    const Uuid& id() const noexcept { return id_; }
    const Uuid& runID() const noexcept { return runID_; }
    TransactionDomain domain() const noexcept { return domain_; }
    const std::string& provider() const noexcept { return provider_; }
    const std::string& sourceLabel() const noexcept { return sourceLabel_; }
    const std::string& title() const noexcept { return title_; }
    const std::string& taskSummary() const noexcept { return taskSummary_; }
    const Url& url() const noexcept { return url_; }
    bool isAffiliateTracked() const noexcept { return isAffiliateTracked_; }
    const std::string& boundaryNotice() const noexcept { return boundaryNotice_; }

    // The link compares by its full text.
    friend bool operator==(const OfficialHandoff&, const OfficialHandoff&) = default;

private:
    Uuid id_;
    Uuid runID_;
    TransactionDomain domain_;
    std::string provider_;
    std::string sourceLabel_;
    std::string title_;
    std::string taskSummary_;
    Url url_;
    bool isAffiliateTracked_;
    std::string boundaryNotice_;
};

// What turns a request into a link to a provider's official search page. The operation
// reports each finished step by awaiting `emit` with it, in timeline order, every event
// carrying `runID`; on failure it throws (its conformer a ProviderAdapterError, whose message
// the user sees) and returns nothing. Callers need not be on the main actor.
class SearchHandoffProvider {
public:
    virtual ~SearchHandoffProvider() = default;
    virtual platform::runtime::Task<OfficialHandoff> handoff(platform::uuid::Uuid runID, TransactionDomain domain,
                                                             std::string request, ExecutionEventEmitter emit) const = 0;
};

}  // namespace vorli
