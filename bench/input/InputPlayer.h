#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

struct _XDisplay;

// A user's input made through the X server's test extension, from a thread and a connection of its
// own, on a timeline: the main loop of the program under measure never waits while input is made,
// and each event's moment is the one it was flushed to the server.
namespace vorli::bench {

using SteadyTime = std::chrono::steady_clock::time_point;

// A point on the X server's root window.
struct RootPoint {
    int x = 0;
    int y = 0;
    bool operator==(const RootPoint&) const = default;
};

// One thing the user does, at a time from the start of its timeline.
struct InputStep {
    enum class Kind { move, click, key };
    std::chrono::milliseconds at{0};
    Kind kind = Kind::move;
    // Where the pointer goes (move), or is pressed and released (click).
    RootPoint point;
    // Pressed and released at once (key).
    unsigned long key = 0;  // an X key symbol (XK_Tab)
    // The event whose moment is kept; none for -1.
    int id = -1;
};

// Input steps in the order of their times, with the pointer moving to each click a little before.
class Timeline {
public:
    explicit Timeline(RootPoint pointer) : pointer_(pointer) {}

    // A click (press and release in one flush) at `at`; the pointer moves there `leadIn` before when
    // it is elsewhere. Gives the event's number.
    int click(std::chrono::milliseconds at, RootPoint point,
              std::chrono::milliseconds leadIn = std::chrono::milliseconds(60));
    int key(std::chrono::milliseconds at, unsigned long keySymbol);
    void move(std::chrono::milliseconds at, RootPoint point);

    const std::vector<InputStep>& steps() const { return steps_; }
    RootPoint pointer() const { return pointer_; }

private:
    static int nextId();
    void add(InputStep step);

    RootPoint pointer_;
    std::vector<InputStep> steps_;
};

class InputPlayer {
public:
    // Opens its own connection to the display DISPLAY names; throws when it cannot, or when the
    // server has no test extension.
    InputPlayer();
    ~InputPlayer();
    InputPlayer(const InputPlayer&) = delete;
    InputPlayer& operator=(const InputPlayer&) = delete;

    // Starts the timeline now, on the player's thread; the call returns at once. A timeline given
    // while another plays starts after it.
    void play(const Timeline& timeline);
    // Every timeline given has been played.
    bool done() const;
    // The moment the event was flushed to the server, once it was.
    std::optional<SteadyTime> made(int id) const;
    // The moment the last click was made, if one was.
    std::optional<SteadyTime> lastClick() const;

private:
    using Display = ::_XDisplay;
    using FakeMotion = int (*)(Display*, int, int, int, unsigned long);
    using FakeButton = int (*)(Display*, unsigned int, int, unsigned long);
    using FakeKey = int (*)(Display*, unsigned int, int, unsigned long);

    void run();
    void make(const InputStep& step);

    Display* display_ = nullptr;
    void* xtest_ = nullptr;
    FakeMotion fakeMotion_ = nullptr;
    FakeButton fakeButton_ = nullptr;
    FakeKey fakeKey_ = nullptr;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::vector<InputStep>> queued_;
    bool playing_ = false;
    bool stopping_ = false;
    std::map<int, SteadyTime> made_;
    std::optional<SteadyTime> lastClick_;
    std::thread thread_;
};

}  // namespace vorli::bench
