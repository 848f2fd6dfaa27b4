#include "VORLIiOSApp.h"

#include <cstdlib>

#include "Authentication/SignInServiceTrust.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/GLibMainContextExecutor.h"
#include "Platform/Url/Url.h"
#include "Platform/WebView/WebKitBackend.h"

namespace vorli {

namespace runtime = platform::runtime;

namespace {

// A phone-sized window: the screens are laid out for one column.
constexpr int kDefaultWidth = 430;
constexpr int kDefaultHeight = 880;

}  // namespace

VORLIiOSApp::VORLIiOSApp()
    : application_(applicationId, platform::app::Application::Handlers{
                                      [this] { startup(); },
                                      [this] { activate(); },
                                      [this](const std::vector<std::string>& urls) { open(urls); },
                                  }) {}

VORLIiOSApp::~VORLIiOSApp() {
    scenePhase_.reset();
    if (window_ != nullptr) g_signal_handlers_disconnect_by_data(window_, this);
}

void VORLIiOSApp::main() {
    // Before the store exists: its operations and timers resume on the main actor.
    runtime::installMainActor(std::make_shared<runtime::GLibMainContextExecutor>());
    // Deliberately never destroyed: the store and the window live until the process ends, and
    // work still under way on other threads may come back to them until then.
    auto* app = new VORLIiOSApp();
    std::exit(app->run(platform::app::processArguments()));
}

int VORLIiOSApp::run(const std::vector<std::string>& arguments) { return application_.run(arguments); }

void VORLIiOSApp::startup() {
    if (!authentication_) authentication_ = AuthenticationStore::make();
    installPortalTrust();
}

void VORLIiOSApp::installPortalTrust() {
    // Only where the Info dictionary vouches for a sign-in service on loopback: the portal's web
    // views then accept that service's own certificate for its host, as the sign-in client
    // accepts its authority. Without that, the engine's default trust stays as it is.
    auto trust = signInServiceTrust();
    if (!trust) return;
    std::string host = trust->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    platform::webview::install(std::make_shared<platform::webview::WebKitBackend>(platform::webview::WebKitBackendOptions{
        {platform::webview::TrustedCertificate{std::move(host), std::move(trust->serverCertificatePem)}}}));
}

void VORLIiOSApp::activate() { presentWindow(); }

void VORLIiOSApp::open(const std::vector<std::string>& urls) {
    presentWindow();
    for (const std::string& text : urls) {
        // The store alone decides what a URL means; one that is not an absolute URL with a host
        // cannot be handed to it at all.
        if (const auto url = platform::url::Url::parse(text)) authentication_->handleAlipayURL(*url);
    }
}

void VORLIiOSApp::presentWindow() {
    if (window_ == nullptr) {
        window_ = GTK_WINDOW(gtk_application_window_new(application_.gtkApplication()));
        gtk_window_set_default_size(window_, kDefaultWidth, kDefaultHeight);
        g_signal_connect(window_, "destroy", G_CALLBACK(onWindowDestroyed), this);
        scenePhase_ = std::make_shared<platform::app::WindowScenePhase>(*window_);
        installContent(*window_, authentication_, scenePhase_);
    }
    gtk_window_present(window_);
}

void VORLIiOSApp::onWindowDestroyed(GtkWidget*, gpointer data) {
    auto& self = *static_cast<VORLIiOSApp*>(data);
    self.scenePhase_.reset();
    self.window_ = nullptr;
}

void VORLIiOSApp::installContent(GtkWindow& window, const std::shared_ptr<AuthenticationStore>& authentication,
                                 const std::shared_ptr<platform::app::WindowScenePhase>& scenePhase) {
    // The root screen is not there yet: until it is, the window stays empty.
    (void)window;
    (void)authentication;
    (void)scenePhase;
}

}  // namespace vorli
