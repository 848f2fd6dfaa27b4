#include "Platform/WebView/WebKitView.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "Platform/Json/Json.h"
#include "Platform/Runtime/GLibMainContextExecutor.h"
#include "Platform/Time/Clock.h"
#include "Platform/UI/Gtk/GtkAccessibility.h"
#include "Platform/WebView/WebKitBackend.h"
#include "Platform/WebView/WebKitErrors.h"
#include "Platform/WebView/WebKitWindowKeys.h"
#include "Platform/WebView/WebProcessExtensionProtocol.h"

namespace vorli::platform::webview {

namespace {

// WebKit's objects belong to the GTK main thread; replies that come from elsewhere go there.
runtime::GLibMainContextExecutor& engineThread() {
    static runtime::GLibMainContextExecutor executor;
    return executor;
}

std::optional<std::string> optionalText(const char* text) {
    if (text == nullptr) return std::nullopt;
    return std::string(text);
}

NavigationType navigationType(WebKitNavigationType type) {
    switch (type) {
        case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::linkActivated;
        case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::formSubmitted;
        case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::backForward;
        case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::reload;
        case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::formResubmitted;
        case WEBKIT_NAVIGATION_TYPE_OTHER: break;
    }
    return NavigationType::other;
}

// WebKitGTK names no target frame. Under the view's content security policy the engine asks
// only about the main frame, frames of the page's own origin and about: pages; an about: page is
// taken for a sub-frame's, which is where pages put them, and everything else for the main
// frame's, where a rule that allows the page's own origin in both decides alike.
NavigationAction navigationAction(WebKitNavigationAction* engineAction, bool newWindow) {
    NavigationAction action;
    WebKitURIRequest* request = webkit_navigation_action_get_request(engineAction);
    action.request.url = optionalText(request != nullptr ? webkit_uri_request_get_uri(request) : nullptr);
    action.navigationType = navigationType(webkit_navigation_action_get_navigation_type(engineAction));
    if (!newWindow) {
        const bool aboutPage = action.request.url && schemeOf(*action.request.url) == "about";
        action.targetFrame = FrameInfo{!aboutPage, action.request};
    }
    return action;
}

bool isAboutPage(const char* url) { return url != nullptr && schemeOf(url) == "about"; }

// Answers the engine's decision once; a handler dropped unanswered refuses the navigation.
class PolicyDecision {
public:
    explicit PolicyDecision(WebKitPolicyDecision* decision)
        : decision_(GObjectPtr<WebKitPolicyDecision>::retain(decision)) {}
    PolicyDecision(const PolicyDecision&) = delete;
    PolicyDecision& operator=(const PolicyDecision&) = delete;
    ~PolicyDecision() { decide(NavigationActionPolicy::cancel); }

    void decide(NavigationActionPolicy policy) {
        if (!decision_) return;
        if (policy == NavigationActionPolicy::allow) {
            webkit_policy_decision_use(decision_.get());
        } else {
            webkit_policy_decision_ignore(decision_.get());
        }
        decision_.reset();
    }

private:
    GObjectPtr<WebKitPolicyDecision> decision_;
};

// The engine's message, kept for its reply. Touched only on the engine's thread: the reply
// handler may be called, and dropped, on any thread, and hands both over to that thread.
struct PendingReply {
    GObjectPtr<WebKitUserMessage> message;
};

ReplyHandler replyTo(WebKitUserMessage* message) {
    auto pending = std::make_shared<PendingReply>();
    pending->message = GObjectPtr<WebKitUserMessage>::retain(message);
    return onceReplyHandler([pending](std::optional<json::Value> result, std::optional<std::string> error) {
        const bool resolved = !error.has_value();
        std::string text;
        if (resolved) {
            text = result ? result->dump(-1, ' ', false, json::Value::error_handler_t::replace) : "null";
        } else {
            text = *error;
        }
        engineThread().post([pending, resolved, text = std::move(text)] {
            webkit_user_message_send_reply(pending->message.get(),
                                           webkit_user_message_new(protocol::scriptReplyName,
                                                                   g_variant_new("(bs)", resolved, text.c_str())));
            pending->message.reset();
        });
    });
}

GVariant* extensionDataFor(const std::vector<UserContentController::HandlerName>& handlers) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE(protocol::initializationType));
    for (const auto& handler : handlers) {
        if (handler.world != ContentWorld::page) continue;
        g_variant_builder_add(&builder, "(sb)", handler.name.c_str(), handler.withReply);
    }
    return g_variant_ref_sink(g_variant_builder_end(&builder));
}

