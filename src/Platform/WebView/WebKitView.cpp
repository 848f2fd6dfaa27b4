#include "Platform/WebView/WebKitView.h"

#include <algorithm>
#include <deque>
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
    windowKeys_.reset();
    g_signal_handlers_disconnect_by_data(webkit_web_view_get_back_forward_list(view_.get()), this);
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    g_signal_handlers_disconnect_by_data(contentManager_.get(), this);
    g_signal_handlers_disconnect_by_data(context_.get(), this);
    g_variant_unref(extensionData_);
}

namespace {

struct EventRelease {
    void operator()(GdkEvent* event) const { gdk_event_unref(event); }
};
// Held, so that no later event can have its address.
using HeldEvent = std::unique_ptr<GdkEvent, EventRelease>;

HeldEvent hold(GdkEvent* event) { return HeldEvent(gdk_event_ref(event)); }

bool isTabPress(GdkEvent* event) {
    if (gdk_event_get_event_type(event) != GDK_KEY_PRESS) return false;
    const guint keyval = gdk_key_event_get_keyval(event);
    return keyval == GDK_KEY_Tab || keyval == GDK_KEY_ISO_Left_Tab || keyval == GDK_KEY_KP_Tab;
}

// Takes the event out of `events` if it is one of them: it is then to be stopped.
bool takeOut(std::vector<HeldEvent>& events, GdkEvent* event) {
    const auto found = std::find_if(events.begin(), events.end(), [&](const auto& held) { return held.get() == event; });
    if (found == events.end()) return false;
    events.erase(found);
    return true;
}

// Seconds: the engine answers in milliseconds when it is not stuck, and a key put on the display's
// queue comes back within a turn or two of the main loop.
constexpr double longestWait = 1.0;

// Keys still on their way to a window that a web view has left: the key the view had put on the
// display's queue again, the Tab that was in its engine, and those of a page that ended before. They
// were meant for the view's page, and are stopped when they reach the window, whose focus is now
// elsewhere (the next screen's field), for as long as they may still come.
class LeftKeys {
public:
    // Takes over `controller`, which is still on its window, and takes it off once the time is up.
    static void keep(GtkEventController* controller, std::vector<HeldEvent> events) {
        auto* keys = new LeftKeys(controller, std::move(events));
        g_signal_connect(controller, "event", G_CALLBACK(reached), keys);
        // Freed with the controller: when its time is up, or with the window.
        g_object_set_data_full(G_OBJECT(controller), "vorli-left-keys", keys,
                               [](gpointer keys) { delete static_cast<LeftKeys*>(keys); });
    }
    ~LeftKeys() {
        if (timeout_ != 0) g_source_remove(timeout_);
    }
    LeftKeys(const LeftKeys&) = delete;
    LeftKeys& operator=(const LeftKeys&) = delete;

private:
    LeftKeys(GtkEventController* controller, std::vector<HeldEvent> events)
        : controller_(controller), events_(std::move(events)) {
        timeout_ = g_timeout_add(static_cast<guint>(longestWait * 1000), timeIsUp, this);
    }

    static gboolean reached(GtkEventControllerLegacy*, GdkEvent* event, gpointer self) {
        return takeOut(static_cast<LeftKeys*>(self)->events_, event) ? GDK_EVENT_STOP : GDK_EVENT_PROPAGATE;
    }
    static gboolean timeIsUp(gpointer self) {
        auto* keys = static_cast<LeftKeys*>(self);
        keys->timeout_ = 0;
        // Frees `keys`.
        if (GtkWidget* window = gtk_event_controller_get_widget(keys->controller_)) {
            gtk_widget_remove_controller(window, keys->controller_);
        }
        return G_SOURCE_REMOVE;
    }

    GtkEventController* controller_;
    std::vector<HeldEvent> events_;
    guint timeout_ = 0;
};

}  // namespace

