#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// When a program reached the accessibility bus: the moment the AT-SPI registry answered the
// program's "Embed" call (org.a11y.atspi.Socket), after which the registry lists the application
// for every client. A connection of its own watches the bus as a monitor
// (org.freedesktop.DBus.Monitoring) and sees the call and its answer as they pass; which process
// made the call is asked of the bus afterwards, on a second connection.
namespace vorli::bench {

class RegistryWatcher {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Watches the bus at `address` until the object goes; failure() says why it could not.
    explicit RegistryWatcher(const std::string& address);
    ~RegistryWatcher();
    RegistryWatcher(const RegistryWatcher&) = delete;
    RegistryWatcher& operator=(const RegistryWatcher&) = delete;

    const std::string& failure() const;

    // When the registry answered the Embed call of `pid`, made since the watcher started,
    // waiting for it until the deadline. The process must still be on the bus.
    std::optional<TimePoint> registeredAt(pid_t pid, TimePoint deadline);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vorli::bench
