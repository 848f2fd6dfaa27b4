#pragma once

#include <memory>

#include <gtk/gtk.h>

#include "Platform/UI/Element.h"
#include "Platform/UI/ViewRoot.h"

// Draws a view tree with GTK 4.8 widgets and libadwaita 1.2.
//
// Every element that shows something gets one widget (and one wrapper per frame around it),
// made when the element comes on screen and kept for as long as its identity holds: a redraw
// updates the widget's properties where they changed and moves it where its place changed, and
// never makes it again. Each node kind's widget is made and updated by its own pair of functions
// (GtkWidgetKinds.h); where every widget sits follows the layout model (GtkLayout.h), computed
// for the whole tree once per redraw. Views,
// for-each groups, timelines and empty nodes draw no widget of their own; their content stands
// in their parent's place. Forms are Adwaita preference groups on a clamped page, a
// content-unavailable view is an Adwaita status page, a navigation stack has an Adwaita header
// bar with its title and toolbar buttons, a sheet is a modal window of its own, a native host
// places the widget its view made.
namespace vorli::platform::ui::gtk {

struct ElementLayout;

// A widget held without keeping it alive: it reads as null once the widget has been finalized.
class WeakWidget {
public:
    WeakWidget() = default;
    ~WeakWidget() { reset(); }
    WeakWidget(const WeakWidget&) = delete;
    WeakWidget& operator=(const WeakWidget&) = delete;

    GtkWidget* get() const { return widget_; }
    void reset(GtkWidget* widget = nullptr);

private:
    GtkWidget* widget_ = nullptr;
};

class GtkRenderer final : public RenderObserver {
public:
    // Draws `root`'s tree from now on; mounts it if it is not yet mounted. Sheets are presented
    // over `window`. The renderer must go before `root` does.
    explicit GtkRenderer(ViewRoot& root, GtkWindow* window = nullptr);
    ~GtkRenderer() override;
    GtkRenderer(const GtkRenderer&) = delete;
    GtkRenderer& operator=(const GtkRenderer&) = delete;

    // The widget that holds the whole tree; the renderer keeps a reference to it.
    GtkWidget* rootWidget() const { return rootBox_; }
    // The window that sheets are presented over.
    void setWindow(GtkWindow* window) { window_ = window; }
    GtkWindow* window() const { return window_; }
    // A bar shown only while no navigation stack is on screen (which brings its own).
    void setWindowHeader(GtkWidget* header) {
        windowHeader_ = header;
        if (header) gtk_widget_set_visible(header, !showsNavigationBar());
    }
    bool showsNavigationBar() const;
    // Makes the bar of the window's own for the screens that bring none, and shows it only while
    // no navigation stack is on screen. It carries the window's buttons and title.
    GtkWidget* makeWindowHeader();

    // The widget that draws an element (null for an element that draws none).
    static GtkWidget* widgetFor(const Element& element);
    // The widget its container holds: the element's own widget, or the outermost of the frames
    // around it (null for an element that draws none).
    static GtkWidget* placedWidgetFor(const Element& element);
    // The window of a presented sheet, given the sheet's content element.
    static GtkWindow* sheetWindowFor(const Element& sheetContent);

    void didCommit(const std::vector<Element*>& rebuilt) override;

    struct Record;
    struct Container;

private:
    friend struct Record;
    void sync(Element& element);
    Record& ensureRecord(Element& element);
    void apply(Record& record);
    void arrangeAll();
    void arrange(Record& record, const ElementLayout& layout);
    void placeChildren(Element& element);
    void placeRootChildren();
    void refreshNavigation(Element& host);
    void presentSheet(Element& owner, Element& content);
    void nameSheet(Element& content);
    Element* navigationHostOf(Element& element) const;

    void keepFocusWithUser(bool focusMovedByUser);

    ViewRoot& root_;
    GtkWidget* rootBox_;
    std::unique_ptr<Container> rootContainer_;
    struct Layout;
    std::unique_ptr<Layout> layout_;
    GtkWindow* window_ = nullptr;
    GtkWidget* windowHeader_ = nullptr;
    // The commit under way redraws only timelines, on their clock.
    bool tickCommit_ = false;
    // A layer that came on top in the commit under way.
    WeakWidget focusInto_;
    // A layer that is seen and takes input came into a stack of layers in the commit under way: a
    // screen of its own, not an addition to the one beneath.
    bool screenCame_ = false;
    // What held the focus when a layer came over it for a while: where the user is when it can be
    // reached again.
    WeakWidget coveredFocus_;
    // Where the renderer put the focus meanwhile; a focus that is elsewhere then was moved by the
    // user, and stays where they put it.
    WeakWidget placedFocus_;
};

// Shows the view tree in a new window of the application, on the GLib main context: the window's
// activity drives the scene phase (active while it has the focus, inactive without, background
// while hidden) and links open with the desktop's URL handler. The window owns the tree; closing
// it takes the tree off screen.
GtkWindow* showInWindow(GtkApplication* application, Node root, const char* title = "VORLI");

}  // namespace vorli::platform::ui::gtk
