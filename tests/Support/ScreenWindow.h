#pragma once

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/UI/Element.h"
#include "Platform/UI/Gtk/GtkRenderer.h"
#include "Platform/UI/ViewRoot.h"

// A screen drawn by the GTK renderer in a real window of a given size on the private X server,
// and where the window put its widgets: allocations read with gtk_widget_compute_bounds once GTK
// has laid out and painted a frame after the last change. Pixels are never compared; a window
// can be written out as a picture for a person to look at.
namespace vorli::test {

// A widget's box in the coordinates of the window's content (the renderer's root widget).
struct WidgetBox {
    double x = 0, y = 0, width = 0, height = 0;
    double right() const { return x + width; }
    double bottom() const { return y + height; }
    double centerX() const { return x + width / 2; }
    double centerY() const { return y + height / 2; }
};

class ScreenWindow {
public:
    // VirtualDisplay must be running and GTK initialised. The window shows `root`'s tree from now on.
    ScreenWindow(platform::ui::ViewRoot& root, int width, int height);
    ~ScreenWindow();
    ScreenWindow(const ScreenWindow&) = delete;
    ScreenWindow& operator=(const ScreenWindow&) = delete;

    GtkWindow* window() const { return window_; }
    GtkWidget* content() const { return renderer_->rootWidget(); }
    platform::ui::gtk::GtkRenderer& renderer() const { return *renderer_; }

    // Waits until `window` (this one by default) has drawn two frames after the call: whatever
    // changed before it has been laid out by then. Fails after a deadline.
    testing::AssertionResult settle(GtkWindow* window = nullptr) const;

    // Where the element's container placed it (its frames included), and where its own widget is.
    WidgetBox placed(const platform::ui::Element* element) const;
    WidgetBox own(const platform::ui::Element* element) const;
    // A widget's box relative to `relativeTo` (the content by default).
    WidgetBox box(GtkWidget* widget, GtkWidget* relativeTo = nullptr) const;

    // Writes what `window` (this one by default) shows as a PNG; false when it could not.
    bool save(const std::filesystem::path& path, GtkWindow* window = nullptr) const;

private:
    GtkWindow* window_;
    std::unique_ptr<platform::ui::gtk::GtkRenderer> renderer_;
};

// The first label inside a widget (the widget itself when it is one), or null.
GtkWidget* firstLabelIn(GtkWidget* widget);
// Every visible label inside a widget, in order.
std::vector<GtkWidget*> labelsIn(GtkWidget* widget);
// The number of lines a label's text is laid out in at its current width.
int lineCount(GtkWidget* label);

// A folder for the pictures and figures a layout test leaves behind for a person to look at:
// one per test program under the system's temporary folder, emptied of a screen's old files
// when they are written again.
std::filesystem::path screenshotFolder();

}  // namespace vorli::test
