#include "Platform/WebView/WebKitWindowKeys.h"

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "Platform/Runtime/GLibMainContextExecutor.h"
#include "Platform/WebView/GObjectPtr.h"

namespace vorli::platform::webview {

namespace {

// The clock's timers fire on a thread of their own; what they set going runs on GTK's.
runtime::GLibMainContextExecutor& engineThread() {
    static runtime::GLibMainContextExecutor executor;
    return executor;
}

HeldEvent hold(GdkEvent* event) { return HeldEvent(gdk_event_ref(event)); }

bool isTabPress(GdkEvent* event) {
    if (gdk_event_get_event_type(event) != GDK_KEY_PRESS) return false;
    const guint keyval = gdk_key_event_get_keyval(event);
    return keyval == GDK_KEY_Tab || keyval == GDK_KEY_ISO_Left_Tab || keyval == GDK_KEY_KP_Tab;
}

enum class Input { key, pointer, other };

// What the hold keeps in order: keys, and the pointer's input of every kind (crossings and focus
// changes are no input of the user's of their own).
Input inputOf(GdkEvent* event) {
    switch (gdk_event_get_event_type(event)) {
        case GDK_KEY_PRESS:
        case GDK_KEY_RELEASE: return Input::key;
        case GDK_BUTTON_PRESS:
        case GDK_BUTTON_RELEASE:
        case GDK_MOTION_NOTIFY:
        case GDK_SCROLL:
        case GDK_TOUCH_BEGIN:
        case GDK_TOUCH_UPDATE:
        case GDK_TOUCH_END:
        case GDK_TOUCH_CANCEL:
        case GDK_TOUCHPAD_SWIPE:
        case GDK_TOUCHPAD_PINCH:
        case GDK_TOUCHPAD_HOLD: return Input::pointer;
        default: return Input::other;
    }
}

constexpr GdkModifierType anyButton =
    GdkModifierType(GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK);

// The pointer moving with no button down: it waits only behind other held input.
bool hovers(GdkEvent* event) {
    return gdk_event_get_event_type(event) == GDK_MOTION_NOTIFY && (gdk_event_get_modifier_state(event) & anyButton) == 0;
}

bool endsPress(GdkEvent* event) {
    const GdkEventType type = gdk_event_get_event_type(event);
    return type == GDK_BUTTON_RELEASE || type == GDK_TOUCH_END || type == GDK_TOUCH_CANCEL;
}

// Input that GTK gives to the widget under the last motion of the pointer's it took in, unless a
// press holds the pointer's grab.
bool goesWhereThePointerIs(GdkEvent* event) {
    switch (gdk_event_get_event_type(event)) {
        case GDK_BUTTON_PRESS:
        case GDK_SCROLL:
        case GDK_TOUCHPAD_SWIPE:
        case GDK_TOUCHPAD_PINCH:
        case GDK_TOUCHPAD_HOLD: return true;
        default: return false;
    }
}

int doubleClickTime() {
    int milliseconds = 400;
    if (GtkSettings* settings = gtk_settings_get_default()) {
        g_object_get(settings, "gtk-double-click-time", &milliseconds, nullptr);
    }
    return milliseconds;
}

// GTK counts a press as the next of a double or triple click while its double-click time since the
// last press it took has not run out on its own clock: it ends that count here, for each widget the
// press goes through, as that time's end would. A gesture with a button down (its sequence taken or
// denied) is left as it is.
void endCountOfPresses(GtkWidget* target, GtkWidget* window) {
    for (GtkWidget* widget = target; widget != nullptr; widget = gtk_widget_get_parent(widget)) {
        GObjectPtr<GListModel> controllers(gtk_widget_observe_controllers(widget));
        for (guint i = 0; i < g_list_model_get_n_items(controllers.get()); ++i) {
            GObjectPtr<GtkEventController> controller(GTK_EVENT_CONTROLLER(g_list_model_get_item(controllers.get(), i)));
            if (!GTK_IS_GESTURE_CLICK(controller.get())) continue;
            GList* sequences = gtk_gesture_get_sequences(GTK_GESTURE(controller.get()));
            if (sequences == nullptr) gtk_event_controller_reset(controller.get());
            g_list_free(sequences);
        }
        if (widget == window) break;
    }
}

// The widget of `window` under the point of an event of the pointer's, in the window's own surface
// or in one of a popover of its; none for another surface.
GtkWidget* widgetUnder(GtkWidget* window, GdkEvent* event) {
    GdkSurface* surface = gdk_event_get_surface(event);
    GtkNative* native = surface != nullptr ? gtk_native_get_for_surface(surface) : nullptr;
    if (window == nullptr || native == nullptr || GTK_WIDGET(gtk_widget_get_root(GTK_WIDGET(native))) != window) {
        return nullptr;
    }
    double x = 0;
    double y = 0;
    if (!gdk_event_get_position(event, &x, &y)) return nullptr;
    double offsetX = 0;
    double offsetY = 0;
    gtk_native_get_surface_transform(native, &offsetX, &offsetY);
    return gtk_widget_pick(GTK_WIDGET(native), x - offsetX, y - offsetY, GTK_PICK_DEFAULT);
}

// GTK counts presses into a double or triple click by its own clock, by the time between the presses
// going on, which is not the user's when one of them waited or the main loop came to it late. A press
// the user made as a click of its own (as long after the last press as GTK's double-click time, by
// the events' own times) ends that count first.
void pressGoesOnAfter(std::optional<guint32> lastPress, GdkEvent* press, GtkWidget* window) {
    if (!lastPress || static_cast<gint32>(gdk_event_get_time(press) - *lastPress) < doubleClickTime()) return;
    if (GtkWidget* target = widgetUnder(window, press)) endCountOfPresses(target, window);
}

bool sameMotion(GdkEvent* waiting, GdkEvent* event) {
    return gdk_event_get_event_type(waiting) == GDK_MOTION_NOTIFY && gdk_event_get_event_type(event) == GDK_MOTION_NOTIFY &&
           gdk_event_get_device(waiting) == gdk_event_get_device(event) &&
           gdk_event_get_surface(waiting) == gdk_event_get_surface(event) &&
           gdk_event_get_modifier_state(waiting) == gdk_event_get_modifier_state(event);
}

// On the display's queue again. GDK hands a motion on only when its surface's frame clock flushes
// the queue, which an idle window's clock does not do until asked.
void putOnQueue(GdkEvent* event) {
    gdk_display_put_event(gdk_event_get_display(event), event);
    if (gdk_event_get_event_type(event) != GDK_MOTION_NOTIFY) return;
    if (GdkSurface* surface = gdk_event_get_surface(event)) {
        if (GdkFrameClock* clock = gdk_surface_get_frame_clock(surface)) {
            gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_FLUSH_EVENTS);
        }
    }
}

// Whether the page could copy: the engine answers once the page has taken the events it was sending
// it when asked.
template <typename Answered>
void askAboutThePage(WebKitWebView* engine, Answered answered) {
    webkit_web_view_can_execute_editing_command(
        engine, WEBKIT_EDITING_COMMAND_COPY, nullptr,
        [](GObject* engine, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Answered> call(static_cast<Answered*>(data));
            webkit_web_view_can_execute_editing_command_finish(WEBKIT_WEB_VIEW(engine), result, nullptr);
            (*call)();
        },
        new Answered(std::move(answered)));
}

// As askAboutThePage, and once the page has drawn its next frame: a script of the view's own, in a
// world the page's scripts do not see. A page that is gone answers at once.
template <typename Answered>
void afterThePagesNextFrame(WebKitWebView* engine, const char* world, Answered answered) {
    webkit_web_view_call_async_javascript_function(
        engine, "await new Promise(drawn => requestAnimationFrame(() => setTimeout(drawn)));", -1, nullptr, world,
        nullptr, nullptr,
        [](GObject* engine, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Answered> call(static_cast<Answered*>(data));
            GError* failure = nullptr;
            if (JSCValue* value =
                    webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(engine), result, &failure)) {
                g_object_unref(value);
            }
            if (failure != nullptr) g_error_free(failure);
            (*call)();
        },
        new Answered(std::move(answered)));
}

