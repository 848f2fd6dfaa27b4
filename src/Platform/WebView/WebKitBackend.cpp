/*
 * Hands out data stores and web views, using at most one engine started ahead. That engine waits
 * in prepared_: prepare() starts it, makeNonPersistentDataStore() lends its store, and
 * makeWebView() moves it out when a view comes with that same store. Requests that do not match it
 * get newly made objects instead.
 */
#include "Platform/WebView/WebKitBackend.h"

#include <stdexcept>
#include <utility>

#include "Platform/WebView/WebKitDataStore.h"
#include "Platform/WebView/WebKitView.h"
#include "Platform/WebView/WebProcessExtensionProtocol.h"

namespace vorli::platform::webview {

namespace {

// The order of the names is kept and counts later: makeWebView() compares the lists with !=, so an
// engine prepared for a, b is not used for b, a.
std::vector<UserContentController::HandlerName> pageHandlers(std::vector<UserContentController::HandlerName> handlers) {
    std::erase_if(handlers, [](const auto& handler) { return handler.world != ContentWorld::page; });
    return handlers;
}

// The engine's own handler name is no page handler's: the extension defines the page's handlers
// on the namespace that name makes.
void refuseReservedNames(const std::vector<UserContentController::HandlerName>& handlers) {
    for (const auto& handler : handlers) {
        if (handler.name == protocol::namespaceHandlerName) throw std::invalid_argument("a reserved handler name");
    }
}

}  // namespace

WebKitBackend::WebKitBackend(WebKitBackendOptions options) : options_(std::move(options)) {}

WebKitBackend::~WebKitBackend() = default;

std::shared_ptr<WebsiteDataStore> WebKitBackend::makeNonPersistentDataStore() {
    // Lent once: a second call before the view is made gets a store of its own.
    if (prepared_ && !prepared_->storeMade) {
        prepared_->storeMade = true;
        return prepared_->store;
    }
    return std::make_shared<WebKitDataStore>(options_.trustedCertificates);
}

std::shared_ptr<WebView> WebKitBackend::makeWebView(WebViewConfiguration configuration) {
    auto* store = dynamic_cast<WebKitDataStore*>(configuration.websiteDataStore.get());
    if (store == nullptr) throw std::invalid_argument("a WebKitGTK web view needs a WebKitGTK data store");
    const auto handlers = configuration.userContentController->handlerNames();
    // Checked before prepared_ is moved from, so a refused name leaves the prepared engine in
    // place.
    refuseReservedNames(handlers);
    std::unique_ptr<PreparedEngine> prepared;
    if (prepared_ && prepared_->store.get() == store) {
        // Its store goes to this view in any case; its web process only with the handlers it was
        // started for.
        prepared = std::move(prepared_);
        if (prepared->handlers != pageHandlers(handlers)) prepared.reset();
    }
    return std::make_shared<WebKitView>(std::move(configuration), *store, std::move(prepared));
}

void WebKitBackend::prepare(std::vector<UserContentController::HandlerName> handlers) {
    // While an engine waits, another call changes nothing, even with other handlers.
    if (prepared_) return;
    refuseReservedNames(handlers);
    prepared_ = std::make_unique<PreparedEngine>(options_.trustedCertificates, pageHandlers(std::move(handlers)));
}

void WebKitBackend::releasePrepared() {
    // Once its store is lent, the engine stays for the view that will come with it.
    if (prepared_ && !prepared_->storeMade) prepared_.reset();
}

}  // namespace vorli::platform::webview

// The module's entry point, which the app library looks up (WebViewModule.h).
extern "C" __attribute__((visibility("default"))) void vorli_webkit_module_make_backend(
    const vorli::platform::webview::WebKitBackendOptions* options,
    std::shared_ptr<vorli::platform::webview::WebViewBackend>* backend) {
    // An extern "C" symbol carries no parameter types, so only this check ties the signature to
    // the type callers use.
    static_assert(std::is_same_v<decltype(&vorli_webkit_module_make_backend), vorli::platform::webview::WebKitModuleEntry>);
    *backend = std::make_shared<vorli::platform::webview::WebKitBackend>(*options);
}