GVariant* extensionData(const UserContentController& controller) { return extensionDataFor(controller.handlerNames()); }

void configureExtensions(WebKitWebContext* context, GVariant* data) {
    const std::string directory = webProcessExtensionDirectory().string();
    webkit_web_context_set_web_process_extensions_directory(context, directory.c_str());
    webkit_web_context_set_web_process_extensions_initialization_user_data(context, data);
}

void initializePreparedExtensions(WebKitWebContext* context, gpointer prepared) {
    configureExtensions(context, static_cast<WebKitBackend::PreparedEngine*>(prepared)->extensionData);
}

GObjectPtr<WebKitWebContext> newWebContext() {
    GObjectPtr<WebKitWebContext> context(webkit_web_context_new());
    // The extension's folder is the only one of the app's that the web process sandbox shows,
    // read-only.
    const std::string extensionDirectory = webProcessExtensionDirectory().string();
    webkit_web_context_add_path_to_sandbox(context.get(), extensionDirectory.c_str(), TRUE);
    return context;
}

GObjectPtr<WebKitUserContentManager> newContentManager() {
    GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    // The engine's own handlers are looked up before any property the extension defines, so none
    // of the controller's names is registered with it: only a reserved one, which makes the
    // engine give every frame the `window.webkit.messageHandlers` that the extension defines the
    // handlers on, and whose messages go nowhere.
    webkit_user_content_manager_register_script_message_handler(manager.get(), protocol::namespaceHandlerName,
                                                                nullptr);
    return manager;
}

void acceptPolicyRead(GObject* manager, GAsyncResult* result, gpointer) {
    GError* failure = nullptr;
    webkit_cookie_manager_get_accept_policy_finish(WEBKIT_COOKIE_MANAGER(manager), result, &failure);
    if (failure != nullptr) g_error_free(failure);
}

gboolean refuseScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer) {
    // As with no dialog delegate on the phone: alerts pass, confirms and prompts are declined,
    // and leaving a page is never held up.
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
        webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    }
    return TRUE;
}

gboolean continueWithoutCredential(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer) {
    webkit_authentication_request_authenticate(request, nullptr);
    return TRUE;
}

gboolean withoutNewWindowsOrDownloads(WebKitWebView*, WebKitContextMenu* menu, WebKitHitTestResult*, gpointer) {
    static constexpr WebKitContextMenuAction refused[] = {
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK_IN_NEW_WINDOW,  WEBKIT_CONTEXT_MENU_ACTION_OPEN_IMAGE_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_FRAME_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_OPEN_VIDEO_IN_NEW_WINDOW,
        WEBKIT_CONTEXT_MENU_ACTION_OPEN_AUDIO_IN_NEW_WINDOW, WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_LINK_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_IMAGE_TO_DISK,   WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_VIDEO_TO_DISK,
        WEBKIT_CONTEXT_MENU_ACTION_DOWNLOAD_AUDIO_TO_DISK,
    };
    for (GList* item = webkit_context_menu_get_items(menu); item != nullptr;) {
        GList* next = item->next;
        auto* menuItem = WEBKIT_CONTEXT_MENU_ITEM(item->data);
        const auto action = webkit_context_menu_item_get_stock_action(menuItem);
        for (auto refusedAction : refused) {
            if (action == refusedAction) {
                webkit_context_menu_remove(menu, menuItem);
                break;
            }
        }
        item = next;
    }
    return FALSE;
}

