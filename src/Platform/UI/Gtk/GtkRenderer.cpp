#include "Platform/UI/Gtk/GtkRenderer.h"

#include <adwaita.h>

#include <algorithm>
#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Platform/UI/Accessibility.h"
#include "Platform/UI/Gtk/GtkAccessibility.h"
#include "Platform/UI/Gtk/GtkStyle.h"

namespace vorli::platform::ui::gtk {

namespace {

enum class ContainerKind { box, listBox, overlay, headerBar };

// Views, for-each groups, timelines and empty nodes draw nothing themselves; their content
// stands in their parent's place. One that carries layout or accessibility of its own draws a
// box, and a sheet's content always has a widget (the window's content).
bool isTransparent(const Element& element) {
    if (element.isSheetContent()) return false;
    switch (element.kind()) {
        case NodeKind::empty:
        case NodeKind::group:
        case NodeKind::component:
        case NodeKind::timeline:
            break;
        default:
            return false;
    }
    return element.data().layout.empty() && element.data().accessibility == AccessibilitySpec{};
}

void flatten(const std::vector<std::shared_ptr<Element>>& children, std::vector<Element*>& out) {
    for (const auto& child : children) {
        if (isTransparent(*child)) {
            flatten(child->children(), out);
        } else {
            out.push_back(child.get());
        }
    }
}

// Views that take all the room they are offered.
bool isGreedy(NodeKind kind) {
    switch (kind) {
        case NodeKind::navigationStack:
        case NodeKind::form:
        case NodeKind::scrollView:
        case NodeKind::nativeHost:
        case NodeKind::contentUnavailable:
            return true;
        default:
            return false;
    }
}

GtkAlign horizontalAlign(HorizontalAlignment alignment) {
    switch (alignment) {
        case HorizontalAlignment::leading: return GTK_ALIGN_START;
        case HorizontalAlignment::center: return GTK_ALIGN_CENTER;
        case HorizontalAlignment::trailing: return GTK_ALIGN_END;
    }
    return GTK_ALIGN_CENTER;
}

GtkAlign verticalAlign(VerticalAlignment alignment) {
    switch (alignment) {
        case VerticalAlignment::top: return GTK_ALIGN_START;
        case VerticalAlignment::center: return GTK_ALIGN_CENTER;
        case VerticalAlignment::bottom: return GTK_ALIGN_END;
        case VerticalAlignment::firstTextBaseline: return GTK_ALIGN_BASELINE;
    }
    return GTK_ALIGN_CENTER;
}

float xalignOf(HorizontalAlignment alignment) {
    switch (alignment) {
        case HorizontalAlignment::leading: return 0;
        case HorizontalAlignment::center: return 0.5f;
        case HorizontalAlignment::trailing: return 1;
    }
    return 0;
}

// The platform's default spacing of stacks.
constexpr double kDefaultSpacing = 8;
// Roughly one line of body text, for text fields that grow by lines.
constexpr int kLineHeight = 22;

GtkWidget* owned(GtkWidget* widget) { return GTK_WIDGET(g_object_ref_sink(widget)); }

std::string escapeMarkup(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    std::string result(escaped);
    g_free(escaped);
    return result;
}

void setLabelText(GtkWidget* label, const std::string& text) {
    if (text != gtk_label_get_text(GTK_LABEL(label))) gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

// The visual modifiers of an element and of the views around it that draw no widget, up to
// the nearest ancestor that does.
struct Chain {
    double opacity = 1;
    bool hitTesting = true;
    bool disabled = false;
};

void addToChain(Chain& chain, const Element& element) {
    const auto& data = element.data();
    chain.opacity *= data.opacity.value_or(1.0);
    chain.hitTesting = chain.hitTesting && data.allowsHitTesting;
    chain.disabled = chain.disabled || data.disabled;
}

Chain chainOf(const Element& element) {
    Chain chain;
    addToChain(chain, element);
    if (element.isSheetContent()) return chain;
    for (const Element* e = element.parent(); e && isTransparent(*e); e = e->parent()) addToChain(chain, *e);
    return chain;
}

std::set<std::string> textClasses(const Element& element) {
    std::set<std::string> classes;
    const Font font = element.effectiveFont();
    if (font.style) classes.insert(textStyleClass(*font.style));
    if (font.weight) {
        if (const char* weight = fontWeightClass(*font.weight)) classes.insert(weight);
    }
    if (font.monospaced) classes.insert(monospacedClass());
    if (font.monospacedDigits) classes.insert(monospacedDigitsClass());
    if (auto color = element.effectiveForeground()) classes.insert(StyleSheet::shared().foregroundClass(*color));
    return classes;
}

}  // namespace

struct GtkRenderer::Container {
    ContainerKind kind;
    GtkWidget* widget;  // part of its owner's widget tree
    std::vector<Record*> placed;
    std::map<Record*, GtkWidget*> rows;

