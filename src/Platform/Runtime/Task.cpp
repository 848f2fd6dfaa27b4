#include "Platform/Runtime/Task.h"

#include <memory>
#include <mutex>

namespace vorli::platform::runtime {

namespace {

std::mutex& handlerMutex() {
    static std::mutex mutex;
    return mutex;
}

UnhandledExceptionHandler& installedHandler() {
    static UnhandledExceptionHandler handler;
    return handler;
}

void reportUnhandled(std::exception_ptr exception) noexcept {
    UnhandledExceptionHandler handler;
    {
        std::lock_guard lock(handlerMutex());
        handler = installedHandler();
    }
    if (!handler) return;
    try {
        handler(exception);
    } catch (...) {
        // A failing handler must not turn a dropped error into a crash.
    }
}

// The owner of a spawned task: it awaits the task and frees itself when the task is done.
struct Detached {
    struct promise_type : detail::PromiseBase {
        Detached get_return_object() noexcept {
            return Detached{std::coroutine_handle<promise_type>::from_promise(*this)};
        }
        std::suspend_never final_suspend() noexcept { return {}; }
        void return_void() noexcept {}
        void unhandled_exception() noexcept { reportUnhandled(std::current_exception()); }
    };
    std::coroutine_handle<promise_type> handle;
};

Detached runDetached(Task<void> task) { co_await std::move(task); }

// Destroys the unstarted task if the executor drops the posted start.
class PendingStart {
public:
    explicit PendingStart(std::coroutine_handle<> handle) : handle_(handle) {}
    PendingStart(const PendingStart&) = delete;
    PendingStart& operator=(const PendingStart&) = delete;
    ~PendingStart() {
        if (handle_) handle_.destroy();
    }
    void start() { std::exchange(handle_, {}).resume(); }

private:
    std::coroutine_handle<> handle_;
};

}  // namespace

void spawn(Executor& executor, Task<void> task) {
    auto detached = runDetached(std::move(task));
    detached.handle.promise().setExecutor(&executor);
    auto pending = std::make_shared<PendingStart>(detached.handle);
    executor.post([pending] { pending->start(); });
}

UnhandledExceptionHandler setUnhandledExceptionHandler(UnhandledExceptionHandler handler) {
    std::lock_guard lock(handlerMutex());
    return std::exchange(installedHandler(), std::move(handler));
}

}  // namespace vorli::platform::runtime