// The engine turns keys into editing commands through a text view of its own, a child of the web
// view that is never drawn (0×0) but is left focusable and takes Tab: one Tab past the page's last
// element the focus would land in it, and every later Tab and Shift+Tab would type a tab there (a
// screen reader, told of the focus, reads it out as a text field). It does its work without the
// focus. GTK already keeps it out of the accessible tree, as a widget that was never shown.
void keepKeyBindingHelperOutOfFocus(WebKitWebView* view) {
    for (GtkWidget* child = gtk_widget_get_first_child(GTK_WIDGET(view)); child != nullptr;
         child = gtk_widget_get_next_sibling(child)) {
        if (GTK_IS_TEXT_VIEW(child)) gtk_widget_set_can_focus(child, FALSE);
    }
}

// The view is named by its page's title, as a browser's page is: the page's own tree does not reach
// assistive technology on GTK 4.8, so that is all a screen reader can say when the focus is on it.
void nameByTitle(GObject* view, GParamSpec*, gpointer) {
    const gchar* title = webkit_web_view_get_title(WEBKIT_WEB_VIEW(view));
    gtk_accessible_update_property(GTK_ACCESSIBLE(view), GTK_ACCESSIBLE_PROPERTY_LABEL, title ? title : "", -1);
}

}  // namespace

struct WebKitView::LoadTimeout {
    std::shared_ptr<time::Clock> clock;
    time::Clock::TimerId timer = 0;
};

WebKitBackend::PreparedEngine::PreparedEngine(const std::vector<TrustedCertificate>& trustedCertificates,
                                              std::vector<UserContentController::HandlerName> handlerNames)
    : handlers(std::move(handlerNames)),
      store(std::make_shared<WebKitDataStore>(trustedCertificates)),
      context(newWebContext()),
      contentManager(newContentManager()) {
    extensionData = extensionDataFor(handlers);
    g_signal_connect(context.get(), "initialize-web-process-extensions", G_CALLBACK(initializePreparedExtensions),
                     this);
    starter = GObjectPtr<WebKitWebView>::sink(WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(), "network-session", store->networkSession(),
        "user-content-manager", contentManager.get(), "default-content-security-policy",
        WebKitBackend::defaultContentSecurityPolicy, nullptr)));
    // An empty page starts the web process; a question to the session's cookie manager starts the
    // network process.
    webkit_web_view_load_uri(starter.get(), "about:blank");
    webkit_cookie_manager_get_accept_policy(store->cookieManager(), nullptr, acceptPolicyRead, nullptr);
}

WebKitBackend::PreparedEngine::~PreparedEngine() {
    g_signal_handlers_disconnect_by_data(context.get(), this);
    g_variant_unref(extensionData);
}

