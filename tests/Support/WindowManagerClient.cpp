/*
 * Plays the window manager's part on an X display over one Xlib connection, which the constructor
 * opens and the destructor closes. If opening failed, display_ stays null and the methods return
 * at once, with an empty list or 0 where they have a result. Xlib queues requests on the client
 * side, so the methods that change something end with XFlush, which sends them, or XSync, which
 * also waits until the server has processed them.
 */
#include "Support/WindowManagerClient.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace vorli::test {

namespace {

::Display* handle(void* display) { return static_cast<::Display*>(display); }

}  // namespace

WindowManagerClient::WindowManagerClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

WindowManagerClient::~WindowManagerClient() {
    if (display_ != nullptr) XCloseDisplay(handle(display_));
}

std::vector<WindowManagerClient::WindowId> WindowManagerClient::shownWindowsOf(pid_t pid) {
    std::vector<WindowId> found;
    if (display_ == nullptr) return found;
    ::Display* x = handle(display_);
    const Atom pidAtom = XInternAtom(x, "_NET_WM_PID", False);
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned int count = 0;
    // Only direct children of the root are looked at: with no window manager to reparent them,
    // top-level windows sit there.
    if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return found;
    for (unsigned int index = 0; index < count; ++index) {
        XWindowAttributes attributes{};
        if (!XGetWindowAttributes(x, children[index], &attributes)) continue;
        // An unmapped window is not IsViewable, so a minimized one drops out of the list;
        // override_redirect marks windows that bypass window management, such as menus and
        // tooltips.
        if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
        Atom type = 0;
        int format = 0;
        unsigned long items = 0;
        unsigned long after = 0;
        unsigned char* data = nullptr;
        // Success is also returned when the property is missing or of another type; the checks on
        // data, format and items sort those cases out.
        if (XGetWindowProperty(x, children[index], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr) {
            // Xlib hands 32-bit properties over as longs.
            if (format == 32 && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
                found.push_back(children[index]);
            }
            XFree(data);
        }
    }
    if (children != nullptr) XFree(children);
    return found;
}

void WindowManagerClient::minimize(WindowId window) {
    if (display_ == nullptr) return;
    XUnmapWindow(handle(display_), window);
    XFlush(handle(display_));
}

void WindowManagerClient::restore(WindowId window) {
    if (display_ == nullptr) return;
    XMapWindow(handle(display_), window);
    XFlush(handle(display_));
}

void WindowManagerClient::close(WindowId window) {
    if (display_ == nullptr) return;
    ::Display* x = handle(display_);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers the event to the client that created the
    // window, which then decides itself whether to close.
    XSendEvent(x, window, False, NoEventMask, &event);
    XFlush(x);
}

WindowManagerClient::WindowId WindowManagerClient::showFocusedWindow() {
    if (display_ == nullptr) return 0;
    ::Display* x = handle(display_);
    const ::Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 64, 64, 0, 0, 0);
    XMapRaised(x, window);
    // Without a window manager a map takes effect at once; once the server has done it, the
    // window can take the focus.
    XSync(x, False);
    XSetInputFocus(x, window, RevertToPointerRoot, CurrentTime);
    XSync(x, False);
    // XSetInputFocus reports no outcome, so the focus is read back.
    return focusedWindow() == window ? window : 0;
}

void WindowManagerClient::focus(WindowId window) {
    if (display_ == nullptr) return;
    XSetInputFocus(handle(display_), window, RevertToPointerRoot, CurrentTime);
    XSync(handle(display_), False);
}

WindowManagerClient::WindowId WindowManagerClient::focusedWindow() {
    if (display_ == nullptr) return 0;
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(handle(display_), &focus, &revert);
    // PointerRoot is 1, not a window, and becomes 0; None is 0 already.
    return focus == PointerRoot ? 0 : focus;
}

}  // namespace vorli::test