// Takes the event out of `events` if it is one of them: it is then to be stopped.
bool takeOut(std::vector<HeldEvent>& events, GdkEvent* event) {
    const auto found = std::find_if(events.begin(), events.end(), [&](const auto& held) { return held.get() == event; });
    if (found == events.end()) return false;
    events.erase(found);
    return true;
}

// Keeps the last few of events kept in case they come again: older ones have long come, or never will.
void keepTheLastFew(std::vector<HeldEvent>& events) {
    constexpr std::size_t kept = 8;
    if (events.size() > kept) events.erase(events.begin(), events.end() - kept);
}

// Seconds: the engine answers in milliseconds when it is not stuck, and a key put on the display's
// queue comes back within a turn or two of the main loop.
constexpr double longestWait = 1.0;

// Input still on its way to a window that a web view has left. The keys the view had put on the
// display's queue again, the Tab that was in its engine, and those of a page that ended before were
// meant for the view's page, and are stopped when they reach the window, whose focus is now
// elsewhere (the next screen's field), for as long as they may still come. What the view put back
// for the window goes on, its presses counted as the view counted them.
class LeftKeys {
public:
    // Takes over `controller`, which is still on its window, and takes it off once the time is up.
    static void keep(GtkEventController* controller, std::vector<HeldEvent> events, std::optional<guint32> lastPress) {
        auto* keys = new LeftKeys(controller, std::move(events), lastPress);
        g_signal_connect(controller, "event", G_CALLBACK(reached), keys);
        // Freed with the controller: when its time is up, or with the window.
        g_object_set_data_full(G_OBJECT(controller), "vorli-left-keys", keys,
                               [](gpointer keys) { delete static_cast<LeftKeys*>(keys); });
    }
    ~LeftKeys() {
        if (timeout_ != 0) g_source_remove(timeout_);
    }
    LeftKeys(const LeftKeys&) = delete;
    LeftKeys& operator=(const LeftKeys&) = delete;

private:
    LeftKeys(GtkEventController* controller, std::vector<HeldEvent> events, std::optional<guint32> lastPress)
        : controller_(controller), events_(std::move(events)), lastPress_(lastPress) {
        timeout_ = g_timeout_add(static_cast<guint>(longestWait * 1000), timeIsUp, this);
    }

