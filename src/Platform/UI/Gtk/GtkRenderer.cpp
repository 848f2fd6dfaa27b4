#include "Platform/UI/Gtk/GtkRenderer.h"

#include <adwaita.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Platform/UI/Accessibility.h"
#include "Platform/UI/Gtk/GtkAccessibility.h"
#include "Platform/UI/Gtk/GtkLayout.h"
#include "Platform/UI/Gtk/GtkLayoutFrame.h"
#include "Platform/UI/Gtk/GtkRecord.h"
#include "Platform/UI/Gtk/GtkStyle.h"
#include "Platform/UI/Gtk/GtkWidgetKinds.h"
#include "Platform/UI/Gtk/GtkWindowSurface.h"

namespace vorli::platform::ui::gtk {

using Record = GtkRenderer::Record;
using Container = GtkRenderer::Container;

Record* recordOf(const Element& element) { return dynamic_cast<Record*>(element.backendObject()); }

namespace {

GtkWidget* owned(GtkWidget* widget) { return GTK_WIDGET(g_object_ref_sink(widget)); }

void flatten(const std::vector<std::shared_ptr<Element>>& children, std::vector<Element*>& out) {
    for (const auto& child : children) {
        if (drawsWidget(*child)) {
            out.push_back(child.get());
        } else {
            flatten(child->children(), out);
        }
    }
}

// The nearest element above that draws a widget (null at the top of the tree or of a sheet).
Element* containerOf(const Element& element) {
    if (element.isSheetContent()) return nullptr;
    Element* container = element.parent();
    while (container && !drawsWidget(*container)) container = container->parent();
    return container;
}

// The visual modifiers of an element and of the views around it that draw no widget, up to
// the nearest ancestor that does.
struct Chain {
    double opacity = 1;
    bool hitTesting = true;
};

void addToChain(Chain& chain, const Element& element) {
    const auto& data = element.data();
    chain.opacity *= data.opacity.value_or(1.0);
    chain.hitTesting = chain.hitTesting && data.allowsHitTesting;
}

Chain chainOf(const Element& element) {
    Chain chain;
    addToChain(chain, element);
    if (element.isSheetContent()) return chain;
    for (const Element* e = element.parent(); e && !drawsWidget(*e); e = e->parent()) addToChain(chain, *e);
    return chain;
}

void place(GtkWidget* widget, const Placement& placement) {
    gtk_widget_set_halign(widget, placement.halign);
    gtk_widget_set_valign(widget, placement.valign);
    gtk_widget_set_hexpand(widget, placement.hexpand);
    gtk_widget_set_vexpand(widget, placement.vexpand);
}

std::optional<int> pixels(const std::optional<double>& value) {
    if (!value || *value == infinity) return std::nullopt;
    return static_cast<int>(*value);
}

FrameBounds boundsOf(const Node::FrameSpec& frame, Flexibility inside) {
    return {pixels(frame.width),  pixels(frame.minWidth),  pixels(frame.maxWidth), pixels(frame.height),
            pixels(frame.minHeight), pixels(frame.maxHeight), frame.alignment,      inside.horizontal,
            inside.vertical};
}

// The widget that draws layer `index` of the record (0: the element's own).
GtkWidget* layerWidget(const Record& record, std::size_t index) {
    return index == 0 ? record.widget : record.frames[index - 1];
}

bool insideControl(const Element& element) {
    for (const Element* e = element.parent(); e; e = e->parent()) {
        if (isControl(e->kind())) return true;
        if (e->isSheetContent()) break;
    }
    return false;
}

// An element that only shows something and that a client lists on its own: it gets a focus
// stop of its own. A control takes the focus itself, and so does a text that the user can select.
bool isReadingStop(Element& element) {
    const auto& data = element.data();
    if (isControl(element.kind()) || insideControl(element)) return false;
    if (data.accessibility.combine) return true;
    switch (element.kind()) {
        case NodeKind::text:
            return !data.textSelection && !accessibilityLabel(element).empty();
        case NodeKind::label:
        case NodeKind::image:
        case NodeKind::progressView:
            return !accessibilityLabel(element).empty();
        case NodeKind::contentUnavailable:
            return true;
        default:
            return false;
    }
}

}  // namespace

void Record::setClasses(GtkWidget* target, const std::set<std::string>& desired) {
    auto& applied = classes[target];
    for (const auto& name : applied) {
        if (!desired.count(name)) gtk_widget_remove_css_class(target, name.c_str());
    }
    for (const auto& name : desired) {
        if (!applied.count(name)) gtk_widget_add_css_class(target, name.c_str());
    }
    applied = desired;
}

// ---- Containers ------------------------------------------------------------------------------

Container::~Container() {
    while (!placed.empty()) detach(placed.back());
}

void Container::detach(Record* record) {
    switch (kind) {
        case ContainerKind::box:
            gtk_box_remove(GTK_BOX(widget), record->outer());
            break;
        case ContainerKind::listBox:
            if (auto it = rows.find(record); it != rows.end()) {
                gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(it->second), nullptr);
                gtk_list_box_remove(GTK_LIST_BOX(widget), it->second);
                rows.erase(it);
            }
            break;
        case ContainerKind::overlay:
            gtk_overlay_remove_overlay(GTK_OVERLAY(widget), record->outer());
            break;
        case ContainerKind::headerBar:
            adw_header_bar_remove(ADW_HEADER_BAR(widget), record->outer());
            break;
    }
    std::erase(placed, record);
    record->placedIn = nullptr;
    if (kind == ContainerKind::listBox) gtk_widget_set_visible(widget, !placed.empty());
}

