#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/WebView/WebViewBackend.h"

// The app library holds none of WebKitGTK: its web view backend is a module of its own beside the
// library, opened when the first web view (or its store) is made, or when the engine is prepared.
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

// The web engine's module cannot be loaded (missing, unreadable, its libraries missing, or no
// entry point): no web view can be made in this process.
class WebViewUnavailable : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A web view without an engine, for where the engine cannot be loaded: it shows nothing (no
// native widget) and loads nothing, so that its host keeps it for as long as it would keep a real
// one. The configuration needs no store; a missing controller is an empty one.
std::shared_ptr<WebView> makeEngineLessWebView(WebViewConfiguration configuration);

// The folder of the app library's own file, wherever it was installed or built.
std::filesystem::path appLibraryDirectory();
// The module with the WebKitGTK backend, beside the app library.
std::filesystem::path webKitModuleFile();
// The folder of the web process extension, beside the app library.
std::filesystem::path webProcessExtensionDirectory();

// The module's one entry point: makes its backend with the options into *backend. The module is
// built with the app library, so both sides have the same types.
inline constexpr const char* webKitModuleEntryName = "vorli_webkit_module_make_backend";
using WebKitModuleEntry = void (*)(const WebKitBackendOptions* options, std::shared_ptr<WebViewBackend>* backend);

// The WebKitGTK backend, loaded from its module on first use (on the main thread). A module that
// cannot be loaded makes every later use throw WebViewUnavailable with the reason; it is tried
// once.
class WebKitModuleBackend : public WebViewBackend {
public:
    explicit WebKitModuleBackend(WebKitBackendOptions options = {}, std::filesystem::path module = webKitModuleFile());

    std::shared_ptr<WebsiteDataStore> makeNonPersistentDataStore() override;
    std::shared_ptr<WebView> makeWebView(WebViewConfiguration configuration) override;
    // Throws nothing: a preparation that fails is told on standard error and leaves nothing
    // prepared.
    void prepare(std::vector<UserContentController::HandlerName> handlers) override;
    void releasePrepared() override;

    bool isLoaded() const { return loaded_ != nullptr; }

private:
    WebViewBackend& loaded();

    WebKitBackendOptions options_;
    std::filesystem::path module_;
    std::shared_ptr<WebViewBackend> loaded_;
    std::optional<std::string> failure_;
};

}  // namespace vorli::platform::webview
