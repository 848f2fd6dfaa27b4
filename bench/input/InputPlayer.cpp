/*
 * Makes timed pointer and key events through the X test extension and records when each numbered
 * one was sent. A caller fills a Timeline on its own thread, play() copies the steps into a queue,
 * and run() on the worker thread takes one timeline at a time, sleeps to each step and hands it to
 * make(). The queue, both flags and the recorded moments are shared under mutex_; once the
 * constructor has started the worker, only that thread uses the connection, until the destructor
 * has joined it.
 */
#include "InputPlayer.h"

#include <X11/Xlib.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

namespace vorli::bench {

// One counter serves all timelines, so numbers from different timelines do not collide in made_.
// It starts at 1, clear of the -1 that means no number.
int Timeline::nextId() {
    static std::atomic<int> last{0};
    return ++last;
}

void Timeline::add(InputStep step) {
    // In the order of their times; steps of the same time keep the order they were given in.
    const auto after = std::upper_bound(steps_.begin(), steps_.end(), step.at,
                                        [](std::chrono::milliseconds at, const InputStep& s) { return at < s.at; });
    // With steps at 0, 40 and 100 ms, a new one at 40 goes in third place, before the 100.
    steps_.insert(after, step);
}

int Timeline::click(std::chrono::milliseconds at, RootPoint point, std::chrono::milliseconds leadIn) {
    // A click at 200 ms with a lead of 60 moves at 140; one at 50 ms moves at 0. pointer_ follows
    // the order of calls, not of times, so give the steps in time order.
    if (!(point == pointer_)) move(std::max(std::chrono::milliseconds(0), at - leadIn), point);
    const int id = nextId();
    add({at, InputStep::Kind::click, point, 0, id});
    return id;
}

int Timeline::key(std::chrono::milliseconds at, unsigned long keySymbol) {
    const int id = nextId();
    add({at, InputStep::Kind::key, {}, keySymbol, id});
    return id;
}

void Timeline::move(std::chrono::milliseconds at, RootPoint point) {
    add({at, InputStep::Kind::move, point, 0, -1});
    pointer_ = point;
}

InputPlayer::InputPlayer() {
    display_ = XOpenDisplay(nullptr);
    if (display_ == nullptr) throw std::runtime_error("the input thread cannot open the display");
    // The test extension's client library, as GTK's process has it (there is no development
    // package of it to link against).
    xtest_ = dlopen("libXtst.so.6", RTLD_NOW);
    if (xtest_ != nullptr) {
        fakeMotion_ = reinterpret_cast<FakeMotion>(dlsym(xtest_, "XTestFakeMotionEvent"));
        fakeButton_ = reinterpret_cast<FakeButton>(dlsym(xtest_, "XTestFakeButtonEvent"));
        fakeKey_ = reinterpret_cast<FakeKey>(dlsym(xtest_, "XTestFakeKeyEvent"));
    }
    int opcode = 0;
    int event = 0;
    int error = 0;
    if (!fakeMotion_ || !fakeButton_ || !fakeKey_ ||
        !XQueryExtension(display_, "XTEST", &opcode, &event, &error)) {
        // The destructor does not run for a constructor that throws, so the connection is closed
        // here.
        XCloseDisplay(display_);
        throw std::runtime_error("the display has no test extension to make input with");
    }
    // Started last, since run() uses the connection and the three function pointers without a
    // lock.
    thread_ = std::thread([this] { run(); });
}

// run() looks at stopping_ only between timelines: the join waits for the one being played to end,
// and those still queued are dropped.
InputPlayer::~InputPlayer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
    XCloseDisplay(display_);
}

void InputPlayer::play(const Timeline& timeline) {
    {
        std::lock_guard lock(mutex_);
        queued_.push_back(timeline.steps());
    }
    changed_.notify_all();
}

bool InputPlayer::done() const {
    std::lock_guard lock(mutex_);
    // run() empties the queue and sets playing_ under one lock, so a timeline being taken up is
    // never mistaken for a finished one.
    return queued_.empty() && !playing_;
}

std::optional<SteadyTime> InputPlayer::made(int id) const {
    std::lock_guard lock(mutex_);
    const auto found = made_.find(id);
    if (found == made_.end()) return std::nullopt;
    return found->second;
}

std::optional<SteadyTime> InputPlayer::lastClick() const {
    std::lock_guard lock(mutex_);
    return lastClick_;
}

void InputPlayer::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stopping_ || !queued_.empty(); });
        if (stopping_) return;
        const std::vector<InputStep> steps = std::move(queued_.front());
        queued_.erase(queued_.begin());
        playing_ = true;
        // Released while playing, so that play(), done() and made() do not wait through the
        // sleeps.
        lock.unlock();
        const SteadyTime start = std::chrono::steady_clock::now();
        for (const InputStep& step : steps) {
            // Times count from the start, so delays do not add up: if the step at 100 ms takes 5
            // ms, the one at 200 is still due at 200.
            std::this_thread::sleep_until(start + step.at);
            make(step);
            XFlush(display_);
            const SteadyTime made = std::chrono::steady_clock::now();
            std::lock_guard record(mutex_);
            if (step.id >= 0) made_[step.id] = made;
            if (step.kind == InputStep::Kind::click) lastClick_ = made;
        }
        // Everything made has reached the server before the timeline counts as played.
        XSync(display_, False);
        lock.lock();
        playing_ = false;
    }
}

void InputPlayer::make(const InputStep& step) {
    switch (step.kind) {
        case InputStep::Kind::move:
            fakeMotion_(display_, -1, step.point.x, step.point.y, CurrentTime);
            break;
        case InputStep::Kind::click:
            fakeMotion_(display_, -1, step.point.x, step.point.y, CurrentTime);
            fakeButton_(display_, 1, True, CurrentTime);
            fakeButton_(display_, 1, False, CurrentTime);
            break;
        case InputStep::Kind::key: {
            // No modifier is pressed with the key, so the symbol should be one the key gives
            // without Shift.
            const KeyCode code = XKeysymToKeycode(display_, step.key);
            fakeKey_(display_, code, True, CurrentTime);
            fakeKey_(display_, code, False, CurrentTime);
            break;
        }
    }
}

}  // namespace vorli::bench
