#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "Platform/Runtime/Executor.h"
#include "Platform/Time/Clock.h"
#include "Platform/WebView/WebKitBackend.h"
#include "Platform/WebView/WebKitDataStore.h"
#include "Platform/WebView/WebKitView.h"
#include "Platform/WebView/WebView.h"
#include "Support/HttpsTestServer.h"
#include "Support/InputMethodSession.h"
#include "Support/WebKitTestEnvironment.h"

namespace vorli::test {
namespace {

using namespace platform::webview;
using platform::json::Value;

struct Decision {
    std::string url;
    std::optional<bool> mainFrame;  // none: no target frame
    NavigationType type;
};

// Records what the engine asks and tells; allows every navigation unless told otherwise.
struct RecordingDelegate : NavigationDelegate, UIDelegate {
    void decidePolicy(WebView&, const NavigationAction& action, DecisionHandler handler) override {
        decisions.push_back({action.request.url.value_or("<none>"),
                             action.targetFrame ? std::optional<bool>(action.targetFrame->isMainFrame) : std::nullopt,
                             action.navigationType});
        handler(policy ? policy(action) : NavigationActionPolicy::allow);
    }
    void didFailProvisionalNavigation(WebView&, const WebViewError& error) override { failures.push_back(error); }
    void webContentProcessDidTerminate(WebView&) override { ++terminations; }
    void webViewRequestsNewWindow(WebView&, const NavigationAction& action) override {
        newWindows.push_back(action.request.url.value_or("<none>"));
    }
    std::vector<std::string> urlsDecided() const {
        std::vector<std::string> urls;
        for (const auto& decision : decisions) urls.push_back(decision.url);
        return urls;
    }

    std::function<NavigationActionPolicy(const NavigationAction&)> policy;
    std::vector<Decision> decisions;
    std::vector<WebViewError> failures;
    std::vector<std::string> newWindows;
    int terminations = 0;
};

struct RecordingHandler : ScriptMessageHandler {
    void didReceive(UserContentController&, const ScriptMessage& message) override { messages.push_back(message); }
    std::vector<ScriptMessage> messages;
};

// Answers from a thread of its own, as the portal's history queue does.
struct ThreadReplyingHandler : ScriptMessageHandlerWithReply {
    void didReceive(UserContentController&, const ScriptMessage& message, ReplyHandler reply) override {
        messages.push_back(message);
        const std::string mode = message.body.value("mode", "");
        std::thread([mode, reply = std::move(reply)]() mutable {
            if (mode == "resolve") reply(Value{{"answer", 42}, {"text", "好"}}, std::nullopt);
            if (mode == "reject") reply(std::nullopt, "Native request rejected");
            // "drop": the reply handler goes unanswered with this thread.
        }).detach();
    }
    std::vector<ScriptMessage> messages;
};

const char* kFramePage = R"(<!doctype html><meta charset="utf-8"><script>
  window.webkit.messageHandlers.probe.postMessage({from: 'frame', injected: typeof window.__injected});
</script>)";

// The processes below this one whose names start with `prefix` (a process name is cut at 15
// characters: "WebKitWebProces", "WebKitNetworkPr"). The engine's web processes run in a sandbox
// helper's children, so every generation counts.
std::size_t descendantsNamed(const std::string& prefix) {
    std::vector<std::pair<pid_t, pid_t>> parents;  // (process, parent)
    std::vector<std::pair<pid_t, std::string>> names;
    if (DIR* proc = opendir("/proc")) {
        while (dirent* entry = readdir(proc)) {
            const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
            if (pid <= 0) continue;
            std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            const auto open = line.find('('), close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string state;
            pid_t parent = 0;
            rest >> state >> parent;
            if (state == "Z") continue;
            parents.emplace_back(pid, parent);
            names.emplace_back(pid, line.substr(open + 1, close - open - 1));
        }
        closedir(proc);
    }
    std::vector<pid_t> below{getpid()};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, parent] : parents) {
            if (std::find(below.begin(), below.end(), parent) != below.end() &&
                std::find(below.begin(), below.end(), pid) == below.end()) {
                below.push_back(pid);
                grew = true;
            }
        }
    }
    std::size_t count = 0;
    for (const auto& [pid, name] : names) {
        if (pid != getpid() && std::find(below.begin(), below.end(), pid) != below.end() && name.rfind(prefix, 0) == 0) {
            ++count;
        }
    }
    return count;
}

// How a test's web view is made and typed into.
struct Engine {
    // Made from a prepared engine, started ahead as the app starts it while a session is restored,
    // or else the plain way.
    bool prepared = false;
    InputMethod input = InputMethod::none;
};
void PrintTo(const Engine& engine, std::ostream* out) {
    *out << (engine.prepared ? "prepared" : "plain") << ", " << inputMethodName(engine.input);
}

testing::AssertionResult typeAtAPersonsPace(GtkWidget* widget, const std::vector<std::string>& keys,
                                            std::chrono::milliseconds heldFor = std::chrono::milliseconds(50));

// Pinyin committed in a native field of a window of its own: the input method has its engine and
// its dictionary loaded, which it does on the first key it is given, and a key typed before it
// has would wait and come out in an order of its own.
testing::AssertionResult inputMethodComposes(InputMethod input) {
    GtkWidget* field = gtk_entry_new();
    TestWindow window(field, 300, 80);
    if (!window.waitShown()) return testing::AssertionFailure() << "the field's window did not show";
    gtk_widget_grab_focus(field);
    const auto text = [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(field))); };
    // Until then the module may type the keys as they are: tried again a few times.
    const auto composed = [&] {
        const std::string shown = text();
        return std::any_of(shown.begin(), shown.end(), [](char byte) { return (byte & 0x80) != 0; });
    };
    // Until its input context is made, which takes long on a loaded machine, the module keeps a
    // few keys and drops the rest.
    const auto until = std::chrono::steady_clock::now() + patient(std::chrono::seconds(40));
    while (!composed() && std::chrono::steady_clock::now() < until) {
        gtk_editable_set_text(GTK_EDITABLE(field), "");
        // Slowly: a loaded machine's daemon answers late, and a key that comes meanwhile is taken
        // in the middle of the one before.
        if (auto typed = typeAtAPersonsPace(field, {"h", "a", "o", "space"}, std::chrono::milliseconds(150)); !typed) {
            return typed;
        }
        runMainLoopUntil(composed, std::chrono::seconds(3));
    }
    if (!composed()) {
        return testing::AssertionFailure() << "the input method composed no pinyin; the field holds \"" << text()
                                           << "\"\n--- its daemon's output ---\n" << inputMethodLog(input);
    }
    return testing::AssertionSuccess();
}

// Every test runs with a web view made the plain way and with one made from a prepared engine.
class WebKitBackendTest : public testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        ASSERT_TRUE(ensureGraphicalSession());
        ASSERT_TRUE(useInputMethod(GetParam().input));
        if (GetParam().input != InputMethod::none) {
            ASSERT_TRUE(inputMethodComposes(GetParam().input));
        }
        platform::runtime::installMainActor(nullptr);
        other.emplace(HttpsTestServer::webEngine("localhost"));
        WebKitBackendOptions options;
        options.trustedCertificates = {
            {server.host(), server.certificatePem()}, {other->host(), other->certificatePem()}};
        backend = std::make_shared<WebKitBackend>(options);
        install(backend);
        controller = std::make_shared<UserContentController>();
    }
    void TearDown() override {
        window.reset();
        webView.reset();
        install(nullptr);
        platform::time::install(nullptr);
        EXPECT_TRUE(useInputMethod(InputMethod::none));
    }

    std::string otherUrl(const std::string& path) const { return other->url(path); }

    bool prepared() const { return GetParam().prepared; }
    // Prepares the engine for the controller's handlers and waits until its web process has
    // shown the empty page.
    void prepareAndWait() {
        backend->prepare(controller->handlerNames());
        ASSERT_NE(backend->prepared(), nullptr);
        WebKitWebView* starter = backend->prepared()->starter.get();
        ASSERT_TRUE(runMainLoopUntil([&] {
            return webkit_web_view_get_uri(starter) != nullptr && !webkit_web_view_is_loading(starter);
        }));
    }
    // `around` sets the web view among other widgets of the window, which otherwise shows it alone.
    void make(const std::function<GtkWidget*(GtkWidget*)>& around = {}) {
        WebKitWebContext* preparedContext = nullptr;
        if (prepared()) {
            prepareAndWait();
            preparedContext = backend->prepared()->context.get();
        }
        webView = WebView::make({WebsiteDataStore::nonPersistent(), controller});
        if (prepared()) {
            ASSERT_EQ(webkit_web_view_get_context(engine()), preparedContext);
            ASSERT_EQ(backend->prepared(), nullptr);
        }
        webView->setNavigationDelegate(delegate);
        webView->setUIDelegate(delegate);
        window.emplace(around ? around(webView->gtkWidget()) : webView->gtkWidget());
        ASSERT_TRUE(window->waitShown());
    }
    WebKitWebView* engine() const { return static_cast<WebKitView&>(*webView).engineView(); }
    // The page's focused element, as its script names it: by its id, or else its tag.
    std::optional<std::string> pageFocus() const {
        return evaluate(engine(), "const e = document.activeElement; return e ? e.id || e.tagName : null;");
    }
    // Puts the window's focus in the view and the page's on the element `id`, and waits until the
    // engine is done with it.
    testing::AssertionResult focusInPage(const std::string& id);
    // The pointer moved to a point of the widget and still there, the page done with its motion.
    testing::AssertionResult pointerStillOver(GtkWidget* widget, double x, double y);
    bool loadAndWait(const std::string& url) {
        webView->load({url});
        return runMainLoopUntil([&] { return !webkit_web_view_is_loading(engine()); }) &&
               webkit_web_view_get_uri(engine()) != nullptr;
    }

    HttpsTestServer server{HttpsTestServer::webEngine()};
    std::optional<HttpsTestServer> other;
    std::shared_ptr<WebKitBackend> backend;
    std::shared_ptr<UserContentController> controller;
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<WebView> webView;
    std::optional<TestWindow> window;
};

TEST_P(WebKitBackendTest, MessagesCarryTheFrameTheyCameFromAndRepliesFromAnyThreadSettleThePromise) {
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8">
<script>
  window.__seenAtParse = window.__injected;
  window.webkit.messageHandlers.probe.postMessage({from: 'main', n: 1.5, list: [true, null, 'x']});
</script>
<iframe src="/frame"></iframe>
<iframe srcdoc="<script>window.webkit.messageHandlers.probe.postMessage({from: 'srcdoc'})</script>"></iframe>)"});
    server.route("GET", "/frame", TestResponse{200, {{"Content-Type", "text/html"}}, kFramePage});
    auto probe = std::make_shared<RecordingHandler>();
    auto ask = std::make_shared<ThreadReplyingHandler>();
    controller->add(probe, "probe");
    controller->addScriptMessageHandler(ask, ContentWorld::page, "ask");
    controller->addUserScript({"window.__injected = (window.__injected || 0) + 1;"});
    make();
    ASSERT_TRUE(loadAndWait(server.url("/page")));
    ASSERT_TRUE(runMainLoopUntil([&] { return probe->messages.size() == 3; }));

    std::vector<std::tuple<std::string, bool, std::string>> facts;
    for (const auto& message : probe->messages) {
        facts.emplace_back(message.body.value("from", ""), message.frameInfo.isMainFrame,
                           message.frameInfo.request.url.value_or("<none>"));
    }
    std::sort(facts.begin(), facts.end());
    EXPECT_EQ(facts, (std::vector<std::tuple<std::string, bool, std::string>>{
                         {"frame", false, server.url("/frame")},
                         {"main", true, server.url("/page")},
                         {"srcdoc", false, "about:srcdoc"}}));
    for (const auto& message : probe->messages) {
        if (message.body.value("from", "") == "main") {
            EXPECT_EQ(message.body, (Value{{"from", "main"}, {"n", 1.5}, {"list", Value::array({true, nullptr, "x"})}}));
        }
        if (message.body.value("from", "") == "frame") {
            EXPECT_EQ(message.body.value("injected", ""), "undefined") << "a main-frame script ran in a sub-frame";
        }
    }
    // The script ran once, before the page's own.
    EXPECT_EQ(evaluate(engine(), "return [window.__seenAtParse, window.__injected];"), "[1,1]");

    EXPECT_EQ(evaluate(engine(), "return await window.webkit.messageHandlers.ask.postMessage({mode: 'resolve'});"),
              R"({"answer":42,"text":"好"})");
    const std::string settle = R"(
      try { await window.webkit.messageHandlers.ask.postMessage({mode: MODE}); return 'resolved'; }
      catch (error) { return (error instanceof Error) + ':' + error.message; })";
    auto withMode = [&](const std::string& mode) {
        std::string script = settle;
        script.replace(script.find("MODE"), 4, "'" + mode + "'");
        return evaluate(engine(), script);
    };
    EXPECT_EQ(withMode("reject"), "\"true:Native request rejected\"");
    auto dropped = withMode("drop");
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->rfind("\"true:", 0), 0u) << *dropped;
    // What JSON cannot carry is refused at the post, as the platform refuses what it cannot clone.
    EXPECT_EQ(evaluate(engine(), R"(
      const cyclic = {}; cyclic.self = cyclic;
      try { window.webkit.messageHandlers.probe.postMessage(cyclic); return 'posted'; }
      catch (error) { return error.name; })"),
              "\"DataCloneError\"");
    // The page can neither replace nor delete the handler objects.
    EXPECT_EQ(evaluate(engine(), R"(
      const before = window.webkit.messageHandlers.probe;
      try { window.webkit.messageHandlers.probe = {postMessage() {}}; } catch (e) {}
      try { delete window.webkit.messageHandlers.probe; } catch (e) {}
      return window.webkit.messageHandlers.probe === before;)"),
              "true");

    // A removed handler answers no more: a post expecting a reply is rejected.
    controller->removeScriptMessageHandler("ask");
    auto removed = withMode("resolve");
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->rfind("\"true:", 0), 0u) << *removed;
    EXPECT_EQ(ask->messages.size(), 3u);
}

TEST_P(WebKitBackendTest, HandlersOutliveTheEnginesGarbageCollection) {
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, "<p>ok</p>"});
    auto ask = std::make_shared<ThreadReplyingHandler>();
    controller->addScriptMessageHandler(ask, ContentWorld::page, "ask");
    make();
    ASSERT_TRUE(loadAndWait(server.url("/page")));
    // Nothing of the page refers to the handlers while it churns through memory, so the
    // engine's collector may take every object it made for them.
    EXPECT_EQ(evaluate(engine(), R"(
      for (let round = 0; round < 40; ++round) {
        let junk = new Uint8Array(16 * 1024 * 1024);
        junk[round] = round;
        junk = null;
        await new Promise((resolve) => setTimeout(resolve, 0));
      }
      const descriptor = Object.getOwnPropertyDescriptor(window.webkit.messageHandlers, 'ask');
      return [descriptor !== undefined && descriptor.configurable === false,
              await window.webkit.messageHandlers.ask.postMessage({mode: 'resolve'})];)"),
              R"([true,{"answer":42,"text":"好"}])");
    ASSERT_EQ(ask->messages.size(), 1u);
    EXPECT_TRUE(ask->messages[0].frameInfo.isMainFrame);
}

