// The start-up benchmark's baseline: a GtkApplication with one window showing one label, and
// nothing else, started and observed exactly as the app is.
#include <gtk/gtk.h>

namespace {

void activate(GtkApplication* application, gpointer) {
    GtkWidget* window = gtk_application_window_new(application);
    gtk_window_set_default_size(GTK_WINDOW(window), 430, 880);
    gtk_window_set_child(GTK_WINDOW(window), gtk_label_new("VORLI 基线窗口"));
    gtk_window_present(GTK_WINDOW(window));
}

}  // namespace

int main(int argc, char** argv) {
    GtkApplication* application = gtk_application_new("plenko.vorli.bench.BareWindow", G_APPLICATION_DEFAULT_FLAGS);
    g_signal_connect(application, "activate", G_CALLBACK(activate), nullptr);
    const int status = g_application_run(G_APPLICATION(application), argc, argv);
    g_object_unref(application);
    return status;
}