WebKitView::WebKitView(WebViewConfiguration configuration, WebKitDataStore& dataStore,
                       std::unique_ptr<WebKitBackend::PreparedEngine> prepared)
    : WebView(std::move(configuration)) {
    // Nothing is connected to this view until every check that can throw has passed: after a
    // throw no destructor runs to disconnect it, and a handler would be left with a freed view.
    const auto& controller = *this->configuration().userContentController;
    if (prepared) {
        context_ = prepared->context;
        contentManager_ = prepared->contentManager;
        starter_ = prepared->starter;
        // Its web process was started with the prepared engine's data; a later one asks this
        // view (below).
        prepared.reset();
    } else {
        context_ = newWebContext();
        contentManager_ = newContentManager();
    }

    for (const auto& script : controller.userScripts()) {
        WebKitUserScript* userScript = webkit_user_script_new(
            script.source.c_str(),
            script.forMainFrameOnly ? WEBKIT_USER_CONTENT_INJECT_TOP_FRAME : WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(contentManager_.get(), userScript);
        webkit_user_script_unref(userScript);
    }

    if (starter_) {
        // A view related to the hidden one shares its web process, and with it its context,
        // session and content manager, which were made for this view alone.
        view_ = GObjectPtr<WebKitWebView>::sink(WEBKIT_WEB_VIEW(
            g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", starter_.get(), "user-content-manager",
                         contentManager_.get(), "default-content-security-policy",
                         WebKitBackend::defaultContentSecurityPolicy, nullptr)));
        if (webkit_web_view_get_context(view_.get()) != context_.get() ||
            webkit_web_view_get_network_session(view_.get()) != dataStore.networkSession() ||
            webkit_web_view_get_user_content_manager(view_.get()) != contentManager_.get()) {
            throw std::logic_error("a web view related to the prepared one uses another context or session");
        }
    }

    extensionData_ = extensionData(controller);
    g_signal_connect(context_.get(), "initialize-web-process-extensions", G_CALLBACK(initializeExtensions), this);
    if (!view_) {
        // Made once the context is connected to this view, in case making it already starts the
        // new context's first web process.
        view_ = GObjectPtr<WebKitWebView>::sink(WEBKIT_WEB_VIEW(g_object_new(
            WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "network-session", dataStore.networkSession(),
            "user-content-manager", contentManager_.get(), "default-content-security-policy",
            WebKitBackend::defaultContentSecurityPolicy, nullptr)));
    }
    keepKeyBindingHelperOutOfFocus(view_.get());
    g_signal_connect(view_.get(), "notify::root", G_CALLBACK(rootChanged), this);

    nameByTitle(G_OBJECT(view_.get()), nullptr, nullptr);
    g_signal_connect(view_.get(), "notify::title", G_CALLBACK(nameByTitle), nullptr);
    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(decidePolicy), this);
    g_signal_connect(view_.get(), "create", G_CALLBACK(create), this);
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(loadChanged), this);
    g_signal_connect(view_.get(), "load-failed", G_CALLBACK(loadFailed), this);
    g_signal_connect(view_.get(), "web-process-terminated", G_CALLBACK(webProcessTerminated), this);
    g_signal_connect(view_.get(), "user-message-received", G_CALLBACK(userMessageReceived), this);
    g_signal_connect(view_.get(), "script-dialog", G_CALLBACK(refuseScriptDialog), this);
    g_signal_connect(view_.get(), "authenticate", G_CALLBACK(continueWithoutCredential), this);
    g_signal_connect(view_.get(), "context-menu", G_CALLBACK(withoutNewWindowsOrDownloads), this);
    g_signal_connect(webkit_web_view_get_back_forward_list(view_.get()), "changed", G_CALLBACK(backForwardListChanged),
                     this);
}

WebKitView::~WebKitView() {
    disarmTimeout();
    forgetLeaving();
    windowKeys_.reset();
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(view_.get()), this);
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    g_signal_handlers_disconnect_by_data(contentManager_.get(), this);
    g_signal_handlers_disconnect_by_data(context_.get(), this);
    g_variant_unref(extensionData_);
}

// A view taken out of its window may be put back in it before the main loop turns (a layout that
// places it anew): its window's input it holds then stays held. One that stays out, or goes to
// another window, lets it go.
void WebKitView::rootChanged(GObject*, GParamSpec*, gpointer self) {
    auto* view = static_cast<WebKitView*>(self);
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view->view_.get()));
    if (view->windowKeys_ && root != nullptr && view->windowKeys_->window() == GTK_WIDGET(root)) {
        view->forgetLeaving();
        view->windowKeys_->placedAgain();
        return;
    }
    if (root == nullptr && view->windowKeys_) {
        if (view->leavingSource_ == 0) {
            view->leavingSource_ = g_idle_add_full(
                G_PRIORITY_HIGH,
                [](gpointer self) -> gboolean {
                    auto* view = static_cast<WebKitView*>(self);
                    view->leavingSource_ = 0;
                    view->windowKeys_.reset();
                    return G_SOURCE_REMOVE;
                },
                view, nullptr);
        }
        return;
    }
    view->forgetLeaving();
    view->windowKeys_.reset();
    if (root == nullptr) return;
    view->windowKeys_ = std::make_shared<WindowKeys>(view->view_.get(), GTK_WIDGET(root));
}

