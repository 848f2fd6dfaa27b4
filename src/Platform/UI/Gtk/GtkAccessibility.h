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
// accessible description (GTK_ACCESSIBLE_PROPERTY_DESCRIPTION), the hidden state, a label's and
// an entry's live text through the Text interface, button presses through the Action interface,
// entry edits through EditableText. It carries no accessibility identifier (AccessibleId stays
// empty) and no value text. So:
//
// - Identifier, traits and value travel in the description, as lines joined by "\n", in this
//   order and each only when set:
//       id=<identifier>
//       traits=updatesFrequently
//       value=<value>           (always last: the value runs to the end and may span lines)
//   A client finds an element by identifier by walking the tree from the application's
//   accessible and reading each description's first line; it reads the value as everything
//   after "value=". An element's shown text is read through the Text interface with
//   getText(0, characterCount) (-1 as the end offset returns nothing on GTK 4.8).
// - Labels: every leaf (text, label, button, link, toggle, field, image, progress view) is named
//   with its label: the explicit one, else what it shows (a field: its placeholder); a text's
//   name is set again after every text change, which resets it. A combined element is one
//   accessible (its container) named with the combined label, and everything inside it is
//   hidden from the client.
// - Hidden elements are hidden (their whole subtree goes with them).
// - Toggles are check buttons, which GTK 4.8 gives no action: each gets the widget action group
//   "a11y" with the action "toggle", which a client activates (AT-SPI action "a11y.toggle").
namespace vorli::platform::ui::gtk {

// The description text for an element, per the form above; empty when it carries nothing.
std::string accessibleDescription(const std::optional<std::string>& identifier, bool updatesFrequently,
                                  const std::optional<std::string>& value);

// Applies the element's accessibility to the widget that draws it. `insideCombined`: the
// element belongs to a combined element above it and is hidden from the client.
void applyAccessibility(GtkWidget* widget, Element& element, bool insideCombined);

// Gives a check button the "a11y.toggle" action.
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