void Container::append(Record* record) {
    switch (kind) {
        case ContainerKind::box:
            gtk_box_append(GTK_BOX(widget), record->outer());
            break;
        case ContainerKind::listBox: {
            GtkWidget* row = gtk_list_box_row_new();
            gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
            gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
            // What the row holds takes the focus; the row would only be a stop that says nothing.
            gtk_widget_set_focusable(row, FALSE);
            gtk_widget_add_css_class(row, "vorli-row");
            gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), record->outer());
            gtk_list_box_append(GTK_LIST_BOX(widget), row);
            rows[record] = row;
            gtk_widget_set_visible(widget, TRUE);
            break;
        }
        case ContainerKind::overlay:
            gtk_overlay_add_overlay(GTK_OVERLAY(widget), record->outer());
            gtk_overlay_set_measure_overlay(GTK_OVERLAY(widget), record->outer(), TRUE);
            break;
        case ContainerKind::headerBar:
            adw_header_bar_pack_end(ADW_HEADER_BAR(widget), record->outer());
            break;
    }
    placed.push_back(record);
    record->placedIn = this;
}

// Boxes move children in place; the other containers only append, so everything after the
// first difference is taken out and put back in order (the widgets themselves stay the same).
void Container::place(const std::vector<Record*>& desired) {
    if (kind == ContainerKind::box) {
        for (Record* record : std::vector<Record*>(placed)) {
            if (std::find(desired.begin(), desired.end(), record) == desired.end()) detach(record);
        }
        GtkWidget* previous = nullptr;
        for (Record* record : desired) {
            if (record->placedIn != this) {
                if (record->placedIn) record->placedIn->detach(record);
                gtk_box_insert_child_after(GTK_BOX(widget), record->outer(), previous);
                record->placedIn = this;
            } else {
                gtk_box_reorder_child_after(GTK_BOX(widget), record->outer(), previous);
            }
            previous = record->outer();
        }
        placed = desired;
        return;
    }
    std::size_t same = 0;
    while (same < placed.size() && same < desired.size() && placed[same] == desired[same]) ++same;
    while (placed.size() > same) detach(placed.back());
    for (std::size_t i = same; i < desired.size(); ++i) {
        if (desired[i]->placedIn) desired[i]->placedIn->detach(desired[i]);
        append(desired[i]);
    }
}

// ---- Records ---------------------------------------------------------------------------------

