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

// The input of a web view's window that waits for the view's engine, so that the page gets it in
// the order the user made it, and no key meant for the page lands elsewhere.
//
// | What waits                                    | Until                                        |
// |-----------------------------------------------|----------------------------------------------|
// | a Tab for the page while one is in the engine | the engine has handed that Tab back or the   |
// |                                               | page has used it                             |
// | a click, scroll, touch or drag, on the page   | the engine is done with the keys before it,  |
// | or beside it, while keys for the page are in  | the Tab in it included                       |
// | the engine                                    |                                              |
// | a key for the page after a click on the page  | the engine has sent the page the click       |
// | (a new page in the view ends that wait)       |                                              |
// | a click that comes sooner after the last click| as long after the last as it came, by the    |
// | that went on than the user made it            | events' own times; a press made as a click   |
// |                                               | of its own, until GTK's double-click time    |
// |                                               | since the last press has passed              |
// | input that comes inside the dispatch of the   | that dispatch is over                        |
// | input before it (an input method's module     |                                              |
// | turning the main loop while it filters a key) |                                              |
// | anything after input that waits               | that input has gone on                       |
//
// | What ends a hold                         | Where what waited goes                            |
// |------------------------------------------|---------------------------------------------------|
// | no held input moved on for 1 s           | on at once, in order; later input goes on as it   |
// | the window stops being the active one    | comes until the engine answers again              |
// | a modal window holds the grab            | nowhere, but a release of the pointer's           |
// | the view leaves the window               | nowhere, but a release; the key put back and the  |
// |                                          | Tab in the engine are stopped as they come (1 s)  |
// | the page's web process ends              | keys nowhere (stopped likewise); the pointer's on |
// | (a press whose button is up and whose    | behind the motion that put it on its widget, put  |
// | pointer is over another widget now)      | back again: GTK gives a press to the widget under |
// |                                          | the pointer's last motion                         |
//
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
// The engine sends the page a click at once, while the keys before it wait in the engine for the
// page's answer to each: so a click (a press or release, scroll, touch, or a motion with a button
// down) waits here while keys wait, and until the engine is done with the keys given to it, then
// goes on where the keys' focus has led. A click beside the page waits too: it would take the
// focus before a held Tab moves it on from the widget clicked. Everything after waiting input
// waits behind it, a hovering motion included, since GTK sends a press to the widget under the
// pointer's last motion.
//
// The engine sends a key at once too, while a click before it waits in the engine behind the
// pointer's last motion, which a page answers when it has drawn its next frame if no button was
// down. So a key for the page typed after a click on it waits until the engine has sent the page
// the click: the events of the pointer's that reached the view are followed one by one, each known
// done at an answer to a question asked while it was the first not known done, which after a
// hovering motion waits for the page's next frame. A run of motions is two at the most, since the
// engine keeps only the one being sent and the last of those on their way.
//
// An input method's GTK module may turn the main loop while it filters a key (IBus's waits there for
// its daemon's answer), before the engine has the key: a question asked then would be answered
// before the key, and input dispatched then would reach the engine before it. So questions are
// asked, and held input is put back, only once the dispatch of the input that went on is over
// (g_main_depth() back at its depth), and input that comes inside it waits. Another module (Fcitx
// 5's) takes a key first and puts the same event on the display's queue again for the engine: a
// Tab that comes back while the focus is still in the view is in the engine once more, and one that
// comes back after the page gave the focus away has done its work, however late.
//
// Held input goes on as the user made it. A click goes on no sooner after the last click than it
// came after it, by the events' own times (a press after the last press, a release after its press;
// a click that came just after one that went on late waits too), since GTK counts a press as part of
// a double or triple click by the time since the last one it took: the presses of a double click go
// on before anything else the main loop has to do, and a press made as a click of its own after
// GTK's timeout that ends the count. A motion put back is not waited for: GDK merges it into a
// motion of the pointer's that comes after it on the queue.
//
// No input is held for long. A hold ends when no held input has moved on for a while (what was put
// back on the display's queue went elsewhere: to a modal window, which holds GTK's grab), when the
// window stops being the active one, and when another window holds the grab as the next input would
// be put back (a modal window, such as the engine's file chooser). What was held then goes on at
// once, in order and without being held again until the engine answers, unless another window holds
// the grab: then it goes nowhere, since it was meant for this window and would reach that one
// instead. Keys held for a page whose web process ends, and everything held for a view that leaves
// the window, go nowhere either; a release of the pointer's always goes on, so that no widget is
// left pressed.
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
    // Input stopped on its way, with what it needs to go on as the user made it.
    struct Waiting {
        HeldEvent event;
        // For a press: the pointer's last motion before it, which put the press on its widget.
        HeldEvent motionBefore;
    };
    // An event of the pointer's given to the engine and not known to be done.
    struct PointerInEngine {
        bool motion = false;
        // A hovering motion, which the page answers once it has drawn.
        bool waitsForFrame = false;
        // A press or release: keys typed after it wait for it.
        bool click = false;
    };

    static gboolean eventReached(GtkEventControllerLegacy*, GdkEvent* event, gpointer self);
    static void activeChanged(GObject* window, GParamSpec*, gpointer self);
    static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    gboolean reached(GdkEvent* event);
    gboolean give(GdkEvent* event, Waiting came);
    gboolean waitFirst(Waiting came);
    void wentOn();
    bool insideADispatch();
    bool mustWait(GdkEvent* event) const;
    static gboolean pointerReachedView(GtkEventControllerLegacy*, GdkEvent* event, gpointer self);
    static void pointerCrossedView(GtkEventControllerMotion*, gpointer self);
    void pointerGiven(PointerInEngine given);
    bool clickInEngine() const;
    void askAboutPointerSoon();
    void askAboutPointer();
    void pointerAnswered(std::uint64_t generation);
    void forgetPointer();
    GtkWidget* window() const;
    bool focusInView() const;
    bool grabbedElsewhere() const;
    bool pressedElsewhere(GdkEvent* event) const;
    bool holding() const { return putBack_.event || !waiting_.empty(); }
    void putBackNext();
    void putBackSoon();
    void passOn(GdkEvent* motion);
    bool pacedBehindTheLastClick(const Waiting& next);
    void keepDeadline(bool moved);
    void cancelDeadline();
    void holdExpired(std::uint64_t generation);
    void stopWhenTheyCome();
    void endHold();
    void putEndsBack(const std::deque<Waiting>& held);
    void callSoon(guint& source, gint priority, void (WindowKeys::*call)());
    void askSoon();
    void moveOnSoon();
    void ask();
    void answered(std::uint64_t given);
    void moveOn();
    void waitedTooLong(std::uint64_t tab);
    void forgetTab();

    WebKitWebView* engine_;
    // On the window, which owns it (cleared when it goes): it sees every key before the focused
    // widget does, the ones the engine hands back included.
    GtkEventController* controller_;
    // On the view: they see what of the pointer's reaches it.
    GtkEventController* viewPointer_;
    GtkEventController* viewCrossing_;
    std::shared_ptr<time::Clock> clock_ = time::sharedClock();
    std::optional<TabInEngine> tab_;
    // Stopped on their way, in the order they came.
    std::deque<Waiting> waiting_;
    // The last keys given to the engine, which it may hand back.
    std::vector<HeldEvent> given_;
    // The first of them, put on the display's queue again and not yet back here.
    Waiting putBack_;
    // The pointer's last motion that came here.
    HeldEvent lastMotion_;
    // Motions put on the display's queue again, which go on when they come.
    std::vector<HeldEvent> passing_;
    // The last press that went on: its own time (the display's milliseconds), and when it went on
    // (GLib's monotonic clock, microseconds).
    struct PressWent {
        guint32 time = 0;
        gint64 wentOn = 0;
    };
    PressWent lastPress_;
    // The depth of the main loop's dispatches at the earliest input that went on and may still be
    // on its way to the engine (an input method's module may turn the main loop while it filters a
    // key); none once a turn of the loop above it has come.
    int dispatchDepth_ = -1;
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
    guint putBackSource_ = 0;
    guint pacingSource_ = 0;
    // Oldest first.
    std::deque<PointerInEngine> pointerInEngine_;
    bool pointerAsking_ = false;
    std::uint64_t pointerGeneration_ = 0;
    guint pointerAskSource_ = 0;
    // The world of the view's own questions, which the page's scripts do not see.
    static constexpr const char* inputOrderWorld = "vorli-input-order";
};

}  // namespace vorli::platform::webview
