#pragma once

#include <webkit/webkit.h>

#include <memory>
#include <vector>

#include "Platform/WebView/GObjectPtr.h"
#include "Platform/WebView/WebKitBackend.h"
#include "Platform/WebView/WebsiteDataStore.h"

namespace vorli::platform::webview {

class WebKitCookieStore : public HttpCookieStore {
public:
    explicit WebKitCookieStore(WebKitCookieManager* manager);
    ~WebKitCookieStore() override;
    void setCookie(const http::HttpCookie& cookie, std::function<void()> completion) override;

private:
    GObjectPtr<WebKitCookieManager> manager_;
    // Completions check it, so that none is called after the store has gone.
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// An ephemeral network session: cookies, cache and site data only in memory, downloads refused.
class WebKitDataStore : public WebsiteDataStore {
public:
    explicit WebKitDataStore(const std::vector<TrustedCertificate>& trustedCertificates);
    ~WebKitDataStore() override;
    WebKitDataStore(const WebKitDataStore&) = delete;
    WebKitDataStore& operator=(const WebKitDataStore&) = delete;

    HttpCookieStore& httpCookieStore() override { return *cookies_; }
    WebKitNetworkSession* networkSession() const { return session_.get(); }
    WebKitCookieManager* cookieManager() const { return webkit_network_session_get_cookie_manager(session_.get()); }

private:
    GObjectPtr<WebKitNetworkSession> session_;
    std::unique_ptr<WebKitCookieStore> cookies_;
};

}  // namespace vorli::platform::webview