TEST_P(WebKitBackendTest, CookiesSetBeforeTheLoadGoWithItsFirstRequestWhichBypassesCaches) {
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, "<p>ok</p>"});
    make();
    auto& cookies = webView->configuration().websiteDataStore->httpCookieStore();
    EXPECT_FALSE(webView->configuration().websiteDataStore->isPersistent());
    std::vector<std::string> completed;
    cookies.setCookie({"__Host-vorli_access", "access-1", "127.0.0.1", "/", true, true, std::nullopt},
                      [&] { completed.push_back("access"); });
    cookies.setCookie({"__Host-vorli_refresh", "refresh-1", "127.0.0.1", "/", true, true, std::nullopt},
                      [&] { completed.push_back("refresh"); });
    ASSERT_TRUE(runMainLoopUntil([&] { return completed.size() == 2; }));
    EXPECT_EQ(completed, (std::vector<std::string>{"access", "refresh"}));

    webView->load({server.url("/page"), UrlRequest::CachePolicy::reloadIgnoringLocalCacheData, 60});
    ASSERT_TRUE(runMainLoopUntil([&] { return server.requests().size() >= 1; }));
    const auto request = server.requests().front();
    EXPECT_EQ(request.path, "/page");
    ASSERT_EQ(request.headerValues("Cookie").size(), 1u);
    EXPECT_EQ(request.headerValues("Cookie")[0], "__Host-vorli_access=access-1; __Host-vorli_refresh=refresh-1");
    EXPECT_EQ(request.headerValues("Cache-Control"), std::vector<std::string>{"no-cache"});
    // The page cannot read them.
    ASSERT_TRUE(runMainLoopUntil([&] { return !webkit_web_view_is_loading(engine()); }));
    EXPECT_EQ(evaluate(engine(), "return document.cookie;"), "\"\"");
}

// A lifetime past what a date holds (a Max-Age of many digits, or any value a caller hands in)
// still reaches the engine as a lasting cookie, not as one for this session only.
TEST_P(WebKitBackendTest, ACookieWithALifetimeBeyondAnyDateLastsToTheLatestDate) {
    make();
    auto& cookies = webView->configuration().websiteDataStore->httpCookieStore();
    const struct {
        const char* name;
        double expires;
        int year;
    } cases[] = {
        {"largest", std::numeric_limits<double>::max(), 9999},
        {"past_gint64", 1e19, 9999},
        {"infinite", std::numeric_limits<double>::infinity(), 9999},
        {"ordinary", 1893456000, 2030},  // 2030-01-01
    };
    std::size_t completed = 0;
    for (const auto& c : cases) {
        cookies.setCookie({c.name, "1", "127.0.0.1", "/", true, true, c.expires}, [&] { ++completed; });
    }
    ASSERT_TRUE(runMainLoopUntil([&] { return completed == std::size(cases); }));

    WebKitCookieManager* manager = webkit_network_session_get_cookie_manager(webkit_web_view_get_network_session(engine()));
    struct Read {
        bool done = false;
        std::map<std::string, int> years;  // 0: no expiry (a session cookie)
    } read;
    webkit_cookie_manager_get_cookies(
        manager, server.url("/").c_str(), nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* read = static_cast<Read*>(data);
            GList* list = webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, nullptr);
            for (GList* item = list; item != nullptr; item = item->next) {
                auto* cookie = static_cast<SoupCookie*>(item->data);
                GDateTime* expires = soup_cookie_get_expires(cookie);
                read->years[soup_cookie_get_name(cookie)] = expires != nullptr ? g_date_time_get_year(expires) : 0;
            }
            g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
            read->done = true;
        },
        &read);
    ASSERT_TRUE(runMainLoopUntil([&] { return read.done; }));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(read.years.count(c.name), 1u);
        EXPECT_EQ(read.years[c.name], c.year);
    }
}

TEST_P(WebKitBackendTest, OnlyMainFrameSameOriginAndAboutNavigationsAreAskedAndEachNamesItsFrame) {
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<script>
  window.__refused = [];
  document.addEventListener('securitypolicyviolation',
                            (event) => window.__refused.push(event.effectiveDirective + ' ' + event.blockedURI));
</script>
<iframe src="about:blank"></iframe>
<iframe srcdoc="<p>inline</p>"></iframe>
<iframe src="/frame"></iframe>
<iframe id="cross" src=")" + otherUrl("/cross") + R"("></iframe>
<iframe src="data:text/html,data"></iframe>
<iframe src="/leaving"></iframe>
<object data="/object" type="text/html"></object>
<script>
  const blob = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'}));
  const frame = document.createElement('iframe');
  frame.src = blob;
  document.body.appendChild(frame);
</script>)"});
    server.route("GET", "/frame", TestResponse{200, {{"Content-Type", "text/html"}}, "<p>frame</p>"});
    server.route("GET", "/object", TestResponse{200, {{"Content-Type", "text/html"}}, "<p>object</p>"});
    // A same-origin frame that tries to leave for the other origin, by a link and by script.
    server.route("GET", "/leaving", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<a id="away" href=")" + otherUrl("/clicked") + R"(">away</a>
<script>
  document.getElementById('away').click();
  setTimeout(() => { location.href = ')" + otherUrl("/assigned") + R"('; }, 50);
</script>)"});
    other->route("GET", "/cross", TestResponse{200, {{"Content-Type", "text/html"}}, "<p>cross</p>"});
    other->route("GET", "/fetched", TestResponse{200, {{"Access-Control-Allow-Origin", "*"}}, "fetched"});
    make();
    ASSERT_TRUE(loadAndWait(server.url("/page")));
    // The engine reports every frame it refuses to the page that embeds it.
    const auto refusals = [&] { return evaluate(engine(), "return window.__refused.length;").value_or("0"); };
    ASSERT_TRUE(runMainLoopUntil([&] { return refusals() == "5"; })) << *evaluate(engine(), "return window.__refused;");
    EXPECT_EQ(evaluate(engine(), "return window.__refused.map((r) => r.split(' ')[0]).sort();"),
              R"(["frame-src","frame-src","frame-src","frame-src","object-src"])");

    // A blob: frame of the page's own origin is left to the delegate (whose table refuses it
    // whichever frame it names); its URL ends in a random name.
    std::vector<std::tuple<std::string, std::optional<bool>>> asked;
    for (const auto& decision : delegate->decisions) {
        const bool blob = decision.url.rfind("blob:" + server.url("/"), 0) == 0;
        asked.emplace_back(blob ? "blob:" + server.url("/") : decision.url, decision.mainFrame);
    }
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::tuple<std::string, std::optional<bool>>>{
                         {"about:blank", false},
                         {"about:srcdoc", false},
                         {"blob:" + server.url("/"), true},
                         {server.url("/frame"), true},
                         {server.url("/leaving"), true},
                         {server.url("/page"), true}}));
    const auto paths = server.paths();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "/object"), 0);
    // The other origin's server is reachable from the page, but no frame of it ever asked.
    EXPECT_EQ(evaluate(engine(), "return await (await fetch('" + otherUrl("/fetched") + "')).text();"),
              "\"fetched\"");
    EXPECT_EQ(other->paths(), std::vector<std::string>{"/fetched"});
    // Nor can the page's own script point a frame there, or relax the policy.
    delegate->decisions.clear();
    EXPECT_EQ(evaluate(engine(), R"(
      const meta = document.createElement('meta');
      meta.httpEquiv = 'Content-Security-Policy'; meta.content = "frame-src *";
      document.head.appendChild(meta);
      document.getElementById('cross').src = ')" + otherUrl("/cross?again") + R"(';
      return true;)"),
              "true");
    ASSERT_TRUE(runMainLoopUntil([&] { return refusals() == "6"; }));
    EXPECT_TRUE(delegate->decisions.empty());
    EXPECT_EQ(other->paths().size(), 1u);
    EXPECT_TRUE(delegate->failures.empty());
}

// The engine's decision names no frame, and an about: page is taken for a sub-frame's; once it
// commits in the main frame the delegate is asked again, naming the main frame.
TEST_P(WebKitBackendTest, AnAboutPageThatTurnsOutToBeTheMainFramesIsAskedAgainAndUndoneWhenCancelled) {
    struct Case {
        const char* name;
        const char* script;
        bool mainFrameAboutAllowed;
        // Where the main frame ends up, and the delegate's decisions from the about: page on.
        std::string finalPath;
        std::vector<std::tuple<std::string, std::optional<bool>, NavigationType>> decisions;
    };
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, "<p>page</p>"});
    server.route("GET", "/second", TestResponse{200, {{"Content-Type", "text/html"}}, "<p>second</p>"});
    const std::string page = server.url("/page");
    const std::string second = server.url("/second");
    const Case cases[] = {
        {"assigned and cancelled: back to the page's own entry",
         "location.href = 'about:blank';",
         false,
         "/page",
         {{"about:blank", false, NavigationType::other},
          {"about:blank", true, NavigationType::other},
          {page, true, NavigationType::backForward}}},
        {"replacing the entry and cancelled: the page is loaded again",
         "location.replace('about:blank');",
         false,
         "/page",
         {{"about:blank", false, NavigationType::other},
          {"about:blank", true, NavigationType::other},
          {page, true, NavigationType::other}}},
        {"after a history entry of the page's own: back to that one",
         "history.pushState({}, '', '/second'); location.href = 'about:blank';",
         false,
         "/second",
         {{"about:blank", false, NavigationType::other},
          {"about:blank", true, NavigationType::other},
          {second, true, NavigationType::backForward}}},
        {"allowed: the about: page stays",
         "location.href = 'about:blank';",
         true,
         "",
         {{"about:blank", false, NavigationType::other}, {"about:blank", true, NavigationType::other}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        delegate = std::make_shared<RecordingDelegate>();
        const bool allowed = c.mainFrameAboutAllowed;
        delegate->policy = [allowed](const NavigationAction& action) {
            const bool mainFrameAbout = action.targetFrame && action.targetFrame->isMainFrame &&
                                        action.request.url && action.request.url->rfind("about:", 0) == 0;
            return mainFrameAbout && !allowed ? NavigationActionPolicy::cancel : NavigationActionPolicy::allow;
        };
        window.reset();
        make();
        ASSERT_TRUE(loadAndWait(page));
        const std::size_t before = delegate->decisions.size();
        ASSERT_TRUE(evaluate(engine(), std::string(c.script) + " return true;"));
        ASSERT_TRUE(runMainLoopUntil([&] { return delegate->decisions.size() >= before + c.decisions.size(); }));
        const std::string expectedUrl = c.finalPath.empty() ? "about:blank" : server.url(c.finalPath);
        const auto shownUrl = [&] {
            const char* url = webkit_web_view_get_uri(engine());
            return std::string(url != nullptr ? url : "<none>");
        };
        ASSERT_TRUE(runMainLoopUntil([&] { return !webkit_web_view_is_loading(engine()) && shownUrl() == expectedUrl; }))
            << shownUrl();
        std::vector<std::tuple<std::string, std::optional<bool>, NavigationType>> decided;
        for (std::size_t i = before; i < delegate->decisions.size(); ++i) {
            const auto& decision = delegate->decisions[i];
            decided.emplace_back(decision.url, decision.mainFrame, decision.type);
        }
        EXPECT_EQ(decided, c.decisions);
        if (!c.finalPath.empty()) {
            EXPECT_EQ(evaluate(engine(), "return location.pathname;"), "\"" + c.finalPath + "\"");
        }
        EXPECT_TRUE(delegate->failures.empty());
    }
}

// A page that leaves for an about: page whenever it is shown would be taken back and shown again
// for ever, one load per round. The view takes one shown page back a few times, then stays and
// reports the load as failed; a page it is sent to anew may be taken back as often again.
TEST_P(WebKitBackendTest, APageThatLeavesForAnAboutPageWheneverItIsShownEndsInALoadFailure) {
    const auto leavingWhenShown = [](const char* leave) {
        return TestResponse{200, {{"Content-Type", "text/html"}},
                            std::string("<p>leaving</p><script>addEventListener('pageshow', () => { ") + leave +
                                " });</script>"};
    };
    server.route("GET", "/replacing", leavingWhenShown("location.replace('about:blank');"));
    server.route("GET", "/assigning", leavingWhenShown("location.href = 'about:blank';"));
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, "<p>page</p>"});
    const auto cancelMainFrameAbout = [](const NavigationAction& action) {
        const bool mainFrameAbout = action.targetFrame && action.targetFrame->isMainFrame && action.request.url &&
                                    action.request.url->rfind("about:", 0) == 0;
        return mainFrameAbout ? NavigationActionPolicy::cancel : NavigationActionPolicy::allow;
    };
    const auto shownUrl = [&] {
        const char* url = webkit_web_view_get_uri(engine());
        return std::string(url != nullptr ? url : "<none>");
    };
    const auto requestsFor = [&](const std::string& path) {
        const auto paths = server.paths();
        return std::count(paths.begin(), paths.end(), path);
    };
    for (const std::string path : {"/replacing", "/assigning"}) {
        SCOPED_TRACE(path);
        delegate = std::make_shared<RecordingDelegate>();
        delegate->policy = cancelMainFrameAbout;
        window.reset();
        make();
        webView->load({server.url(path)});
        ASSERT_TRUE(runMainLoopUntil([&] { return !delegate->failures.empty(); }))
            << requestsFor(path) << " requests, " << delegate->decisions.size() << " decisions";
        EXPECT_EQ(delegate->failures[0].code, WebViewError::httpTooManyRedirects) << delegate->failures[0].description;
        // The first load, and at most one more for each time the page was taken back.
        const auto requests = requestsFor(path);
        EXPECT_LE(requests, 4);
        // It stays so: a round trip through the engine later nothing more was loaded or reported.
        EXPECT_EQ(evaluate(engine(), "return location.href;"), "\"about:blank\"");
        EXPECT_EQ(shownUrl(), "about:blank");
        EXPECT_EQ(requestsFor(path), requests);
        EXPECT_EQ(delegate->failures.size(), 1u);

        // A page the view is sent to is taken back as often again; each return to it is still
        // that one shown page.
        ASSERT_TRUE(loadAndWait(server.url("/page")));
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            const std::size_t before = delegate->decisions.size();
            ASSERT_TRUE(evaluate(engine(), "location.href = 'about:blank'; return true;"));
            // Asked as a sub-frame's, then as the main frame's, then the way back.
            ASSERT_TRUE(runMainLoopUntil([&] {
                return delegate->decisions.size() >= before + 3 && shownUrl() == server.url("/page") &&
                       !webkit_web_view_is_loading(engine());
            })) << shownUrl();
            ASSERT_EQ(delegate->failures.size(), 1u);
        }
        ASSERT_TRUE(evaluate(engine(), "location.href = 'about:blank'; return true;"));
        ASSERT_TRUE(runMainLoopUntil([&] { return delegate->failures.size() == 2; }));
        EXPECT_EQ(delegate->failures[1].code, WebViewError::httpTooManyRedirects);
        EXPECT_EQ(evaluate(engine(), "return location.href;"), "\"about:blank\"");
    }
}

