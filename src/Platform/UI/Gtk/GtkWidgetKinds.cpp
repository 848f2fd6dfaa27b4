#include "Platform/UI/Gtk/GtkWidgetKinds.h"

#include <adwaita.h>

#include <algorithm>
#include <array>
#include <utility>

#include "Platform/UI/Gtk/GtkAccessibility.h"
#include "Platform/UI/Gtk/GtkStyle.h"

namespace vorli::platform::ui::gtk {

namespace {

using Record = GtkRenderer::Record;
using Container = GtkRenderer::Container;
using Classes = std::set<std::string>;

// The platform's default spacing of stacks.
constexpr double kDefaultSpacing = 8;
// Roughly one line of body text, for text fields that grow by lines.
constexpr int kLineHeight = 22;

std::string escapeMarkup(const std::string& text) {
    gchar* escaped = g_markup_escape_text(text.c_str(), -1);
    std::string result(escaped);
    g_free(escaped);
    return result;
}

void setLabelText(GtkWidget* label, const std::string& text) {
    if (text != gtk_label_get_text(GTK_LABEL(label))) gtk_label_set_text(GTK_LABEL(label), text.c_str());
}

// A text wraps only when it is given less than a line's width. Its natural width is always one
// line's: a horizontal box measures its children's widths for the height it has, and a wrapping
// label would otherwise answer with the narrowest width that fits that height, wrapping its
// lines early and evenly instead of filling them.
GtkWidget* wrappingLabel() {
    GtkWidget* label = gtk_label_new(nullptr);
    gtk_label_set_wrap(GTK_LABEL(label), TRUE);
    gtk_label_set_wrap_mode(GTK_LABEL(label), PANGO_WRAP_WORD_CHAR);
    gtk_label_set_natural_wrap_mode(GTK_LABEL(label), GTK_NATURAL_WRAP_NONE);
    gtk_label_set_xalign(GTK_LABEL(label), 0);
    return label;
}

Classes textClasses(const Element& element) {
    Classes classes;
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

void onClicked(GtkButton*, gpointer data) {
    auto* record = static_cast<Record*>(data);
    Element* element = record->element;
    if (element->isMounted() && element->isEnabled()) element->activate();
}

void onEditableChanged(GtkEditable* editable, gpointer data) {
    auto* record = static_cast<Record*>(data);
    if (record->updating || !record->element->isMounted()) return;
    if (!record->element->isEnabled()) {
        // A disabled field takes no edit, whatever way one got past GTK: it shows its binding's
        // text again, and the binding (and whatever follows its changes) never hears of it.
        record->updating = true;
        gtk_editable_set_text(editable, record->element->data().textBinding.get().c_str());
        record->updating = false;
        return;
    }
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

// A disabled growing field takes no edit, whatever way one got past GTK. It is refused before
// the buffer changes rather than taken back once it has: the buffer's later handlers (GTK's
// accessibility among them) still hold positions in the text that a change of ours would undo.
void refuseEditWhileDisabled(GtkTextBuffer* buffer, const char* signal, Record& record) {
    if (record.updating || !record.element->isMounted() || record.element->isEnabled()) return;
    g_signal_stop_emission_by_name(buffer, signal);
}

void onBufferInsert(GtkTextBuffer* buffer, GtkTextIter*, char*, int, gpointer data) {
    refuseEditWhileDisabled(buffer, "insert-text", *static_cast<Record*>(data));
}

void onBufferDelete(GtkTextBuffer* buffer, GtkTextIter*, GtkTextIter*, gpointer data) {
    refuseEditWhileDisabled(buffer, "delete-range", *static_cast<Record*>(data));
}

void onBufferChanged(GtkTextBuffer* buffer, gpointer data) {
    auto* record = static_cast<Record*>(data);
    showPlaceholder(*record);
    if (record->updating || !record->element->isMounted() || !record->element->isEnabled()) return;
    record->element->setText(bufferText(buffer));
}

void onToggled(GtkCheckButton* check, gpointer data) {
    auto* record = static_cast<Record*>(data);
    if (record->updating || !record->element->isMounted()) return;
    if (!record->element->isEnabled()) {
        // A disabled toggle keeps the focus but not the change. The check box refuses to be
        // activated while it is disabled (VorliCheckButton), so this only takes back a change
        // made some other way.
        record->updating = true;
        gtk_check_button_set_active(check, !gtk_check_button_get_active(check));
        record->updating = false;
        return;
    }
    record->element->setOn(gtk_check_button_get_active(check));
}

GtkWidget* containerBox(Record& record, GtkOrientation orientation, int spacing) {
    GtkWidget* box = gtk_box_new(orientation, spacing);
    record.children = std::make_unique<Container>(ContainerKind::box, box);
    return box;
}

void updateNothing(Record&, Classes&) {}

// A scrolled window and the viewport it puts around its child only hold what they scroll.
void nameScrollingWithNothing(GtkWidget* scrolled) {
    nameWithNothing(scrolled);
    if (GtkWidget* viewport = gtk_scrolled_window_get_child(GTK_SCROLLED_WINDOW(scrolled)); GTK_IS_VIEWPORT(viewport)) {
        nameWithNothing(viewport);
    }
}

// ---- Navigation, forms and containers ----

GtkWidget* makeNavigationStack(Record& record) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    GtkWidget* bar = adw_header_bar_new();
    record.title = adw_window_title_new("", nullptr);
    adw_header_bar_set_title_widget(ADW_HEADER_BAR(bar), record.title);
    gtk_box_append(GTK_BOX(box), bar);
    GtkWidget* content = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_widget_set_vexpand(content, TRUE);
    gtk_box_append(GTK_BOX(box), content);
    record.header = std::make_unique<Container>(ContainerKind::headerBar, bar);
    record.children = std::make_unique<Container>(ContainerKind::box, content);
    return box;
}

GtkWidget* makeForm(Record& record) {
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    GtkWidget* clamp = adw_clamp_new();
    GtkWidget* box = containerBox(record, GTK_ORIENTATION_VERTICAL, 24);
    for (auto margin : {&gtk_widget_set_margin_top, &gtk_widget_set_margin_bottom}) margin(box, 24);
    for (auto margin : {&gtk_widget_set_margin_start, &gtk_widget_set_margin_end}) margin(box, 12);
    adw_clamp_set_child(ADW_CLAMP(clamp), box);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), clamp);
    nameScrollingWithNothing(scrolled);
    return scrolled;
}

GtkWidget* makeSection(Record& record) {
    GtkWidget* group = adw_preferences_group_new();
    GtkWidget* list = gtk_list_box_new();
    gtk_list_box_set_selection_mode(GTK_LIST_BOX(list), GTK_SELECTION_NONE);
    gtk_widget_add_css_class(list, "boxed-list");
    gtk_widget_set_visible(list, FALSE);
    adw_preferences_group_add(ADW_PREFERENCES_GROUP(group), list);
    record.children = std::make_unique<Container>(ContainerKind::listBox, list);
    return group;
}

void updateSection(Record& record, Classes&) {
    const std::string header = record.element->data().secondaryText.value_or("");
    // A group's title is markup.
    adw_preferences_group_set_title(ADW_PREFERENCES_GROUP(record.widget), escapeMarkup(header).c_str());
    // Entering the list, a screen reader says the section's header.
    gtk_accessible_update_property(GTK_ACCESSIBLE(record.children->widget), GTK_ACCESSIBLE_PROPERTY_LABEL,
                                   header.c_str(), -1);
}

int spacingOf(const Record& record) {
    return static_cast<int>(record.element->data().spacing.value_or(kDefaultSpacing));
}

GtkWidget* makeVStack(Record& record) { return containerBox(record, GTK_ORIENTATION_VERTICAL, spacingOf(record)); }
GtkWidget* makeHStack(Record& record) { return containerBox(record, GTK_ORIENTATION_HORIZONTAL, spacingOf(record)); }

void updateStack(Record& record, Classes&) {
    if (gtk_box_get_spacing(GTK_BOX(record.widget)) != spacingOf(record)) {
        gtk_box_set_spacing(GTK_BOX(record.widget), spacingOf(record));
    }
}

GtkWidget* makeZStack(Record& record) {
    GtkWidget* overlay = gtk_overlay_new();
    // Every layer is an overlay over an empty base, so that layers come and go without the
    // bottom one ever changing places.
    gtk_overlay_set_child(GTK_OVERLAY(overlay), gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
    record.children = std::make_unique<Container>(ContainerKind::overlay, overlay);
    return overlay;
}

GtkWidget* makeScrollView(Record& record) {
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), containerBox(record, GTK_ORIENTATION_VERTICAL, 0));
    nameScrollingWithNothing(scrolled);
    return scrolled;
}

