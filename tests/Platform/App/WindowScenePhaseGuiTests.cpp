/*
 * Shows real GTK windows on a virtual X11 display and checks that WindowScenePhase follows their
 * focus, visibility and minimizing. The fixture starts the display and connects a second client
 * that plays the window manager. A test then asks for a change and runs the GTK main context until
 * the phase arrives or a deadline passes, because such changes come as events and not with the
 * call. Along the way a subscriber collects the announced phases, which are compared at the end
 * with the expected passage.
 */
#include <gtest/gtest.h>

#include <gdk/x11/gdkx.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>
#include <vector>

#include "Platform/App/WindowScenePhase.h"
#include "Support/VirtualDisplay.h"
#include "Support/WindowManagerClient.h"
#include "Support/Patience.h"

namespace vorli::platform::app {
namespace {

using ui::ScenePhase;
using SteadyClock = std::chrono::steady_clock;

// Windows map and take focus within milliseconds on the private server; the deadline is for a
// loaded machine.
constexpr auto kDeadline = vorli::test::patient(std::chrono::seconds(10));

// GTK keeps a reference of its own to each toplevel window, so dropping ours would not close it;
// destroying it does.
struct WindowDestroy {
    void operator()(GtkWindow* window) const { gtk_window_destroy(window); }
};
using OwnedWindow = std::unique_ptr<GtkWindow, WindowDestroy>;

// The return after the switch covers a value outside the enumerators. With no default branch, the
// compiler can warn when a phase is added but not named here.
const char* describe(ScenePhase phase) {
    switch (phase) {
        case ScenePhase::active: return "active";
        case ScenePhase::inactive: return "inactive";
        case ScenePhase::background: return "background";
    }
    return "?";
}

class WindowScenePhaseGuiTests : public testing::Test {
protected:
    void SetUp() override {
        // The order matters: gtk_init_check opens the default display and fails when there is
        // none. A fatal failure in SetUp also keeps the test body from running.
        ASSERT_TRUE(test::VirtualDisplay::ensureRunning());
        ASSERT_TRUE(gtk_init_check());
        // What a window manager does to a window is done here by a client of its own.
        manager_ = std::make_unique<test::WindowManagerClient>(test::VirtualDisplay::name());
        ASSERT_TRUE(manager_->connected());
    }

    static OwnedWindow makeWindow() { return OwnedWindow(GTK_WINDOW(gtk_window_new())); }

    // Runs the main context until the phase is `expected`.
    static testing::AssertionResult reaches(const WindowScenePhase& source, ScenePhase expected) {
        const auto deadline = SteadyClock::now() + kDeadline;
        while (source.phase() != expected) {
            if (SteadyClock::now() >= deadline) {
                return testing::AssertionFailure() << "the phase stayed " << describe(source.phase()) << " instead of "
                                                   << describe(expected);
            }
            // The iteration must not block. If no event were to come, a blocking one would wait
            // forever and the deadline would not be looked at again.
            g_main_context_iteration(nullptr, FALSE);
        }
        return testing::AssertionSuccess();
    }

    // Asks GTK itself and not the class under test, so it also serves windows that no
    // WindowScenePhase watches.
    static testing::AssertionResult becomesActive(GtkWindow* window) {
        const auto deadline = SteadyClock::now() + kDeadline;
        while (!gtk_window_is_active(window)) {
            if (SteadyClock::now() >= deadline) return testing::AssertionFailure() << "the window never took the focus";
            g_main_context_iteration(nullptr, FALSE);
        }
        return testing::AssertionSuccess();
    }

    void minimize(GtkWindow* window) { manager_->minimize(xid(window)); }
    void restore(GtkWindow* window) { manager_->restore(xid(window)); }
    // A window has a surface, and with it an X11 id, only once it is realized. It must therefore
    // have been presented before it is minimized or restored.
    static test::WindowManagerClient::WindowId xid(GtkWindow* window) {
        return gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window)));
    }

    std::unique_ptr<test::WindowManagerClient> manager_;
};

