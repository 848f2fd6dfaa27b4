#pragma once

#include <webkit/webkit.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "Platform/Time/Clock.h"

namespace vorli::platform::webview {

struct EventRelease {
    void operator()(GdkEvent* event) const { gdk_event_unref(event); }
};
// Held, so that no later event can have its address.
using HeldEvent = std::unique_ptr<GdkEvent, EventRelease>;

// The engine takes the keys of its view one at a time, in order, and hands one that the page did
// not use back to GTK by putting the same event on the display's queue again. A Tab past the page's
// last element (or Shift+Tab before its first) is such a key, and by the time it comes back the page
// has already given the focus to the window's next widget: GTK would then move the focus once more,
// past that widget. A Tab that comes back after the focus has left the view has done its work and
// goes no further; one that comes back while the focus is still here goes on as the engine meant.
//
// A Tab pressed while another is still in the engine would reach the page after the page has given
// its focus away (the engine sends the next key as soon as it has the answer to the last), and the
// page would use it to move its own focus while the window's is elsewhere: the key would be lost to
// the window. So the engine gets one Tab at a time: a Tab that comes while one is in the engine, and
// every key after it, wait here in their order until the engine is done with that one, and are then
// put on the display's queue again, one at a time, where the focus of that moment decides where
// each goes.
//
// The engine is done with a Tab when it hands it back, or when the page has used it, which nothing
// tells. The engine answers a question about the page (whether it could copy) only after the key it
// is sending the page at the time: asked again at each answer while keys are on their way, it has
// taken one more key at least at each. Once it has taken the Tab and the display's queue, which
// would hold the Tab if it was handed back, has had its turn, the page has used the Tab. An engine
// that does not answer in time holds no key: the keys then go on as they come, each Tab remembered
// until the next.
//
// No key is held for long. A hold ends when no held key has moved on for a while (the key put back
// on the display's queue went elsewhere: to a modal window, which holds GTK's grab), when the window
// stops being the active one, and when another window holds the grab as the next key would be put
// back (a modal window, such as the engine's file chooser). The keys held then go on at once, in
// their order and without being held again until the engine answers, unless another window holds
// the grab: then they go nowhere, since they were meant for the page and would reach that window
// instead. Keys held for a page whose web process ends, or for a view that leaves the window, go
// nowhere either.
class WindowKeys : public std::enable_shared_from_this<WindowKeys> {
public:
    WindowKeys(WebKitWebView* engine, GtkWidget* window);
    ~WindowKeys();
    WindowKeys(const WindowKeys&) = delete;
    WindowKeys& operator=(const WindowKeys&) = delete;

    // The page's web process ended, and the keys meant for it end with it.
    void pageEnded();

private:
    struct TabInEngine {
        HeldEvent event;
        // Of the keys given to the engine, counted from the first, this one included.
        std::uint64_t number = 0;
        std::optional<time::Clock::TimerId> waitTimer;
    };
    struct Question {
        std::weak_ptr<WindowKeys> keys;
        // The keys the engine had been given when it was asked.
        std::uint64_t given = 0;
    };

    static gboolean eventReached(GtkEventControllerLegacy*, GdkEvent* event, gpointer self);
    static void activeChanged(GObject* window, GParamSpec*, gpointer self);
    gboolean reached(GdkEvent* event);
    gboolean give(GdkEvent* event);
    GtkWidget* window() const;
    bool focusInView() const;
    bool grabbedElsewhere() const;
    bool holding() const { return putBack_ || !waiting_.empty(); }
    void putBackNext();
    void keepDeadline(bool moved);
    void cancelDeadline();
    void holdExpired(std::uint64_t generation);
    void stopWhenTheyCome();
    void endHold();
    void askSoon();
    void ask();
    void answered(std::uint64_t given);
    void tabUsed();
    void waitedTooLong(std::uint64_t tab);
    void forgetTab();

    WebKitWebView* engine_;
    // On the window, which owns it (cleared when it goes): it sees every key before the focused
    // widget does, the ones the engine hands back included.
    GtkEventController* controller_;
    std::shared_ptr<time::Clock> clock_ = time::sharedClock();
    std::optional<TabInEngine> tab_;
    // Stopped on their way, in the order they came.
    std::deque<HeldEvent> waiting_;
    // The first of them, put on the display's queue again and not yet back here.
    HeldEvent putBack_;
    // Keys meant for a page that ended, still on their way here: stopped when they come.
    std::vector<HeldEvent> stopped_;
    // Until a held key has moved on; the generation tells a timer that fired from a later one.
    std::optional<time::Clock::TimerId> holdTimer_;
    std::uint64_t holdGeneration_ = 0;
    std::uint64_t keysGiven_ = 0;
    // The engine is done with every key up to this one.
    std::uint64_t keysTaken_ = 0;
    bool asking_ = false;
    // Set when the engine kept a Tab too long, or a hold ended, until the engine answers again.
    bool engineSlow_ = false;
    guint askSource_ = 0;
    guint usedSource_ = 0;
};

}  // namespace vorli::platform::webview
