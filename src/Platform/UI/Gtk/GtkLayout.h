#pragma once

#include <gtk/gtk.h>

#include <array>
#include <optional>
#include <unordered_map>
#include <vector>

#include "Platform/UI/Element.h"

// How the renderer lays a view tree out in GTK widgets: the rules the screens are written for,
// in one place, away from the widgets themselves.
//
// A parent proposes a size, a child takes what it needs, a stack is as wide as its widest child.
// Every element is flexible along an axis (as big as it is offered) or rigid there (as big as
// its content, or a size of its own: texts, images, fixed frames). Flexibility is computed
// bottom-up, once per commit:
//   - text and secure fields are flexible horizontally, spacers along their stack, dividers
//     across it; navigation stacks, forms, scroll views, content-unavailable views and native
//     hosts both ways;
//   - stacks, views, groups and sections are flexible where one of their children is, buttons
//     and links where their label is;
//   - padding and background pass it on; a frame with an infinite maximum makes it flexible, a
//     fixed size or a finite maximum makes it rigid, a minimum alone passes it on.
// From that, every widget's halign, valign, hexpand and vexpand are set explicitly, never left
// to GTK's own expand propagation: a flexible widget fills its slot and asks for the room; a
// rigid one takes its stack's alignment across the stack and its natural size along it. A rigid
// widget is never made to fill across while it keeps its own width: GTK then measures its
// width for the height it is given, and a wrapping label takes the narrowest width that fits.
// Where an element fills vertically but keeps its own width, it sits in a pass-through wrapper
// whose width never depends on its height.
//
// Frames are drawn by wrappers around the element's own widget (GtkLayoutFrame.h), one per
// frame, which give their child its size and align it by the frame's alignment. A padding is a
// margin, or the CSS padding of a background drawn by the same widget when it lies inside it.
namespace vorli::platform::ui::gtk {

struct Flexibility {
    bool horizontal = false;
    bool vertical = false;

    Flexibility operator|(Flexibility other) const {
        return {horizontal || other.horizontal, vertical || other.vertical};
    }
    friend bool operator==(const Flexibility&, const Flexibility&) = default;
};

// Views, for-each groups, timelines and empty nodes draw no widget of their own (their content
// stands in their parent's place), unless they carry layout or accessibility of their own; a
// sheet's content always has one (the window's content).
bool drawsWidget(const Element& element);

// One of the widgets that draw an element, from the element's own widget outwards.
struct WidgetLayer {
    // The frame this layer's wrapper draws; none for the element's own widget.
    std::optional<Node::FrameSpec> frame;
    // Of this layer with everything inside it.
    Flexibility flexibility;
    // Top, bottom, leading, trailing. The padding lies inside the layer's background.
    std::array<double, 4> margin{};
    std::array<double, 4> padding{};
    std::vector<Node::BackgroundSpec> backgrounds;
};

// The layers of an element with its own flexibility `own`: the modifiers up to the first frame
// belong to the element's own widget, each frame and the modifiers after it to a wrapper.
std::vector<WidgetLayer> widgetLayers(const NodeData& data, Flexibility own);

// Where a widget sits in the slot its container gives it.
struct Placement {
    GtkAlign halign = GTK_ALIGN_FILL;
    GtkAlign valign = GTK_ALIGN_FILL;
    bool hexpand = false;
    bool vexpand = false;
    friend bool operator==(const Placement&, const Placement&) = default;
};

// Everything the renderer needs to lay out one element's widgets.
struct ElementLayout {
    // The element's own flexibility, before its modifiers.
    Flexibility own;
    // Its own widget first, then one wrapper per frame.
    std::vector<WidgetLayer> layers;
    // The outermost layer goes into a pass-through wrapper (see above).
    bool aligned = false;
    // Of the outermost widget (the wrapper when aligned) in its container; every widget inside
    // fills its wrapper.
    Placement placement;
    // Where a text's lines sit in the width it is given (GtkLabel's xalign).
    float textAlignment = 0;
    // The axis of the stack the element stands in (spacers and dividers lie along and across it).
    std::optional<Axis> stackAxis;
    // A button's or link's label inside the button.
    Placement labelPlacement;

    Flexibility flexibility() const { return layers.back().flexibility; }
};

class LayoutModel {
public:
    // Lays out the whole tree under `root` (presented sheets included) afresh.
    void compute(const Element& root);
    // Null for an element that was not in the tree at the last computation.
    const ElementLayout* layoutOf(const Element& element) const;

    // How a container arranges what it holds.
    enum class Arrangement {
        column,       // a vertical stack
        row,          // a horizontal stack, a button's label, a content-unavailable view's actions
        layers,       // a z-stack
        scrolled,     // a scroll view's content
        filling,      // the window, a navigation stack, a sheet: all the room, rigid content centred
        rows,         // a form's sections and their rows
        passThrough,  // a view that draws a widget of its own around its content
        bar,          // a navigation bar's buttons
    };
    struct Context {
        Arrangement arrangement = Arrangement::filling;
        HorizontalAlignment horizontal = HorizontalAlignment::center;
        VerticalAlignment vertical = VerticalAlignment::center;
        std::optional<Axis> stackAxis{};
    };

    // The rules one at a time.
    static Flexibility ownFlexibility(NodeKind kind, Flexibility children, std::optional<Axis> stackAxis);
    static Flexibility throughFrame(const Node::FrameSpec& frame, Flexibility inside);
    static Placement placementIn(const Context& context, Flexibility flexibility);
    // What an element's children are placed in.
    static Context contextInside(const Element& element, const Context& outside);

private:
    Flexibility visit(const Element& element, const Context& context);

    std::unordered_map<const Element*, ElementLayout> layouts_;
};

}  // namespace vorli::platform::ui::gtk