TEST_P(WebKitBackendTest, ACancelledNavigationIsNoFailureAndLinksSayTheyWereActivated) {
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}},
                                              "<a id='away' href='https://elsewhere.test/'>away</a>"});
    delegate->policy = [](const NavigationAction& action) {
        return action.request.url && action.request.url->find("elsewhere") != std::string::npos
                   ? NavigationActionPolicy::cancel
                   : NavigationActionPolicy::allow;
    };
    make();
    ASSERT_TRUE(loadAndWait(server.url("/page")));
    ASSERT_TRUE(evaluate(engine(), "document.getElementById('away').click(); return true;"));
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate->decisions.size() == 2; }));
    EXPECT_EQ(delegate->decisions[1].url, "https://elsewhere.test/");
    EXPECT_EQ(delegate->decisions[1].mainFrame, true);
    EXPECT_EQ(delegate->decisions[1].type, NavigationType::linkActivated);
    EXPECT_EQ(evaluate(engine(), "return location.href;"), "\"" + server.url("/page") + "\"");
    EXPECT_TRUE(delegate->failures.empty());
}

TEST_P(WebKitBackendTest, FailuresArriveInThePlatformsCodes) {
    // Nothing listens on a port the server just gave up.
    int closedPort = 0;
    {
        HttpsTestServer gone(HttpsTestServer::webEngine());
        closedPort = gone.port();
    }
    make();
    webView->load({"https://127.0.0.1:" + std::to_string(closedPort) + "/"});
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate->failures.size() == 1; }));
    EXPECT_EQ(delegate->failures[0].code, WebViewError::cannotConnectToHost) << delegate->failures[0].description;

    server.neverAnswer("GET", "/slow");
    webView->load({server.url("/slow")});
    ASSERT_TRUE(runMainLoopUntil([&] { return server.requests().size() >= 1; }));
    webView->stopLoading();
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate->failures.size() == 2; }));
    EXPECT_EQ(delegate->failures[1].code, WebViewError::cancelled) << delegate->failures[1].description;

    // The request's time-out is the view's own, on the app's clock.
    auto clock = std::make_shared<platform::time::ManualClock>(1'000'000);
    platform::time::install(clock);
    webView->load({server.url("/slow"), UrlRequest::CachePolicy::useProtocolCachePolicy, 60});
    ASSERT_TRUE(runMainLoopUntil([&] { return server.requests().size() >= 2; }));
    clock->advance(59);
    // Only the time-out can end this load: the server never answers, and the clock it runs on
    // moves only when the test moves it. A time-out due by now has fired inside advance() and
    // posted its stop to this thread, whose failure follows within a few turns of the loop; at
    // 59 s nothing is due, so nothing can come later either.
    runMainLoopUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(delegate->failures.size(), 2u);
    clock->advance(1);
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate->failures.size() == 3; }));
    EXPECT_EQ(delegate->failures[2].code, WebViewError::timedOut) << delegate->failures[2].description;
}

TEST_P(WebKitBackendTest, AnEndedContentProcessIsReported) {
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, "<p>ok</p>"});
    make();
    ASSERT_TRUE(loadAndWait(server.url("/page")));
    webkit_web_view_terminate_web_process(engine());
    ASSERT_TRUE(runMainLoopUntil([&] { return delegate->terminations == 1; }));
}

TEST_P(WebKitBackendTest, WindowRequestsAreAskedWithoutAFrameAndOpenNoWindowOfTheirOwn) {
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<style>a { position: fixed; inset: 0; display: block; }</style>
<a href="/popup" target="_blank">open</a>)"});
    make();
    ASSERT_TRUE(loadAndWait(server.url("/page")));
    GListModel* toplevels = gtk_window_get_toplevels();
    const guint windowsBefore = g_list_model_get_n_items(toplevels);
    ASSERT_TRUE(click(webView->gtkWidget(), 400, 300));
    ASSERT_TRUE(runMainLoopUntil([&] { return !delegate->newWindows.empty(); }));
    EXPECT_EQ(delegate->newWindows, std::vector<std::string>{server.url("/popup")});
    ASSERT_EQ(delegate->decisions.size(), 2u);
    EXPECT_EQ(delegate->decisions[1].url, server.url("/popup"));
    EXPECT_EQ(delegate->decisions[1].mainFrame, std::nullopt);
    EXPECT_EQ(delegate->decisions[1].type, NavigationType::linkActivated);
    // The engine shows a new window, and loads its page, only in a web view that its "create"
    // signal hands back; that signal was answered (with none) when the request reached the
    // delegate above, so no window or load can come later. The turns of the loop let one that
    // was made anyway be mapped and fetch its page before the counts are read.
    runMainLoopUntil([] { return false; }, std::chrono::milliseconds(200));
    EXPECT_EQ(g_list_model_get_n_items(toplevels), windowsBefore);
    EXPECT_EQ(server.requests().size(), 1u) << "the window's page was loaded";
}

TEST_P(WebKitBackendTest, TheEnginesOwnDialogsStayShutAndAuthenticationGoesOnWithoutCredentials) {
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, "<p>ok</p>"});
    server.route("GET", "/private", TestResponse{401, {{"WWW-Authenticate", "Basic realm=\"test\""},
                                                      {"Content-Type", "text/html"}}, "<p id='denied'>denied</p>"});
    make();
    ASSERT_TRUE(loadAndWait(server.url("/page")));
    EXPECT_EQ(evaluate(engine(), "alert('hello'); return [confirm('sure?'), prompt('name?')];"), "[false,null]");
    ASSERT_TRUE(loadAndWait(server.url("/private")));
    EXPECT_EQ(evaluate(engine(), "return document.getElementById('denied').textContent;"), "\"denied\"");
    EXPECT_TRUE(delegate->failures.empty());
}

TEST_P(WebKitBackendTest, NothingIsDownloaded) {
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}},
                                              "<a id='save' href='/file.bin' download>save</a>"});
    server.route("GET", "/file.bin", TestResponse{200, {{"Content-Type", "application/octet-stream"}}, "bytes"});
    make();
    ASSERT_TRUE(loadAndWait(server.url("/page")));
    struct Downloads {
        int started = 0;
        int cancelled = 0;
        int finished = 0;
    } downloads;
    WebKitNetworkSession* session = webkit_web_view_get_network_session(engine());
    const gulong handler = g_signal_connect(
        session, "download-started", G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download, Downloads* seen) {
            ++seen->started;
            g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, Downloads* seen) {
                                 if (g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
                                     ++seen->cancelled;
                                 }
                             }),
                             seen);
            g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload*, Downloads* seen) { ++seen->finished; }),
                             seen);
        }),
        &downloads);

    // A link that asks for a download, and a page the engine cannot show.
    ASSERT_TRUE(evaluate(engine(), "document.getElementById('save').click(); return true;"));
    ASSERT_TRUE(runMainLoopUntil([&] { return downloads.cancelled == 1; }));
    webView->load({server.url("/file.bin")});
    ASSERT_TRUE(runMainLoopUntil([&] { return !delegate->failures.empty(); }));
    EXPECT_NE(delegate->failures[0].code, WebViewError::cancelled) << delegate->failures[0].description;
    EXPECT_EQ(downloads.started, 1);
    g_signal_handler_disconnect(session, handler);
    EXPECT_EQ(downloads.finished, 1) << "a cancelled download also finishes";
}

using WebKitInputTest = WebKitBackendTest;

// Every widget the focus of a window goes to, in order, while the object lives.
class FocusTrail {
public:
    explicit FocusTrail(GtkWindow* window) : window_(window) {
        g_signal_connect(window_, "notify::focus-widget",
                         G_CALLBACK(+[](GtkWindow* window, GParamSpec*, FocusTrail* trail) {
                             trail->widgets.push_back(gtk_window_get_focus(window));
                         }),
                         this);
    }
    ~FocusTrail() { g_signal_handlers_disconnect_by_data(window_, this); }
    FocusTrail(const FocusTrail&) = delete;
    FocusTrail& operator=(const FocusTrail&) = delete;

    std::vector<GtkWidget*> widgets;

private:
    GtkWindow* window_;
};

testing::AssertionResult WebKitBackendTest::pointerStillOver(GtkWidget* widget, double x, double y) {
    if (auto moved = movePointer(widget, x, y); !moved) return moved;
    return pageDrawnAndSettled(engine());
}

// Keys and the text they leave in a field, as the page's script gives it.
struct Typed {
    std::vector<std::string> keys;
    std::string text;
};

// The widgets one above another, the web view among them taking the height left.
GtkWidget* column(GtkWidget* page, std::initializer_list<GtkWidget*> widgets) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_vexpand(page, TRUE);
    for (GtkWidget* widget : widgets) gtk_box_append(GTK_BOX(box), widget);
    return box;
}

// A point of one of the page's elements: as far across its rectangle r as `across` says, and
// halfway down.
std::optional<std::pair<double, double>> pointIn(WebKitWebView* engine, const std::string& id, const std::string& across) {
    const auto where = evaluate(engine, "const r = document.getElementById('" + id +
                                            "').getBoundingClientRect(); return [" + across + ", r.top + r.height / 2];");
    if (!where) return std::nullopt;
    const Value point = Value::parse(*where);
    return std::pair{point[0].get<double>(), point[1].get<double>()};
}

// Presses the keys one after another as a person types them: an input method takes a burst of keys
// faster than anyone types in an order of its own.
testing::AssertionResult typeAtAPersonsPace(GtkWidget* widget, const std::vector<std::string>& keys,
                                            std::chrono::milliseconds heldFor) {
    for (const auto& key : keys) {
        if (auto pressed = pressKey(widget, key, heldFor); !pressed) return pressed;
        letTimePass(std::chrono::milliseconds(60));
    }
    return testing::AssertionSuccess();
}

// With an input method on, the letters a test types are pinyin, each committed with a space, and
// the page gets its key names from the input method and the text the input method chose: what the
// page got then says only where each key and the text went. `keys` as typed with no input method.
std::vector<std::string> asTyped(InputMethod input, const std::vector<std::string>& keys) {
    if (input == InputMethod::none) return keys;
    std::vector<std::string> typed;
    for (const auto& key : keys) {
        typed.push_back(key);
        if (key.size() == 1 && std::isalpha(static_cast<unsigned char>(key[0]))) typed.push_back("space");
    }
    return typed;
}
// The page's log of keys ("k:x@three") and fields' texts ("\",,x\""), as far as they tell the same
// with an input method on: every key but Tab named "*", a run of them in one field as one, and
// every text as "T".
std::string whereItWent(InputMethod input, const std::string& told) {
    if (input == InputMethod::none) return told;
    std::string shown = std::regex_replace(told, std::regex("k:(?!Tab@)[^@ ]+@"), "k:*@");
    shown = std::regex_replace(shown, std::regex("(k:\\*@[^ \"]+)( \\1)+"), "$1");
    if (shown.find("k:") == std::string::npos && shown.find("m@") == std::string::npos) {
        shown = std::regex_replace(shown, std::regex("[^,\"]+"), "T");
    }
    return shown;
}

testing::AssertionResult WebKitBackendTest::focusInPage(const std::string& id) {
    GtkWidget* page = GTK_WIDGET(engine());
    gtk_widget_grab_focus(page);
    if (!evaluate(engine(), "document.getElementById('" + id + "').focus(); return true;")) {
        return testing::AssertionFailure() << "the page did not answer";
    }
    if (!runMainLoopUntil([&] {
            return gtk_window_get_focus(GTK_WINDOW(gtk_widget_get_root(page))) == page && pageFocus() == '"' + id + '"';
        })) {
        return testing::AssertionFailure() << "the focus is not on " << id << " in the page but on "
                                           << pageFocus().value_or("?");
    }
    return settle(engine());
}

// Tab and Shift+Tab run through the page's elements and then leave the web view for the window's
// next widget that way, once: never into a widget of the engine's own, and typing no tab anywhere,
// while editing keys still work in the page's field.
TEST_P(WebKitInputTest, TabLeavesThePageOnceForTheWindowsNextWidgetAndTypesNoTab) {
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><p>VORLI</p><input id="field"><button id="last">好</button>)"});
    GtkWidget* above = gtk_button_new_with_label("above");
    GtkWidget* below = gtk_button_new_with_label("below");
    make([&](GtkWidget* page) {
        return column(page, {above, page, below});
    });
    ASSERT_TRUE(loadAndWait(server.url("/page")));
    GtkWindow* root = GTK_WINDOW(gtk_widget_get_root(above));
    GtkWidget* page = GTK_WIDGET(engine());
    const auto named = [&](const std::vector<GtkWidget*>& widgets) {
        std::vector<std::string> names;
        for (GtkWidget* widget : widgets) {
            names.push_back(widget == nullptr ? "none"
                            : widget == above ? "above"
                            : widget == below ? "below"
                            : widget == page  ? "the web view"
                                              : G_OBJECT_TYPE_NAME(widget));
        }
        return names;
    };
    const auto fieldValue = [&] { return evaluate(engine(), "return document.getElementById('field').value;"); };
    // Editing keys, or with an input method pinyin, committed and then edited.
    const Typed typed = GetParam().input == InputMethod::none ? Typed{{"a", "b", "BackSpace"}, "\"a\""}
                                                              : Typed{{"n", "i", "h", "a", "o", "space", "BackSpace"}, "\"你\""};

    struct Row {
        const char* key;
        GtkWidget* from;
        std::vector<std::string> pageStops;  // as the page's script names its focused element
        GtkWidget* to;
    };
    for (const Row& row : {Row{"Tab", above, {"\"BODY\"", "\"field\"", "\"last\""}, below},
                           Row{"shift+Tab", below, {"\"BODY\"", "\"last\"", "\"field\""}, above}}) {
        SCOPED_TRACE(row.key);
        ASSERT_TRUE(evaluate(engine(), "document.getElementById('field').value = ''; return true;"));
        gtk_widget_grab_focus(row.from);
        FocusTrail trail(root);
        for (const auto& stop : row.pageStops) {
            ASSERT_TRUE(typeAtAPersonsPace(page, {row.key}, std::chrono::milliseconds(0)));
            ASSERT_TRUE(runMainLoopUntil([&] { return gtk_window_get_focus(root) == page && pageFocus() == stop; }))
                << "not on " << stop << " in the page but on " << pageFocus().value_or("?") << " there, and on "
                << testing::PrintToString(named({gtk_window_get_focus(root)})) << " in the window";
            if (stop == "\"field\"") {
                ASSERT_TRUE(typeAtAPersonsPace(page, typed.keys));
                ASSERT_TRUE(runMainLoopUntil([&] { return fieldValue() == typed.text; }))
                    << "the field holds " << fieldValue().value_or("?");
            }
        }
        const std::size_t inPage = trail.widgets.size();
        ASSERT_TRUE(typeAtAPersonsPace(page, {row.key}, std::chrono::milliseconds(0)));
        ASSERT_TRUE(runMainLoopUntil([&] { return gtk_window_get_focus(root) != page; }));
        ASSERT_TRUE(settle(engine()));
        EXPECT_EQ(named({gtk_window_get_focus(root)}), named({row.to}));
        const std::vector<GtkWidget*> leaving(trail.widgets.begin() + inPage, trail.widgets.end());
        EXPECT_EQ(named(leaving), named({row.to})) << "the key that leaves the page moves the focus once";
        EXPECT_EQ(std::count_if(trail.widgets.begin(), trail.widgets.end(),
                                [](GtkWidget* widget) { return widget != nullptr && GTK_IS_TEXT_VIEW(widget); }),
                  0)
            << "the focus went to a text view on its way " << testing::PrintToString(named(trail.widgets));
        EXPECT_EQ(fieldValue(), typed.text) << "no key typed into the field after it was left";
    }
}