void WebKitView::forgetLeaving() {
    if (leavingSource_ != 0) g_source_remove(leavingSource_);
    leavingSource_ = 0;
}

void WebKitView::initializeExtensions(WebKitWebContext* context, gpointer self) {
    configureExtensions(context, static_cast<WebKitView*>(self)->extensionData_);
}

void WebKitView::load(const UrlRequest& request) {
    if (!request.url) return;
    GObjectPtr<WebKitURIRequest> engineRequest(webkit_uri_request_new(request.url->c_str()));
    if (request.cachePolicy == UrlRequest::CachePolicy::reloadIgnoringLocalCacheData) {
        // WebKitGTK requests have no cache policy: the headers make every cache on the way,
        // the engine's own included, go to the origin.
        if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(engineRequest.get())) {
            soup_message_headers_replace(headers, "Cache-Control", "no-cache");
            soup_message_headers_replace(headers, "Pragma", "no-cache");
        }
    }
    disarmTimeout();
    stoppingForTimeout_ = false;
    returningToShownPage_ = false;
    webkit_web_view_load_request(view_.get(), engineRequest.get());
    armTimeout(request.timeoutInterval);
}

void WebKitView::stopLoading() {
    disarmTimeout();
    webkit_web_view_stop_loading(view_.get());
}

void WebKitView::applyBackForwardNavigationGestures(bool allows) {
    webkit_settings_set_enable_back_forward_navigation_gestures(webkit_web_view_get_settings(view_.get()), allows);
}

void WebKitView::applyAccessibilityIdentifier(const std::string& identifier) {
    // In the view layer's form, which is how a device check finds the view over AT-SPI.
    const std::string description = ui::gtk::accessibleDescription(identifier, false, std::nullopt);
    gtk_accessible_update_property(GTK_ACCESSIBLE(view_.get()), GTK_ACCESSIBLE_PROPERTY_DESCRIPTION,
                                   description.c_str(), -1);
}

void WebKitView::armTimeout(double seconds) {
    auto timeout = std::make_shared<LoadTimeout>();
    timeout->clock = time::sharedClock();
    const std::uint64_t generation = ++timeoutGeneration_;
    std::weak_ptr<LoadTimeout> weakTimeout = timeout;
    timeout_ = timeout;
    // The clock fires on a thread of its own; the engine is stopped on its thread, and only if
    // this is still the load's time-out.
    timeout->timer = timeout->clock->scheduleTimer(timeout->clock->now() + seconds, [this, weakTimeout, generation] {
        engineThread().post([this, weakTimeout, generation] {
            if (weakTimeout.expired()) return;
            timeoutFired(generation);
        });
    });
}

void WebKitView::disarmTimeout() {
    if (auto timeout = std::exchange(timeout_, nullptr)) timeout->clock->cancelTimer(timeout->timer);
}

void WebKitView::timeoutFired(std::uint64_t generation) {
    if (generation != timeoutGeneration_ || !timeout_) return;
    timeout_.reset();
    stoppingForTimeout_ = true;
    webkit_web_view_stop_loading(view_.get());
}