    static gboolean reached(GtkEventControllerLegacy*, GdkEvent* event, gpointer self) {
        auto* keys = static_cast<LeftKeys*>(self);
        if (takeOut(keys->events_, event)) return GDK_EVENT_STOP;
        if (gdk_event_get_event_type(event) == GDK_BUTTON_PRESS) {
            pressGoesOnAfter(keys->lastPress_, event, gtk_event_controller_get_widget(keys->controller_));
            keys->lastPress_ = gdk_event_get_time(event);
        }
        return GDK_EVENT_PROPAGATE;
    }
    static gboolean timeIsUp(gpointer self) {
        auto* keys = static_cast<LeftKeys*>(self);
        keys->timeout_ = 0;
        // Frees `keys`.
        if (GtkWidget* window = gtk_event_controller_get_widget(keys->controller_)) {
            gtk_widget_remove_controller(window, keys->controller_);
        }
        return G_SOURCE_REMOVE;
    }

    GtkEventController* controller_;
    std::vector<HeldEvent> events_;
    std::optional<guint32> lastPress_;
    guint timeout_ = 0;
};

}  // namespace

WindowKeys::WindowKeys(WebKitWebView* engine, GtkWidget* window)
    : engine_(engine),
      controller_(gtk_event_controller_legacy_new()),
      viewPointer_(gtk_event_controller_legacy_new()),
      viewCrossing_(gtk_event_controller_motion_new()) {
    gtk_event_controller_set_propagation_phase(controller_, GTK_PHASE_CAPTURE);
    g_signal_connect(controller_, "event", G_CALLBACK(eventReached), this);
    gtk_widget_add_controller(window, controller_);
    g_object_add_weak_pointer(G_OBJECT(controller_), reinterpret_cast<gpointer*>(&controller_));
    if (GTK_IS_WINDOW(window)) g_signal_connect(window, "notify::is-active", G_CALLBACK(activeChanged), this);
    // What reaches the view reaches its engine, which turns the pointer's crossings into motions.
    gtk_event_controller_set_propagation_phase(viewPointer_, GTK_PHASE_CAPTURE);
    g_signal_connect(viewPointer_, "event", G_CALLBACK(pointerReachedView), this);
    g_signal_connect(viewCrossing_, "enter", G_CALLBACK(pointerCrossedView), this);
    g_signal_connect(viewCrossing_, "leave", G_CALLBACK(pointerCrossedView), this);
    gtk_widget_add_controller(GTK_WIDGET(engine_), viewPointer_);
    gtk_widget_add_controller(GTK_WIDGET(engine_), viewCrossing_);
    g_signal_connect(engine_, "load-changed", G_CALLBACK(loadChanged), this);
}

WindowKeys::~WindowKeys() {
    for (guint source : {askSource_, usedSource_, pointerAskSource_, putBackSource_, pacingSource_}) {
        if (source != 0) g_source_remove(source);
    }
    g_signal_handlers_disconnect_by_data(engine_, this);
    for (GtkEventController* viewController : {viewPointer_, viewCrossing_}) {
        g_signal_handlers_disconnect_by_data(viewController, this);
        gtk_widget_remove_controller(GTK_WIDGET(engine_), viewController);
    }
    cancelDeadline();
    // What waits for the page goes nowhere; the rest goes on as input that comes now would, to the
    // screen that took the page's place. The page's keys still on their way here are stopped when
    // they come.
    std::deque<Waiting> held = std::exchange(waiting_, {});
    stopWhenTheyCome();
    std::vector<HeldEvent> onTheirWay = std::move(stopped_);
    if (controller_ == nullptr) return;
    g_signal_handlers_disconnect_by_data(controller_, this);
    GtkWidget* window = gtk_event_controller_get_widget(controller_);
    bool pressesPutBack = false;
    if (window != nullptr) {
        g_signal_handlers_disconnect_by_data(window, this);
        pressesPutBack = putBackAtOnce(held, false);
    }
    g_object_remove_weak_pointer(G_OBJECT(controller_), reinterpret_cast<gpointer*>(&controller_));
    if (window == nullptr) return;
    if (onTheirWay.empty() && !pressesPutBack) {
        gtk_widget_remove_controller(window, controller_);
    } else {
        LeftKeys::keep(controller_, std::move(onTheirWay), lastPressTime());
    }
}

