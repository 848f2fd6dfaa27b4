#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Http/HttpCookie.h"
#include "Platform/WebView/WebView.h"
#include "Platform/WebView/WebViewBackend.h"

// A web view backend without an engine: it records what its web views are told and lets the
// test act as the page and the engine (post messages from any frame and origin, offer
// navigations and window requests, fail loads, end the content process). Everything runs on the
// test's thread, which plays the main thread.
namespace vorli::test {

class FakeCookieStore : public platform::webview::HttpCookieStore {
public:
    void setCookie(const platform::http::HttpCookie& cookie, std::function<void()> completion) override;

    // Every cookie handed to setCookie, in order.
    const std::vector<platform::http::HttpCookie>& requested() const { return requested_; }
    // The cookies whose completion has been called, in order.
    const std::vector<platform::http::HttpCookie>& stored() const { return stored_; }
    std::size_t pendingCount() const { return pending_.size(); }
    // Completes the oldest pending cookie (calls its completion on this thread); false if none.
    bool completeNext();
    // Drops the pending completions uncalled, as a store that goes away does.
    void dropPending() { pending_.clear(); }

private:
    struct Pending {
        platform::http::HttpCookie cookie;
        std::function<void()> completion;
    };
    std::vector<platform::http::HttpCookie> requested_;
    std::vector<platform::http::HttpCookie> stored_;
    std::deque<Pending> pending_;
};

class FakeDataStore : public platform::webview::WebsiteDataStore {
public:
    platform::webview::HttpCookieStore& httpCookieStore() override { return cookies; }
    FakeCookieStore cookies;
};

// What became of one message posted with a reply expected. The reply may come from any thread.
class FakeReply {
public:
    struct Answer {
        std::optional<platform::json::Value> result;
        std::optional<std::string> error;
        std::thread::id thread;
        // The serial queue the reply was sent from; empty outside one.
        std::string queueLabel;
        // Replies of all fake messages are numbered in the order they came.
        std::uint64_t sequence = 0;
    };

    // Waits (up to a few seconds) for the answer.
    std::optional<Answer> wait() const;
    // The answer if it has come, without waiting.
    std::optional<Answer> answer() const;
    // Times the reply handler was called: the reply handler must be called exactly once.
    int calls() const;

    void record(std::optional<platform::json::Value> result, std::optional<std::string> error);

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::optional<Answer> answer_;
    int calls_ = 0;
};

class FakeWebView : public platform::webview::WebView {
public:
    explicit FakeWebView(platform::webview::WebViewConfiguration configuration)
        : WebView(std::move(configuration)) {}

    // What the view was told, in order: "load <url>", "stop".
    const std::vector<std::string>& events() const { return events_; }
    const std::vector<platform::webview::UrlRequest>& loads() const { return loads_; }
    FakeDataStore& dataStore() const;

    // The page's side.
    // Posts without a reply expected; true when a handler took it.
    bool post(const std::string& name, platform::json::Value body, platform::webview::FrameInfo frame);
    std::shared_ptr<FakeReply> postWithReply(const std::string& name, platform::json::Value body,
                                             platform::webview::FrameInfo frame);

    // The engine's side. A navigation as the engine would ask about it; the decision if the
    // delegate made it during the call (none without a delegate: the engine would allow).
    struct Decision {
        std::optional<platform::webview::NavigationActionPolicy> policy;
        // Calls of the decision handler during the delegate call.
        int calls = 0;
    };
    Decision offerNavigation(const platform::webview::NavigationAction& action);
    // A page's request for a new window: asks the navigation delegate (no target frame), and when
    // it allows, hands the request to the UI delegate. Returns the navigation decision.
    Decision offerNewWindow(platform::webview::NavigationAction action);
    // True when a delegate was there to be told.
    bool failProvisionalNavigation(platform::webview::WebViewError error);
    bool terminateContentProcess();

    void load(const platform::webview::UrlRequest& request) override;
    void stopLoading() override;

private:
    std::vector<std::string> events_;
    std::vector<platform::webview::UrlRequest> loads_;
};

class FakeWebViewBackend : public platform::webview::WebViewBackend {
public:
    std::shared_ptr<platform::webview::WebsiteDataStore> makeNonPersistentDataStore() override;
    std::shared_ptr<platform::webview::WebView> makeWebView(platform::webview::WebViewConfiguration configuration) override;

    const std::vector<std::weak_ptr<FakeDataStore>>& dataStores() const { return stores_; }
    // The views made so far (held weakly, as the test's code owns them).
    const std::vector<std::weak_ptr<FakeWebView>>& webViews() const { return views_; }
    std::shared_ptr<FakeWebView> lastWebView() const;

private:
    std::vector<std::weak_ptr<FakeDataStore>> stores_;
    std::vector<std::weak_ptr<FakeWebView>> views_;
};

// Installs a fake backend for the life of the object.
class InstalledFakeWebViewBackend {
public:
    InstalledFakeWebViewBackend();
    ~InstalledFakeWebViewBackend();
    InstalledFakeWebViewBackend(const InstalledFakeWebViewBackend&) = delete;
    InstalledFakeWebViewBackend& operator=(const InstalledFakeWebViewBackend&) = delete;
    FakeWebViewBackend& operator*() const { return *backend_; }
    FakeWebViewBackend* operator->() const { return backend_.get(); }

private:
    std::shared_ptr<FakeWebViewBackend> backend_;
};

}  // namespace vorli::test