namespace {

// Takes the record's outermost widget out of whatever shows it (its container, or the window
// of the sheet it is the content of).
void takeOut(Record& record) {
    if (record.placedIn) record.placedIn->detach(&record);
    if (record.sheetWindow) {
        if (record.sheetBox) {
            gtk_box_remove(GTK_BOX(record.sheetBox), record.outer());
        } else {
            adw_window_set_content(ADW_WINDOW(record.sheetWindow), nullptr);
        }
    }
}

void putBackInSheet(Record& record) {
    if (!record.sheetWindow) return;
    if (record.sheetBox) {
        gtk_box_append(GTK_BOX(record.sheetBox), record.outer());
    } else {
        adw_window_set_content(ADW_WINDOW(record.sheetWindow), record.outer());
    }
}

void dropFrames(Record& record) {
    for (auto it = record.frames.rbegin(); it != record.frames.rend(); ++it) {
        record.classes.erase(*it);
        layoutFrameSetChild(*it, nullptr);
        g_object_unref(*it);
    }
    record.frames.clear();
}

// Gives the record the wrappers its layout asks for. True when its outermost widget changed, so
// that it must be placed again.
bool ensureFrames(Record& record, const ElementLayout& layout) {
    // The pass-through wrapper also serves as a reading stop.
    const bool passThrough = layout.aligned || record.readingStop;
    const std::size_t wanted = layout.layers.size() - 1 + (passThrough ? 1 : 0);
    if (record.frames.size() == wanted && record.aligned == passThrough) return false;
    takeOut(record);
    dropFrames(record);
    GtkWidget* inner = record.widget;
    for (std::size_t i = 0; i < wanted; ++i) {
        GtkWidget* frame = owned(layoutFrameNew());
        layoutFrameSetChild(frame, inner);
        record.frames.push_back(frame);
        inner = frame;
    }
    record.aligned = passThrough;
    putBackInSheet(record);
    return true;
}

}  // namespace

Record::~Record() {
    takeOut(*this);
    children.reset();
    header.reset();
    if (buffer) g_signal_handlers_disconnect_by_data(buffer, this);
    if (editable) g_signal_handlers_disconnect_by_data(editable, this);
    if (widget) g_signal_handlers_disconnect_by_data(widget, this);
    if (sheetWindow) {
        // The user goes back to the window the sheet was over, with its focus where it was: a
        // window manager would hand it the input, but none may run to do so.
        GtkWindow* under = gtk_window_get_transient_for(GTK_WINDOW(sheetWindow));
        const bool active = gtk_window_is_active(GTK_WINDOW(sheetWindow));
        // Closed from the keyboard, the focus shows where it is back in that window.
        const bool focusVisible = gtk_window_get_focus_visible(GTK_WINDOW(sheetWindow));
        gtk_window_destroy(GTK_WINDOW(sheetWindow));
        g_object_unref(sheetWindow);
        // Not when the sheet goes with the window it was over, which is already hidden then.
        if (under && active && gtk_widget_get_mapped(GTK_WIDGET(under))) {
            gtk_window_present(under);
            if (focusVisible) gtk_window_set_focus_visible(under, TRUE);
        }
    }
    dropFrames(*this);
    if (widget) g_object_unref(widget);
}

// ---- The renderer ----------------------------------------------------------------------------

struct GtkRenderer::Layout {
    LayoutModel model;
};

GtkRenderer::GtkRenderer(ViewRoot& root, GtkWindow* window)
    : root_(root), rootBox_(owned(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0))),
      rootContainer_(std::make_unique<Container>(ContainerKind::box, rootBox_)),
      layout_(std::make_unique<Layout>()), window_(window) {
    adw_init();
    StyleSheet::shared().installOn(gdk_display_get_default());
    gtk_widget_set_hexpand(rootBox_, TRUE);
    gtk_widget_set_vexpand(rootBox_, TRUE);
    root_.setObserver(this);
    if (root_.rootElement()) {
        didCommit({root_.rootElement()});
    } else {
        root_.mount();
    }
}

namespace {

void clearBackends(Element& element) {
    for (const auto* list : {&element.children(), &element.actionElements(), &element.toolbarItems()}) {
        for (const auto& child : *list) clearBackends(*child);
    }
    if (auto* sheet = element.sheetContent()) clearBackends(*sheet);
    if (recordOf(element)) element.backend().reset();
}

}  // namespace

GtkRenderer::~GtkRenderer() {
    root_.setObserver(nullptr);
    if (auto* element = root_.rootElement()) clearBackends(*element);
    rootContainer_.reset();
    g_object_unref(rootBox_);
}

GtkWidget* GtkRenderer::widgetFor(const Element& element) {
    auto* record = recordOf(element);
    return record ? record->widget : nullptr;
}

GtkWidget* GtkRenderer::placedWidgetFor(const Element& element) {
    auto* record = recordOf(element);
    return record ? record->outer() : nullptr;
}

GtkWindow* GtkRenderer::sheetWindowFor(const Element& sheetContent) {
    auto* record = recordOf(sheetContent);
    return record && record->sheetWindow ? GTK_WINDOW(record->sheetWindow) : nullptr;
}

