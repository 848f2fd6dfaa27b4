#include "Platform/WebView/WebViewModule.h"

#include <dlfcn.h>

#include <cstdio>
#include <utility>

#include "Platform/WebView/WebProcessExtensionProtocol.h"

namespace vorli::platform::webview {

namespace {

class EngineLessWebView final : public WebView {
public:
    explicit EngineLessWebView(WebViewConfiguration configuration) : WebView(std::move(configuration)) {}
    void load(const UrlRequest&) override {}
    void stopLoading() override {}
};

}  // namespace

std::shared_ptr<WebView> makeEngineLessWebView(WebViewConfiguration configuration) {
    if (!configuration.userContentController) {
        configuration.userContentController = std::make_shared<UserContentController>();
    }
    configuration.userContentController->seal();
    return std::make_shared<EngineLessWebView>(std::move(configuration));
}

std::filesystem::path appLibraryDirectory() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&appLibraryDirectory), &info) == 0 || info.dli_fname == nullptr) {
        throw std::runtime_error("the app library cannot find its own file");
    }
    return std::filesystem::absolute(info.dli_fname).parent_path();
}

std::filesystem::path webKitModuleFile() { return appLibraryDirectory() / VORLI_WEBKIT_MODULE; }

std::filesystem::path webProcessExtensionDirectory() { return appLibraryDirectory() / protocol::extensionFolder; }

WebKitModuleBackend::WebKitModuleBackend(WebKitBackendOptions options, std::filesystem::path module)
    : options_(std::move(options)), module_(std::move(module)) {}

WebViewBackend& WebKitModuleBackend::loaded() {
    if (loaded_) return *loaded_;
    if (!failure_) {
        // Kept open for the rest of the process: what it made may live until the end.
        void* handle = ::dlopen(module_.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) {
            const char* reason = ::dlerror();
            failure_ = "cannot load the web view module " + module_.string() + ": " +
                       (reason != nullptr ? reason : "unknown error");
        } else if (auto entry = reinterpret_cast<WebKitModuleEntry>(::dlsym(handle, webKitModuleEntryName))) {
            try {
                entry(&options_, &loaded_);
            } catch (const std::exception& error) {
                failure_ = "the web view module " + module_.string() + " did not start: " + error.what();
            }
            if (!loaded_ && !failure_) failure_ = "the web view module " + module_.string() + " made no backend";
        } else {
            failure_ = "the web view module " + module_.string() + " has no entry point " + webKitModuleEntryName;
        }
        if (failure_) std::fprintf(stderr, "VORLIiOS: %s\n", failure_->c_str());
    }
    if (failure_) throw WebViewUnavailable(*failure_);
    return *loaded_;
}

std::shared_ptr<WebsiteDataStore> WebKitModuleBackend::makeNonPersistentDataStore() {
    return loaded().makeNonPersistentDataStore();
}

std::shared_ptr<WebView> WebKitModuleBackend::makeWebView(WebViewConfiguration configuration) {
    return loaded().makeWebView(std::move(configuration));
}

void WebKitModuleBackend::prepare(std::vector<UserContentController::HandlerName> handlers) {
    // Called from the main loop (the app's first frame), where nothing may leave: preparing is
    // only a head start, and the store and web view made later are made without it, failing
    // or not as they would have anyway.
    try {
        loaded().prepare(std::move(handlers));
    } catch (const WebViewUnavailable&) {
        // Told again, and shown, when the web view itself is made.
    } catch (const std::exception& error) {
        std::fprintf(stderr, "VORLIiOS: the web engine could not be prepared: %s\n", error.what());
    }
}

void WebKitModuleBackend::releasePrepared() {
    if (loaded_) loaded_->releasePrepared();
}

}  // namespace vorli::platform::webview