gboolean WindowKeys::eventReached(GtkEventControllerLegacy*, GdkEvent* event, gpointer self) {
    return static_cast<WindowKeys*>(self)->reached(event);
}

// A page that another takes the place of takes the pointer's input with it, and leaves a question
// about its next frame unanswered.
void WindowKeys::loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* keys = static_cast<WindowKeys*>(self);
    if (event != WEBKIT_LOAD_COMMITTED) return;
    keys->forgetPointer();
    if (!keys->waiting_.empty()) keys->moveOnSoon();
}

void WindowKeys::activeChanged(GObject* window, GParamSpec*, gpointer self) {
    auto* keys = static_cast<WindowKeys*>(self);
    if (!gtk_window_is_active(GTK_WINDOW(window)) && keys->holding()) keys->endHold();
}

gboolean WindowKeys::reached(GdkEvent* event) {
    const Input input = inputOf(event);
    const GdkEventType type = gdk_event_get_event_type(event);
    // GTK has taken in where the pointer is, and which press holds its grab, before this sees it.
    if (type == GDK_LEAVE_NOTIFY && gdk_crossing_event_get_mode(event) == GDK_CROSSING_NORMAL) pointerAt_.reset();
    if (type == GDK_MOTION_NOTIFY) lastMotion_ = hold(event);
    if (type == GDK_MOTION_NOTIFY || type == GDK_BUTTON_RELEASE) pointerAt_ = hold(event);
    if (type == GDK_BUTTON_PRESS) grabbingPress_ = hold(event);
    if (type == GDK_BUTTON_RELEASE) grabbingPress_.reset();
    if (input == Input::other) return GDK_EVENT_PROPAGATE;
    if (takeOut(stopped_, event)) return GDK_EVENT_STOP;
    // Input as it comes now: a press or scroll keeps the motion that put it on its widget.
    const auto cameNow = [&] {
        Waiting came;
        came.event = hold(event);
        if (goesWhereThePointerIs(event) && lastMotion_) {
            came.motionBefore = hold(lastMotion_.get());
        }
        return came;
    };
    // Its turn came while it waited.
    if (takeOut(passing_, event)) return GDK_EVENT_PROPAGATE;
    if (putBack_.event && event == putBack_.event.get()) {
        Waiting back = std::exchange(putBack_, {});
        const gboolean result = give(event, std::move(back));
        putBackSoon();
        keepDeadline(true);
        return result;
    }
    if (tab_ && event == tab_->event.get()) {
        if (!focusInView()) {
            // Handed back by the engine, after every key before it, once the page had given the
            // focus away: it has done its work.
            keysTaken_ = std::max(keysTaken_, tab_->number);
            forgetTab();
            putBackSoon();
            return GDK_EVENT_STOP;
        }
        // Back while the focus is here: the engine hands it on to GTK, or an input method's module
        // that took it gives it to the engine only now. Either way it is in the engine once more.
        ++keysGiven_;
        tab_->number = keysGiven_;
        wentOn();
        askSoon();
        return GDK_EVENT_PROPAGATE;
    }
    if (input == Input::key && takeOut(given_, event)) {
        // A Tab the engine hands back after the page gave the focus away has done its work, however
        // late it comes (an input method's module may have the engine take it after keys behind it).
        if (isTabPress(event) && !focusInView()) return GDK_EVENT_STOP;
        // Any other key the engine hands back came before whatever waits here.
        return give(event, cameNow());
    }
    // A turn of the main loop inside the dispatch of the input that went on last (an input method's
    // module waiting for its daemon's answer): what comes now would reach the engine before it.
    const bool nested = insideADispatch();
    if (nested) putBackSoon();
    // A key for the page while a Tab is in the engine waits for it: an input method's module would
    // take it into a composition of the page's, which the page's focus leaves with the Tab.
    if (nested || holding() || waitsForTheTab(event)) {
        // As GDK does on its queue, a motion that waits behind another takes its place.
        if (!waiting_.empty() && sameMotion(waiting_.back().event.get(), event)) {
            waiting_.back().event = hold(event);
        } else {
            waiting_.push_back(cameNow());
            waiting_.back().forPage = meantForThePage(event);
            waiting_.back().waited = true;
        }
        keepDeadline(false);
        // Held input of the pointer's waits while a later press holds the grab, until its release.
        if (type == GDK_BUTTON_RELEASE) putBackSoon();
        return GDK_EVENT_STOP;
    }
    return give(event, cameNow());
}

// First in line again: it came before whatever else waits.
gboolean WindowKeys::waitFirst(Waiting came) {
    // Before any click that waits: a key goes where the focus is.
    if (!came.waited) {
        came.forPage = inputOf(came.event.get()) == Input::pointer ? overThePage(came.event.get()) : focusInView();
        came.waited = true;
    }
    waiting_.push_front(std::move(came));
    keepDeadline(false);
    return GDK_EVENT_STOP;
}

