#pragma once

#include <webkit/webkit.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/WebView/GObjectPtr.h"
#include "Platform/WebView/WebKitDataStore.h"
#include "Platform/WebView/WebView.h"

namespace vorli::platform::webview {

class WindowKeys;

// What WebKitBackend::prepare() starts for the next web view: its store (an ephemeral network
// session) and web context, and a hidden view of both that has started the context's web process
// with an empty page. Until a web view takes it over it belongs to no page of the app's.
struct WebKitBackend::PreparedEngine {
    PreparedEngine(const std::vector<TrustedCertificate>& trustedCertificates,
                   std::vector<UserContentController::HandlerName> handlers);
    ~PreparedEngine();
    PreparedEngine(const PreparedEngine&) = delete;
    PreparedEngine& operator=(const PreparedEngine&) = delete;

    // The page handlers the web process was started for.
    std::vector<UserContentController::HandlerName> handlers;
    std::shared_ptr<WebKitDataStore> store;
    // Once makeNonPersistentDataStore() has handed the store out.
    bool storeMade = false;
    GObjectPtr<WebKitWebContext> context;
    GObjectPtr<WebKitUserContentManager> contentManager;
    GObjectPtr<WebKitWebView> starter;
    GVariant* extensionData = nullptr;
};

// A WebKitWebView in a web context of its own. Signal handlers reach this object through the
// pointer they were connected with; the destructor disconnects them all.
class WebKitView : public WebView {
public:
    // With `prepared`, whose store is `dataStore`, the view is made in its context and takes over
    // its web process.
    WebKitView(WebViewConfiguration configuration, WebKitDataStore& dataStore,
               std::unique_ptr<WebKitBackend::PreparedEngine> prepared = nullptr);
    ~WebKitView() override;

    void load(const UrlRequest& request) override;
    void stopLoading() override;
    GtkWidget* gtkWidget() const override { return GTK_WIDGET(view_.get()); }

    // The engine's own view, for tests that act as the engine.
    WebKitWebView* engineView() const { return view_.get(); }

    struct LoadTimeout;

protected:
    void applyBackForwardNavigationGestures(bool allows) override;
    void applyAccessibilityIdentifier(const std::string& identifier) override;

private:
    static void initializeExtensions(WebKitWebContext* context, gpointer self);
    static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer self);
    static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer self);
    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent event, gchar* uri, GError* error, gpointer self);
    static void webProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static gboolean userMessageReceived(WebKitWebView*, WebKitUserMessage* message, gpointer self);
    static void backForwardListChanged(WebKitBackForwardList* list, WebKitBackForwardListItem*, gpointer, gpointer self);
    static void rootChanged(GObject*, GParamSpec*, gpointer self);
    void forgetLeaving();

    // The main frame now shows the page at `url`, which the engine's decision did not name a
    // frame for.
    void mainFrameCommittedAboutPage(const std::string& url);
    // Takes the main frame back to the last page it showed other than an about: page.
    void returnToShownPage();
    void rememberShownPage();

    void armTimeout(double seconds);
    void disarmTimeout();
    void timeoutFired(std::uint64_t generation);

    GObjectPtr<WebKitWebContext> context_;
    GObjectPtr<WebKitUserContentManager> contentManager_;
    GObjectPtr<WebKitWebView> view_;
    GVariant* extensionData_ = nullptr;  // a(sb), kept for every new web process
    // The prepared engine's hidden view, which holds the web process until this view's first
    // page has committed in it.
    GObjectPtr<WebKitWebView> starter_;

    // The time-out of the load this view started, if it is still provisional.
    std::shared_ptr<LoadTimeout> timeout_;
    std::uint64_t timeoutGeneration_ = 0;
    // Set while stopping a load that ran out of time, so that its cancellation reports the
    // time-out instead.
    bool stoppingForTimeout_ = false;

    // The last about: navigation the delegate was asked about (as a sub-frame's, the only frame
    // an about: page is taken for when the engine asks).
    std::optional<NavigationAction> aboutAction_;
    // The main frame's last page that was not an about: page: its history entry and URL.
    GObjectPtr<WebKitBackForwardListItem> shownItem_;
    std::string shownUrl_;
    // How often the view has taken the shown page back from an about: page. One shown page lasts
    // from the commit of a page that the view did not go back to itself (a load of the host's, a
    // link of the user's, a navigation of the page's) to the next such commit: every return in
    // between is to that one page. A page that leaves for an about: page whenever it is shown
    // (from its load event, say) would otherwise be taken back and loaded again for ever; after
    // the last return allowed, the view stays on the about: page and reports a failed load.
    static constexpr int maximumReturnsToShownPage = 3;
    int returnsToShownPage_ = 0;
    // Set from a return to the shown page until the next commit, which is that page again.
    bool returningToShownPage_ = false;
    // The keys of the window the view is in, while it is in one.
    std::shared_ptr<WindowKeys> windowKeys_;
    // Until the view taken out of its window lets its window's input go.
    guint leavingSource_ = 0;
    // Decision handlers may answer after this view has gone.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace vorli::platform::webview
