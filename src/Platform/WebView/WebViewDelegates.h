#pragma once

#include <functional>

#include "Platform/WebView/WebViewTypes.h"

namespace vorli::platform::webview {

class WebView;

// Called once with the decision; from the main thread, during the delegate call or later. A
// decision handler dropped uncalled cancels the navigation.
using DecisionHandler = std::function<void(NavigationActionPolicy)>;

// What a web view asks about its navigations, on the main thread. Each operation's default is
// the engine's own behaviour.
class NavigationDelegate {
public:
    virtual ~NavigationDelegate() = default;

    // Every navigation, of the main frame, of a sub-frame or into a new window, before its
    // request is sent. Where a backend could not tell the frame at that point and took the
    // navigation for a sub-frame's, it asks once more when the page commits in the main frame,
    // and a cancel then takes the view back to the page it showed; a few times for one shown
    // page, after which the view stays and reports a failed navigation
    // (WebViewError::httpTooManyRedirects). Default: allow.
    virtual void decidePolicy(WebView& webView, const NavigationAction& action, DecisionHandler decisionHandler);
    // A navigation that failed before its page started to arrive.
    virtual void didFailProvisionalNavigation(WebView&, const WebViewError&) {}
    // The web content process ended (crash, memory, or ended on purpose); the view is blank.
    virtual void webContentProcessDidTerminate(WebView&) {}
};

// What a web view asks about the windows its pages want, on the main thread.
class UIDelegate {
public:
    virtual ~UIDelegate() = default;

    // A page asked for a new window (`window.open`, a link with a target) and the navigation
    // delegate allowed the navigation. No web view here ever opens a second one: whatever is to
    // become of the request is up to the delegate. Default: nothing.
    virtual void webViewRequestsNewWindow(WebView&, const NavigationAction&) {}
};

}  // namespace vorli::platform::webview
