#include "Support/WebKitTestEnvironment.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gdk/x11/gdkx.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

#include "Support/PrivateKeyring.h"
#include "Support/VirtualDisplay.h"

namespace vorli::test {

testing::AssertionResult ensureGraphicalSession() {
    if (auto display = VirtualDisplay::ensureRunning(); !display) return display;
    if (auto keyring = PrivateKeyring::ensureRunning(); !keyring) return keyring;
    if (!gtk_init_check()) return testing::AssertionFailure() << "GTK cannot open the private display";
    return testing::AssertionSuccess();
}

bool runMainLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    GMainContext* context = g_main_context_default();
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        // Blocks for at most a few milliseconds: work that arrives from other threads or
        // processes wakes the context, and the deadline is looked at often enough.
        guint tick = g_timeout_add(5, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
        g_main_context_iteration(context, TRUE);
        if (GSource* source = g_main_context_find_source_by_id(context, tick)) g_source_destroy(source);
    }
}

std::optional<std::string> evaluate(WebKitWebView* view, const std::string& functionBody) {
    struct Outcome {
        bool done = false;
        std::optional<std::string> json;
    };
    auto outcome = std::make_shared<Outcome>();
    const std::string body = "return JSON.stringify(await (async () => { " + functionBody + " })());";
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* outcome = static_cast<std::shared_ptr<Outcome>*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) {
                if (jsc_value_is_string(value)) {
                    char* text = jsc_value_to_string(value);
                    (*outcome)->json = text;
                    g_free(text);
                } else {
                    (*outcome)->json = "undefined";
                }
                g_object_unref(value);
            }
            if (error != nullptr) g_error_free(error);
            (*outcome)->done = true;
            delete outcome;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!runMainLoopUntil([&] { return outcome->done; })) return std::nullopt;
    return outcome->json;
}

TestWindow::TestWindow(GtkWidget* child, int width, int height) : window_(gtk_window_new()), child_(child) {
    g_object_ref_sink(window_);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_window_set_child(GTK_WINDOW(window_), child);
    gtk_window_present(GTK_WINDOW(window_));
}

TestWindow::~TestWindow() {
    gtk_window_set_child(GTK_WINDOW(window_), nullptr);
    gtk_window_destroy(GTK_WINDOW(window_));
    g_object_unref(window_);
}

bool TestWindow::waitShown() {
    return runMainLoopUntil([&] { return gtk_widget_get_mapped(child_) && gtk_widget_get_width(child_) > 0; });
}

namespace {

// Xlib and XTest are reached through the copies GTK has loaded: the test binary links neither.
struct X11 {
    using TranslateCoordinates = int (*)(Display*, Window, Window, int, int, int*, int*, Window*);
    using Flush = int (*)(Display*);
    using FakeMotion = int (*)(Display*, int, int, int, unsigned long);
    using FakeButton = int (*)(Display*, unsigned int, int, unsigned long);

    TranslateCoordinates translateCoordinates = nullptr;
    Flush flush = nullptr;
    FakeMotion fakeMotion = nullptr;
    FakeButton fakeButton = nullptr;

    X11() {
        void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
        void* xtest = dlopen("libXtst.so.6", RTLD_NOW);
        if (xlib == nullptr || xtest == nullptr) return;
        translateCoordinates = reinterpret_cast<TranslateCoordinates>(dlsym(xlib, "XTranslateCoordinates"));
        flush = reinterpret_cast<Flush>(dlsym(xlib, "XFlush"));
        fakeMotion = reinterpret_cast<FakeMotion>(dlsym(xtest, "XTestFakeMotionEvent"));
        fakeButton = reinterpret_cast<FakeButton>(dlsym(xtest, "XTestFakeButtonEvent"));
    }
    bool usable() const { return translateCoordinates && flush && fakeMotion && fakeButton; }
};

}  // namespace

