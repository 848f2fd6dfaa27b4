#pragma once

#include <functional>
#include <memory>

// Where asynchronous work runs: the main actor, or anything else that takes work and runs it
// later on a thread of its own choosing.
namespace vorli::platform::runtime {

class Executor {
public:
    virtual ~Executor() = default;
    // Queues work to run later, never inside this call, so that a caller holding locks or
    // half-way through an update is never re-entered. Callable from any thread; work posted
    // from one thread runs in the order it was posted.
    virtual void post(std::function<void()> work) = 0;
};

// The process-wide main actor: the GLib default main context until a test installs another
// (usually a ManualExecutor it pumps itself).
Executor& mainActor();
// Installs the main actor for the whole process (tests); nullptr restores the GLib one. The
// executor is kept alive until the next install, which must not race with users of
// mainActor(): install before starting any work, and let posted work finish before the next
// install, since tasks keep a plain reference to the executor they run on.
void installMainActor(std::shared_ptr<Executor> executor);

}  // namespace vorli::platform::runtime
