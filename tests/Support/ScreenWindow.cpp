/*
 * Shows a view tree in a real GTK window and measures or photographs the widgets that result. The
 * constructor ties window and renderer together, and settle drives the default main context by
 * hand until frames have been painted, so call it before reading boxes, line counts or pictures
 * after a change. The box functions translate elements into widgets through the renderer and
 * report bounds relative to the content. The free functions walk widget trees to find labels.
 */
#include "Support/ScreenWindow.h"

#include <chrono>

#include "Platform/UI/Gtk/GtkAccessibility.h"
#include "Platform/UI/Gtk/GtkWindowSurface.h"
#include "Support/Patience.h"

namespace vorli::test {

namespace {

constexpr auto kSettleDeadline = patient(std::chrono::seconds(20));

struct PaintCount {
    guint64 paints = 0;
};

// Runs inside the main context iterations of settle, on the same thread, so the counter needs no
// lock.
void onAfterPaint(GdkFrameClock*, gpointer data) { ++static_cast<PaintCount*>(data)->paints; }

// Walks depth first, adding a widget before its children, which gives the labels in tree order. A
// hidden label is skipped, but the walk still goes on into its children.
void collectLabels(GtkWidget* widget, std::vector<GtkWidget*>& out) {
    if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) out.push_back(widget);
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        collectLabels(child, out);
    }
}

}  // namespace

ScreenWindow::ScreenWindow(platform::ui::ViewRoot& root, int width, int height)
    : window_(GTK_WINDOW(g_object_ref_sink(gtk_window_new()))) {
    platform::ui::gtk::releaseSurfaceWithWindow(*window_);
    platform::ui::gtk::announceAccessibleRootPromptly(*window_);
    renderer_ = std::make_unique<platform::ui::gtk::GtkRenderer>(root, window_);
    gtk_window_set_default_size(window_, width, height);
    gtk_window_set_child(window_, renderer_->rootWidget());
    gtk_window_present(window_);
}

ScreenWindow::~ScreenWindow() {
    // The drawing goes before the window that shows it.
    renderer_.reset();
    // Destroying drops GTK's own hold on the window; the unref below gives back the reference
    // taken in the constructor, which kept window_ valid until here.
    gtk_window_destroy(window_);
    g_object_unref(window_);
}

testing::AssertionResult ScreenWindow::settle(GtkWindow* window) const {
    GtkWidget* widget = GTK_WIDGET(window ? window : window_);
    const auto deadline = std::chrono::steady_clock::now() + kSettleDeadline;
    // A frame is asked for again and again, so that waiting ends even when nothing changed.
    const guint ticker = g_timeout_add(
        10,
        [](gpointer data) -> gboolean {
            gtk_widget_queue_draw(GTK_WIDGET(data));
            // Keeps the timer repeating; it runs until settle removes it by its id.
            return G_SOURCE_CONTINUE;
        },
        widget);
    // The frame clock exists once the window is realized.
    while (!gtk_widget_get_frame_clock(widget) && std::chrono::steady_clock::now() < deadline) {
        // TRUE blocks until some source is ready. The 10 ms ticker guarantees that one soon is, so
        // the deadline gets checked.
        g_main_context_iteration(nullptr, TRUE);
    }
    PaintCount count;
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    // The handler holds a pointer to the local count, so it has to be disconnected before this
    // function returns.
    const gulong handler = clock ? g_signal_connect(clock, "after-paint", G_CALLBACK(onAfterPaint), &count) : 0;
    while (clock && count.paints < 2 && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(nullptr, TRUE);
    }
    if (clock) g_signal_handler_disconnect(clock, handler);
    g_source_remove(ticker);
    // Checked only after the ticker is removed, so the failure paths leave no timer behind that
    // points at the widget.
    if (!clock) return testing::AssertionFailure() << "the window was never realized";
    if (count.paints < 2) return testing::AssertionFailure() << "the window drew no frame in time";
    return testing::AssertionSuccess();
}

WidgetBox ScreenWindow::box(GtkWidget* widget, GtkWidget* relativeTo) const {
    graphene_rect_t bounds;
    // Bounds cannot be computed when the two widgets share no common ancestor. The box at -1, -1
    // with no size marks that case and a missing widget.
    if (!widget || !gtk_widget_compute_bounds(widget, relativeTo ? relativeTo : content(), &bounds)) return {-1, -1, 0, 0};
    return {bounds.origin.x, bounds.origin.y, bounds.size.width, bounds.size.height};
}

WidgetBox ScreenWindow::placed(const platform::ui::Element* element) const {
    return element ? box(platform::ui::gtk::GtkRenderer::placedWidgetFor(*element)) : WidgetBox{-1, -1, 0, 0};
}

WidgetBox ScreenWindow::own(const platform::ui::Element* element) const {
    return element ? box(platform::ui::gtk::GtkRenderer::widgetFor(*element)) : WidgetBox{-1, -1, 0, 0};
}

bool ScreenWindow::save(const std::filesystem::path& path, GtkWindow* window) const {
    GtkWidget* widget = GTK_WIDGET(window ? window : window_);
    const int width = gtk_widget_get_width(widget);
    const int height = gtk_widget_get_height(widget);
    GskRenderer* renderer = gtk_native_get_renderer(GTK_NATIVE(widget));
    // A window that is not realized has no renderer, and one not yet laid out has no size; neither
    // can be drawn.
    if (!renderer || width <= 0 || height <= 0) return false;
    GdkPaintable* paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    // This also frees the snapshot. The node is null when nothing was drawn, and then no file is
    // written and the result is false.
    GskRenderNode* node = gtk_snapshot_free_to_node(snapshot);
    bool saved = false;
    if (node) {
        const graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
        // Renders off screen with the window's own renderer, at one pixel per logical unit: an 800
        // by 600 window gives an 800 by 600 picture.
        GdkTexture* texture = gsk_renderer_render_texture(renderer, node, &area);
        std::filesystem::create_directories(path.parent_path());
        saved = gdk_texture_save_to_png(texture, path.c_str());
        g_object_unref(texture);
        gsk_render_node_unref(node);
    }
    g_object_unref(paintable);
    return saved;
}

// Searches depth first and stops at the first match, whether or not that label is visible, unlike
// labelsIn.
GtkWidget* firstLabelIn(GtkWidget* widget) {
    if (!widget) return nullptr;
    if (GTK_IS_LABEL(widget)) return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* label = firstLabelIn(child)) return label;
    }
    return nullptr;
}

std::vector<GtkWidget*> labelsIn(GtkWidget* widget) {
    std::vector<GtkWidget*> out;
    if (widget) collectLabels(widget, out);
    return out;
}

int lineCount(GtkWidget* label) {
    if (!label || !GTK_IS_LABEL(label)) return 0;
    // Counts lines after wrapping, so the answer depends on the width the label has been given;
    // settle first after a change.
    return pango_layout_get_line_count(gtk_label_get_layout(GTK_LABEL(label)));
}

std::filesystem::path screenshotFolder() { return std::filesystem::path(testing::TempDir()) / "vorli-screens"; }

}  // namespace vorli::test