TEST_F(WindowScenePhaseGuiTests, FollowsFocusVisibilityAndMinimizing) {
    OwnedWindow window = makeWindow();
    // Declared after the window, so it is destroyed first and does not outlive what it watches.
    WindowScenePhase source(*window);
    // Each announcement comes before its change, while the old phase can still be read: the
    // old phases and the last one are every phase the window went through.
    std::vector<ScenePhase> history;
    auto subscription = source.subscribe([&] { history.push_back(source.phase()); });
    EXPECT_EQ(source.phase(), ScenePhase::background) << "not yet shown";

    gtk_window_present(window.get());
    ASSERT_TRUE(reaches(source, ScenePhase::active));

    OwnedWindow other = makeWindow();
    gtk_window_present(other.get());
    ASSERT_TRUE(reaches(source, ScenePhase::inactive)) << "another window took the focus";

    gtk_window_present(window.get());
    ASSERT_TRUE(reaches(source, ScenePhase::active));

    minimize(window.get());
    ASSERT_TRUE(reaches(source, ScenePhase::background)) << "minimized";
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(window.get()))) << "GTK still counts a minimized window as mapped";

    restore(window.get());
    ASSERT_TRUE(reaches(source, ScenePhase::inactive)) << "shown again, the focus stays where it was";
    gtk_window_present(window.get());
    ASSERT_TRUE(reaches(source, ScenePhase::active));

    gtk_widget_set_visible(GTK_WIDGET(window.get()), FALSE);
    ASSERT_TRUE(reaches(source, ScenePhase::background)) << "hidden";
    gtk_window_present(window.get());
    ASSERT_TRUE(reaches(source, ScenePhase::active)) << "shown again";

    // Focus moving between other windows is no change for this one.
    OwnedWindow third = makeWindow();
    gtk_window_present(other.get());
    ASSERT_TRUE(reaches(source, ScenePhase::inactive));
    // The phase is inactive from here on. Two focus changes between the other windows must leave
    // the number of announcements as it is.
    const std::size_t announcedBefore = history.size();
    gtk_window_present(third.get());
    ASSERT_TRUE(becomesActive(third.get()));
    gtk_window_present(other.get());
    ASSERT_TRUE(becomesActive(other.get()));
    EXPECT_EQ(history.size(), announcedBefore);

    // An announcement records only the phase being left, so the last phase has to be added by hand
    // to complete the history.
    history.push_back(source.phase());
    for (std::size_t index = 1; index < history.size(); ++index) {
        EXPECT_NE(history[index - 1], history[index]) << "an announcement without a change, at " << index;
    }
    // The passage above, in order; a window being shown may pass through inactive on its way.
    const std::vector<ScenePhase> checkpoints = {
        ScenePhase::background, ScenePhase::active,   ScenePhase::inactive,   ScenePhase::active,
        ScenePhase::background, ScenePhase::inactive, ScenePhase::active,     ScenePhase::background,
        ScenePhase::active,     ScenePhase::inactive,
    };
    // Looks for the checkpoints as a subsequence and skips what lies between. With background,
    // inactive, active at the start, the count goes 1, 1, 2, so the passing inactive does no harm,
    // while a missing or misplaced checkpoint leaves the count short.
    std::size_t matched = 0;
    for (ScenePhase phase : history) {
        if (matched < checkpoints.size() && phase == checkpoints[matched]) ++matched;
    }
    EXPECT_EQ(matched, checkpoints.size());
    EXPECT_EQ(history.front(), ScenePhase::background);
    EXPECT_EQ(history.back(), ScenePhase::inactive);
}

// The window has the focus before the source exists, so no change is left to announce it. The
// phase must be right straight after construction, without running the main context.
TEST_F(WindowScenePhaseGuiTests, StartsFromWhereTheWindowAlreadyIs) {
    OwnedWindow window = makeWindow();
    gtk_window_present(window.get());
    ASSERT_TRUE(becomesActive(window.get()));

    WindowScenePhase source(*window);
    EXPECT_EQ(source.phase(), ScenePhase::active);
    // It follows the surface that the window already had.
    minimize(window.get());
    EXPECT_TRUE(reaches(source, ScenePhase::background));
}

}  // namespace
}  // namespace vorli::platform::app
