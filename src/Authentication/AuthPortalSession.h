#pragma once

#include <optional>
#include <string>
#include <vector>

#include "History/NativeHistoryBindingReceipt.h"
#include "Platform/Http/HttpCookie.h"
#include "Platform/Url/Url.h"
#include "Platform/Uuid/Uuid.h"

namespace vorli {

// What sign-in hands to the portal: the page, the web session's cookies, and — once the
// sign-in store has accepted the session — the account and the proof that its history is
// bound. Every construction draws a new random id, while copies share it; the portal web view
// is rebuilt whenever the id changes, so each accepted session gets a fresh one.
class AuthPortalSession {
public:
    AuthPortalSession(platform::url::Url url, std::string deviceId, std::vector<platform::http::HttpCookie> cookies,
                      std::string accountId = {},
                      std::optional<NativeHistoryBindingReceipt> historyBinding = std::nullopt);

    const platform::uuid::Uuid& id() const noexcept { return id_; }
    const platform::url::Url& url() const noexcept { return url_; }
    const std::string& deviceId() const noexcept { return deviceId_; }
    const std::vector<platform::http::HttpCookie>& cookies() const noexcept { return cookies_; }

    std::string accountId;
    std::optional<NativeHistoryBindingReceipt> historyBinding;

private:
    platform::uuid::Uuid id_;
    platform::url::Url url_;
    std::string deviceId_;
    std::vector<platform::http::HttpCookie> cookies_;
};

}  // namespace vorli
