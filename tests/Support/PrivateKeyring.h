#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vorli::test {

// A Secret Service of the test process's own: a private D-Bus session bus and an unlocked
// gnome-keyring (secrets only) whose files live in a fresh temporary folder, so that the
// user's real keyring is never reached.
//
// Started once per process, on the first call, and stopped (folder removed) at exit. Until
// then DBUS_SESSION_BUS_ADDRESS of the process points at the private bus, so libsecret must
// not have been used before the first call. The first call must come from the main thread:
// the daemons are told to end with the thread that started them.
class PrivateKeyring {
public:
    // Success once the default collection is there and unlocked; otherwise a failure that
    // says what went wrong (the same one on every later call).
    static testing::AssertionResult ensureRunning();

    // The private bus, once running.
    static std::string busAddress();
};

}  // namespace vorli::test
