#include "VORLIiOSApp.h"

#include <algorithm>
#include <cstdlib>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/GLibMainContextExecutor.h"
#include "Platform/UI/Gtk/GtkRenderer.h"
#include "Platform/UrlOpener/UrlOpener.h"
#include "Platform/Url/Url.h"
#include "Stores/ExecutionStore.h"
#include "Views/AssistantHomeView.h"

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

// A view tree drawn in the window for as long as the window lives.
struct WindowContent {
    std::unique_ptr<platform::ui::ViewRoot> root;
    std::unique_ptr<platform::ui::gtk::GtkRenderer> renderer;

    static void onDestroy(GtkWidget* window, gpointer data) {
        auto* content = static_cast<WindowContent*>(data);
        g_signal_handlers_disconnect_by_data(window, content);
        // The renderer must not outlive the tree it draws.
        content->renderer.reset();
        content->root.reset();
        delete content;
    }
};

void hostInWindow(GtkWindow& window, platform::ui::Node node) {
    auto* content = new WindowContent;
    content->root = std::make_unique<platform::ui::ViewRoot>(std::move(node));
    // Links leave the app through the system's opener; the app never fetches them.
    content->root->setOpenURLAction([](const platform::url::Url& url) { platform::urlopener::open(url.string()); });
    content->renderer = std::make_unique<platform::ui::gtk::GtkRenderer>(*content->root, &window);
    gtk_window_set_child(&window, content->renderer->rootWidget());
    g_signal_connect(&window, "destroy", G_CALLBACK(WindowContent::onDestroy), content);
}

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

int VORLIiOSApp::run(const std::vector<std::string>& arguments) {
    // The option is the app's own; the application would refuse one it does not know.
    std::vector<std::string> forwarded = arguments;
    showsAssistant_ = takeOption(forwarded, assistantOption);
    return application_.run(forwarded);
}

void VORLIiOSApp::startup() {
    if (!authentication_) authentication_ = AuthenticationStore::make();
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
        if (showsAssistant_) {
            installAssistant(*window_);
        } else {
            installContent(*window_, authentication_, scenePhase_);
        }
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

void VORLIiOSApp::installAssistant(GtkWindow& window) {
    auto store = ExecutionStore::make();
    hostInWindow(window, platform::ui::view(AssistantHomeView{}).environmentObject(store));
}

}  // namespace vorli
