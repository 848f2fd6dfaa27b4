#include "Platform/WebView/WebsiteDataStore.h"

#include <utility>

#include "Platform/WebView/WebViewBackend.h"

namespace vorli::platform::webview {

namespace {

// Resumes the awaiting task exactly once: through the completion, or, when the store drops the
// completion uncalled, from its destruction.
class CookieResumption {
public:
    CookieResumption(std::coroutine_handle<> awaiting, runtime::Executor& executor, bool& gone)
        : awaiting_(awaiting), executor_(executor), gone_(gone) {}
    CookieResumption(const CookieResumption&) = delete;
    CookieResumption& operator=(const CookieResumption&) = delete;
    ~CookieResumption() {
        if (!resumed_) {
            gone_ = true;
            resume();
        }
    }
    void completed() {
        if (!resumed_) resume();
    }

private:
    void resume() {
        resumed_ = true;
        executor_.post([awaiting = awaiting_] { awaiting.resume(); });
    }

    std::coroutine_handle<> awaiting_;
    runtime::Executor& executor_;
    bool& gone_;
    bool resumed_ = false;
};

}  // namespace

HttpCookieStore::SetCookieAwaiter HttpCookieStore::setCookie(const http::HttpCookie& cookie) {
    return SetCookieAwaiter(*this, cookie);
}

void HttpCookieStore::SetCookieAwaiter::suspend(std::coroutine_handle<> awaiting, runtime::Executor& executor) {
    // The awaiter lives in the suspended task's frame until the resumption has run, so `gone_`
    // stays valid for the resumption's whole life.
    auto resumption = std::make_shared<CookieResumption>(awaiting, executor, gone_);
    try {
        store_.setCookie(cookie_, [resumption] { resumption->completed(); });
    } catch (...) {
        // The completion went with the failure: the resumption's release resumes the task,
        // which then throws CookieStoreGone. Rethrowing here would resume it a second time.
    }
}

std::shared_ptr<WebsiteDataStore> WebsiteDataStore::nonPersistent() { return backend()->makeNonPersistentDataStore(); }

}  // namespace vorli::platform::webview
