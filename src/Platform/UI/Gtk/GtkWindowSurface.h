#pragma once

#include <gtk/gtk.h>

namespace vorli::platform::ui::gtk {

// Makes the window leave nothing of itself connected to its surface once it lets the surface go
// (when it is unrealized, which closing it does).
//
// GTK 4.8 leaves a window's "compute-size" handler on the window's surface after unrealizing
// the window, and on X11 the destroyed surface lives on until the server confirms its end: an
// event that arrives for it meanwhile (the window was hidden just before it closed, say) then
// asks the window for its size after the window has been freed. Call once, for every window
// that this code makes.
void releaseSurfaceWithWindow(GtkWindow& window);

}  // namespace vorli::platform::ui::gtk
