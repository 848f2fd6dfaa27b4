#pragma once

#include <functional>
#include <optional>
#include <string>

#include "Authentication/AuthPortalSession.h"
#include "Platform/UI/View.h"
#include "Stores/AuthenticationStore.h"

namespace vorli {

// The window's root screen. It follows the one sign-in store (read from the environment): the
// portal of the current portal session stays mounted underneath for as long as that session
// exists and is shown and touchable only while the user is signed in; over it come the progress
// screen, the sign-in form or the portal's error screen, and while the signed-in session is
// bound to its encrypted history a badge says so.
//
// It starts the store's work from the outside: the first restore when it comes on screen, a
// validation each time the scene becomes active, a logout when the portal or the error screen
// asks for one. The only state of its own is the last failure text the portal reported, which a
// new session boundary clears.
class AuthenticationRootView {
public:
    static constexpr const char* checkingTitle = "正在验证登录状态";
    static constexpr const char* portalErrorTitle = "页面暂不可用";
    static constexpr const char* portalErrorSymbol = "wifi.exclamationmark";
    static constexpr const char* logoutTitle = "退出并重新登录";
    static constexpr const char* badgeTitle = "原生加密历史已绑定";
    static constexpr const char* badgeSymbol = "lock.shield.fill";
    static constexpr const char* badgeIdentifier = "nativeHistoryAccountBindingStatus";

    platform::ui::Node body(platform::ui::ViewContext& context) const;

    // What one drawing pass reads, and what its controls and the portal call back.
    struct Snapshot {
        AuthenticationStore::State state;
        std::optional<AuthPortalSession> portalSession;
        std::optional<std::string> portalError;
    };
    struct Actions {
        std::function<void()> logout;
        std::function<void(const std::string&)> portalFailed;
    };
    // The three layers of the screen for those values, without the hooks.
    static platform::ui::Node layers(const Snapshot& snapshot, const Actions& actions);
};

}  // namespace vorli
