#include "Platform/WebView/WebKitBackend.h"

#include <dlfcn.h>

#include <stdexcept>
#include <utility>

#include "Platform/WebView/WebKitDataStore.h"
#include "Platform/WebView/WebKitView.h"
#include "Platform/WebView/WebProcessExtensionProtocol.h"

namespace vorli::platform::webview {

WebKitBackend::WebKitBackend(WebKitBackendOptions options) : options_(std::move(options)) {}

std::shared_ptr<WebsiteDataStore> WebKitBackend::makeNonPersistentDataStore() {
    return std::make_shared<WebKitDataStore>(options_.trustedCertificates);
}

std::shared_ptr<WebView> WebKitBackend::makeWebView(WebViewConfiguration configuration) {
    auto* store = dynamic_cast<WebKitDataStore*>(configuration.websiteDataStore.get());
    if (store == nullptr) throw std::invalid_argument("a WebKitGTK web view needs a WebKitGTK data store");
    for (const auto& handler : configuration.userContentController->handlerNames()) {
        if (handler.name == protocol::namespaceHandlerName) throw std::invalid_argument("a reserved handler name");
    }
    return std::make_shared<WebKitView>(std::move(configuration), *store);
}

std::filesystem::path WebKitBackend::webProcessExtensionDirectory() {
    // Found from the app library's own file, wherever it was installed or built.
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&WebKitBackend::webProcessExtensionDirectory), &info) == 0 ||
        info.dli_fname == nullptr) {
        throw std::runtime_error("the app library cannot find its own file");
    }
    return std::filesystem::absolute(info.dli_fname).parent_path() / protocol::extensionFolder;
}

}  // namespace vorli::platform::webview
