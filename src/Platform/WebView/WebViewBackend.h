#pragma once

#include <memory>
#include <vector>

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

    // Starts ahead what the engine takes longest to start for a web view whose page handlers are
    // `handlers`, while the caller is still busy with something else: the next store made comes
    // with it, and the next web view made with that store and the same handlers uses it. Backends
    // without such costs do nothing.
    virtual void prepare(std::vector<UserContentController::HandlerName>) {}
    // Lets go of what prepare() started, unless a store has been made with it already.
    virtual void releasePrepared() {}
};

// The process-wide backend: WebKitGTK (its module loaded on first use, on the main thread) until
// a test installs another. Install before making stores or views; what a backend made keeps working
// after the next install.
std::shared_ptr<WebViewBackend> backend();
void install(std::shared_ptr<WebViewBackend> backend);

}  // namespace vorli::platform::webview