// Views, groups, timelines and empty nodes that carry layout or accessibility of their own.
GtkWidget* makeViewBox(Record& record) { return containerBox(record, GTK_ORIENTATION_VERTICAL, 0); }

// ---- Spacers and dividers: they lie along and across the stack they stand in ----

GtkWidget* makeSpacer(Record&) { return gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0); }

void arrangeSpacer(Record& record, const ElementLayout& layout) {
    const int length = static_cast<int>(record.element->data().minLength.value_or(kDefaultSpacing));
    const bool horizontal = layout.stackAxis == Axis::horizontal;
    const bool vertical = layout.stackAxis == Axis::vertical;
    gtk_widget_set_size_request(record.widget, horizontal ? length : -1, vertical ? length : -1);
}

GtkWidget* makeDivider(Record&) { return gtk_separator_new(GTK_ORIENTATION_HORIZONTAL); }

void arrangeDivider(Record& record, const ElementLayout& layout) {
    gtk_orientable_set_orientation(GTK_ORIENTABLE(record.widget), layout.stackAxis == Axis::horizontal
                                                                      ? GTK_ORIENTATION_VERTICAL
                                                                      : GTK_ORIENTATION_HORIZONTAL);
}

// ---- Texts, labels, images ----

GtkWidget* makeText(Record& record) {
    record.text = wrappingLabel();
    return record.text;
}

