/*
 * Draws the root screen as a stack of three layers: the portal, the screen that belongs to the
 * sign-in state, and the badge. body reads the store and its own failure text into one Snapshot,
 * wraps the callbacks as Actions, hands both to layers and hangs the store hooks on the result.
 * The layer functions work from those values alone and keep no state. A portal failure travels in
 * a loop: the portal calls portalFailed, which sets portalError, and a later snapshot carries the
 * text to the error screen and takes the badge away.
 */
#include "Views/AuthenticationRootView.h"

#include <memory>
#include <utility>

#include "Views/AuthenticatedPortalView.h"
#include "Views/LoginView.h"

namespace vorli {

namespace ui = platform::ui;
namespace runtime = platform::runtime;

namespace {

using ui::Node;

// The background of the screens that cover the whole window, running on under its edges.
Node coveringBackground(Node content) {
    return content.background(ui::Node::BackgroundSpec{.color = ui::Color::systemBackground(), .ignoresSafeArea = true});
}

Node portalLayer(const AuthenticationRootView::Snapshot& snapshot, const AuthenticationRootView::Actions& actions,
                 bool isAuthenticated) {
    // The session decides whether the portal is mounted, the sign-in state only whether it is
    // seen. With a session present during checking, the view is in the tree at opacity 0 and takes
    // no touches.
    if (!snapshot.portalSession) return ui::EmptyView();
    const AuthPortalSession& session = *snapshot.portalSession;
    // Keyed by the session's id: redraws and state changes of one session keep its web view,
    // a session with another id gets a new one.
    return ui::view(AuthenticatedPortalView(session, actions.logout, actions.portalFailed))
        .id(session.id().uuidString())
        .opacity(isAuthenticated ? 1 : 0)
        .allowsHitTesting(isAuthenticated);
}

Node stateLayer(const AuthenticationRootView::Snapshot& snapshot, const AuthenticationRootView::Actions& actions) {
    switch (snapshot.state.kind()) {
        case AuthenticationStore::State::Kind::checking:
            return coveringBackground(ui::ProgressView(AuthenticationRootView::checkingTitle)
                                          .frame({.maxWidth = ui::infinity, .maxHeight = ui::infinity}));
        case AuthenticationStore::State::Kind::signedOut:
            return ui::view(LoginView());
        case AuthenticationStore::State::Kind::authenticated:
            // A portal error is looked at only here, so one left over while checking or signed out
            // is not shown. Without an error this layer must stay empty, or it would cover the
            // portal and catch its touches.
            if (!snapshot.portalError) return ui::EmptyView();
            // The text comes from the portal and is shown as it stands.
            return coveringBackground(ui::ContentUnavailableView(
                AuthenticationRootView::portalErrorTitle, AuthenticationRootView::portalErrorSymbol,
                *snapshot.portalError, {ui::Button(AuthenticationRootView::logoutTitle, actions.logout)}));
    }
    // Each case above returns, so this line serves only a kind that has no case.
    return ui::EmptyView();
}

Node badgeLayer(const AuthenticationRootView::Snapshot& snapshot, bool isAuthenticated) {
    // The session has to be tested before its historyBinding is read through it; the short-circuit
    // keeps an absent session from being dereferenced.
    if (!isAuthenticated || snapshot.portalError || !snapshot.portalSession ||
        !snapshot.portalSession->historyBinding) {
        return ui::EmptyView();
    }
    const auto& receipt = *snapshot.portalSession->historyBinding;
    // The stack is centred by its parent, so the spacer under the label takes the remaining height
    // and pushes the badge to the top.
    return ui::VStack(ui::HorizontalAlignment::center, std::nullopt,
                      {
                          ui::Label(AuthenticationRootView::badgeTitle, AuthenticationRootView::badgeSymbol)
                              .font(ui::TextStyle::caption)
                              .fontWeight(ui::FontWeight::semibold)
                              .foregroundStyle(ui::Color::white())
                              .padding(ui::horizontalEdges, 12)
                              .padding(ui::verticalEdges, 8)
                              .background({.color = ui::Color::green().withOpacity(0.92), .shape = ui::Shape::capsule})
                              .accessibilityIdentifier(AuthenticationRootView::badgeIdentifier)
                              .accessibilityValue(receipt.accessibilityValue()),
                          ui::Spacer(),
                      })
        .padding(ui::Edge::top, 8)
        // Taps on the badge go to the portal beneath.
        .allowsHitTesting(false);
}

}  // namespace

Node AuthenticationRootView::layers(const Snapshot& snapshot, const Actions& actions) {
    const bool isAuthenticated = snapshot.state.isAuthenticated();
    // Order matters: later children are drawn over earlier ones, so the portal must come first.
    return ui::ZStack(ui::Alignment::center(), {
                                                   portalLayer(snapshot, actions, isAuthenticated),
                                                   stateLayer(snapshot, actions),
                                                   badgeLayer(snapshot, isAuthenticated),
                                               });
}

Node AuthenticationRootView::body(ui::ViewContext& context) const {
    std::shared_ptr<AuthenticationStore> authentication = context.environmentObject<AuthenticationStore>();
    const ui::ScenePhase scenePhase = context.scenePhase();
    const ui::State<std::optional<std::string>> portalError =
        context.state<std::optional<std::string>>("portalError", std::nullopt);

    // The callbacks run after body has returned, so they capture the store pointer and the state
    // handle by value.
    Actions actions{
        [authentication] {
            ui::startTask([authentication]() -> runtime::Task<void> { co_await authentication->logout(); });
        },
        [portalError](const std::string& text) { portalError.set(text); },
    };
    Snapshot snapshot{authentication->state(), authentication->portalSession(), *portalError};

    return layers(snapshot, actions)
        .task([authentication](runtime::CancellationToken) -> runtime::Task<void> {
            co_await authentication->restore();
        })
        .onChange<platform::uuid::Uuid>(authentication->sessionBoundary(),
                                        [portalError](const platform::uuid::Uuid&, const platform::uuid::Uuid&) {
                                            // Without this reset a new session would open on the
                                            // error screen of the one before it. Nothing is set
                                            // when there is no text to clear.
                                            if (portalError->has_value()) portalError.set(std::nullopt);
                                        })
        .onChange<ui::ScenePhase>(scenePhase, [authentication](const ui::ScenePhase&, const ui::ScenePhase& phase) {
            // Leaving the foreground also lands here and ends at this line; the way back to active
            // starts one validation.
            if (phase != ui::ScenePhase::active) return;
            ui::startTask([authentication]() -> runtime::Task<void> { co_await authentication->validateSession(); });
        });
}

}  // namespace vorli
