#include "VORLIiOSApp.h"

#include <algorithm>
#include <cstdlib>

#include <adwaita.h>

#include "Authentication/SignInServiceTrust.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Runtime/BackgroundExecutor.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/GLibMainContextExecutor.h"
#include "Platform/UI/Gtk/GtkAccessibility.h"
#include "Platform/UI/Gtk/GtkRenderer.h"
#include "Platform/UI/Gtk/GtkWindowSurface.h"
#include "Platform/UI/ViewRoot.h"
#include "Platform/Url/Url.h"
#include "Platform/UrlOpener/UrlOpener.h"
#include "Platform/WebView/WebViewModule.h"
#include "Stores/ExecutionStore.h"
#include "Views/AssistantHomeView.h"
#include "Views/AuthenticatedPortalView.h"
#include "Views/AuthenticationRootView.h"

namespace vorli {

namespace runtime = platform::runtime;

namespace {

// A phone-sized window: the screens are laid out for one column.
constexpr int kDefaultWidth = 430;
constexpr int kDefaultHeight = 880;

// Takes `option` out of the command line; true when it was there. Only options count: from
// "--" on, everything is a URL.
bool takeOption(std::vector<std::string>& arguments, const std::string& option) {
    const auto end = std::find(arguments.begin(), arguments.end(), "--");
    const auto kept = std::remove(arguments.begin() + (arguments.empty() ? 0 : 1), end, option);
    const bool found = kept != end;
    arguments.erase(kept, end);
    return found;
}

// The window's view tree and its drawing; they live as long as the window does.
struct WindowContent {
    std::unique_ptr<platform::ui::ViewRoot> root;
    std::unique_ptr<platform::ui::gtk::GtkRenderer> renderer;
    std::shared_ptr<platform::app::WindowScenePhase> scenePhase;
    runtime::Subscription scenePhaseChanges;
};

void onContentWindowDestroyed(GtkWidget* window, gpointer data) {
    auto* content = static_cast<std::shared_ptr<WindowContent>*>(data);
    g_signal_handlers_disconnect_by_data(window, data);
    (*content)->scenePhaseChanges.cancel();
    // The drawing goes before the tree it draws (task hooks cancelled, the portal dismantled).
    (*content)->renderer.reset();
    (*content)->root.reset();
    delete content;
}

// Draws `screen` in the window for as long as the window lives, with the window's scene phase
// and links handed to the desktop.
void hostInWindow(GtkWindow& window, platform::ui::Node screen,
                  const std::shared_ptr<platform::app::WindowScenePhase>& scenePhase) {
    namespace ui = platform::ui;
    auto content = std::make_shared<WindowContent>();
    content->root = std::make_unique<ui::ViewRoot>(std::move(screen));
    content->root->setOpenURLAction([](const platform::url::Url& url) { platform::urlopener::open(url.string()); });
    // The phase the screen first sees is the window's own; only later changes are changes.
    content->root->setScenePhase(scenePhase->phase());
    content->scenePhase = scenePhase;
    // Announced before the new phase is stored: it is read on the next turn.
    content->scenePhaseChanges = scenePhase->subscribe([weak = std::weak_ptr<WindowContent>(content)] {
        runtime::mainActor().post([weak] {
            auto content = weak.lock();
            if (content && content->root) content->root->setScenePhase(content->scenePhase->phase());
        });
    });
    content->renderer = std::make_unique<ui::gtk::GtkRenderer>(*content->root, &window);

    // A title bar of the window's own for the screens that bring none; a navigation stack
    // brings its own, and this one hides while it shows.
    gtk_window_set_titlebar(&window, content->renderer->makeWindowHeader());
    gtk_window_set_child(&window, content->renderer->rootWidget());
    g_signal_connect(&window, "destroy", G_CALLBACK(onContentWindowDestroyed), new std::shared_ptr<WindowContent>(content));
}

}  // namespace

VORLIiOSApp::VORLIiOSApp()
    : application_(applicationId, platform::app::Application::Handlers{
                                      [this] { startup(); },
                                      [this] { activate(); },
                                      [this](const std::vector<std::string>& urls) { open(urls); },
                                  }) {}

VORLIiOSApp::~VORLIiOSApp() {
    firstFrame_.reset();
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

int VORLIiOSApp::run(const std::vector<std::string>& arguments) {
    // The option is the app's own; the application would refuse one it does not know.
    std::vector<std::string> forwarded = arguments;
    showsAssistant_ = takeOption(forwarded, assistantOption);
    // What assistive technology and the desktop call the app, as its desktop entry does.
    g_set_application_name("VORLI");
    return application_.run(forwarded);
}

void VORLIiOSApp::startup() {
    // The keychain's connection is made on a worker while the window is made: the first
    // screen's first steps read the keychain on the main thread.
    runtime::backgroundExecutor().post([] { platform::keychain::shared().prepare(); });
    if (!authentication_) authentication_ = AuthenticationStore::make();
    installPortalTrust();
    authentication_->setSessionRestoreObserver([this](bool underWay) { sessionRestoreChanged(underWay); });
}

void VORLIiOSApp::sessionRestoreChanged(bool underWay) {
    const std::uint64_t notice = ++restoreNotices_;
    if (!underWay) {
        AuthenticatedPortalView::releasePreparedEngine();
        return;
    }
    // Never ahead of the first frame: loading the engine and starting its processes would hold
    // it back. Without a window (none shows the sign-in screens) there is no portal to prepare.
    if (!firstFrame_) return;
    firstFrame_->afterFirstFrame([this, notice] {
        // Only while the restore is still on its way: once it has ended, the portal (if any) has
        // been made or is being made without it.
        if (notice != restoreNotices_ || authentication_->state().kind() != AuthenticationStore::State::Kind::checking) {
            return;
        }
        AuthenticatedPortalView::prepareEngine();
    });
}

void VORLIiOSApp::installPortalTrust() {
    // Only where the Info dictionary vouches for a sign-in service on loopback: the portal's web
    // views then accept that service's own certificate for its host, as the sign-in client
    // accepts its authority. Without that, the engine's default trust stays as it is.
    auto trust = signInServiceTrust();
    if (!trust) return;
    std::string host = trust->host;
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    platform::webview::install(std::make_shared<platform::webview::WebKitModuleBackend>(platform::webview::WebKitBackendOptions{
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
        // Shown in the bar of the screens that bring none, and what a screen reader calls the window.
        gtk_window_set_title(window_, "VORLI");
        platform::ui::gtk::releaseSurfaceWithWindow(*window_);
        platform::ui::gtk::announceAccessibleRootPromptly(*window_);
        gtk_window_set_default_size(window_, kDefaultWidth, kDefaultHeight);
        g_signal_connect(window_, "destroy", G_CALLBACK(onWindowDestroyed), this);
        scenePhase_ = std::make_shared<platform::app::WindowScenePhase>(*window_);
        firstFrame_ = std::make_unique<platform::ui::gtk::FirstFrameWatch>(*window_);
        if (showsAssistant_) {
            installAssistant(*window_, scenePhase_);
        } else {
            installContent(*window_, authentication_, scenePhase_);
        }
    }
    gtk_window_present(window_);
}

void VORLIiOSApp::onWindowDestroyed(GtkWidget*, gpointer data) {
    auto& self = *static_cast<VORLIiOSApp*>(data);
    self.firstFrame_.reset();
    self.scenePhase_.reset();
    self.window_ = nullptr;
}

void VORLIiOSApp::installContent(GtkWindow& window, const std::shared_ptr<AuthenticationStore>& authentication,
                                 const std::shared_ptr<platform::app::WindowScenePhase>& scenePhase) {
    hostInWindow(window, platform::ui::view(AuthenticationRootView()).environmentObject(authentication), scenePhase);
}

void VORLIiOSApp::installAssistant(GtkWindow& window, const std::shared_ptr<platform::app::WindowScenePhase>& scenePhase) {
    // The screen's environment holds the store for as long as the window shows it.
    hostInWindow(window, platform::ui::view(AssistantHomeView{}).environmentObject(ExecutionStore::make()), scenePhase);
}

}  // namespace vorli
