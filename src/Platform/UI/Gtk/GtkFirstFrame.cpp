/*
 * Holds queued work back until a window has painted once, then runs it from a main loop source.
 * Control passes from the window's "realize", when its frame clock can be had, to that clock's
 * first "after-paint", and from there to the source that empties the queue. Each handler
 * disconnects itself once it has done its part, and a non-zero source id marks that a run is
 * already queued.
 */
#include "Platform/UI/Gtk/GtkFirstFrame.h"

#include <utility>

namespace vorli::platform::ui::gtk {

FirstFrameWatch::FirstFrameWatch(GtkWindow& window) : window_(&window) {
    // Clears `window_` when the window goes first, so the destructor does not touch a dead object.
    g_object_add_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    if (gtk_widget_get_realized(GTK_WIDGET(window_))) {
        realized(GTK_WIDGET(window_), this);
    } else {
        g_signal_connect(window_, "realize", G_CALLBACK(realized), this);
    }
}

FirstFrameWatch::~FirstFrameWatch() {
    // The source and the signal handlers carry `this` as bare data, so they have to go before the
    // object does.
    if (idle_ != 0) g_source_remove(idle_);
    if (clock_ != nullptr) {
        g_signal_handlers_disconnect_by_data(clock_, this);
        g_object_unref(clock_);
    }
    if (window_ != nullptr) {
        g_signal_handlers_disconnect_by_data(window_, this);
        g_object_remove_weak_pointer(G_OBJECT(window_), reinterpret_cast<gpointer*>(&window_));
    }
}

void FirstFrameWatch::afterFirstFrame(std::function<void()> work) {
    pending_.push_back(std::move(work));
    if (drawn_ && idle_ == 0) schedule();
}

void FirstFrameWatch::realized(GtkWidget* window, gpointer self) {
    auto& watch = *static_cast<FirstFrameWatch*>(self);
    if (watch.clock_ != nullptr || watch.drawn_) return;
    g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(&FirstFrameWatch::realized), self);
    GdkFrameClock* clock = gtk_widget_get_frame_clock(window);
    if (clock == nullptr) return;
    watch.clock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
    g_signal_connect(clock, "after-paint", G_CALLBACK(painted), self);
}

void FirstFrameWatch::painted(GdkFrameClock* clock, gpointer self) {
    auto& watch = *static_cast<FirstFrameWatch*>(self);
    g_signal_handlers_disconnect_by_data(clock, self);
    watch.drawn_ = true;
    if (!watch.pending_.empty() && watch.idle_ == 0) watch.schedule();
}

void FirstFrameWatch::schedule() {
    // Out of the frame's own cycle, but ahead of the lower priorities: the work is wanted soon.
    idle_ = g_idle_add_full(G_PRIORITY_DEFAULT, runPending, this, nullptr);
}

gboolean FirstFrameWatch::runPending(gpointer self) {
    auto& watch = *static_cast<FirstFrameWatch*>(self);
    watch.idle_ = 0;
    // The queue is emptied before the work runs: work that calls `afterFirstFrame` again fills a
    // fresh vector and, with `idle_` already 0, queues another turn.
    auto pending = std::exchange(watch.pending_, {});
    for (auto& work : pending) work();
    return G_SOURCE_REMOVE;
}

}  // namespace vorli::platform::ui::gtk
