/*
 * Turns an element tree into alignment, expansion, margin and text settings for widgets. `compute`
 * starts a recursive walk in which the context (arrangement, alignments, stack axis) travels down
 * and flexibility travels back up. At each element the children's flexibility gives the element's
 * own, the modifiers split it into widget layers, and the outermost layer's flexibility decides
 * the placement in the parent. Results are stored by element address and stay valid until the next
 * `compute`.
 */
#include "Platform/UI/Gtk/GtkLayout.h"

#include <utility>

namespace vorli::platform::ui::gtk {

namespace {

using Arrangement = LayoutModel::Arrangement;
using Context = LayoutModel::Context;

GtkAlign alignOf(HorizontalAlignment alignment) {
    switch (alignment) {
        case HorizontalAlignment::leading: return GTK_ALIGN_START;
        case HorizontalAlignment::center: return GTK_ALIGN_CENTER;
        case HorizontalAlignment::trailing: return GTK_ALIGN_END;
    }
    // Reached only by a value outside the enumeration; the switch has no default, so the compiler
    // can warn about an enumerator it misses.
    return GTK_ALIGN_CENTER;
}

GtkAlign alignOf(VerticalAlignment alignment) {
    switch (alignment) {
        case VerticalAlignment::top: return GTK_ALIGN_START;
        case VerticalAlignment::center: return GTK_ALIGN_CENTER;
        case VerticalAlignment::bottom: return GTK_ALIGN_END;
        case VerticalAlignment::firstTextBaseline: return GTK_ALIGN_BASELINE;
    }
    return GTK_ALIGN_CENTER;
}

float fraction(HorizontalAlignment alignment) {
    switch (alignment) {
        case HorizontalAlignment::leading: return 0;
        case HorizontalAlignment::center: return 0.5f;
        case HorizontalAlignment::trailing: return 1;
    }
    return 0;
}

// Kinds whose content can stand directly in the parent's place; `drawsWidget` decides whether a
// given element does.
bool isViewLike(NodeKind kind) {
    return kind == NodeKind::empty || kind == NodeKind::group || kind == NodeKind::component || kind == NodeKind::timeline;
}

// Where a text's lines sit: as its block sits in its slot (a frame's alignment inside a frame).
float textAlignmentFor(const std::vector<WidgetLayer>& layers, const Context& context) {
    // Layer 1 is the innermost frame, the one directly around the text, so its alignment wins over
    // the container's and over that of frames further out.
    if (layers.size() > 1) return fraction(layers[1].frame->alignment.horizontal);
    switch (context.arrangement) {
        case Arrangement::column:
        case Arrangement::layers: return fraction(context.horizontal);
        case Arrangement::scrolled:
        case Arrangement::filling: return 0.5f;
        case Arrangement::row:
        case Arrangement::rows:
        case Arrangement::passThrough:
        case Arrangement::bar: return 0;
    }
    return 0;
}

}  // namespace

// A sheet's content draws a widget whatever its kind. A view-like element needs at least one
// layout modifier or an accessibility setting that differs from the default.
bool drawsWidget(const Element& element) {
    if (element.isSheetContent() || !isViewLike(element.kind())) return true;
    return !element.data().layout.empty() || !(element.data().accessibility == AccessibilitySpec{});
}

// Modifiers are read from the inside out. Padding 8, background, padding 4, frame, padding 2 gives
// two layers: the element's widget with padding 8 and margin 4, then a wrapper that draws the
// frame and has margin 2. There is always at least one layer, which `ElementLayout::flexibility`
// relies on.
std::vector<WidgetLayer> widgetLayers(const NodeData& data, Flexibility own) {
    std::vector<WidgetLayer> layers(1);
    layers.front().flexibility = own;
    // Paddings are gathered until a background shows whether they lie inside it.
    std::array<double, 4> pending{};
    auto add = [](std::array<double, 4>& to, const PaddingModifier& padding) {
        if (padding.edges & Edge::top) to[0] += padding.amount;
        if (padding.edges & Edge::bottom) to[1] += padding.amount;
        if (padding.edges & Edge::leading) to[2] += padding.amount;
        if (padding.edges & Edge::trailing) to[3] += padding.amount;
    };
    // Padding that met no background becomes margin. The exchange leaves zeros behind, so nothing
    // carries over into the next layer.
    auto close = [&pending](WidgetLayer& layer) {
        for (std::size_t i = 0; i < 4; ++i) layer.margin[i] += std::exchange(pending[i], 0);
    };
    for (const auto& modifier : data.layout) {
        WidgetLayer& layer = layers.back();
        if (const auto* padding = std::get_if<PaddingModifier>(&modifier)) {
            // Before a background it is still open which side of it the padding lies on; after
            // one, the padding is outside and goes straight to the margin.
            add(layer.backgrounds.empty() ? pending : layer.margin, *padding);
        } else if (const auto* background = std::get_if<Node::BackgroundSpec>(&modifier)) {
            if (layer.backgrounds.empty()) {
                layer.padding = std::exchange(pending, {});
            }
            layer.backgrounds.push_back(*background);
        } else if (const auto* frame = std::get_if<Node::FrameSpec>(&modifier)) {
            // Whatever is still pending lies inside the frame, so it has to be settled on the
            // inner layer before the wrapper is added.
            close(layer);
            WidgetLayer wrapper;
            wrapper.frame = *frame;
            // Computed before the push, which may reallocate the vector and leave `layer`
            // dangling.
            wrapper.flexibility = LayoutModel::throughFrame(*frame, layer.flexibility);
            layers.push_back(std::move(wrapper));
        }
    }
    close(layers.back());
    return layers;
}

Flexibility LayoutModel::ownFlexibility(NodeKind kind, Flexibility children, std::optional<Axis> stackAxis) {
    switch (kind) {
        case NodeKind::navigationStack:
        case NodeKind::form:
        case NodeKind::scrollView:
        case NodeKind::contentUnavailable:
        case NodeKind::nativeHost:
            return {true, true};
        case NodeKind::textField:
        case NodeKind::secureField:
            return {true, false};
        case NodeKind::spacer:
            // Outside a stack there is no axis to stretch along, so a spacer is rigid both ways.
            if (!stackAxis) return {};
            return {*stackAxis == Axis::horizontal, *stackAxis == Axis::vertical};
        case NodeKind::divider:
            // Without a stack axis a divider lies horizontally, as it does in a vertical stack.
            return stackAxis == Axis::horizontal ? Flexibility{false, true} : Flexibility{true, false};
        case NodeKind::vstack:
        case NodeKind::hstack:
        case NodeKind::zstack:
        case NodeKind::section:
        case NodeKind::button:
        case NodeKind::link:
        case NodeKind::empty:
        case NodeKind::group:
        case NodeKind::component:
        case NodeKind::timeline:
            return children;
        case NodeKind::text:
        case NodeKind::label:
        case NodeKind::image:
        case NodeKind::toggle:
        case NodeKind::progressView:
            return {};
    }
    return {};
}

// Each axis is settled alone, and a fixed size wins over a maximum. Around a rigid text, an
// infinite `maxWidth` gives {true, false}; around a text field, a `maxWidth` of 300 gives {false,
// false}. A minimum is not looked at, so the inner flexibility passes through.
Flexibility LayoutModel::throughFrame(const Node::FrameSpec& frame, Flexibility inside) {
    auto axis = [](const std::optional<double>& fixed, const std::optional<double>& maximum, bool flexible) {
        if (fixed) return false;
        if (maximum) return *maximum == infinity;
        return flexible;
    };
    return {axis(frame.width, frame.maxWidth, inside.horizontal), axis(frame.height, frame.maxHeight, inside.vertical)};
}

// Alignment and expansion are chosen together on each axis. In a leading column a text field,
// {true, false}, gets halign FILL, valign CENTER, hexpand true and vexpand false, while a rigid
// text gets halign START and no expansion.
Placement LayoutModel::placementIn(const Context& context, Flexibility flexibility) {
    const bool h = flexibility.horizontal;
    const bool v = flexibility.vertical;
    auto fillOr = [](bool fills, GtkAlign otherwise) { return fills ? GTK_ALIGN_FILL : otherwise; };
    switch (context.arrangement) {
        case Arrangement::column:
            return {fillOr(h, alignOf(context.horizontal)), fillOr(v, GTK_ALIGN_CENTER), h, v};
        case Arrangement::row:
            return {fillOr(h, GTK_ALIGN_START), fillOr(v, alignOf(context.vertical)), h, v};
        case Arrangement::layers:
            return {fillOr(h, alignOf(context.horizontal)), fillOr(v, alignOf(context.vertical)), h, v};
        case Arrangement::scrolled:
            return {fillOr(h, GTK_ALIGN_CENTER), fillOr(v, GTK_ALIGN_START), h, v};
        case Arrangement::filling:
            // Expands even for rigid content: the slot takes all the room and the content is
            // centred in it at its own size.
            return {fillOr(h, GTK_ALIGN_CENTER), fillOr(v, GTK_ALIGN_CENTER), true, true};
        case Arrangement::rows:
        case Arrangement::passThrough:
            return {GTK_ALIGN_FILL, GTK_ALIGN_FILL, h, v};
        case Arrangement::bar:
            // Bar items never expand, however flexible they are, so they don't claim the bar's
            // spare room.
            return {GTK_ALIGN_FILL, GTK_ALIGN_FILL, false, false};
    }
    return {};
}

// The element's own kind decides for containers; other kinds fall through to the view rule at the
// end, where the outer context matters.
Context LayoutModel::contextInside(const Element& element, const Context& outside) {
    const NodeData& data = element.data();
    switch (element.kind()) {
        case NodeKind::vstack:
            return {Arrangement::column, data.horizontalAlignment, VerticalAlignment::center, Axis::vertical};
        case NodeKind::hstack:
            return {Arrangement::row, HorizontalAlignment::leading, data.verticalAlignment, Axis::horizontal};
        case NodeKind::button:
        case NodeKind::link:
        case NodeKind::contentUnavailable:
            return {Arrangement::row, HorizontalAlignment::center, VerticalAlignment::center, Axis::horizontal};
        case NodeKind::zstack:
            return {Arrangement::layers, data.alignment.horizontal, data.alignment.vertical, std::nullopt};
        case NodeKind::scrollView:
            return {Arrangement::scrolled};
        case NodeKind::navigationStack:
            return {Arrangement::filling};
        case NodeKind::form:
        case NodeKind::section:
            return {Arrangement::rows};
        default:
            break;
    }
    // A view's content stands in the view's place; one that draws a box of its own holds its
    // content in it, still in its parent's stack.
    if (!drawsWidget(element)) return outside;
    // The stack axis is handed on, so a spacer inside a padded group still stretches along the
    // stack that the group stands in.
    return {Arrangement::passThrough, HorizontalAlignment::center, VerticalAlignment::center, outside.stackAxis};
}

void LayoutModel::compute(const Element& root) {
    // Keys are element addresses, so entries of an earlier tree must not survive. Pointers that
    // `layoutOf` returned before are dangling from here on.
    layouts_.clear();
    visit(root, Context{});
}

const ElementLayout* LayoutModel::layoutOf(const Element& element) const {
    auto it = layouts_.find(&element);
    return it == layouts_.end() ? nullptr : &it->second;
}

// Children come first, since the element's own flexibility is made from theirs; the return value
// is what the parent combines in turn. A vertical stack of a text {false, false} and a text field
// {true, false} returns {true, false} when it has no frame.
Flexibility LayoutModel::visit(const Element& element, const Context& context) {
    const Context inside = contextInside(element, context);
    Flexibility children;
    for (const auto& child : element.children()) children = children | visit(*child, inside);
    for (const auto& action : element.actionElements()) children = children | visit(*action, inside);
    // Bar buttons and sheets are laid out where they are shown, apart from the element.
    for (const auto& item : element.toolbarItems()) visit(*item, Context{Arrangement::bar});
    // A sheet starts again from the default context, filling and with no stack axis. Its
    // flexibility is dropped, so it cannot stretch the element that presents it.
    if (const Element* sheet = element.sheetContent()) visit(*sheet, Context{});

    ElementLayout layout;
    layout.own = ownFlexibility(element.kind(), children, context.stackAxis);
    // The layers must be in place before `flexibility()` is called below, as it reads the last of
    // them.
    layout.layers = widgetLayers(element.data(), layout.own);
    layout.stackAxis = context.stackAxis;
    // Uses the outermost layer, not `own`: a rigid text in a frame of infinite maximum width fills
    // a column horizontally through its wrapper.
    layout.placement = placementIn(context, layout.flexibility());
    // Filling vertically while keeping its own width: GTK would measure the width for the
    // height. A frame's wrapper is immune already.
    layout.aligned = drawsWidget(element) && layout.layers.size() == 1 && layout.placement.halign != GTK_ALIGN_FILL &&
                     layout.placement.valign == GTK_ALIGN_FILL;
    layout.textAlignment = textAlignmentFor(layout.layers, context);
    // Made from `own`, since the label sits inside the button's own widget, where the frames
    // around it have no say.
    layout.labelPlacement = {layout.own.horizontal ? GTK_ALIGN_FILL : GTK_ALIGN_CENTER,
                             layout.own.vertical ? GTK_ALIGN_FILL : GTK_ALIGN_CENTER, layout.own.horizontal,
                             layout.own.vertical};
    // Read before the move, which may leave `layout.layers` empty and `back()` invalid.
    const Flexibility result = layout.flexibility();
    layouts_[&element] = std::move(layout);
    return result;
}

}  // namespace vorli::platform::ui::gtk
