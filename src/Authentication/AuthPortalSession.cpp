/*
 * Moves the by-value arguments into a portal session and draws its random id here, so a caller
 * cannot choose one; accountId and historyBinding stay publicly writable.
 */
#include "Authentication/AuthPortalSession.h"

#include <utility>

namespace vorli {

AuthPortalSession::AuthPortalSession(platform::url::Url url, std::string deviceId,
                                     std::vector<platform::http::HttpCookie> cookies, std::string accountId,
                                     std::optional<NativeHistoryBindingReceipt> historyBinding)
    : accountId(std::move(accountId)),
      historyBinding(std::move(historyBinding)),
      id_(platform::uuid::Uuid::random()),
      url_(std::move(url)),
      deviceId_(std::move(deviceId)),
      cookies_(std::move(cookies)) {}

}  // namespace vorli