namespace {

// The keyboard can reach the widget: it is shown and nothing above it keeps the focus out.
bool reachable(GtkWidget* widget, GtkWidget* top) {
    for (GtkWidget* w = widget; w; w = gtk_widget_get_parent(w)) {
        if (!gtk_widget_get_visible(w) || !gtk_widget_get_can_focus(w)) return false;
        if (w == top) return true;
    }
    return false;
}

// Still in the window, reachable or not.
bool onScreen(GtkWidget* widget, GtkWindow* window) { return gtk_widget_get_root(widget) == GTK_ROOT(window); }

// The focus goes back as the user left it: into a field without selecting its text (a key typed
// next would replace it), into a native widget (a web view) as itself, so that what it shows
// inside keeps its own focus.
void giveFocusBack(GtkWidget* widget) {
    if (GTK_IS_TEXT(widget)) {
        gtk_text_grab_focus_without_selecting(GTK_TEXT(widget));
    } else {
        gtk_widget_grab_focus(widget);
    }
}

}  // namespace

void GtkRenderer::didCommit(const std::vector<Element*>& rebuilt) {
    // Seen before anything changes: GTK moves the focus itself when what holds it is hidden or
    // taken out, and only a move made between redraws is the user's.
    bool focusMovedByUser = false;
    if (window_ && coveredFocus_.get()) {
        GtkWidget* focus = gtk_window_get_focus(window_);
        focusMovedByUser = focus && focus != placedFocus_.get() && reachable(focus, GTK_WIDGET(window_));
    }
    // Only the clock redraws a timeline by itself.
    tickCommit_ = !rebuilt.empty() &&
                  std::all_of(rebuilt.begin(), rebuilt.end(), [](Element* e) { return e->kind() == NodeKind::timeline; });
    // The layout first: the widgets made and updated below follow it.
    if (Element* root = root_.rootElement()) layout_->model.compute(*root);
    for (Element* element : rebuilt) {
        if (!element->isMounted()) continue;
        sync(*element);
        if (element->isSheetContent()) {
            // Its window is its place.
        } else if (Element* container = containerOf(*element)) {
            placeChildren(*container);
        } else {
            placeRootChildren();
        }
        if (Element* host = navigationHostOf(*element)) refreshNavigation(*host);
    }
    arrangeAll();
    if (windowHeader_) gtk_widget_set_visible(windowHeader_, !showsNavigationBar());
    tickCommit_ = false;
    // Also before the window holds them, on the first commit.
    nameToolkitParts(rootBox_);
    if (windowHeader_) nameToolkitParts(windowHeader_);
    if (window_) nameToolkitParts(GTK_WIDGET(window_));
    keepFocusWithUser(focusMovedByUser);
}

void WeakWidget::reset(GtkWidget* widget) {
    if (widget == widget_) return;
    if (widget_) g_object_remove_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
    widget_ = widget;
    if (widget_) g_object_add_weak_pointer(G_OBJECT(widget_), reinterpret_cast<gpointer*>(&widget_));
}