// Input whose turn it is; any input that waits came after it.
gboolean WindowKeys::give(GdkEvent* event, Waiting came) {
    if (inputOf(event) == Input::pointer) {
        if (mustWait(event) || pacedBehindItsPress(came)) return waitFirst(std::move(came));
        if (gdk_event_get_event_type(event) == GDK_BUTTON_PRESS) pressGoesOn(came);
        wentOn();
        return GDK_EVENT_PROPAGATE;
    }
    if (!focusInView()) return GDK_EVENT_PROPAGATE;
    const bool tab = isTabPress(event);
    if (mustWait(event)) return waitFirst(std::move(came));
    wentOn();
    // Keys the engine hands back are counted again: the count may run ahead of the engine, never
    // behind it.
    ++keysGiven_;
    askSoon();
    given_.push_back(hold(event));
    // A few: the engine hands a key back once the page has answered it, and takes them in order.
    keepTheLastFew(given_);
    if (!tab) return GDK_EVENT_PROPAGATE;
    forgetTab();
    tab_.emplace();
    tab_->event = hold(event);
    tab_->number = keysGiven_;
    if (!engineSlow_) {
        tab_->waitTimer = clock_->scheduleTimer(
            clock_->now() + longestWait, [keys = weak_from_this(), number = keysGiven_] {
                engineThread().post([keys, number] {
                    if (auto alive = keys.lock()) alive->waitedTooLong(number);
                });
            });
    }
    return GDK_EVENT_PROPAGATE;
}

// Whether input whose turn it is waits for the engine: a key for the page while a click is on its
// way to the page, and a click (or any of the pointer's input that a hovering motion is not) while
// a key given to the engine before it is not done, whether the click is on the page or beside it.
// (A key that comes new, or is put back, waits behind a Tab in the engine too; one the engine hands
// back does not, since it has been in the engine.)
bool WindowKeys::mustWait(GdkEvent* event) const {
    if (engineSlow_) return false;
    if (inputOf(event) == Input::key) return focusInView() && clickInEngine();
    return !hovers(event) && (tab_ || keysTaken_ < keysGiven_);
}

gboolean WindowKeys::pointerReachedView(GtkEventControllerLegacy*, GdkEvent* event, gpointer self) {
    auto* keys = static_cast<WindowKeys*>(self);
    switch (gdk_event_get_event_type(event)) {
        case GDK_MOTION_NOTIFY: keys->pointerGiven(PointerInEngine{true, hovers(event), false}); break;
        case GDK_BUTTON_PRESS:
        case GDK_BUTTON_RELEASE: keys->pointerGiven(PointerInEngine{false, false, true}); break;
        default: break;
    }
    return GDK_EVENT_PROPAGATE;
}

void WindowKeys::pointerCrossedView(GtkEventControllerMotion*, gpointer self) {
    static_cast<WindowKeys*>(self)->pointerGiven(PointerInEngine{true, true, false});
}

// The engine sends the page one of the pointer's events at a time, and the next once the page has
// answered the last. Of motions on their way it keeps the one being sent and the last, so a run of
// them is two at the most.
void WindowKeys::pointerGiven(PointerInEngine given) {
    const auto count = pointerInEngine_.size();
    if (given.motion && count >= 2 && pointerInEngine_[count - 1].motion && pointerInEngine_[count - 2].motion) {
        pointerInEngine_.back() = given;
    } else {
        pointerInEngine_.push_back(given);
    }
    askAboutPointerSoon();
}

bool WindowKeys::clickInEngine() const {
    return std::any_of(pointerInEngine_.begin(), pointerInEngine_.end(), [](const auto& given) { return given.click; });
}

void WindowKeys::askAboutPointerSoon() {
    // Once the event being dispatched has reached the engine.
    callSoon(pointerAskSource_, G_PRIORITY_HIGH, &WindowKeys::askAboutPointer);
}

// Only while a click is on its way: the motions before it, two at the most, are then asked about
// too. The engine answers a question about the page after the event it is sending the page; but
// the page answers a hovering motion only once it has drawn its next frame, and until then the
// engine sends nothing after it, so after such a motion the question waits for that frame.
void WindowKeys::askAboutPointer() {
    if (pointerAsking_ || !clickInEngine()) return;
    pointerAsking_ = true;
    auto answered = [keys = weak_from_this(), generation = pointerGeneration_] {
        if (auto alive = keys.lock()) alive->pointerAnswered(generation);
    };
    if (pointerInEngine_.front().waitsForFrame) {
        afterThePagesNextFrame(engine_, inputOrderWorld, std::move(answered));
    } else {
        askAboutThePage(engine_, std::move(answered));
    }
}

