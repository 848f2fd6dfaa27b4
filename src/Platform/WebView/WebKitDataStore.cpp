/*
 * Wraps an ephemeral WebKitGTK network session and its cookie manager. The data store sets up the
 * session's certificates and download refusal first, then makes the cookie store on top of it.
 * Setting a cookie is asynchronous: a heap-allocated PendingCookie travels through the C callback,
 * which frees it and reports completion if the cookie store still exists.
 */
#include "Platform/WebView/WebKitDataStore.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace vorli::platform::webview {

namespace {

struct CookieDeleter {
    void operator()(SoupCookie* cookie) const { soup_cookie_free(cookie); }
};
struct DateTimeDeleter {
    void operator()(GDateTime* time) const { g_date_time_unref(time); }
};
struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};

struct PendingCookie {
    std::function<void()> completion;
    std::weak_ptr<bool> storeAlive;
};

void cookieAdded(GObject* manager, GAsyncResult* result, gpointer data) {
    // Takes back ownership from setCookie() first, so the record is freed even when the completion
    // is skipped.
    std::unique_ptr<PendingCookie> pending(static_cast<PendingCookie*>(data));
    GError* failure = nullptr;
    // A cookie the session refuses (its prefix rules) is as done as one it takes: the load that
    // follows simply goes without it, as it would with the platform's store.
    webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(manager), result, &failure);
    std::unique_ptr<GError, ErrorDeleter> error(failure);
    if (!pending->storeAlive.expired()) pending->completion();
}

void refuseDownload(WebKitNetworkSession*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }

}  // namespace

// The session's getter only lends the manager, so the store takes a reference of its own.
WebKitCookieStore::WebKitCookieStore(WebKitCookieManager* manager) : manager_(GObjectPtr<WebKitCookieManager>::retain(manager)) {}

WebKitCookieStore::~WebKitCookieStore() = default;

void WebKitCookieStore::setCookie(const http::HttpCookie& cookie, std::function<void()> completion) {
    // The -1 means no maximum age: without an expiry set below, this stays a session cookie.
    std::unique_ptr<SoupCookie, CookieDeleter> soupCookie(
        soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), cookie.domain.c_str(), cookie.path.c_str(), -1));
    soup_cookie_set_secure(soupCookie.get(), cookie.secure);
    soup_cookie_set_http_only(soupCookie.get(), cookie.httpOnly);
    if (cookie.expiresDate) {
        // In the range of both gint64 and GDateTime (years 1 to 9999), whatever the cookie came
        // with: an expiry before 1970 has passed as surely as 1970 itself.
        const double seconds = std::isnan(*cookie.expiresDate)
                                   ? 0.0
                                   : std::clamp(std::floor(*cookie.expiresDate), 0.0, http::HttpCookie::latestExpiry);
        // The cast is defined only because NaN and out-of-range values were replaced above:
        // 1700000000.9 becomes 1700000000, while -5 and NaN both become 0.
        std::unique_ptr<GDateTime, DateTimeDeleter> expires(g_date_time_new_from_unix_utc(static_cast<gint64>(seconds)));
        if (expires) soup_cookie_set_expires(soupCookie.get(), expires.get());
    }
    // Only a weak reference to alive_ is kept, so a pending cookie does not make a destroyed store
    // look alive.
    auto* pending = new PendingCookie{std::move(completion), alive_};
    webkit_cookie_manager_add_cookie(manager_.get(), soupCookie.get(), nullptr, cookieAdded, pending);
}

WebKitDataStore::WebKitDataStore(const std::vector<TrustedCertificate>& trustedCertificates)
    : session_(webkit_network_session_new_ephemeral()) {
    if (!session_) throw std::runtime_error("WebKitGTK made no network session");
    for (const auto& trusted : trustedCertificates) {
        GError* failure = nullptr;
        GObjectPtr<GTlsCertificate> certificate(
            g_tls_certificate_new_from_pem(trusted.certificatePem.c_str(), -1, &failure));
        std::unique_ptr<GError, ErrorDeleter> error(failure);
        // One unreadable certificate fails the whole store rather than being skipped.
        if (!certificate) throw std::invalid_argument("a trusted certificate that is no PEM certificate");
        webkit_network_session_allow_tls_certificate_for_host(session_.get(), certificate.get(), trusted.host.c_str());
    }
    // The handler uses no user data, so it needs no disconnecting when this object goes.
    g_signal_connect(session_.get(), "download-started", G_CALLBACK(refuseDownload), nullptr);
    cookies_ = std::make_unique<WebKitCookieStore>(webkit_network_session_get_cookie_manager(session_.get()));
}

WebKitDataStore::~WebKitDataStore() = default;

}  // namespace vorli::platform::webview