// When the screen changes under the user (what held the focus went, or a new screen came on
// top), the focus moves into what is now shown, so that a screen reader says where the user is;
// GTK alone would move it to the top of the window, or leave it nowhere. A widget that a layer
// covered for a while (the layer came over it and took the focus meanwhile) keeps the user's
// place: once it can be reached again, the focus goes back to it, unless a screen of its own has
// come since or the user has moved the focus on from where the renderer put it (to something that
// is still there). A widget that only went transparent, with nothing over it, is a change of
// screen: the focus goes on and stays where it went. A layer that only adds to what the user is on
// (a badge that lets input through to it) takes the focus only when the focus has nowhere left to
// be.
void GtkRenderer::keepFocusWithUser(bool focusMovedByUser) {
    GtkWidget* into = focusInto_.get();
    focusInto_.reset();
    const bool screenCame = std::exchange(screenCame_, false);
    if (!window_ || !gtk_widget_get_mapped(GTK_WIDGET(window_))) return;
    GtkWidget* top = GTK_WIDGET(window_);
    GtkWidget* focus = gtk_window_get_focus(window_);
    const bool lost = focus == nullptr || !reachable(focus, top);
    if (GtkWidget* covered = coveredFocus_.get()) {
        if (screenCame || !onScreen(covered, window_)) {
            coveredFocus_.reset();
        } else if (reachable(covered, top)) {
            coveredFocus_.reset();
            if (!focusMovedByUser || lost) {
                placedFocus_.reset();
                if (covered != focus) giveFocusBack(covered);
                return;
            }
        }
    }
    if (!coveredFocus_.get()) placedFocus_.reset();
    // The layer on top came over the widget with the focus, which the user comes back to.
    GtkWidget* layers = into ? gtk_widget_get_parent(into) : nullptr;
    if (lost && focus && layers && onScreen(focus, window_) && gtk_widget_is_ancestor(focus, layers) &&
        !gtk_widget_is_ancestor(focus, into)) {
        coveredFocus_.reset(focus);
    }
    const bool intoLayer =
        into && reachable(into, top) && (lost || (screenCame && !gtk_widget_is_ancestor(focus, into)));
    if (!(intoLayer && gtk_widget_child_focus(into, GTK_DIR_TAB_FORWARD)) && lost) {
        gtk_widget_child_focus(rootBox_, GTK_DIR_TAB_FORWARD);
    }
    // Where the renderer put the focus while the user's place is covered: the user has not moved
    // it as long as it is there.
    if (coveredFocus_.get() && lost) placedFocus_.reset(gtk_window_get_focus(window_));
}

bool GtkRenderer::showsNavigationBar() const {
    std::function<bool(const Element&)> visit = [&](const Element& e) {
        if (e.effectiveOpacity() <= 0) return false;
        if (e.kind() == NodeKind::navigationStack) return true;
        for (const auto& child : e.children()) {
            if (visit(*child)) return true;
        }
        return false;
    };
    return root_.rootElement() && visit(*root_.rootElement());
}

GtkRenderer::Record& GtkRenderer::ensureRecord(Element& element) {
    if (auto* record = recordOf(element)) return *record;
    auto record = std::make_unique<Record>(element);
    record->widget = owned(widgetKind(element.kind()).make(*record));
    Record& result = *record;
    element.backend() = std::move(record);
    return result;
}

void GtkRenderer::sync(Element& element) {
    const bool real = drawsWidget(element);
    if (real) apply(ensureRecord(element));
    for (const auto& child : element.children()) sync(*child);
    for (const auto& child : element.actionElements()) sync(*child);
    for (const auto& child : element.toolbarItems()) sync(*child);
    if (Element* sheet = element.sheetContent()) {
        sync(*sheet);
        presentSheet(element, *sheet);
        nameSheet(*sheet);
        if (GtkWindow* window = sheetWindowFor(*sheet)) nameToolkitParts(GTK_WIDGET(window));
    }
    if (real) {
        placeChildren(element);
        if (recordOf(element)->header) refreshNavigation(element);
    }
}