void updateText(Record& record, Classes& classes) {
    const NodeData& data = record.element->data();
    setLabelText(record.text, data.text);
    gtk_label_set_selectable(GTK_LABEL(record.text), data.textSelection);
    classes = textClasses(*record.element);
}

void arrangeText(Record& record, const ElementLayout& layout) {
    gtk_label_set_xalign(GTK_LABEL(record.text), layout.textAlignment);
}

GtkWidget* makeLabel(Record& record) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    record.icon = gtk_image_new();
    record.text = wrappingLabel();
    // The label is read as its title; its symbol only decorates it.
    hideFromClient(record.icon);
    gtk_box_append(GTK_BOX(box), record.icon);
    gtk_box_append(GTK_BOX(box), record.text);
    return box;
}

void updateLabel(Record& record, Classes&) {
    const NodeData& data = record.element->data();
    setLabelText(record.text, data.text);
    gtk_image_set_from_icon_name(GTK_IMAGE(record.icon), adwaitaIconName(data.systemImage));
    record.setClasses(record.text, textClasses(*record.element));
    record.setClasses(record.icon, textClasses(*record.element));
}

GtkWidget* makeImage(Record& record) {
    record.icon = gtk_image_new();
    return record.icon;
}

void updateImage(Record& record, Classes& classes) {
    gtk_image_set_from_icon_name(GTK_IMAGE(record.icon), adwaitaIconName(record.element->data().systemImage));
    classes = textClasses(*record.element);
}

// ---- Fields ----

// A field that grows by lines: a text view in a scrolled window, its placeholder laid over it.
GtkWidget* makeGrowingField(Record& record) {
    const NodeData& data = record.element->data();
    GtkWidget* overlay = gtk_overlay_new();
    // The field is read as its editable; what holds it is named with nothing.
    nameWithNothing(overlay);
    // The content stays inside the field's rounded border.
    gtk_widget_set_overflow(overlay, GTK_OVERFLOW_HIDDEN);
    GtkWidget* scrolled = gtk_scrolled_window_new();
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scrolled), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scrolled), TRUE);
    const auto [minLines, maxLines] = data.lineLimit.value_or(std::make_pair(1, 1));
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scrolled), minLines * kLineHeight);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scrolled), maxLines * kLineHeight);
    record.editable = gtk_text_view_new();
    // Tab moves on to the next control, as in every other field; it never types a tab.
    gtk_text_view_set_accepts_tab(GTK_TEXT_VIEW(record.editable), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(record.editable), GTK_WRAP_WORD_CHAR);
    for (auto margin : {&gtk_text_view_set_top_margin, &gtk_text_view_set_bottom_margin, &gtk_text_view_set_left_margin,
                        &gtk_text_view_set_right_margin}) {
        margin(GTK_TEXT_VIEW(record.editable), 6);
    }
    record.buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(record.editable));
    g_signal_connect(record.buffer, "insert-text", G_CALLBACK(onBufferInsert), &record);
    g_signal_connect(record.buffer, "delete-range", G_CALLBACK(onBufferDelete), &record);
    g_signal_connect(record.buffer, "changed", G_CALLBACK(onBufferChanged), &record);
    gtk_scrolled_window_set_child(GTK_SCROLLED_WINDOW(scrolled), record.editable);
    nameWithNothing(scrolled);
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

