/*
 * Picks where work that belongs to no actor runs: the installed executor if there is one,
 * otherwise a stateless fallback that passes each item to runOnWorker. One mutex guards lookup and
 * replacement, but it covers only the pointer, not the use of the executor after the lookup
 * returns.
 */
#include "Platform/Runtime/BackgroundExecutor.h"

#include <mutex>
#include <utility>

#include "Platform/Runtime/Offload.h"

namespace vorli::platform::runtime {

namespace {

class WorkerThreadsExecutor final : public Executor {
public:
    void post(std::function<void()> work) override { detail::runOnWorker(std::move(work)); }
};

std::mutex& backgroundMutex() {
    static std::mutex mutex;
    return mutex;
}

// Kept here so that the reference backgroundExecutor() hands out stays valid until the next
// install.
std::shared_ptr<Executor>& installedBackground() {
    static std::shared_ptr<Executor> executor;
    return executor;
}

Executor& workerThreads() {
    static WorkerThreadsExecutor executor;
    return executor;
}

}  // namespace

Executor& backgroundExecutor() {
    std::lock_guard lock(backgroundMutex());
    if (auto& installed = installedBackground()) return *installed;
    return workerThreads();
}

void installBackgroundExecutor(std::shared_ptr<Executor> executor) {
    std::lock_guard lock(backgroundMutex());
    // A null executor makes the next lookup fall back to the worker threads.
    installedBackground() = std::move(executor);
}

}  // namespace vorli::platform::runtime