// The engine takes the keys of its view one at a time, in order, and hands one that the page did
// not use back to GTK by putting the same event on the display's queue again. A Tab past the page's
// last element (or Shift+Tab before its first) is such a key, and by the time it comes back the page
// has already given the focus to the window's next widget: GTK would then move the focus once more,
// past that widget. A Tab that comes back after the focus has left the view has done its work and
// goes no further; one that comes back while the focus is still here goes on as the engine meant.
//
// A Tab pressed while another is still in the engine would reach the page after the page has given
// its focus away (the engine sends the next key as soon as it has the answer to the last), and the
// page would use it to move its own focus while the window's is elsewhere: the key would be lost to
// the window. So the engine gets one Tab at a time: a Tab that comes while one is in the engine, and
// every key after it, wait here in their order until the engine is done with that one, and are then
// put on the display's queue again, one at a time, where the focus of that moment decides where
// each goes.
//
// The engine is done with a Tab when it hands it back, or when the page has used it, which nothing
// tells. The engine answers a question about the page (whether it could copy) only after the key it
// is sending the page at the time: asked again at each answer while keys are on their way, it has
// taken one more key at least at each. Once it has taken the Tab and the display's queue, which
// would hold the Tab if it was handed back, has had its turn, the page has used the Tab. An engine
// that does not answer in time holds no key: the keys then go on as they come, each Tab remembered
// until the next.
//
// No key is held for long. A hold ends when no held key has moved on for a while (the key put back
// on the display's queue went elsewhere: to a modal window, which holds GTK's grab), when the window
// stops being the active one, and when another window holds the grab as the next key would be put
// back (a modal window, such as the engine's file chooser). The keys held then go on at once, in
// their order and without being held again until the engine answers, unless another window holds
// the grab: then they go nowhere, since they were meant for the page and would reach that window
// instead. Keys held for a page whose web process ends, or for a view that leaves the window, go
// nowhere either.
class WebKitView::WindowKeys : public std::enable_shared_from_this<WindowKeys> {
public:
    WindowKeys(WebKitWebView* engine, GtkWidget* window);
    ~WindowKeys();
    WindowKeys(const WindowKeys&) = delete;
    WindowKeys& operator=(const WindowKeys&) = delete;

    // The page's web process ended, and the keys meant for it end with it.
    void pageEnded();

private:
    struct TabInEngine {
        HeldEvent event;
        // Of the keys given to the engine, counted from the first, this one included.
        std::uint64_t number = 0;
        std::optional<time::Clock::TimerId> waitTimer;
    };
    struct Question {
        std::weak_ptr<WindowKeys> keys;
        // The keys the engine had been given when it was asked.
        std::uint64_t given = 0;
    };

    static gboolean eventReached(GtkEventControllerLegacy*, GdkEvent* event, gpointer self);
    static void activeChanged(GObject* window, GParamSpec*, gpointer self);
    gboolean reached(GdkEvent* event);
    gboolean give(GdkEvent* event);
    GtkWidget* window() const;
    bool focusInView() const;
    bool grabbedElsewhere() const;
    bool holding() const { return putBack_ || !waiting_.empty(); }
    void putBackNext();
    void keepDeadline(bool moved);
    void cancelDeadline();
    void holdExpired(std::uint64_t generation);
    void stopWhenTheyCome();
    void endHold();
    void askSoon();
    void ask();
    void answered(std::uint64_t given);
    void tabUsed();
    void waitedTooLong(std::uint64_t tab);
    void forgetTab();

    WebKitWebView* engine_;
    // On the window, which owns it (cleared when it goes): it sees every key before the focused
    // widget does, the ones the engine hands back included.
    GtkEventController* controller_;
    std::shared_ptr<time::Clock> clock_ = time::sharedClock();
    std::optional<TabInEngine> tab_;
    // Stopped on their way, in the order they came.
    std::deque<HeldEvent> waiting_;
    // The first of them, put on the display's queue again and not yet back here.
    HeldEvent putBack_;
    // Keys meant for a page that ended, still on their way here: stopped when they come.
    std::vector<HeldEvent> stopped_;
    // Until a held key has moved on; the generation tells a timer that fired from a later one.
    std::optional<time::Clock::TimerId> holdTimer_;
    std::uint64_t holdGeneration_ = 0;
    std::uint64_t keysGiven_ = 0;
    // The engine is done with every key up to this one.
    std::uint64_t keysTaken_ = 0;
    bool asking_ = false;
    // Set when the engine kept a Tab too long, or a hold ended, until the engine answers again.
    bool engineSlow_ = false;
    guint askSource_ = 0;
    guint usedSource_ = 0;
};

WebKitView::WindowKeys::WindowKeys(WebKitWebView* engine, GtkWidget* window)
    : engine_(engine), controller_(gtk_event_controller_legacy_new()) {
    gtk_event_controller_set_propagation_phase(controller_, GTK_PHASE_CAPTURE);
    g_signal_connect(controller_, "event", G_CALLBACK(eventReached), this);
    gtk_widget_add_controller(window, controller_);
    g_object_add_weak_pointer(G_OBJECT(controller_), reinterpret_cast<gpointer*>(&controller_));
    if (GTK_IS_WINDOW(window)) g_signal_connect(window, "notify::is-active", G_CALLBACK(activeChanged), this);
}

