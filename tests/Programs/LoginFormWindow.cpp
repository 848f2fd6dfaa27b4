// The sign-in form in a real window of its own process, for tests that drive it from outside
// the way a device check does (over AT-SPI). It stands in for the app until the app hosts the
// form: one sign-in store, whose service is a fake that reports development mode and answers
// code requests with a development code, and the store's first restore, as the app starts it.
//
// Everything else is the production path: the keychain is the Secret Service of the session
// bus in DBUS_SESSION_BUS_ADDRESS, and Application Support lies under XDG_DATA_HOME, so the
// test decides where the history self-test writes by the environment it starts this with.
// Ends when its window closes, or at SIGTERM or SIGINT.

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <memory>
#include <optional>

#include "Authentication/AuthModels.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Time/Clock.h"
#include "Platform/UI/Gtk/GtkRenderer.h"
#include "Platform/UI/View.h"
#include "Stores/AuthenticationStore.h"
#include "Support/FakeAuthService.h"
#include "Views/LoginView.h"

namespace {

using vorli::AuthConfiguration;

constexpr std::int64_t kRetryAfterSeconds = 60;
using vorli::AuthenticationStore;

struct Program {
    std::shared_ptr<vorli::test::FakeAuthService> service;
    std::shared_ptr<AuthenticationStore> store;
};

gboolean quit(gpointer application) {
    g_application_quit(G_APPLICATION(application));
    return G_SOURCE_CONTINUE;
}

void activate(GtkApplication* application, gpointer data) {
    auto& program = *static_cast<Program*>(data);
    if (program.store) return;
    program.service = std::make_shared<vorli::test::FakeAuthService>();
    program.service->answerAlways("configuration", [](const vorli::test::FakeAuthService::Call&) {
        return AuthConfiguration{"development", false, "terms-2026-01", std::nullopt};
    });
    // A code request is answered as the service's development mode does: with the code itself
    // and a wait before the next request.
    program.service->answerAlways("challenge", [](const vorli::test::FakeAuthService::Call&) {
        const double now = vorli::platform::time::sharedClock()->now();
        return vorli::SMSChallenge{"challenge-1", vorli::platform::time::Date::fromTimeIntervalSince1970(now + 300),
                                   kRetryAfterSeconds, "development", std::string("246810")};
    });
    program.store = AuthenticationStore::make(program.service);
    vorli::platform::ui::gtk::showInWindow(
        application, vorli::platform::ui::view(vorli::LoginView{}).environmentObject(program.store));
    vorli::platform::runtime::spawn(vorli::platform::runtime::mainActor(), program.store->restore());
}

}  // namespace

int main(int argc, char** argv) {
    GtkApplication* application = gtk_application_new("plenko.vorli.tests.LoginFormWindow", G_APPLICATION_NON_UNIQUE);
    Program program;
    g_signal_connect(application, "activate", G_CALLBACK(activate), &program);
    g_unix_signal_add(SIGTERM, quit, application);
    g_unix_signal_add(SIGINT, quit, application);
    const int status = g_application_run(G_APPLICATION(application), argc, argv);
    // The store's last tasks end on the main context before the store goes.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    program.store.reset();
    program.service.reset();
    g_object_unref(application);
    return status;
}
