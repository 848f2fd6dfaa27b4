#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

// The app's process as the system runs it: one instance per user session, to which later
// launches hand their URLs, and one main loop on the GLib main context.
namespace vorli::platform::app {

// The command line the process was started with, program name first. An app entry receives no
// arguments of its own, so they are read back from the kernel.
std::vector<std::string> processArguments();

class Application {
public:
    struct Handlers {
        // Once, in the instance that owns the application id, before any activate or open.
        std::function<void()> startup;
        // A launch without URLs.
        std::function<void()> activate;
        // A launch with URLs, each as the system wrote it.
        std::function<void(const std::vector<std::string>& urls)> open;
    };

    // `id` in reverse-DNS form; it names the instance on the session bus.
    Application(const std::string& id, Handlers handlers);
    ~Application();
    Application(const Application&) = delete;
    Application& operator=(const Application&) = delete;

    // Runs the command line (program name first). In the first instance this is the main loop,
    // which ends when its last window closes; a later launch hands its command line to the first
    // instance and returns at once. Without a display it says so in one line on standard error
    // and returns 1, before anything else happens.
    int run(const std::vector<std::string>& arguments);

    // For the app's windows, which belong to the application.
    GtkApplication* gtkApplication() const noexcept;

private:
    struct Signals;
    std::unique_ptr<Signals> signals_;
};

}  // namespace vorli::platform::app
