#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>

#include "Platform/Http/HttpCookie.h"
#include "Platform/Runtime/Executor.h"

namespace vorli::platform::webview {

// Thrown from the co_await of a cookie whose store went away before it completed.
class CookieStoreGone : public std::runtime_error {
public:
    CookieStoreGone() : std::runtime_error("the cookie store went away before the cookie was set") {}
};

// The cookies of a website data store, which its web views send with their requests.
class HttpCookieStore {
public:
    virtual ~HttpCookieStore() = default;
    // Sets (or replaces) the cookie; `completion` is called once, on the main thread, when the
    // web views' next requests will carry it. Cookies set one after another complete in that
    // order. A store that goes away first drops the completion without calling it.
    virtual void setCookie(const http::HttpCookie& cookie, std::function<void()> completion) = 0;

    class SetCookieAwaiter;
    // `co_await store.setCookie(cookie)` in a started task: resumes the task on its own executor
    // once the cookie is set, or throws CookieStoreGone there when the completion was dropped.
    SetCookieAwaiter setCookie(const http::HttpCookie& cookie);
};

class HttpCookieStore::SetCookieAwaiter {
public:
    SetCookieAwaiter(HttpCookieStore& store, http::HttpCookie cookie) : store_(store), cookie_(std::move(cookie)) {}

    bool await_ready() const noexcept { return false; }
    template <typename Promise>
    void await_suspend(std::coroutine_handle<Promise> awaiting) {
        runtime::Executor* executor = awaiting.promise().executor();
        if (!executor) throw std::logic_error("a cookie awaited outside a started task");
        suspend(awaiting, *executor);
    }
    void await_resume() const {
        if (gone_) throw CookieStoreGone();
    }

private:
    void suspend(std::coroutine_handle<> awaiting, runtime::Executor& executor);

    HttpCookieStore& store_;
    http::HttpCookie cookie_;
    bool gone_ = false;
};

// Where a web view keeps cookies and other site data. Only non-persistent stores exist here:
// what they hold lives in memory and ends with the store.
class WebsiteDataStore {
public:
    virtual ~WebsiteDataStore() = default;

    // A new, empty store of the installed web view backend.
    static std::shared_ptr<WebsiteDataStore> nonPersistent();

    virtual bool isPersistent() const { return false; }
    virtual HttpCookieStore& httpCookieStore() = 0;
};

}  // namespace vorli::platform::webview