    Container(ContainerKind kind, GtkWidget* widget) : kind(kind), widget(widget) {}
    ~Container();
    void detach(Record* record);
    void append(Record* record);
    void place(const std::vector<Record*>& desired);
};

struct GtkRenderer::Record final : Element::BackendObject {
    explicit Record(Element& element) : element(&element) {}
    ~Record() override;

    Element* element;
    GtkWidget* widget = nullptr;  // owned reference
    // Parts: a label's text and icon, a field's editable, a progress view's spinner, the
    // placeholder of a growing field, a navigation stack's title.
    GtkWidget* text = nullptr;
    GtkWidget* icon = nullptr;
    GtkWidget* editable = nullptr;
    GtkTextBuffer* buffer = nullptr;
    GtkWidget* placeholder = nullptr;
    GtkWidget* spinner = nullptr;
    GtkWidget* title = nullptr;
    std::unique_ptr<Container> children;
    std::unique_ptr<Container> header;
    Container* placedIn = nullptr;
    std::map<GtkWidget*, std::set<std::string>> classes;
    bool updating = false;
    GtkWidget* sheetWindow = nullptr;
    GtkWidget* sheetBox = nullptr;

    void setClasses(GtkWidget* target, const std::set<std::string>& desired) {
        auto& applied = classes[target];
        for (const auto& name : applied) {
            if (!desired.count(name)) gtk_widget_remove_css_class(target, name.c_str());
        }
        for (const auto& name : desired) {
            if (!applied.count(name)) gtk_widget_add_css_class(target, name.c_str());
        }
        applied = desired;
    }
};

namespace {

using Record = GtkRenderer::Record;

Record* recordOf(const Element& element) { return dynamic_cast<Record*>(element.backendObject()); }

void onClicked(GtkButton*, gpointer data) {
    auto* record = static_cast<Record*>(data);
    Element* element = record->element;
    if (element->isMounted() && element->isEnabled()) element->activate();
}

void onEditableChanged(GtkEditable* editable, gpointer data) {
    auto* record = static_cast<Record*>(data);
    if (record->updating || !record->element->isMounted()) return;
    record->element->setText(gtk_editable_get_text(editable));
}

void showPlaceholder(Record& record) {
    if (!record.placeholder || !record.buffer) return;
    gtk_widget_set_visible(record.placeholder, gtk_text_buffer_get_char_count(record.buffer) == 0);
}

std::string bufferText(GtkTextBuffer* buffer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string result(text);
    g_free(text);
    return result;
}

void onBufferChanged(GtkTextBuffer* buffer, gpointer data) {
    auto* record = static_cast<Record*>(data);
    showPlaceholder(*record);
    if (record->updating || !record->element->isMounted()) return;
    record->element->setText(bufferText(buffer));
}

void onToggled(GtkCheckButton* check, gpointer data) {
    auto* record = static_cast<Record*>(data);
    if (record->updating || !record->element->isMounted()) return;
    record->element->setOn(gtk_check_button_get_active(check));
}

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

GtkWidget* makeWidget(Record& record) {
    Element& element = *record.element;
    const NodeData& data = element.data();
    switch (element.kind()) {
        case NodeKind::navigationStack: {
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            GtkWidget* bar = adw_header_bar_new();
            record.title = adw_window_title_new("", nullptr);
            adw_header_bar_set_title_widget(ADW_HEADER_BAR(bar), record.title);
            gtk_box_append(GTK_BOX(box), bar);
            GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            gtk_widget_set_vexpand(content, TRUE);
            gtk_box_append(GTK_BOX(box), content);
            record.header = std::make_unique<GtkRenderer::Container>(ContainerKind::headerBar, bar);
            record.children = std::make_unique<GtkRenderer::Container>(ContainerKind::box, content);
            return box;
        }
        case NodeKind::form: {
            GtkWidget* scrolled = gtk_scrolled_window_new();
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
            GtkWidget* clamp = adw_clamp_new();
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 24);
            for (auto margin : {&gtk_widget_set_margin_top, &gtk_widget_set_margin_bottom}) margin(box, 24);
            for (auto margin : {&gtk_widget_set_margin_start, &gtk_widget_set_margin_end}) margin(box, 12);
            adw_clamp_set_child(ADW_CLAMP(clamp), box);
            gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), clamp);
            record.children = std::make_unique<GtkRenderer::Container>(ContainerKind::box, box);
            return scrolled;
        }
        case NodeKind::section: {
            GtkWidget* group = adw_preferences_group_new();
            GtkWidget* list = gtk_list_box_new();
            gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
            gtk_widget_add_css_class(list, "boxed-list");
            gtk_widget_set_visible(list, FALSE);
            adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), list);
            record.children = std::make_unique<GtkRenderer::Container>(ContainerKind::listBox, list);
            return group;
        }
        case NodeKind::vstack:
        case NodeKind::hstack: {
            const bool vertical = element.kind() == NodeKind::vstack;
            GtkWidget* box = gtk_box_new(vertical ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL,
                                         static_cast<int>(data.spacing.value_or(kDefaultSpacing)));
            record.children = std::make_unique<GtkRenderer::Container>(ContainerKind::box, box);
            return box;
        }
        case NodeKind::zstack: {
            GtkWidget* overlay = gtk_overlay_new();
            // Every layer is an overlay over an empty base, so that layers come and go without
            // the bottom one ever changing places.
            gtk_overlay_set_child(GTK_OVERLAY(overlay), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
            record.children = std::make_unique<GtkRenderer::Container>(ContainerKind::overlay, overlay);
            return overlay;
        }
        case NodeKind::scrollView: {
            GtkWidget* scrolled = gtk_scrolled_window_new();
            gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), box);
            record.children = std::make_unique<GtkRenderer::Container>(ContainerKind::box, box);
            return scrolled;
        }
        case NodeKind::spacer:
            return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
        case NodeKind::divider:
            return gtk_separator_new(GTK_ORIENTATION_HORIZONTAL);
        case NodeKind::text: {
            GtkWidget* label = gtk_label_new(nullptr);
            gtk_label_set_wrap(GTK_LABEL(label), TRUE);
            gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
            gtk_label_set_xalign(GTK_LABEL(label), 0);
            record.text = label;
            return label;
        }
        case NodeKind::label: {
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
            record.icon = gtk_image_new();
            record.text = gtk_label_new(nullptr);
            gtk_label_set_wrap(GTK_LABEL(record.text), TRUE);
            gtk_label_set_wrap_mode(GTK_LABEL(record.text), PANGO_WRAP_WORD_CHAR);
            gtk_label_set_xalign(GTK_LABEL(record.text), 0);
            gtk_box_append(GTK_BOX(box), record.icon);
            gtk_box_append(GTK_BOX(box), record.text);
            return box;
        }
        case NodeKind::image:
            record.icon = gtk_image_new();
            return record.icon;
        case NodeKind::textField:
            if (data.axis == Axis::vertical) {
                GtkWidget* overlay = gtk_overlay_new();
                // The content stays inside the field's rounded border.
                gtk_widget_set_overflow(overlay, GTK_OVERFLOW_HIDDEN);
                GtkWidget* scrolled = gtk_scrolled_window_new();
                gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
                gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), TRUE);
                const auto [minLines, maxLines] = data.lineLimit.value_or(std::make_pair(1, 1));
                gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), minLines * kLineHeight);
                gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), maxLines * kLineHeight);
                record.editable = gtk_text_view_new();
                gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(record.editable), GTK_WRAP_WORD_CHAR);
                for (auto margin : {&gtk_text_view_set_top_margin, &gtk_text_view_set_bottom_margin,
                                    &gtk_text_view_set_left_margin, &gtk_text_view_set_right_margin}) {
                    margin(GTK_TEXT_VIEW(record.editable), 6);
                }
                record.buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(record.editable));
                g_signal_connect(record.buffer, "changed", G_CALLBACK(onBufferChanged), &record);
                gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), record.editable);
                gtk_overlay_set_child(GTK_OVERLAY(overlay), scrolled);
                record.placeholder = gtk_label_new(nullptr);
                gtk_widget_add_css_class(record.placeholder, "dim-label");
                gtk_widget_set_halign(record.placeholder, GTK_ALIGN_START);
                gtk_widget_set_valign(record.placeholder, GTK_ALIGN_START);
                gtk_widget_set_margin_start(record.placeholder, 6);
                gtk_widget_set_margin_top(record.placeholder, 6);
                gtk_widget_set_can_target(record.placeholder, FALSE);
                gtk_accessible_update_state(GTK_ACCESSIBLE(record.placeholder), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
                gtk_overlay_add_overlay(GTK_OVERLAY(overlay), record.placeholder);
                return overlay;
            }
            record.editable = gtk_entry_new();
            g_signal_connect(record.editable, "changed", G_CALLBACK(onEditableChanged), &record);
            return record.editable;
        case NodeKind::secureField:
            // The code never leaves the field but through its binding: no peeking, no history.
            record.editable = gtk_password_entry_new();
            g_signal_connect(record.editable, "changed", G_CALLBACK(onEditableChanged), &record);
            return record.editable;
        case NodeKind::button:
        case NodeKind::link: {
            GtkWidget* button = gtk_button_new();
            g_signal_connect(button, "clicked", G_CALLBACK(onClicked), &record);
            if (element.kind() == NodeKind::link || data.text.empty()) {
                GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
                gtk_widget_set_halign(content, GTK_ALIGN_CENTER);
                gtk_button_set_child(GTK_BUTTON(button), content);
                record.children = std::make_unique<GtkRenderer::Container>(ContainerKind::box, content);
            }
            return button;
        }
        case NodeKind::toggle: {
            GtkWidget* check = gtk_check_button_new();
            g_signal_connect(check, "toggled", G_CALLBACK(onToggled), &record);
            installToggleAction(check);
            return check;
        }
        case NodeKind::progressView: {
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
            gtk_widget_set_halign(box, GTK_ALIGN_CENTER);
            gtk_widget_set_valign(box, GTK_ALIGN_CENTER);
            record.spinner = gtk_spinner_new();
            gtk_spinner_start(GTK_SPINNER(record.spinner));
            record.text = gtk_label_new(nullptr);
            gtk_box_append(GTK_BOX(box), record.spinner);
            gtk_box_append(GTK_BOX(box), record.text);
            return box;
        }
        case NodeKind::contentUnavailable: {
            GtkWidget* page = adw_status_page_new();
            GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
            gtk_widget_set_halign(actions, GTK_ALIGN_CENTER);
            adw_status_page_set_child(ADW_STATUS_PAGE(page), actions);
            record.children = std::make_unique<GtkRenderer::Container>(ContainerKind::box, actions);
            return page;
        }
        case NodeKind::nativeHost:
            if (auto* native = element.nativeWidget(); native && native->gtkWidget()) return native->gtkWidget();
            return gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        case NodeKind::empty:
        case NodeKind::group:
        case NodeKind::component:
        case NodeKind::timeline: {
            GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
            record.children = std::make_unique<GtkRenderer::Container>(ContainerKind::box, box);
            return box;
        }
    }
    return gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
}

