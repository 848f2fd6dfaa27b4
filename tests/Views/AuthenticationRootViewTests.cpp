/*
 * Drives the root screen through the states its store can reach and checks which layers are drawn,
 * which layer takes touches and what happens to the portal's web view. A test mounts the screen in
 * the harness, then plays the sign-in service by answering one waiting operation at a time, with a
 * pump after each answer so the store moves on and the tree redraws. Signing in takes the answers
 * in a fixed order: configuration, refresh, bind, webSession, then the cookie writes of the new
 * web view. Failures, logouts and scene phases are fed in the same way, through the portal's
 * callback, its web view or the harness. The table of states checks the layers for each reachable
 * state, and the later tests follow the badge, the error screen, the hooks and the portal's
 * identity across changes.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <typeindex>
#include <vector>

#include "Authentication/KeychainCredentialStore.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Platform/UI/View.h"
#include "Platform/Url/Url.h"
#include "Platform/WebView/WebViewTypes.h"
#include "Stores/AuthenticationStore.h"
#include "Stores/AuthenticationStoreTestSupport.h"
#include "Support/FakeAlipayAuthorizer.h"
#include "Support/FakeAuthService.h"
#include "Support/FakeWebView.h"
#include "Support/TemporaryApplicationSupport.h"
#include "Support/ViewHarness.h"
#include "Views/AuthenticatedPortalView.h"
#include "Views/AuthenticationRootView.h"
#include "Views/LoginView.h"

// The root screen against the real sign-in store, with the fake sign-in service, the fake
// payment SDK bridge, the real history on a temporary root and the fake web view under the
// portal.
namespace vorli::test {
namespace {

namespace ui = platform::ui;
using ui::NodeKind;
using ui::ScenePhase;
using State = AuthenticationStore::State;

constexpr const char* kPortalIdentifier = "vorliAuthenticatedPortal";
constexpr const char* kReturnURL = "vorlialipayauth://safepay/?result=granted";

// What a layer of the root screen is, by what it draws.
std::string layerName(const ui::Element& layer) {
    // Components are told apart by their dynamic type, built-in nodes by their kind. A vertical
    // stack counts as the badge because the badge sits in a column with a spacer, so another
    // vertical stack placed directly in the z-stack would be reported as a badge too.
    switch (layer.kind()) {
        case NodeKind::component: {
            const auto type = layer.data().component->type();
            if (type == std::type_index(typeid(AuthenticatedPortalView))) return "portal";
            if (type == std::type_index(typeid(LoginView))) return "sign-in form";
            return "view";
        }
        case NodeKind::progressView: return "progress screen";
        case NodeKind::contentUnavailable: return "error screen";
        case NodeKind::vstack: return "badge";
        default: return ui::nodeKindName(layer.kind());
    }
}

// What the screen shows, bottom to top: every layer that draws something, "(invisible)" when
// it is there at opacity 0.
std::vector<std::string> shownLayers(const Found& stack) {
    // A missing z-stack gives a marker instead of an empty list. A row that expects no layers at
    // all would otherwise pass when the screen drew no stack.
    std::vector<std::string> shown;
    if (!stack.isPresent()) return {"<no z-stack>"};
    for (const auto& layer : stack.element()->children()) {
        // A branch of the screen that draws nothing may still leave an empty node among the
        // children; it is no layer.
        if (layer->kind() == NodeKind::empty) continue;
        shown.push_back(layerName(*layer) + (layer->effectiveOpacity() > 0 ? "" : " (invisible)"));
    }
    return shown;
}

// Asks the stack which layer a touch lands on, which can differ from the topmost one drawn: the
// badge lies over the portal, yet the answer there is "portal".
std::string layerTakingTouches(const Found& stack) {
    auto layer = stack.layerTakingTouches();
    return layer.isPresent() ? layerName(*layer.element()) : "nothing";
}

// The portal view value that the root screen handed to the portal's host element.
const AuthenticatedPortalView* portalViewOf(const Found& portal) {
    // Null both when the portal is absent and when its element is hosted by another kind of
    // adapter, so callers check the pointer before using the callbacks. The view belongs to the
    // element; the pointer is borrowed.
    if (!portal.isPresent()) return nullptr;
    auto* host = dynamic_cast<const ui::NativeHostAdapter<AuthenticatedPortalView>*>(portal.element()->nativeHost());
    return host ? &host->view() : nullptr;
}

// Public: the rows of the state table drive it from outside.
class AuthenticationRootViewTest : public SignInStoreFixture {
public:
    // Makes the store but mounts nothing, so a test can still save a credential before the first
    // restore looks for one.
    void SetUp() override { makeStore(); }

    // The screen was handed the store as an environment object, so the tree is unmounted before
    // the store is released.
    void TearDown() override {
        harness.unmount();
        releaseStore();
    }

    // The root screen as the app shows it, its task hook run.
    void show() {
        // Rendering alone does not run the task hook; the pump does, and with it the first
        // restore. The restore then stops at the configuration request until a test answers it.
        harness.render(ui::view(AuthenticationRootView()).environmentObject(store));
        harness.pump();
    }

    // Answers a waiting operation and pumps, so what follows from the answer, the next request or
    // a redraw, has happened by the time this returns. The overload without a value is for
    // operations such as bind and logout that carry no result.
    template <typename T>
    void reply(const std::string& operation, T value) {
        service->reply(operation, std::move(value));
        harness.pump();
    }
    void reply(const std::string& operation) {
        service->reply(operation);
        harness.pump();
    }

    // Starts the operation on the harness's executor and pumps once, without waiting for its end.
    // A restore started here is still waiting for the service afterwards, and the caller goes on
    // with reply("configuration", ...).
    void run(platform::runtime::Task<void> operation) {
        platform::runtime::spawn(harness.executor(), std::move(operation));
        harness.pump();
    }

    // Answers a refresh into a new session: binding, then the portal's web session; the new
    // portal then gets its cookies set, as the engine would, and loads.
    void acceptNewSession(double expiresIn = 3600) {
        // The order is fixed, as each answer lets the store ask for the next thing. The default of
        // 3600 seconds matches the step by which expireSession moves the clock.
        reply("refresh", envelope("user-1", expiresIn));
        reply("bind");
        reply("webSession", webSession(deviceId));
        // Looked up after the webSession answer, because the portal and its web view exist once
        // the store holds a portal session.
        auto* shown = webView();
        ASSERT_NE(shown, nullptr);
        while (shown->dataStore().cookies.completeNext()) harness.pump();
        // Comparing the whole list also shows that the portal was loaded once and that nothing
        // else happened to the web view. A fatal assertion leaves just this helper, so callers
        // wrap it in ASSERT_NO_FATAL_FAILURE to stop as well.
        ASSERT_EQ(shown->events(), std::vector<std::string>{"load https://auth.vorli.test/portal"});
    }

    // Shows the screen with a stored credential: the first restore signs in.
    void showSignedIn() {
        // Has to come before show(): the first pump starts the restore, and with no stored
        // credential the configuration answer ends in the signed-out state, as a row of the table
        // shows.
        credentials->saveRefreshCredential({"refresh-0", deviceId});
        show();
        reply("configuration", developmentConfiguration());
        ASSERT_NO_FATAL_FAILURE(acceptNewSession());
        ASSERT_TRUE(store->state().isAuthenticated());
        ASSERT_TRUE(portal().isPresent());
    }

    // From a signed-in screen: the session's expiry runs validation, which refreshes with the
    // portal session kept; the refresh waits for the service.
    void expireSession() {
        // Needs a session accepted with the default lifetime: 3600 seconds after sign-in the
        // expiry is due. The list of waiting operations is compared whole, so a second request
        // running beside the refresh would fail here.
        harness.advance(3600);
        ASSERT_EQ(store->state().kind(), State::Kind::checking);
        ASSERT_EQ(service->waitingOperations(), std::vector<std::string>{"refresh"});
    }
    // Unlike acceptNewSession there is no webSession answer, since this refresh keeps the portal
    // session and needs just the binding again. The new lifetime is 7200 seconds.
    void finishValidationRefresh() {
        reply("refresh", envelope("user-1", 7200));
        reply("bind");
        ASSERT_TRUE(store->state().isAuthenticated());
    }

    Found stack() const { return harness.find(byKind(NodeKind::zstack)); }
    Found portal() const { return harness.find(byId(kPortalIdentifier)); }
    Found badge() const { return harness.find(byId(AuthenticationRootView::badgeIdentifier)); }
    Found errorScreen() const { return harness.find(byKind(NodeKind::contentUnavailable)); }
    // This pointer and the web view's are borrowed from the portal's element. Tests that look at
    // either object after the portal may be gone hold a shared or weak pointer instead.
    AuthenticatedPortalView::Coordinator* coordinator() const { return portal().coordinator<AuthenticatedPortalView>(); }
    FakeWebView* webView() const { return portal().nativeWidget<FakeWebView>(); }

    // As the portal reports a failure: through the callback the root screen gave it.
    void portalReports(const std::string& text) {
        // Takes the callback from the view value now on screen, so the report travels the same way
        // as one from the portal itself. The pump then redraws with the new text.
        const auto* view = portalViewOf(portal());
        ASSERT_NE(view, nullptr);
        view->onFailure()(text);
        harness.pump();
    }

    ViewHarness harness{kStoreTestStart};
    InstalledFakeWebViewBackend backend;

protected:
    // The base fixture's pump goes to the harness, so work it sets off runs on the same executor
    // as the screen.
    void pump() override { harness.pump(); }
};

// ---- What is visible, by state -------------------------------------------------------------

// One row of the table: how the real store gets there, and what the screen then shows.
struct ReachableRow {
    const char* name;
    // Runs with the store made and nothing mounted yet, so each row has to show the screen itself.
    std::function<void(AuthenticationRootViewTest&)> reach;
    State::Kind state;
    // Kept apart from the state because the two vary separately: checking and signed out each
    // occur with and without a portal session.
    bool portalSession;
    // Bottom to top, in the wording of shownLayers.
    std::vector<std::string> shown;
    std::string takesTouches;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in messages instead
// of the bytes of the struct.
void PrintTo(const ReachableRow& row, std::ostream* out) { *out << row.name; }

// The fixture has its own base, so the parameter comes in through WithParamInterface rather than
// TestWithParam.
class AuthenticationRootViewStates : public AuthenticationRootViewTest,
                                     public testing::WithParamInterface<ReachableRow> {};

TEST_P(AuthenticationRootViewStates, ShowsTheLayersOfTheState) {
    const ReachableRow& row = GetParam();
    row.reach(*this);
    // A fatal assertion inside a row's helpers returns from that helper alone. Without this check
    // the test would go on to judge a screen that never reached its state.
    if (HasFatalFailure()) return;
    // The state and the portal session are preconditions and stop the test, so a wrong layer list
    // below is the screen's doing and not the store's.
    ASSERT_EQ(store->state().kind(), row.state);
    ASSERT_EQ(store->portalSession().has_value(), row.portalSession);
    EXPECT_EQ(shownLayers(stack()), row.shown);
    EXPECT_EQ(layerTakingTouches(stack()), row.takesTouches);
    // The portal is there exactly while the store holds a portal session, and can be seen and
    // reached only while signed in.
    EXPECT_EQ(portal().isPresent(), row.portalSession);
    if (row.portalSession) {
        // This is about the portal's own layer, not about what covers it. In the row with a portal
        // failure the portal still receives touches by itself, while the layer that takes them is
        // the error screen above.
        EXPECT_EQ(portal().receivesTouches(), row.state == State::Kind::authenticated);
        EXPECT_EQ(portal().isVisible(), row.state == State::Kind::authenticated);
    }
}

using T = AuthenticationRootViewTest;
// The last argument names each test after its row. GoogleTest wants such names unique and made of
// letters, digits and underscores, so a new row needs a name of that form.
INSTANTIATE_TEST_SUITE_P(
    StorePublished, AuthenticationRootViewStates,
    testing::Values(
        ReachableRow{"CheckingAtLaunch", [](T& t) { t.show(); }, State::Kind::checking, false, {"progress screen"},
                     "progress screen"},
        ReachableRow{"CheckingWhileAnExpiredSessionRefreshes",
                     [](T& t) {
                         t.showSignedIn();
                         t.expireSession();
                     },
                     State::Kind::checking, true, {"portal (invisible)", "progress screen"}, "progress screen"},
        ReachableRow{"CheckingWithAPortalFailure",
                     [](T& t) {
                         t.showSignedIn();
                         t.expireSession();
                         // The failure arrives while the refresh is still waiting. No error layer
                         // is expected, as the progress screen is what covers the portal in this
                         // state.
                         t.webView()->terminateContentProcess();
                         t.harness.pump();
                     },
                     State::Kind::checking, true, {"portal (invisible)", "progress screen"}, "progress screen"},
        ReachableRow{"SignedOutByTheFirstRestore",
                     [](T& t) {
                         t.show();
                         // No credential was saved, so the restore ends after this single answer,
                         // without a refresh.
                         t.reply("configuration", developmentConfiguration());
                     },
                     State::Kind::signedOut, false, {"sign-in form"}, "sign-in form"},
        // A payment return while an expired session refreshes: signed out, the portal session
        // still there.
        ReachableRow{"SignedOutWithAPortalSession",
                     [](T& t) {
                         t.showSignedIn();
                         t.expireSession();
                         // The pending login is saved before the return URL is handed over, for
                         // the same device as the session that is refreshing.
                         t.pending->saveAlipayLogin({"5B0C7E2A-8F3D-4C1B-9A6E-2D4F8B1C3E5A", "proof", t.deviceId,
                                                     "terms-2026-01", at(3900)});
                         t.store->handleAlipayURL(*platform::url::Url::parse(kReturnURL));
                         t.harness.pump();
                     },
                     State::Kind::signedOut, true, {"portal (invisible)", "sign-in form"}, "sign-in form"},
        ReachableRow{"SignedInWithABoundHistory", [](T& t) { t.showSignedIn(); }, State::Kind::authenticated, true,
                     {"portal", "badge"}, "portal"},
        ReachableRow{"SignedInAfterAPortalFailure",
                     [](T& t) {
                         t.showSignedIn();
                         // The error screen takes the badge's place, while the portal stays
                         // underneath.
                         t.webView()->terminateContentProcess();
                         t.harness.pump();
                     },
                     State::Kind::authenticated, true, {"portal", "error screen"}, "error screen"}),
    [](const testing::TestParamInfo<ReachableRow>& info) { return std::string(info.param.name); });

TEST_F(AuthenticationRootViewTest, ProgressScreenCoversTheWholeWindowWithItsTitle) {
    show();
    auto progress = harness.find(byKind(NodeKind::progressView));
    ASSERT_TRUE(progress.isPresent());
    EXPECT_EQ(progress.text(), "正在验证登录状态");
    const auto& layout = progress.element()->data().layout;
    // The order of the modifiers matters: the frame first grows to the whole window and the
    // background is then laid behind the grown frame. The other way round the colour would sit
    // behind the content alone.
    ASSERT_EQ(layout.size(), 2u);
    const auto* frame = std::get_if<ui::Node::FrameSpec>(&layout[0]);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(*frame, (ui::Node::FrameSpec{.maxWidth = ui::infinity, .maxHeight = ui::infinity}));
    const auto* background = std::get_if<ui::Node::BackgroundSpec>(&layout[1]);
    ASSERT_NE(background, nullptr);
    EXPECT_EQ(background->color, ui::Color::systemBackground());
    EXPECT_TRUE(background->ignoresSafeArea);
    // The title is the sole text on screen, so nothing from another layer shows through.
    EXPECT_EQ(harness.texts(), std::vector<std::string>{"正在验证登录状态"});
}

// Values the store never publishes together; the screen still has an answer for each.
TEST_F(AuthenticationRootViewTest, CombinationsTheStoreNeverPublishesStillDrawSafely) {
    // The empty argument leaves out the history receipt, which the portal insists on.
    AuthPortalSession unbound(*platform::url::Url::parse("https://auth.vorli.test/portal"), deviceId, {}, "user-1");
    struct Row {
        const char* name;
        std::optional<AuthPortalSession> session;
        std::optional<std::string> error;
        std::vector<std::string> shown;
        std::string takesTouches;
    };
    // The empty list in the second row means a z-stack with no drawn layers; a missing stack would
    // give "<no z-stack>" instead.
    const std::vector<Row> rows = {
        {"a portal session without a receipt", unbound, std::nullopt, {"portal"}, "portal"},
        {"no portal session", std::nullopt, std::nullopt, {}, "nothing"},
        {"no portal session, with a failure", std::nullopt, "VORLI页面已中断，请重新登录后继续。", {"error screen"},
         "error screen"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> failures;
        int logouts = 0;
        // The layers are built straight from a snapshot, without the store. Each row is signed in,
        // so the session and the failure text alone make the difference.
        AuthenticationRootView::Snapshot snapshot{State::authenticated(AuthUser{"user-1", "138****0000"}), row.session,
                                                  row.error};
        // The callbacks just record what they are told. The failure is not fed back into the
        // snapshot, which is why the first row shows the portal without an error screen although
        // the portal reports one.
        harness.render(AuthenticationRootView::layers(
            snapshot, {[&] { ++logouts; }, [&](const std::string& text) { failures.push_back(text); }}));
        harness.pump();
        EXPECT_EQ(shownLayers(stack()), row.shown);
        EXPECT_EQ(layerTakingTouches(stack()), row.takesTouches);
        EXPECT_FALSE(badge().isPresent());
        if (row.session) {
            // The portal itself refuses a session without a receipt and says so.
            EXPECT_EQ(failures, std::vector<std::string>{AuthenticatedPortalView::bindingRefusedText});
        }
        if (row.error) {
            ASSERT_TRUE(harness.find(byText("退出并重新登录")).tap());
            EXPECT_EQ(logouts, 1);
        }
        // The callbacks hold references to this turn's failures and logouts, so the tree has to go
        // before the two do. It also gives the next row a portal of its own.
        harness.unmount();
        harness.pump();
    }
}

// ---- The badge -----------------------------------------------------------------------------

TEST_F(AuthenticationRootViewTest, BadgeCarriesTheReceiptAndLetsTouchesThroughToThePortal) {
    showSignedIn();
    const auto& receipt = store->portalSession()->historyBinding;
    ASSERT_TRUE(receipt.has_value());

    auto shown = badge();
    ASSERT_TRUE(shown.isPresent());
    EXPECT_EQ(shown.kind(), NodeKind::label);
    EXPECT_EQ(shown.text(), "原生加密历史已绑定");
    EXPECT_EQ(shown.systemImage(), "lock.shield.fill");
    EXPECT_EQ(shown.accessibilityValue(), receipt->accessibilityValue());
    EXPECT_EQ(shown.accessibilityLabel(), "原生加密历史已绑定") << "no label of its own: the title is read";
    EXPECT_EQ(shown.font(), (ui::Font{.style = ui::TextStyle::caption, .weight = ui::FontWeight::semibold}));
    EXPECT_EQ(shown.foreground(), ui::Color::white());
    EXPECT_TRUE(shown.isAccessibilityElement());
    // The badge is drawn over the portal, so without this a touch on the capsule would not reach
    // the page.
    EXPECT_FALSE(shown.receivesTouches());
    EXPECT_EQ(layerTakingTouches(stack()), "portal");

    // Green capsule, padded 12 sideways and 8 above and below, at the top of the screen.
    const auto& layout = shown.element()->data().layout;
    // Listed from the inside out: the paddings come before the background, so the capsule is drawn
    // around the padded label and not tightly around the text.
    ASSERT_EQ(layout.size(), 3u);
    EXPECT_EQ(std::get<ui::PaddingModifier>(layout[0]), (ui::PaddingModifier{ui::horizontalEdges, 12}));
    EXPECT_EQ(std::get<ui::PaddingModifier>(layout[1]), (ui::PaddingModifier{ui::verticalEdges, 8}));
    const auto& capsule = std::get<ui::Node::BackgroundSpec>(layout[2]);
    EXPECT_EQ(capsule.color, ui::Color::green().withOpacity(0.92));
    EXPECT_EQ(capsule.shape, ui::Shape::capsule);
    auto* column = shown.element()->parent();
    ASSERT_NE(column, nullptr);
    ASSERT_EQ(column->kind(), NodeKind::vstack);
    // The spacer below the label takes up the remaining height and so keeps the badge at the top.
    // The column's own padding of 8 then sets it off from the upper edge.
    ASSERT_EQ(column->children().size(), 2u);
    EXPECT_EQ(column->children()[1]->kind(), NodeKind::spacer);
    EXPECT_EQ(column->data().layout, (std::vector<ui::LayoutModifier>{ui::PaddingModifier{ui::Edge::top, 8}}));

    // The only identifiers on screen: the badge's and the portal's own.
    std::vector<std::string> identifiers;
    for (const auto& element : harness.accessibilityElements()) {
        if (element.identifier) identifiers.push_back(*element.identifier);
    }
    EXPECT_EQ(identifiers, (std::vector<std::string>{kPortalIdentifier, "nativeHistoryAccountBindingStatus"}));
}

// ---- The portal's error screen --------------------------------------------------------------

TEST_F(AuthenticationRootViewTest, ErrorScreenShowsTheFailureTextAsItStands) {
    // The third text is full of format placeholders and an escaped backslash: it has to come out
    // unchanged, so the screen may not use the failure as a format string.
    const std::vector<std::string> texts = {
        AuthenticatedPortalView::contentProcessEndedText,
        AuthenticatedPortalView::loadFailedText,
        "%@ %d %s 100% {0} \\n",
        "",  // still a failure: the error screen with an empty description
    };
    showSignedIn();
    for (const auto& text : texts) {
        SCOPED_TRACE("failure text \"" + text + "\"");
        // All texts go to the same signed-in screen, so each report also has to replace the one
        // before it.
        portalReports(text);
        auto screen = errorScreen();
        ASSERT_TRUE(screen.isPresent());
        EXPECT_EQ(screen.text(), "页面暂不可用");
        EXPECT_EQ(screen.systemImage(), "wifi.exclamationmark");
        EXPECT_EQ(screen.secondaryText(), text);
        EXPECT_TRUE(screen.find(byText("退出并重新登录").withKind(NodeKind::button)).isPresent());
        const auto& layout = screen.element()->data().layout;
        ASSERT_EQ(layout.size(), 1u);
        EXPECT_EQ(std::get<ui::Node::BackgroundSpec>(layout[0]),
                  (ui::Node::BackgroundSpec{.color = ui::Color::systemBackground(), .ignoresSafeArea = true}));
        EXPECT_FALSE(badge().isPresent());
        EXPECT_TRUE(portal().isVisible());
        EXPECT_TRUE(portal().receivesTouches());
    }
}

TEST_F(AuthenticationRootViewTest, ErrorScreenLogsOutToTheSignInFormAndTheFailureGoes) {
    showSignedIn();
    // A weak pointer, so that the test does not itself keep alive the coordinator whose end it
    // checks.
    std::weak_ptr<void> oldCoordinator = portal().element()->nativeCoordinator();
    webView()->terminateContentProcess();
    harness.pump();
    ASSERT_TRUE(errorScreen().isPresent());

    ASSERT_TRUE(harness.find(byText("退出并重新登录")).tap());
    harness.pump();
    // Checked before the service has answered: signing out on this device does not wait for the
    // logout request.
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_EQ(service->countOf("logout"), 1u);
    reply("logout");
    EXPECT_EQ(shownLayers(stack()), std::vector<std::string>{"sign-in form"});
    EXPECT_TRUE(oldCoordinator.expired()) << "the portal goes with its session";

    // Signed in again: no failure is left from the session before.
    credentials->saveRefreshCredential({"refresh-0", deviceId});
    run(store->restore());
    reply("configuration", developmentConfiguration());
    ASSERT_NO_FATAL_FAILURE(acceptNewSession());
    ASSERT_TRUE(store->state().isAuthenticated());
    EXPECT_EQ(shownLayers(stack()), (std::vector<std::string>{"portal", "badge"}));
}

TEST_F(AuthenticationRootViewTest, PageLogoutSignsOut) {
    showSignedIn();
    // The page asks for the logout by a message on the vorliSession handler, sent from the
    // portal's address. The logout request is left unanswered, and the sign-in form appears all
    // the same.
    ASSERT_TRUE(webView()->post("vorliSession", platform::json::Value{{"action", "logout"}},
                                {true, platform::webview::UrlRequest{"https://auth.vorli.test/portal"}}));
    harness.pump();
    EXPECT_EQ(store->state(), State::signedOut());
    EXPECT_FALSE(store->portalSession().has_value());
    EXPECT_EQ(service->countOf("logout"), 1u);
    EXPECT_FALSE(portal().isPresent());
    EXPECT_EQ(shownLayers(stack()), std::vector<std::string>{"sign-in form"});
}

// ---- Hooks ---------------------------------------------------------------------------------

TEST_F(AuthenticationRootViewTest, FirstRestoreRunsOnceFromTheTaskHook) {
    // Rendered without show(), which would pump at once and hide the moment between building the
    // screen and running its hook.
    harness.render(ui::view(AuthenticationRootView()).environmentObject(store));
    EXPECT_EQ(service->countOf("configuration"), 0u) << "the hook runs when the screen is on screen, not while built";
    harness.pump();
    EXPECT_EQ(service->countOf("configuration"), 1u);
    EXPECT_TRUE(store->isBusy());

    // The store's publications redraw the screen; none of them restores again.
    reply("configuration", developmentConfiguration());
    ASSERT_EQ(store->state(), State::signedOut());
    // A phase change redraws the screen too. Inactive is chosen because becoming active would
    // start a validation.
    harness.setScenePhase(ScenePhase::inactive);
    harness.pump();
    EXPECT_EQ(service->countOf("configuration"), 1u);
    EXPECT_EQ(shownLayers(stack()), std::vector<std::string>{"sign-in form"});
}

TEST_F(AuthenticationRootViewTest, EachActivationStartsOneValidation) {
    showSignedIn();
    ASSERT_EQ(harness.root().scenePhase(), ScenePhase::active);
    // Redraws while active are no activation.
    portalReports("x");
    portalReports("y");
    EXPECT_EQ(service->countOf("profile"), 0u);

    struct Step {
        ScenePhase phase;
        // A running total, not the count for the step: of the seven steps the three that enter
        // active raise it, to 1, 2 and 3.
        std::size_t validations;  // after the step
    };
    const std::vector<Step> steps = {
        {ScenePhase::inactive, 0},    {ScenePhase::active, 1},     {ScenePhase::background, 1},
        {ScenePhase::active, 2},      {ScenePhase::inactive, 2},   {ScenePhase::background, 2},
        {ScenePhase::active, 3},
    };
    for (const auto& step : steps) {
        harness.setScenePhase(step.phase);
        harness.pump();
        ASSERT_EQ(service->countOf("profile"), step.validations) << "after the phase became " << int(step.phase);
        // The validation checks the profile; answered, the store is idle for the next one.
        if (service->waiting("profile") > 0) reply("profile", profile("user-1", 7200));
        EXPECT_FALSE(store->isBusy());
    }
    EXPECT_TRUE(store->state().isAuthenticated());
}

TEST_F(AuthenticationRootViewTest, FailureTextSurvivesAValidationRefreshAndShowsAgainWhenSignedIn) {
    showSignedIn();
    expireSession();
    webView()->terminateContentProcess();
    harness.pump();
    EXPECT_FALSE(errorScreen().isPresent()) << "hidden under the progress screen";

    // Brings the screen back to signed in with the same portal session. The text reported during
    // the refresh was kept meanwhile, and it displaces the badge now.
    finishValidationRefresh();
    auto screen = errorScreen();
    ASSERT_TRUE(screen.isPresent());
    EXPECT_EQ(screen.secondaryText(), AuthenticatedPortalView::contentProcessEndedText);
    EXPECT_FALSE(badge().isPresent());
}

TEST_F(AuthenticationRootViewTest, ANewSessionBoundaryClearsTheFailureText) {
    showSignedIn();
    portalReports("旧会话的错误");
    ASSERT_TRUE(errorScreen().isPresent());
    // Taken before the restore, to show afterwards that a new boundary was really drawn; a refresh
    // that keeps the session would not test the clearing.
    const auto boundary = store->sessionBoundary();

    // A restore while signed in accepts a new session: new boundary, new portal session.
    credentials->saveRefreshCredential({"refresh-1", deviceId});
    run(store->restore());
    reply("configuration", developmentConfiguration());
    ASSERT_NO_FATAL_FAILURE(acceptNewSession());
    ASSERT_NE(store->sessionBoundary(), boundary);
    EXPECT_FALSE(errorScreen().isPresent());
    EXPECT_EQ(shownLayers(stack()), (std::vector<std::string>{"portal", "badge"}));
}

// ---- The portal's identity -----------------------------------------------------------------

TEST_F(AuthenticationRootViewTest, SamePortalSessionKeepsItsWebViewThroughEveryStateChange) {
    showSignedIn();
    // Plain addresses suffice for comparison here because the checks at the end also show that the
    // coordinator is still active and that one web view was made in all.
    auto* firstCoordinator = coordinator();
    auto* firstWebView = webView();
    ASSERT_NE(firstCoordinator, nullptr);
    ASSERT_NE(firstWebView, nullptr);
    const auto id = store->portalSession()->id();

    // Redraws from the store, a failure report and its clearing by a refresh that keeps the
    // session, the progress screen over the portal: the same element, coordinator and web view.
    expireSession();
    EXPECT_EQ(coordinator(), firstCoordinator);
    finishValidationRefresh();
    ASSERT_EQ(store->portalSession()->id(), id);
    portalReports("x");
    harness.setScenePhase(ScenePhase::inactive);
    harness.pump();
    EXPECT_EQ(coordinator(), firstCoordinator);
    EXPECT_EQ(webView(), firstWebView);
    EXPECT_TRUE(firstCoordinator->active());
    EXPECT_EQ(backend->webViews().size(), 1u);
}

TEST_F(AuthenticationRootViewTest, NewPortalSessionReplacesTheWebView) {
    showSignedIn();
    // Shared ownership keeps the old coordinator and web view alive after they are replaced. Their
    // last state can then be read, and a new object cannot turn up at the same address and spoil
    // the comparisons.
    auto old = std::static_pointer_cast<AuthenticatedPortalView::Coordinator>(portal().element()->nativeCoordinator());
    auto oldWebView = backend->lastWebView();
    const auto oldId = store->portalSession()->id();

    credentials->saveRefreshCredential({"refresh-1", deviceId});
    run(store->restore());
    reply("configuration", developmentConfiguration());
    ASSERT_NO_FATAL_FAILURE(acceptNewSession());
    ASSERT_NE(store->portalSession()->id(), oldId);

    EXPECT_FALSE(old->active()) << "the old portal was torn down";
    EXPECT_EQ(oldWebView->events().back(), "stop");
    // The backend counts the web views it has made, the stopped one included: one for each portal
    // session.
    ASSERT_EQ(backend->webViews().size(), 2u);
    ASSERT_NE(coordinator(), nullptr);
    EXPECT_NE(coordinator(), old.get());
    EXPECT_NE(webView(), oldWebView.get());
    EXPECT_TRUE(coordinator()->active());
    EXPECT_EQ(coordinator()->session().id(), store->portalSession()->id());
}

}  // namespace
}  // namespace vorli::test
