#pragma once

#include <memory>

#include "Platform/WebView/WebView.h"
#include "Platform/WebView/WebsiteDataStore.h"

namespace vorli::platform::webview {

// The engine behind WebView and WebsiteDataStore: WebKitGTK in the app, a fake in unit tests.
class WebViewBackend {
public:
    virtual ~WebViewBackend() = default;
    virtual std::shared_ptr<WebsiteDataStore> makeNonPersistentDataStore() = 0;
    // Gets a configuration with a store of this backend and a sealed controller.
    virtual std::shared_ptr<WebView> makeWebView(WebViewConfiguration configuration) = 0;
};

// The process-wide backend: WebKitGTK (made on first use, on the main thread) until a test
// installs another. Install before making stores or views; what a backend made keeps working
// after the next install.
std::shared_ptr<WebViewBackend> backend();
void install(std::shared_ptr<WebViewBackend> backend);

}  // namespace vorli::platform::webview
