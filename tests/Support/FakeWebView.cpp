/*
 * Passes traffic both ways between the app's code and a test, with no page behind it: what the app
 * asks of a view is appended to lists, and what the test does is forwarded to the message handlers
 * and delegates the app has set. Cookies queue until the test completes them one by one, and
 * navigation decisions are those made during the delegate call. Script replies go into a shared
 * FakeReply under its mutex, as they may come from another thread; the rest of the state has no
 * lock.
 */
#include "Support/FakeWebView.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include "Platform/Runtime/SerialQueue.h"

namespace vorli::test {

using namespace platform::webview;

void FakeCookieStore::setCookie(const platform::http::HttpCookie& cookie, std::function<void()> completion) {
    requested_.push_back(cookie);
    pending_.push_back({cookie, std::move(completion)});
}

// The entry leaves the queue and joins stored_ before its completion runs, so a completion may
// itself set or complete cookies. With A and B pending, a completion of A that sets C leaves B and
// C, in that order.
bool FakeCookieStore::completeNext() {
    if (pending_.empty()) return false;
    Pending next = std::move(pending_.front());
    pending_.pop_front();
    stored_.push_back(next.cookie);
    next.completion();
    return true;
}

// The predicate is tested before sleeping and after each wake-up, so an answer that came earlier
// returns at once. After ten seconds without one the result is empty, not an exception.
std::optional<FakeReply::Answer> FakeReply::wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return answer_.has_value(); });
    return answer_;
}

std::optional<FakeReply::Answer> FakeReply::answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

int FakeReply::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Only the first call supplies the answer; later ones just raise the count. Two calls leave
// calls() at 2 and the first result in place.
void FakeReply::record(std::optional<platform::json::Value> result, std::optional<std::string> error) {
    {
        std::lock_guard lock(mutex_);
        ++calls_;
        if (!answer_) {
            // One counter serves all FakeReply objects. It is atomic because each reply locks only
            // its own mutex.
            static std::atomic<std::uint64_t> nextSequence{1};
            // The thread id and queue label have to be read here, while still on the replying
            // thread.
            answer_ = Answer{std::move(result), std::move(error), std::this_thread::get_id(),
                             platform::runtime::SerialQueue::currentLabel(), nextSequence++};
        }
    }
    changed_.notify_all();
}

FakeDataStore& FakeWebView::dataStore() const {
    // The cast gives null both for a foreign store and for no store at all.
    auto* store = dynamic_cast<FakeDataStore*>(configuration().websiteDataStore.get());
    if (store == nullptr) throw std::logic_error("a fake web view with another backend's store");
    return *store;
}

bool FakeWebView::post(const std::string& name, platform::json::Value body, FrameInfo frame) {
    ScriptMessage message{name, std::move(body), std::move(frame), ContentWorld::page};
    return configuration().userContentController->deliver(message);
}

std::shared_ptr<FakeReply> FakeWebView::postWithReply(const std::string& name, platform::json::Value body,
                                                      FrameInfo frame) {
    auto reply = std::make_shared<FakeReply>();
    ScriptMessage message{name, std::move(body), std::move(frame), ContentWorld::page};
    // Counted raw, not through onceReplyHandler, so that a second call shows up in calls().
    configuration().userContentController->deliver(
        message, [reply](std::optional<platform::json::Value> result, std::optional<std::string> error) {
            reply->record(std::move(result), std::move(error));
        });
    return reply;
}

FakeWebView::Decision FakeWebView::offerNavigation(const NavigationAction& action) {
    auto delegate = navigationDelegate();
    if (!delegate) return {};
    // Shared with the handler, which the delegate may keep and call after this function has
    // returned. The caller gets a copy, so such a late call does not change it; its policy stays
    // empty and its calls 0.
    auto decision = std::make_shared<Decision>();
    delegate->decidePolicy(*this, action, [decision](NavigationActionPolicy policy) {
        ++decision->calls;
        if (!decision->policy) decision->policy = policy;
    });
    return *decision;
}

FakeWebView::Decision FakeWebView::offerNewWindow(NavigationAction action) {
    action.targetFrame.reset();
    Decision decision = offerNavigation(action);
    // An empty policy is not equal to allow, so with no navigation delegate, or one that has yet
    // to decide, the UI delegate is not asked.
    if (decision.policy == NavigationActionPolicy::allow) {
        if (auto delegate = uiDelegate()) delegate->webViewRequestsNewWindow(*this, action);
    }
    return decision;
}

bool FakeWebView::failProvisionalNavigation(WebViewError error) {
    auto delegate = navigationDelegate();
    if (!delegate) return false;
    delegate->didFailProvisionalNavigation(*this, error);
    return true;
}

bool FakeWebView::terminateContentProcess() {
    auto delegate = navigationDelegate();
    if (!delegate) return false;
    delegate->webContentProcessDidTerminate(*this);
    return true;
}

void FakeWebView::load(const UrlRequest& request) {
    loads_.push_back(request);
    events_.push_back("load " + request.url.value_or("<none>"));
}

void FakeWebView::stopLoading() { events_.push_back("stop"); }

std::shared_ptr<WebsiteDataStore> FakeWebViewBackend::makeNonPersistentDataStore() {
    auto store = std::make_shared<FakeDataStore>();
    stores_.push_back(store);
    return store;
}

std::shared_ptr<WebView> FakeWebViewBackend::makeWebView(WebViewConfiguration configuration) {
    // Refusing other stores, null included, before the view exists is what lets
    // FakeWebView::dataStore() rely on its cast.
    if (!dynamic_cast<FakeDataStore*>(configuration.websiteDataStore.get())) {
        throw std::invalid_argument("the fake backend takes only its own data stores");
    }
    auto view = std::make_shared<FakeWebView>(std::move(configuration));
    views_.push_back(view);
    return view;
}

std::shared_ptr<FakeWebView> FakeWebViewBackend::lastWebView() const {
    // Null also when the newest view has been destroyed, even if an older one is still alive.
    return views_.empty() ? nullptr : views_.back().lock();
}

InstalledFakeWebViewBackend::InstalledFakeWebViewBackend() : backend_(std::make_shared<FakeWebViewBackend>()) {
    platform::webview::install(backend_);
}

InstalledFakeWebViewBackend::~InstalledFakeWebViewBackend() { platform::webview::install(nullptr); }

}  // namespace vorli::test