// Keys pressed faster than the engine answers them (a held Tab, a busy machine) go where the same
// keys pressed one at a time would: each Tab and Shift+Tab moves the focus one stop, whether the page
// or GTK takes it, also after the page has given the focus away; a page that moves its own focus
// on Tab still does; typed keys land where the Tabs before them led.
TEST_P(WebKitBackendTest, KeysPressedTogetherMoveTheFocusAsKeysPressedOneAtATime) {
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><p>VORLI</p><input id="field"><button id="last">好</button>)"});
    // Its own order skips the middle button.
    server.route("GET", "/own", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><input id="field"><button id="middle">中</button><button id="last">好</button><script>
document.addEventListener('keydown', event => {
  if (event.key !== 'Tab' || event.shiftKey || document.activeElement.id !== 'field') return;
  event.preventDefault();
  document.getElementById('last').focus();
});
</script>)"});
    server.route("GET", "/fields", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><input id="before"><input id="field"><input id="after">)"});
    std::vector<std::pair<GtkWidget*, std::string>> names;
    make([&](GtkWidget* page) {
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_widget_set_vexpand(page, TRUE);
        for (const char* name : {"above3", "above2", "above1", "", "below1", "below2", "below3"}) {
            GtkWidget* widget = *name != '\0' ? gtk_button_new_with_label(name) : page;
            names.emplace_back(widget, *name != '\0' ? name : "the web view");
            gtk_box_append(GTK_BOX(box), widget);
        }
        return box;
    });
    GtkWidget* page = GTK_WIDGET(engine());
    GtkWindow* root = GTK_WINDOW(gtk_widget_get_root(page));
    const auto named = [&](const std::vector<GtkWidget*>& widgets) {
        std::vector<std::string> shown;
        for (GtkWidget* widget : widgets) {
            const auto known =
                std::find_if(names.begin(), names.end(), [&](const auto& name) { return name.first == widget; });
            shown.push_back(known != names.end() ? known->second : widget ? G_OBJECT_TYPE_NAME(widget) : "none");
        }
        return shown;
    };
    const auto fieldValue = [&] { return evaluate(engine(), "return document.getElementById('field').value;"); };

    struct Row {
        const char* name;
        const char* path;
        const char* from;  // the page's element that has the focus first
        std::vector<std::string> keys;
        std::vector<std::string> stops;  // every widget the focus of the window goes to, in order
        const char* endsInPageOn;        // as the page names its focused element, if the focus ends in the view
        const char* fieldHolds;
    };
    const Row rows[] = {
        {"Tab and Shift+Tab from the last element", "/page", "last", {"Tab", "shift+Tab"},
         {"below1", "the web view"}, "\"BODY\"", "\"\""},
        {"three Tabs from the last element", "/page", "last", {"Tab", "Tab", "Tab"},
         {"below1", "below2", "below3"}, nullptr, "\"\""},
        {"three Shift+Tabs from the first element", "/page", "field", {"shift+Tab", "shift+Tab", "shift+Tab"},
         {"above1", "above2", "above3"}, nullptr, "\"\""},
        {"Tabs through a page that moves its focus itself", "/own", "field", {"Tab", "Tab", "Tab", "Tab"},
         {"below1", "below2", "below3"}, nullptr, "\"\""},
        {"typing between Tabs that leave the page and come back", "/page", "field",
         // A field reached by Tab has its text selected: Right keeps it.
         {"a", "Tab", "Tab", "shift+Tab", "shift+Tab", "shift+Tab", "Right", "b"}, {"below1", "the web view"},
         "\"field\"",
         "\"ab\""},
        // The clipboard holds "p".
        {"pasting and cutting behind Tabs", "/fields", "before",
         {"Tab", "shift+Tab", "Tab", "x", "ctrl+v", "y", "Home", "shift+Right", "ctrl+x"}, {}, "\"field\"", "\"py\""},
    };
    gdk_clipboard_set_text(gtk_widget_get_clipboard(page), "p");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(loadAndWait(server.url(row.path)));
        ASSERT_TRUE(focusInPage(row.from));
        FocusTrail trail(root);
        // One burst: nothing waits for the engine between the keys.
        for (const auto& key : row.keys) ASSERT_TRUE(pressKey(page, key));
        const auto arrived = [&] {
            return named(trail.widgets) == row.stops &&
                   (row.endsInPageOn == nullptr || pageFocus() == row.endsInPageOn) && fieldValue() == row.fieldHolds;
        };
        EXPECT_TRUE(runMainLoopUntil(arrived))
            << "the focus went to " << testing::PrintToString(named(trail.widgets)) << ", is on "
            << pageFocus().value_or("?") << " in the page, and the field holds " << fieldValue().value_or("?");
        // And stays there.
        ASSERT_TRUE(settle(engine()));
        ASSERT_TRUE(settle(engine()));
        EXPECT_TRUE(arrived()) << "then the focus went on to " << testing::PrintToString(named(trail.widgets))
                               << ", is on " << pageFocus().value_or("?") << " in the page, and the field holds "
                               << fieldValue().value_or("?");
    }
}

// Every event of the given kinds that reaches a surface of the display, from the X server or put
// on its queue again, counted once, while the object lives.
class SurfaceEvents {
public:
    explicit SurfaceEvents(std::vector<GdkEventType> types)
        : types_(std::move(types)), signal_(g_signal_lookup("event", GDK_TYPE_SURFACE)) {
        hook_ = g_signal_add_emission_hook(signal_, 0, seen, this, nullptr);
    }
    ~SurfaceEvents() {
        g_signal_remove_emission_hook(signal_, hook_);
        for (GdkEvent* event : events_) gdk_event_unref(event);
    }
    SurfaceEvents(const SurfaceEvents&) = delete;
    SurfaceEvents& operator=(const SurfaceEvents&) = delete;

    std::size_t count() const { return events_.size(); }
    // The events' own times (the display's milliseconds), in the order they first came.
    std::vector<guint32> times(GdkEventType type) const {
        std::vector<guint32> times;
        for (GdkEvent* event : events_) {
            if (gdk_event_get_event_type(event) == type) times.push_back(gdk_event_get_time(event));
        }
        return times;
    }
    // How many times each event of the type reached a surface, in the order they first came: an
    // event held on its way and put on the display's queue again reaches it once more.
    std::vector<int> arrivals(GdkEventType type) const {
        std::vector<int> arrivals;
        for (std::size_t i = 0; i < events_.size(); ++i) {
            if (gdk_event_get_event_type(events_[i]) == type) arrivals.push_back(arrivals_[i]);
        }
        return arrivals;
    }

private:
    static gboolean seen(GSignalInvocationHint*, guint count, const GValue* values, gpointer self) {
        auto& seen = *static_cast<SurfaceEvents*>(self);
        auto* event = count > 1 ? static_cast<GdkEvent*>(g_value_peek_pointer(&values[1])) : nullptr;
        if (event == nullptr ||
            std::find(seen.types_.begin(), seen.types_.end(), gdk_event_get_event_type(event)) == seen.types_.end()) {
            return TRUE;
        }
        const auto known = std::find(seen.events_.begin(), seen.events_.end(), event);
        if (known != seen.events_.end()) {
            ++seen.arrivals_[known - seen.events_.begin()];
        } else {
            // Held, so that no later event can have the address of one counted.
            seen.events_.push_back(gdk_event_ref(event));
            seen.arrivals_.push_back(1);
        }
        return TRUE;
    }

    std::vector<GdkEventType> types_;
    guint signal_;
    gulong hook_ = 0;
    std::vector<GdkEvent*> events_;
    std::vector<int> arrivals_;
};

// Lets a request through once the test opens it, each opening one request in the order they came:
// a page that waits for it stays busy as long as the test needs, however loaded the machine is.
class Gate {
public:
    void open() {
        std::lock_guard lock(mutex_);
        ++opened_;
        changed_.notify_all();
    }
    // On the server's thread: waits for the opening of this request, or for the test's patience.
    TestResponse pass() {
        std::unique_lock lock(mutex_);
        const int number = ++arrived_;
        changed_.wait_for(lock, patient(std::chrono::seconds(60)), [&] { return opened_ >= number; });
        return {200, {{"Content-Type", "text/plain"}}, "open"};
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int arrived_ = 0;
    int opened_ = 0;
};

// A page's script: its first Tab keeps it busy until the test's gate (at /wait) lets it go, and it
// says when that begins to the handler "probe"; it keeps a log of the keys it gets.
const char* const kBusyFirstTab = R"(let slow = true;
window.inputLog = [];
document.addEventListener('keydown', event => {
  window.inputLog.push('k:' + event.key + '@' + document.activeElement.id);
  if (event.key !== 'Tab' || !slow) return;
  slow = false;
  window.webkit.messageHandlers.probe.postMessage('tab');
  const wait = new XMLHttpRequest();
  wait.open('GET', '/wait', false);
  wait.send();
});
)";

// A Tab pressed in the page, whose first keeps it busy (kBusyFirstTab, which tells `probe`), and a
// click at a point of the page made once the page is busy with it: both have reached the window.
testing::AssertionResult clickBehindABusyTab(GtkWidget* page, RecordingHandler& probe, double x, double y) {
    probe.messages.clear();
    SurfaceEvents presses({GDK_KEY_PRESS});
    SurfaceEvents buttons({GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE});
    if (auto pressed = pressKey(page, "Tab"); !pressed) return pressed;
    if (!runMainLoopUntil([&] { return !probe.messages.empty() && presses.count() >= 1; })) {
        return testing::AssertionFailure() << "the page did not begin its Tab";
    }
    if (auto clicked = click(page, x, y); !clicked) return clicked;
    if (!runMainLoopUntil([&] { return buttons.count() >= 2; })) {
        return testing::AssertionFailure() << "the click did not reach the window";
    }
    return testing::AssertionSuccess();
}

// A page of three fields whose first Tab keeps it busy (kBusyFirstTab), logging each press with
// its count ("m2@one").
std::string clicksPage() {
    return R"(<!doctype html>
<meta charset="utf-8"><input id="one" value="abcd efgh"><input id="two"><input id="three"><script>)" +
           std::string(kBusyFirstTab) + R"(
document.addEventListener('mousedown', event => window.inputLog.push('m' + event.detail + '@' + event.target.id));
</script>)";
}

// GTK's file chooser dialog that the engine shows for the page, once it is shown.
GtkWindow* shownFileChooser() {
    GListModel* toplevels = gtk_window_get_toplevels();
    for (guint i = 0; i < g_list_model_get_n_items(toplevels); ++i) {
        auto* window = GTK_WINDOW(g_list_model_get_item(toplevels, i));
        g_object_unref(window);  // the list keeps it
        if (GTK_IS_FILE_CHOOSER(window) && gtk_widget_get_visible(GTK_WIDGET(window))) return window;
    }
    return nullptr;
}

