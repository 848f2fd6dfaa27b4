/*
 * Stores the ten constructor arguments as given, with no validation; the class has no setters, so
 * the constructor fixes every field.
 */
#include "Models/OfficialHandoff.h"

#include <utility>

namespace vorli {

// The strings come by value and are moved in, so temporaries cost no copy.
OfficialHandoff::OfficialHandoff(Uuid id, Uuid runID, TransactionDomain domain, std::string provider,
                                 std::string sourceLabel, std::string title, std::string taskSummary, Url url,
                                 bool isAffiliateTracked, std::string boundaryNotice)
    : id_(id),
      runID_(runID),
      domain_(domain),
      provider_(std::move(provider)),
      sourceLabel_(std::move(sourceLabel)),
      title_(std::move(title)),
      taskSummary_(std::move(taskSummary)),
      url_(std::move(url)),
      isAffiliateTracked_(isAffiliateTracked),
      boundaryNotice_(std::move(boundaryNotice)) {}

}  // namespace vorli
