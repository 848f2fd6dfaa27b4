/*
 * Fixture and small builders for tests of the signed-in portal, run without a real browser engine.
 * A test builds a session, mounts it and gets back the view, its coordinator and the fake web
 * view; logouts, failure messages and opened URLs are collected on the fixture. Asynchronous work
 * goes to a manual executor installed as the main actor, so it advances only when the executor is
 * run. That executor has to be installed before a portal is mounted, and it is drained before it
 * is taken away.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Authentication/AuthPortalSession.h"
#include "History/NativeHistoryController.h"
#include "Platform/Http/HttpCookie.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Url/Url.h"
#include "Support/FakeWebView.h"
#include "Support/HistoryTestEnvironment.h"
#include "Support/RecordingUrlOpener.h"
#include "Views/AuthenticatedPortalView.h"

namespace vorli::test {

inline const std::string kPortalUrl = "https://portal.vorli.test/app/";
inline const std::string kAccountId = "user-42";
inline const std::string kDeviceId = "8F14E45F-CEEA-467A-9A36-DEDD4BEA2543";

// The leading flag is what tells the two frame builders apart. Passing std::nullopt gives a
// request without a URL.
inline platform::webview::FrameInfo mainFrame(std::optional<std::string> url = kPortalUrl) {
    return {true, platform::webview::UrlRequest{std::move(url)}};
}
inline platform::webview::FrameInfo subFrame(std::optional<std::string> url) {
    return {false, platform::webview::UrlRequest{std::move(url)}};
}

inline platform::http::HttpCookie cookie(const std::string& name, const std::string& value) {
    return {name, value, "portal.vorli.test", "/", true, true, std::nullopt};
}

// A portal on the fake web view with the manual main actor, a fresh history root and an
// in-memory keychain; the URLs handed to the system are recorded.
class PortalTest : public HistoryTest {
public:
    struct Mounted {
        AuthenticatedPortalView view;
        std::shared_ptr<AuthenticatedPortalView::Coordinator> coordinator;
        std::shared_ptr<platform::webview::WebView> webView;
        // The downcast is unchecked and relies on the fixture's backend having created the web
        // view.
        FakeWebView& fake() const { return static_cast<FakeWebView&>(*webView); }
        void dismantle() const { AuthenticatedPortalView::dismantleWidget(*webView, *coordinator); }
    };

protected:
    void SetUp() override {
        HistoryTest::SetUp();
        executor = std::make_shared<platform::runtime::ManualExecutor>();
        platform::runtime::installMainActor(executor);
    }
    void TearDown() override {
        // Pending work runs while the main actor and the history environment are still in place;
        // the base class tears its part down last.
        executor->runUntilIdle();
        platform::runtime::installMainActor(nullptr);
        HistoryTest::TearDown();
    }

    // The receipt sign-in would have obtained for the account on this device.
    NativeHistoryBindingReceipt receipt(const std::string& accountId = kAccountId,
                                        const std::string& deviceId = kDeviceId) {
        // Account comes first here, while session() takes the device first. Both are strings, so
        // swapped arguments would compile.
        return NativeHistoryController(accountId, deviceId).bindingReceipt();
    }

    AuthPortalSession session(std::vector<platform::http::HttpCookie> cookies = {},
                              std::optional<NativeHistoryBindingReceipt> binding = std::nullopt,
                              const std::string& deviceId = kDeviceId, const std::string& accountId = kAccountId,
                              const std::string& url = kPortalUrl) {
        // Without an explicit receipt, one is made for the same account and device as the session,
        // so they agree. Pass a receipt of your own to test a mismatch.
        if (!binding) binding = receipt(accountId, deviceId);
        return AuthPortalSession(*platform::url::Url::parse(url), deviceId, std::move(cookies), accountId, binding);
    }

    AuthenticatedPortalView view(AuthPortalSession portalSession) {
        // Both callbacks capture the fixture, so a view must not be used after its test has ended.
        return AuthenticatedPortalView(
            std::move(portalSession), [this] { ++logouts; }, [this](const std::string& text) { failures.push_back(text); });
    }

    // What the host does when the view appears: the coordinator, then the web view.
    Mounted mount(AuthPortalSession portalSession) {
        auto portal = view(std::move(portalSession));
        // The context only refers to the coordinator, which therefore has to exist first and is
        // kept alive by the returned Mounted. Nothing is run on the executor here, so a test can
        // still observe the portal before its pending work.
        auto coordinator = portal.makeCoordinator();
        platform::ui::NativeHostContext<AuthenticatedPortalView::Coordinator> context{*coordinator};
        auto webView = portal.makeWidget(context);
        return Mounted{portal, coordinator, webView};
    }
    // A portal whose page has loaded (no cookies to wait for).
    Mounted loaded() {
        auto mounted = mount(session());
        executor->runUntilIdle();
        return mounted;
    }

    InstalledFakeWebViewBackend backend;
    RecordingUrlOpener opener;
    // Replaced for each test, so work queued by one test cannot run in the next.
    std::shared_ptr<platform::runtime::ManualExecutor> executor;
    std::vector<std::string> failures;
    int logouts = 0;
};

}  // namespace vorli::test