GtkWidget* makeTextField(Record& record) {
    if (record.element->data().axis == Axis::vertical) return makeGrowingField(record);
    record.editable = gtk_entry_new();
    g_signal_connect(record.editable, "changed", G_CALLBACK(onEditableChanged), &record);
    return record.editable;
}

void updateTextField(Record& record, Classes& classes) {
    const NodeData& data = record.element->data();
    const std::string text = data.textBinding.get();
    if (record.buffer) {
        if (bufferText(record.buffer) != text) gtk_text_buffer_set_text(record.buffer, text.c_str(), -1);
        setLabelText(record.placeholder, data.text);
        showPlaceholder(record);
        if (const char* style = textFieldStyleClass(data.textFieldStyle)) classes.insert(style);
        return;
    }
    if (text != gtk_editable_get_text(GTK_EDITABLE(record.editable))) {
        gtk_editable_set_text(GTK_EDITABLE(record.editable), text.c_str());
    }
    gtk_entry_set_placeholder_text(GTK_ENTRY(record.editable), data.text.c_str());
    GtkInputPurpose purpose = GTK_INPUT_PURPOSE_FREE_FORM;
    if (data.keyboard == KeyboardType::phonePad || data.textContentType == "telephoneNumber") {
        purpose = GTK_INPUT_PURPOSE_PHONE;
    } else if (data.keyboard == KeyboardType::numberPad) {
        purpose = GTK_INPUT_PURPOSE_DIGITS;
    }
    gtk_entry_set_input_purpose(GTK_ENTRY(record.editable), purpose);
}

GtkWidget* makeSecureField(Record& record) {
    // The code never leaves the field but through its binding: no peeking, no history.
    record.editable = gtk_password_entry_new();
    g_signal_connect(record.editable, "changed", G_CALLBACK(onEditableChanged), &record);
    return record.editable;
}

void updateSecureField(Record& record, Classes&) {
    const NodeData& data = record.element->data();
    const std::string text = data.textBinding.get();
    if (text != gtk_editable_get_text(GTK_EDITABLE(record.editable))) {
        gtk_editable_set_text(GTK_EDITABLE(record.editable), text.c_str());
    }
    g_object_set(record.editable, "placeholder-text", data.text.c_str(), nullptr);
}

// ---- Controls ----

// A check box that can be inert: a disabled toggle keeps its place in the focus chain, so it still
// gets the keys that press it (Space), and a client can still call its accessibility action. Both
// activate the check box, and an inert one ignores its activation before GTK flips its state, so
// that a client hears of no change at all. The pointer does not reach a disabled control.
struct VorliCheckButton {
    GtkCheckButton parent;
    gboolean inert;
};

struct VorliCheckButtonClass {
    GtkCheckButtonClass parent;
};

G_DEFINE_TYPE(VorliCheckButton, vorli_check_button, GTK_TYPE_CHECK_BUTTON)

VorliCheckButton* asVorliCheckButton(gpointer check) {
    return G_TYPE_CHECK_INSTANCE_CAST(check, vorli_check_button_get_type(), VorliCheckButton);
}

void activateUnlessInert(GtkCheckButton* check) {
    if (asVorliCheckButton(check)->inert) return;
    GTK_CHECK_BUTTON_CLASS(vorli_check_button_parent_class)->activate(check);
}

void vorli_check_button_class_init(VorliCheckButtonClass* checkClass) {
    GTK_CHECK_BUTTON_CLASS(checkClass)->activate = activateUnlessInert;
}

void vorli_check_button_init(VorliCheckButton* check) { check->inert = FALSE; }

void setCheckBoxInert(GtkWidget* check, bool inert) { asVorliCheckButton(check)->inert = inert; }

GtkWidget* makeButton(Record& record) {
    const NodeData& data = record.element->data();
    const bool link = record.element->kind() == NodeKind::link;
    GtkWidget* button = GTK_WIDGET(g_object_new(GTK_TYPE_BUTTON, "accessible-role",
                                                link ? GTK_ACCESSIBLE_ROLE_LINK : GTK_ACCESSIBLE_ROLE_BUTTON, nullptr));
    g_signal_connect(button, "clicked", G_CALLBACK(onClicked), &record);
    if (link || data.text.empty()) {
        GtkWidget* content = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_button_set_child(GTK_BUTTON(button), content);
        record.children = std::make_unique<Container>(ContainerKind::box, content);
    } else {
        // A title of our own rather than the button's label, which would rename the button on
        // every change: its name is the view layer's to set (GtkAccessibility.h).
        record.text = gtk_label_new(nullptr);
        // The button's name says it.
        hideFromClient(record.text);
        gtk_button_set_child(GTK_BUTTON(button), record.text);
        gtk_widget_add_css_class(button, "text-button");
    }
    return button;
}

