/*
 * Runs the signed-in portal in a real WebKitGTK web view, with pages served over HTTPS on loopback
 * and an encrypted history on disk. The fixture installs the keychain and web view backends, and
 * show() then builds the view tree, renderer and window and finds the web view in them. Tests act
 * through page scripts or mouse clicks, and read the results from the servers' request logs, the
 * opened URLs, the logout count and the failure texts. Since the engine works in other processes,
 * the tests run the main loop until a condition holds rather than expecting results at once.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "History/NativeHistoryBindingVerifier.h"
#include "History/NativeHistoryController.h"
#include "Platform/Json/Json.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/UI/Gtk/GtkRenderer.h"
#include "Platform/UI/View.h"
#include "Platform/Url/Url.h"
#include "Platform/WebView/WebKitBackend.h"
#include "Support/HttpsTestServer.h"
#include "Support/RecordingUrlOpener.h"
#include "Support/TemporaryApplicationSupport.h"
#include "Support/WebKitTestEnvironment.h"
#include "Views/AuthenticatedPortalView.h"

namespace vorli::test {
namespace {

namespace fs = std::filesystem;
using platform::json::Value;

constexpr const char* kDeviceId = "0F8FAD5B-D9CB-469F-A165-70867728950E";

// Searches the widget tree depth first and returns the first web view, or null if there is none.
// The renderer decides how deep the view sits, so the search does not rely on its place.
WebKitWebView* findWebView(GtkWidget* widget) {
    if (WEBKIT_IS_WEB_VIEW(widget)) return WEBKIT_WEB_VIEW(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (auto* found = findWebView(child)) return found;
    }
    return nullptr;
}

std::string html(const std::string& body) { return "<!doctype html><meta charset=\"utf-8\">" + body; }

// The files a process holds open, by the targets of its descriptors.
std::vector<fs::path> openFiles(pid_t pid) {
    std::vector<fs::path> files;
    std::error_code error;
    // With an error code given, a process that has ended or may not be read yields an empty range,
    // and so an empty list, instead of an exception.
    for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
        std::error_code readError;
        const fs::path target = fs::read_symlink(entry.path(), readError);
        // Sockets and pipes also appear as links, with targets such as "socket:[123]". Those are
        // not absolute paths, which is how they are left out.
        if (!readError && target.is_absolute()) files.push_back(target);
    }
    return files;
}

// This process's descendants: the engine's web and network processes among them.
std::vector<pid_t> descendants() {
    std::vector<std::pair<pid_t, pid_t>> parents;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // The stat line reads "pid (name) state parent ...". The name may itself hold spaces and
        // parentheses, so the fields are counted from the last ")": for "42 (a) b) S 7" the rest
        // is "S 7", giving parent 7. A process that ended in the meantime leaves an empty line and
        // is skipped.
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        parents.emplace_back(std::stoi(name), parent);
    }
    // The list is both result and work queue: it starts with this process and grows while it is
    // walked, which is why it is indexed and not iterated. With 11 a child of 10 and 12 a child of
    // 11, it goes from 10 to 10, 11 and then 10, 11, 12. The process itself is taken off at the
    // end.
    std::vector<pid_t> found{::getpid()};
    for (std::size_t i = 0; i < found.size(); ++i) {
        for (const auto& [pid, parent] : parents) {
            if (parent == found[i]) found.push_back(pid);
        }
    }
    found.erase(found.begin());
    return found;
}

bool isDatabaseFile(const fs::path& file) {
    const std::string name = file.filename().string();
    // The endings with a hyphen are SQLite's companion files, such as "x.db-wal", which a
    // comparison of file extensions would miss. The length is checked first because the start
    // position would otherwise wrap around for a short name.
    for (const char* suffix : {".db", ".sqlite", "-wal", "-shm", "-journal"}) {
        const std::string end(suffix);
        if (name.size() >= end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0) return true;
    }
    return false;
}

// The signed-in portal in the real engine: the app's view tree drawn by the GTK renderer, the
// portal page served over HTTPS on loopback by a server whose certificate only this test's web
// views accept, a real encrypted history and the private keyring.
class PortalEndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ensureGraphicalSession());
        platform::runtime::installMainActor(nullptr);
        support.emplace();
        platform::keychain::install(std::make_shared<platform::keychain::SecretServiceKeychain>());
        // The account is named after the running test, so that no test finds turns another one has
        // written.
        account = std::string("e2e-") + testing::UnitTest::GetInstance()->current_test_info()->name();
        other.emplace(HttpsTestServer::webEngine("localhost"));
        platform::webview::WebKitBackendOptions options;
        // Both certificates are accepted, each for its own host. If a frame from the second server
        // does not load, its certificate is therefore not the reason.
        options.trustedCertificates = {
            {server.host(), server.certificatePem()}, {other->host(), other->certificatePem()}};
        platform::webview::install(std::make_shared<platform::webview::WebKitBackend>(options));
    }
    void TearDown() override {
        // Has to be taken before the view tree goes, because shownHistory() finds the history by
        // walking that tree. Without a portal the pointer is empty and counts as expired, so the
        // wait below ends at once.
        const std::weak_ptr<NativeHistoryController> history = shownHistory();
        // Undone in the reverse order of show(): the window holds the renderer's widget, and the
        // renderer was made from the view root.
        window.reset();
        renderer.reset();
        root.reset();
        // The history queue may still be answering the last page call; its work holds the
        // history, which goes once the queue is through.
        EXPECT_TRUE(runMainLoopUntil([&] { return history.expired(); })) << "the portal's history outlived it";
        platform::webview::install(nullptr);
        platform::keychain::install(nullptr);
        // The application's temporary directory goes last, after the wait for the history that
        // keeps its files there.
        support.reset();
    }

    std::string portalUrl() const { return server.url("/app/"); }

    // The history of the portal on screen, as its coordinator holds it; none without a portal.
    std::shared_ptr<NativeHistoryController> shownHistory() const {
        // Walks the element tree with a stack of its own. It ends at the first portal view, whose
        // history may itself be null.
        std::vector<const platform::ui::Element*> pending;
        if (root) pending.push_back(root->rootElement());
        while (!pending.empty()) {
            const platform::ui::Element* element = pending.back();
            pending.pop_back();
            if (element == nullptr) continue;
            const auto* host = element->nativeHost();
            // The coordinator is reached through a pointer without its type, so the cast below is
            // valid only because the host's type has been checked here.
            if (host != nullptr && host->type() == std::type_index(typeid(AuthenticatedPortalView))) {
                const auto* coordinator = static_cast<const AuthenticatedPortalView::Coordinator*>(
                    element->nativeCoordinator().get());
                return coordinator != nullptr ? coordinator->history() : nullptr;
            }
            for (const auto& child : element->children()) pending.push_back(child.get());
        }
        return nullptr;
    }

    AuthPortalSession session(std::optional<NativeHistoryBindingReceipt> binding = std::nullopt,
                              std::optional<std::string> url = std::nullopt) {
        // Without a receipt of its own a test gets one freshly verified for the same account and
        // device as the session. A receipt passed in is used as it stands, which lets a test build
        // a session that must be refused.
        if (!binding) binding = NativeHistoryBindingVerifier().verify(account, kDeviceId);
        const std::string host = "127.0.0.1";
        std::vector<platform::http::HttpCookie> cookies = {
            {"__Host-vorli_access", "access-token-1", host, "/", true, true, std::nullopt},
            {"__Host-vorli_refresh", "refresh-token-1", host, "/", true, true, std::nullopt}};
        return AuthPortalSession(*platform::url::Url::parse(url.value_or(portalUrl())), kDeviceId, cookies, account,
                                 binding);
    }

    // Shows the portal as the root screen will: a view of the session, in a window.
    void show(AuthPortalSession portalSession) {
        root = std::make_unique<platform::ui::ViewRoot>(platform::ui::view(AuthenticatedPortalView(
            std::move(portalSession), [this] { ++logouts; }, [this](const std::string& text) { failures.push_back(text); })));
        renderer = std::make_unique<platform::ui::gtk::GtkRenderer>(*root);
        window.emplace(renderer->rootWidget());
        ASSERT_TRUE(window->waitShown());
        webView = findWebView(renderer->rootWidget());
        ASSERT_NE(webView, nullptr);
    }
    // The address is checked first because a view that has not begun to load is not "loading"
    // either. The last condition asks the document itself whether it is complete; the answer is
    // JSON text, hence the quotes inside the string.
    bool pageLoaded() {
        return runMainLoopUntil([&] {
            return webkit_web_view_get_uri(webView) != nullptr && !webkit_web_view_is_loading(webView) &&
                   evaluate(webView, "return document.readyState;") == "\"complete\"";
        });
    }
    std::string shownUrl() const {
        const char* url = webkit_web_view_get_uri(webView);
        return url != nullptr ? url : "<none>";
    }
    // A round trip through the page: whatever the page posted before has been handled.
    std::optional<std::string> page(const std::string& script) { return evaluate(webView, script); }

    HttpsTestServer server{HttpsTestServer::webEngine()};
    std::optional<HttpsTestServer> other;
    std::optional<TemporaryApplicationSupport> support;
    RecordingUrlOpener opener;
    std::string account;
    // Declared in the order they are built, so that destruction in reverse also takes the window
    // first, then the renderer, then the root.
    std::unique_ptr<platform::ui::ViewRoot> root;
    std::unique_ptr<platform::ui::gtk::GtkRenderer> renderer;
    std::optional<TestWindow> window;
    // Not owned: it points into the renderer's widget tree and is good only until that is reset.
    // The next show() sets it again.
    WebKitWebView* webView = nullptr;
    std::vector<std::string> failures;
    int logouts = 0;
};

// The portal page records what its top frame can see, and the same-origin frame does the same for
// itself. That frame then posts a logout and a history call straight to the engine's message
// handlers, since it has no bridge object to go through.
TEST_F(PortalEndToEndTest, ThePortalGetsItsCookiesAndABridgeToTheEncryptedHistoryInItsTopFrameOnly) {
    server.route("GET", "/app/", TestResponse{200, {{"Content-Type", "text/html"}}, html(R"(
<iframe id="same" src="/app/frame"></iframe>
<iframe id="cross" src=")" + other->url("/cross") + R"("></iframe>
<script>window.__top = {bridge: typeof window.VorLiIOS, device: window.__VORLI_DEVICE_ID__};</script>)")});
    server.route("GET", "/app/frame", TestResponse{200, {{"Content-Type", "text/html"}}, html(R"(<script>
  window.__frame = {bridge: typeof window.VorLiIOS, device: typeof window.__VORLI_DEVICE_ID__};
  window.webkit.messageHandlers.vorliSession.postMessage({action: 'logout'});
  window.webkit.messageHandlers.vorliHistory.postMessage({method: 'nativeHistoryStatus', args: []})
    .then(() => { parent.__frameHistory = 'answered'; }, (error) => { parent.__frameHistory = error.message; });
</script>)")});
    // The page exists so that the empty request log checked below means the frame was stopped, not
    // that there was nothing to fetch.
    other->route("GET", "/cross", TestResponse{200, {{"Content-Type", "text/html"}}, html("<p>cross</p>")});
    show(session());
    ASSERT_TRUE(pageLoaded());

    // The first request already carries both session cookies and goes past every cache.
    ASSERT_FALSE(server.requests().empty());
    const auto first = server.requests().front();
    EXPECT_EQ(first.path, "/app/");
    // Comparing the whole list also settles that there is a single Cookie header, with the cookies
    // in the session's order.
    EXPECT_EQ(first.headerValues("Cookie"),
              std::vector<std::string>{"__Host-vorli_access=access-token-1; __Host-vorli_refresh=refresh-token-1"});
    EXPECT_EQ(first.headerValues("Cache-Control"), std::vector<std::string>{"no-cache"});

    EXPECT_EQ(page("return window.__top;"), R"({"bridge":"object","device":")" + std::string(kDeviceId) + "\"}");
    EXPECT_EQ(page("return document.getElementById('same').contentWindow.__frame;"),
              R"({"bridge":"undefined","device":"undefined"})");
    // The script gives null until the frame's promise has settled. The frame posted its logout
    // before this call, so once the refusal is back the logout has had its turn as well.
    ASSERT_TRUE(runMainLoopUntil([&] { return page("return window.__frameHistory || null;") != "null"; }));
    EXPECT_EQ(page("return window.__frameHistory;"), "\"Native request rejected\"");
    EXPECT_EQ(logouts, 0) << "a sub-frame's logout counted";
    EXPECT_TRUE(other->paths().empty()) << "the cross-origin frame reached its server";

    // A page call writes into the account's encrypted history, where another controller finds it.
    EXPECT_EQ(page(R"(
      const reply = await window.VorLiIOS.historyAppendTurn(
          JSON.stringify({id: 'turn-1', role: 'user', content: '帮我订明天去上海的高铁'}));
      return [reply.inserted, reply.message_id];)"),
              R"([true,"turn-1"])");
    // A second controller for the same account and device must be able to read the turn. The
    // search word is taken from the middle of its text.
    const auto found = NativeHistoryController(account, kDeviceId).call("historySearch", Value::array({"上海"}));
    ASSERT_EQ(found.size(), 1u) << found.dump();
    EXPECT_EQ(found[0].value("message_id", ""), "turn-1");

    // Two calls posted back to back are answered in that order.
    EXPECT_EQ(page(R"(
      const order = [];
      const append = window.VorLiIOS.historyAppendTurn(
          JSON.stringify({id: 'turn-2', role: 'assistant', content: '好的'})).then(() => order.push('append'));
      const status = window.VorLiIOS.nativeHistoryStatus().then((s) => order.push('status ' + s.message_count));
      await Promise.all([append, status]);
      return order;)"),
              R"(["append","status 2"])");
    // An unknown method is refused, as every failure is.
    EXPECT_EQ(page(R"(
      try { await window.webkit.messageHandlers.vorliHistory.postMessage({method: 'dropAll', args: []}); return 'ok'; }
      catch (error) { return error.message; })"),
              "\"Native request rejected\"");

    // The page's own logout message signs out.
    page("window.webkit.messageHandlers.vorliSession.postMessage({action: 'logout'}); return true;");
    // Exactly one is expected; had the frame's earlier logout counted, the total would pass 1.
    ASSERT_TRUE(runMainLoopUntil([&] { return logouts == 1; }));
    EXPECT_TRUE(failures.empty());

    // The history's database is this process's only one, and no process of the engine holds
    // anything of the app's files.
    const fs::path appFiles = fs::weakly_canonical(support->path());
    int historyFiles = 0;
    for (const auto& file : openFiles(::getpid())) {
        if (!isDatabaseFile(file)) continue;
        // rfind with position 0 looks only at the start of the text, so a result of 0 means that
        // the file's path begins with the app's directory.
        EXPECT_EQ(file.string().rfind(appFiles.string(), 0), 0u) << file;
        ++historyFiles;
    }
    EXPECT_GT(historyFiles, 0) << "the portal's own history is open";
    const auto engineProcesses = descendants();
    // Without this, an empty list would let the loop below pass with nothing examined.
    EXPECT_FALSE(engineProcesses.empty());
    for (pid_t pid : engineProcesses) {
        for (const auto& file : openFiles(pid)) EXPECT_NE(file.string().rfind(appFiles.string(), 0), 0u) << pid << " " << file;
    }
}

// Sends the depth limit through the real engine. The argument's levels and the call's own two make
// 64 for the accepted case and 65 for the first refused one, the same border as in the
// coordinator's tests.
TEST_F(PortalEndToEndTest, AHistoryMessageNestedTooDeepIsRefusedAndThePortalLivesOn) {
    server.route("GET", "/app/", TestResponse{200, {{"Content-Type", "text/html"}}, html("<p>portal</p>")});
    show(session());
    ASSERT_TRUE(pageLoaded());

    // One argument nested `levels` deep beside the call's own two levels, posted as a page
    // would, and how the page's promise ends.
    const auto outcome = [&](int levels) {
        return page(R"(
          let value = [];
          for (let i = 1; i < )" + std::to_string(levels) + R"(; ++i) value = [value];
          try {
            await window.webkit.messageHandlers.vorliHistory.postMessage({method: 'nativeHistoryStatus', args: [value]});
            return 'answered';
          } catch (error) {
            return error.name === 'DataCloneError' ? error.name : error.message;
          })");
    };
    EXPECT_EQ(outcome(62), "\"answered\"");
    EXPECT_EQ(outcome(63), "\"Native request rejected\"");
    EXPECT_EQ(outcome(15'000), "\"Native request rejected\"");
    // The engine may already refuse to carry a body this deep at the post.
    const auto deepest = outcome(100'000);
    EXPECT_TRUE(deepest == "\"Native request rejected\"" || deepest == "\"DataCloneError\"") << deepest.value_or("none");

    // The app, its web process and the bridge are all still there.
    EXPECT_EQ(page("const status = await window.VorLiIOS.nativeHistoryStatus(); return status.message_count;"), "0");
    EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
}

TEST_F(PortalEndToEndTest, AMessageLongerThanTheLargestCallIsRefusedUnreadAndThePortalLivesOn) {
    server.route("GET", "/app/", TestResponse{200, {{"Content-Type", "text/html"}}, html("<p>portal</p>")});
    show(session());
    ASSERT_TRUE(pageLoaded());
    const std::size_t limit = NativeHistoryController::maximumMessageLength;

    // A call whose body, as JSON text, is `bytes` long, and how the page's promise ends.
    const auto outcome = [&](std::size_t bytes) {
        return page(R"(
          const call = {method: 'nativeHistoryStatus', args: ['']};
          call.args[0] = 'x'.repeat()" + std::to_string(bytes) + R"( - JSON.stringify(call).length);
          try {
            const status = await window.webkit.messageHandlers.vorliHistory.postMessage(call);
            return 'answered ' + status.message_count;
          } catch (error) {
            return error.message;
          })");
    };
    EXPECT_EQ(outcome(limit), "\"answered 0\"");
    EXPECT_EQ(outcome(limit + 1), "\"Native request rejected\"");

    // The session's messages are read no further either: this logout is not one.
    EXPECT_EQ(page(R"(
      const logout = {action: 'logout', padding: ''};
      logout.padding = 'x'.repeat()" + std::to_string(limit + 1) + R"( - JSON.stringify(logout).length);
      window.webkit.messageHandlers.vorliSession.postMessage(logout);
      return (await window.VorLiIOS.nativeHistoryStatus()).message_count;)"),
              "0");
    EXPECT_EQ(logouts, 0);
    EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
}

// The page writes one letter to sessionStorage for each load, leave, hide, unload and show. The
// storage outlasts the single document, so the length of a note is the number of times that event
// happened, whether the page was kept or loaded again.
TEST_F(PortalEndToEndTest, TheTopFrameComesBackFromAnAboutPageWhileAboutFramesStillLoad) {
    server.route("GET", "/app/", TestResponse{200, {{"Content-Type", "text/html"}}, html(R"(
<iframe id="blank" src="about:blank"></iframe>
<iframe id="inline" srcdoc="<p>inline</p>"></iframe>
<iframe id="same" src="/app/frame"></iframe>
<script>
  const note = (key, text) => sessionStorage.setItem(key, (sessionStorage.getItem(key) || '') + text);
  note('loads', 'l');
  addEventListener('beforeunload', () => note('leaves', 'b'));
  addEventListener('pagehide', (event) => note('hides', event.persisted ? 'p' : 'n'));
  addEventListener('unload', () => note('unloads', 'u'));
  addEventListener('pageshow', (event) => note('shows', event.persisted ? 'p' : 'n'));
</script>)")});
    server.route("GET", "/app/frame", TestResponse{200, {{"Content-Type", "text/html"}}, html("<p>frame</p>")});
    show(session());
    ASSERT_TRUE(pageLoaded());
    // Gives the frame's address and text as a JSON array, or null when its document cannot be
    // reached.
    const auto frameFacts = [&](const char* id) {
        return page(std::string("const d = document.getElementById('") + id +
                    "').contentDocument; return d && [d.URL, d.body ? d.body.textContent : null];");
    };
    EXPECT_EQ(frameFacts("blank"), R"(["about:blank",""])");
    EXPECT_EQ(frameFacts("inline"), R"(["about:srcdoc","inline"])");

    // A same-origin frame may still show an about: page.
    page("document.getElementById('same').contentWindow.location.href = 'about:blank'; return true;");
    ASSERT_TRUE(runMainLoopUntil([&] { return frameFacts("same") == R"(["about:blank",""])"; })) << *frameFacts("same");
    EXPECT_EQ(shownUrl(), portalUrl());

    // Back on the portal after the portal's document was hidden `times` times in all.
    const auto backOnThePortal = [&](std::size_t times) {
        return runMainLoopUntil([&] {
            return shownUrl() == portalUrl() && !webkit_web_view_is_loading(webView) &&
                   page("return document.readyState === 'complete' && typeof window.VorLiIOS === 'object' && "
                        "(sessionStorage.getItem('hides') || '').length;") == std::to_string(times);
        });
    };
    // What the portal's documents saw (and the history's length), for failure messages.
    const auto observed = [&] {
        return page("return ['loads', 'leaves', 'hides', 'unloads', 'shows'].map((key) => sessionStorage.getItem(key))"
                    ".concat([history.length]);");
    };
    std::size_t left = 0;
    // The order matters: the first step adds an about: entry to the history, and history.forward()
    // can leave the page only because that entry still lies ahead after the return. The last step
    // replaces the portal's own entry.
    for (const char* leave : {"location.href = 'about:blank';", "history.forward();", "location.replace('about:blank');"}) {
        SCOPED_TRACE(leave);
        page(std::string(leave) + " return true;");
        ASSERT_TRUE(backOnThePortal(++left)) << shownUrl() << " " << observed().value_or("none");
        // Each time the page was left as in any navigation, and shown again.
        EXPECT_EQ(page("return [sessionStorage.getItem('leaves').length, sessionStorage.getItem('shows').length];"),
                  "[" + std::to_string(left) + "," + std::to_string(left + 1) + "]")
            << observed().value_or("none");
        EXPECT_EQ(page("return (await window.VorLiIOS.nativeHistoryStatus()).message_count;"), "0");
    }
    // The page loaded again after the replaced entry still has its session.
    const auto requests = server.requests();
    // Searches from the end for the latest request for the portal page. If the page had been
    // requested once only, the search would end at the very first request, which is what the
    // comparison with prev(rend()) rules out.
    const auto last = std::find_if(requests.rbegin(), requests.rend(), [](const auto& r) { return r.path == "/app/"; });
    ASSERT_NE(last, requests.rend());
    EXPECT_NE(last, std::prev(requests.rend())) << "the page was not requested again";
    EXPECT_EQ(last->headerValues("Cookie"),
              std::vector<std::string>{"__Host-vorli_access=access-token-1; __Host-vorli_refresh=refresh-token-1"});
    EXPECT_TRUE(failures.empty()) << testing::PrintToString(failures);
    EXPECT_TRUE(opener.opened().empty());
}

TEST_F(PortalEndToEndTest, UserLinksElsewhereGoToTheSystemAndSameOriginWindowsOpenInThePortal) {
    // Each of the three targets fills a band 200 pixels high across the whole window, so clicks at
    // heights 100, 300 and 500 hit them whatever the font or the text width.
    const std::string band = "position: fixed; left: 0; width: 100%; height: 200px; display: block; margin: 0;";
    // The same host and port over http is another origin, so the portal may not show it; not being
    // https, it may not go to the system either.
    const std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/app/plain";
    const std::string portal = html("<style>body { margin: 0; }</style>"
                                    "<a href=\"https://help.example.com/page\" style=\"top: 0; " + band + "\">elsewhere</a>"
                                    "<a href=\"" + plain + "\" style=\"top: 200px; " + band + "\">plain</a>"
                                    "<button onclick=\"window.open('/app/opened')\" style=\"top: 400px; " + band +
                                    "\">open</button>");
    server.route("GET", "/app/", TestResponse{200, {{"Content-Type", "text/html"}}, portal});
    server.route("GET", "/app/opened", TestResponse{200, {{"Content-Type", "text/html"}}, html("<p>opened</p>")});
    show(session());
    ASSERT_TRUE(pageLoaded());

    ASSERT_TRUE(click(GTK_WIDGET(webView), 400, 100));
    ASSERT_TRUE(runMainLoopUntil([&] { return !opener.opened().empty(); }));
    EXPECT_EQ(opener.opened(), std::vector<std::string>{"https://help.example.com/page"});

    ASSERT_TRUE(click(GTK_WIDGET(webView), 400, 300));
    // Clicked after the plain link on purpose: once the opened page has been requested, the click
    // before it has been dealt with, and the checks that it did nothing mean something.
    ASSERT_TRUE(click(GTK_WIDGET(webView), 400, 500));
    ASSERT_TRUE(runMainLoopUntil([&] { return server.paths().back() == "/app/opened"; }));
    ASSERT_TRUE(pageLoaded());
    EXPECT_EQ(page("return location.href;"), "\"" + server.url("/app/opened") + "\"");
    // The plain-http link went nowhere: neither to the system nor to the page.
    EXPECT_EQ(opener.opened().size(), 1u);
    EXPECT_EQ(server.paths(), (std::vector<std::string>{"/app/", "/app/opened"}));
    // The one top-level window allowed is the one the test itself has put up.
    GListModel* toplevels = gtk_window_get_toplevels();
    EXPECT_EQ(g_list_model_get_n_items(toplevels), 1u) << "a second window was opened";
    EXPECT_TRUE(failures.empty());
}

TEST_F(PortalEndToEndTest, ASessionWhoseReceiptDiffersLoadsNothingAndReportsTheRefusal) {
    server.route("GET", "/app/", TestResponse{200, {{"Content-Type", "text/html"}}, html("<p>private</p>")});
    const auto good = NativeHistoryBindingVerifier().verify(account, kDeviceId);
    // Takes all values from a verified receipt except the fourth, which is set to false. Within
    // this test the name hides the fixture's second server.
    const NativeHistoryBindingReceipt other(good.accountFingerprint(), good.deviceFingerprint(), good.engine(), false,
                                            good.productionAuthority(), good.mappingSource());
    show(session(other));
    // Waits for the failure text and not for a page, since no page is going to load.
    ASSERT_TRUE(runMainLoopUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{"原生加密历史未能安全绑定当前账号，已拒绝加载私有页面。"});
    // The engine is alive and idle, and asked the server for nothing.
    EXPECT_EQ(page("return 1 + 1;"), "2");
    EXPECT_TRUE(server.requests().empty());
    // With the session refused, the web view has no bridge object either.
    EXPECT_EQ(page("return typeof window.VorLiIOS;"), "\"undefined\"");
}

TEST_F(PortalEndToEndTest, AFailedLoadAndAnEndedContentProcessReportTheirTexts) {
    int closedPort = 0;
    {
        HttpsTestServer gone(HttpsTestServer::webEngine());
        closedPort = gone.port();
    }
    show(session(std::nullopt, "https://127.0.0.1:" + std::to_string(closedPort) + "/app/"));
    ASSERT_TRUE(runMainLoopUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{"VORLI页面加载失败，请检查 HTTPS 服务配置和网络后重新登录。"});

    // Takes the first portal down in the same order as TearDown and clears its text, so that the
    // second wait can end only on a new failure.
    window.reset();
    renderer.reset();
    root.reset();
    failures.clear();
    server.route("GET", "/app/", TestResponse{200, {{"Content-Type", "text/html"}}, html("<p>portal</p>")});
    show(session());
    ASSERT_TRUE(pageLoaded());
    // Ends the engine's content process under a page that has loaded well, which must be reported
    // with a text of its own and not as a failed load.
    webkit_web_view_terminate_web_process(webView);
    ASSERT_TRUE(runMainLoopUntil([&] { return !failures.empty(); }));
    EXPECT_EQ(failures, std::vector<std::string>{"VORLI页面已中断，请重新登录后继续。"});
}

}  // namespace
}  // namespace vorli::test
