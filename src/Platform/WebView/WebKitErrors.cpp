/*
 * Maps a GLib error from a load to a platform error code, keeping the engine's message and falling
 * back to unknown.
 */
#include "Platform/WebView/WebKitErrors.h"

#include <webkit/webkit.h>

namespace vorli::platform::webview {

WebViewError webViewError(const GError* error) {
    if (error == nullptr) return {};
    WebViewError failure{WebViewError::unknown, error->message != nullptr ? error->message : ""};
    // Codes are plain numbers that different domains reuse, so the domain is compared too.
    // WebKitView::loadFailed() relies on cancelled to recognise a load stopped by its own
    // time-out.
    if (error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) {
        failure.code = WebViewError::cancelled;
    } else if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_CONNECTION_REFUSED) {
        failure.code = WebViewError::cannotConnectToHost;
    } else if (error->domain == G_IO_ERROR && error->code == G_IO_ERROR_TIMED_OUT) {
        failure.code = WebViewError::timedOut;
    } else if (error->domain == G_RESOLVER_ERROR && error->code == G_RESOLVER_ERROR_NOT_FOUND) {
        failure.code = WebViewError::cannotFindHost;
    } else if (error->domain == G_TLS_ERROR) {
        failure.code = WebViewError::serverCertificateUntrusted;
    }
    return failure;
}

}  // namespace vorli::platform::webview