void WindowKeys::pointerAnswered(std::uint64_t generation) {
    if (generation != pointerGeneration_) return;
    pointerAsking_ = false;
    // The first on its way when asked, then being sent, is done, and the engine has sent the next.
    if (!pointerInEngine_.empty()) pointerInEngine_.pop_front();
    askAboutPointer();
    if (!clickInEngine() && !waiting_.empty()) moveOnSoon();
}

// What the engine has of the pointer is no longer followed: a question on its way is answered for
// nothing.
void WindowKeys::forgetPointer() {
    pointerInEngine_.clear();
    pointerAsking_ = false;
    ++pointerGeneration_;
}

GtkWidget* WindowKeys::window() const {
    return controller_ != nullptr ? gtk_event_controller_get_widget(controller_) : nullptr;
}

bool WindowKeys::focusInView() const {
    GtkWidget* window = this->window();
    if (window == nullptr) return false;
    GtkWidget* focus = gtk_root_get_focus(GTK_ROOT(window));
    GtkWidget* view = GTK_WIDGET(engine_);
    return focus != nullptr && (focus == view || gtk_widget_is_ancestor(focus, view));
}

// A key put on the display's queue now would go to another window: GTK hands the keys of every
// window of a group to the modal window shown in it (a sheet, the engine's file chooser).
bool WindowKeys::grabbedElsewhere() const {
    GtkWidget* window = this->window();
    if (window == nullptr || !GTK_IS_WINDOW(window)) return false;
    GtkWindowGroup* group = gtk_window_get_group(GTK_WINDOW(window));
    GListModel* toplevels = gtk_window_get_toplevels();
    bool grabbed = false;
    for (guint i = 0; !grabbed && i < g_list_model_get_n_items(toplevels); ++i) {
        GObjectPtr<GtkWindow> other(GTK_WINDOW(g_list_model_get_item(toplevels, i)));
        grabbed = GTK_WIDGET(other.get()) != window && gtk_window_get_modal(other.get()) &&
                  gtk_widget_get_visible(GTK_WIDGET(other.get())) && gtk_window_get_group(other.get()) == group;
    }
    return grabbed;
}

GtkWidget* WindowKeys::widgetAt(GdkEvent* event) const { return widgetUnder(window(), event); }

bool WindowKeys::overThePage(GdkEvent* event) const {
    GtkWidget* at = widgetAt(event);
    GtkWidget* view = GTK_WIDGET(engine_);
    return at != nullptr && (at == view || gtk_widget_is_ancestor(at, view));
}

// Of input that waits behind all that waits now: the pointer's input made over the page is the
// page's; a key goes where the last click before it that has not gone on yet will put the focus, or
// where the focus is.
bool WindowKeys::meantForThePage(GdkEvent* event) const {
    if (inputOf(event) == Input::pointer) return overThePage(event);
    const auto isPress = [](const Waiting& waiting) {
        return waiting.event && gdk_event_get_event_type(waiting.event.get()) == GDK_BUTTON_PRESS;
    };
    const auto lastPress = std::find_if(waiting_.rbegin(), waiting_.rend(), isPress);
    if (lastPress != waiting_.rend()) return lastPress->forPage;
    if (isPress(putBack_)) return putBack_.forPage;
    return focusInView();
}

bool WindowKeys::waitsForTheTab(GdkEvent* event) const {
    return !engineSlow_ && tab_ && inputOf(event) == Input::key && focusInView();
}

// GTK gives a press or scroll to the widget under the last motion of the pointer's it took in, which
// may have gone on over another widget since it was made.
bool WindowKeys::pointerMovedOn(const Waiting& held) const {
    if (!held.motionBefore || !goesWhereThePointerIs(held.event.get())) return false;
    GtkWidget* made = widgetAt(held.event.get());
    if (made == nullptr || widgetAt(held.motionBefore.get()) != made) return false;
    return !pointerAt_ || widgetAt(pointerAt_.get()) != made;
}

// A later press that came while this input waited holds the pointer's grab until its release comes,
// and GTK would give the pointer's input to its widget.
bool WindowKeys::grabbedByALaterPress() const {
    return grabbingPress_ && inputOf(waiting_.front().event.get()) == Input::pointer &&
           std::any_of(waiting_.begin() + 1, waiting_.end(),
                       [&](const Waiting& later) { return later.event.get() == grabbingPress_.get(); });
}

void WindowKeys::placedAgain() { putBackSoon(); }

void WindowKeys::putBackNext() {
    GtkWidget* window = this->window();
    if (window == nullptr || GTK_WIDGET(gtk_widget_get_root(GTK_WIDGET(engine_))) != window) return;
    bool moved = false;
    while (!putBack_.event && !waiting_.empty()) {
        if (grabbedElsewhere()) {
            endHold();
            return;
        }
        const Waiting& next = waiting_.front();
        if (mustWait(next.event.get()) || waitsForTheTab(next.event.get()) || pacedBehindItsPress(next) ||
            grabbedByALaterPress()) {
            break;
        }
        moved = true;
        Waiting going = std::move(waiting_.front());
        waiting_.pop_front();
        // The motion that put it on its widget goes first again, and it then goes where the user
        // made it.
        if (pointerMovedOn(going)) passOn(going.motionBefore.get());
        if (gdk_event_get_event_type(going.event.get()) == GDK_MOTION_NOTIFY) {
            passOn(going.event.get());
            continue;
        }
        putBack_ = std::move(going);
        putOnQueue(putBack_.event.get());
    }
    if (moved) keepDeadline(true);
}

