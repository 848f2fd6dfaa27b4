#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "Platform/App/Application.h"
#include "Platform/App/WindowScenePhase.h"
#include "Platform/UI/Gtk/GtkFirstFrame.h"
#include "Stores/AuthenticationStore.h"

namespace vorli {

// The app: one instance per user session with one window and the one sign-in store of the
// process. Every URL the system opens in the app goes to the store unchanged, also when a later
// launch brings it ("VORLIiOS vorlialipayauth://…" hands it to the running instance).
//
// Started with --assistant, the window shows the native assistant instead of the sign-in
// screens. The option counts only for the launch that makes the window: a later launch with it
// leaves the running window as it is.
class VORLIiOSApp {
public:
    static constexpr const char* applicationId = "plenko.vorli.VORLIiOS";
    static constexpr const char* assistantOption = "--assistant";

    // Prepares the app; the store is created only when the app starts up.
    VORLIiOSApp();
    ~VORLIiOSApp();
    VORLIiOSApp(const VORLIiOSApp&) = delete;
    VORLIiOSApp& operator=(const VORLIiOSApp&) = delete;

    // The program's main entry: runs the app on the process's command line, on the GLib main
    // context as the main actor, and ends the process with the app's exit status.
    [[noreturn]] static void main();

private:
    int run(const std::vector<std::string>& arguments);
    void startup();
    // The web views' trust for a sign-in service on loopback, before any web view is made.
    static void installPortalTrust();
    void activate();
    void open(const std::vector<std::string>& urls);
    // The one window, made on first use, brought to the front.
    void presentWindow();
    static void onWindowDestroyed(GtkWidget* widget, gpointer data);
    // A restore that may end in the portal has started (true) or ended without it (false): the
    // portal's web engine is started after the window's first frame, or let go.
    void sessionRestoreChanged(bool underWay);

    // Where the window gets its content: the root screen, reading the store and the scene
    // phase from its environment.
    static void installContent(GtkWindow& window, const std::shared_ptr<AuthenticationStore>& authentication,
                               const std::shared_ptr<platform::app::WindowScenePhase>& scenePhase);
    // The assistant's home screen with one ExecutionStore, made here on the main actor and kept
    // for as long as the window lives.
    static void installAssistant(GtkWindow& window, const std::shared_ptr<platform::app::WindowScenePhase>& scenePhase);

    platform::app::Application application_;
    std::shared_ptr<AuthenticationStore> authentication_;
    GtkWindow* window_ = nullptr;  // owned by the application while it is open
    std::shared_ptr<platform::app::WindowScenePhase> scenePhase_;
    std::unique_ptr<platform::ui::gtk::FirstFrameWatch> firstFrame_;
    // Counts the restore's notices, so that a start still waiting for the first frame is dropped
    // when the restore has ended meanwhile.
    std::uint64_t restoreNotices_ = 0;
    bool showsAssistant_ = false;
};

}  // namespace vorli
