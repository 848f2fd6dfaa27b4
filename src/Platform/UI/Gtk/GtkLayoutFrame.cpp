/*
 * Implements a GTK widget that holds one child and imposes a frame's fixed, minimum and maximum
 * sizes on it. Measuring asks the child for its sizes and bends them to the bounds; allocation
 * then gives the child a size of its own within the frame and positions it by the frame's
 * alignment. Both go through the same width helper, so a height is measured for the width that the
 * child really gets. Changing the child or the bounds queues a new resize.
 */
#include "Platform/UI/Gtk/GtkLayoutFrame.h"

#include <algorithm>
#include <cmath>

namespace vorli::platform::ui::gtk {

namespace {

// `parent` must stay first, since GObject casts between the instance and its base by address.
// `bounds` is a pointer because GObject allocates the instance without running C++ constructors;
// init and finalize create and delete it.
struct VorliLayoutFrame {
    GtkWidget parent;
    GtkWidget* child;
    FrameBounds* bounds;
};

struct VorliLayoutFrameClass {
    GtkWidgetClass parent;
};

G_DEFINE_TYPE(VorliLayoutFrame, vorli_layout_frame, GTK_TYPE_WIDGET)

VorliLayoutFrame* frameOf(GtkWidget* widget) {
    return G_TYPE_CHECK_INSTANCE_CAST(widget, vorli_layout_frame_get_type(), VorliLayoutFrame);
}

// A hidden child takes no part: the frame then measures as if empty, yet still keeps the room that
// its bounds ask for.
bool hasLaidOutChild(const VorliLayoutFrame* self) { return self->child && gtk_widget_should_layout(self->child); }

// What a frame makes of the sizes its content asks for along one axis.
void constrain(const std::optional<int>& fixed, const std::optional<int>& lowest, const std::optional<int>& highest,
               int& minimum, int& natural) {
    // A fixed size replaces even the child's minimum, so the child may end up larger than its
    // frame.
    if (fixed) {
        minimum = natural = *fixed;
        return;
    }
    if (lowest) {
        minimum = std::max(minimum, *lowest);
        natural = std::max(natural, *lowest);
    }
    if (highest) {
        // The maximum comes last and so wins over a larger minimum bound. A child asking for 40 to
        // 200 under a maximum of 120 reports 40 to 120; one whose minimum is 200 reports 120 for
        // both and overflows.
        minimum = std::min(minimum, *highest);
        natural = std::min(natural, *highest);
    }
    // GTK requires a natural size no smaller than the minimum.
    natural = std::max(natural, minimum);
}

// The child's width in a frame `width` wide: all of it when the child is flexible, else what the
// child asks for, capped by the frame (never below the child's minimum).
int childWidth(const VorliLayoutFrame* self, int width) {
    int minimum = 0, natural = 0;
    gtk_widget_measure(self->child, GTK_ORIENTATION_HORIZONTAL, -1, &minimum, &natural, nullptr, nullptr);
    // With a minimum of 50 and a natural width of 120 in a frame of 300, a flexible child gets 300
    // and a rigid one 120. In a frame of 30 both get 50, since GTK does not accept an allocation
    // below the minimum.
    if (self->bounds->fillsWidth) return std::max(width, minimum);
    return std::max(minimum, std::min(natural, width));
}

// Measured for the width already chosen, so that wrapped text reports the height of its actual
// lines.
int childHeight(const VorliLayoutFrame* self, int childWidthValue, int height) {
    int minimum = 0, natural = 0;
    gtk_widget_measure(self->child, GTK_ORIENTATION_VERTICAL, childWidthValue, &minimum, &natural, nullptr, nullptr);
    if (self->bounds->fillsHeight) return std::max(height, minimum);
    return std::max(minimum, std::min(natural, height));
}

double fraction(HorizontalAlignment alignment) {
    switch (alignment) {
        case HorizontalAlignment::leading: return 0;
        case HorizontalAlignment::center: return 0.5;
        case HorizontalAlignment::trailing: return 1;
    }
    return 0.5;
}

double fraction(VerticalAlignment alignment) {
    switch (alignment) {
        case VerticalAlignment::top:
        case VerticalAlignment::firstTextBaseline: return 0;
        case VerticalAlignment::center: return 0.5;
        case VerticalAlignment::bottom: return 1;
    }
    return 0.5;
}

// A child larger than its frame starts at the frame's start (and is clipped by what holds it).
int offset(int room, int size, double at) { return room > size ? static_cast<int>(std::floor((room - size) * at)) : 0; }

// Sizes start at 0 and are constrained even without a child, so an empty frame with a fixed width
// of 20 still measures 20.
void measure(GtkWidget* widget, GtkOrientation orientation, int forSize, int* minimum, int* natural, int* minimumBaseline,
             int* naturalBaseline) {
    auto* self = frameOf(widget);
    *minimumBaseline = *naturalBaseline = -1;
    int childMinimum = 0, childNatural = 0;
    const FrameBounds& bounds = *self->bounds;
    if (orientation == GTK_ORIENTATION_HORIZONTAL) {
        // Whatever height the frame is offered, its child is asked for its width alone.
        if (hasLaidOutChild(self)) {
            gtk_widget_measure(self->child, GTK_ORIENTATION_HORIZONTAL, -1, &childMinimum, &childNatural, nullptr, nullptr);
        }
        constrain(bounds.width, bounds.minWidth, bounds.maxWidth, childMinimum, childNatural);
    } else {
        if (hasLaidOutChild(self)) {
            // -1 means that no width is given and has to be passed on as it is; `childWidth` would
            // take it for a very narrow frame and answer with the child's minimum.
            const int width = forSize < 0 ? -1 : childWidth(self, forSize);
            gtk_widget_measure(self->child, GTK_ORIENTATION_VERTICAL, width, &childMinimum, &childNatural, nullptr, nullptr);
        }
        constrain(bounds.height, bounds.minHeight, bounds.maxHeight, childMinimum, childNatural);
    }
    *minimum = childMinimum;
    *natural = childNatural;
}

// Any child that is not constant-size makes the frame height-for-width, even one that prefers
// width-for-height, because `measure` ignores the height when asked for a width.
GtkSizeRequestMode requestMode(GtkWidget* widget) {
    auto* self = frameOf(widget);
    if (!self->child || gtk_widget_get_request_mode(self->child) == GTK_SIZE_REQUEST_CONSTANT_SIZE) {
        return GTK_SIZE_REQUEST_CONSTANT_SIZE;
    }
    return GTK_SIZE_REQUEST_HEIGHT_FOR_WIDTH;
}

void sizeAllocate(GtkWidget* widget, int width, int height, int) {
    auto* self = frameOf(widget);
    if (!hasLaidOutChild(self)) return;
    // Width before height, as the height depends on it.
    const int w = childWidth(self, width);
    const int h = childHeight(self, w, height);
    // A child 120 wide in a frame of 300 starts at 0, 90 or 180 for leading, center or trailing.
    const GtkAllocation area{offset(width, w, fraction(self->bounds->alignment.horizontal)),
                             offset(height, h, fraction(self->bounds->alignment.vertical)), w, h};
    gtk_widget_size_allocate(self->child, &area, -1);
}

// GTK expects a widget to unparent its children before it is finalized. Dispose can run more than
// once; clearing the pointer makes a second run harmless.
void dispose(GObject* object) {
    auto* self = frameOf(GTK_WIDGET(object));
    g_clear_pointer(&self->child, gtk_widget_unparent);
    G_OBJECT_CLASS(vorli_layout_frame_parent_class)->dispose(object);
}

// The bounds live until here rather than ending in dispose, since a disposed widget can still be
// called while references to it remain.
void finalize(GObject* object) {
    delete frameOf(GTK_WIDGET(object))->bounds;
    G_OBJECT_CLASS(vorli_layout_frame_parent_class)->finalize(object);
}

void vorli_layout_frame_class_init(VorliLayoutFrameClass* frameClass) {
    auto* objectClass = G_OBJECT_CLASS(frameClass);
    objectClass->dispose = dispose;
    objectClass->finalize = finalize;
    auto* widgetClass = GTK_WIDGET_CLASS(frameClass);
    widgetClass->measure = measure;
    widgetClass->size_allocate = sizeAllocate;
    widgetClass->get_request_mode = requestMode;
    gtk_widget_class_set_css_name(widgetClass, "vorliframe");
    gtk_widget_class_set_accessible_role(widgetClass, GTK_ACCESSIBLE_ROLE_GENERIC);
}

// Runs for each new instance before `layoutFrameNew` returns, so the other functions can
// dereference `bounds` without a check.
void vorli_layout_frame_init(VorliLayoutFrame* self) {
    self->child = nullptr;
    self->bounds = new FrameBounds;
}

}  // namespace

GtkWidget* layoutFrameNew() { return GTK_WIDGET(g_object_new(vorli_layout_frame_get_type(), nullptr)); }

bool isLayoutFrame(GtkWidget* widget) {
    return widget && G_TYPE_CHECK_INSTANCE_TYPE(widget, vorli_layout_frame_get_type());
}

void layoutFrameSetChild(GtkWidget* frame, GtkWidget* child) {
    auto* self = frameOf(frame);
    // Without this, setting the same child again would unparent it first and could destroy it.
    if (self->child == child) return;
    g_clear_pointer(&self->child, gtk_widget_unparent);
    if (child) {
        self->child = child;
        // The frame takes ownership here, and the new child must not have a parent yet. A null
        // child just leaves the frame empty.
        gtk_widget_set_parent(child, frame);
    }
    gtk_widget_queue_resize(frame);
}

GtkWidget* layoutFrameChild(GtkWidget* frame) { return frameOf(frame)->child; }

void layoutFrameSetBounds(GtkWidget* frame, const FrameBounds& bounds) {
    auto* self = frameOf(frame);
    // Equal bounds queue nothing, so applying an unchanged layout again costs no new layout pass.
    if (*self->bounds == bounds) return;
    *self->bounds = bounds;
    gtk_widget_queue_resize(frame);
}

FrameBounds layoutFrameBounds(GtkWidget* frame) { return *frameOf(frame)->bounds; }

}  // namespace vorli::platform::ui::gtk