WebKitView::WindowKeys::~WindowKeys() {
    if (askSource_ != 0) g_source_remove(askSource_);
    if (usedSource_ != 0) g_source_remove(usedSource_);
    cancelDeadline();
    // The keys that wait were meant for the page and go nowhere; those still on their way here
    // are stopped when they come.
    stopWhenTheyCome();
    std::vector<HeldEvent> onTheirWay = std::move(stopped_);
    if (controller_ == nullptr) return;
    g_object_remove_weak_pointer(G_OBJECT(controller_), reinterpret_cast<gpointer*>(&controller_));
    g_signal_handlers_disconnect_by_data(controller_, this);
    GtkWidget* window = gtk_event_controller_get_widget(controller_);
    if (window == nullptr) return;
    g_signal_handlers_disconnect_by_data(window, this);
    if (onTheirWay.empty()) {
        gtk_widget_remove_controller(window, controller_);
    } else {
        LeftKeys::keep(controller_, std::move(onTheirWay));
    }
}

gboolean WebKitView::WindowKeys::eventReached(GtkEventControllerLegacy*, GdkEvent* event, gpointer self) {
    return static_cast<WindowKeys*>(self)->reached(event);
}

void WebKitView::WindowKeys::activeChanged(GObject* window, GParamSpec*, gpointer self) {
    auto* keys = static_cast<WindowKeys*>(self);
    if (!gtk_window_is_active(GTK_WINDOW(window)) && keys->holding()) keys->endHold();
}

gboolean WebKitView::WindowKeys::reached(GdkEvent* event) {
    const GdkEventType type = gdk_event_get_event_type(event);
    if (type != GDK_KEY_PRESS && type != GDK_KEY_RELEASE) return GDK_EVENT_PROPAGATE;
    if (takeOut(stopped_, event)) return GDK_EVENT_STOP;
    if (putBack_ && event == putBack_.get()) {
        putBack_.reset();
        const gboolean result = give(event);
        putBackNext();
        keepDeadline(true);
        return result;
    }
    if (tab_ && event == tab_->event.get()) {
        // Handed back, after every key before it.
        keysTaken_ = std::max(keysTaken_, tab_->number);
        forgetTab();
        const gboolean result = focusInView() ? GDK_EVENT_PROPAGATE : GDK_EVENT_STOP;
        putBackNext();
        return result;
    }
    if (holding()) {
        waiting_.push_back(hold(event));
        keepDeadline(false);
        return GDK_EVENT_STOP;
    }
    return give(event);
}

// A key whose turn it is; any keys that wait came after it.
gboolean WebKitView::WindowKeys::give(GdkEvent* event) {
    if (!focusInView()) return GDK_EVENT_PROPAGATE;
    const bool tab = isTabPress(event);
    if (tab && tab_ && !engineSlow_) {
        waiting_.push_front(hold(event));
        keepDeadline(false);
        return GDK_EVENT_STOP;
    }
    // Keys the engine hands back are counted again: the count may run ahead of the engine, never
    // behind it.
    ++keysGiven_;
    askSoon();
    if (!tab) return GDK_EVENT_PROPAGATE;
    forgetTab();
    tab_.emplace();
    tab_->event = hold(event);
    tab_->number = keysGiven_;
    if (!engineSlow_) {
        tab_->waitTimer = clock_->scheduleTimer(
            clock_->now() + longestWait, [keys = weak_from_this(), number = keysGiven_] {
                engineThread().post([keys, number] {
                    if (auto alive = keys.lock()) alive->waitedTooLong(number);
                });
            });
    }
    return GDK_EVENT_PROPAGATE;
}

GtkWidget* WebKitView::WindowKeys::window() const {
    return controller_ != nullptr ? gtk_event_controller_get_widget(controller_) : nullptr;
}

bool WebKitView::WindowKeys::focusInView() const {
    GtkWidget* window = this->window();
    if (window == nullptr) return false;
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    GtkWidget* view = GTK_WIDGET(engine_);
    return focus != nullptr && (focus == view || gtk_widget_is_ancestor(focus, view));
}

