#pragma once

#include <memory>
#include <string>

#include "Platform/UI/NativeHost.h"
#include "Platform/WebView/UserContentController.h"
#include "Platform/WebView/WebViewDelegates.h"
#include "Platform/WebView/WebViewTypes.h"
#include "Platform/WebView/WebsiteDataStore.h"

namespace vorli::platform::webview {

struct WebViewConfiguration {
    // Required: the store for the web view's cookies and site data.
    std::shared_ptr<WebsiteDataStore> websiteDataStore;
    // A web view made without one gets an empty controller of its own.
    std::shared_ptr<UserContentController> userContentController;
};

// A web view of the installed backend. It is used on the main thread only; its delegates are
// held weakly, its configuration (and with it the user content controller's handlers) strongly.
// As a native widget it shows the page where a view's native host stands (none without a
// display).
class WebView : public ui::NativeWidget {
public:
    // Makes a web view of the installed backend. Throws std::invalid_argument without a data
    // store; seals the user content controller.
    static std::shared_ptr<WebView> make(WebViewConfiguration configuration);

    ~WebView() override = default;
    WebView(const WebView&) = delete;
    WebView& operator=(const WebView&) = delete;

    const WebViewConfiguration& configuration() const { return configuration_; }

    // Starts loading the request into the main frame, after asking the navigation delegate.
    // A request without a URL loads nothing.
    virtual void load(const UrlRequest& request) = 0;
    // Stops every load in progress; a provisional one fails with WebViewError::cancelled.
    virtual void stopLoading() = 0;

    void setNavigationDelegate(std::weak_ptr<NavigationDelegate> delegate) { navigationDelegate_ = std::move(delegate); }
    std::shared_ptr<NavigationDelegate> navigationDelegate() const { return navigationDelegate_.lock(); }
    void setUIDelegate(std::weak_ptr<UIDelegate> delegate) { uiDelegate_ = std::move(delegate); }
    std::shared_ptr<UIDelegate> uiDelegate() const { return uiDelegate_.lock(); }

    void setAllowsBackForwardNavigationGestures(bool allows);
    bool allowsBackForwardNavigationGestures() const { return allowsBackForwardNavigationGestures_; }

    // The name by which device checks find the view.
    void setAccessibilityIdentifier(std::string identifier);
    const std::string& accessibilityIdentifier() const { return accessibilityIdentifier_; }

protected:
    explicit WebView(WebViewConfiguration configuration) : configuration_(std::move(configuration)) {}

    // Backends apply the two settings to their engine.
    virtual void applyBackForwardNavigationGestures(bool) {}
    virtual void applyAccessibilityIdentifier(const std::string&) {}

private:
    WebViewConfiguration configuration_;
    std::weak_ptr<NavigationDelegate> navigationDelegate_;
    std::weak_ptr<UIDelegate> uiDelegate_;
    bool allowsBackForwardNavigationGestures_ = false;
    std::string accessibilityIdentifier_;
};

}  // namespace vorli::platform::webview
