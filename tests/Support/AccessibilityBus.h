#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vorli::test {

// The accessibility bus of the test process's own: at-spi-bus-launcher on the private D-Bus
// session (PrivateKeyring's), which starts the accessibility bus and its registry, so that an
// AT-SPI client (tests/Support/atspi_client.py) can read and drive the test's real windows.
//
// Started once per process on the first call, which must come from the main thread, after the
// private display (VirtualDisplay) and before GTK is initialised: GTK looks for the
// accessibility bus when it opens its display. From then on AT_SPI_BUS_ADDRESS of the process
// names the bus. Stopped at exit.
class AccessibilityBus {
public:
    static testing::AssertionResult ensureRunning();

    // The accessibility bus's address, once running.
    static std::string address();
    // The whole environment for an AT-SPI client process: the private session, the accessibility
    // bus, the display, and nothing of the user's session.
    static std::vector<std::string> clientEnvironment();
};

}  // namespace vorli::test