void GtkRenderer::apply(Record& record) {
    Element& element = *record.element;
    std::set<std::string> ownClasses;
    record.updating = true;
    widgetKind(element.kind()).update(record, ownClasses);
    record.updating = false;
    // What is drawn fully transparent is neither reached by the keyboard nor read.
    const Chain chain = chainOf(element);
    const bool shown = chain.opacity > 0;
    // What a control is made of is read as the control's name.
    const bool hidden = element.combiningAncestor() != nullptr || element.data().accessibility.hidden || !shown ||
                        insideControl(element);
    record.readingStop = !hidden && isReadingStop(element);

    if (const ElementLayout* layout = layout_->model.layoutOf(element)) {
        ensureFrames(record, *layout);
        // Each layer's paddings, margins and backgrounds go on the widget that draws the layer.
        for (std::size_t i = 0; i < layout->layers.size(); ++i) {
            const WidgetLayer& layer = layout->layers[i];
            GtkWidget* widget = layerWidget(record, i);
            std::set<std::string> classes = i == 0 ? ownClasses : std::set<std::string>{};
            for (const auto& background : layer.backgrounds) {
                classes.insert(StyleSheet::shared().backgroundClass(background.color));
                if (auto corner = StyleSheet::shared().cornerClass(background.shape, background.cornerRadius);
                    !corner.empty()) {
                    classes.insert(corner);
                }
            }
            const auto& p = layer.padding;
            if (p != std::array<double, 4>{}) classes.insert(StyleSheet::shared().paddingClass(p[0], p[1], p[2], p[3]));
            gtk_widget_set_margin_top(widget, static_cast<int>(layer.margin[0]));
            gtk_widget_set_margin_bottom(widget, static_cast<int>(layer.margin[1]));
            gtk_widget_set_margin_start(widget, static_cast<int>(layer.margin[2]));
            gtk_widget_set_margin_end(widget, static_cast<int>(layer.margin[3]));
            record.setClasses(widget, classes);
        }
    } else {
        record.setClasses(record.widget, ownClasses);
    }

    // Opacity draws the element with all its layers; touches stop at the outermost one as well
    // as at its own widget, whichever GTK asks.
    GtkWidget* outer = record.outer();
    gtk_widget_set_opacity(outer, chain.opacity);
    if (outer != record.widget) gtk_widget_set_opacity(record.widget, 1);
    const bool control = isControl(element.kind());
    const bool disabled = control && !element.isEnabled();
    for (GtkWidget* widget : {record.widget, outer}) {
        gtk_widget_set_can_target(widget, chain.hitTesting && shown && !disabled);
    }
    if (gtk_widget_get_can_focus(outer) != shown) gtk_widget_set_can_focus(outer, shown);
    // A disabled control stays in the focus chain, so that it is still reached and read and
    // that the focus it holds while it works stays where the user is: it ignores input instead
    // of being made insensitive.
    if (control) showDisabled(record, disabled);

    // The wrappers are as hidden as the element; a reading stop's outermost one speaks for it.
    for (GtkWidget* frame : record.frames) {
        hideFromClient(frame, hidden);
        const bool stop = record.readingStop && frame == record.frames.back();
        setReadingStop(frame, stop);
        if (!stop) nameWithNothing(frame);
    }
    // A change the clock makes (a countdown) is not spoken while the user stays on it; a change
    // of whether it can be used is.
    const bool keepsFocusedName = tickCommit_ && record.shownDisabled == disabled;
    record.shownDisabled = disabled;
    applyAccessibility(record.accessible(), element, {hidden, disabled, keepsFocusedName});
    if (record.readingStop && element.kind() != NodeKind::contentUnavailable) hideFromClient(record.widget);
}

// Every widget where the layout puts it: the outermost in its container, each one inside its
// wrapper, the parts inside it by its kind.
void GtkRenderer::arrangeAll() {
    std::set<Element*> toPlace;
    bool rootToPlace = false;
    std::function<void(Element&)> visit = [&](Element& element) {
        if (Record* record = recordOf(element)) {
            if (const ElementLayout* layout = layout_->model.layoutOf(element)) {
                if (ensureFrames(*record, *layout)) {
                    apply(*record);
                    if (element.isSheetContent()) {
                        // Put back in its window already.
                    } else if (Element* container = containerOf(element)) {
                        toPlace.insert(container);
                    } else {
                        rootToPlace = true;
                    }
                }
                arrange(*record, *layout);
            }
        }
        for (const auto* list : {&element.children(), &element.actionElements(), &element.toolbarItems()}) {
            for (const auto& child : *list) visit(*child);
        }
        if (Element* sheet = element.sheetContent()) visit(*sheet);
    };
    if (Element* root = root_.rootElement()) visit(*root);
    for (Element* container : toPlace) placeChildren(*container);
    if (rootToPlace) placeRootChildren();
}

void GtkRenderer::arrange(Record& record, const ElementLayout& layout) {
    place(record.outer(), layout.placement);
    for (std::size_t i = 0; i < record.frames.size(); ++i) {
        GtkWidget* frame = record.frames[i];
        // Frame i draws layer i + 1, or is the pass-through wrapper around them all.
        if (i + 1 < layout.layers.size()) {
            layoutFrameSetBounds(frame, boundsOf(*layout.layers[i + 1].frame, layout.layers[i].flexibility));
        } else {
            layoutFrameSetBounds(frame, FrameBounds{.fillsWidth = true, .fillsHeight = true});
        }
    }
    // Inside a wrapper, a widget fills it; the wrapper places it.
    for (std::size_t i = 0; i < record.frames.size(); ++i) {
        GtkWidget* inner = layerWidget(record, i);
        const Flexibility flexibility = layout.layers[std::min(i, layout.layers.size() - 1)].flexibility;
        place(inner, {GTK_ALIGN_FILL, GTK_ALIGN_FILL, flexibility.horizontal, flexibility.vertical});
    }
    if (auto arrangeParts = widgetKind(record.element->kind()).arrange) arrangeParts(record, layout);
}

