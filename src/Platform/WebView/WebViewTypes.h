#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Platform/Json/Json.h"

// The values that pass between a web view and the code that hosts it.
namespace vorli::platform::webview {

// The scheme of a URL text as written (letters keep their case), or none when the text does not
// start with one. The web engine's URLs are texts here because many of them (about:blank,
// data:…) have no host, which the URL layer does not represent.
std::optional<std::string> schemeOf(std::string_view url);

struct UrlRequest {
    enum class CachePolicy {
        useProtocolCachePolicy,
        // Fetches from the origin, never answering from a local cache.
        reloadIgnoringLocalCacheData,
    };

    // None for a request whose URL the engine could not give.
    std::optional<std::string> url;
    CachePolicy cachePolicy = CachePolicy::useProtocolCachePolicy;
    // Seconds the load may take until the page starts to arrive; after that it fails with
    // WebViewError::timedOut.
    double timeoutInterval = 60;
};

// A frame as a message or a navigation names it.
struct FrameInfo {
    bool isMainFrame = false;
    // The request of the document the frame shows (or is about to show).
    UrlRequest request;
};

enum class NavigationType { linkActivated, formSubmitted, backForward, reload, formResubmitted, other };

struct NavigationAction {
    UrlRequest request;
    // None for a navigation that targets no frame of this web view (a new window).
    std::optional<FrameInfo> targetFrame;
    NavigationType navigationType = NavigationType::other;
};

enum class NavigationActionPolicy { cancel, allow };

// A failed load. The codes are the platform's URL loading codes, whichever engine failed.
struct WebViewError {
    static constexpr int unknown = -1;
    static constexpr int cancelled = -999;
    static constexpr int timedOut = -1001;
    static constexpr int cannotFindHost = -1003;
    static constexpr int cannotConnectToHost = -1004;
    static constexpr int httpTooManyRedirects = -1007;
    static constexpr int serverCertificateUntrusted = -1202;

    int code = unknown;
    // The engine's own words, for nobody's eyes but a test's.
    std::string description;
};

enum class ContentWorld {
    // The world of the page's own scripts.
    page,
};

struct UserScript {
    enum class InjectionTime {
        // Before any of the document's own scripts.
        atDocumentStart,
    };

    std::string source;
    InjectionTime injectionTime = InjectionTime::atDocumentStart;
    bool forMainFrameOnly = true;
};

struct ScriptMessage {
    // The handler's name the page posted to.
    std::string name;
    // What the page posted, as JSON-compatible values.
    json::Value body;
    // The frame whose script posted it, as the engine saw it at the post.
    FrameInfo frameInfo;
    ContentWorld world = ContentWorld::page;
};

}  // namespace vorli::platform::webview