// Where the child sits in its container: alignment, expansion, the axis of spacers and dividers.
void applyGeometry(Record& child, const Element* container, ContainerKind kind) {
    Element& element = *child.element;
    GtkWidget* widget = child.widget;
    bool fillWidth = isGreedy(element.kind());
    bool fillHeight = isGreedy(element.kind());
    std::optional<HorizontalAlignment> frameAlignment;
    for (const auto& modifier : element.data().layout) {
        if (const auto* frame = std::get_if<Node::FrameSpec>(&modifier)) {
            if (frame->maxWidth && *frame->maxWidth == infinity) {
                fillWidth = true;
                frameAlignment = frame->alignment.horizontal;
            }
            if (frame->maxHeight && *frame->maxHeight == infinity) fillHeight = true;
        }
    }
    const NodeKind containerKind = container ? container->kind() : NodeKind::empty;
    const bool horizontal = containerKind == NodeKind::hstack || containerKind == NodeKind::button ||
                            containerKind == NodeKind::link;
    const bool vstack = containerKind == NodeKind::vstack;

    if (element.kind() == NodeKind::spacer) {
        gtk_widget_set_hexpand(widget, horizontal);
        gtk_widget_set_vexpand(widget, !horizontal && kind != ContainerKind::overlay);
        const int length = static_cast<int>(element.data().minLength.value_or(kDefaultSpacing));
        gtk_widget_set_size_request(widget, horizontal ? length : -1, horizontal ? -1 : length);
        return;
    }
    if (element.kind() == NodeKind::divider) {
        gtk_orientable_set_orientation(GTK_ORIENTABLE(widget),
                                       horizontal ? GTK_ORIENTATION_VERTICAL : GTK_ORIENTATION_HORIZONTAL);
    }

    GtkAlign halign = GTK_ALIGN_FILL;
    GtkAlign valign = GTK_ALIGN_FILL;
    HorizontalAlignment textAlignment = HorizontalAlignment::leading;
    switch (kind) {
        case ContainerKind::overlay: {
            const Alignment alignment = container ? container->data().alignment : Alignment::center();
            halign = fillWidth || gtk_widget_compute_expand(widget, GTK_ORIENTATION_HORIZONTAL)
                         ? GTK_ALIGN_FILL
                         : horizontalAlign(alignment.horizontal);
            valign = fillHeight || gtk_widget_compute_expand(widget, GTK_ORIENTATION_VERTICAL)
                         ? GTK_ALIGN_FILL
                         : verticalAlign(alignment.vertical);
            break;
        }
        case ContainerKind::box:
            if (vstack) {
                const HorizontalAlignment alignment = container->data().horizontalAlignment;
                halign = fillWidth ? GTK_ALIGN_FILL : horizontalAlign(alignment);
                textAlignment = alignment;
            } else if (containerKind == NodeKind::hstack) {
                valign = fillHeight ? GTK_ALIGN_FILL : verticalAlign(container->data().verticalAlignment);
            }
            break;
        case ContainerKind::listBox:
        case ContainerKind::headerBar:
            break;
    }
    gtk_widget_set_halign(widget, halign);
    gtk_widget_set_valign(widget, valign);
    gtk_widget_set_hexpand(widget, fillWidth);
    gtk_widget_set_vexpand(widget, fillHeight);
    if (child.text && element.kind() == NodeKind::text) {
        gtk_label_set_xalign(GTK_LABEL(child.text), xalignOf(frameAlignment.value_or(textAlignment)));
    }
}

}  // namespace