// A key put on the display's queue now would go to another window: GTK hands the keys of every
// window of a group to the modal window shown in it (a sheet, the engine's file chooser).
bool WebKitView::WindowKeys::grabbedElsewhere() const {
    GtkWidget* window = this->window();
    if (window == nullptr || !GTK_IS_WINDOW(window)) return false;
    GtkWindowGroup* group = gtk_window_get_group(GTK_WINDOW(window));
    GListModel* toplevels = gtk_window_get_toplevels();
    bool grabbed = false;
    for (guint i = 0; !grabbed && i < g_list_model_get_n_items(toplevels); ++i) {
        GObjectPtr<GtkWindow> other(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
        grabbed = GTK_WIDGET(other.get()) != window && gtk_window_get_modal(other.get()) &&
                  gtk_widget_get_visible(GTK_WIDGET(other.get())) && gtk_window_get_group(other.get()) == group;
    }
    return grabbed;
}

void WebKitView::WindowKeys::putBackNext() {
    if (putBack_ || waiting_.empty()) return;
    if (grabbedElsewhere()) {
        endHold();
        return;
    }
    if (tab_ && !engineSlow_ && isTabPress(waiting_.front().get()) && focusInView()) return;
    putBack_ = std::move(waiting_.front());
    waiting_.pop_front();
    gdk_display_put_event(gdk_event_get_display(putBack_.get()), putBack_.get());
    keepDeadline(true);
}

// After any change of what is held: the hold's time starts with its first key and again whenever
// a held key moves on, and ends with the hold.
void WebKitView::WindowKeys::keepDeadline(bool moved) {
    if (moved || !holding()) cancelDeadline();
    if (!holding() || holdTimer_) return;
    const std::uint64_t generation = ++holdGeneration_;
    holdTimer_ = clock_->scheduleTimer(clock_->now() + longestWait, [keys = weak_from_this(), generation] {
        engineThread().post([keys, generation] {
            if (auto alive = keys.lock()) alive->holdExpired(generation);
        });
    });
}

void WebKitView::WindowKeys::cancelDeadline() {
    if (holdTimer_) clock_->cancelTimer(*holdTimer_);
    holdTimer_.reset();
}

void WebKitView::WindowKeys::holdExpired(std::uint64_t generation) {
    if (generation != holdGeneration_ || !holdTimer_) return;
    holdTimer_.reset();
    endHold();
}

void WebKitView::WindowKeys::endHold() {
    cancelDeadline();
    // A key put back that still comes is taken as any other.
    putBack_.reset();
    engineSlow_ = true;
    std::deque<HeldEvent> held = std::exchange(waiting_, {});
    if (grabbedElsewhere()) return;
    for (const auto& event : held) gdk_display_put_event(gdk_event_get_display(event.get()), event.get());
}

// The key put back and the Tab in the engine, which may still reach the window, are stopped when
// they do.
void WebKitView::WindowKeys::stopWhenTheyCome() {
    if (putBack_) stopped_.push_back(std::move(putBack_));
    if (tab_) stopped_.push_back(std::move(tab_->event));
    forgetTab();
}

void WebKitView::WindowKeys::pageEnded() {
    cancelDeadline();
    // An engine without its page hands every key back to GTK, which would take a held Tab on to
    // the window's next widget and type the keys after it there.
    waiting_.clear();
    stopWhenTheyCome();
    // A few at the most, from the last ends of pages: older ones have long come or never will.
    constexpr std::size_t kept = 8;
    if (stopped_.size() > kept) stopped_.erase(stopped_.begin(), stopped_.end() - kept);
    // The next page's process starts with no key of the last.
    keysTaken_ = keysGiven_;
    engineSlow_ = false;
}

void WebKitView::WindowKeys::askSoon() {
    if (askSource_ != 0) return;
    // Once the key being dispatched has reached the engine.
    askSource_ = g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer self) -> gboolean {
            auto* keys = static_cast<WindowKeys*>(self);
            keys->askSource_ = 0;
            keys->ask();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void WebKitView::WindowKeys::ask() {
    if (asking_ || keysTaken_ >= keysGiven_) return;
    asking_ = true;
    webkit_web_view_can_execute_editing_command(
        engine_, WEBKIT_EDITING_COMMAND_COPY, nullptr,
        [](GObject* engine, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Question> question(static_cast<Question*>(data));
            webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(engine), result, nullptr);
            if (auto keys = question->keys.lock()) keys->answered(question->given);
        },
        new Question{weak_from_this(), keysGiven_});
}

void WebKitView::WindowKeys::answered(std::uint64_t given) {
    asking_ = false;
    engineSlow_ = false;
    if (keysTaken_ < given) ++keysTaken_;
    ask();
    if (!tab_ || keysTaken_ < tab_->number || usedSource_ != 0) return;
    usedSource_ = g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer self) -> gboolean {
            auto* keys = static_cast<WindowKeys*>(self);
            keys->usedSource_ = 0;
            keys->tabUsed();
            return G_SOURCE_REMOVE;
        },
        this, nullptr);
}

void WebKitView::WindowKeys::tabUsed() {
    if (!tab_ || keysTaken_ < tab_->number) return;
    forgetTab();
    putBackNext();
}

void WebKitView::WindowKeys::waitedTooLong(std::uint64_t tab) {
    if (!tab_ || tab_->number != tab) return;
    tab_->waitTimer.reset();
    engineSlow_ = true;
    putBackNext();
}

void WebKitView::WindowKeys::forgetTab() {
    if (tab_ && tab_->waitTimer) clock_->cancelTimer(*tab_->waitTimer);
    tab_.reset();
}

void WebKitView::rootChanged(GObject*, GParamSpec*, gpointer self) {
    auto* view = static_cast<WebKitView*>(self);
    view->windowKeys_.reset();
    GtkRoot* root = gtk_widget_get_root(GTK_WIDGET(view->view_.get()));
    if (root == nullptr) return;
    view->windowKeys_ = std::make_shared<WindowKeys>(view->view_.get(), GTK_WIDGET(root));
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