void GtkRenderer::placeChildren(Element& element) {
    Record* record = recordOf(element);
    if (!record || !record->children) return;
    std::vector<Element*> elements;
    flatten(element.kind() == NodeKind::contentUnavailable ? element.actionElements() : element.children(), elements);
    std::vector<Record*> records;
    for (Element* child : elements) {
        if (auto* childRecord = recordOf(*child)) records.push_back(childRecord);
    }
    const std::vector<Record*> before = record->children->placed;
    record->children->place(records);
    if (record->children->kind != ContainerKind::overlay) return;
    const auto isNew = [&](Record* layer) { return std::find(before.begin(), before.end(), layer) == before.end(); };
    // A layer that comes on top of the others is where the user now is.
    if (!records.empty() && isNew(records.back())) focusInto_.reset(records.back()->outer());
    for (Record* layer : records) {
        if (isNew(layer) && gtk_widget_get_can_target(layer->outer())) screenCame_ = true;
    }
}

void GtkRenderer::placeRootChildren() {
    Element* root = root_.rootElement();
    if (!root) return;
    std::vector<Element*> elements;
    if (drawsWidget(*root)) {
        elements.push_back(root);
    } else {
        flatten(root->children(), elements);
    }
    std::vector<Record*> records;
    for (Element* element : elements) {
        if (auto* record = recordOf(*element)) records.push_back(record);
    }
    rootContainer_->place(records);
}

Element* GtkRenderer::navigationHostOf(Element& element) const {
    for (Element* e = &element; e; e = e->parent()) {
        if (auto* record = recordOf(*e); record && record->header) return e;
        if (e->isSheetContent()) break;
    }
    return nullptr;
}

// The title and toolbar buttons of a navigation stack (or of a sheet without one) are those set
// anywhere inside it, short of a nested stack or sheet.
void GtkRenderer::refreshNavigation(Element& host) {
    Record* record = recordOf(host);
    if (!record || !record->header) return;
    std::optional<std::string> title;
    std::vector<Record*> toolbar;
    std::function<void(Element&)> visit = [&](Element& e) {
        if (&e != &host && (e.kind() == NodeKind::navigationStack || e.isSheetContent())) return;
        if (!title && e.data().navigationTitle) title = e.data().navigationTitle;
        for (const auto& item : e.toolbarItems()) {
            if (auto* itemRecord = recordOf(*item)) toolbar.push_back(itemRecord);
        }
        for (const auto& child : e.children()) visit(*child);
    };
    visit(host);
    if (record->title) adw_window_title_set_title(ADW_WINDOW_TITLE(record->title), title.value_or("").c_str());
    record->header->place(toolbar);
}

namespace {

struct SheetOwner {
    std::weak_ptr<Element> owner;
};

gboolean onSheetCloseRequest(GtkWindow*, gpointer data) {
    auto owner = static_cast<SheetOwner*>(data)->owner.lock();
    if (owner && owner->isMounted() && owner->data().sheet) owner->data().sheet->isPresented.set(false);
    // The window goes when the sheet's content leaves the tree, on the redraw that follows.
    return TRUE;
}

void deleteSheetOwner(gpointer data, GClosure*) { delete static_cast<SheetOwner*>(data); }

}  // namespace

void GtkRenderer::presentSheet(Element& owner, Element& content) {
    Record* record = recordOf(content);
    if (!record || record->sheetWindow) return;
    GtkWidget* window = owned(adw_window_new());
    releaseSurfaceWithWindow(*GTK_WINDOW(window));
    announceAccessibleRootPromptly(*GTK_WINDOW(window));
    closeOnEscape(*GTK_WINDOW(window));
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    if (window_) gtk_window_set_transient_for(GTK_WINDOW(window), window_);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 640);
    if (content.kind() != NodeKind::navigationStack) {
        // Without a navigation stack of its own a sheet still gets a bar for its title,
        // its toolbar buttons and the window's close button.
        record->sheetBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* bar = adw_header_bar_new();
        record->title = adw_window_title_new("", nullptr);
        adw_header_bar_set_title_widget(ADW_HEADER_BAR(bar), record->title);
        gtk_box_append(GTK_BOX(record->sheetBox), bar);
        record->header = std::make_unique<Container>(ContainerKind::headerBar, bar);
        adw_window_set_content(ADW_WINDOW(window), record->sheetBox);
    }
    record->sheetWindow = window;
    nameSheet(content);
    putBackInSheet(*record);
    if (record->sheetBox) refreshNavigation(content);
    g_signal_connect_data(window, "close-request", G_CALLBACK(onSheetCloseRequest),
                          new SheetOwner{owner.weak_from_this()}, deleteSheetOwner, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(window));
}