// Keys that wait behind a Tab still in the engine are held only for the page, and keep their order
// with the pointer's input: a click or a drag made after them reaches the page after them, and one
// beside the page comes after them and keeps its focus; a modal window that comes meanwhile (the
// app's own kind, or the file chooser the engine shows for the page) takes none of them and leaves
// the window taking keys once it is closed; a view that leaves the window takes its keys with it,
// and the field that has the focus then gets only what is typed after, and so does it when the
// page's web process ends; a window that stops being the active one lets them go on into the page.
TEST_P(WebKitInputTest, KeysHeldForThePageGoNowhereElseAndNeverLeaveTheWindowDeaf) {
    // No hold ends for lack of time here, however slow the machine: the clock does not move.
    platform::time::install(std::make_shared<platform::time::ManualClock>(1'000'000));
    // The first Tab keeps the page busy until the test lets it go, and the page says when it
    // begins; the page keeps a log of the keys and presses it gets.
    Gate gate;
    server.route("GET", "/wait", [&](const RecordedRequest&) { return gate.pass(); });
    server.route("GET", "/held", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><input id="one"><input id="two"><input id="three"><button id="open">开</button>
<input id="file" type="file"><script>)" + std::string(kBusyFirstTab) + R"(
document.addEventListener('mousedown', event => window.inputLog.push('m@' + event.target.id));
document.addEventListener('mousemove', () => window.pointedAt = true);
document.getElementById('open').addEventListener('click', () => document.getElementById('file').click());
</script>)"});
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    GtkWidget* box = nullptr;
    GtkWidget* entry = gtk_entry_new();
    make([&](GtkWidget* page) {
        box = column(page, {page, entry});
        return box;
    });
    GtkWidget* page = GTK_WIDGET(engine());
    GtkWindow* root = GTK_WINDOW(gtk_widget_get_root(page));
    const auto fieldsHold = [&] {
        return evaluate(engine(), "return ['one', 'two', 'three'].map(id => document.getElementById(id).value).join();");
    };
    const auto pageLog = [&] { return evaluate(engine(), "return window.inputLog.join(' ');"); };
    const auto entryText = [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(entry))); };

    enum class Then { click, clickBeside, drag, modalWindow, fileChooser, windowInactive, webProcessEnds, viewLeaves };
    struct Row {
        const char* name;
        const char* from;  // the page's element that has the focus first
        std::vector<std::string> keys;
        Then then;
        const char* fieldsThenHold;  // the page's three fields, once the first Tab is done
        const char* pageGot;         // the page's log of keys and presses, when it tells the order
        const char* entryHolds = "";  // what the row types into the native field itself
    };
    const Row rows[] = {
        {"a click on the first field", "one", {"Tab", "Tab", "x"}, Then::click, "\",,x\"",
         "\"k:Tab@one k:Tab@two k:x@three m@one\""},
        {"a click on the native field below the page, then a key", "one", {"Tab", "Tab", "x"}, Then::clickBeside,
         "\",,x\"", "\"k:Tab@one k:Tab@two k:x@three\"", "y"},
        {"a drag across the first field's text", "one", {"Tab", "Tab", "x"}, Then::drag, "\"abcd,,x\"",
         "\"k:Tab@one k:Tab@two k:x@three m@one\""},
        {"a modal window", "one", {"Tab", "Tab", "x"}, Then::modalWindow, "\",,\"", nullptr},
        {"the engine's file chooser", "open", {"Return", "Tab", "Tab", "x"}, Then::fileChooser, "\",,\"", nullptr},
        {"another window becomes the active one", "one", {"Tab", "Tab", "x"}, Then::windowInactive, "\",,x\"",
         nullptr},
        {"the page's web process ends", "one", {"Tab", "Tab", "x"}, Then::webProcessEnds, "\",,\"", nullptr},
        {"the view leaves the window", "one", {"Tab", "Tab", "a", "b", "c"}, Then::viewLeaves, nullptr, nullptr},
    };
    const InputMethod input = GetParam().input;
    for (const Row& row : rows) {
        // With an input method: a Tab behind a busy Tab, keys after them and a click after the keys.
        if (input != InputMethod::none && row.then != Then::click) continue;
        SCOPED_TRACE(row.name);
        const std::vector<std::string> keys = asTyped(input, row.keys);
        ASSERT_TRUE(loadAndWait(server.url("/held")));
        gtk_editable_set_text(GTK_EDITABLE(entry), "");
        if (row.then == Then::drag) {
            ASSERT_TRUE(evaluate(engine(), "document.getElementById('one').value = 'abcd'; return true;"));
        }
        ASSERT_TRUE(focusInPage(row.from));
        ASSERT_TRUE(evaluate(engine(), "window.inputLog = []; return true;"));
        // Where the first field is, asked while the page is not busy.
        const auto where = evaluate(engine(), "const r = document.getElementById('one').getBoundingClientRect(); "
                                              "return [r.left, r.top, r.width, r.height];");
        ASSERT_TRUE(where.has_value());
        const Value firstField = Value::parse(*where);
        const double left = firstField[0].get<double>();
        const double top = firstField[1].get<double>();
        const double width = firstField[2].get<double>();
        const double middle = top + firstField[3].get<double>() / 2;
        const double pressX = row.then == Then::drag ? left + 2 : left + width / 2;
        if (row.then == Then::click || row.then == Then::drag) {
            // The pointer is there already, and the engine done with its motion, which it answers
            // only once the page has drawn: the press that comes reaches the page at once.
            ASSERT_TRUE(movePointer(page, pressX, middle));
            ASSERT_TRUE(runMainLoopUntil([&] { return evaluate(engine(), "return window.pointedAt === true;") == "true"; }));
            ASSERT_TRUE(pageDrawnAndSettled(engine()));
        }
        probe->messages.clear();
        SurfaceEvents presses({GDK_KEY_PRESS});
        SurfaceEvents buttons({GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE});
        if (input == InputMethod::none) {
            for (const auto& key : keys) ASSERT_TRUE(pressKey(page, key));
        } else {
            ASSERT_TRUE(typeAtAPersonsPace(page, keys));
        }
        // Every key has reached the window while the first Tab is still in the page: the keys
        // after it wait.
        ASSERT_TRUE(runMainLoopUntil([&] { return !probe->messages.empty() && presses.count() >= keys.size(); }));

        bool pageLetGo = false;
        GtkWidget* modal = nullptr;
        GtkWidget* modalEntry = nullptr;
        switch (row.then) {
            case Then::click:
                // After the keys, as the user made them, while the page is still busy with the first.
                ASSERT_TRUE(click(page, pressX, middle));
                ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 2; }));
                break;
            case Then::clickBeside:
                ASSERT_TRUE(click(entry, gtk_widget_get_width(entry) / 2.0, gtk_widget_get_height(entry) / 2.0));
                ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 2; }));
                ASSERT_TRUE(pressKey(entry, "y"));
                ASSERT_TRUE(runMainLoopUntil([&] { return presses.count() > row.keys.size(); }));
                break;
            case Then::drag:
                ASSERT_TRUE(drag(page, pressX, middle, left + width - 2, middle));
                ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 2; }));
                break;
            case Then::modalWindow:
                modal = gtk_window_new();
                modalEntry = gtk_entry_new();
                gtk_window_set_child(GTK_WINDOW(modal), modalEntry);
                gtk_window_set_modal(GTK_WINDOW(modal), TRUE);
                gtk_window_set_transient_for(GTK_WINDOW(modal), root);
                gtk_window_present(GTK_WINDOW(modal));
                ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_mapped(modal); }));
                break;
            case Then::fileChooser:
                ASSERT_TRUE(runMainLoopUntil([] { return shownFileChooser() != nullptr; }));
                break;
            case Then::windowInactive: {
                GtkWidget* other = gtk_window_new();
                GtkWidget* button = gtk_button_new_with_label("other");
                gtk_window_set_child(GTK_WINDOW(other), button);
                gtk_window_present(GTK_WINDOW(other));
                ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_mapped(other); }));
                // Gives it the input focus.
                ASSERT_TRUE(pressKey(button, "Shift_L"));
                ASSERT_TRUE(runMainLoopUntil([&] { return !gtk_window_is_active(root); }));
                gate.open();
                pageLetGo = true;
                EXPECT_TRUE(runMainLoopUntil([&] { return fieldsHold() == row.fieldsThenHold; }))
                    << "the page's fields hold " << fieldsHold().value_or("?");
                gtk_window_destroy(GTK_WINDOW(other));
                break;
            }
            case Then::webProcessEnds: {
                const int terminations = delegate->terminations;
                webkit_web_view_terminate_web_process(engine());
                ASSERT_TRUE(runMainLoopUntil([&] { return delegate->terminations > terminations; }));
                break;
            }
            case Then::viewLeaves:
                gtk_box_remove(GTK_BOX(box), page);
                gtk_widget_grab_focus(entry);
                break;
        }
        if (!pageLetGo) gate.open();
        // The page is done with the first Tab, and what the engine's answer sets going is done too;
        // a page that ended is gone with its keys, and a new one shows.
        if (row.then == Then::webProcessEnds) {
            ASSERT_TRUE(loadAndWait(server.url("/held")));
        }
        ASSERT_TRUE(settle(engine()));
        ASSERT_TRUE(settle(engine()));
        if (row.pageGot != nullptr) {
            EXPECT_TRUE(runMainLoopUntil([&] { return whereItWent(input, pageLog().value_or("?")) == whereItWent(input, row.pageGot); }))
                << "the page got " << pageLog().value_or("?");
        }
        if (row.then == Then::click || row.then == Then::drag) {
            EXPECT_EQ(pageFocus(), "\"one\"") << "the click did not come last";
        }
        if (input != InputMethod::none) {
            EXPECT_EQ(whereItWent(input, fieldsHold().value_or("?")), whereItWent(input, row.fieldsThenHold))
                << "the page's fields hold " << fieldsHold().value_or("?");
            continue;
        }
        if (row.then == Then::drag) {
            const auto selection = [&] {
                return evaluate(engine(), "const one = document.getElementById('one'); "
                                          "return one.value.slice(one.selectionStart, one.selectionEnd);");
            };
            EXPECT_TRUE(runMainLoopUntil([&] { return selection() == "\"abcd\""; }))
                << "the drag selected " << selection().value_or("?");
        }
        if (modal != nullptr) {
            EXPECT_EQ(gtk_editable_get_text(GTK_EDITABLE(modalEntry)), std::string()) << "a held key reached it";
            gtk_window_destroy(GTK_WINDOW(modal));
        }
        if (row.then == Then::fileChooser) {
            gtk_window_close(shownFileChooser());
            ASSERT_TRUE(runMainLoopUntil([] { return shownFileChooser() == nullptr; }));
        }

        // The window takes keys again, a native field first; a key typed there before would stay.
        if (*row.entryHolds != '\0') {
            // Typed after the click, which comes after the keys before it.
            EXPECT_TRUE(runMainLoopUntil([&] { return entryText() == row.entryHolds; }))
                << "the field holds \"" << entryText() << '"';
            ASSERT_TRUE(settle(engine()));
            EXPECT_TRUE(gtk_widget_is_ancestor(gtk_window_get_focus(root), entry)) << "the focus left the field";
        }
        EXPECT_EQ(entryText(), row.entryHolds) << "the field holds what it should not";
        gtk_entry_grab_focus_without_selecting(GTK_ENTRY(entry));
        gtk_editable_set_position(GTK_EDITABLE(entry), -1);
        const std::string typed = row.entryHolds + std::string("o");
        ASSERT_TRUE(pressKey(entry, "o"));
        EXPECT_TRUE(runMainLoopUntil([&] { return entryText() == typed; })) << "the field holds \"" << entryText() << '"';
        ASSERT_TRUE(settle(engine()));
        EXPECT_EQ(entryText(), typed);
        EXPECT_TRUE(gtk_widget_is_ancestor(gtk_window_get_focus(root), entry)) << "the focus left the field";
        if (row.then == Then::viewLeaves) break;

        // Then the page: the keys held for it went where the row says, and what is typed now lands.
        EXPECT_EQ(fieldsHold(), row.fieldsThenHold);
        ASSERT_TRUE(evaluate(engine(), "document.getElementById('one').value = ''; return true;"));
        ASSERT_TRUE(focusInPage("one"));
        ASSERT_TRUE(pressKey(page, "q"));
        const std::string fields = row.fieldsThenHold;
        const std::string thenHold = "\"q" + fields.substr(fields.find(','));
        EXPECT_TRUE(runMainLoopUntil([&] { return fieldsHold() == thenHold; }))
            << "the page's fields hold " << fieldsHold().value_or("?");
    }
}

// A key typed just after a click on the page reaches the page after the click, also when the page is
// slow to take the pointer's motion before it: the engine sends the click only once the page has
// drawn after that motion, and the key would otherwise pass it.
TEST_P(WebKitInputTest, KeysTypedJustAfterAClickOnTheirPageComeAfterItThoughThePageIsBusy) {
    platform::time::install(std::make_shared<platform::time::ManualClock>(1'000'000));
    Gate gate;
    server.route("GET", "/wait", [&](const RecordedRequest&) { return gate.pass(); });
    // Once armed, the next motion of the pointer keeps the page busy until the test lets it go.
    server.route("GET", "/busy", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><input id="one"><input id="two"><script>
window.armed = false;
window.inputLog = [];
document.addEventListener('keydown', event => window.inputLog.push('k:' + event.key + '@' + document.activeElement.id));
document.addEventListener('mousedown', event => window.inputLog.push('m@' + event.target.id));
document.addEventListener('mousemove', () => {
  if (!window.armed) return;
  window.armed = false;
  window.webkit.messageHandlers.probe.postMessage('move');
  const wait = new XMLHttpRequest();
  wait.open('GET', '/wait', false);
  wait.send();
});
</script>)"});
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    GtkWidget* entry = gtk_entry_new();
    make([&](GtkWidget* page) {
        return column(page, {page, entry});
    });
    GtkWidget* page = GTK_WIDGET(engine());
    const auto fieldsHold = [&] {
        return evaluate(engine(), "return ['one', 'two'].map(id => document.getElementById(id).value).join();");
    };
    const auto pageLog = [&] { return evaluate(engine(), "return window.inputLog.join(' ');"); };

    struct Row {
        const char* name;
        std::vector<std::string> keys;
        const char* fieldsThenHold;
        const char* pageGot;
        // The pointer goes on moving over the page once the page is free, until the keys are in.
        bool pointerMovesOn = false;
    };
    const Row rows[] = {
        {"a key", {"z"}, "\",z\"", "\"m@two k:z@two\""},
        {"two keys", {"z", "w"}, "\",zw\"", "\"m@two k:z@two k:w@two\""},
        {"a key, the pointer moving on", {"z"}, "\",z\"", "\"m@two k:z@two\"", true},
    };
    const InputMethod input = GetParam().input;
    const auto got = [&] { return whereItWent(input, pageLog().value_or("?")); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::vector<std::string> keys = asTyped(input, row.keys);
        // Every key typed has reached the page, and went where the row says. With an input method
        // on, a run of keys in one field reads as one: the keys of a row that is done with too soon
        // would still be on their way, and reach the next row's page.
        const auto allIn = [&] {
            const std::string log = pageLog().value_or("");
            std::size_t keysIn = 0;
            for (auto at = log.find("k:"); at != std::string::npos; at = log.find("k:", at + 2)) ++keysIn;
            return keysIn >= keys.size() && got() == whereItWent(input, row.pageGot);
        };
        ASSERT_TRUE(loadAndWait(server.url("/busy")));
        ASSERT_TRUE(focusInPage("one"));
        const auto second = pointIn(engine(), "two", "r.left + r.width / 2");
        ASSERT_TRUE(second.has_value());
        // From beside the page, so that the pointer moves over it.
        ASSERT_TRUE(movePointer(entry, 2, 2));
        ASSERT_TRUE(settle(engine()));
        ASSERT_TRUE(evaluate(engine(), "window.armed = true; return true;"));
        probe->messages.clear();
        ASSERT_TRUE(movePointer(page, second->first, second->second));
        ASSERT_TRUE(runMainLoopUntil([&] { return !probe->messages.empty(); }));
        // While the page is busy with the motion: a click on the second field, and keys after it.
        SurfaceEvents buttons({GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE});
        SurfaceEvents presses({GDK_KEY_PRESS});
        ASSERT_TRUE(click(page, second->first, second->second));
        ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 2; }));
        if (input == InputMethod::none) {
            for (const auto& key : keys) ASSERT_TRUE(pressKey(page, key));
        } else {
            ASSERT_TRUE(typeAtAPersonsPace(page, keys));
        }
        ASSERT_TRUE(runMainLoopUntil([&] { return presses.count() >= keys.size(); }));
        gate.open();
        if (row.pointerMovesOn) {
            // However long that takes: no deadline of the view's ends a wait here, the clock
            // standing still.
            const auto until = std::chrono::steady_clock::now() + patient(std::chrono::seconds(10));
            for (int step = 0; std::chrono::steady_clock::now() < until && !allIn(); ++step) {
                ASSERT_TRUE(movePointer(page, 40 + step % 20, gtk_widget_get_height(page) - 40.0));
                letTimePass(std::chrono::milliseconds(10));
            }
        }

        EXPECT_TRUE(runMainLoopUntil(allIn)) << "the page got " << pageLog().value_or("?");
        ASSERT_TRUE(settle(engine()));
        ASSERT_TRUE(settle(engine()));
        EXPECT_EQ(whereItWent(input, fieldsHold().value_or("?")), whereItWent(input, row.fieldsThenHold));
        EXPECT_EQ(got(), whereItWent(input, row.pageGot));
    }
}

