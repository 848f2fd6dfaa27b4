#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

// When a program's window first shows anything, as the X server sees it: every top-level window
// made on the display gets a damage record as soon as it exists, and the first damage the client
// makes after the window is mapped is the moment its first frame reaches the screen (the private
// server runs no compositor, so a client's drawing is on screen as it lands). The background the
// server itself paints as it maps the window is not counted. Xlib stays inside.
namespace vorli::bench {

class FrameWatcher {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // Watches the display from a thread of its own until the object goes; failure() says why
    // it could not.
    explicit FrameWatcher(const std::string& display);
    ~FrameWatcher();
    FrameWatcher(const FrameWatcher&) = delete;
    FrameWatcher& operator=(const FrameWatcher&) = delete;

    const std::string& failure() const;

    // The first drawing on a mapped top-level window of `pid` (its _NET_WM_PID) made since the
    // watcher started, waiting for it until the deadline.
    std::optional<TimePoint> firstFrameOf(pid_t pid, TimePoint deadline);
    // The first frame of `pid` that draws anything in the window's upper part (from a tenth to
    // two fifths of its height), as a screen does that fills the window from the top, while a
    // screen centred in the window leaves it blank.
    std::optional<TimePoint> firstFrameWithUpperContentOf(pid_t pid, TimePoint deadline);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace vorli::bench
