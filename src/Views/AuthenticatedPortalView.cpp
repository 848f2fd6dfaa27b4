/*
 * Hosts the web view of one signed-in session and limits where its page can go and what it can
 * call. The coordinator is made first and settles whether the history matches the session.
 * makeWidget then registers it as handler and delegate, and either loads the portal once the
 * cookies are set or posts a failure. After that, navigation requests and page messages reach the
 * coordinator, which checks them against active_ and the portal's origin and passes history calls
 * to a serial queue. dismantleWidget clears active_, so that callbacks still arriving are refused
 * or ignored.
 */
#include "Views/AuthenticatedPortalView.h"

#include <optional>
#include <utility>
#include <vector>

#include "History/NativeHistoryBridgeScript.h"
#include "Platform/Json/JsonWriter.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Text/Text.h"
#include "Platform/UrlOpener/UrlOpener.h"
#include "Platform/Url/Url.h"
#include "Platform/WebView/WebViewBackend.h"
#include "Platform/WebView/WebViewModule.h"

namespace vorli {

namespace webview = platform::webview;

namespace {

// An upper bound only: zero to four arguments pass and five are refused. Whether the number suits
// the called method is not checked here.
constexpr std::size_t kMaximumArguments = 4;

// The page's two handlers, in the order the content controller gets them and the engine is
// prepared for: the session's messages, and the history's calls, which are answered.
const std::vector<webview::UserContentController::HandlerName>& pageHandlers() {
    // Built once on the first call and then shared. Preparing the engine, registering and removing
    // the handlers all walk this one list, so a handler added here is covered in all three places.
    // The last field, withReply, selects how makeWidget registers the handler.
    static const std::vector<webview::UserContentController::HandlerName> handlers = {
        {AuthenticatedPortalView::sessionHandlerName, webview::ContentWorld::page, false},
        {AuthenticatedPortalView::historyHandlerName, webview::ContentWorld::page, true},
    };
    return handlers;
}

// Text without a scheme gives false. The scheme is lowercased first, so HTTPS in capitals passes
// too.
bool isHttps(const std::string& url) {
    auto scheme = webview::schemeOf(url);
    return scheme && platform::text::asciiLowercased(*scheme) == "https";
}

// The page script that hands the page its device id; none when the id is no UTF-8 text.
std::optional<std::string> deviceIdentifierScript(const std::string& deviceId) {
    try {
        // Writing the id as JSON makes it a quoted literal with its special characters escaped:
        // the id a"b becomes "a\"b", so it cannot end the string early and break the script.
        return "window.__VORLI_DEVICE_ID__ = " + platform::json::write(platform::json::Value(deviceId)) + ";";
    } catch (const platform::json::JsonWriteError&) {
        return std::nullopt;
    }
}

// Runs on the main actor after makeWidget has returned. Teardown may come between two cookies:
// they are all still set, and only the load is left out.
platform::runtime::Task<void> installCookiesAndLoad(std::weak_ptr<webview::WebView> weakWebView,
                                                    AuthenticatedPortalView view,
                                                    std::shared_ptr<AuthenticatedPortalView::Coordinator> coordinator) {
    // The task starts with only a weak reference, so a web view dropped before then ends it here.
    // Once locked, the web view stays alive across the awaits below. The view and the coordinator
    // are parameters by value, so the coroutine owns its copies.
    auto webView = weakWebView.lock();
    if (!webView) co_return;
    auto& cookieStore = webView->configuration().websiteDataStore->httpCookieStore();
    // Each cookie is awaited before the next, and all of them before the load, so the first
    // request already finds them in the store.
    for (const auto& cookie : view.session().cookies()) co_await cookieStore.setCookie(cookie);
    if (!coordinator->active()) co_return;
    webView->load(webview::UrlRequest{view.session().url().string(),
                                      webview::UrlRequest::CachePolicy::reloadIgnoringLocalCacheData, 60});
}

}  // namespace

AuthenticatedPortalView::AuthenticatedPortalView(AuthPortalSession session, LogoutCallback onLogout,
                                                 FailureCallback onFailure)
    : session_(std::move(session)), onLogout_(std::move(onLogout)), onFailure_(std::move(onFailure)) {}

void AuthenticatedPortalView::prepareEngine() { webview::backend()->prepare(pageHandlers()); }

void AuthenticatedPortalView::releasePreparedEngine() { webview::backend()->releasePrepared(); }

std::shared_ptr<AuthenticatedPortalView::Coordinator> AuthenticatedPortalView::makeCoordinator() const {
    // The coordinator gets its own copies of session and callbacks and does not depend on how long
    // this view value lives.
    return std::make_shared<Coordinator>(session_, onLogout_, onFailure_);
}

platform::ui::Node AuthenticatedPortalView::body(platform::ui::ViewContext&) const {
    // The identifier on the host as well: the view layer gives its element's accessibility to
    // the widget it places there.
    return platform::ui::NativeHost(*this).accessibilityIdentifier(accessibilityIdentifier);
}

std::shared_ptr<webview::WebView> AuthenticatedPortalView::makeWidget(
    platform::ui::NativeHostContext<Coordinator>& context) const {
    // Needs a coordinator already owned by a shared pointer, which makeCoordinator provides. The
    // web view's handlers and delegates and the loading task are all given this same owner.
    const std::shared_ptr<Coordinator> coordinator = context.coordinator.shared_from_this();
    webview::WebViewConfiguration configuration;
    bool engineAvailable = true;
    // Only the missing engine is handled here; other exceptions leave makeWidget. After the catch
    // the data store has not been set, so installCookiesAndLoad, which dereferences it, must not
    // be started.
    try {
        configuration.websiteDataStore = webview::WebsiteDataStore::nonPersistent();
    } catch (const webview::WebViewUnavailable&) {
        engineAvailable = false;
    }

    auto contentController = std::make_shared<webview::UserContentController>();
    // An id that cannot be written leaves out only this script; the handlers and the history
    // bridge are still set up.
    if (auto script = deviceIdentifierScript(session_.deviceId())) {
        contentController->addUserScript({*script, webview::UserScript::InjectionTime::atDocumentStart, true});
    }
    for (const auto& handler : pageHandlers()) {
        if (handler.withReply) {
            // The coordinator implements both handler interfaces, so the cast picks the one meant.
            // This one leads to the didReceive overload that takes a reply handler.
            contentController->addScriptMessageHandler(
                std::static_pointer_cast<webview::ScriptMessageHandlerWithReply>(coordinator), handler.world, handler.name);
        } else {
            contentController->add(std::static_pointer_cast<webview::ScriptMessageHandler>(coordinator), handler.name,
                                   handler.world);
        }
    }
    contentController->addUserScript(
        {NativeHistoryBridgeScript::source(), webview::UserScript::InjectionTime::atDocumentStart, true});
    // The history's largest call is the longest message either handler takes.
    contentController->setMaximumMessageLength(NativeHistoryController::maximumMessageLength);
    // Must be set before the configuration is moved into the web view below.
    configuration.userContentController = contentController;

    // Without its engine the portal still gets a web view, one that shows and loads nothing, so
    // that the host keeps it (and this coordinator) as it keeps any portal's.
    auto webView = engineAvailable ? webview::WebView::make(std::move(configuration))
                                   : webview::makeEngineLessWebView(std::move(configuration));
    webView->setAccessibilityIdentifier(accessibilityIdentifier);
    webView->setNavigationDelegate(std::static_pointer_cast<webview::NavigationDelegate>(coordinator));
    webView->setUIDelegate(std::static_pointer_cast<webview::UIDelegate>(coordinator));
    webView->setAllowsBackForwardNavigationGestures(true);

    // Exactly one of the three branches runs, and only the last one loads the portal. The engine
    // is tested first, so if the binding is invalid as well, only the missing engine is reported.
    if (!engineAvailable) {
        // The error screen says why, on a later turn as the other reports come.
        platform::runtime::mainActor().post([view = *this] { view.onFailure_(engineUnavailableText); });
    } else if (!coordinator->historyBindingValid()) {
        // A copy of the view, not the coordinator: the report still comes after teardown.
        platform::runtime::mainActor().post([view = *this] { view.onFailure_(bindingRefusedText); });
    } else {
        platform::runtime::spawn(platform::runtime::mainActor(), installCookiesAndLoad(webView, *this, coordinator));
    }
    return webView;
}

void AuthenticatedPortalView::dismantleWidget(webview::WebView& webView, Coordinator& coordinator) {
    // Cleared before anything else, so that callbacks set off by stopping the load find the
    // coordinator inactive, and a cookie task still under way skips its load.
    coordinator.active_ = false;
    webView.stopLoading();
    auto& contentController = *webView.configuration().userContentController;
    // Removed under the same name and world as they were added with, so messages sent after
    // teardown no longer reach the coordinator.
    for (const auto& handler : pageHandlers()) contentController.removeScriptMessageHandler(handler.name, handler.world);
    webView.setNavigationDelegate({});
    webView.setUIDelegate({});
}

AuthenticatedPortalView::Coordinator::Coordinator(AuthPortalSession session, LogoutCallback onLogout,
                                                  FailureCallback onFailure)
    : session_(std::move(session)),
      onLogout_(std::move(onLogout)),
      onFailure_(std::move(onFailure)),
      historyQueue_(historyQueueLabel) {
    // Every early return leaves history_ null and historyBindingValid_ false, so the two always
    // agree. makeWidget reads the flag and reports the refusal.
    if (!session_.historyBinding) return;
    std::shared_ptr<NativeHistoryController> controller;
    // Any exception while opening the history or reading its receipt counts as a failed binding
    // and does not leave the constructor, so the host still gets its coordinator.
    try {
        controller = std::make_shared<NativeHistoryController>(session_.accountId, session_.deviceId());
    } catch (...) {
        return;
    }
    std::optional<NativeHistoryBindingReceipt> receipt;
    try {
        receipt = controller->bindingReceipt();
    } catch (...) {
        return;
    }
    // Until the receipts match, the controller is held only by the local pointer, so on a mismatch
    // it is released when the constructor returns.
    if (*receipt == *session_.historyBinding) {
        history_ = std::move(controller);
        historyBindingValid_ = true;
    }
}

bool AuthenticatedPortalView::Coordinator::isSameOrigin(const std::string& text) const {
    if (!isHttps(text)) return false;
    auto url = platform::url::Url::parse(text);
    if (!url || url->host() != session_.url().host()) return false;
    // A portal address without a port and a link naming 443 both yield 443 and match; a link
    // naming 8443 does not.
    return url->port().value_or(443) == session_.url().port().value_or(443);
}

bool AuthenticatedPortalView::Coordinator::isPortalMainFrame(const webview::FrameInfo& frame) const {
    // The order matters: a frame without a URL is refused before the URL is dereferenced.
    return frame.isMainFrame && frame.request.url && isSameOrigin(*frame.request.url);
}

void AuthenticatedPortalView::Coordinator::decidePolicy(webview::WebView&, const webview::NavigationAction& action,
                                                        webview::DecisionHandler decisionHandler) {
    using Policy = webview::NavigationActionPolicy;
    // Each path through this method calls the decision handler exactly once, and a later change
    // has to keep that.
    if (!active_ || !action.request.url) return decisionHandler(Policy::cancel);
    const std::string& url = *action.request.url;
    // Subframes may show about pages or the portal's own origin and never open anything outside.
    // An action without a target frame skips this block and is judged like one of the main frame.
    if (action.targetFrame && !action.targetFrame->isMainFrame) {
        if (webview::schemeOf(url) == "about" || isSameOrigin(url)) return decisionHandler(Policy::allow);
        return decisionHandler(Policy::cancel);
    }
    if (isSameOrigin(url)) return decisionHandler(Policy::allow);
    // Only a link the user followed is handed to the system. Other foreign navigations, such as
    // one started by a script, are dropped. Both cases go on to the cancel below, so the portal
    // page stays in place.
    if (isHttps(url) && action.navigationType == webview::NavigationType::linkActivated) {
        platform::urlopener::open(url);
    }
    decisionHandler(Policy::cancel);
}

void AuthenticatedPortalView::Coordinator::webViewRequestsNewWindow(webview::WebView& webView,
                                                                    const webview::NavigationAction& action) {
    if (!active_ || !action.request.url) return;
    const std::string& url = *action.request.url;
    if (!isHttps(url)) return;
    // No second window is made: a target on the portal's origin replaces the page in this web
    // view, a followed foreign link goes to the system, and the rest is ignored.
    if (isSameOrigin(url)) {
        webView.load(webview::UrlRequest{url, webview::UrlRequest::CachePolicy::useProtocolCachePolicy, 60});
    } else if (action.navigationType == webview::NavigationType::linkActivated) {
        platform::urlopener::open(url);
    }
}

void AuthenticatedPortalView::Coordinator::didFailProvisionalNavigation(webview::WebView&,
                                                                        const webview::WebViewError& error) {
    // A cancelled load is no failure, so stopping one does not bring up the error text.
    if (!active_ || error.code == webview::WebViewError::cancelled) return;
    onFailure_(loadFailedText);
}

void AuthenticatedPortalView::Coordinator::webContentProcessDidTerminate(webview::WebView&) {
    if (active_) onFailure_(contentProcessEndedText);
}

void AuthenticatedPortalView::Coordinator::didReceive(webview::UserContentController&,
                                                      const webview::ScriptMessage& message) {
    if (!active_ || message.name != sessionHandlerName || !isPortalMainFrame(message.frameInfo)) return;
    const auto& body = message.body;
    if (!body.is_object()) return;
    // One value that is not a string rejects the whole message, even beside a valid action;
    // further keys with string values are tolerated. This check is also what makes reading the
    // action as a string below valid.
    for (const auto& [key, value] : body.items()) {
        if (!value.is_string()) return;
    }
    auto action = body.find("action");
    if (action == body.end() || action->get_ref<const std::string&>() != "logout") return;
    onLogout_();
}

void AuthenticatedPortalView::Coordinator::didReceive(webview::UserContentController&,
                                                      const webview::ScriptMessage& message,
                                                      webview::ReplyHandler replyHandler) {
    const auto& body = message.body;
    // The checks run from cheap to specific and stop at the first that fails. The work item below
    // relies on them: method exists and is a string, args exists, and history_ is not null.
    const bool accepted = [&] {
        if (!active_ || message.name != historyHandlerName || !isPortalMainFrame(message.frameInfo)) return false;
        if (!body.is_object()) return false;
        // Measured without recursion before anything else looks into the body: the work item's
        // copy of the arguments below recurses once per level, on this thread.
        if (platform::json::nestsDeeperThan(body, NativeHistoryController::maximumNesting)) return false;
        auto method = body.find("method");
        if (method == body.end() || !method->is_string()) return false;
        auto arguments = body.find("args");
        if (arguments == body.end() || !arguments->is_array() || arguments->size() > kMaximumArguments) return false;
        return history_ != nullptr;
    }();
    // The handler is moved into the work item only after this point, so a refused call is answered
    // here and an accepted one by the queue, never by both.
    if (!accepted) return replyHandler(std::nullopt, historyRejectedText);

    // The work item holds the controller, not the coordinator: it runs and answers whatever
    // happens to the portal meanwhile.
    historyQueue_.post([replyHandler = std::move(replyHandler), history = history_,
                        method = body.at("method").get<std::string>(), arguments = body.at("args")] {
        std::optional<platform::json::Value> result;
        // The catch keeps an exception from leaving the queue's work item and makes sure the page
        // still gets its answer. A call that throws and one that returns nothing end in the same
        // rejection text, so the page cannot tell them apart.
        try {
            result = history->call(method, arguments);
        } catch (...) {
            result.reset();
        }
        if (result) {
            replyHandler(std::move(result), std::nullopt);
        } else {
            replyHandler(std::nullopt, historyRejectedText);
        }
    });
}

}  // namespace vorli