// A page slow to draw, clicked in its field and typed into once every half second while the pointer
// goes on moving, as a person does: every key typed stays, since no click becomes part of a double
// or triple click that selects the text the next key would replace.
TEST_P(WebKitBackendTest, APageSlowToDrawKeepsEveryKeyTypedBetweenClicks) {
    server.route("GET", "/slow", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><input id="field" style="width: 600px"><script>
window.inputLog = [];
const field = document.getElementById('field');
document.addEventListener('mousedown', event => window.inputLog.push('m' + event.detail));
document.addEventListener('keydown', event =>
  window.inputLog.push(event.key + (field.selectionEnd > field.selectionStart ? '(replacing ' + field.value.slice(field.selectionStart, field.selectionEnd) + ')' : '')));
// Each frame keeps the page busy for 150 ms.
const draw = () => { const until = performance.now() + 150; while (performance.now() < until) {} requestAnimationFrame(draw); };
requestAnimationFrame(draw);
</script>)"});
    make();
    ASSERT_TRUE(loadAndWait(server.url("/slow")));
    GtkWidget* page = GTK_WIDGET(engine());
    ASSERT_TRUE(focusInPage("field"));
    const auto end = pointIn(engine(), "field", "r.right - 10");
    ASSERT_TRUE(end.has_value());
    const auto [x, y] = *end;
    const std::string keys = "abcdefghij";
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_TRUE(movePointer(page, x, y));
        ASSERT_TRUE(click(page, x, y));
        letTimePass(std::chrono::milliseconds(30));
        ASSERT_TRUE(pressKey(page, std::string(1, keys[i])));
        // The pointer moves on over the page until the next click.
        for (int step = 0; step < 23; ++step) {
            letTimePass(std::chrono::milliseconds(20));
            ASSERT_TRUE(movePointer(page, x - 60 + 5 * (step % 12), y + (step % 2 == 0 ? 2 : -2)));
        }
    }
    const auto length = [&] { return evaluate(engine(), "return document.getElementById('field').value.length;"); };
    EXPECT_TRUE(runMainLoopUntil([&] { return length() == std::to_string(keys.size()); }))
        << "the field holds " << evaluate(engine(), "return document.getElementById('field').value;").value_or("?")
        << " after " << evaluate(engine(), "return window.inputLog.join(' ');").value_or("?");
    ASSERT_TRUE(settle(engine()));
    EXPECT_EQ(evaluate(engine(), "return document.getElementById('field').value;"), '"' + keys + '"');
}

// A click made while keys wait behind a Tab the page is busy with goes on as the user made it, once
// the keys are done: two clicks as far apart as a double click is not stay two single ones, a
// double click stays one, and a quick click on a button still clicks it though the pointer moved
// on to another widget before the keys were done.
TEST_P(WebKitInputTest, ClicksMadeWhileKeysWaitKeepTheirCountTheirWidgetAndTheirPace) {
    platform::time::install(std::make_shared<platform::time::ManualClock>(1'000'000));
    Gate gate;
    server.route("GET", "/wait", [&](const RecordedRequest&) { return gate.pass(); });
    server.route("GET", "/clicks", TestResponse{200, {{"Content-Type", "text/html"}}, clicksPage()});
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    GtkWidget* button = gtk_button_new_with_label("按钮");
    GtkWidget* entry = gtk_entry_new();
    int buttonClicks = 0;
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, int* clicks) { ++*clicks; }), &buttonClicks);
    make([&](GtkWidget* page) {
        return column(page, {page, button, entry});
    });
    GtkWidget* page = GTK_WIDGET(engine());
    const auto pageLog = [&] { return evaluate(engine(), "return window.inputLog.join(' ');"); };
    const auto selected = [&] {
        return evaluate(engine(), "const one = document.getElementById('one'); "
                                  "return one.value.slice(one.selectionStart, one.selectionEnd);");
    };

    enum class Clicks { twoApart, doubleClick, quickOnTheButton };
    struct Row {
        const char* name;
        Clicks clicks;
        const char* pageGot;   // the page's log of keys and presses
        const char* selected;  // in the first field, once the clicks are in
    };
    const Row rows[] = {
        {"two clicks 500 ms apart", Clicks::twoApart, "\"k:Tab@two k:Tab@three m1@one m1@one\"", "\"\""},
        {"a double click", Clicks::doubleClick, "\"k:Tab@two k:Tab@three m1@one m2@one\"", "\"abcd\""},
        {"a quick click on a button below the page, the pointer moving on", Clicks::quickOnTheButton,
         "\"k:Tab@two k:Tab@three\"", nullptr},
    };
    int doubleClickTime = 0;
    g_object_get(gtk_settings_get_default(), "gtk-double-click-time", &doubleClickTime, nullptr);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // The clicks as the user made them, by their own times: a machine too busy to make them as
        // far apart as the row says makes them again.
        for (int attempt = 1;; ++attempt) {
            // A person's pause since the clicks before, as long as GTK's double-click time: a press
            // made sooner on the same spot is the next of theirs, whatever page is shown.
            letTimePass(std::chrono::milliseconds(doubleClickTime));
            ASSERT_TRUE(loadAndWait(server.url("/clicks")));
            ASSERT_TRUE(focusInPage("two"));
            const auto first = pointIn(engine(), "one", "r.left + 4");
            ASSERT_TRUE(first.has_value());
            const auto [x, y] = *first;
            // Still and done with the engine's motion before the keys.
            const bool onTheButton = row.clicks == Clicks::quickOnTheButton;
            ASSERT_TRUE(pointerStillOver(onTheButton ? button : page, onTheButton ? 10.0 : x, onTheButton ? 10.0 : y));
            probe->messages.clear();
            buttonClicks = 0;
            SurfaceEvents presses({GDK_KEY_PRESS});
            SurfaceEvents buttons({GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE});
            ASSERT_TRUE(typeAtAPersonsPace(page, {"Tab", "Tab"}, std::chrono::milliseconds(0)));
            // The page is busy with the first Tab, and the second waits.
            ASSERT_TRUE(runMainLoopUntil([&] { return !probe->messages.empty() && presses.count() >= 2; }));
            switch (row.clicks) {
                case Clicks::twoApart:
                case Clicks::doubleClick:
                    ASSERT_TRUE(click(page, x, y));
                    ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 2; }));
                    letTimePass(std::chrono::milliseconds(row.clicks == Clicks::twoApart ? 500 : 100));
                    ASSERT_TRUE(click(page, x, y));
                    ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 4; }));
                    break;
                case Clicks::quickOnTheButton:
                    ASSERT_TRUE(click(button, 10, 10));
                    ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 2; }));
                    letTimePass(std::chrono::milliseconds(40));
                    ASSERT_TRUE(movePointer(entry, 10, 10));
                    break;
            }
            const auto pressedAt = buttons.times(GDK_BUTTON_PRESS);
            const auto apart = pressedAt.size() < 2 ? 0 : static_cast<gint32>(pressedAt[1] - pressedAt[0]);
            const bool asMade = row.clicks != Clicks::doubleClick || apart < doubleClickTime;
            gate.open();
            if (!asMade && attempt < 3) {
                // Once the page has the presses, the next attempt's page takes its place.
                ASSERT_TRUE(runMainLoopUntil([&] {
                    const auto log = pageLog();
                    return log && std::count(log->begin(), log->end(), '@') >= 4;
                }));
                continue;
            }
            ASSERT_TRUE(asMade) << "the presses of a double click were made " << apart << " ms apart";
            break;
        }
        EXPECT_TRUE(runMainLoopUntil([&] { return pageLog() == row.pageGot; })) << "the page got " << pageLog().value_or("?");
        ASSERT_TRUE(settle(engine()));
        ASSERT_TRUE(settle(engine()));
        EXPECT_EQ(pageLog(), row.pageGot);
        if (row.selected != nullptr) {
            EXPECT_TRUE(runMainLoopUntil([&] { return selected() == row.selected; }))
                << "the clicks selected " << selected().value_or("?");
        } else {
            EXPECT_TRUE(runMainLoopUntil([&] { return buttonClicks == 1; })) << "the button was clicked " << buttonClicks << " times";
            ASSERT_TRUE(settle(engine()));
            EXPECT_EQ(buttonClicks, 1);
        }
    }
}

// The center of a widget, in its own coordinates.
std::pair<double, double> middleOf(GtkWidget* widget) {
    return {gtk_widget_get_width(widget) / 2.0, gtk_widget_get_height(widget) / 2.0};
}

// Nothing of a hold outlives it: once what was held has gone on and the page is idle, clicks made
// at a person's pace, on the page or beside it, go on as they come, each reaching the window once
// and counting as one click; and so do clicks on a native button made just longer apart than
// GTK's double-click time, with nothing held before them.
TEST_P(WebKitInputTest, ClicksMadeOnceAHoldIsOverGoOnAsTheyCome) {
    platform::time::install(std::make_shared<platform::time::ManualClock>(1'000'000));
    Gate gate;
    server.route("GET", "/wait", [&](const RecordedRequest&) { return gate.pass(); });
    server.route("GET", "/clicks", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><input id="one"><input id="two"><button id="press">按</button><script>)" +
                                                       std::string(kBusyFirstTab) + R"(
window.clicks = [];
document.addEventListener('mousedown', event => window.inputLog.push('m' + event.detail + '@' + event.target.id));
document.getElementById('press').addEventListener('click', event => window.clicks.push(event.detail));
</script>)"});
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    GtkWidget* button = gtk_button_new_with_label("按钮");
    int buttonClicks = 0;
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, int* clicks) { ++*clicks; }), &buttonClicks);
    make([&](GtkWidget* page) {
        return column(page, {page, button});
    });
    GtkWidget* page = GTK_WIDGET(engine());
    const auto pageLog = [&] { return evaluate(engine(), "return window.inputLog.join(' ');"); };
    const auto pageClicks = [&] { return evaluate(engine(), "return window.clicks.join(' ');"); };

    enum class On { button, page };
    struct Row {
        const char* name;
        bool afterAHeldClick;  // on the page's first field, while the page is busy with a Tab
        std::vector<On> clicks;
        std::chrono::milliseconds apart;  // before each click
    };
    const std::vector<On> twelve(12, On::button);
    // A hold that outlived its input would pace the clicks of the rows after it: the row with
    // nothing held comes first.
    const Row rows[] = {
        {"twelve clicks on a native button, each 430 ms after the last", false, twelve, std::chrono::milliseconds(430)},
        {"clicks a second apart beside the page and on it, after a held click", true,
         {On::button, On::page, On::button, On::page}, std::chrono::milliseconds(1000)},
        {"a click on the page just after a held click went on", true, {On::page}, std::chrono::milliseconds(0)},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(loadAndWait(server.url("/clicks")));
        const auto first = pointIn(engine(), "one", "r.left + r.width / 2");
        const auto onPage = pointIn(engine(), "press", "r.left + r.width / 2");
        ASSERT_TRUE(first.has_value() && onPage.has_value());
        buttonClicks = 0;
        if (row.afterAHeldClick) {
            ASSERT_TRUE(focusInPage("two"));
            // Still and done with the engine's motion before the Tab.
            ASSERT_TRUE(pointerStillOver(page, first->first, first->second));
            // Behind the Tab the page is busy with: it waits, as it should.
            ASSERT_TRUE(clickBehindABusyTab(page, *probe, first->first, first->second));
            gate.open();
            ASSERT_TRUE(runMainLoopUntil([&] { return pageLog() == "\"k:Tab@two m1@one\""; }))
                << "the page got " << pageLog().value_or("?");
            ASSERT_TRUE(settle(engine()));
            ASSERT_TRUE(settle(engine()));
        } else {
            ASSERT_TRUE(movePointer(button, 10, 10));
            ASSERT_TRUE(settle(engine()));
        }

        // The page is idle, and nothing waits.
        SurfaceEvents buttons({GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE});
        int onTheButton = 0;
        int onThePage = 0;
        for (On on : row.clicks) {
            letTimePass(row.apart);
            if (on == On::button) {
                const auto [x, y] = middleOf(button);
                ASSERT_TRUE(click(button, x, y));
                ++onTheButton;
            } else {
                ASSERT_TRUE(click(page, onPage->first, onPage->second));
                ++onThePage;
            }
        }
        std::string clicksOnThePage;
        for (int i = 0; i < onThePage; ++i) clicksOnThePage += i == 0 ? "1" : " 1";
        clicksOnThePage = '"' + clicksOnThePage + '"';
        const auto allIn = [&] { return buttonClicks >= onTheButton && pageClicks() == clicksOnThePage; };
        EXPECT_TRUE(runMainLoopUntil(allIn)) << "the native button was clicked " << buttonClicks
                                             << " times, the page's button got clicks " << pageClicks().value_or("?");
        ASSERT_TRUE(settle(engine()));
        ASSERT_TRUE(settle(engine()));
        EXPECT_EQ(buttonClicks, onTheButton);
        EXPECT_EQ(pageClicks(), clicksOnThePage) << "the page's button got clicks of these counts";
        const std::vector<int> once(row.clicks.size(), 1);
        EXPECT_EQ(buttons.arrivals(GDK_BUTTON_PRESS), once) << "times each press reached the window";
        EXPECT_EQ(buttons.arrivals(GDK_BUTTON_RELEASE), once) << "times each release reached the window";
    }
}

// A scroll of the wheel made while keys wait behind a Tab the page is busy with scrolls what was
// under the pointer when it was made, though the pointer has gone on over another widget by the
// time the keys are done.
TEST_P(WebKitInputTest, AScrollMadeWhileKeysWaitScrollsWhereItWasMade) {
    platform::time::install(std::make_shared<platform::time::ManualClock>(1'000'000));
    Gate gate;
    server.route("GET", "/wait", [&](const RecordedRequest&) { return gate.pass(); });
    server.route("GET", "/long", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><input id="field"><div style="height: 5000px">长</div><script>)" +
                                                     std::string(kBusyFirstTab) + R"(</script>)"});
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    GtkWidget* lines = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    for (int line = 0; line < 200; ++line) {
        gtk_box_append(GTK_BOX(lines), gtk_label_new(("行 " + std::to_string(line)).c_str()));
    }
    GtkWidget* list = gtk_scrolled_window_new();
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(list), lines);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(list), 200);
    make([&](GtkWidget* page) {
        return column(page, {page, list});
    });
    GtkWidget* page = GTK_WIDGET(engine());
    GtkAdjustment* listScroll = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(list));
    const auto pageScroll = [&] { return evaluate(engine(), "return window.scrollY;"); };

    struct Row {
        const char* name;
        GtkWidget* over;  // where the wheel turns
        GtkWidget* then;  // where the pointer goes on to before the keys are done
    };
    for (const Row& row : {Row{"over the page, the pointer then on the list", page, list},
                           Row{"over the list, the pointer then on the page", list, page}}) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(loadAndWait(server.url("/long")));
        gtk_adjustment_set_value(listScroll, 0);
        ASSERT_TRUE(focusInPage("field"));
        const auto [overX, overY] = middleOf(row.over);
        const auto [thenX, thenY] = middleOf(row.then);
        ASSERT_TRUE(pointerStillOver(row.over, overX, overY));
        probe->messages.clear();
        SurfaceEvents presses({GDK_KEY_PRESS});
        SurfaceEvents scrolls({GDK_SCROLL});
        ASSERT_TRUE(pressKey(page, "Tab"));
        ASSERT_TRUE(runMainLoopUntil([&] { return !probe->messages.empty() && presses.count() >= 1; }));
        ASSERT_TRUE(scroll(row.over, overX, overY, 5));
        ASSERT_TRUE(runMainLoopUntil([&] { return scrolls.count() >= 5; })) << scrolls.count() << " scrolls came";
        SurfaceEvents motions({GDK_MOTION_NOTIFY});
        ASSERT_TRUE(movePointer(row.then, thenX, thenY));
        ASSERT_TRUE(runMainLoopUntil([&] { return motions.count() >= 1; }));
        gate.open();

        if (row.over == page) {
            EXPECT_TRUE(runMainLoopUntil([&] { return pageScroll() != "0"; })) << "the page did not scroll";
        } else {
            EXPECT_TRUE(runMainLoopUntil([&] { return gtk_adjustment_get_value(listScroll) > 0; }))
                << "the list did not scroll";
        }
        ASSERT_TRUE(settle(engine()));
        ASSERT_TRUE(settle(engine()));
        if (row.over == page) {
            EXPECT_EQ(gtk_adjustment_get_value(listScroll), 0) << "the list scrolled";
        } else {
            EXPECT_EQ(pageScroll(), std::string("0")) << "the page scrolled";
        }
    }
}

