/*
 * Mounts AuthenticatedPortalView through the shared test support, runs its deferred work on the
 * test's executor and compares what the web view, the cookie store and the failure list recorded.
 * The history binding is checked while the portal is made: a refusal leads to one deferred report
 * and no load, a match to a task that sets the session's cookies one after another and then loads
 * the portal. Further tests break this path at different points by teardown, by releasing the web
 * view or by dropping a cookie's completion. The last ones cover navigation failures, an ended
 * content process and updates, with the coordinator reporting such failures just while it is
 * active.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "History/NativeHistoryBridgeScript.h"
#include "History/NativeHistoryKeyStore.h"
#include "Platform/Keychain/Keychain.h"
#include "Views/PortalTestSupport.h"

namespace vorli::test {
namespace {

namespace fs = std::filesystem;
using platform::webview::UrlRequest;
using platform::webview::UserScript;
using platform::webview::WebViewError;
using Receipt = NativeHistoryBindingReceipt;

// Whether this process holds any descriptor on a file under the folder.
bool holdsFileOpenUnder(const fs::path& folder) {
    // The links read below hold resolved paths, so the folder is resolved too. The weak form also
    // accepts a folder that does not exist yet.
    const std::string prefix = fs::weakly_canonical(folder).string();
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // A descriptor may be closed between listing and reading; with an error code such an entry
        // is skipped and nothing is thrown.
        const fs::path target = fs::read_symlink(entry.path(), error);
        // Searching backwards from position 0 can match at the very start alone: for the prefix
        // "/t/NativeHistory" the target "/t/NativeHistory/a.db" matches, while "socket:[7]" does
        // not. A deleted file that is still open matches too, as Linux adds its mark at the end of
        // the path.
        if (!error && target.string().rfind(prefix, 0) == 0) return true;
    }
    return false;
}

using PortalViewTest = PortalTest;

// What every portal web view carries, whichever way the binding check went.
void expectBuiltPortal(const PortalTest::Mounted& mounted) {
    const auto& configuration = mounted.webView->configuration();
    // A failed ASSERT leaves just this helper; the calling test goes on.
    ASSERT_TRUE(configuration.websiteDataStore);
    EXPECT_FALSE(configuration.websiteDataStore->isPersistent());
    const auto& scripts = configuration.userContentController->userScripts();
    ASSERT_EQ(scripts.size(), 2u);
    // The order is fixed: the device id is defined before the bridge script runs.
    EXPECT_EQ(scripts[0].source, "window.__VORLI_DEVICE_ID__ = \"" + kDeviceId + "\";");
    EXPECT_EQ(scripts[1].source, NativeHistoryBridgeScript::source());
    for (const auto& script : scripts) {
        EXPECT_EQ(script.injectionTime, UserScript::InjectionTime::atDocumentStart);
        EXPECT_TRUE(script.forMainFrameOnly);
    }
    using Name = platform::webview::UserContentController::HandlerName;
    EXPECT_EQ(configuration.userContentController->handlerNames(),
              (std::vector<Name>{{"vorliSession", platform::webview::ContentWorld::page, false},
                                 {"vorliHistory", platform::webview::ContentWorld::page, true}}));
    // The coordinator is both delegates, which is how navigation failures and an ended process
    // reach it.
    EXPECT_EQ(mounted.webView->navigationDelegate().get(), mounted.coordinator.get());
    EXPECT_EQ(mounted.webView->uiDelegate().get(), mounted.coordinator.get());
    EXPECT_TRUE(mounted.webView->allowsBackForwardNavigationGestures());
    EXPECT_EQ(mounted.webView->accessibilityIdentifier(), "vorliAuthenticatedPortal");
}

TEST_F(PortalViewTest, MatchingReceiptKeepsTheHistoryAndLoadsThePortalUncached) {
    auto mounted = mount(session());
    auto& coordinator = *mounted.coordinator;
    EXPECT_TRUE(coordinator.active());
    EXPECT_TRUE(coordinator.historyBindingValid());
    EXPECT_NE(coordinator.history(), nullptr);
    EXPECT_EQ(coordinator.historyQueue().label(), "plenko.vorli.ios.native-history");
    expectBuiltPortal(mounted);
    // The one store the backend made is the view's, and nothing loads inside makeWidget.
    ASSERT_EQ(backend->dataStores().size(), 1u);
    EXPECT_EQ(backend->dataStores()[0].lock(), mounted.webView->configuration().websiteDataStore);
    EXPECT_TRUE(mounted.fake().events().empty());

    // The load is made by a task on the executor, so it appears once the queue has run.
    executor->runUntilIdle();
    ASSERT_EQ(mounted.fake().loads().size(), 1u);
    const UrlRequest& request = mounted.fake().loads()[0];
    EXPECT_EQ(request.url, kPortalUrl);
    // With this policy a locally cached copy is passed over, whatever its age.
    EXPECT_EQ(request.cachePolicy, UrlRequest::CachePolicy::reloadIgnoringLocalCacheData);
    EXPECT_EQ(request.timeoutInterval, 60);
    EXPECT_TRUE(failures.empty());
}

// Copies a receipt with one of its six fields altered, chosen by a number from 0 to 5; another
// number gives an equal copy. Field 0 turns a fingerprint "ab" into "ab0", and field 3 flips the
// flag. Fields 2, 4 and 5 take fixed words, which make a difference as long as the original holds
// other values.
Receipt changed(const Receipt& r, int field) {
    return Receipt(field == 0 ? r.accountFingerprint() + "0" : r.accountFingerprint(),
                   field == 1 ? r.deviceFingerprint() + "0" : r.deviceFingerprint(),
                   field == 2 ? "SQLite" : r.engine(), field == 3 ? !r.encrypted() : r.encrypted(),
                   field == 4 ? "device" : r.productionAuthority(), field == 5 ? "page" : r.mappingSource());
}

TEST_F(PortalViewTest, EveryRefusedBindingReportsOnALaterTurnAndLoadsNothing) {
    // The session is a function so that it is built when its case runs, after the case before has
    // been dismantled.
    struct Case {
        std::string name;
        std::function<AuthPortalSession()> session;
    };
    // Every altered receipt starts from this matching one, so a refusal can be put down to the
    // single changed field.
    const Receipt good = receipt();
    std::vector<Case> cases = {
        {"no receipt",
         [&] {
             auto s = session({cookie("__Host-vorli_access", "a")}, good);
             s.historyBinding.reset();
             return s;
         }},
        {"controller cannot be opened (no account id)",
         [&] { return session({cookie("__Host-vorli_access", "a")}, good, kDeviceId, ""); }},
    };
    // Names for the trace, in the same order as the numbers that changed() takes.
    const char* fields[] = {"accountFingerprint", "deviceFingerprint", "engine", "encrypted", "productionAuthority",
                            "mappingSource"};
    for (int field = 0; field < 6; ++field) {
        // The field number is captured by value because the loop goes on changing it; the things
        // captured by reference outlive the loop that calls these functions.
        cases.push_back({std::string("receipt differs in ") + fields[field],
                         [&, field] { return session({cookie("__Host-vorli_access", "a")}, changed(good, field)); }});
    }

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        failures.clear();
        auto mounted = mount(c.session());
        EXPECT_FALSE(mounted.coordinator->historyBindingValid());
        EXPECT_EQ(mounted.coordinator->history(), nullptr);
        // The dropped controller holds the account's database no longer.
        EXPECT_FALSE(holdsFileOpenUnder(root() / "NativeHistory"));
        expectBuiltPortal(mounted);
        EXPECT_TRUE(failures.empty()) << "reported inside makeWidget";

        executor->runUntilIdle();
        // Comparing the whole list also proves that each case reports once and no more.
        EXPECT_EQ(failures, std::vector<std::string>{"原生加密历史未能安全绑定当前账号，已拒绝加载私有页面。"});
        EXPECT_TRUE(mounted.fake().events().empty());
        // Each case's session carries a cookie, so an empty list shows that the refusal came
        // before any cookie was handed over.
        EXPECT_TRUE(mounted.fake().dataStore().cookies.requested().empty());
        mounted.dismantle();
    }
}

TEST_F(PortalViewTest, ControllerThatCannotReadItsKeysIsRefused) {
    // Taken while the keychain still answers, so the receipt itself matches and the fault is met
    // by the portal's own controller.
    const Receipt good = receipt();
    keychain->injectStatus(platform::keychain::MemoryKeychain::Operation::copyMatching,
                           platform::keychain::errSecNotAvailable);
    auto mounted = mount(session({}, good));
    // The check was made during mount, so a keychain that works again before the next turn does
    // not undo the refusal.
    keychain->clearInjectedStatuses();
    EXPECT_FALSE(mounted.coordinator->historyBindingValid());
    executor->runUntilIdle();
    EXPECT_EQ(failures, std::vector<std::string>{"原生加密历史未能安全绑定当前账号，已拒绝加载私有页面。"});
}

TEST_F(PortalViewTest, RefusalStillArrivesAfterTeardownAndNothingElseDoes) {
    auto refused = session();
    refused.historyBinding.reset();
    auto mounted = mount(refused);
    mounted.dismantle();
    // Read before the coordinator is released below.
    EXPECT_FALSE(mounted.coordinator->active());
    // Even the coordinator and the web view are gone before the main actor's turn.
    mounted.webView.reset();
    mounted.coordinator.reset();
    // With view and coordinator gone, the waiting report must hold by itself all it needs,
    // including the failure callback.
    executor->runUntilIdle();
    EXPECT_EQ(failures, std::vector<std::string>{"原生加密历史未能安全绑定当前账号，已拒绝加载私有页面。"});
}

TEST_F(PortalViewTest, DeviceIdThatIsNoTextLeavesOnlyItsOwnScriptOut) {
    // The bytes 0xFF and 0xFE never occur in valid UTF-8, so this id cannot be written as a JSON
    // string.
    const std::string invalid = "device-\xff\xfe";
    auto mounted = mount(session({}, std::nullopt, invalid));
    ASSERT_TRUE(mounted.coordinator->historyBindingValid());
    const auto& scripts = mounted.webView->configuration().userContentController->userScripts();
    // Just the bridge script is left, and it moves up to index 0. The portal still loads.
    ASSERT_EQ(scripts.size(), 1u);
    EXPECT_EQ(scripts[0].source, NativeHistoryBridgeScript::source());
    executor->runUntilIdle();
    EXPECT_EQ(mounted.fake().loads().size(), 1u);
}

TEST_F(PortalViewTest, DeviceIdIsWrittenAsAJsonStringLiteral) {
    auto mounted = mount(session({}, std::nullopt, "a\"b\\c/d\n"));
    const auto& scripts = mounted.webView->configuration().userContentController->userScripts();
    ASSERT_EQ(scripts.size(), 2u);
    // The quote, the backslash, the slash and the line break each come out as a two-character
    // escape. Unescaped, the quote would end the literal early and the line break would make the
    // script a syntax error.
    EXPECT_EQ(scripts[0].source, R"(window.__VORLI_DEVICE_ID__ = "a\"b\\c\/d\n";)");
}

TEST_F(PortalViewTest, CookiesAreSetOneAfterAnotherAndTheLoadFollowsTheLast) {
    auto mounted = mount(session({cookie("__Host-vorli_access", "a"), cookie("__Host-vorli_refresh", "r"),
                                  cookie("theme", "dark")}));
    auto& cookies = mounted.fake().dataStore().cookies;
    EXPECT_TRUE(cookies.requested().empty()) << "set inside makeWidget";

    executor->runUntilIdle();
    // The second cookie is not asked for until the first has completed.
    ASSERT_EQ(cookies.requested().size(), 1u);
    EXPECT_EQ(cookies.requested()[0].name, "__Host-vorli_access");
    // Completing a cookie lets the task resume at the next run and ask for another: after 1
    // completion 2 have been requested, after 2 there are 3, and after the third the count stays
    // at 3. The check at the top of each pass shows that nothing loads while a cookie is
    // outstanding.
    for (std::size_t done = 1; done <= 3; ++done) {
        EXPECT_TRUE(mounted.fake().loads().empty());
        ASSERT_TRUE(cookies.completeNext());
        executor->runUntilIdle();
        EXPECT_EQ(cookies.requested().size(), std::min<std::size_t>(done + 1, 3));
    }
    EXPECT_EQ(cookies.requested()[1].name, "__Host-vorli_refresh");
    EXPECT_EQ(cookies.requested()[2].name, "theme");
    EXPECT_EQ(cookies.stored().size(), 3u);
    EXPECT_EQ(mounted.fake().events(), std::vector<std::string>{"load " + kPortalUrl});
}

TEST_F(PortalViewTest, WithoutCookiesThePortalLoadsOnTheTasksFirstTurn) {
    auto mounted = mount(session());
    // One task is queued by mounting, and with no cookies to wait for, its first turn goes
    // straight to the load.
    ASSERT_EQ(executor->pending(), 1u);
    EXPECT_TRUE(executor->runOne());
    EXPECT_EQ(mounted.fake().events(), std::vector<std::string>{"load " + kPortalUrl});
}

TEST_F(PortalViewTest, TeardownBetweenCookiesLetsTheRestBeSetButPreventsTheLoad) {
    auto mounted = mount(session({cookie("__Host-vorli_access", "a"), cookie("__Host-vorli_refresh", "r"),
                                  cookie("theme", "dark")}));
    auto& cookies = mounted.fake().dataStore().cookies;
    executor->runUntilIdle();
    ASSERT_TRUE(cookies.completeNext());
    // By now the first cookie is stored and the second is requested but not completed, so teardown
    // falls in the middle of the sequence.
    executor->runUntilIdle();

    mounted.dismantle();
    EXPECT_EQ(mounted.fake().events(), std::vector<std::string>{"stop"});
    EXPECT_TRUE(mounted.webView->configuration().userContentController->handlerNames().empty());
    EXPECT_EQ(mounted.webView->navigationDelegate(), nullptr);
    EXPECT_EQ(mounted.webView->uiDelegate(), nullptr);
    // Teardown leaves the scripts in place.
    EXPECT_EQ(mounted.webView->configuration().userContentController->userScripts().size(), 2u);

    while (cookies.completeNext()) executor->runUntilIdle();
    // The task keeps setting cookies after teardown; being torn down takes effect at the load,
    // which is left out.
    EXPECT_EQ(cookies.stored().size(), 3u);
    EXPECT_EQ(mounted.fake().events(), std::vector<std::string>{"stop"});
}

TEST_F(PortalViewTest, WebViewReleasedBeforeTheTaskStartsGetsNeitherCookiesNorALoad) {
    auto mounted = mount(session({cookie("__Host-vorli_access", "a")}));
    std::weak_ptr<platform::webview::WebView> weakView = mounted.webView;
    auto* store = &mounted.fake().dataStore();
    // The raw store pointer above stays usable because this reference keeps the data store alive
    // once the web view is gone. Both must be taken before the reset.
    auto keepStore = mounted.webView->configuration().websiteDataStore;
    mounted.webView.reset();
    // Expiry here also proves that the queued task does not keep the web view alive.
    ASSERT_TRUE(weakView.expired());
    executor->runUntilIdle();
    EXPECT_TRUE(store->cookies.requested().empty());
}

TEST_F(PortalViewTest, CookieStoreThatDropsItsCompletionEndsTheTaskWithoutALoad) {
    auto mounted = mount(session({cookie("__Host-vorli_access", "a"), cookie("__Host-vorli_refresh", "r")}));
    auto& cookies = mounted.fake().dataStore().cookies;
    executor->runUntilIdle();
    // The waiting completion is thrown away without being called. The task must end there: the
    // second cookie is never requested and no load follows.
    cookies.dropPending();
    executor->runUntilIdle();
    EXPECT_EQ(cookies.requested().size(), 1u);
    EXPECT_TRUE(mounted.fake().loads().empty());
}

TEST_F(PortalViewTest, ProvisionalFailuresAreReportedOncePerFailureUnlessCancelledOrTornDown) {
    struct Case {
        WebViewError error;
        bool reported;
    };
    // Of these errors, cancellation alone stays silent. The bare 102 shows that a code written
    // without a named constant is reported like the rest.
    const Case cases[] = {
        {{WebViewError::cancelled, "cancelled"}, false},
        {{WebViewError::cannotConnectToHost, "refused"}, true},
        {{WebViewError::cannotFindHost, "no such host"}, true},
        {{WebViewError::timedOut, "timed out"}, true},
        {{WebViewError::serverCertificateUntrusted, "certificate"}, true},
        {{102, "frame load interrupted"}, true},
        {{WebViewError::unknown, "other"}, true},
    };
    // All cases share one mounted portal, so a reported failure must not stop later ones from
    // being reported.
    auto mounted = loaded();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.description);
        failures.clear();
        ASSERT_TRUE(mounted.fake().failProvisionalNavigation(c.error));
        EXPECT_EQ(failures.size(), c.reported ? 1u : 0u);
        if (c.reported) {
            EXPECT_EQ(failures[0], "VORLI页面加载失败，请检查 HTTPS 服务配置和网络后重新登录。");
        }
    }
    failures.clear();
    // Two failures of the same kind give two reports; they are not merged.
    mounted.fake().failProvisionalNavigation({WebViewError::cannotConnectToHost, "again"});
    mounted.fake().failProvisionalNavigation({WebViewError::cannotConnectToHost, "and again"});
    EXPECT_EQ(failures.size(), 2u);

    // A delegate call that still reaches a torn-down coordinator is not reported.
    failures.clear();
    mounted.dismantle();
    // Called directly, because teardown has cleared the delegate and the fake web view no longer
    // leads to the coordinator.
    mounted.coordinator->didFailProvisionalNavigation(*mounted.webView, {WebViewError::cannotConnectToHost, "late"});
    EXPECT_TRUE(failures.empty());
}

TEST_F(PortalViewTest, EndedContentProcessIsReportedOnlyWhileActiveAndNothingReloads) {
    auto mounted = loaded();
    ASSERT_TRUE(mounted.fake().terminateContentProcess());
    EXPECT_EQ(failures, std::vector<std::string>{"VORLI页面已中断，请重新登录后继续。"});
    // The one load is the first one, from before the process ended.
    EXPECT_EQ(mounted.fake().loads().size(), 1u);

    mounted.dismantle();
    // Again a direct call past the cleared delegate; the count stays at the one report made while
    // active.
    mounted.coordinator->webContentProcessDidTerminate(*mounted.webView);
    EXPECT_EQ(failures.size(), 1u);
}

TEST_F(PortalViewTest, UpdatingWithAnotherValueChangesNothing) {
    auto mounted = loaded();
    // A copy, so that events recorded later cannot change what is compared.
    const auto before = mounted.fake().events();
    // Differs from the mounted session in cookies, device, account and address, so taking over any
    // of them would show below.
    auto other = view(session({cookie("x", "y")}, std::nullopt, "other-device", "other-account",
                              "https://elsewhere.test/"));
    platform::ui::NativeHostContext<AuthenticatedPortalView::Coordinator> context{*mounted.coordinator};
    other.updateWidget(*mounted.webView, context);
    // Runs the queue in case the update had put off some work to a later turn.
    executor->runUntilIdle();
    EXPECT_EQ(mounted.fake().events(), before);
    // The portal keeps the session it was made with. Showing another one takes a new portal, not
    // an update.
    EXPECT_EQ(mounted.coordinator->session().url().string(), kPortalUrl);
    EXPECT_EQ(mounted.webView->configuration().userContentController->userScripts()[0].source,
              "window.__VORLI_DEVICE_ID__ = \"" + kDeviceId + "\";");
    EXPECT_EQ(backend->webViews().size(), 1u);
}

}  // namespace
}  // namespace vorli::test