gboolean WebKitView::decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self) {
    auto& view = *static_cast<WebKitView*>(self);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        // What the engine cannot show is refused, never downloaded.
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (webkit_response_policy_decision_is_mime_type_supported(response)) {
            webkit_policy_decision_use(decision);
        } else {
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    auto delegate = view.navigationDelegate();
    if (!delegate) return FALSE;
    auto* engineAction =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationAction action = navigationAction(engineAction, type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION);
    if (action.targetFrame && !action.targetFrame->isMainFrame) view.aboutAction_ = action;
    auto answer = std::make_shared<PolicyDecision>(decision);
    delegate->decidePolicy(view, action, [answer](NavigationActionPolicy policy) { answer->decide(policy); });
    return TRUE;
}

GtkWidget* WebKitView::create(WebKitWebView*, WebKitNavigationAction* engineAction, gpointer self) {
    auto& view = *static_cast<WebKitView*>(self);
    if (auto delegate = view.uiDelegate()) delegate->webViewRequestsNewWindow(view, navigationAction(engineAction, true));
    return nullptr;
}

void WebKitView::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto& view = *static_cast<WebKitView*>(self);
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) {
        view.disarmTimeout();
        view.stoppingForTimeout_ = false;
    }
    if (event == WEBKIT_LOAD_COMMITTED) {
        // The page has its web process now: the hidden view that started it can go.
        view.starter_.reset();
        // The view's own loads are its main frame's, so here the engine names the frame.
        const char* url = webkit_web_view_get_uri(view.view_.get());
        if (isAboutPage(url)) {
            view.mainFrameCommittedAboutPage(url);
        } else {
            // Another page than the one the view went back to is a shown page of its own.
            if (!std::exchange(view.returningToShownPage_, false) || url == nullptr || url != view.shownUrl_) {
                view.returnsToShownPage_ = 0;
            }
            view.rememberShownPage();
        }
    }
}

void WebKitView::backForwardListChanged(WebKitBackForwardList*, WebKitBackForwardListItem*, gpointer, gpointer self) {
    // A committed page or a page's own history entry (pushState): what the main frame shows now.
    static_cast<WebKitView*>(self)->rememberShownPage();
}

void WebKitView::rememberShownPage() {
    WebKitBackForwardListItem* current =
        webkit_back_forward_list_get_current_item(webkit_web_view_get_back_forward_list(view_.get()));
    if (current == nullptr) return;
    const char* url = webkit_back_forward_list_item_get_uri(current);
    if (url == nullptr || isAboutPage(url)) return;
    shownItem_ = GObjectPtr<WebKitBackForwardListItem>::retain(current);
    shownUrl_ = url;
}

// An about: page was allowed as a sub-frame's and has turned out to be the main frame's. The
// engine has no way to take back a commit, so when the delegate, now told the frame, cancels,
// the view goes back to what it showed.
void WebKitView::mainFrameCommittedAboutPage(const std::string& url) {
    auto delegate = navigationDelegate();
    if (!delegate) return;
    NavigationAction action;
    action.request.url = url;
    action.navigationType = aboutAction_ && aboutAction_->request.url == url ? aboutAction_->navigationType
                                                                              : NavigationType::other;
    action.targetFrame = FrameInfo{true, action.request};
    aboutAction_.reset();

    // Called once, or dropped uncalled, which cancels as for the engine's own decisions.
    struct Answer {
        Answer(std::weak_ptr<int> lifetime, WebKitView* view) : lifetime(std::move(lifetime)), view(view) {}
        Answer(const Answer&) = delete;
        Answer& operator=(const Answer&) = delete;
        std::weak_ptr<int> lifetime;
        WebKitView* view;
        bool answered = false;
        void decide(NavigationActionPolicy policy) {
            if (std::exchange(answered, true) || policy == NavigationActionPolicy::allow) return;
            // Out of the engine's signal, on its next turn; not at all once the view is gone.
            engineThread().post([lifetime = lifetime, view = view] {
                if (!lifetime.expired()) view->returnToShownPage();
            });
        }
        ~Answer() { decide(NavigationActionPolicy::cancel); }
    };
    auto answer = std::make_shared<Answer>(lifetime_, this);
    delegate->decidePolicy(*this, action, [answer](NavigationActionPolicy policy) { answer->decide(policy); });
}

