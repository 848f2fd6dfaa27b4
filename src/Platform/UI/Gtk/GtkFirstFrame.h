#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <vector>

namespace vorli::platform::ui::gtk {

// Runs work once a window has drawn its first frame: work that may wait, which would hold the
// first frame back if it ran before it. Made with the window, before the window is shown; used
// on the main thread. The work runs on a later turn of the main loop than the frame's drawing.
class FirstFrameWatch {
public:
    explicit FirstFrameWatch(GtkWindow& window);
    ~FirstFrameWatch();
    FirstFrameWatch(const FirstFrameWatch&) = delete;
    FirstFrameWatch& operator=(const FirstFrameWatch&) = delete;

    bool frameDrawn() const { return drawn_; }
    // Runs `work` on the main loop's next turn when the frame has been drawn, else after it.
    void afterFirstFrame(std::function<void()> work);

private:
    static void realized(GtkWidget* window, gpointer self);
    static void painted(GdkFrameClock* clock, gpointer self);
    static gboolean runPending(gpointer self);
    void schedule();

    GtkWindow* window_;
    GdkFrameClock* clock_ = nullptr;
    bool drawn_ = false;
    guint idle_ = 0;
    std::vector<std::function<void()>> pending_;
};

}  // namespace vorli::platform::ui::gtk
