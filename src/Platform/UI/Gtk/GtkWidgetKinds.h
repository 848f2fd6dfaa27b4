#pragma once

#include <gtk/gtk.h>

#include <set>
#include <string>

#include "Platform/UI/Gtk/GtkLayout.h"
#include "Platform/UI/Gtk/GtkRecord.h"

// The widgets of each node kind, like a render object's create and update pair: how the widget
// is made when its element comes on screen, how it is brought up to date at every redraw, and
// how the parts inside it follow the element's layout. The renderer picks the pair from the
// table by the element's kind; everything all widgets share (layout, opacity, sensitivity,
// accessibility) is the renderer's.
namespace vorli::platform::ui::gtk {

struct WidgetKind {
    NodeKind kind;
    GtkWidget* (*make)(GtkRenderer::Record& record);
    // Adds to `classes` the CSS classes of the element's own widget.
    void (*update)(GtkRenderer::Record& record, std::set<std::string>& classes);
    // Null when nothing inside the widget follows the layout.
    void (*arrange)(GtkRenderer::Record& record, const ElementLayout& layout);
};

const WidgetKind& widgetKind(NodeKind kind);

// Shows a control as disabled, or as usable again: dimmed, untouched by input and, for a field,
// not editable; it keeps its place in the focus chain.
void showDisabled(GtkRenderer::Record& record, bool disabled);

}  // namespace vorli::platform::ui::gtk
