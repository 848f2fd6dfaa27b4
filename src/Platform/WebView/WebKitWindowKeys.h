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
// One rule holds for all of it: input goes on untouched and at once while nothing is held; input
// that waited goes on as the user made it, in its order and to the widget it was made over, paced
// only against what waited with it, never against the clock of input that went on late; and once
// a hold is over nothing of it is left: no lateness, no count of presses, no target.
//
// | What waits                                    | Until                                        |
// |-----------------------------------------------|----------------------------------------------|
// | a key for the page while a Tab is in the      | the engine has handed that Tab back or the   |
// | engine                                        | page has used it                             |
// | a click, scroll, touch or drag, on the page   | the engine is done with the keys before it,  |
// | or beside it, while keys for the page are in  | the Tab in it included                       |
// | the engine                                    |                                              |
// | a key for the page after a click on the page  | the engine has sent the page the click       |
// | (a new page in the view ends that wait)       |                                              |
// | input that comes inside the dispatch of the   | that dispatch is over                        |
// | input before it (an input method's module    |                                              |
// | turning the main loop while it filters a key) |                                              |
// | the pointer's input that waited, while a      | that press's release has come                |
// | later press that waits too has its button down|                                              |
// | the release of a press that waited, if it     | as long after its press went on as the user  |
// | waited too                                    | held the button                              |
// | anything after input that waits               | that input has gone on                       |
//
// | How what waited goes on                                                                      |
// |----------------------------------------------------------------------------------------------|
// | one at a time, in order; a key goes where the focus of that moment leads it                  |
// | a press or scroll goes behind the motion that put it on its widget, if the pointer has gone   |
// | on over another widget since: GTK gives it to the widget under the last motion it took in     |
// | a press made as a click of its own (as long after the last press as GTK's double-click time  |
// | or more, by the events' own times) ends GTK's count of presses first: GTK counts by the time  |
// | between the presses going on, which is not the user's after a wait                           |
// | a motion is not waited for: GDK merges it into a motion of the pointer's after it            |
//
// | What ends a hold                         | Where what waited goes                            |
// |------------------------------------------|---------------------------------------------------|
// | no held input moved on for 1 s           | on at once, in order; later input goes on as it   |
// | the window stops being the active one    | comes until the engine answers again              |
// | a modal window holds the grab            | what was for the page nowhere, but a release of   |
// | the view leaves the window               | the pointer's; the rest on at once, in order, as  |
// |                                          | input that comes then; the page's key put back and|
// |                                          | the Tab in the engine are stopped as they come    |
// | the page's web process ends              | the page's keys nowhere (stopped likewise); the   |
// |                                          | rest goes on as it would have                     |
//
// For the page are the pointer's input made over it, and a key that the last press before it that
// had not gone on, or if none the focus when it came, was to put into the page: a key typed after a
// click beside the page is the widget's it clicked, whatever that click does to the screen.
//
// The engine takes the keys of its view one at a time, in order, and hands one that the page did
// not use back to GTK by putting the same event on the display's queue again. A Tab past the page's
// last element (or Shift+Tab before its first) is such a key, and by the time it comes back the page
// has already given the focus to the window's next widget: GTK would then move the focus once more,
// past that widget. A Tab that comes back after the focus has left the view has done its work and
// goes no further; one that comes back while the focus is still here goes on as the engine meant.
//
// A key pressed while a Tab is still in the engine would reach the page after the page has given
// its focus away, or an input method's module would take it into a composition of the page's that
// the focus leaves behind, and the key would be lost to the window. So while a Tab is in the engine
// every key for the page waits here, in its order, until the engine is done with that Tab, and is
// then put on the display's queue again, one at a time, where the focus of that moment decides where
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
// waits behind it, a hovering motion included.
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
// GTK takes in where the pointer is, and gives a press the pointer's grab until its release, as
// each event first comes, before this stops it: that is why input put back later needs the motion
// before it, and waits while a later press has the grab. A hold that ends for lack of time (what
// was put back went elsewhere: to a modal window, which holds GTK's grab) puts everything back at
// once: the motion before a press or scroll still goes first, but a release is not paced and a
// later press's grab is not waited for.
class WindowKeys : public std::enable_shared_from_this<WindowKeys> {
public:
    WindowKeys(WebKitWebView* engine, GtkWidget* window);
    ~WindowKeys();
    WindowKeys(const WindowKeys&) = delete;
    WindowKeys& operator=(const WindowKeys&) = delete;

    // The page's web process ended, and the keys meant for it end with it.
    void pageEnded();
    // The window it holds the input of; none once it is gone.
    GtkWidget* window() const;
    // The view is in the window again after it was taken out for a moment (a layout that places it
    // anew): held input goes on as before. While it is out, nothing held goes on.
    void placedAgain();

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
        // For a press or scroll: the pointer's last motion before it, which put it on its widget.
        HeldEvent motionBefore;
        // Made over the page, or a key for it: it goes nowhere once the page cannot take it.
        bool forPage = false;
        // Stopped on its way, to be put on the display's queue again.
        bool waited = false;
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
    bool waitsForTheTab(GdkEvent* event) const;
    bool overThePage(GdkEvent* event) const;
    bool meantForThePage(GdkEvent* event) const;
    GtkWidget* widgetAt(GdkEvent* event) const;
    bool pointerMovedOn(const Waiting& held) const;
    bool grabbedByALaterPress() const;
    static gboolean pointerReachedView(GtkEventControllerLegacy*, GdkEvent* event, gpointer self);
    static void pointerCrossedView(GtkEventControllerMotion*, gpointer self);
    void pointerGiven(PointerInEngine given);
    bool clickInEngine() const;
    void askAboutPointerSoon();
    void askAboutPointer();
    void pointerAnswered(std::uint64_t generation);
    void forgetPointer();
    bool focusInView() const;
    bool grabbedElsewhere() const;
    bool holding() const { return putBack_.event || !waiting_.empty(); }
    void putBackNext();
    void putBackSoon();
    void passOn(GdkEvent* motion);
    void pressGoesOn(const Waiting& press);
    // The own time of the last press that went on, if one has.
    std::optional<guint32> lastPressTime() const;
    bool pacedBehindItsPress(const Waiting& next);
    void keepDeadline(bool moved);
    void cancelDeadline();
    void holdExpired(std::uint64_t generation);
    void stopWhenTheyCome();
    void endHold();
    bool putBackAtOnce(const std::deque<Waiting>& held, bool forThePageToo);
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
    // The pointer's last motion that came here, and its last motion or release: GTK took in where it
    // was (none once it left the window).
    HeldEvent lastMotion_;
    HeldEvent pointerAt_;
    // The last press that came here while its button is down: GTK gives the pointer's input to its
    // widget until its release comes.
    HeldEvent grabbingPress_;
    // Motions put on the display's queue again, which go on when they come.
    std::vector<HeldEvent> passing_;
    // The last press that went on: its own time (the display's milliseconds), when it went on
    // (GLib's monotonic clock, microseconds), and whether it had waited.
    struct PressWent {
        guint32 time = 0;
        gint64 wentOn = 0;
        bool waited = false;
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
