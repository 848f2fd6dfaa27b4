#include "Platform/UrlOpener/UrlOpener.h"

#include <gio/gio.h>

#include <mutex>
#include <utility>

namespace vorli::platform::urlopener {

namespace {

// The desktop's default application for the URL's scheme, started asynchronously so that
// looking it up and spawning it never holds the main thread.
class DesktopUrlOpener : public UrlOpening {
public:
    void open(const std::string& url) override {
        g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, finished, nullptr);
    }

private:
    static void finished(GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) g_error_free(error);
    }
};

std::mutex& openerMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<UrlOpening>& installedOpener() {
    static std::shared_ptr<UrlOpening> opener;
    return opener;
}

std::shared_ptr<UrlOpening> currentOpener() {
    std::lock_guard lock(openerMutex());
    auto& opener = installedOpener();
    if (!opener) opener = std::make_shared<DesktopUrlOpener>();
    return opener;
}

}  // namespace

void open(std::string_view url) { currentOpener()->open(std::string(url)); }

void install(std::shared_ptr<UrlOpening> opener) {
    std::lock_guard lock(openerMutex());
    installedOpener() = std::move(opener);
}

}  // namespace vorli::platform::urlopener