// A motion on the display's queue again goes on when it comes, and is not waited for: GDK merges it
// into a motion of the pointer's that comes after it on the queue, as the pointer goes on moving.
void WindowKeys::passOn(GdkEvent* motion) {
    // GTK takes it in before whatever is put on the queue after it.
    pointerAt_ = hold(motion);
    passing_.push_back(hold(motion));
    // A few: one merged into a later one never comes.
    keepTheLastFew(passing_);
    putOnQueue(motion);
}

std::optional<guint32> WindowKeys::lastPressTime() const {
    return lastPress_.wentOn != 0 ? std::optional(lastPress_.time) : std::nullopt;
}

void WindowKeys::pressGoesOn(const Waiting& press) {
    pressGoesOnAfter(lastPressTime(), press.event.get(), window());
    lastPress_ = PressWent{gdk_event_get_time(press.event.get()), g_get_monotonic_time(), press.waited};
}

// A release that waited, of a press that waited, goes on no sooner after it than the user made it, by
// the events' own times: a press held down stays held as long. One that comes once the hold is over
// goes on at once.
bool WindowKeys::pacedBehindItsPress(const Waiting& next) {
    if (gdk_event_get_event_type(next.event.get()) != GDK_BUTTON_RELEASE || !next.waited || !lastPress_.waited) {
        return false;
    }
    const gint64 heldFor =
        static_cast<gint64>(static_cast<gint32>(gdk_event_get_time(next.event.get()) - lastPress_.time)) * 1000;
    const gint64 due = lastPress_.wentOn + std::max<gint64>(heldFor, 0);
    const gint64 now = g_get_monotonic_time();
    if (now >= due) return false;
    if (pacingSource_ == 0) {
        // Before whatever else the main loop has to do, drawing included.
        const auto milliseconds = static_cast<guint>((due - now + 999) / 1000);
        pacingSource_ = g_timeout_add_full(
            G_PRIORITY_HIGH, milliseconds,
            [](gpointer self) -> gboolean {
                auto* keys = static_cast<WindowKeys*>(self);
                keys->pacingSource_ = 0;
                keys->putBackNext();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
    }
    return true;
}

// After any change of what is held: the hold's time starts with its first input and again whenever
// held input moves on, and ends with the hold.
void WindowKeys::keepDeadline(bool moved) {
    if (moved || !holding()) cancelDeadline();
    if (!holding() || holdTimer_) return;
    const std::uint64_t generation = ++holdGeneration_;
    holdTimer_ = clock_->scheduleTimer(clock_->now() + longestWait, [keys = weak_from_this(), generation] {
        engineThread().post([keys, generation] {
            if (auto alive = keys.lock()) alive->holdExpired(generation);
        });
    });
}

void WindowKeys::cancelDeadline() {
    if (holdTimer_) clock_->cancelTimer(*holdTimer_);
    holdTimer_.reset();
}

void WindowKeys::holdExpired(std::uint64_t generation) {
    if (generation != holdGeneration_ || !holdTimer_) return;
    holdTimer_.reset();
    endHold();
}

void WindowKeys::endHold() {
    cancelDeadline();
    // A page that does not draw (one hidden, or kept busy) would hold the keys after a click again.
    forgetPointer();
    // Input put back that still comes is taken as any other, also inside a dispatch that lasts (a
    // main loop of its own that the input before it opened).
    putBack_ = {};
    dispatchDepth_ = -1;
    // Meant for this window, it would reach the modal window that holds the grab: what waited for
    // the page goes nowhere, the rest as input that comes now. Otherwise it comes here again, and
    // goes on as it comes until the engine answers.
    const bool grabbed = grabbedElsewhere();
    if (!grabbed) engineSlow_ = true;
    putBackAtOnce(std::exchange(waiting_, {}), !grabbed);
}

// On the display's queue again at once, in order; what waited for the page only if `forThePageToo`.
// A release of the pointer's always goes on, so that no widget is left pressed. Whether a press was
// put back.
bool WindowKeys::putBackAtOnce(const std::deque<Waiting>& held, bool forThePageToo) {
    bool press = false;
    for (const auto& waiting : held) {
        if (waiting.forPage && !forThePageToo && !endsPress(waiting.event.get())) continue;
        if (pointerMovedOn(waiting)) putOnQueue(waiting.motionBefore.get());
        putOnQueue(waiting.event.get());
        press = press || gdk_event_get_event_type(waiting.event.get()) == GDK_BUTTON_PRESS;
    }
    return press;
}

// The page's key put back and the Tab in the engine, which may still reach the window, are stopped
// when they do; anything else put back goes on as it comes, and nothing put back after it passes it.
void WindowKeys::stopWhenTheyCome() {
    if (putBack_.event && putBack_.forPage && inputOf(putBack_.event.get()) == Input::key) {
        stopped_.push_back(std::move(putBack_.event));
        putBack_ = {};
    }
    if (tab_) stopped_.push_back(std::move(tab_->event));
    forgetTab();
}

void WindowKeys::pageEnded() {
    cancelDeadline();
    // An engine without its page hands every key back to GTK, which would take a held Tab on to
    // the window's next widget and type the keys after it there. The pointer's input, which goes
    // where it was made, goes on once the page's keys are gone, and so do keys meant elsewhere.
    std::erase_if(waiting_, [](const Waiting& waiting) {
        return waiting.forPage && inputOf(waiting.event.get()) == Input::key;
    });
    stopWhenTheyCome();
    given_.clear();
    forgetPointer();
    // A few at the most, from the last ends of pages.
    keepTheLastFew(stopped_);
    // The next page's process starts with no key of the last.
    keysTaken_ = keysGiven_;
    engineSlow_ = false;
    putBackNext();
}

// Calls `call` on a turn of the main loop with nothing more urgent than `priority` to do, once
// however often it is asked for meanwhile.
void WindowKeys::callSoon(guint& source, gint priority, void (WindowKeys::*call)()) {
    if (source != 0) return;
    struct Due {
        WindowKeys* keys;
        guint* source;
        void (WindowKeys::*call)();
        gint priority;

        static gboolean run(gpointer data) {
            const auto& due = *static_cast<Due*>(data);
            if (due.keys->insideADispatch()) {
                // The input that went on last is still being dispatched (an input method's module
                // turns the main loop while it filters a key, before the engine has it): after it.
                constexpr guint milliseconds = 2;
                *due.source = g_timeout_add_full(due.priority, milliseconds, run, new Due(due), release);
                return G_SOURCE_REMOVE;
            }
            *due.source = 0;
            (due.keys->*due.call)();
            return G_SOURCE_REMOVE;
        }
        static void release(gpointer due) { delete static_cast<Due*>(due); }
    };
    source = g_idle_add_full(priority, Due::run, new Due{this, &source, call, priority}, Due::release);
}

void WindowKeys::wentOn() {
    const int depth = g_main_depth();
    if (dispatchDepth_ < 0 || depth < dispatchDepth_) dispatchDepth_ = depth;
}

// Whether this runs inside the dispatch of input that went on: in a turn of the main loop below it.
bool WindowKeys::insideADispatch() {
    if (dispatchDepth_ < 0) return false;
    if (g_main_depth() > dispatchDepth_) return true;
    dispatchDepth_ = -1;
    return false;
}

void WindowKeys::putBackSoon() {
    // Once the input put back last is done with, so that the next is not dispatched inside it.
    callSoon(putBackSource_, G_PRIORITY_HIGH, &WindowKeys::putBackNext);
}

void WindowKeys::askSoon() {
    // Once the key being dispatched has reached the engine.
    callSoon(askSource_, G_PRIORITY_HIGH, &WindowKeys::ask);
}

void WindowKeys::moveOnSoon() {
    // Once the display's queue, which holds a key the engine handed back, has had its turn.
    callSoon(usedSource_, G_PRIORITY_LOW, &WindowKeys::moveOn);
}

void WindowKeys::ask() {
    if (asking_ || keysTaken_ >= keysGiven_) return;
    asking_ = true;
    askAboutThePage(engine_, [keys = weak_from_this(), given = keysGiven_] {
        if (auto alive = keys.lock()) alive->answered(given);
    });
}

void WindowKeys::answered(std::uint64_t given) {
    asking_ = false;
    engineSlow_ = false;
    if (keysTaken_ < given) ++keysTaken_;
    // Not before the key given last has reached the engine: an input method's module may turn the
    // main loop while it still holds it, and the page would answer for it before it has it.
    askSoon();
    const bool tabDone = tab_ && keysTaken_ >= tab_->number;
    const bool keysDone = keysTaken_ >= keysGiven_ && !waiting_.empty();
    if (tabDone || keysDone) moveOnSoon();
}

void WindowKeys::moveOn() {
    if (tab_ && keysTaken_ >= tab_->number) forgetTab();
    putBackNext();
}

void WindowKeys::waitedTooLong(std::uint64_t tab) {
    if (!tab_ || tab_->number != tab) return;
    tab_->waitTimer.reset();
    engineSlow_ = true;
    putBackNext();
}

void WindowKeys::forgetTab() {
    if (tab_ && tab_->waitTimer) clock_->cancelTimer(*tab_->waitTimer);
    tab_.reset();
}

}  // namespace vorli::platform::webview
