#pragma once

#include <gtk/gtk.h>

#include "Platform/Runtime/ObservableObject.h"
#include "Platform/Runtime/Published.h"
#include "Platform/UI/ScenePhase.h"

namespace vorli::platform::app {

// The scene phase of one window, followed for as long as this object lives: active while the
// window is shown and is the focused one, inactive while it is shown without focus, background
// while it is hidden or minimized (also before it is first shown). The phase is published only
// when it changes. Main thread only.
class WindowScenePhase final : public runtime::ObservableObject {
public:
    // Keeps the window object alive (not on screen) until this object goes.
    explicit WindowScenePhase(GtkWindow& window);
    ~WindowScenePhase() override;
    WindowScenePhase(const WindowScenePhase&) = delete;
    WindowScenePhase& operator=(const WindowScenePhase&) = delete;

    ui::ScenePhase phase() const noexcept { return phase_.get(); }

private:
    static void onWindowChange(GtkWidget* widget, gpointer data);
    static void onWindowUnrealize(GtkWidget* widget, gpointer data);
    static void onWindowNotify(GObject* object, GParamSpec* property, gpointer data);
    static void onSurfaceNotify(GObject* object, GParamSpec* property, gpointer data);
    void followSurface(bool realized);
    void update();

    GtkWindow* window_;
    // The surface exists only while the window is realized; its state tells a minimized window.
    GdkSurface* surface_ = nullptr;
    gulong surfaceHandler_ = 0;
    runtime::Published<ui::ScenePhase> phase_{*this, ui::ScenePhase::background};
};

}  // namespace vorli::platform::app