GtkRenderer::Container::~Container() {
    while (!placed.empty()) detach(placed.back());
}

void GtkRenderer::Container::detach(Record* record) {
    switch (kind) {
        case ContainerKind::box:
            gtk_box_remove(GTK_BOX(widget), record->widget);
            break;
        case ContainerKind::listBox:
            if (auto it = rows.find(record); it != rows.end()) {
                gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(it->second), nullptr);
                gtk_list_box_remove(GTK_LIST_BOX(widget), it->second);
                rows.erase(it);
            }
            break;
        case ContainerKind::overlay:
            gtk_overlay_remove_overlay(GTK_OVERLAY(widget), record->widget);
            break;
        case ContainerKind::headerBar:
            adw_header_bar_remove(ADW_HEADER_BAR(widget), record->widget);
            break;
    }
    std::erase(placed, record);
    record->placedIn = nullptr;
    if (kind == ContainerKind::listBox) gtk_widget_set_visible(widget, !placed.empty());
}

void GtkRenderer::Container::append(Record* record) {
    switch (kind) {
        case ContainerKind::box:
            gtk_box_append(GTK_BOX(widget), record->widget);
            break;
        case ContainerKind::listBox: {
            GtkWidget* row = gtk_list_box_row_new();
            gtk_list_box_row_set_activatable(GTK_LIST_BOX_ROW(row), FALSE);
            gtk_list_box_row_set_selectable(GTK_LIST_BOX_ROW(row), FALSE);
            gtk_widget_add_css_class(row, "vorli-row");
            gtk_list_box_row_set_child(GTK_LIST_BOX_ROW(row), record->widget);
            gtk_list_box_append(GTK_LIST_BOX(widget), row);
            rows[record] = row;
            gtk_widget_set_visible(widget, TRUE);
            break;
        }
        case ContainerKind::overlay:
            gtk_overlay_add_overlay(GTK_OVERLAY(widget), record->widget);
            gtk_overlay_set_measure_overlay(GTK_OVERLAY(widget), record->widget, TRUE);
            break;
        case ContainerKind::headerBar:
            adw_header_bar_pack_end(ADW_HEADER_BAR(widget), record->widget);
            break;
    }
    placed.push_back(record);
    record->placedIn = this;
}

