#include "Platform/UI/Gtk/GtkAccessibility.h"

#include "Platform/UI/Accessibility.h"

namespace vorli::platform::ui::gtk {

namespace {

void toggleActivated(GSimpleAction*, GVariant*, gpointer data) {
    auto* check = GTK_CHECK_BUTTON(data);
    gtk_check_button_set_active(check, !gtk_check_button_get_active(check));
}

}  // namespace

std::string accessibleDescription(const std::optional<std::string>& identifier, bool updatesFrequently,
                                  const std::optional<std::string>& value) {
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

void applyAccessibility(GtkWidget* widget, Element& element, bool insideCombined) {
    if (!widget) return;
    auto* accessible = GTK_ACCESSIBLE(widget);
    const auto& a11y = element.data().accessibility;

    if (a11y.hidden || insideCombined) {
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

    // A field is named by its placeholder unless it has a label of its own.
    const bool isField = element.kind() == NodeKind::textField || element.kind() == NodeKind::secureField;
    if (a11y.label || isField || (a11y.combine && !isAccessibleLeaf(element.kind()))) {
        const std::string label = accessibilityLabel(element);
        gtk_accessible_update_property(accessible, GTK_ACCESSIBLE_PROPERTY_LABEL, label.c_str(), -1);
    } else {
        // Unlabelled widgets name themselves from what they show.
        gtk_accessible_reset_property(accessible, GTK_ACCESSIBLE_PROPERTY_LABEL);
    }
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

}  // namespace vorli::platform::ui::gtk
