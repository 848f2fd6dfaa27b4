#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "Platform/Runtime/GLibMainContextExecutor.h"
#include "Platform/UI/Gtk/GtkFirstFrame.h"
#include "Support/Patience.h"
#include "Support/VirtualDisplay.h"

// What waits for a window's first frame: never before it, and first once it is drawn, ahead of
// the main actor's work that came in while the frame was being drawn (the answer of a request
// made before the window showed).
namespace vorli::platform::ui::gtk {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kDeadline = vorli::test::patient(20s);

bool iterateUntil(const std::function<bool()>& done) {
    const auto end = SteadyClock::now() + kDeadline;
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && SteadyClock::now() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

// Posts to the main actor once, from within the window's first frame.
struct DuringFirstFrame {
    runtime::GLibMainContextExecutor* executor = nullptr;
    std::vector<std::string>* ran = nullptr;
    bool posted = false;

    static void realized(GtkWidget* window, gpointer self) {
        g_signal_connect(gtk_widget_get_frame_clock(window), "paint", G_CALLBACK(painting), self);
    }
    static void painting(GdkFrameClock* clock, gpointer self) {
        auto& during = *static_cast<DuringFirstFrame*>(self);
        g_signal_handlers_disconnect_by_data(clock, self);
        during.posted = true;
        during.executor->post([ran = during.ran] { ran->push_back("queued while the frame was drawn"); });
    }
};

class GtkFirstFrameGuiTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(test::VirtualDisplay::ensureRunning());
        ASSERT_TRUE(gtk_init_check());
    }
};

TEST_F(GtkFirstFrameGuiTest, WorkThatWaitedForTheFirstFrameRunsAfterItAndAheadOfWorkQueuedWhileItWasDrawn) {
    runtime::GLibMainContextExecutor executor;
    std::vector<std::string> ran;
    GtkWindow* window = GTK_WINDOW(gtk_window_new());
    gtk_window_set_child(window, gtk_label_new("first frame"));
    FirstFrameWatch watch(*window);
    bool drawnWhenRun = false;
    watch.afterFirstFrame([&] {
        drawnWhenRun = watch.frameDrawn();
        ran.push_back("waited for the first frame");
    });
    // Connected after the watch: its frame clock is known by then.
    DuringFirstFrame during{&executor, &ran};
    g_signal_connect(window, "realize", G_CALLBACK(DuringFirstFrame::realized), &during);

    gtk_window_present(window);
    const bool bothRan = iterateUntil([&] { return ran.size() == 2; });
    gtk_window_destroy(window);
    ASSERT_TRUE(during.posted) << "the window never drew a frame";
    ASSERT_TRUE(bothRan) << ran.size() << " of the two ran";
    EXPECT_TRUE(drawnWhenRun);
    EXPECT_EQ(ran, (std::vector<std::string>{"waited for the first frame", "queued while the frame was drawn"}));

    // Asked for once the frame is drawn: on a later turn, not inside the call.
    bool later = false;
    watch.afterFirstFrame([&] { later = true; });
    EXPECT_FALSE(later);
    EXPECT_TRUE(iterateUntil([&] { return later; }));
}

}  // namespace
}  // namespace vorli::platform::ui::gtk
