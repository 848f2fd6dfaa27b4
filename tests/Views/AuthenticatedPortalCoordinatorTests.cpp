/*
 * Checks how the portal's coordinator treats navigations, new-window requests and script messages,
 * with a fake web view in place of the engine. Many tests run a table of cases through one mounted
 * portal and compare the policy, the loads, the URLs given to the system, the logout count or the
 * recorded reply. A refused history call must be answered before the call returns; an accepted one
 * is answered from the coordinator's serial queue. Several tests go on after dismantle(), when a
 * late event must be turned away. Counters and lists add up across a table, so checks use
 * differences or growing lists.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Json/Json.h"
#include "Support/NestedJson.h"
#include "Views/PortalTestSupport.h"

namespace vorli::test {
namespace {

using platform::json::Value;
using platform::webview::FrameInfo;
using platform::webview::NavigationAction;
using platform::webview::NavigationActionPolicy;
using platform::webview::NavigationType;
using platform::webview::UrlRequest;
using Policy = NavigationActionPolicy;

// The one error text these tests expect for a refusal, whether the coordinator turns the call away
// or the history controller does, so the text does not tell a page which of the two it was.
constexpr const char* kRejected = "Native request rejected";

using PortalCoordinatorTest = PortalTest;

// An empty mainFrameTarget leaves the action without a target frame, as for a link that asks for a
// new window; true targets the main frame and false a sub-frame. Unless a row says otherwise the
// navigation counts as a link the user followed.
NavigationAction action(std::optional<std::string> url, std::optional<bool> mainFrameTarget,
                        NavigationType type = NavigationType::linkActivated) {
    NavigationAction result;
    result.request.url = url;
    // This asks whether the optional holds a value, not whether the value is true: false still
    // makes a target frame, one that is not the main frame.
    if (mainFrameTarget) result.targetFrame = FrameInfo{*mainFrameTarget, UrlRequest{url}};
    result.navigationType = type;
    return result;
}

// Two URLs share an origin when scheme, host and port agree, with 443 filled in for https. So a
// portal without a port matches ":443" and the other way round, while 8443 on one side alone does
// not match. "HTTPS" passes for the scheme, but "Portal" does not pass for the host.
TEST_F(PortalCoordinatorTest, OriginTestTakesSchemeInAnyCaseButHostAndPortExactly) {
    struct Case {
        std::string portal;
        std::string url;
        bool sameOrigin;
    };
    // The evil.test row carries the portal's host name in its query, so a plain text search for
    // the host would wrongly accept it. The two rows without a scheme have no complete origin to
    // compare and must fail.
    const Case cases[] = {
        {"https://portal.vorli.test/app/", "https://portal.vorli.test/other?x=1", true},
        {"https://portal.vorli.test/app/", "https://portal.vorli.test:443/", true},
        {"https://portal.vorli.test/app/", "https://portal.vorli.test:8443/", false},
        {"https://portal.vorli.test/app/", "HTTPS://portal.vorli.test/", true},
        {"https://portal.vorli.test/app/", "https://Portal.vorli.test/", false},
        {"https://portal.vorli.test/app/", "http://portal.vorli.test/", false},
        {"https://portal.vorli.test/app/", "https://evil.test/?portal.vorli.test", false},
        {"https://portal.vorli.test/app/", "//portal.vorli.test/", false},
        {"https://portal.vorli.test/app/", "portal.vorli.test/", false},
        {"https://portal.vorli.test:443/", "https://portal.vorli.test/", true},
        {"https://portal.vorli.test:8443/", "https://portal.vorli.test:8443/x", true},
        {"https://portal.vorli.test:8443/", "https://portal.vorli.test/x", false},
        {"https://127.0.0.1:4443/", "https://127.0.0.1:4443/page", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.portal + " vs " + c.url);
        // The portal's address is part of the session, so each row needs a portal of its own,
        // taken down again at the end of the row.
        auto mounted = mount(session({}, std::nullopt, kDeviceId, kAccountId, c.portal));
        // Seen through the one rule that turns on the origin test alone: a script navigation of
        // the main frame is allowed only on the portal's origin, and never handed out.
        auto decision = mounted.fake().offerNavigation(action(c.url, true, NavigationType::other));
        EXPECT_EQ(decision.policy, c.sameOrigin ? Policy::allow : Policy::cancel);
        // And a session message from a main frame at that URL counts only there.
        const int before = logouts;
        mounted.fake().post("vorliSession", Value{{"action", "logout"}}, mainFrame(c.url));
        EXPECT_EQ(logouts - before, c.sameOrigin ? 1 : 0);
        mounted.dismantle();
    }
    // Cancelling a script navigation must not turn into opening it elsewhere, so after all the
    // rows, other https sites included, the system has been given nothing.
    EXPECT_TRUE(opener.opened().empty());
}

// A sub-frame may show the portal's origin, about:blank and about:srcdoc. The main frame, or an
// action without a target frame, may show the portal's origin only. An https URL elsewhere is
// cancelled in each row, and goes to the system only when the user followed a link outside a
// sub-frame.
TEST_F(PortalCoordinatorTest, NavigationTableDecidesOnceAndHandsOnlyUserLinksToOtherHttpsSitesToTheSystem) {
    struct Case {
        std::string name;
        NavigationAction action;
        Policy policy;
        bool handedToSystem;
    };
    const std::string other = "https://help.example.com/page";
    // Neighbouring rows mostly differ in one property, so a failing row points at the rule that
    // broke: the same URL in `other` goes out from the main frame as a link, but not as a script,
    // form, back, reload or resubmit navigation, nor as a link in a sub-frame.
    const Case cases[] = {
        {"no URL", action(std::nullopt, true), Policy::cancel, false},
        {"sub-frame about:blank", action("about:blank", false, NavigationType::other), Policy::allow, false},
        {"sub-frame about:srcdoc", action("about:srcdoc", false, NavigationType::other), Policy::allow, false},
        {"sub-frame ABOUT in capitals", action("ABOUT:blank", false, NavigationType::other), Policy::cancel, false},
        {"sub-frame same origin", action(kPortalUrl + "frame", false, NavigationType::other), Policy::allow, false},
        {"sub-frame other https, user link", action(other, false), Policy::cancel, false},
        {"sub-frame data URL", action("data:text/html,hi", false, NavigationType::other), Policy::cancel, false},
        {"main same origin", action(kPortalUrl + "next", true), Policy::allow, false},
        {"no target frame, same origin", action(kPortalUrl + "next", std::nullopt), Policy::allow, false},
        {"main other https, user link", action(other, true), Policy::cancel, true},
        {"no target frame other https, user link", action(other, std::nullopt), Policy::cancel, true},
        {"main other https in capitals, user link", action("HTTPS://help.example.com/", true), Policy::cancel, true},
        {"main other https, script", action(other, true, NavigationType::other), Policy::cancel, false},
        {"main other https, form", action(other, true, NavigationType::formSubmitted), Policy::cancel, false},
        {"main other https, back", action(other, true, NavigationType::backForward), Policy::cancel, false},
        {"main other https, reload", action(other, true, NavigationType::reload), Policy::cancel, false},
        {"main other https, resubmit", action(other, true, NavigationType::formResubmitted), Policy::cancel, false},
        {"main portal host over http, user link", action("http://portal.vorli.test/app/", true), Policy::cancel,
         false},
        {"main about:blank", action("about:blank", true, NavigationType::other), Policy::cancel, false},
        {"main mailto, user link", action("mailto:help@example.com", true), Policy::cancel, false},
    };
    auto mounted = loaded();
    std::vector<std::string> expectedOpened;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto decision = mounted.fake().offerNavigation(c.action);
        // The decision handler must run exactly once for a navigation, neither left waiting nor
        // called again.
        EXPECT_EQ(decision.calls, 1);
        EXPECT_EQ(decision.policy, c.policy);
        // Rows marked for the system all have a URL, which makes the dereference valid. The whole
        // list is compared on each row, so a URL opened by mistake shows up at the row that caused
        // it.
        if (c.handedToSystem) expectedOpened.push_back(*c.action.request.url);
        EXPECT_EQ(opener.opened(), expectedOpened);
    }

    mounted.dismantle();
    auto late = mounted.fake().offerNavigation(action(kPortalUrl, true));
    EXPECT_FALSE(late.policy.has_value()) << "no delegate after teardown";
    int calls = 0;
    std::optional<Policy> policy;
    // Calling the coordinator directly plays a decision that was already under way at teardown.
    // Its handler must still be called once, and the answer is cancel even for the portal's own
    // URL.
    mounted.coordinator->decidePolicy(*mounted.webView, action(kPortalUrl, true), [&](Policy p) {
        ++calls;
        policy = p;
    });
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(policy, Policy::cancel);
}

// Here the window request comes without a policy decision before it, so the coordinator has to
// judge the URL and the navigation type itself. A same-origin URL replaces the page in the
// existing web view; anything else loads nothing, and only a user's link to another https site
// goes to the system.
TEST_F(PortalCoordinatorTest, NewWindowLoadsTheSameOriginInThePortalAndNeverMakesASecondWebView) {
    struct Case {
        std::string name;
        NavigationAction action;
        std::optional<std::string> loadedInPortal;
        bool handedToSystem;
    };
    const Case cases[] = {
        {"same origin, script", action(kPortalUrl + "popup", std::nullopt, NavigationType::other),
         kPortalUrl + "popup", false},
        {"same origin, user link", action(kPortalUrl + "help", std::nullopt), kPortalUrl + "help", false},
        {"other https, user link", action("https://help.example.com/", std::nullopt), std::nullopt, true},
        {"other https, script", action("https://help.example.com/", std::nullopt, NavigationType::other),
         std::nullopt, false},
        {"plain http", action("http://portal.vorli.test/app/", std::nullopt), std::nullopt, false},
        {"no URL", action(std::nullopt, std::nullopt), std::nullopt, false},
    };
    auto mounted = loaded();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One portal serves all rows, so its loads and the opened URLs from earlier rows are still
        // in the lists; the counts taken here separate this row's effect from theirs.
        const auto loadsBefore = mounted.fake().loads().size();
        const auto openedBefore = opener.opened().size();
        mounted.coordinator->webViewRequestsNewWindow(*mounted.webView, c.action);
        const auto& loads = mounted.fake().loads();
        if (c.loadedInPortal) {
            // This has to be fatal: back() below is this row's load only if exactly one was added.
            ASSERT_EQ(loads.size(), loadsBefore + 1);
            EXPECT_EQ(loads.back().url, c.loadedInPortal);
            // Such a load is an ordinary request that may use the cache, unlike the portal's first
            // request, which the end-to-end test sees going out with "Cache-Control: no-cache".
            EXPECT_EQ(loads.back().cachePolicy, UrlRequest::CachePolicy::useProtocolCachePolicy);
            EXPECT_EQ(loads.back().timeoutInterval, 60);
        } else {
            EXPECT_EQ(loads.size(), loadsBefore);
        }
        EXPECT_EQ(opener.opened().size(), openedBefore + (c.handedToSystem ? 1 : 0));
    }
    EXPECT_EQ(backend->webViews().size(), 1u);

    // Through the engine's order: the policy first, the window request only when allowed.
    auto sameOrigin = mounted.fake().offerNewWindow(action(kPortalUrl + "again", std::nullopt));
    EXPECT_EQ(sameOrigin.policy, Policy::allow);
    EXPECT_EQ(mounted.fake().loads().back().url, kPortalUrl + "again");
    auto elsewhere = mounted.fake().offerNewWindow(action("https://help.example.com/x", std::nullopt));
    // The policy step hands the link to the system and cancels, and after a cancel the engine
    // makes no window request.
    EXPECT_EQ(elsewhere.policy, Policy::cancel);
    EXPECT_EQ(opener.opened().back(), "https://help.example.com/x");

    mounted.dismantle();
    // The web view object outlives dismantle(), so its loads can still be counted to show that a
    // late request adds none.
    const auto loadsAtTeardown = mounted.fake().loads().size();
    mounted.coordinator->webViewRequestsNewWindow(*mounted.webView, action(kPortalUrl + "late", std::nullopt));
    EXPECT_EQ(mounted.fake().loads().size(), loadsAtTeardown);
    EXPECT_EQ(backend->webViews().size(), 1u);
}

// A logout needs the handler name vorliSession, a main frame on the portal's origin, and an object
// whose "action" is exactly "logout". Further fields are tolerated only while they are text: a
// "reason" of "user" passes, but a number or a boolean makes the whole message no logout.
TEST_F(PortalCoordinatorTest, OnlyTheMainFramesExactLogoutMessageLogsOut) {
    struct Case {
        std::string name;
        std::string handler;
        Value body;
        FrameInfo frame;
        bool logsOut;
    };
    const Case cases[] = {
        {"logout from the main frame", "vorliSession", Value{{"action", "logout"}}, mainFrame(), true},
        {"with another text field", "vorliSession", Value{{"action", "logout"}, {"reason", "user"}}, mainFrame(),
         true},
        {"from a same-origin sub-frame", "vorliSession", Value{{"action", "logout"}}, subFrame(kPortalUrl), false},
        {"from a frame without URL", "vorliSession", Value{{"action", "logout"}}, mainFrame(std::nullopt), false},
        {"from another origin", "vorliSession", Value{{"action", "logout"}}, mainFrame("https://evil.test/"), false},
        {"to another handler name", "vorliOther", Value{{"action", "logout"}}, mainFrame(), false},
        {"capitalised action", "vorliSession", Value{{"action", "Logout"}}, mainFrame(), false},
        {"with a numeric field", "vorliSession", Value{{"action", "logout"}, {"n", 1}}, mainFrame(), false},
        {"with a boolean field", "vorliSession", Value{{"action", "logout"}, {"all", true}}, mainFrame(), false},
        {"without action", "vorliSession", Value{{"do", "logout"}}, mainFrame(), false},
        {"a text body", "vorliSession", Value("logout"), mainFrame(), false},
        {"an array body", "vorliSession", Value::array({"logout"}), mainFrame(), false},
    };
    auto mounted = loaded();
    platform::webview::UserContentController& controller = *mounted.webView->configuration().userContentController;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int before = logouts;
        // Straight to the handler, so that the name check itself is seen.
        mounted.coordinator->didReceive(controller, platform::webview::ScriptMessage{c.handler, c.body, c.frame});
        EXPECT_EQ(logouts - before, c.logsOut ? 1 : 0);
    }

    mounted.dismantle();
    EXPECT_FALSE(mounted.fake().post("vorliSession", Value{{"action", "logout"}}, mainFrame()))
        << "the handler is gone after teardown";
    mounted.coordinator->didReceive(controller, {"vorliSession", Value{{"action", "logout"}}, mainFrame()});
    // The first two rows of the table are the ones that log out, which makes 2; neither of the
    // messages sent after teardown may add to that.
    EXPECT_EQ(logouts, 2);
}

// Builds the body of a history message, an object with the method's name and its argument list.
// The arguments are not checked here, so a test can just as well build a call that must be
// refused.
Value call(const std::string& method, Value args) { return Value{{"method", method}, {"args", std::move(args)}}; }

// Gives the argument list of an append: one element, which is the turn written out as JSON text
// and not as an object. A caller that wants more arguments takes the text out with [0].
Value turn(const std::string& id, const std::string& content) {
    return Value::array({Value{{"id", id}, {"role", "user"}, {"content", content}}.dump()});
}

// The number of turns the account's history holds, asked through a controller of its own.
std::int64_t turnCount() {
    auto status = NativeHistoryController(kAccountId, kDeviceId).call("nativeHistoryStatus", Value::array());
    // The fallback of -1 keeps an answer without a count from passing as an empty history, which
    // reports 0.
    return status.value("message_count", std::int64_t{-1});
}

// Each row breaks one condition of a history call: the argument limit, the shape of the body, the
// frame, its origin or the handler name. The limit is four, since five arguments are refused here
// while an append with four goes through in AcceptedCallsRunOnTheHistoryQueueAndAnswerFromIt.
TEST_F(PortalCoordinatorTest, RefusedHistoryCallsAreAnsweredAtOnceOnTheMainThread) {
    struct Case {
        std::string name;
        std::string handler;
        Value body;
        FrameInfo frame;
    };
    const Case cases[] = {
        {"five arguments", "vorliHistory", call("historyAppendTurn", Value::array({1, 2, 3, 4, 5})), mainFrame()},
        {"args missing", "vorliHistory", Value{{"method", "nativeHistoryStatus"}}, mainFrame()},
        {"args not an array", "vorliHistory", Value{{"method", "nativeHistoryStatus"}, {"args", "[]"}}, mainFrame()},
        {"method missing", "vorliHistory", Value{{"args", Value::array()}}, mainFrame()},
        {"method not a text", "vorliHistory", Value{{"method", 7}, {"args", Value::array()}}, mainFrame()},
        {"body not a dictionary", "vorliHistory", Value::array({"nativeHistoryStatus"}), mainFrame()},
        {"same-origin sub-frame", "vorliHistory", call("nativeHistoryStatus", Value::array()), subFrame(kPortalUrl)},
        {"frame without URL", "vorliHistory", call("nativeHistoryStatus", Value::array()), mainFrame(std::nullopt)},
        {"another origin", "vorliHistory", call("nativeHistoryStatus", Value::array()),
         mainFrame("https://evil.test/")},
        {"another handler name", "vorliOther", call("nativeHistoryStatus", Value::array()), mainFrame()},
    };
    auto mounted = loaded();
    auto& controller = *mounted.webView->configuration().userContentController;
    const auto mainThread = std::this_thread::get_id();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The callback shares ownership of the reply, so an answer that came late would still have
        // somewhere to be recorded.
        auto reply = std::make_shared<FakeReply>();
        mounted.coordinator->didReceive(controller, {c.handler, c.body, c.frame},
                                        [reply](auto result, auto error) { reply->record(result, error); });
        // answer() does not wait, unlike wait(), so an empty value here means that didReceive
        // returned without having answered.
        auto answer = reply->answer();
        ASSERT_TRUE(answer) << "not answered at once";
        EXPECT_EQ(answer->result, std::nullopt);
        EXPECT_EQ(answer->error, kRejected);
        EXPECT_EQ(answer->thread, mainThread);
        EXPECT_EQ(reply->calls(), 1);
    }
    // The five-argument append never reached the history.
    EXPECT_EQ(turnCount(), 0);
}

// The limit is 64 levels for the body as a whole. The call object is the first level and its
// argument list the second, so an argument of 62 levels gives 64 and passes, while 63 gives 65 and
// is refused.
TEST_F(PortalCoordinatorTest, ABodyNestedDeeperThanACallNeedsIsRefusedAtOnceWithoutBeingCopied) {
    struct Case {
        const char* name;
        // Levels of the one argument; the call object and its argument list add two.
        std::size_t argumentLevels;
        bool accepted;
        // A member beside method and args that nests this deep, none when 0.
        std::size_t otherMemberLevels = 0;
    };
    // In the last row the method is known and the argument list is empty, so only the depth of the
    // extra member can be the ground for refusal. It shows that the whole body is measured and not
    // just "args".
    const Case cases[] = {
        {"64 levels in all", 62, true},
        {"65 levels in all", 63, false},
        {"15,000 levels", 15'000, false},
        {"100,000 levels", 100'000, false},
        {"a deep member beside the call", 0, false, 100'000},
    };
    auto mounted = loaded();
    auto& controller = *mounted.webView->configuration().userContentController;
    const auto mainThread = std::this_thread::get_id();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::webview::ScriptMessage message;
        message.name = "vorliHistory";
        message.frameInfo = mainFrame();
        message.body = Value{{"method", "nativeHistoryStatus"}, {"args", Value::array()}};
        if (c.argumentLevels > 0) message.body["args"].push_back(nestedArrays(c.argumentLevels));
        if (c.otherMemberLevels > 0) message.body["extra"] = nestedArrays(c.otherMemberLevels);
        auto reply = std::make_shared<FakeReply>();
        mounted.coordinator->didReceive(controller, message, [reply](auto result, auto error) { reply->record(result, error); });
        // An accepted call is answered later from the queue and has to be waited for. A refusal
        // must be there already, recorded on the main thread.
        if (c.accepted) {
            const auto answer = reply->wait();
            ASSERT_TRUE(answer);
            EXPECT_EQ(answer->error, std::nullopt);
            ASSERT_TRUE(answer->result);
            EXPECT_EQ(answer->result->value("message_count", -1), 0);
        } else {
            const auto answer = reply->answer();
            ASSERT_TRUE(answer) << "not answered at once";
            EXPECT_EQ(answer->result, std::nullopt);
            EXPECT_EQ(answer->error, kRejected);
            EXPECT_EQ(answer->thread, mainThread);
        }
        EXPECT_EQ(reply->calls(), 1);
    }
    // The portal goes on answering.
    auto status = mounted.fake().postWithReply("vorliHistory", call("nativeHistoryStatus", Value::array()), mainFrame());
    const auto answer = status->wait();
    ASSERT_TRUE(answer && answer->result);
}

// The three calls are sent one at a time, each waited for before the next, so the status must
// count exactly the one turn appended before it. The thread and the queue label recorded with a
// reply show where it was answered.
TEST_F(PortalCoordinatorTest, AcceptedCallsRunOnTheHistoryQueueAndAnswerFromIt) {
    auto mounted = loaded();
    const auto mainThread = std::this_thread::get_id();

    // Four arguments reach the history (the append takes two of them).
    auto appended = mounted.fake().postWithReply(
        "vorliHistory", call("historyAppendTurn", Value::array({turn("m1", "你好")[0], "page", "x", "y"})), mainFrame());
    auto answer = appended->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error, std::nullopt) << answer->error.value_or("");
    ASSERT_TRUE(answer->result);
    EXPECT_NE(answer->thread, mainThread);
    EXPECT_EQ(answer->queueLabel, "plenko.vorli.ios.native-history");
    EXPECT_EQ(appended->calls(), 1);

    auto status = mounted.fake().postWithReply("vorliHistory", call("nativeHistoryStatus", Value::array()), mainFrame());
    answer = status->wait();
    ASSERT_TRUE(answer && answer->result);
    EXPECT_EQ(answer->result->value("message_count", -1), 1);
    // The page must receive just what the controller returns for the same call, with nothing added
    // or lost on the way.
    EXPECT_EQ(*answer->result, mounted.coordinator->history()->call("nativeHistoryStatus", Value::array()));

    // The method name is the controller's to refuse, from the queue.
    auto unknown = mounted.fake().postWithReply("vorliHistory", call("historyDropEverything", Value::array()), mainFrame());
    answer = unknown->wait();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result, std::nullopt);
    // The text is the same as for a call the coordinator refuses itself; the queue label is what
    // shows that this one got as far as the controller.
    EXPECT_EQ(answer->error, kRejected);
    EXPECT_EQ(answer->queueLabel, "plenko.vorli.ios.native-history");
}

// The session is valid apart from the missing binding, and the call is well formed and comes from
// the main frame, so the binding alone decides. The refusal is there without waiting.
TEST_F(PortalCoordinatorTest, WithoutABindingEveryHistoryCallIsRefused) {
    auto refused = session();
    refused.historyBinding.reset();
    auto mounted = mount(refused);
    // Lets the work that mounting left behind finish first, so that the refusal cannot come merely
    // from a portal that is still starting.
    executor->runUntilIdle();
    auto reply = mounted.fake().postWithReply("vorliHistory", call("nativeHistoryStatus", Value::array()), mainFrame());
    auto answer = reply->answer();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->error, kRejected);
    EXPECT_EQ(answer->queueLabel, "");
}

// Holds the history queue until opened, so that the test knows which calls are still queued.
class QueueGate {
public:
    // Returns once the blocking task has started. The queue is serial, so whatever is posted after
    // that stays behind the task until open().
    void hold(platform::runtime::SerialQueue& queue) {
        queue.post([this] {
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            // Both sides share one condition variable, which is why notify_all is used and each
            // side checks its own flag. If open() has already run, the flag is set and the wait
            // ends at once. The ten seconds keep a stuck test from hanging the run.
            changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
        });
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(10), [&] { return held_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool open_ = false;
};

// The order of the steps is the test: hold the queue, post two calls, dismantle, let go of the
// portal, and only then open the gate. The two calls accepted before teardown must still run and
// be answered, while one that arrives afterwards is refused.
TEST_F(PortalCoordinatorTest, CallsRunInTheOrderPostedAndQueuedOnesAreAnsweredAfterTeardown) {
    auto mounted = loaded();
    QueueGate gate;
    gate.hold(mounted.coordinator->historyQueue());

    auto first = mounted.fake().postWithReply("vorliHistory", call("historyAppendTurn", turn("a", "第一")), mainFrame());
    auto second = mounted.fake().postWithReply("vorliHistory", call("nativeHistoryStatus", Value::array()), mainFrame());
    EXPECT_FALSE(first->answer());

    mounted.dismantle();
    auto afterTeardown = std::make_shared<FakeReply>();
    // The queue is still held here, so this refusal can only come from the coordinator itself and
    // not from a queued task.
    mounted.coordinator->didReceive(*mounted.webView->configuration().userContentController,
                                    {"vorliHistory", call("nativeHistoryStatus", Value::array()), mainFrame()},
                                    [afterTeardown](auto result, auto error) { afterTeardown->record(result, error); });
    ASSERT_TRUE(afterTeardown->answer());
    EXPECT_EQ(afterTeardown->answer()->error, kRejected);

    // The queued work keeps the history open without the portal.
    std::weak_ptr<AuthenticatedPortalView::Coordinator> weakCoordinator = mounted.coordinator;
    mounted.webView.reset();
    mounted.coordinator.reset();
    EXPECT_TRUE(weakCoordinator.expired());
    gate.open();

    auto firstAnswer = first->wait();
    auto secondAnswer = second->wait();
    ASSERT_TRUE(firstAnswer && secondAnswer);
    EXPECT_EQ(firstAnswer->error, std::nullopt);
    ASSERT_TRUE(secondAnswer->result);
    // The status saw the append: the second ran after the first.
    EXPECT_EQ(secondAnswer->result->value("message_count", -1), 1);
    // The counts show the order in which the calls ran; the sequence numbers also check that the
    // replies were recorded in that order.
    EXPECT_LT(firstAnswer->sequence, secondAnswer->sequence);
    EXPECT_EQ(first->calls(), 1);
    EXPECT_EQ(second->calls(), 1);
}

TEST_F(PortalCoordinatorTest, EachCoordinatorHasAQueueOfItsOwn) {
    auto one = loaded();
    auto two = loaded();
    EXPECT_NE(&one.coordinator->historyQueue(), &two.coordinator->historyQueue());
    QueueGate gate;
    gate.hold(one.coordinator->historyQueue());
    // The second portal's calls do not wait for the first's queue.
    auto reply = two.fake().postWithReply("vorliHistory", call("nativeHistoryStatus", Value::array()), mainFrame());
    EXPECT_TRUE(reply->wait());
    gate.open();
}

}  // namespace
}  // namespace vorli::test
