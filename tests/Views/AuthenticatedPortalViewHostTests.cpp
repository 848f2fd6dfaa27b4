/*
 * Puts an AuthenticatedPortalView under a small root view and checks how its web view and
 * coordinator are kept, replaced and released as the observed store changes. Each test sets the
 * store's session, renders the root through the harness and then pumps, and the portal's reports
 * come back through a callback into a shared list of strings. The portal is keyed by its session's
 * id, so a redraw with the same session keeps everything while another session replaces it.
 * Reports are put off to a later turn, which is why the list is checked both before and after the
 * first pump where a failure is expected.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Platform/Runtime/ObservableObject.h"
#include "Platform/Runtime/Published.h"
#include "Platform/UI/View.h"
#include "Platform/WebView/WebViewModule.h"
#include "Support/FakeWebView.h"
#include "Support/HistoryTestEnvironment.h"
#include "Support/ViewHarness.h"
#include "Views/AuthenticatedPortalView.h"

namespace vorli::test {
namespace {

using namespace platform::ui;

// What the root screen will hold: the current portal session, and a value that redraws it.
class PortalStore : public platform::runtime::ObservableObject {
public:
    // Empty until a test sets it; body draws the portal just while it holds a value.
    platform::runtime::Published<std::optional<AuthPortalSession>> session{*this, std::nullopt};
    // Drawn as text, so finding "revision 1" proves that a redraw took place before the checks
    // that depend on it.
    platform::runtime::Published<int> revision{*this, 0};
};

struct PortalRoot {
    std::shared_ptr<PortalStore> store;
    // The root is handed to the harness as a temporary, so the list is shared by pointer for the
    // test to read it afterwards.
    std::shared_ptr<std::vector<std::string>> failures;
    // As the root screen's error state does, a report redraws the screen.
    bool redrawsOnFailure = false;
    Node body(ViewContext& context) const {
        // Ties the body to the store; without this, changing session or revision would not redraw
        // the screen at the next pump.
        context.observe(*store);
        const auto& session = *store->session;
        return ZStack({
            Text("revision " + std::to_string(*store->revision)),
            when(session.has_value(), [&] {
                // Copied to a local so that the callback shares ownership of the list and the
                // store and does not depend on this root object, since a report arrives after body
                // has returned.
                auto failures = this->failures;
                // The id set below makes the session part of the view's identity: two sessions
                // with equal account and device still count as different portals.
                return view(AuthenticatedPortalView(*session, [] {},
                                                    [failures, store = store, redraws = redrawsOnFailure](
                                                        const std::string& text) {
                                                        failures->push_back(text);
                                                        // The first report takes the revision from 0 to 1. A
                                                        // portal that reported afresh on each redraw would
                                                        // show up as further entries in the list.
                                                        if (redraws) store->revision = *store->revision + 1;
                                                    }))
                    .id(session->id().uuidString());
            }),
        });
    }
};

class PortalHostTest : public HistoryTest {
protected:
    // The receipt comes from a controller for the same account and device as the session, so the
    // binding check succeeds. That controller is a temporary and is gone before the session is
    // built. Two calls give equal contents but different ids.
    AuthPortalSession session() {
        auto receipt = NativeHistoryController("user-42", "device-1").bindingReceipt();
        return AuthPortalSession(*platform::url::Url::parse("https://portal.vorli.test/"), "device-1", {}, "user-42",
                                 receipt);
    }

    // Declared ahead of the harness, so it is destroyed after it and after whatever the harness
    // still holds.
    InstalledFakeWebViewBackend backend;
    ViewHarness harness;
    std::shared_ptr<PortalStore> store = std::make_shared<PortalStore>();
    std::shared_ptr<std::vector<std::string>> failures = std::make_shared<std::vector<std::string>>();
};

TEST_F(PortalHostTest, KeepsItsWebViewAcrossRedrawsAndMakesANewOneForANewSession) {
    store->session = session();
    harness.render(view(PortalRoot{store, failures}));
    harness.pump();

    auto portal = harness.find(byId("vorliAuthenticatedPortal"));
    ASSERT_TRUE(portal.isPresent());
    EXPECT_EQ(portal.kind(), NodeKind::nativeHost);
    // These raw pointers serve as identities, compared again after the redraw.
    auto* webView = portal.nativeWidget<FakeWebView>();
    auto* coordinator = portal.coordinator<AuthenticatedPortalView>();
    ASSERT_NE(webView, nullptr);
    ASSERT_NE(coordinator, nullptr);
    EXPECT_TRUE(coordinator->historyBindingValid());
    EXPECT_EQ(webView->accessibilityIdentifier(), "vorliAuthenticatedPortal");
    EXPECT_EQ(webView->events(), std::vector<std::string>{"load https://portal.vorli.test/"});

    // A redraw with the same session keeps web view and coordinator, and loads nothing again.
    store->revision = 1;
    harness.pump();
    ASSERT_TRUE(harness.find(byText("revision 1")).isPresent());
    EXPECT_EQ(portal.nativeWidget<FakeWebView>(), webView);
    EXPECT_EQ(portal.coordinator<AuthenticatedPortalView>(), coordinator);
    EXPECT_EQ(webView->events().size(), 1u);
    EXPECT_EQ(backend->webViews().size(), 1u);

    // A new session: the old portal is torn down before the new one is made.
    auto oldView = backend->lastWebView();
    auto oldCoordinator = std::static_pointer_cast<AuthenticatedPortalView::Coordinator>(
        portal.element()->nativeCoordinator());
    // The old view and coordinator are still held here, so their state after teardown can be read
    // and the new web view cannot reuse the old address.
    store->session = session();
    harness.pump();
    EXPECT_FALSE(oldCoordinator->active());
    EXPECT_EQ(oldView->events(), (std::vector<std::string>{"load https://portal.vorli.test/", "stop"}));
    EXPECT_TRUE(oldView->configuration().userContentController->handlerNames().empty());
    ASSERT_EQ(backend->webViews().size(), 2u);
    auto replacement = harness.find(byId("vorliAuthenticatedPortal"));
    ASSERT_NE(replacement.nativeWidget<FakeWebView>(), nullptr);
    EXPECT_NE(replacement.nativeWidget<FakeWebView>(), oldView.get());
    EXPECT_TRUE(replacement.coordinator<AuthenticatedPortalView>()->active());

    // No session: the portal goes, and the layer lets go of its coordinator.
    std::weak_ptr<AuthenticatedPortalView::Coordinator> last = std::static_pointer_cast<AuthenticatedPortalView::Coordinator>(
        replacement.element()->nativeCoordinator());
    // The weak pointer owns nothing, so its expiry below shows that no other owner of the
    // coordinator is left.
    store->session = std::nullopt;
    harness.pump();
    EXPECT_FALSE(harness.find(byId("vorliAuthenticatedPortal")).isPresent());
    EXPECT_TRUE(last.expired());
    EXPECT_TRUE(failures->empty());
}

TEST_F(PortalHostTest, RefusedSessionStillShowsTheEmptyWebViewAndReportsOnALaterTurn) {
    auto refused = session();
    // The missing receipt alone is enough for the binding check to refuse the session.
    refused.historyBinding.reset();
    store->session = refused;
    harness.render(view(PortalRoot{store, failures}));
    // The portal is already built, but reporting now could change the store in the middle of a
    // draw, as redrawsOnFailure does.
    EXPECT_TRUE(failures->empty());
    harness.pump();
    EXPECT_EQ(*failures, std::vector<std::string>{"原生加密历史未能安全绑定当前账号，已拒绝加载私有页面。"});
    auto portal = harness.find(byId("vorliAuthenticatedPortal"));
    ASSERT_NE(portal.nativeWidget<FakeWebView>(), nullptr);
    EXPECT_TRUE(portal.nativeWidget<FakeWebView>()->events().empty());
}

TEST_F(PortalHostTest, AnEngineThatCannotBeLoadedLeavesTheHostEmptyAndSaysSoOnceOnALaterTurn) {
    // Takes the place of the fixture's fake backend. It has to be installed before the render that
    // makes the portal.
    platform::webview::install(std::make_shared<platform::webview::WebKitModuleBackend>(
        platform::webview::WebKitBackendOptions{}, "/nonexistent/VORLIiOS.webkit.so"));
    store->session = session();
    harness.render(view(PortalRoot{store, failures, true}));
    EXPECT_TRUE(failures->empty());
    harness.pump();
    // The first pump delivers the report; the second gives the redraw it caused, or a repeated
    // report, a turn in which to show.
    harness.pump();
    EXPECT_EQ(*failures, std::vector<std::string>{"VORLI页面无法显示：本机的网页组件未能加载，请重新安装应用。"});
    ASSERT_TRUE(harness.find(byText("revision 1")).isPresent());
    auto portal = harness.find(byId("vorliAuthenticatedPortal"));
    ASSERT_TRUE(portal.isPresent());
    // A web view without an engine, which shows nothing and loads nothing: the redraw keeps it and
    // its coordinator, and neither checks the binding nor reports again.
    auto* webView = portal.element()->nativeWidget();
    ASSERT_NE(webView, nullptr);
    EXPECT_EQ(webView->gtkWidget(), nullptr);
    auto* coordinator = portal.coordinator<AuthenticatedPortalView>();
    ASSERT_NE(coordinator, nullptr);
    EXPECT_TRUE(coordinator->historyBindingValid());
    // One more redraw, this time from outside the callback.
    store->revision = 5;
    harness.pump();
    EXPECT_EQ(portal.element()->nativeWidget(), webView);
    EXPECT_EQ(portal.coordinator<AuthenticatedPortalView>(), coordinator);
    EXPECT_EQ(failures->size(), 1u);
    // It goes as any portal goes.
    std::weak_ptr<AuthenticatedPortalView::Coordinator> last =
        std::static_pointer_cast<AuthenticatedPortalView::Coordinator>(portal.element()->nativeCoordinator());
    store->session = std::nullopt;
    harness.pump();
    EXPECT_FALSE(harness.find(byId("vorliAuthenticatedPortal")).isPresent());
    EXPECT_TRUE(last.expired());
    EXPECT_EQ(failures->size(), 1u);
}

}  // namespace
}  // namespace vorli::test