void updateButton(Record& record, Classes& classes) {
    const NodeData& data = record.element->data();
    if (record.text) setLabelText(record.text, data.text);
    if (data.buttonStyle == ButtonStyle::borderedProminent) classes.insert("suggested-action");
}

// A label made of other elements is as wide as the button when it is flexible, else centred.
void arrangeButton(Record& record, const ElementLayout& layout) {
    if (!record.children) return;
    GtkWidget* content = record.children->widget;
    gtk_widget_set_halign(content, layout.labelPlacement.halign);
    gtk_widget_set_valign(content, layout.labelPlacement.valign);
    gtk_widget_set_hexpand(content, layout.labelPlacement.hexpand);
    gtk_widget_set_vexpand(content, layout.labelPlacement.vexpand);
}

GtkWidget* makeToggle(Record& record) {
    GtkWidget* check = GTK_WIDGET(g_object_new(vorli_check_button_get_type(), nullptr));
    g_signal_connect(check, "toggled", G_CALLBACK(onToggled), &record);
    installToggleAction(check);
    return check;
}

void updateToggle(Record& record, Classes&) {
    const NodeData& data = record.element->data();
    GtkCheckButton* check = GTK_CHECK_BUTTON(record.widget);
    if (g_strcmp0(gtk_check_button_get_label(check), data.text.c_str()) != 0) {
        gtk_check_button_set_label(check, data.text.c_str());
        // The check box's name says its title; the label GTK made for it would say it again.
        for (GtkWidget* part = gtk_widget_get_first_child(record.widget); part; part = gtk_widget_get_next_sibling(part)) {
            if (GTK_IS_LABEL(part)) hideFromClient(part);
        }
    }
    if (gtk_check_button_get_active(check) != data.boolBinding.get()) {
        gtk_check_button_set_active(check, data.boolBinding.get());
    }
}

GtkWidget* makeProgressView(Record& record) {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 8);
    record.spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(record.spinner));
    // The progress view is read as its title.
    hideFromClient(record.spinner);
    record.text = gtk_label_new(nullptr);
    gtk_box_append(GTK_BOX(box), record.spinner);
    gtk_box_append(GTK_BOX(box), record.text);
    return box;
}

void updateProgressView(Record& record, Classes&) {
    const NodeData& data = record.element->data();
    setLabelText(record.text, data.text);
    gtk_widget_set_visible(record.text, !data.text.empty());
    Classes spinnerClasses;
    if (auto tint = record.element->effectiveTint()) spinnerClasses.insert(StyleSheet::shared().foregroundClass(*tint));
    record.setClasses(record.spinner, spinnerClasses);
    record.setClasses(record.text, textClasses(*record.element));
}

// The page's own title, description and symbol are read as the element (its reading stop); what
// holds them is named with nothing. Its actions are controls of their own.
void quietStatusPageParts(GtkWidget* widget, GtkWidget* actions) {
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (child == actions) continue;
        if (GTK_IS_LABEL(child) || GTK_IS_IMAGE(child)) {
            hideFromClient(child);
        } else {
            nameWithNothing(child);
            quietStatusPageParts(child, actions);
        }
    }
}

GtkWidget* makeContentUnavailable(Record& record) {
    GtkWidget* page = adw_status_page_new();
    GtkWidget* actions = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_halign(actions, GTK_ALIGN_CENTER);
    adw_status_page_set_child(ADW_STATUS_PAGE(page), actions);
    record.children = std::make_unique<Container>(ContainerKind::box, actions);
    return page;
}

void updateContentUnavailable(Record& record, Classes&) {
    const NodeData& data = record.element->data();
    AdwStatusPage* page = ADW_STATUS_PAGE(record.widget);
    adw_status_page_set_icon_name(page, adwaitaIconName(data.systemImage));
    // The status page reads its title as plain text and its description as markup.
    adw_status_page_set_title(page, data.text.c_str());
    adw_status_page_set_description(page, data.secondaryText ? escapeMarkup(*data.secondaryText).c_str() : nullptr);
    quietStatusPageParts(record.widget, record.children->widget);
}

GtkWidget* makeNativeHost(Record& record) {
    if (auto* native = record.element->nativeWidget(); native && native->gtkWidget()) return native->gtkWidget();
    return gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
}

