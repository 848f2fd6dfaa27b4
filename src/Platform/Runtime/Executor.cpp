#include "Platform/Runtime/Executor.h"

#include <mutex>
#include <utility>

#include "Platform/Runtime/GLibMainContextExecutor.h"

namespace vorli::platform::runtime {

namespace {

std::mutex& mainActorMutex() {
    static std::mutex mutex;
    return mutex;
}

// Kept here so that the reference mainActor() hands out stays valid until the next install.
std::shared_ptr<Executor>& installedMainActor() {
    static std::shared_ptr<Executor> executor;
    return executor;
}

Executor& defaultMainActor() {
    static GLibMainContextExecutor executor;
    return executor;
}

}  // namespace

Executor& mainActor() {
    std::lock_guard lock(mainActorMutex());
    if (auto& installed = installedMainActor()) return *installed;
    return defaultMainActor();
}

void installMainActor(std::shared_ptr<Executor> executor) {
    std::lock_guard lock(mainActorMutex());
    installedMainActor() = std::move(executor);
}

}  // namespace vorli::platform::runtime
