#pragma once

#include <gtk/gtk.h>

#include <optional>

#include "Platform/UI/Style.h"

// The wrapper that a frame is drawn with: it holds one child and gives it a size of its own.
//
// A fixed size is exactly that size, whatever the child asks for (a GTK size request is only a
// minimum); a minimum raises, a finite maximum caps what the child asks for. The child gets the
// width it asks for, capped by the frame's, or all of it when it is flexible; it is placed by
// the frame's alignment. The frame's width never depends on the height it is given, so a
// wrapping label inside is never measured width-for-height: without a size of its own the
// wrapper serves as a pass-through for an element that fills its slot vertically but keeps its
// own width.
namespace vorli::platform::ui::gtk {

struct FrameBounds {
    std::optional<int> width{}, minWidth{}, maxWidth{};
    std::optional<int> height{}, minHeight{}, maxHeight{};
    Alignment alignment = Alignment::center();
    // The child takes the whole frame along that axis.
    bool fillsWidth = false;
    bool fillsHeight = false;

    friend bool operator==(const FrameBounds&, const FrameBounds&) = default;
};

GtkWidget* layoutFrameNew();
bool isLayoutFrame(GtkWidget* widget);
// Replaces the child (null: none).
void layoutFrameSetChild(GtkWidget* frame, GtkWidget* child);
GtkWidget* layoutFrameChild(GtkWidget* frame);
void layoutFrameSetBounds(GtkWidget* frame, const FrameBounds& bounds);
FrameBounds layoutFrameBounds(GtkWidget* frame);

}  // namespace vorli::platform::ui::gtk