// Boxes move children in place; the other containers only append, so everything after the
// first difference is taken out and put back in order (the widgets themselves stay the same).
void GtkRenderer::Container::place(const std::vector<Record*>& desired) {
    if (kind == ContainerKind::box) {
        for (Record* record : std::vector<Record*>(placed)) {
            if (std::find(desired.begin(), desired.end(), record) == desired.end()) detach(record);
        }
        GtkWidget* previous = nullptr;
        for (Record* record : desired) {
            if (record->placedIn != this) {
                if (record->placedIn) record->placedIn->detach(record);
                gtk_box_insert_child_after(GTK_BOX(widget), record->widget, previous);
                record->placedIn = this;
            } else {
                gtk_box_reorder_child_after(GTK_BOX(widget), record->widget, previous);
            }
            previous = record->widget;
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

GtkRenderer::Record::~Record() {
    if (placedIn) placedIn->detach(this);
    children.reset();
    header.reset();
    if (buffer) g_signal_handlers_disconnect_by_data(buffer, this);
    if (editable) g_signal_handlers_disconnect_by_data(editable, this);
    if (widget) g_signal_handlers_disconnect_by_data(widget, this);
    if (sheetWindow) {
        if (sheetBox) {
            gtk_box_remove(GTK_BOX(sheetBox), widget);
        } else {
            adw_window_set_content(ADW_WINDOW(sheetWindow), nullptr);
        }
        gtk_window_destroy(GTK_WINDOW(sheetWindow));
        g_object_unref(sheetWindow);
    }
    if (widget) g_object_unref(widget);
}

GtkRenderer::GtkRenderer(ViewRoot& root, GtkWindow* window)
    : root_(root), rootBox_(owned(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0))),
      rootContainer_(std::make_unique<Container>(ContainerKind::box, rootBox_)), window_(window) {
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

GtkWidget* GtkRenderer::placedWidgetFor(const Element& element) { return widgetFor(element); }

GtkWindow* GtkRenderer::sheetWindowFor(const Element& sheetContent) {
    auto* record = recordOf(sheetContent);
    return record && record->sheetWindow ? GTK_WINDOW(record->sheetWindow) : nullptr;
}

void GtkRenderer::didCommit(const std::vector<Element*>& rebuilt) {
    for (Element* element : rebuilt) {
        if (!element->isMounted()) continue;
        sync(*element);
        Element* container = element->parent();
        while (container && isTransparent(*container)) container = container->parent();
        if (element->isSheetContent()) {
            // Its window is its place.
        } else if (container) {
            placeChildren(*container);
        } else {
            placeRootChildren();
        }
        if (Element* host = navigationHostOf(*element)) refreshNavigation(*host);
    }
    if (windowHeader_) gtk_widget_set_visible(windowHeader_, !showsNavigationBar());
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
    record->widget = owned(makeWidget(*record));
    Record& result = *record;
    element.backend() = std::move(record);
    return result;
}

void GtkRenderer::sync(Element& element) {
    const bool real = !isTransparent(element);
    if (real) apply(ensureRecord(element));
    for (const auto& child : element.children()) sync(*child);
    for (const auto& child : element.actionElements()) sync(*child);
    for (const auto& child : element.toolbarItems()) sync(*child);
    if (Element* sheet = element.sheetContent()) {
        sync(*sheet);
        presentSheet(element, *sheet);
    }
    if (real) {
        placeChildren(element);
        if (recordOf(element)->header) refreshNavigation(element);
    }
}

void GtkRenderer::apply(Record& record) {
    Element& element = *record.element;
    const NodeData& data = element.data();
    GtkWidget* widget = record.widget;
    std::set<std::string> widgetClasses;
    GtkWidget* accessibleWidget = widget;

    record.updating = true;
    switch (element.kind()) {
        case NodeKind::text:
            setLabelText(record.text, data.text);
            gtk_label_set_selectable(GTK_LABEL(record.text), data.textSelection);
            widgetClasses = textClasses(element);
            break;
        case NodeKind::label:
            setLabelText(record.text, data.text);
            gtk_image_set_from_icon_name(GTK_IMAGE(record.icon), adwaitaIconName(data.systemImage));
            record.setClasses(record.text, textClasses(element));
            record.setClasses(record.icon, textClasses(element));
            break;
        case NodeKind::image:
            gtk_image_set_from_icon_name(GTK_IMAGE(record.icon), adwaitaIconName(data.systemImage));
            widgetClasses = textClasses(element);
            break;
        case NodeKind::textField:
        case NodeKind::secureField: {
            const std::string text = data.textBinding.get();
            accessibleWidget = record.editable;
            if (record.buffer) {
                if (bufferText(record.buffer) != text) gtk_text_buffer_set_text(record.buffer, text.c_str(), -1);
                setLabelText(record.placeholder, data.text);
                showPlaceholder(record);
                if (const char* style = textFieldStyleClass(data.textFieldStyle)) widgetClasses.insert(style);
            } else {
                if (text != gtk_editable_get_text(GTK_EDITABLE(record.editable))) {
                    gtk_editable_set_text(GTK_EDITABLE(record.editable), text.c_str());
                }
                if (element.kind() == NodeKind::textField) {
                    gtk_entry_set_placeholder_text(GTK_ENTRY(record.editable), data.text.c_str());
                    GtkInputPurpose purpose = GTK_INPUT_PURPOSE_FREE_FORM;
                    if (data.keyboard == KeyboardType::phonePad || data.textContentType == "telephoneNumber") {
                        purpose = GTK_INPUT_PURPOSE_PHONE;
                    } else if (data.keyboard == KeyboardType::numberPad) {
                        purpose = GTK_INPUT_PURPOSE_DIGITS;
                    }
                    gtk_entry_set_input_purpose(GTK_ENTRY(record.editable), purpose);
                } else {
                    g_object_set(record.editable, "placeholder-text", data.text.c_str(), nullptr);
                }
            }
            break;
        }
        case NodeKind::button:
        case NodeKind::link:
            if (!record.children && g_strcmp0(gtk_button_get_label(GTK_BUTTON(widget)), data.text.c_str()) != 0) {
                gtk_button_set_label(GTK_BUTTON(widget), data.text.c_str());
            }
            if (data.buttonStyle == ButtonStyle::borderedProminent) widgetClasses.insert("suggested-action");
            break;
        case NodeKind::toggle:
            if (g_strcmp0(gtk_check_button_get_label(GTK_CHECK_BUTTON(widget)), data.text.c_str()) != 0) {
                gtk_check_button_set_label(GTK_CHECK_BUTTON(widget), data.text.c_str());
            }
            if (gtk_check_button_get_active(GTK_CHECK_BUTTON(widget)) != data.boolBinding.get()) {
                gtk_check_button_set_active(GTK_CHECK_BUTTON(widget), data.boolBinding.get());
            }
            break;
        case NodeKind::progressView: {
            setLabelText(record.text, data.text);
            gtk_widget_set_visible(record.text, !data.text.empty());
            std::set<std::string> spinnerClasses;
            if (auto tint = element.effectiveTint()) spinnerClasses.insert(StyleSheet::shared().foregroundClass(*tint));
            record.setClasses(record.spinner, spinnerClasses);
            record.setClasses(record.text, textClasses(element));
            break;
        }
        case NodeKind::contentUnavailable:
            adw_status_page_set_icon_name(ADW_STATUS_PAGE(widget), adwaitaIconName(data.systemImage));
            // The status page reads its title as plain text and its description as markup.
            adw_status_page_set_title(ADW_STATUS_PAGE(widget), data.text.c_str());
            adw_status_page_set_description(ADW_STATUS_PAGE(widget),
                                            data.secondaryText ? escapeMarkup(*data.secondaryText).c_str() : nullptr);
            break;
        case NodeKind::section:
            // A group's title is markup.
            adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(widget),
                                            escapeMarkup(data.secondaryText.value_or("")).c_str());
            break;
        default:
            break;
    }
    record.updating = false;

    // Layout: padding inside a background is the widget's own CSS padding, outside it (or
    // without one) its margin.
    std::array<double, 4> padding{}, margin{};  // top, bottom, leading, trailing
    bool background = false;
    int width = -1, height = -1;
    for (const auto& modifier : data.layout) {
        if (const auto* pad = std::get_if<PaddingModifier>(&modifier)) {
            auto& target = background ? margin : padding;
            if (pad->edges & Edge::top) target[0] += pad->amount;
            if (pad->edges & Edge::bottom) target[1] += pad->amount;
            if (pad->edges & Edge::leading) target[2] += pad->amount;
            if (pad->edges & Edge::trailing) target[3] += pad->amount;
        } else if (const auto* frame = std::get_if<Node::FrameSpec>(&modifier)) {
            if (frame->width) width = static_cast<int>(*frame->width);
            else if (frame->minWidth) width = static_cast<int>(*frame->minWidth);
            if (frame->height) height = static_cast<int>(*frame->height);
            else if (frame->minHeight) height = static_cast<int>(*frame->minHeight);
        } else if (const auto* fill = std::get_if<Node::BackgroundSpec>(&modifier)) {
            background = true;
            widgetClasses.insert(StyleSheet::shared().backgroundClass(fill->color));
            if (auto corner = StyleSheet::shared().cornerClass(fill->shape, fill->cornerRadius); !corner.empty()) {
                widgetClasses.insert(corner);
            }
        }
    }
    if (!background) {
        for (std::size_t i = 0; i < 4; ++i) margin[i] += std::exchange(padding[i], 0);
    }
    if (padding != std::array<double, 4>{}) {
        widgetClasses.insert(StyleSheet::shared().paddingClass(padding[0], padding[1], padding[2], padding[3]));
    }
    gtk_widget_set_margin_top(widget, static_cast<int>(margin[0]));
    gtk_widget_set_margin_bottom(widget, static_cast<int>(margin[1]));
    gtk_widget_set_margin_start(widget, static_cast<int>(margin[2]));
    gtk_widget_set_margin_end(widget, static_cast<int>(margin[3]));
    if (element.kind() != NodeKind::spacer) gtk_widget_set_size_request(widget, width, height);
    record.setClasses(widget, widgetClasses);

    const Chain chain = chainOf(element);
    gtk_widget_set_opacity(widget, chain.opacity);
    gtk_widget_set_can_target(widget, chain.hitTesting && chain.opacity > 0);
    gtk_widget_set_sensitive(widget, !chain.disabled);

    applyAccessibility(accessibleWidget, element, element.combiningAncestor() != nullptr);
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
    record->children->place(records);
    for (Record* child : records) applyGeometry(*child, &element, record->children->kind);
}

void GtkRenderer::placeRootChildren() {
    Element* root = root_.rootElement();
    if (!root) return;
    std::vector<Element*> elements;
    if (isTransparent(*root)) {
        flatten(root->children(), elements);
    } else {
        elements.push_back(root);
    }
    std::vector<Record*> records;
    for (Element* element : elements) {
        if (auto* record = recordOf(*element)) records.push_back(record);
    }
    rootContainer_->place(records);
    for (Record* record : records) {
        applyGeometry(*record, nullptr, ContainerKind::box);
        gtk_widget_set_hexpand(record->widget, TRUE);
        gtk_widget_set_vexpand(record->widget, TRUE);
    }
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

void GtkRenderer::presentSheet(Element& owner, Element& content) {
    Record* record = recordOf(content);
    if (!record || record->sheetWindow) return;
    GtkWidget* window = owned(adw_window_new());
    record->sheetWindow = window;
    gtk_window_set_modal(GTK_WINDOW(window), TRUE);
    if (window_) gtk_window_set_transient_for(GTK_WINDOW(window), window_);
    gtk_window_set_default_size(GTK_WINDOW(window), 420, 640);
    if (content.kind() == NodeKind::navigationStack) {
        adw_window_set_content(ADW_WINDOW(window), record->widget);
    } else {
        // Without a navigation stack of its own a sheet still gets a bar for its title,
        // its toolbar buttons and the window's close button.
        record->sheetBox = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        GtkWidget* bar = adw_header_bar_new();
        record->title = adw_window_title_new("", nullptr);
        adw_header_bar_set_title_widget(ADW_HEADER_BAR(bar), record->title);
        gtk_box_append(GTK_BOX(record->sheetBox), bar);
        gtk_widget_set_vexpand(record->widget, TRUE);
        gtk_box_append(GTK_BOX(record->sheetBox), record->widget);
        record->header = std::make_unique<Container>(ContainerKind::headerBar, bar);
        adw_window_set_content(ADW_WINDOW(window), record->sheetBox);
        refreshNavigation(content);
    }
    g_signal_connect_data(window, "close-request", G_CALLBACK(onSheetCloseRequest),
                          new SheetOwner{owner.weak_from_this()}, deleteSheetOwner, GConnectFlags(0));
    gtk_window_present(GTK_WINDOW(window));
}

GtkWidget* GtkRenderer::makeWindowHeader() {
    GtkWidget* bar = adw_header_bar_new();
    // The screens bring their own titles (navigation stacks); the window's bar shows none,
    // not even the program's name that GTK would put there in place of a window title.
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(bar), gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0));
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
