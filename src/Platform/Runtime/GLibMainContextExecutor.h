#pragma once

#include <functional>
#include <memory>

#include <glib.h>

#include "Platform/Runtime/Executor.h"

namespace vorli::platform::runtime {

// Runs posted work on a GLib main context, one item per idle dispatch, when that context is
// iterated (by the app's main loop). Work is always deferred to the next iteration, even when
// posting from the thread that owns the context, and runs in the order it was posted. Work that
// is still queued when the context goes away is dropped without running.
class GLibMainContextExecutor : public Executor {
public:
    // nullptr means the process's default main context.
    explicit GLibMainContextExecutor(GMainContext* context = nullptr);
    ~GLibMainContextExecutor() override;
    GLibMainContextExecutor(const GLibMainContextExecutor&) = delete;
    GLibMainContextExecutor& operator=(const GLibMainContextExecutor&) = delete;

    void post(std::function<void()> work) override;
    GMainContext* context() const { return context_; }

    struct Queue;  // opaque; shared with the idle sources, which may outlive this executor

private:
    GMainContext* context_;
    std::shared_ptr<Queue> queue_;
};

}  // namespace vorli::platform::runtime
