/*
 * Works out a window's scene phase from whether it is mapped, minimized and active. Signals from
 * the window and its surface all end in update, which computes the phase afresh, so repeated
 * signals do no harm. followSurface keeps the state subscription on the current surface, which
 * comes and goes as the window is realized and unrealized. The handlers carry a bare pointer to
 * this object, so the destructor disconnects them before it gives up its references.
 */
#include "Platform/App/WindowScenePhase.h"

namespace vorli::platform::app {

WindowScenePhase::WindowScenePhase(GtkWindow& window) : window_(GTK_WINDOW(g_object_ref(&window))) {
    g_signal_connect(window_, "notify::is-active", G_CALLBACK(onWindowNotify), this);
    g_signal_connect(window_, "map", G_CALLBACK(onWindowChange), this);
    g_signal_connect(window_, "unmap", G_CALLBACK(onWindowChange), this);
    // Connected to run after the class handler, so the window already has its surface when
    // followSurface asks for it.
    g_signal_connect_after(window_, "realize", G_CALLBACK(onWindowChange), this);
    g_signal_connect(window_, "unrealize", G_CALLBACK(onWindowUnrealize), this);
    // A window that is already realized or shown sends no signal for it again, so its present
    // state is taken up here.
    followSurface(gtk_widget_get_realized(GTK_WIDGET(window_)));
    update();
}

WindowScenePhase::~WindowScenePhase() {
    if (surface_ != nullptr) {
        g_signal_handler_disconnect(surface_, surfaceHandler_);
        g_object_unref(surface_);
    }
    g_signal_handlers_disconnect_by_data(window_, this);
    g_object_unref(window_);
}

void WindowScenePhase::onWindowChange(GtkWidget* widget, gpointer data) {
    auto& self = *static_cast<WindowScenePhase*>(data);
    self.followSurface(gtk_widget_get_realized(widget));
    self.update();
}

// Runs before the window drops its surface, so the surface is let go of while it still is one.
void WindowScenePhase::onWindowUnrealize(GtkWidget*, gpointer data) {
    auto& self = *static_cast<WindowScenePhase*>(data);
    self.followSurface(false);
    self.update();
}

void WindowScenePhase::onWindowNotify(GObject*, GParamSpec*, gpointer data) { static_cast<WindowScenePhase*>(data)->update(); }

void WindowScenePhase::onSurfaceNotify(GObject*, GParamSpec*, gpointer data) { static_cast<WindowScenePhase*>(data)->update(); }

void WindowScenePhase::followSurface(bool realized) {
    GdkSurface* current = realized ? gtk_native_get_surface(GTK_NATIVE(window_)) : nullptr;
    // Map and unmap usually find the same surface; returning here keeps them from connecting a
    // second handler to it.
    if (current == surface_) return;
    if (surface_ != nullptr) {
        g_signal_handler_disconnect(surface_, surfaceHandler_);
        g_object_unref(surface_);
        surface_ = nullptr;
        surfaceHandler_ = 0;
    }
    if (current != nullptr) {
        surface_ = GDK_SURFACE(g_object_ref(current));
        surfaceHandler_ = g_signal_connect(surface_, "notify::state", G_CALLBACK(onSurfaceNotify), this);
    }
}

void WindowScenePhase::update() {
    const bool minimized = surface_ != nullptr && GDK_IS_TOPLEVEL(surface_) &&
                           (gdk_toplevel_get_state(GDK_TOPLEVEL(surface_)) & GDK_TOPLEVEL_STATE_MINIMIZED) != 0;
    ui::ScenePhase next = ui::ScenePhase::background;
    // A minimized window can still be mapped, so being mapped is not enough: without the second
    // test it would count as inactive or active instead of background.
    if (gtk_widget_get_mapped(GTK_WIDGET(window_)) && !minimized) {
        next = gtk_window_is_active(window_) ? ui::ScenePhase::active : ui::ScenePhase::inactive;
    }
    // Maximizing a window, for example, changes the surface state but not the phase, and ends here
    // without a publication.
    if (next != phase_.get()) phase_ = next;
}

}  // namespace vorli::platform::app
