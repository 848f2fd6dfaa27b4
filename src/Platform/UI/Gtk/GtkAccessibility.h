#pragma once

#include <optional>
#include <string>

#include <gtk/gtk.h>

#include "Platform/UI/Element.h"

// The view layer's accessibility on GTK 4.8, in one place.
//
// What GTK 4.8 carries over AT-SPI (measured under Xvfb with a private D-Bus session and
// python3-pyatspi as the client): the accessible name (GTK_ACCESSIBLE_PROPERTY_LABEL, honoured
// on buttons, entries and containers; a GtkLabel resets it on every text change), the
// accessible description (GTK_ACCESSIBLE_PROPERTY_DESCRIPTION), the hidden and disabled states,
// a label's and an entry's live text through the Text interface, button presses through the
// Action interface, entry edits through EditableText. It carries no accessibility identifier
// (AccessibleId stays empty) and no value text; and an element without a name is named by its
// widget type (a list "GtkListBox", a window "GtkApplicationWindow"), which a screen reader
// speaks. So:
//
// - The description is what a screen reader speaks after the name: the element's value alone,
//   as plain text, where it has one. Only where device checks are switched on (the environment
//   variable VORLI_ACCESSIBILITY_IDENTIFIERS=1) do identifier and traits travel in it too, as
//   lines joined by "\n", in this order and each only when set:
//       id=<identifier>
//       traits=updatesFrequently
//       value=<value>           (always last: the value runs to the end and may span lines)
//   A device check finds an element by identifier by walking the tree from the application's
//   accessible and reading each description's first line; it reads the value as everything
//   after "value=". An element's shown text is read through the Text interface with
//   getText(0, characterCount) (-1 as the end offset returns nothing on GTK 4.8), or, for a text
//   that is a reading stop (below), as its name.
// - Labels: every leaf (text, label, button, link, toggle, field, image, progress view) is named
//   with its label: the explicit one, else what it shows (a field: its placeholder); a text's
//   name is set again after every text change, which resets it. A combined element is one
//   accessible (its container) named with the combined label, and everything inside it is
//   hidden from the client. Widgets that only hold or decorate others are named with nothing,
//   never by their type.
// - Hidden elements are hidden (their whole subtree goes with them), and so is whatever is drawn
//   fully transparent.
// - Toggles are check buttons, which GTK 4.8 gives no action: each gets the widget action group
//   "a11y" with the action "toggle", which a client activates (AT-SPI action "a11y.toggle").
//
// The keyboard (GTK's focus chain) is how a screen reader's user moves on this toolkit: GTK 4.8
// on X11 gives a screen reader no screen positions, so its flat review finds nothing. So every
// element a client lists is a focus stop, in reading order: a control is one by itself, and so
// it stays while it is disabled (it is then marked disabled, dimmed and ignores input, rather
// than made insensitive, which would take it out of the chain and drop the focus it holds); an
// element that only shows something (a text, a label, a combined element, a progress view's
// title) is a reading stop: a focusable widget that carries the element's name and description.
namespace vorli::platform::ui::gtk {

// Whether identifiers and traits are published for device checks: VORLI_ACCESSIBILITY_IDENTIFIERS
// is "1" in the environment. Read afresh on every call.
bool publishesDeviceCheckFields();

// The description text for an element, per the form above; empty when it carries nothing.
std::string accessibleDescription(const std::optional<std::string>& identifier, bool updatesFrequently,
                                  const std::optional<std::string>& value,
                                  bool deviceCheckFields = publishesDeviceCheckFields());

struct AccessibilityPlacement {
    // Hidden from the client: inside a combined element, or drawn fully transparent.
    bool hidden = false;
    // The element is shown disabled.
    bool disabled = false;
    // Keep the name the widget has while it holds the focus: the change is the clock's, not the
    // user's (a countdown), and a screen reader would speak every step of it.
    bool keepsFocusedName = false;
};

// Applies the element's accessibility to the widget that a client reads for it.
void applyAccessibility(GtkWidget* widget, Element& element, const AccessibilityPlacement& placement);

// Names a widget that only holds or decorates others with nothing, so that it is never named by
// its type.
void nameWithNothing(GtkWidget* widget);

// Names with nothing the parts that GTK and libadwaita put inside their widgets and leave
// unnamed (a header bar's title box, a check button's indicator, scroll bars), below `root`.
void nameToolkitParts(GtkWidget* root);

// Hides a widget's subtree from the client (a part that its element's own widget speaks for).
void hideFromClient(GtkWidget* widget, bool hidden = true);

// Makes a widget a reading stop, or no longer one.
void setReadingStop(GtkWidget* widget, bool stop);

// Closes the window when the user presses Escape.
void closeOnEscape(GtkWindow& window);

// Gives a check button the "a11y.toggle" action, which activates it as Space does.
void installToggleAction(GtkWidget* checkButton);

// Lets the application reach the accessibility bus as soon as the window is mapped, whatever
// the window is drawing. Call once for every window that this code makes, before it is shown.
//
// GTK 4.8 announces the application's accessible root to the AT-SPI registry (its "Embed" call)
// from an idle source that it queues when the first window is mapped, at G_PRIORITY_DEFAULT_IDLE
// and named "[gtk] ATSPI root registration"; until that call has been answered, no client sees
// the application. The frame clock paints at GDK_PRIORITY_REDRAW, ahead of it: while something
// animates (the progress screen's spinner) and every frame takes longer than the frame interval
// (software GL on a busy machine, or a slow machine without a GPU), a frame is always due and
// the source does not run until the animation stops. So once the window is mapped, the queued
// source is moved ahead of the frame clock. It only registers two objects on the bus and makes
// one asynchronous call. A GTK that queues no such source (another version, no accessibility
// bus) is left as it is.
void announceAccessibleRootPromptly(GtkWindow& window);

}  // namespace vorli::platform::ui::gtk
