#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace vorli::test {

// What a window manager does to the windows of an X display, done by a test (the private server
// runs none): list a process's windows, minimize, restore and close them. Xlib stays inside, so
// that its macros never meet the code under test.
class WindowManagerClient {
public:
    using WindowId = unsigned long;

    // Connects to the display; connected() tells whether that worked.
    explicit WindowManagerClient(const std::string& display);
    ~WindowManagerClient();
    WindowManagerClient(const WindowManagerClient&) = delete;
    WindowManagerClient& operator=(const WindowManagerClient&) = delete;

    bool connected() const { return display_ != nullptr; }

    // The shown (viewable) top-level windows whose _NET_WM_PID is `pid`.
    std::vector<WindowId> shownWindowsOf(pid_t pid);
    // Iconifies as a window manager does: the window is unmapped behind its client's back.
    void minimize(WindowId window);
    void restore(WindowId window);
    // The close button: a WM_DELETE_WINDOW message.
    void close(WindowId window);

    // Shows a window of this client's own and gives it the input focus, as when the user turns
    // to another app; 0 when that failed. It goes with the client.
    WindowId showFocusedWindow();
    // Gives the window the input focus, as when the user turns back to it.
    void focus(WindowId window);
    // The window that has the input focus (0 for none).
    WindowId focusedWindow();

private:
    void* display_ = nullptr;  // ::Display*
};

}  // namespace vorli::test
