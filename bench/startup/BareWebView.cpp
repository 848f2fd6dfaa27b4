// The start-up benchmark's baseline for the portal: a GtkApplication with one window holding
// one WebKitWebView, in a web context and ephemeral network session of its own as each of the
// app's web views has, loading one page and nothing else.
//
//     bare_web_view <url> <certificate.pem> <host>
//
// The server certificate is accepted for that one host, as the app's portal accepts a loopback
// sign-in service's own; every other certificate is still verified.
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>

namespace {

struct Page {
    const char* url = nullptr;
    const char* certificateFile = nullptr;
    const char* host = nullptr;
};

void activate(GtkApplication* application, gpointer data) {
    const auto& page = *static_cast<const Page*>(data);
    GError* error = nullptr;
    GTlsCertificate* certificate = g_tls_certificate_new_from_file(page.certificateFile, &error);
    if (certificate == nullptr) {
        std::fprintf(stderr, "bare_web_view: %s\n", error->message);
        g_error_free(error);
        g_application_quit(G_APPLICATION(application));
        return;
    }
    WebKitWebContext* context = webkit_web_context_new();
    WebKitNetworkSession* session = webkit_network_session_new_ephemeral();
    webkit_network_session_allow_tls_certificate_for_host(session, certificate, page.host);
    g_object_unref(certificate);
    GtkWidget* view = GTK_WIDGET(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "network-session", session, nullptr));
    g_object_unref(session);
    g_object_unref(context);

    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_default_size(GTK_WINDOW(window), 430, 880);
    gtk_window_set_child(GTK_WINDOW(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), page.url);
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: bare_web_view <url> <certificate.pem> <host>\n");
        return 2;
    }
    Page page{argv[1], argv[2], argv[3]};
    GtkApplication* application = gtk_application_new("plenko.vorli.bench.BareWebView", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application, "activate", G_CALLBACK(activate), &page);
    // The page's own arguments are not the application's.
    const int status = g_application_run(G_APPLICATION(application), 1, argv);
    g_object_unref(application);
    return status;
}