testing::AssertionResult click(GtkWidget* widget, double x, double y) {
    static const X11 x11;
    if (!x11.usable()) return testing::AssertionFailure() << "Xlib or XTest cannot be reached";
    GdkDisplay* gdkDisplay = gtk_widget_get_display(widget);
    if (!GDK_IS_X11_DISPLAY(gdkDisplay)) return testing::AssertionFailure() << "not an X11 display";
    GtkNative* native = gtk_widget_get_native(widget);
    if (native == nullptr) return testing::AssertionFailure() << "the widget is in no window";
    double inNativeX = 0;
    double inNativeY = 0;
    if (!gtk_widget_translate_coordinates(widget, GTK_WIDGET(native), x, y, &inNativeX, &inNativeY)) {
        return testing::AssertionFailure() << "the point is not in the window";
    }
    double surfaceX = 0;
    double surfaceY = 0;
    gtk_native_get_surface_transform(native, &surfaceX, &surfaceY);
    Display* display = gdk_x11_display_get_xdisplay(gdkDisplay);
    const Window surface = gdk_x11_surface_get_xid(gtk_native_get_surface(native));
    int rootX = 0;
    int rootY = 0;
    Window child = 0;
    x11.translateCoordinates(display, surface, DefaultRootWindow(display), static_cast<int>(inNativeX + surfaceX),
                             static_cast<int>(inNativeY + surfaceY), &rootX, &rootY, &child);
    x11.fakeMotion(display, -1, rootX, rootY, 0);
    x11.fakeButton(display, 1, True, 0);
    x11.fakeButton(display, 1, False, 0);
    x11.flush(display);
    return testing::AssertionSuccess();
}

namespace {

struct SslContextDeleter {
    void operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
};
struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Deleter {
    void operator()(X509* certificate) const { X509_free(certificate); }
};

}  // namespace

std::string peerCertificatePem(int port, const std::string& authorityPem, const std::string& host) {
    std::unique_ptr<SSL_CTX, SslContextDeleter> context(SSL_CTX_new(TLS_client_method()));
    std::unique_ptr<BIO, BioDeleter> authorityBio(BIO_new_mem_buf(authorityPem.data(), static_cast<int>(authorityPem.size())));
    std::unique_ptr<X509, X509Deleter> authority(PEM_read_bio_X509(authorityBio.get(), nullptr, nullptr, nullptr));
    if (!context || !authority || X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), authority.get()) != 1) {
        throw std::runtime_error("cannot set up the verifying client");
    }
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);

    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot connect to the test server");
    }
    std::unique_ptr<SSL, SslDeleter> ssl(SSL_new(context.get()));
    SSL_set_fd(ssl.get(), fd);
    X509_VERIFY_PARAM* parameters = SSL_get0_param(ssl.get());
    const bool isAddress = host.find_first_not_of("0123456789.") == std::string::npos;
    if (isAddress) {
        X509_VERIFY_PARAM_set1_ip_asc(parameters, host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), host.c_str());
        X509_VERIFY_PARAM_set1_host(parameters, host.c_str(), 0);
    }
    std::string pem;
    if (SSL_connect(ssl.get()) == 1 && SSL_get_verify_result(ssl.get()) == X509_V_OK) {
        std::unique_ptr<X509, X509Deleter> peer(SSL_get1_peer_certificate(ssl.get()));
        std::unique_ptr<BIO, BioDeleter> out(BIO_new(BIO_s_mem()));
        if (peer && out && PEM_write_bio_X509(out.get(), peer.get()) == 1) {
            char* data = nullptr;
            const long size = BIO_get_mem_data(out.get(), &data);
            pem.assign(data, static_cast<std::size_t>(size));
        }
        SSL_shutdown(ssl.get());
    }
    ssl.reset();
    ::close(fd);
    if (pem.empty()) throw std::runtime_error("the test server's certificate does not verify");
    return pem;
}

}  // namespace vorli::test
