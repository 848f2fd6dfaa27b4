/*
 * Runs a GTK application as one instance per session and passes its signals on to plain C++
 * callbacks. The command line goes through run, which checks the display first and then gives
 * control to GApplication; its signals come back through the static functions of Signals, which
 * call the handlers. All three connections carry the same Signals pointer as their data, so that
 * object sits on the heap at a fixed address and is disconnected before it is freed.
 */
#include "Platform/App/Application.h"

#include <adwaita.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <utility>

namespace vorli::platform::app {

namespace {

// Gives up one reference, which ends the object only when nobody else holds another.
struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// A variable set to the empty string counts as not set.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

// Takes what follows the last slash: "/opt/demo/tool" gives "tool", and a name without a slash
// comes back whole.
std::string programName(const std::vector<std::string>& arguments) {
    if (arguments.empty() || arguments.front().empty()) return "VORLIiOS";
    const std::string& path = arguments.front();
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// GTK would end the process with a warning of its own when it finds no display; the user gets
// one plain line instead, and nothing has started yet.
bool displayOpens(const std::string& program) {
    if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
        std::fprintf(stderr, "%s: no display to open: neither DISPLAY nor WAYLAND_DISPLAY is set\n", program.c_str());
        return false;
    }
    // gtk_init_check reports failure by its result, where gtk_init would end the process. Either
    // variable may still be null here, and %s must not be given a null pointer, hence the empty
    // strings below.
    if (!gtk_init_check()) {
        const char* x11 = std::getenv("DISPLAY");
        const char* wayland = std::getenv("WAYLAND_DISPLAY");
        std::fprintf(stderr, "%s: cannot open the display (DISPLAY=%s, WAYLAND_DISPLAY=%s)\n", program.c_str(),
                     x11 ? x11 : "", wayland ? wayland : "");
        return false;
    }
    return true;
}

}  // namespace

std::vector<std::string> processArguments() {
    // If the file cannot be opened, the text stays empty and so does the returned list.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::vector<std::string> arguments;
    std::string::size_type start = 0;
    while (start < text.size()) {
        // Each argument ends with a NUL byte. The bytes "app", NUL, "a", NUL, NUL give "app", "a"
        // and an empty argument, which is kept; a last piece without its NUL runs to the end of
        // the text.
        auto end = text.find('\0', start);
        if (end == std::string::npos) end = text.size();
        arguments.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

struct Application::Signals {
    Handlers handlers;
    // Declared after the handlers and so destroyed before them.
    std::unique_ptr<AdwApplication, GObjectUnref> application;

    static void onStartup(GApplication*, gpointer data) {
        auto& self = *static_cast<Signals*>(data);
        if (self.handlers.startup) self.handlers.startup();
    }
    static void onActivate(GApplication*, gpointer data) {
        auto& self = *static_cast<Signals*>(data);
        if (self.handlers.activate) self.handlers.activate();
    }
    static void onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
        auto& self = *static_cast<Signals*>(data);
        std::vector<std::string> urls;
        urls.reserve(static_cast<std::size_t>(count));
        for (gint index = 0; index < count; ++index) {
            // A scheme that no file system knows keeps its URI exactly as it was written.
            std::unique_ptr<char, decltype(&g_free)> uri(g_file_get_uri(files[index]), &g_free);
            // The text is copied here, before g_free takes GLib's buffer at the end of the pass.
            if (uri) urls.emplace_back(uri.get());
        }
        if (self.handlers.open) self.handlers.open(urls);
    }
};

Application::Application(const std::string& id, Handlers handlers) : signals_(std::make_unique<Signals>()) {
    signals_->handlers = std::move(handlers);
    // The flag makes GApplication accept URLs on the command line and deliver them through the
    // "open" signal.
    signals_->application.reset(adw_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN));
    // The handlers run after the class handlers, so GTK and libadwaita are set up when
    // startup is seen and the windows of a previous activation are known.
    g_signal_connect_after(signals_->application.get(), "startup", G_CALLBACK(Signals::onStartup), signals_.get());
    g_signal_connect(signals_->application.get(), "activate", G_CALLBACK(Signals::onActivate), signals_.get());
    g_signal_connect(signals_->application.get(), "open", G_CALLBACK(Signals::onOpen), signals_.get());
}

// The GTK object may outlive this one if something else holds a reference. Disconnecting by the
// data pointer removes all three connections at once, so no later signal reaches a freed Signals.
Application::~Application() {
    g_signal_handlers_disconnect_by_data(signals_->application.get(), signals_.get());
}

int Application::run(const std::vector<std::string>& arguments) {
    if (!displayOpens(programName(arguments))) return 1;
    std::vector<char*> argv;
    std::vector<std::string> copies = arguments;
    // The pointers lead into the copies, which are complete by now and are not resized until the
    // main loop returns. The closing null is not counted: two arguments make three entries and a
    // count of 2.
    for (auto& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return g_application_run(G_APPLICATION(signals_->application.get()), static_cast<int>(copies.size()), argv.data());
}

GtkApplication* Application::gtkApplication() const noexcept { return GTK_APPLICATION(signals_->application.get()); }

}  // namespace vorli::platform::app
