#pragma once

#include <memory>
#include <vector>

#include "Platform/WebView/WebViewBackend.h"
#include "Platform/WebView/WebViewModule.h"

namespace vorli::platform::webview {

// Web views on WebKitGTK 6.0; made and used on the GTK main thread, after GTK is initialised.
// This backend lives in the web view module (WebViewModule.h), which the app opens when it first
// needs it; the app library itself does not link WebKitGTK.
//
// Each web view runs in a web context of its own, with the app's web process extension, which
// gives every frame the page's message handlers and tells the view which frame posted.
// Sub-frames of other origins (and data: ones) are refused by the engine itself before any
// request, through the view's default content security policy, so the navigation policy the
// view asks its delegate about concerns only the main frame, same-origin frames and about:
// pages (reported as sub-frame navigations, since WebKitGTK names no frame).
//
// prepare() makes the next web view's web context and ephemeral network session ahead and starts
// their processes: a web process, through a hidden view of the same context and session that
// loads nothing but an empty page, and the network process. The next store made is that session,
// and the next web view made with it (and the same page handlers) is made in that context and
// takes over the hidden view's web process; both are still that one web view's alone.
class WebKitBackend : public WebViewBackend {
public:
    explicit WebKitBackend(WebKitBackendOptions options = {});
    ~WebKitBackend() override;

    std::shared_ptr<WebsiteDataStore> makeNonPersistentDataStore() override;
    std::shared_ptr<WebView> makeWebView(WebViewConfiguration configuration) override;
    void prepare(std::vector<UserContentController::HandlerName> handlers) override;
    void releasePrepared() override;

    // What every web view sends as its default Content-Security-Policy.
    static constexpr const char* defaultContentSecurityPolicy = "frame-src 'self'; object-src 'none'";

    struct PreparedEngine;
    // For tests: what prepare() started and no web view has taken yet, if anything.
    const PreparedEngine* prepared() const { return prepared_.get(); }

private:
    WebKitBackendOptions options_;
    std::unique_ptr<PreparedEngine> prepared_;
};

}  // namespace vorli::platform::webview