// Keys a person types that an input method turns into text at the last of them (a space that
// commits pinyin), and with none on, plain letters.
std::vector<std::string> aWordTyped(InputMethod input) {
    if (input == InputMethod::none) return {"a", "b", "c"};
    return {"n", "i", "h", "a", "o", "space"};
}

// What the keys leave in a native field of their own, typed there at a person's pace: the text to
// compare with once the same keys have gone their way elsewhere. The field is emptied again.
std::string textTypedAlone(InputMethod input, GtkWidget* entry, const std::vector<std::string>& keys) {
    gtk_widget_grab_focus(entry);
    const auto text = [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(entry))); };
    // Until the input method's module has made the field's input context it types some keys as
    // they are and drops others: typed again until the text is composed, none of it pinyin.
    const auto composed = [&] {
        const std::string shown = text();
        return !shown.empty() && (input == InputMethod::none ||
                                  std::all_of(shown.begin(), shown.end(), [](char byte) { return (byte & 0x80) != 0; }));
    };
    const auto until = std::chrono::steady_clock::now() + patient(std::chrono::seconds(40));
    do {
        gtk_editable_set_text(GTK_EDITABLE(entry), "");
        SurfaceEvents presses({GDK_KEY_PRESS});
        if (!typeAtAPersonsPace(entry, keys)) return "(not typed)";
        // The text comes with the last key, once that has reached the window.
        runMainLoopUntil([&] { return presses.count() >= keys.size() && !text().empty(); }, std::chrono::seconds(3));
    } while (!composed() && std::chrono::steady_clock::now() < until);
    const std::string typed = text();
    gtk_editable_set_text(GTK_EDITABLE(entry), "");
    return typed;
}

// Keys typed after a click on a native button made while the page is busy with a Tab reach the
// screen the click shows: the button takes the page and itself away, and puts the focus in the
// field left below. (Keys typed on the window while a modal window that a click showed is coming
// reach that window, not its field, in GTK with or without the page: no row here.)
TEST_P(WebKitInputTest, KeysTypedAfterAClickThatChangesTheScreenReachWhatItShows) {
    platform::time::install(std::make_shared<platform::time::ManualClock>(1'000'000));
    Gate gate;
    server.route("GET", "/held", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><input id="one"><input id="two"><script>)" + std::string(kBusyFirstTab) + R"(</script>)"});
    server.route("GET", "/wait", [&](const RecordedRequest&) { return gate.pass(); });
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    // The field stays where it is, its input method's context made once it has been typed into.
    struct Screen {
        GtkWidget* column = nullptr;
        GtkWidget* page = nullptr;
        GtkWidget* button = nullptr;
        GtkWidget* field = nullptr;
        bool changed = false;
    } screen;
    screen.button = gtk_button_new_with_label("下一步");
    screen.field = gtk_entry_new();
    g_signal_connect(screen.button, "clicked", G_CALLBACK(+[](GtkButton*, Screen* screen) {
                         for (GtkWidget* gone : {screen->page, screen->button}) {
                             g_object_ref(gone);
                             gtk_box_remove(GTK_BOX(screen->column), gone);
                         }
                         gtk_widget_grab_focus(screen->field);
                         screen->changed = true;
                     }),
                     &screen);
    make([&](GtkWidget* page) {
        screen.page = page;
        screen.column = column(page, {page, screen.button, screen.field});
        return screen.column;
    });
    GtkWidget* page = GTK_WIDGET(engine());
    const InputMethod input = GetParam().input;
    const std::vector<std::string> keys = aWordTyped(input);
    const std::string typed = textTypedAlone(input, screen.field, keys);

    ASSERT_TRUE(loadAndWait(server.url("/held")));
    ASSERT_TRUE(focusInPage("one"));
    const auto [x, y] = middleOf(screen.button);
    ASSERT_TRUE(movePointer(screen.button, x, y));
    ASSERT_TRUE(settle(engine()));
    probe->messages.clear();
    SurfaceEvents presses({GDK_KEY_PRESS});
    SurfaceEvents buttons({GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE});
    ASSERT_TRUE(pressKey(page, "Tab"));
    ASSERT_TRUE(runMainLoopUntil([&] { return !probe->messages.empty() && presses.count() >= 1; }));
    ASSERT_TRUE(click(screen.button, x, y));
    ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 2; }));
    // Typed after the click has reached the window, as a person types once the next screen is on
    // its way.
    ASSERT_TRUE(typeAtAPersonsPace(screen.field, keys));
    ASSERT_TRUE(runMainLoopUntil([&] { return presses.count() >= 1 + keys.size(); }));
    gate.open();

    ASSERT_TRUE(runMainLoopUntil([&] { return screen.changed; })) << "the button was not clicked";
    const auto holds = [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(screen.field))); };
    EXPECT_TRUE(runMainLoopUntil([&] { return holds() == typed; }))
        << "the field shown holds \"" << holds() << "\", where the keys alone leave \"" << typed << '"';
    ASSERT_TRUE(settle(engine()));
    EXPECT_EQ(holds(), typed);
    // Back in the window, so that the fixture's view goes as it came.
    for (GtkWidget* back : {screen.page, screen.button}) {
        gtk_box_prepend(GTK_BOX(screen.column), back);
        g_object_unref(back);
    }
}

// Keys typed after a Tab out of a page that is busy with it land whole in the native field the
// Tab leads to: with an input method on, the pinyin typed meanwhile becomes the text it becomes in
// that field alone, and with none the letters.
TEST_P(WebKitInputTest, KeysTypedBehindATabOutOfABusyPageLandWholeInTheNextField) {
    platform::time::install(std::make_shared<platform::time::ManualClock>(1'000'000));
    Gate gate;
    server.route("GET", "/fields", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><input id="one"><input id="two"><input id="three"><script>)" +
                                                       std::string(kBusyFirstTab) + R"(</script>)"});
    server.route("GET", "/wait", [&](const RecordedRequest&) { return gate.pass(); });
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    GtkWidget* entry = gtk_entry_new();
    make([&](GtkWidget* page) {
        return column(page, {page, entry});
    });
    GtkWidget* page = GTK_WIDGET(engine());
    GtkWindow* root = GTK_WINDOW(gtk_widget_get_root(page));
    const auto fieldsHold = [&] {
        return evaluate(engine(), "return ['one', 'two', 'three'].map(id => document.getElementById(id).value).join();");
    };
    const auto entryText = [&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(entry))); };
    const std::vector<std::string> keys = aWordTyped(GetParam().input);
    const std::string typed = textTypedAlone(GetParam().input, entry, keys);

    struct Row {
        const char* name;
        const char* from;  // the page's field that has the focus first
        int tabs;
    };
    for (const Row& row : {Row{"a Tab from the last field", "three", 1}, Row{"two Tabs from the field before it", "two", 2}}) {
        SCOPED_TRACE(row.name);
        ASSERT_TRUE(loadAndWait(server.url("/fields")));
        gtk_editable_set_text(GTK_EDITABLE(entry), "");
        ASSERT_TRUE(focusInPage(row.from));
        probe->messages.clear();
        SurfaceEvents presses({GDK_KEY_PRESS});
        for (int tab = 0; tab < row.tabs; ++tab) ASSERT_TRUE(pressKey(page, "Tab"));
        ASSERT_TRUE(runMainLoopUntil([&] {
            return !probe->messages.empty() && presses.count() >= static_cast<std::size_t>(row.tabs);
        }));
        // While the page is busy with the first Tab.
        ASSERT_TRUE(typeAtAPersonsPace(page, keys));
        ASSERT_TRUE(runMainLoopUntil([&] { return presses.count() >= row.tabs + keys.size(); }));
        gate.open();

        EXPECT_TRUE(runMainLoopUntil([&] { return entryText() == typed; }))
            << "the field below holds \"" << entryText() << "\", where the keys alone leave \"" << typed
            << "\"; the page's fields hold " << fieldsHold().value_or("?");
        ASSERT_TRUE(settle(engine()));
        ASSERT_TRUE(settle(engine()));
        EXPECT_EQ(entryText(), typed);
        EXPECT_EQ(fieldsHold(), "\",,\"") << "a key typed after the Tab reached the page";
        EXPECT_TRUE(gtk_widget_is_ancestor(gtk_window_get_focus(root), entry)) << "the focus is not in the field below";
    }
}

// A click on the page held behind a Tab the page is busy with keeps its place though the same
// button is down, by then, on a native button below the page: the page gets the click in its
// field once the button is let up (GTK gives the pointer's input to the button until then), and
// the button the press that came after, which clicks it.
TEST_P(WebKitInputTest, AHeldClickKeepsItsWidgetThoughTheButtonIsDownOnAnotherWhenItGoesOn) {
    platform::time::install(std::make_shared<platform::time::ManualClock>(1'000'000));
    Gate gate;
    server.route("GET", "/wait", [&](const RecordedRequest&) { return gate.pass(); });
    server.route("GET", "/held", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><input id="one"><input id="two"><input id="three"><script>)" + std::string(kBusyFirstTab) + R"(
document.addEventListener('mousedown', event => window.inputLog.push('m@' + event.target.id));
</script>)"});
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    GtkWidget* button = gtk_button_new_with_label("按钮");
    int buttonClicks = 0;
    g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton*, int* clicks) { ++*clicks; }), &buttonClicks);
    // Every press that reaches the button, before its own gesture takes it.
    int buttonPresses = 0;
    GtkGesture* pressed = gtk_gesture_click_new();
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(pressed), GTK_PHASE_CAPTURE);
    g_signal_connect(pressed, "pressed", G_CALLBACK(+[](GtkGestureClick*, int, double, double, int* presses) { ++*presses; }),
                     &buttonPresses);
    gtk_widget_add_controller(button, GTK_EVENT_CONTROLLER(pressed));
    make([&](GtkWidget* page) {
        return column(page, {page, button});
    });
    GtkWidget* page = GTK_WIDGET(engine());
    const auto pageLog = [&] { return evaluate(engine(), "return window.inputLog.join(' ');"); };

    ASSERT_TRUE(loadAndWait(server.url("/held")));
    ASSERT_TRUE(focusInPage("two"));
    const auto first = pointIn(engine(), "one", "r.left + r.width / 2");
    ASSERT_TRUE(first.has_value());
    ASSERT_TRUE(pointerStillOver(page, first->first, first->second));
    ASSERT_TRUE(clickBehindABusyTab(page, *probe, first->first, first->second));
    SurfaceEvents buttons({GDK_BUTTON_PRESS});
    const auto [x, y] = middleOf(button);
    ASSERT_TRUE(press(button, x, y));
    ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 1; }));
    gate.open();

    // GTK gives the pointer's input to the native button until it is let up: the held click waits
    // for that, and goes on to the page before the button's press. The page is done with its Tab,
    // and the held input has had its turn.
    EXPECT_TRUE(runMainLoopUntil([&] { return pageFocus() == "\"three\""; })) << "the page's focus is on " << pageFocus().value_or("?");
    ASSERT_TRUE(settle(engine()));
    ASSERT_TRUE(settle(engine()));
    EXPECT_EQ(buttonPresses, 0) << "the page's press reached the native button while it was down";
    EXPECT_EQ(buttonClicks, 0) << "the button was clicked before it was let up";
    ASSERT_TRUE(release(button));
    EXPECT_TRUE(runMainLoopUntil([&] { return pageLog() == "\"k:Tab@two m@one\""; }))
        << "the page got " << pageLog().value_or("?") << ", and the native button " << buttonPresses << " presses";
    EXPECT_TRUE(runMainLoopUntil([&] { return buttonClicks == 1; })) << "the button was clicked " << buttonClicks << " times";
    ASSERT_TRUE(settle(engine()));
    ASSERT_TRUE(settle(engine()));
    EXPECT_EQ(buttonClicks, 1);
    EXPECT_EQ(buttonPresses, 1) << "presses reached the native button";
    EXPECT_EQ(pageFocus(), std::string("\"one\""));
    EXPECT_EQ(pageLog(), std::string("\"k:Tab@two m@one\""));
}

// Clicks held behind a busy Tab keep their count when the hold ends before the engine is done, by
// its deadline or by the window no longer being the active one, and everything held goes on at
// once: two clicks 500 ms apart stay two single ones.
TEST_P(WebKitInputTest, HeldClicksKeepTheirCountWhenTheHoldEnds) {
    auto clock = std::make_shared<platform::time::ManualClock>(1'000'000);
    platform::time::install(clock);
    Gate gate;
    server.route("GET", "/wait", [&](const RecordedRequest&) { return gate.pass(); });
    server.route("GET", "/clicks", TestResponse{200, {{"Content-Type", "text/html"}}, clicksPage()});
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    make();
    GtkWidget* page = GTK_WIDGET(engine());
    GtkWindow* root = GTK_WINDOW(gtk_widget_get_root(page));
    const auto pageLog = [&] { return evaluate(engine(), "return window.inputLog.join(' ');"); };
    enum class Ends { deadline, windowInactive };
    for (Ends ends : {Ends::deadline, Ends::windowInactive}) {
        SCOPED_TRACE(ends == Ends::deadline ? "deadline" : "window inactive");
        letTimePass(std::chrono::milliseconds(500));
        ASSERT_TRUE(loadAndWait(server.url("/clicks")));
        ASSERT_TRUE(focusInPage("two"));
        const auto first = pointIn(engine(), "one", "r.left + 4");
        ASSERT_TRUE(first.has_value());
        const auto [x, y] = *first;
        ASSERT_TRUE(pointerStillOver(page, x, y));
        probe->messages.clear();
        SurfaceEvents presses({GDK_KEY_PRESS});
        SurfaceEvents buttons({GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE});
        ASSERT_TRUE(typeAtAPersonsPace(page, {"Tab", "Tab"}, std::chrono::milliseconds(0)));
        ASSERT_TRUE(runMainLoopUntil([&] { return !probe->messages.empty() && presses.count() >= 2; }));
        ASSERT_TRUE(click(page, x, y));
        ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 2; }));
        letTimePass(std::chrono::milliseconds(500));
        ASSERT_TRUE(click(page, x, y));
        ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 4; }));
        GtkWidget* other = nullptr;
        if (ends == Ends::deadline) {
            clock->advance(1.5);
        } else {
            other = gtk_window_new();
            GtkWidget* button = gtk_button_new_with_label("other");
            gtk_window_set_child(GTK_WINDOW(other), button);
            gtk_window_present(GTK_WINDOW(other));
            ASSERT_TRUE(runMainLoopUntil([&] { return gtk_widget_get_mapped(other); }));
            ASSERT_TRUE(pressKey(button, "Shift_L"));
            ASSERT_TRUE(runMainLoopUntil([&] { return !gtk_window_is_active(root); }));
        }
        // Each press reaches the window a second time once put back.
        ASSERT_TRUE(runMainLoopUntil([&] {
            const auto arrivals = buttons.arrivals(GDK_BUTTON_PRESS);
            return arrivals.size() == 2 && arrivals[1] >= 2;
        }));
        gate.open();
        EXPECT_TRUE(runMainLoopUntil([&] {
            const auto log = pageLog();
            return log && std::count(log->begin(), log->end(), '@') >= 4;
        })) << "the page got " << pageLog().value_or("?");
        ASSERT_TRUE(settle(engine()));
        if (ends == Ends::deadline) {
            // A Tab kept in the engine past the deadline no longer holds what comes after it: the
            // clicks may reach the page before it.
            const std::string log = pageLog().value_or("?");
            EXPECT_EQ(std::count(log.begin(), log.end(), 'm'), 2) << "the page got " << log;
            EXPECT_EQ(log.find("m2"), std::string::npos) << "the page got " << log;
        } else {
            EXPECT_EQ(pageLog(), std::string("\"k:Tab@two k:Tab@three m1@one m1@one\""));
        }
        if (other != nullptr) {
            gtk_window_destroy(GTK_WINDOW(other));
            gtk_window_present(root);
            ASSERT_TRUE(runMainLoopUntil([&] { return gtk_window_is_active(root); }));
        }
    }
}

