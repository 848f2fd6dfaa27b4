#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace vorli::test {

// Lets a test see that a connection waits for a lock that another one holds. Between its tries
// SQLite's busy handler sleeps through the connection's VFS; once installed, the default VFS is
// a copy of the one before it that counts those sleeps and otherwise does exactly what it did.
// Only connections opened after install() are counted.
class SqliteLockWaits {
public:
    // Once per process, before the connections to watch are opened; later calls do nothing.
    static void install();
    // The sleeps of busy handlers so far, in the whole process.
    static std::uint64_t count();
    // Waits until count() has passed `seen` (a connection has been in a lock wait since), or
    // until `over` holds (the waiter is done: it never waited), at most until the deadline,
    // which only bounds a broken test; true when count() has passed `seen`.
    static bool waitForMoreThan(std::uint64_t seen, const std::function<bool()>& over,
                                std::chrono::seconds deadline = std::chrono::seconds(60));
};

}  // namespace vorli::test