// In the order of NodeKind.
constexpr std::array kWidgetKinds{
    WidgetKind{NodeKind::empty, makeViewBox, updateNothing, nullptr},
    WidgetKind{NodeKind::group, makeViewBox, updateNothing, nullptr},
    WidgetKind{NodeKind::component, makeViewBox, updateNothing, nullptr},
    WidgetKind{NodeKind::navigationStack, makeNavigationStack, updateNothing, nullptr},
    WidgetKind{NodeKind::form, makeForm, updateNothing, nullptr},
    WidgetKind{NodeKind::section, makeSection, updateSection, nullptr},
    WidgetKind{NodeKind::vstack, makeVStack, updateStack, nullptr},
    WidgetKind{NodeKind::hstack, makeHStack, updateStack, nullptr},
    WidgetKind{NodeKind::zstack, makeZStack, updateNothing, nullptr},
    WidgetKind{NodeKind::scrollView, makeScrollView, updateNothing, nullptr},
    WidgetKind{NodeKind::spacer, makeSpacer, updateNothing, arrangeSpacer},
    WidgetKind{NodeKind::divider, makeDivider, updateNothing, arrangeDivider},
    WidgetKind{NodeKind::text, makeText, updateText, arrangeText},
    WidgetKind{NodeKind::label, makeLabel, updateLabel, nullptr},
    WidgetKind{NodeKind::image, makeImage, updateImage, nullptr},
    WidgetKind{NodeKind::textField, makeTextField, updateTextField, nullptr},
    WidgetKind{NodeKind::secureField, makeSecureField, updateSecureField, nullptr},
    WidgetKind{NodeKind::button, makeButton, updateButton, arrangeButton},
    WidgetKind{NodeKind::link, makeButton, updateButton, arrangeButton},
    WidgetKind{NodeKind::toggle, makeToggle, updateToggle, nullptr},
    WidgetKind{NodeKind::progressView, makeProgressView, updateProgressView, nullptr},
    WidgetKind{NodeKind::contentUnavailable, makeContentUnavailable, updateContentUnavailable, nullptr},
    WidgetKind{NodeKind::timeline, makeViewBox, updateNothing, nullptr},
    WidgetKind{NodeKind::nativeHost, makeNativeHost, updateNothing, nullptr},
};

constexpr bool inKindOrder() {
    for (std::size_t i = 0; i < kWidgetKinds.size(); ++i) {
        if (static_cast<std::size_t>(kWidgetKinds[i].kind) != i) return false;
    }
    return kWidgetKinds.size() == static_cast<std::size_t>(NodeKind::nativeHost) + 1;
}
static_assert(inKindOrder(), "one entry per node kind, in the order of NodeKind");

}  // namespace

const WidgetKind& widgetKind(NodeKind kind) { return kWidgetKinds[static_cast<std::size_t>(kind)]; }

void showDisabled(Record& record, bool disabled) {
    if (disabled) {
        gtk_widget_add_css_class(record.widget, disabledClass());
    } else {
        gtk_widget_remove_css_class(record.widget, disabledClass());
    }
    if (record.element->kind() == NodeKind::toggle) setCheckBoxInert(record.widget, disabled);
    if (!record.editable) return;
    // GTK 4.8 applies an entry's undo history even when the entry is not editable, so a disabled
    // field keeps none: undo and redo would change its text behind the user's back. Turning undo
    // off drops the history; a field enabled again starts a new one from the text it then holds.
    if (record.buffer) {
        gtk_text_view_set_editable(GTK_TEXT_VIEW(record.editable), !disabled);
        gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(record.editable), !disabled);
        if (gtk_text_buffer_get_enable_undo(record.buffer) == disabled) {
            gtk_text_buffer_set_enable_undo(record.buffer, !disabled);
        }
    } else {
        GtkEditable* editable = GTK_EDITABLE(record.editable);
        if (gtk_editable_get_editable(editable) == disabled) gtk_editable_set_editable(editable, !disabled);
        // A secure field never keeps a history.
        const bool undo = !disabled && record.element->kind() == NodeKind::textField;
        if (gtk_editable_get_enable_undo(editable) != undo) gtk_editable_set_enable_undo(editable, undo);
    }
    gtk_accessible_update_property(GTK_ACCESSIBLE(record.editable), GTK_ACCESSIBLE_PROPERTY_READ_ONLY, disabled, -1);
}

}  // namespace vorli::platform::ui::gtk
