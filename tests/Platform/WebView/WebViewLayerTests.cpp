/*
 * Exercises the web view layer's own logic: scheme parsing, dispatch of script messages, the
 * wrapper around reply callbacks, and awaiting a cookie store. The handler tests build a
 * ScriptMessage, pass it to deliver, and check both the returned flag and what the handler
 * recorded or answered. A controller is open to changes until WebView::make takes it, after which
 * the additions tried here throw while removal still works. The cookie tests spawn a coroutine on
 * a ManualExecutor, so it advances only when runUntilIdle is called, and a log shows how far it
 * got.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/WebView/UserContentController.h"
#include "Platform/WebView/WebView.h"
#include "Platform/WebView/WebsiteDataStore.h"
#include "Support/FakeWebView.h"

namespace vorli::test {
namespace {

using namespace platform::webview;
using platform::json::Value;

TEST(WebViewSchemeOf, GivesTheSchemeAsWrittenOrNone) {
    struct Case {
        std::string url;
        std::optional<std::string> scheme;
    };
    const Case cases[] = {
        {"https://portal.test/", "https"}, {"HTTPS://portal.test/", "HTTPS"}, {"about:blank", "about"},
        {"ABOUT:srcdoc", "ABOUT"},         {"data:text/html,x", "data"},      {"view-source+x.1:y", "view-source+x.1"},
        {"//portal.test/", std::nullopt},  {"portal.test/a:b", std::nullopt}, {":x", std::nullopt},
        {"1http://x", std::nullopt},       {"", std::nullopt},                {"no scheme", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(schemeOf(c.url), c.scheme) << c.url;
}

// Keeps a copy of each body. With removeSelf set, the removal must stay the last step, because the
// controller may hold the last reference to this handler.
struct RecordingHandler : ScriptMessageHandler {
    void didReceive(UserContentController& controller, const ScriptMessage& message) override {
        received.push_back(message.body);
        if (removeSelf) controller.removeScriptMessageHandler(message.name);
    }
    std::vector<Value> received;
    bool removeSelf = false;
};

struct ReplyingHandler : ScriptMessageHandlerWithReply {
    // Answers before returning, so a test can read the result as soon as deliver comes back.
    void didReceive(UserContentController&, const ScriptMessage& message, ReplyHandler reply) override {
        reply(Value{{"echo", message.body}}, std::nullopt);
    }
};

TEST(WebViewUserContentController, DeliversToTheHandlerOfTheNameAndKindOnly) {
    UserContentController controller;
    auto plain = std::make_shared<RecordingHandler>();
    controller.add(plain, "plain");
    controller.addScriptMessageHandler(std::make_shared<ReplyingHandler>(), ContentWorld::page, "replying");
    // The name is held by a handler of the other kind, and that is enough to refuse it.
    EXPECT_THROW(controller.add(std::make_shared<RecordingHandler>(), "replying"), std::invalid_argument);
    EXPECT_THROW(controller.add(nullptr, "none"), std::invalid_argument);

    ScriptMessage message{"plain", Value{{"a", 1}}, {true, {"https://portal.test/"}}};
    EXPECT_TRUE(controller.deliver(message));
    EXPECT_EQ(plain->received, (std::vector<Value>{Value{{"a", 1}}}));

    // A post that expects a reply settles even when its name has no such handler.
    std::optional<std::string> error;
    // The message is still named "plain", whose handler takes no reply. Deliver returns false, yet
    // it also calls the callback with an error, so the poster isn't left waiting.
    EXPECT_FALSE(controller.deliver(message, [&](auto, auto e) { error = e; }));
    EXPECT_TRUE(error.has_value());
    std::optional<Value> result;
    // Only the name changes; the body {"a": 1} stays and comes back wrapped as {"echo": {"a": 1}}.
    message.name = "replying";
    EXPECT_TRUE(controller.deliver(message, [&](auto r, auto) { result = r; }));
    EXPECT_EQ(result, (Value{{"echo", Value{{"a", 1}}}}));
    EXPECT_FALSE(controller.deliver(message)) << "a handler with reply takes no post without one";
    message.name = "missing";
    EXPECT_FALSE(controller.deliver(message));
}

TEST(WebViewUserContentController, AHandlerMayRemoveItselfWhileItRunsAndIsThenGone) {
    UserContentController controller;
    auto handler = std::make_shared<RecordingHandler>();
    handler->removeSelf = true;
    std::weak_ptr<RecordingHandler> weak = handler;
    // Moving gives up the test's only strong reference, so the weak pointer can show whether the
    // controller lets go.
    controller.add(std::move(handler), "once");
    ScriptMessage message{"once", Value("x"), {}};
    EXPECT_TRUE(controller.deliver(message));
    EXPECT_TRUE(weak.expired()) << "removing releases the handler";
    EXPECT_FALSE(controller.deliver(message));
    EXPECT_TRUE(controller.handlerNames().empty());
}

TEST(WebViewUserContentController, IsFixedOnceAWebViewUsesItButHandlersCanStillGo) {
    InstalledFakeWebViewBackend backend;
    auto controller = std::make_shared<UserContentController>();
    controller->add(std::make_shared<RecordingHandler>(), "plain");
    // A missing data store is refused before the controller is sealed, so the same controller can
    // still be used for the next web view.
    EXPECT_THROW(WebView::make({nullptr, controller}), std::invalid_argument);
    EXPECT_FALSE(controller->isSealed());

    auto webView = WebView::make({WebsiteDataStore::nonPersistent(), controller});
    EXPECT_EQ(webView->configuration().userContentController, controller);
    EXPECT_THROW(controller->addUserScript({"1;"}), std::logic_error);
    EXPECT_THROW(controller->add(std::make_shared<RecordingHandler>(), "other"), std::logic_error);
    EXPECT_THROW(controller->setMaximumMessageLength(1024), std::logic_error);
    // The refused call must leave no trace: the limit is still unset, not 1024.
    EXPECT_EQ(controller->maximumMessageLength(), std::nullopt);
    controller->removeScriptMessageHandler("plain");
    EXPECT_TRUE(controller->handlerNames().empty());

    // A null controller is allowed, unlike a null store: the web view supplies one, already
    // sealed.
    auto bare = WebView::make({WebsiteDataStore::nonPersistent(), nullptr});
    ASSERT_TRUE(bare->configuration().userContentController);
    EXPECT_TRUE(bare->configuration().userContentController->isSealed());
}

TEST(WebViewReplyHandler, PassesTheFirstAnswerOnlyAndRejectsWhenDroppedUnanswered) {
    std::vector<std::pair<std::optional<Value>, std::optional<std::string>>> sent;
    auto record = [&](std::optional<Value> r, std::optional<std::string> e) { sent.emplace_back(r, e); };
    {
        auto reply = onceReplyHandler(record);
        reply(Value(1), std::nullopt);
        reply(Value(2), std::nullopt);
        // The answered state is shared between copies, so a copy made after the first answer is
        // silent too. Destroying both at the end of the block adds no rejection either, which
        // leaves one entry in sent.
        auto copy = reply;
        copy(std::nullopt, "late");
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].first, Value(1));
    { auto dropped = onceReplyHandler(record); }
    // The wrapper was destroyed without an answer, so it sent a second entry itself, with an error
    // and no result.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].first, std::nullopt);
    EXPECT_TRUE(sent[1].second.has_value());
}

// A store that completes, drops or throws, as the test says.
class ScriptedCookieStore : public HttpCookieStore {
public:
    // With keep, the test holds the completion and calls it later. With drop, it is destroyed
    // uncalled when setCookie returns. With fail, setCookie throws after noting the name, so names
    // also lists failed attempts.
    enum class Mode { keep, drop, fail };
    void setCookie(const platform::http::HttpCookie& cookie, std::function<void()> completion) override {
        names.push_back(cookie.name);
        if (mode == Mode::fail) throw std::runtime_error("store failed");
        if (mode == Mode::keep) completions.push_back(std::move(completion));
    }
    Mode mode = Mode::keep;
    std::vector<std::string> names;
    std::vector<std::function<void()>> completions;
};

// Store and log are used across suspensions, so both must outlive the task. The parameter is the
// base type because the override in ScriptedCookieStore hides the one-argument setCookie that is
// awaited here.
platform::runtime::Task<void> setTwo(HttpCookieStore& store, std::vector<std::string>& log) {
    // Named: GCC 12 destroys a braced temporary inside a co_await expression twice.
    const platform::http::HttpCookie one{"one", "1", "portal.test", "/", true, true, std::nullopt};
    const platform::http::HttpCookie two{"two", "2", "portal.test", "/", true, true, std::nullopt};
    try {
        co_await store.setCookie(one);
        log.push_back("one set");
        co_await store.setCookie(two);
        log.push_back("two set");
    } catch (const CookieStoreGone&) {
        log.push_back("gone");
    }
}

TEST(WebViewCookieStore, AwaitingResumesOnTheTasksExecutorOnceTheCompletionComes) {
    platform::runtime::ManualExecutor executor;
    ScriptedCookieStore store;
    std::vector<std::string> log;
    platform::runtime::spawn(executor, setTwo(store, log));
    executor.runUntilIdle();
    ASSERT_EQ(store.completions.size(), 1u);

    store.completions[0]();
    // Calling the completion only queues the coroutine; the next runUntilIdle resumes it, which
    // logs "one set" and asks for the second cookie.
    EXPECT_TRUE(log.empty()) << "resumed inside the completion";
    executor.runUntilIdle();
    EXPECT_EQ(log, std::vector<std::string>{"one set"});
    ASSERT_EQ(store.completions.size(), 2u);
    store.completions[1]();
    store.completions[1]();  // a second call of one completion resumes nothing more
    executor.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"one set", "two set"}));
}

// Even the runtime_error thrown by the store reaches the coroutine as CookieStoreGone, the one
// type setTwo catches. The await that fails is the first, so "two" is never requested.
TEST(WebViewCookieStore, ACompletionDroppedOrLostToAFailureEndsTheAwaitWithStoreGone) {
    for (auto mode : {ScriptedCookieStore::Mode::drop, ScriptedCookieStore::Mode::fail}) {
        platform::runtime::ManualExecutor executor;
        ScriptedCookieStore store;
        store.mode = mode;
        std::vector<std::string> log;
        platform::runtime::spawn(executor, setTwo(store, log));
        executor.runUntilIdle();
        EXPECT_EQ(log, std::vector<std::string>{"gone"});
        EXPECT_EQ(store.names, std::vector<std::string>{"one"});
    }
}

}  // namespace
}  // namespace vorli::test