// Two clicks 500 ms apart on a native field beside the page, held behind a busy Tab, stay two single
// clicks when the view leaves the window while they wait (they go on then, as input that comes then
// would): the field selects no word.
TEST_P(WebKitInputTest, HeldClicksBesideThePageKeepTheirCountWhenTheViewLeaves) {
    platform::time::install(std::make_shared<platform::time::ManualClock>(1'000'000));
    Gate gate;
    server.route("GET", "/wait", [&](const RecordedRequest&) { return gate.pass(); });
    server.route("GET", "/clicks", TestResponse{200, {{"Content-Type", "text/html"}}, clicksPage()});
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    GtkWidget* entry = gtk_entry_new();
    gtk_editable_set_text(GTK_EDITABLE(entry), "abcd efgh ijkl");
    // The count of each press that reaches the field, before its own gestures take it.
    std::vector<int> counts;
    GtkGesture* pressed = gtk_gesture_click_new();
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(pressed), GTK_PHASE_CAPTURE);
    g_signal_connect(pressed, "pressed",
                     G_CALLBACK(+[](GtkGestureClick*, int n, double, double, std::vector<int>* seen) { seen->push_back(n); }),
                     &counts);
    gtk_widget_add_controller(entry, GTK_EVENT_CONTROLLER(pressed));
    GtkWidget* box = nullptr;
    make([&](GtkWidget* page) {
        box = column(page, {page, entry});
        return box;
    });
    GtkWidget* page = GTK_WIDGET(engine());
    ASSERT_TRUE(loadAndWait(server.url("/clicks")));
    ASSERT_TRUE(focusInPage("two"));
    SurfaceEvents presses({GDK_KEY_PRESS});
    SurfaceEvents buttons({GDK_BUTTON_PRESS, GDK_BUTTON_RELEASE});
    ASSERT_TRUE(typeAtAPersonsPace(page, {"Tab", "Tab"}, std::chrono::milliseconds(0)));
    ASSERT_TRUE(runMainLoopUntil([&] { return !probe->messages.empty() && presses.count() >= 2; }));
    const double y = gtk_widget_get_height(entry) / 2.0;
    ASSERT_TRUE(click(entry, 12, y));
    ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 2; }));
    letTimePass(std::chrono::milliseconds(500));
    ASSERT_TRUE(click(entry, 12, y));
    ASSERT_TRUE(runMainLoopUntil([&] { return buttons.count() >= 4; }));
    EXPECT_TRUE(counts.empty()) << "a click beside the busy page was not held";
    g_object_ref(page);
    gtk_box_remove(GTK_BOX(box), page);
    EXPECT_TRUE(runMainLoopUntil([&] { return counts.size() >= 2; })) << counts.size() << " presses reached the field";
    gate.open();
    ASSERT_TRUE(settle(engine()));
    EXPECT_EQ(counts, (std::vector<int>{1, 1})) << "the field's click gesture counted the presses so";
    int start = 0;
    int end = 0;
    gtk_editable_get_selection_bounds(GTK_EDITABLE(entry), &start, &end);
    EXPECT_EQ(start, end) << "the field selected [" << start << ", " << end << ")";
    gtk_box_prepend(GTK_BOX(box), page);
    g_object_unref(page);
}

// Keys held for the page while the view is taken out of its box and put back in the same window
// before the main loop turns (as a layout that places it anew does, the focus given back to it)
// still reach the page, in their order.
TEST_P(WebKitInputTest, KeysHeldForThePageStayHeldWhileTheViewMovesWithinItsWindow) {
    // IBus's module sets up its input context anew once the view is placed again: keys given to it
    // before that is done lose their order with the page's focus (pinyin after a Tab is committed in
    // the field the Tab leaves).
    if (GetParam().input == InputMethod::ibus) GTEST_SKIP() << "IBus sets up its input context anew";
    platform::time::install(std::make_shared<platform::time::ManualClock>(1'000'000));
    Gate gate;
    server.route("GET", "/wait", [&](const RecordedRequest&) { return gate.pass(); });
    server.route("GET", "/keys", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<meta charset="utf-8"><input id="one"><input id="two"><input id="three"><script>)" + std::string(kBusyFirstTab) +
                                                         R"(</script>)"});
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    GtkWidget* entry = gtk_entry_new();
    GtkWidget* box = nullptr;
    make([&](GtkWidget* page) {
        box = column(page, {page, entry});
        return box;
    });
    GtkWidget* page = GTK_WIDGET(engine());
    const std::vector<std::string> keys = asTyped(GetParam().input, {"Tab", "Tab", "x"});
    ASSERT_TRUE(loadAndWait(server.url("/keys")));
    ASSERT_TRUE(focusInPage("one"));
    SurfaceEvents presses({GDK_KEY_PRESS});
    ASSERT_TRUE(typeAtAPersonsPace(page, keys, std::chrono::milliseconds(0)));
    ASSERT_TRUE(runMainLoopUntil([&] { return !probe->messages.empty() && presses.count() >= keys.size(); }));
    g_object_ref(page);
    gtk_box_remove(GTK_BOX(box), page);
    gtk_box_prepend(GTK_BOX(box), page);
    g_object_unref(page);
    gtk_widget_grab_focus(page);
    gate.open();
    const auto fieldsHold = [&] {
        return evaluate(engine(), "return ['one', 'two', 'three'].map(id => document.getElementById(id).value).join();");
    };
    const InputMethod input = GetParam().input;
    EXPECT_TRUE(runMainLoopUntil([&] { return whereItWent(input, fieldsHold().value_or("?")) == whereItWent(input, "\",,x\""); }))
        << "the page's fields hold " << fieldsHold().value_or("?");
    ASSERT_TRUE(settle(engine()));
    ASSERT_TRUE(settle(engine()));
    EXPECT_EQ(std::string(gtk_editable_get_text(GTK_EDITABLE(entry))), "");
    // With an input method the page's log holds its key names too.
    if (input == InputMethod::none) {
        EXPECT_EQ(evaluate(engine(), "return window.inputLog.join(' ');"), std::string("\"k:Tab@one k:Tab@two k:x@three\""));
    }
}

// What prepare() starts is the next web view's alone, and goes away when let go.
using WebKitPreparedEngineTest = WebKitBackendTest;

TEST_P(WebKitPreparedEngineTest, TheNextStoreAndViewAreThePreparedOnesWithAHistoryOfTheirOwnAndTheViewAfterGetsItsOwn) {
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<script>window.webkit.messageHandlers.probe.postMessage({from: 'main'});</script>)"});
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    prepareAndWait();
    const auto preparedStore = backend->prepared()->store;
    WebKitWebContext* preparedContext = backend->prepared()->context.get();
    ASSERT_EQ(descendantsNamed("WebKitWebProces"), 1u) << "the prepared engine started no web process";

    make();
    EXPECT_EQ(webView->configuration().websiteDataStore, preparedStore);
    EXPECT_EQ(webkit_web_view_get_network_session(engine()), preparedStore->networkSession());
    ASSERT_TRUE(loadAndWait(server.url("/page")));
    ASSERT_TRUE(runMainLoopUntil([&] { return probe->messages.size() == 1; }));
    EXPECT_TRUE(probe->messages[0].frameInfo.isMainFrame);
    // The empty page that started the process is no entry of this view's history.
    EXPECT_EQ(evaluate(engine(), "return history.length;"), "1");
    // The page took over the process: none was started for it.
    EXPECT_EQ(descendantsNamed("WebKitWebProces"), 1u);

    // The next view gets a context and a session of its own again.
    auto next = WebView::make({WebsiteDataStore::nonPersistent(), std::make_shared<UserContentController>()});
    WebKitWebView* nextEngine = static_cast<WebKitView&>(*next).engineView();
    EXPECT_NE(webkit_web_view_get_context(nextEngine), preparedContext);
    EXPECT_NE(webkit_web_view_get_network_session(nextEngine), preparedStore->networkSession());
}

TEST_P(WebKitPreparedEngineTest, ALetGoEngineEndsItsWebProcessUnlessItsStoreWasMadeAndOtherHandlersGetAProcessOfTheirOwn) {
    ASSERT_TRUE(runMainLoopUntil([] { return descendantsNamed("WebKitWebProces") == 0; }));
    auto probe = std::make_shared<RecordingHandler>();
    controller->add(probe, "probe");
    prepareAndWait();
    ASSERT_EQ(descendantsNamed("WebKitWebProces"), 1u);
    backend->releasePrepared();
    EXPECT_EQ(backend->prepared(), nullptr);
    EXPECT_TRUE(runMainLoopUntil([] { return descendantsNamed("WebKitWebProces") == 0; }))
        << "the let-go engine's web process is still running";

    // Once its store has been made the engine waits for its view; a view with other handlers gets
    // the store but not the process, whose pages would have been given the wrong handlers.
    prepareAndWait();
    auto store = WebsiteDataStore::nonPersistent();
    EXPECT_EQ(store, backend->prepared()->store);
    backend->releasePrepared();
    ASSERT_NE(backend->prepared(), nullptr);
    WebKitWebContext* preparedContext = backend->prepared()->context.get();
    auto others = std::make_shared<UserContentController>();
    others->add(probe, "other");
    webView = WebView::make({store, others});
    EXPECT_EQ(backend->prepared(), nullptr);
    EXPECT_NE(webkit_web_view_get_context(engine()), preparedContext);
    EXPECT_EQ(webkit_web_view_get_network_session(engine()), static_cast<WebKitDataStore&>(*store).networkSession());
    EXPECT_TRUE(runMainLoopUntil([] { return descendantsNamed("WebKitWebProces") == 0; }));
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, R"(<!doctype html>
<script>window.webkit.messageHandlers.other.postMessage({from: 'main'});</script>)"});
    window.emplace(webView->gtkWidget());
    ASSERT_TRUE(window->waitShown());
    ASSERT_TRUE(loadAndWait(server.url("/page")));
    ASSERT_TRUE(runMainLoopUntil([&] { return probe->messages.size() == 1; }));
}

// Preparing is only a head start, called from the main loop: whatever fails in it is told on
// standard error, and the stores and views made later fail, or work, as they would without it.
TEST(WebKitModulePreparationTest, AFailedPreparationIsToldAndLeavesTheLaterStoresAndViewsAsTheyWouldBe) {
    ASSERT_TRUE(ensureGraphicalSession());
    platform::runtime::installMainActor(nullptr);
    HttpsTestServer server{HttpsTestServer::webEngine()};
    server.route("GET", "/page", TestResponse{200, {{"Content-Type", "text/html"}}, "<p>shown</p>"});
    // A certificate file that is not PEM: the certificate's base64 text without its armor lines.
    std::string notPem;
    std::istringstream lines(server.certificatePem());
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("-----", 0) != 0) notPem += line + "\n";
    }
    const UserContentController::HandlerName session{"vorliSession", ContentWorld::page, false};
    const UserContentController::HandlerName reserved{"__webViewNamespace", ContentWorld::page, false};
    struct Row {
        const char* name;
        std::vector<TrustedCertificate> certificates;
        std::vector<UserContentController::HandlerName> handlers;
        const char* told;
        bool storesFail;
    };
    const Row rows[] = {
        {"a trusted certificate that is no PEM", {{server.host(), notPem}}, {session}, "no PEM certificate", true},
        {"a handler name of the engine's own", {{server.host(), server.certificatePem()}}, {session, reserved},
         "a reserved handler name", false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        WebKitModuleBackend backend(WebKitBackendOptions{row.certificates});
        testing::internal::CaptureStderr();
        EXPECT_NO_THROW(backend.prepare(row.handlers));
        const std::string told = testing::internal::GetCapturedStderr();
        EXPECT_NE(told.find(row.told), std::string::npos) << told;
        EXPECT_TRUE(backend.isLoaded());
        if (row.storesFail) {
            EXPECT_THROW(backend.makeNonPersistentDataStore(), std::invalid_argument);
            continue;
        }
        auto controller = std::make_shared<UserContentController>();
        controller->add(std::make_shared<RecordingHandler>(), session.name);
        controller->seal();
        auto webView = backend.makeWebView({backend.makeNonPersistentDataStore(), controller});
        TestWindow window(webView->gtkWidget());
        ASSERT_TRUE(window.waitShown());
        WebKitWebView* engine = static_cast<WebKitView&>(*webView).engineView();
        webView->load({server.url("/page")});
        ASSERT_TRUE(runMainLoopUntil([&] { return !webkit_web_view_is_loading(engine); }));
        EXPECT_EQ(evaluate(engine, "return [document.body.textContent, typeof window.webkit.messageHandlers.vorliSession];"),
                  R"(["shown","object"])");
    }
}

std::string engineName(const testing::TestParamInfo<Engine>& info) {
    const std::string made = info.param.prepared ? "Prepared" : "Plain";
    return info.param.input == InputMethod::none ? made : made + inputMethodName(info.param.input);
}

INSTANTIATE_TEST_SUITE_P(Engine, WebKitBackendTest, testing::Values(Engine{false}, Engine{true}), engineName);
INSTANTIATE_TEST_SUITE_P(Engine, WebKitPreparedEngineTest, testing::Values(Engine{true}), engineName);
// The input of the user's that the view holds, with each input method a user who types Chinese has
// on, and with none.
INSTANTIATE_TEST_SUITE_P(Engine, WebKitInputTest,
                         testing::Values(Engine{false}, Engine{true}, Engine{false, InputMethod::ibus},
                                         Engine{false, InputMethod::fcitx5}),
                         engineName);

}  // namespace
}  // namespace vorli::test
