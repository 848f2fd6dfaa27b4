#include "Platform/UI/Gtk/GtkAccessibility.h"

#include <cstdlib>
#include <string_view>

#include "Platform/UI/Accessibility.h"

namespace vorli::platform::ui::gtk {

namespace {

// As Space does: through the check box's activation, which a disabled one ignores.
void toggleActivated(GSimpleAction*, GVariant*, gpointer data) { gtk_widget_activate(GTK_WIDGET(data)); }

// Said after a link's name: where its page opens.
constexpr const char* kOpensElsewhere = "，在其他应用中打开页面";
constexpr const char* kReadingStopClass = "vorli-reading-stop";

// The widget has the focus, or a part of it does (an entry's text).
bool holdsFocus(GtkWidget* widget) {
    GtkRoot* root = gtk_widget_get_root(widget);
    GtkWidget* focus = root ? gtk_root_get_focus(root) : nullptr;
    return focus != nullptr && (focus == widget || gtk_widget_is_ancestor(focus, widget));
}

gboolean closeWindow(GtkWidget* window, GVariant*, gpointer) {
    gtk_window_close(GTK_WINDOW(window));
    return TRUE;
}

constexpr std::string_view kRootRegistrationSource = "[gtk] ATSPI root registration";

// How many of the main context's newest sources are looked at. GLib numbers a context's sources
// in the order they are attached; GTK queues the registration while it maps the window, just
// before the handler below runs, so only sources that other threads attach meanwhile come after
// it.
constexpr guint kNewestSourcesSearched = 1024;

GSource* queuedRootRegistration() {
    GMainContext* context = g_main_context_default();
    GSource* probe = g_idle_source_new();
    const guint newest = g_source_attach(probe, context);
    g_source_destroy(probe);
    g_source_unref(probe);
    for (guint id = newest - 1, searched = 0; id > 0 && searched < kNewestSourcesSearched; --id, ++searched) {
        GSource* source = g_main_context_find_source_by_id(context, id);
        if (source == nullptr || g_source_is_destroyed(source)) continue;
        const char* name = g_source_get_name(source);
        if (name != nullptr && kRootRegistrationSource == name) return source;
    }
    return nullptr;
}

void onWindowMapped(GtkWidget*, gpointer) {
    // Behind the events and replies of the default priority, ahead of layout and painting.
    if (GSource* registration = queuedRootRegistration()) g_source_set_priority(registration, G_PRIORITY_HIGH_IDLE);
}

}  // namespace

bool publishesDeviceCheckFields() {
    const char* value = std::getenv("VORLI_ACCESSIBILITY_IDENTIFIERS");
    return value != nullptr && std::string_view(value) == "1";
}

std::string accessibleDescription(const std::optional<std::string>& identifier, bool updatesFrequently,
                                  const std::optional<std::string>& value, bool deviceCheckFields) {
    if (!deviceCheckFields) return value.value_or("");
    std::string text;
    auto line = [&](const std::string& part) {
        if (!text.empty()) text += "\n";
        text += part;
    };
    if (identifier) line("id=" + *identifier);
    if (updatesFrequently) line("traits=updatesFrequently");
    if (value) line("value=" + *value);
    return text;
}

void applyAccessibility(GtkWidget* widget, Element& element, const AccessibilityPlacement& placement) {
    if (!widget) return;
    auto* accessible = GTK_ACCESSIBLE(widget);
    const auto& a11y = element.data().accessibility;

    if (a11y.hidden || placement.hidden) {
        gtk_accessible_update_state(accessible, GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
        return;
    }
    gtk_accessible_reset_state(accessible, GTK_ACCESSIBLE_STATE_HIDDEN);

    // Text fields and toggles show their value themselves (Text interface, checked state); only
    // an explicit value travels in the description.
    const std::string description = accessibleDescription(a11y.identifier, a11y.updatesFrequently, a11y.value);
    if (description.empty()) {
        gtk_accessible_reset_property(accessible, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION);
    } else {
        gtk_accessible_update_property(accessible, GTK_ACCESSIBLE_PROPERTY_DESCRIPTION, description.c_str(), -1);
    }

    if (isControl(element.kind())) {
        gtk_accessible_update_state(accessible, GTK_ACCESSIBLE_STATE_DISABLED, placement.disabled, -1);
    }

    // Leaves are named by what they show (a title, a text, a field's placeholder): GTK 4.8 names
    // neither buttons nor check buttons by their labels, and names texts only now and then. A
    // container is named only when it is labelled or combines what is inside.
    // A native widget names itself (a web view by its page's title) unless it is labelled.
    if (element.kind() == NodeKind::nativeHost && !a11y.label) return;
    const bool page = element.kind() == NodeKind::contentUnavailable;
    if (a11y.label || isAccessibleLeaf(element.kind()) || a11y.combine || page) {
        if (placement.keepsFocusedName && holdsFocus(widget)) return;
        std::string label = accessibilityLabel(element);
        // A page is read as its title and its description, one stop for both.
        if (page && !a11y.label && !a11y.combine && element.data().secondaryText) {
            label += ", " + *element.data().secondaryText;
        }
        // A link hands its page to the desktop's application for it.
        if (element.kind() == NodeKind::link) label += kOpensElsewhere;
        gtk_accessible_update_property(accessible, GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
    } else {
        nameWithNothing(widget);
    }
}

void nameWithNothing(GtkWidget* widget) {
    gtk_accessible_update_property(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_PROPERTY_LABEL, "", -1);
}

void nameToolkitParts(GtkWidget* root) {
    // Types whose instances only hold or draw a part of another widget.
    static constexpr std::string_view kParts[] = {"AdwGizmo", "GtkGizmo", "GtkBuiltinIcon", "GtkRange",
                                                  "GtkScrollbar", "AdwWindowTitle"};
    static const GQuark named = g_quark_from_static_string("vorli-named-with-nothing");
    for (GtkWidget* child = gtk_widget_get_first_child(root); child; child = gtk_widget_get_next_sibling(child)) {
        if (g_object_get_qdata(G_OBJECT(child), named) == nullptr) {
            const std::string_view type = G_OBJECT_TYPE_NAME(child);
            for (const auto part : kParts) {
                if (type == part) nameWithNothing(child);
            }
            g_object_set_qdata(G_OBJECT(child), named, GINT_TO_POINTER(1));
        }
        nameToolkitParts(child);
    }
}

void hideFromClient(GtkWidget* widget, bool hidden) {
    if (hidden) {
        gtk_accessible_update_state(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_STATE_HIDDEN, TRUE, -1);
    } else {
        gtk_accessible_reset_state(GTK_ACCESSIBLE(widget), GTK_ACCESSIBLE_STATE_HIDDEN);
    }
}

void setReadingStop(GtkWidget* widget, bool stop) {
    if (gtk_widget_get_focusable(widget) != stop) gtk_widget_set_focusable(widget, stop);
    if (stop) {
        gtk_widget_add_css_class(widget, kReadingStopClass);
    } else {
        gtk_widget_remove_css_class(widget, kReadingStopClass);
    }
}

void closeOnEscape(GtkWindow& window) {
    GtkEventController* shortcuts = gtk_shortcut_controller_new();
    gtk_shortcut_controller_add_shortcut(
        GTK_SHORTCUT_CONTROLLER(shortcuts),
        gtk_shortcut_new(gtk_keyval_trigger_new(GDK_KEY_Escape, GdkModifierType(0)),
                         gtk_callback_action_new(closeWindow, nullptr, nullptr)));
    gtk_widget_add_controller(GTK_WIDGET(&window), shortcuts);
}

void installToggleAction(GtkWidget* checkButton) {
    GSimpleActionGroup* group = g_simple_action_group_new();
    GSimpleAction* toggle = g_simple_action_new("toggle", nullptr);
    g_signal_connect(toggle, "activate", G_CALLBACK(toggleActivated), checkButton);
    g_action_map_add_action(G_ACTION_MAP(group), G_ACTION(toggle));
    gtk_widget_insert_action_group(checkButton, "a11y", G_ACTION_GROUP(group));
    g_object_unref(toggle);
    g_object_unref(group);
}

void announceAccessibleRootPromptly(GtkWindow& window) {
    g_signal_connect_after(&window, "map", G_CALLBACK(onWindowMapped), nullptr);
}

}  // namespace vorli::platform::ui::gtk
