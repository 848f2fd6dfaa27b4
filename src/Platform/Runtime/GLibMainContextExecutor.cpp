#include "Platform/Runtime/GLibMainContextExecutor.h"

#include <deque>
#include <mutex>
#include <utility>

namespace vorli::platform::runtime {

// GLib does not promise an order between idle sources of equal priority, so the work waits in
// our own queue and each idle dispatch takes the oldest item.
struct GLibMainContextExecutor::Queue {
    std::mutex mutex;
    std::deque<std::function<void()>> items;

    std::function<void()> takeOldest() {
        std::lock_guard lock(mutex);
        if (items.empty()) return {};
        auto work = std::move(items.front());
        items.pop_front();
        return work;
    }
};

namespace {

gboolean dispatchOne(gpointer data) {
    auto& queue = *static_cast<std::shared_ptr<GLibMainContextExecutor::Queue>*>(data);
    if (auto work = queue->takeOldest()) work();
    return G_SOURCE_REMOVE;
}

void releaseQueue(gpointer data) { delete static_cast<std::shared_ptr<GLibMainContextExecutor::Queue>*>(data); }

struct SourceDeleter {
    void operator()(GSource* source) const { g_source_unref(source); }
};

}  // namespace

GLibMainContextExecutor::GLibMainContextExecutor(GMainContext* context)
    : context_(g_main_context_ref(context ? context : g_main_context_default())), queue_(std::make_shared<Queue>()) {}

GLibMainContextExecutor::~GLibMainContextExecutor() { g_main_context_unref(context_); }

void GLibMainContextExecutor::post(std::function<void()> work) {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->items.push_back(std::move(work));
    }
    // An idle source rather than g_main_context_invoke_full, which would run the work inside
    // this call when the caller already owns the context.
    std::unique_ptr<GSource, SourceDeleter> source(g_idle_source_new());
    g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(source.get(), dispatchOne, new std::shared_ptr<Queue>(queue_), releaseQueue);
    g_source_attach(source.get(), context_);
}

}  // namespace vorli::platform::runtime
