/*
 * Keeps the one backend of the process and does the part of a web view's work that needs no
 * engine. WebView::make() completes the configuration, seals its controller and only then asks the
 * current backend for the view. The setters store their value first and then pass it to a hook
 * that a backend may override.
 */
#include "Platform/WebView/WebView.h"

#include <mutex>
#include <stdexcept>
#include <utility>

#include "Platform/WebView/WebViewBackend.h"
#include "Platform/WebView/WebViewModule.h"

namespace vorli::platform::webview {

namespace {

std::mutex& backendMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<WebViewBackend>& installedBackend() {
    static std::shared_ptr<WebViewBackend> installed;
    return installed;
}

bool isSchemeCharacter(char c, bool first) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (first) return letter;
    return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

}  // namespace

// Keeps the letters' case as written: "a1+b:x" gives "a1+b", while "1a:x", "/p:x", ":x" and text
// without a colon give nothing.
std::optional<std::string> schemeOf(std::string_view url) {
    auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        if (!isSchemeCharacter(url[i], i == 0)) return std::nullopt;
    }
    return std::string(url.substr(0, colon));
}

// The lock spans the check and the creation, so callers racing for the first use share one
// backend. After install(nullptr), the next call makes a new default one.
std::shared_ptr<WebViewBackend> backend() {
    std::lock_guard lock(backendMutex());
    auto& installed = installedBackend();
    if (!installed) installed = std::make_shared<WebKitModuleBackend>();
    return installed;
}

void install(std::shared_ptr<WebViewBackend> backend) {
    std::lock_guard lock(backendMutex());
    installedBackend() = std::move(backend);
}

void NavigationDelegate::decidePolicy(WebView&, const NavigationAction&, DecisionHandler decisionHandler) {
    decisionHandler(NavigationActionPolicy::allow);
}

std::shared_ptr<WebView> WebView::make(WebViewConfiguration configuration) {
    // Checked before sealing, so a rejected configuration leaves the caller's controller as it
    // was.
    if (!configuration.websiteDataStore) throw std::invalid_argument("a web view needs a website data store");
    if (!configuration.userContentController) {
        configuration.userContentController = std::make_shared<UserContentController>();
    }
    configuration.userContentController->seal();
    return backend()->makeWebView(std::move(configuration));
}

void WebView::setAllowsBackForwardNavigationGestures(bool allows) {
    allowsBackForwardNavigationGestures_ = allows;
    applyBackForwardNavigationGestures(allows);
}

void WebView::setAccessibilityIdentifier(std::string identifier) {
    accessibilityIdentifier_ = std::move(identifier);
    applyAccessibilityIdentifier(accessibilityIdentifier_);
}

}  // namespace vorli::platform::webview
