#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Authentication/AuthPortalSession.h"
#include "History/NativeHistoryController.h"
#include "Platform/Runtime/SerialQueue.h"
#include "Platform/UI/View.h"
#include "Platform/WebView/WebView.h"

namespace vorli {

// The web portal of one signed-in session. It shows the portal only when the account's
// encrypted history opens on this device with the receipt the session carries; it gives the
// page the session's cookies, the device id and the history bridge, keeps the page on the
// portal's origin and reports failures as ready-made texts.
//
// A screen whose body is a native host of its web view: the host keeps coordinator and web view
// for as long as the view's identity holds, so the root screen gives it the session's id
// (`view(AuthenticatedPortalView(...)).id(...)`) and a new session gets a new web view.
class AuthenticatedPortalView {
public:
    using LogoutCallback = std::function<void()>;
    using FailureCallback = std::function<void(const std::string&)>;

    static constexpr const char* accessibilityIdentifier = "vorliAuthenticatedPortal";
    static constexpr const char* bindingRefusedText = "原生加密历史未能安全绑定当前账号，已拒绝加载私有页面。";
    static constexpr const char* loadFailedText = "VORLI页面加载失败，请检查 HTTPS 服务配置和网络后重新登录。";
    static constexpr const char* contentProcessEndedText = "VORLI页面已中断，请重新登录后继续。";
    // The web engine's module of this installation cannot be loaded: no portal can be shown.
    static constexpr const char* engineUnavailableText = "VORLI页面无法显示：本机的网页组件未能加载，请重新安装应用。";
    static constexpr const char* sessionHandlerName = "vorliSession";
    static constexpr const char* historyHandlerName = "vorliHistory";
    static constexpr const char* historyQueueLabel = "plenko.vorli.ios.native-history";
    static constexpr const char* historyRejectedText = "Native request rejected";

    AuthenticatedPortalView(AuthPortalSession session, LogoutCallback onLogout, FailureCallback onFailure);

    // Starts the web engine's slow parts for the next portal ahead (WebViewBackend::prepare), for
    // a portal that may follow soon; releasePreparedEngine() lets go of them when none will.
    static void prepareEngine();
    static void releasePreparedEngine();

    const AuthPortalSession& session() const { return session_; }
    const LogoutCallback& onLogout() const { return onLogout_; }
    const FailureCallback& onFailure() const { return onFailure_; }

    class Coordinator;
    using Widget = platform::webview::WebView;

    platform::ui::Node body(platform::ui::ViewContext& context) const;

    // The native host's steps, all on the main thread: the coordinator first (which opens the
    // history), then the web view once; teardown when the host drops the view.
    std::shared_ptr<Coordinator> makeCoordinator() const;
    std::shared_ptr<Widget> makeWidget(platform::ui::NativeHostContext<Coordinator>& context) const;
    // A changed value never reconfigures the web view: a new session comes as a new identity.
    void updateWidget(Widget&, platform::ui::NativeHostContext<Coordinator>&) const {}
    static void dismantleWidget(Widget& webView, Coordinator& coordinator);

private:
    AuthPortalSession session_;
    LogoutCallback onLogout_;
    FailureCallback onFailure_;
};

class AuthenticatedPortalView::Coordinator final : public platform::webview::NavigationDelegate,
                                                   public platform::webview::UIDelegate,
                                                   public platform::webview::ScriptMessageHandler,
                                                   public platform::webview::ScriptMessageHandlerWithReply,
                                                   public std::enable_shared_from_this<Coordinator> {
public:
    // Opens the account's history on the calling (main) thread and keeps it only when its
    // receipt equals the session's; no failure is reported from here.
    Coordinator(AuthPortalSession session, LogoutCallback onLogout, FailureCallback onFailure);

    bool active() const { return active_; }
    bool historyBindingValid() const { return historyBindingValid_; }
    const std::shared_ptr<NativeHistoryController>& history() const { return history_; }
    platform::runtime::SerialQueue& historyQueue() { return historyQueue_; }
    const AuthPortalSession& session() const { return session_; }

    void decidePolicy(platform::webview::WebView& webView, const platform::webview::NavigationAction& action,
                      platform::webview::DecisionHandler decisionHandler) override;
    void didFailProvisionalNavigation(platform::webview::WebView& webView,
                                      const platform::webview::WebViewError& error) override;
    void webContentProcessDidTerminate(platform::webview::WebView& webView) override;
    void webViewRequestsNewWindow(platform::webview::WebView& webView,
                                  const platform::webview::NavigationAction& action) override;
    // "vorliSession": the page's logout request.
    void didReceive(platform::webview::UserContentController& controller,
                    const platform::webview::ScriptMessage& message) override;
    // "vorliHistory": the page's history calls, run on the history queue and answered from it.
    void didReceive(platform::webview::UserContentController& controller,
                    const platform::webview::ScriptMessage& message,
                    platform::webview::ReplyHandler replyHandler) override;

private:
    friend class AuthenticatedPortalView;

    // Scheme https (in any case), the portal's host exactly as written and its port (443 when
    // unnamed, on either side).
    bool isSameOrigin(const std::string& url) const;
    // The frame of a message is the portal's own main frame.
    bool isPortalMainFrame(const platform::webview::FrameInfo& frame) const;

    bool active_ = true;
    AuthPortalSession session_;
    LogoutCallback onLogout_;
    FailureCallback onFailure_;
    std::shared_ptr<NativeHistoryController> history_;
    bool historyBindingValid_ = false;
    platform::runtime::SerialQueue historyQueue_;
};

}  // namespace vorli
