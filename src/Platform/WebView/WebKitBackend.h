#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/WebView/WebViewBackend.h"

namespace vorli::platform::webview {

// A server certificate (PEM) that the stores of one backend accept for one host although no
// trusted authority issued it: a test server's, issued by a test authority made at run time.
// Every other certificate is still verified against the system's authorities.
struct TrustedCertificate {
    std::string host;  // as in the URL; an IPv6 address without brackets
    std::string certificatePem;
};

struct WebKitBackendOptions {
    std::vector<TrustedCertificate> trustedCertificates;
};

// Web views on WebKitGTK 6.0; made and used on the GTK main thread, after GTK is initialised.
//
// Each web view runs in a web context of its own, with the app's web process extension, which
// gives every frame the page's message handlers and tells the view which frame posted.
// Sub-frames of other origins (and data: ones) are refused by the engine itself before any
// request, through the view's default content security policy, so the navigation policy the
// view asks its delegate about concerns only the main frame, same-origin frames and about:
// pages (reported as sub-frame navigations, since WebKitGTK names no frame).
class WebKitBackend : public WebViewBackend {
public:
    explicit WebKitBackend(WebKitBackendOptions options = {});

    std::shared_ptr<WebsiteDataStore> makeNonPersistentDataStore() override;
    std::shared_ptr<WebView> makeWebView(WebViewConfiguration configuration) override;

    // The folder of the web process extension, beside the app library.
    static std::filesystem::path webProcessExtensionDirectory();

    // What every web view sends as its default Content-Security-Policy.
    static constexpr const char* defaultContentSecurityPolicy = "frame-src 'self'; object-src 'none'";

private:
    WebKitBackendOptions options_;
};

}  // namespace vorli::platform::webview
