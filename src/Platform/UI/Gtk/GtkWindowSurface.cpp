#include "Platform/UI/Gtk/GtkWindowSurface.h"

namespace vorli::platform::ui::gtk {

namespace {

// The surface of a realized window, held from the window's realization to the end of its
// unrealization (the window itself lets go of it during the latter).
constexpr const char* kSurfaceKey = "vorli-window-surface";

void holdSurface(GtkWidget* window) {
    if (GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window))) {
        g_object_set_data_full(G_OBJECT(window), kSurfaceKey, g_object_ref(surface), g_object_unref);
    }
}

void onWindowRealized(GtkWidget* window, gpointer) { holdSurface(window); }

// After the window's own unrealization: what it disconnected itself is gone, what it left is not.
void onWindowUnrealized(GtkWidget* window, gpointer) {
    if (auto* surface = static_cast<GdkSurface*>(g_object_get_data(G_OBJECT(window), kSurfaceKey))) {
        g_signal_handlers_disconnect_matched(surface, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, window);
    }
    g_object_set_data(G_OBJECT(window), kSurfaceKey, nullptr);
}

}  // namespace

void releaseSurfaceWithWindow(GtkWindow& window) {
    g_signal_connect_after(&window, "realize", G_CALLBACK(onWindowRealized), nullptr);
    g_signal_connect_after(&window, "unrealize", G_CALLBACK(onWindowUnrealized), nullptr);
    if (gtk_widget_get_realized(GTK_WIDGET(&window))) holdSurface(GTK_WIDGET(&window));
}

}  // namespace vorli::platform::ui::gtk
