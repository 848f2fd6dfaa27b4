#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtk/gtk.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "Platform/Runtime/Executor.h"
#include "Platform/UI/Gtk/GtkRenderer.h"
#include "Platform/UI/Gtk/GtkWindowSurface.h"
#include "Platform/UI/View.h"
#include "Support/ProgramRun.h"
#include "Support/ViewHarness.h"
#include "Support/VirtualDisplay.h"
#include "Support/Patience.h"

// Windows closed while others open and close around them, as a user does: once a window has
// closed, nothing of it may be reached from what outlives it on the display.
namespace vorli::platform::ui::gtk {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// Windows map within milliseconds on the private server; the deadline is for a loaded machine.
constexpr auto kDeadline = vorli::test::patient(20s);

bool iterateUntil(const std::function<bool()>& done) {
    const auto end = SteadyClock::now() + kDeadline;
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && SteadyClock::now() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

struct Shown {
    Node body(ViewContext&) const { return Text("shown"); }
};

class GtkWindowSurfaceGuiTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(test::VirtualDisplay::ensureRunning());
        ASSERT_TRUE(gtk_init_check());
        adw_init();
    }
};

// Every window this code makes: the view layer's own and one that an app makes itself.
TEST_F(GtkWindowSurfaceGuiTest, AClosedWindowLeavesNothingOfItselfOnItsSurface) {
    struct Case {
        const char* name;
        std::function<GtkWindow*(GtkApplication*)> open;
    };
    const Case cases[] = {
        {"the view layer's window", [](GtkApplication* application) { return showInWindow(application, view(Shown{})); }},
        {"an app's own window",
         [](GtkApplication* application) {
             GtkWindow* window = GTK_WINDOW(gtk_application_window_new(application));
             releaseSurfaceWithWindow(*window);
             gtk_window_present(window);
             return window;
         }},
    };
    runtime::installMainActor(nullptr);
    GtkApplication* application = gtk_application_new("org.vorli.WindowSurfaceTest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        GtkWindow* window = c.open(application);
        ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
        // Held here as the display's backend holds it until the server confirms its end.
        GdkSurface* surface = GDK_SURFACE(g_object_ref(gtk_native_get_surface(GTK_NATIVE(window))));
        ASSERT_NE(g_signal_handler_find(surface, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, window), 0u)
            << "the window follows its surface while it shows";
        gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
        gtk_window_destroy(window);
        EXPECT_TRUE(gdk_surface_is_destroyed(surface));
        EXPECT_EQ(g_signal_handler_find(surface, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, window), 0u)
            << "a handler of the closed window is still connected to its surface";
        g_object_unref(surface);
    }
    g_object_unref(application);
}

// The renderer's own windows as well: a sheet's window, which goes when the sheet is dismissed.
TEST_F(GtkWindowSurfaceGuiTest, ADismissedSheetsWindowLeavesNothingOfItselfOnItsSurface) {
    struct WithSheet {
        Node body(ViewContext& context) const {
            auto shows = context.state<bool>("shows", true);
            return Text("底").sheet(shows.binding(), [] { return Text("开发测试条款与隐私说明"); });
        }
    };
    test::ViewHarness harness;
    harness.render(view(WithSheet{}));
    GtkRenderer renderer(harness.root());
    ASSERT_TRUE(harness.isSheetPresented());
    GtkWindow* window = GtkRenderer::sheetWindowFor(*harness.sheet().element());
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(window)); }));
    GdkSurface* surface = GDK_SURFACE(g_object_ref(gtk_native_get_surface(GTK_NATIVE(window))));
    ASSERT_NE(g_signal_handler_find(surface, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, window), 0u)
        << "the window follows its surface while it shows";
    gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
    ASSERT_TRUE(harness.dismissSheet());
    harness.pump();
    ASSERT_FALSE(harness.isSheetPresented());
    EXPECT_TRUE(gdk_surface_is_destroyed(surface));
    EXPECT_EQ(g_signal_handler_find(surface, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, window), 0u)
        << "a handler of the dismissed sheet's window is still connected to its surface";
    g_object_unref(surface);
}

// The scene-phase tests leave closed windows behind on the display; the renderer's window test
// then hides its window while another had the focus and closes it at once. In one process, as
// a user who closes and opens windows has them, the closed window was once asked for its size by
// an event that came for it late, after it had been freed. Each test runs in a process of its
// own under CTest, so this test runs them together in one.
TEST(WindowsClosedAndOpenedGuiTest, TheScenePhaseTestsThenTheRendererWindowTestInOneProcess) {
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
    test::ProgramRun run(self,
                         {"--gtest_filter=WindowScenePhaseGuiTests.*:"
                          "GtkRendererTest.AWindowDrivesTheScenePhaseAndTakesItsTreeAlongWhenItCloses"},
                         test::childEnvironment({}));
    ASSERT_EQ(run.failure(), "");
    ASSERT_TRUE(run.waitForEnd(120s)) << run.output();
    EXPECT_TRUE(run.exitedNormally()) << run.endDescription() << "\n" << run.output();
    EXPECT_EQ(run.exitCode(), 0) << run.output();
    EXPECT_NE(run.output().find("[  PASSED  ] 3 tests."), std::string::npos) << run.output();
}

}  // namespace
}  // namespace vorli::platform::ui::gtk