// A sheet's window is named by the sheet's title: its navigation title, else the first thing it
// shows, which is what it calls itself.
void GtkRenderer::nameSheet(Element& content) {
    GtkWindow* window = sheetWindowFor(content);
    if (!window) return;
    std::optional<std::string> title;
    std::function<void(Element&)> visit = [&](Element& e) {
        if (title) return;
        if (e.data().navigationTitle) title = e.data().navigationTitle;
        for (const auto& child : e.children()) visit(*child);
    };
    visit(content);
    if (!title) {
        for (const auto& entry : accessibilityElements(content)) {
            if (!entry.label.empty()) {
                title = entry.label;
                break;
            }
        }
    }
    if (g_strcmp0(gtk_window_get_title(window), title.value_or("").c_str()) != 0) {
        gtk_window_set_title(window, title.value_or("").c_str());
    }
}

GtkWidget* GtkRenderer::makeWindowHeader() {
    // The screens that bring no bar of their own show the window's title in this one.
    GtkWidget* bar = adw_header_bar_new();
    nameToolkitParts(bar);
    setWindowHeader(bar);
    return bar;
}
// ---- The app's window ----------------------------------------------------------------------

namespace {

struct WindowHost {
    std::unique_ptr<ViewRoot> root;
    std::unique_ptr<GtkRenderer> renderer;
};

void updateScenePhase(GtkWindow* window, WindowHost* host) {
    if (!host->root) return;
    if (!gtk_widget_get_visible(GTK_WIDGET(window))) {
        host->root->setScenePhase(ScenePhase::background);
    } else if (gtk_window_is_active(window)) {
        host->root->setScenePhase(ScenePhase::active);
    } else {
        host->root->setScenePhase(ScenePhase::inactive);
    }
}

void onWindowStateChanged(GObject* window, GParamSpec*, gpointer data) {
    updateScenePhase(GTK_WINDOW(window), static_cast<WindowHost*>(data));
}

void onWindowDestroy(GtkWidget* window, gpointer data) {
    auto* host = static_cast<WindowHost*>(data);
    g_signal_handlers_disconnect_by_data(window, host);
    // The renderer goes first (every widget leaves its container), then the tree (task hooks
    // cancelled, native widgets dismantled); the renderer must not outlive the tree it draws.
    host->renderer.reset();
    host->root.reset();
    delete host;
}

}  // namespace

GtkWindow* showInWindow(GtkApplication* application, Node root, const char* title) {
    adw_init();
    GtkWidget* window = adw_application_window_new(application);
    releaseSurfaceWithWindow(*GTK_WINDOW(window));
    announceAccessibleRootPromptly(*GTK_WINDOW(window));
    gtk_window_set_title(GTK_WINDOW(window), title);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 800);

    auto* host = new WindowHost;
    host->root = std::make_unique<ViewRoot>(std::move(root));
    host->root->setOpenURLAction([window](const url::Url& url) {
        gtk_show_uri(GTK_WINDOW(window), url.string().c_str(), GDK_CURRENT_TIME);
    });
    host->renderer = std::make_unique<GtkRenderer>(*host->root, GTK_WINDOW(window));
    // A bar of the window's own, for the screens that have no navigation stack to carry one.
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_append(GTK_BOX(content), host->renderer->makeWindowHeader());
    gtk_box_append(GTK_BOX(content), host->renderer->rootWidget());
    adw_application_window_set_content(ADW_APPLICATION_WINDOW(window), content);

    g_signal_connect(window, "notify::is-active", G_CALLBACK(onWindowStateChanged), host);
    g_signal_connect(window, "notify::visible", G_CALLBACK(onWindowStateChanged), host);
    g_signal_connect(window, "destroy", G_CALLBACK(onWindowDestroy), host);
    gtk_window_present(GTK_WINDOW(window));
    return GTK_WINDOW(window);
}

}  // namespace vorli::platform::ui::gtk