void WebKitView::returnToShownPage() {
    if (!shownItem_) return;
    if (++returnsToShownPage_ > maximumReturnsToShownPage) {
        // The page keeps leaving: the view stays on the about: page, and the load has failed.
        if (auto delegate = navigationDelegate()) {
            delegate->didFailProvisionalNavigation(
                *this, {WebViewError::httpTooManyRedirects, "the page kept leaving for an about: page"});
        }
        return;
    }
    WebKitBackForwardList* list = webkit_web_view_get_back_forward_list(view_.get());
    bool listed = false;
    for (GList* items : {webkit_back_forward_list_get_back_list(list), webkit_back_forward_list_get_forward_list(list)}) {
        for (GList* item = items; item != nullptr; item = item->next) listed = listed || item->data == shownItem_.get();
        g_list_free(items);
    }
    if (listed) {
        // Its own entry, which the engine may bring back from its page cache as it was.
        webkit_web_view_go_to_back_forward_list_item(view_.get(), shownItem_.get());
    } else {
        // The about: page replaced the entry (location.replace): the page is loaded anew.
        load(UrlRequest{shownUrl_});
    }
    returningToShownPage_ = true;
}

gboolean WebKitView::loadFailed(WebKitWebView*, WebKitLoadEvent event, gchar*, GError* error, gpointer self) {
    auto& view = *static_cast<WebKitView*>(self);
    view.disarmTimeout();
    view.returningToShownPage_ = false;
    WebViewError failure = webViewError(error);
    if (std::exchange(view.stoppingForTimeout_, false) && failure.code == WebViewError::cancelled) {
        failure = {WebViewError::timedOut, "the request timed out"};
    }
    // A failure after the page began to arrive is not reported, and the engine's own error
    // page is never shown: the view keeps what it shows.
    if (event != WEBKIT_LOAD_COMMITTED) {
        if (auto delegate = view.navigationDelegate()) delegate->didFailProvisionalNavigation(view, failure);
    }
    return TRUE;
}

void WebKitView::webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
    auto& view = *static_cast<WebKitView*>(self);
    view.disarmTimeout();
    if (view.windowKeys_) view.windowKeys_->pageEnded();
    if (auto delegate = view.navigationDelegate()) delegate->webContentProcessDidTerminate(view);
}

gboolean WebKitView::userMessageReceived(WebKitWebView*, WebKitUserMessage* message, gpointer self) {
    auto& view = *static_cast<WebKitView*>(self);
    if (g_strcmp0(webkit_user_message_get_name(message), protocol::scriptMessageName) != 0) return FALSE;
    GVariant* parameters = webkit_user_message_get_parameters(message);
    if (parameters == nullptr || !g_variant_is_of_type(parameters, G_VARIANT_TYPE(protocol::scriptMessageType))) {
        return FALSE;
    }
    const char* name = nullptr;
    const char* body = nullptr;
    gboolean mainFrame = FALSE;
    const char* frameUrl = nullptr;
    gboolean expectsReply = FALSE;
    g_variant_get(parameters, "(&s&sb&sb)", &name, &body, &mainFrame, &frameUrl, &expectsReply);

    auto controller = view.configuration().userContentController;
    ScriptMessage scriptMessage;
    scriptMessage.name = name;
    // A body longer than the handlers take is not parsed at all: it stays null, as one that is
    // no JSON.
    const std::string_view bodyText(body);
    const auto maximumLength = controller->maximumMessageLength();
    if (!maximumLength || bodyText.size() <= *maximumLength) {
        scriptMessage.body = json::Value::parse(bodyText, nullptr, false);
        if (scriptMessage.body.is_discarded()) scriptMessage.body = json::Value();
    }
    scriptMessage.frameInfo.isMainFrame = mainFrame;
    if (*frameUrl != '\0') scriptMessage.frameInfo.request.url = std::string(frameUrl);

    if (expectsReply) {
        controller->deliver(scriptMessage, replyTo(message));
    } else {
        controller->deliver(scriptMessage);
    }
    return TRUE;
}

}  // namespace vorli::platform::webview
