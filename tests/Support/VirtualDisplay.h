#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vorli::test {

// A private X server (Xvfb) of the test process's own, so that windows and web views of a test
// never reach the machine's display.
//
// Started once per process, on the first call, and stopped at exit (the server also ends with the
// process if it is killed). From the first call on, DISPLAY of the process names the private
// server, WAYLAND_DISPLAY is unset and GDK_BACKEND is "x11", so GTK must not have opened a display
// before the first call. The first call must come from the main thread.
class VirtualDisplay {
public:
    // Success once the server accepts connections; otherwise a failure that says what went wrong
    // (the same one on every later call).
    static testing::AssertionResult ensureRunning();

    // The display name (":N"), once running.
    static std::string name();
};

}  // namespace vorli::test
