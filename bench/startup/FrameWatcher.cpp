/*
 * Records when each new top-level window of an X display first draws, and when it first shows
 * something in its upper part, for callers who ask by process id. A thread with its own connection
 * reads create, map, unmap and damage events, updates the window records under the mutex and
 * signals the condition variable on which the two queries wait. The constructor returns only once
 * the thread is listening or has failed, so failure() should be looked at before asking for
 * frames. The destructor wakes the thread through a pipe and joins it.
 */
#include "FrameWatcher.h"

#include <poll.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>

#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vorli::bench {

namespace {

using SteadyClock = std::chrono::steady_clock;

// A window can go between the event that names it and the request about it.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// The property is one the client sets itself, so a window may have none; the result is then empty
// and run() tries again at a later event.
std::optional<pid_t> pidOf(Display* display, Window window) {
    const Atom property = XInternAtom(display, "_NET_WM_PID", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::optional<pid_t> pid;
    if (XGetWindowProperty(display, window, property, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr && type == XA_CARDINAL && format == 32 && count == 1) {
        // Xlib hands back format 32 data as an array of longs, even where a long has 64 bits.
        pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
    }
    // Data can also be returned when the type or format is not the one wanted, so it is freed
    // outside the test.
    if (data != nullptr) XFree(data);
    return pid;
}

}  // namespace

struct FrameWatcher::State {
    struct Record {
        FrameWatcher::TimePoint created{};
        std::optional<pid_t> pid;
        bool mapped = false;
        // Mapped in the batch of events being read: a damage in the same batch is the server's.
        bool mappedJustNow = false;
        // Both moments are set once and kept, also after the window is unmapped.
        std::optional<FrameWatcher::TimePoint> firstFrame;
        std::optional<FrameWatcher::TimePoint> firstFrameWithUpperContent;
    };

    std::mutex mutex;
    std::condition_variable changed;
    std::map<Window, Record> windows;  // every top-level window seen, also once it has gone
    // Written only before the constructor returns, which is why failure() reads it without the
    // mutex.
    std::string failure;
    // The thread polls the first end and the destructor writes to the second; -1 means not opened.
    int wake[2] = {-1, -1};
    std::thread thread;

    void run(const std::string& name, std::promise<void>& started);
    // The member pointer chooses which of the two moments to compare. The caller holds the mutex.
    std::optional<TimePoint> earliest(pid_t pid, std::optional<TimePoint> Record::*moment) const;
};

namespace {

// Whether the window shows anything in its upper part, below where a title bar ends (from a
// tenth to two fifths of its height): one column of pixels down its middle that is not all of
// one colour.
bool showsUpperContent(Display* display, Window window, int width, int height) {
    // For a window of 430 by 880 this reads x = 215 from y = 88 up to, not including, 352: 264
    // pixels.
    const int top = height / 10;
    const int bottom = height * 2 / 5;
    if (width <= 0 || bottom <= top) return false;
    XImage* column = XGetImage(display, window, width / 2, top, 1, static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    // The window may have gone or been unmapped since its damage was reported; that counts as
    // showing nothing.
    if (column == nullptr) return false;
    bool varies = false;
    const unsigned long first = XGetPixel(column, 0, 0);
    for (int y = 1; y < bottom - top && !varies; ++y) varies = XGetPixel(column, 0, y) != first;
    XDestroyImage(column);
    return varies;
}

}  // namespace

void FrameWatcher::State::run(const std::string& name, std::promise<void>& started) {
    Display* display = XOpenDisplay(name.c_str());
    int damageEvent = 0;
    int damageError = 0;
    if (display == nullptr) {
        failure = "cannot open the display " + name;
    } else if (!XDamageQueryExtension(display, &damageEvent, &damageError)) {
        failure = "the display has no damage extension";
    }
    if (!failure.empty()) {
        if (display != nullptr) XCloseDisplay(display);
        // Needed on the failing path too, or the constructor would wait forever.
        started.set_value();
        return;
    }
    // Xlib's default handler ends the process on an error. The handler set here holds for the
    // whole process, not just this connection.
    XSetErrorHandler(ignoreErrors);
    const Window root = DefaultRootWindow(display);
    XSelectInput(display, root, SubstructureNotifyMask);
    // The server has taken the selection before the constructor is released, so a window created
    // after that is not missed.
    XSync(display, False);
    started.set_value();

    while (true) {
        pollfd entries[2] = {{ConnectionNumber(display), POLLIN, 0}, {wake[0], POLLIN, 0}};
        // Events Xlib has already read into its queue no longer make the socket readable, so poll
        // may only block when none are pending. When it is skipped, revents stays 0 and the wake
        // pipe is looked at on a later pass.
        if (XPending(display) == 0 && ::poll(entries, 2, -1) < 0) continue;
        if (entries[1].revents != 0) break;
        std::vector<Window> mappedInBatch;
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            const auto now = SteadyClock::now();
            std::lock_guard lock(mutex);
            if (event.type == CreateNotify && event.xcreatewindow.parent == root) {
                // Before the client can map it: a damage record from the window's first moment.
                XDamageCreate(display, event.xcreatewindow.window, XDamageReportNonEmpty);
                // A window id the server uses again gets a fresh record in place of the old one.
                windows[event.xcreatewindow.window] = Record{now, std::nullopt, false, false, std::nullopt, std::nullopt};
            } else if (event.type == MapNotify && event.xmap.event == root) {
                auto found = windows.find(event.xmap.window);
                if (found != windows.end()) {
                    found->second.mapped = true;
                    found->second.mappedJustNow = true;
                    mappedInBatch.push_back(event.xmap.window);
                    if (!found->second.pid) found->second.pid = pidOf(display, event.xmap.window);
                }
            } else if (event.type == UnmapNotify && event.xunmap.event == root) {
                auto found = windows.find(event.xunmap.window);
                if (found != windows.end()) found->second.mapped = false;
            } else if (event.type == damageEvent + XDamageNotify) {
                const auto& damage = reinterpret_cast<const XDamageNotifyEvent&>(event);
                // The record reports only a change from undamaged to damaged. Without emptying it
                // here, no later drawing in this window would be reported.
                XDamageSubtract(display, damage.damage, None, None);
                auto found = windows.find(damage.drawable);
                if (found != windows.end() && found->second.mappedJustNow) {
                    // The server paints the window's background as it maps it, within the same
                    // request and so before it sends anything else: that is no frame of the
                    // client's, which draws only once it has seen the window mapped.
                    found->second.mappedJustNow = false;
                } else if (found != windows.end() && found->second.mapped) {
                    auto& record = found->second;
                    if (!record.pid) record.pid = pidOf(display, damage.drawable);
                    if (!record.firstFrame) {
                        record.firstFrame = now;
                        changed.notify_all();
                    }
                    // Tried at each damage until it succeeds, as the first frame may still be
                    // blank. The pixels are fetched with the mutex held, but the moment kept is
                    // the one from before the fetch.
                    if (!record.firstFrameWithUpperContent &&
                        showsUpperContent(display, damage.drawable, damage.geometry.width, damage.geometry.height)) {
                        record.firstFrameWithUpperContent = now;
                        changed.notify_all();
                    }
                }
            }
        }
        std::lock_guard lock(mutex);
        // A window mapped without any damage in its batch loses the mark here, so that its first
        // damage in a later batch counts as a frame.
        for (const Window window : mappedInBatch) {
            if (auto found = windows.find(window); found != windows.end()) found->second.mappedJustNow = false;
        }
    }
    XCloseDisplay(display);
}

FrameWatcher::FrameWatcher(const std::string& display) : state_(std::make_shared<State>()) {
    if (::pipe(state_->wake) != 0) {
        state_->failure = "cannot create a pipe";
        return;
    }
    std::promise<void> started;
    auto ready = started.get_future();
    state_->thread = std::thread([state = state_, display, &started] { state->run(display, started); });
    // The thread uses the promise by reference, so this frame must last until it is set.
    ready.wait();
}

FrameWatcher::~FrameWatcher() {
    if (state_->wake[1] >= 0) {
        const char stop = 0;
        // Any byte will do: the thread only checks that the pipe has become readable.
        [[maybe_unused]] const auto written = ::write(state_->wake[1], &stop, 1);
    }
    if (state_->thread.joinable()) state_->thread.join();
    // Closed after the join, because the thread polls the read end until it ends.
    for (const int descriptor : state_->wake) {
        if (descriptor >= 0) ::close(descriptor);
    }
}

const std::string& FrameWatcher::failure() const { return state_->failure; }

std::optional<FrameWatcher::TimePoint> FrameWatcher::State::earliest(
    pid_t pid, std::optional<TimePoint> Record::*moment) const {
    std::optional<TimePoint> first;
    for (const auto& [window, record] : windows) {
        const auto& seen = record.*moment;
        // A record without a process id matches no caller. With windows first drawn at 120 and 90
        // ms, the result is 90, whatever their order in the map.
        if (record.pid == pid && seen && (!first || *seen < *first)) first = seen;
    }
    return first;
}

std::optional<FrameWatcher::TimePoint> FrameWatcher::firstFrameOf(pid_t pid, TimePoint deadline) {
    std::unique_lock lock(state_->mutex);
    std::optional<TimePoint> first;
    // The condition is checked before any waiting, so a frame already recorded is returned at
    // once; at the deadline the result is empty.
    state_->changed.wait_until(lock, deadline, [&] {
        first = state_->earliest(pid, &State::Record::firstFrame);
        return first.has_value();
    });
    return first;
}

std::optional<FrameWatcher::TimePoint> FrameWatcher::firstFrameWithUpperContentOf(pid_t pid, TimePoint deadline) {
    std::unique_lock lock(state_->mutex);
    std::optional<TimePoint> first;
    state_->changed.wait_until(lock, deadline, [&] {
        // Never earlier than firstFrameOf() for the same process, since a window's first frame is
        // recorded before its content is looked at.
        first = state_->earliest(pid, &State::Record::firstFrameWithUpperContent);
        return first.has_value();
    });
    return first;
}

}  // namespace vorli::bench
