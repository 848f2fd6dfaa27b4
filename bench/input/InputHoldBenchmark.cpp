// The cost of the web view's input hold (WindowKeys) as a user meets it: the same input played
// through a real window with the hold on and with it off, on an idle page and on a page busy with
// its first Tab, timed from the moment each event was made to its effect.
//
// The window holds a bare WebKitWebView (its page loaded from text), a native GtkEntry below it and
// a native GtkButton below that. With the hold on, a WindowKeys is made for the view once it is in
// the window and let go after the case; with it off there is none. Input is made through the X
// server's test extension by a thread of its own on its own connection, on a timeline, so the main
// loop never waits for it (InputPlayer); an event is "made" when that thread flushed it. Its effect
// is taken in this process: the button's "clicked", the entry's text changing, the window's focus
// moving, and for the page the moment the message its script posts from a mousedown, click,
// keydown, input or focus handler arrives here.
//
// Every case starts with a Tab pressed in the page's first field; on the busy page the handler of
// the page's first Tab runs for 700 ms, on the idle one it returns at once. Then:
//   1 clicks on the native button about 1 s apart;
//   2 the same on the page's own button;
//   3 a dozen clicks on the native button, each press 430 ms after the last (GTK's double-click
//     time is 400 ms): each must count as a click of its own;
//   4 click one field of the page, type a key, click the other, type a key, each pair once the last
//     key has reached the page, twenty pairs;
//   5a a key 30 ms after a click on a field, the pointer still; 5b the same with the pointer moving
//     on, off the page, within 100 ms;
//   6 a Tab out of the page's last field and three keys after it, which must land in the entry;
//   7 a click on the page 40 ms after the Tab (on the busy page it waits for the Tab), then, once
//     the page is idle again, a click on the native button: that last click alone is timed.
// A case "landed" when every event had its effect where it was made, once: the widget or field
// clicked, a click counted once and never as part of a double click, keys in the field clicked or
// the entry the Tab led to; what did not is printed before the table. The closing table gives the
// median and the largest time over the events of all runs, and the load of the machine at the start
// and the end. The engine's own text view is taken out of the window's focus chain, as the app's
// views take it out (without it a Tab out of the page lands in that unseen widget).
//
//     input_hold_bench [--runs N] [--quick]   N runs of every case (default 1); --quick: one run
//                                              of fewer events, for a smoke run
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "InputPlayer.h"
#include "Platform/Json/Json.h"
#include "Platform/WebView/WebKitWindowKeys.h"
#include "Support/WebKitTestEnvironment.h"

// After the tests' headers: Xlib's macros (None, Bool) would change theirs.
#include <X11/keysym.h>
#include <gdk/x11/gdkx.h>

namespace vorli::bench {
namespace {

using std::chrono::milliseconds;
using platform::webview::WindowKeys;

constexpr int kBusyMs = 700;

const char* const kPage = R"(<!doctype html>
<meta charset="utf-8">
<style>
  body { margin: 16px; font: 18px sans-serif; }
  input, button { display: block; margin: 16px 0; width: 320px; height: 40px; font: inherit; }
</style>
<button id="pb">页面按钮</button>
<input id="one">
<input id="two">
<script>
let busy = false;
window.arm = (slow) => { busy = slow; };
const tell = (type, event, detail) => window.webkit.messageHandlers.x.postMessage(JSON.stringify(
  {type, id: (event.target && event.target.id) || 'page', detail: String(detail)}));
document.addEventListener('mousedown', event => tell('mousedown', event, event.detail), true);
document.addEventListener('click', event => tell('click', event, event.detail), true);
document.addEventListener('input', event => tell('input', event, event.target.value), true);
document.addEventListener('focus', event => tell('focus', event, ''), true);
document.addEventListener('keydown', event => {
  tell('keydown', event, event.key);
  if (event.key !== 'Tab' || !busy) return;
  busy = false;
  const end = performance.now() + 700;
  while (performance.now() < end) {}
}, true);
</script>)";

double msBetween(SteadyTime from, SteadyTime to) { return std::chrono::duration<double, std::milli>(to - from).count(); }

std::string loadAverage() {
    std::ifstream file("/proc/loadavg");
    double one = 0, five = 0, fifteen = 0;
    file >> one >> five >> fifteen;
    char text[64];
    std::snprintf(text, sizeof text, "%.2f %.2f %.2f", one, five, fifteen);
    return text;
}

// Something the input did, as this process saw it.
struct Effect {
    std::string what;   // clicked, press, entry, window focus; or the page's mousedown, click, input, focus, keydown
    std::string where;  // the widget (button, entry, page, other) or the page's element
    std::string detail; // a press's count, the entry's text; the page's click count, key or field's value
    SteadyTime at{};
};

// What one play of a case gave.
struct Outcome {
    std::vector<double> times;
    std::vector<std::string> problems;
};

class Bench {
public:
    Bench() {
        manager_ = webkit_user_content_manager_new();
        webkit_user_content_manager_register_script_message_handler(manager_, "x", nullptr);
        g_signal_connect(manager_, "script-message-received::x", G_CALLBACK(pageMessage), this);
        view_ = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", manager_, nullptr));
        engine_ = WEBKIT_WEB_VIEW(view_);
        keepKeyBindingHelperOutOfFocus();
        gtk_widget_set_vexpand(view_, TRUE);
        entry_ = gtk_entry_new();
        button_ = gtk_button_new_with_label("按钮");
        GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_box_append(GTK_BOX(column), view_);
        gtk_box_append(GTK_BOX(column), entry_);
        gtk_box_append(GTK_BOX(column), button_);
        window_.emplace(column, 800, 600);
        if (!window_->waitShown()) throw std::runtime_error("the window was not shown");
        root_ = GTK_WINDOW(gtk_widget_get_root(view_));

        g_signal_connect(button_, "clicked", G_CALLBACK(+[](GtkButton*, Bench* bench) {
                             bench->note({"clicked", "button", ""});
                         }),
                         this);
        GtkGesture* presses = gtk_gesture_click_new();
        gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(presses), GTK_PHASE_CAPTURE);
        g_signal_connect(presses, "pressed", G_CALLBACK(+[](GtkGestureClick*, int count, double, double, Bench* bench) {
                             bench->note({"press", "button", std::to_string(count)});
                         }),
                         this);
        gtk_widget_add_controller(button_, GTK_EVENT_CONTROLLER(presses));
        g_signal_connect(entry_, "changed", G_CALLBACK(+[](GtkEditable* entry, Bench* bench) {
                             bench->note({"entry", "entry", gtk_editable_get_text(entry)});
                         }),
                         this);
        g_signal_connect(root_, "notify::focus-widget", G_CALLBACK(+[](GtkWindow* window, GParamSpec*, Bench* bench) {
                             bench->note({"window focus", bench->name(gtk_window_get_focus(window)), ""});
                         }),
                         this);

        webkit_web_view_load_html(engine_, kPage, "about:blank");
        if (!test::runMainLoopUntil([&] {
                return !webkit_web_view_is_loading(engine_) &&
                       test::evaluate(engine_, "return typeof window.arm;") == "\"function\"";
            })) {
            throw std::runtime_error("the page did not load");
        }
        // The X server's input focus on the window, once: no window manager gives it here.
        Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(view_));
        XSetInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(root_))), RevertToParent,
                       CurrentTime);
        XFlush(display);
        if (!test::runMainLoopUntil([&] { return gtk_window_is_active(root_); })) {
            throw std::runtime_error("the window did not get the input focus");
        }
        pageButton_ = pagePoint("pb");
        one_ = pagePoint("one");
        two_ = pagePoint("two");
        nativeButton_ = widgetPoint(button_, gtk_widget_get_width(button_) / 2.0, gtk_widget_get_height(button_) / 2.0);
        // The entry's right end, where a pointer going down to the button passes.
        offThePage_ = widgetPoint(entry_, gtk_widget_get_width(entry_) - 20.0, gtk_widget_get_height(entry_) / 2.0);
        // Empty page, right of the fields.
        rest_ = widgetPoint(view_, gtk_widget_get_width(view_) - 40.0, gtk_widget_get_height(view_) - 40.0);
    }

    ~Bench() {
        windowKeys_.reset();
        window_.reset();
        g_object_unref(manager_);
    }

    struct Counts {
        int personsClicks = 5;
        int quickClicks = 12;
        int pairs = 20;
        int keyAfterClick = 5;
        int tabOut = 3;
        int afterAHold = 3;
    };

    // Plays the case with the hold on or off, the page idle or busy, and tells how it went.
    Outcome play(int which, bool holdOn, bool busy, const Counts& counts) {
        if (holdOn) windowKeys_ = std::make_shared<WindowKeys>(engine_, GTK_WIDGET(root_));
        Outcome outcome;
        switch (which) {
            case 1: outcome = clicksAtAPersonsPace(busy, counts.personsClicks, false); break;
            case 2: outcome = clicksAtAPersonsPace(busy, counts.personsClicks, true); break;
            case 3: outcome = clicksJustSlowerThanADoubleClick(busy, counts.quickClicks); break;
            case 4: outcome = clickAndKeyPairs(busy, counts.pairs); break;
            case 5: outcome = keyRightAfterAClick(busy, counts.keyAfterClick, false); break;
            case 6: outcome = keyRightAfterAClick(busy, counts.keyAfterClick, true); break;
            case 7: outcome = tabOutOfThePage(busy, counts.tabOut); break;
            case 8: outcome = clickAfterAHold(busy, counts.afterAHold); break;
        }
        // Whatever the hold still holds goes with it, as it goes when its view leaves.
        settle();
        windowKeys_.reset();
        return outcome;
    }

private:
    static void pageMessage(WebKitUserContentManager*, JSCValue* value, gpointer self) {
        auto* bench = static_cast<Bench*>(self);
        const SteadyTime at = std::chrono::steady_clock::now();
        char* text = jsc_value_to_string(value);
        const auto message = platform::json::parse(text);
        g_free(text);
        bench->effects_.push_back({message["type"].get<std::string>(), message["id"].get<std::string>(),
                                   message["detail"].get<std::string>(), at});
        if (bench->effects_.back().what == "mousedown") bench->lastPress_ = at;
    }

    // As the app's views do: the engine's own text view, which turns keys into editing commands and
    // is never drawn, is left focusable by the engine, and a Tab past the page's last element would
    // put the focus in it instead of the window's next widget.
    void keepKeyBindingHelperOutOfFocus() {
        for (GtkWidget* child = gtk_widget_get_first_child(view_); child != nullptr; child = gtk_widget_get_next_sibling(child)) {
            if (GTK_IS_TEXT_VIEW(child)) gtk_widget_set_can_focus(child, FALSE);
        }
    }

    void note(Effect effect) {
        effect.at = std::chrono::steady_clock::now();
        if (effect.what == "press") lastPress_ = effect.at;
        effects_.push_back(std::move(effect));
    }

    std::string name(GtkWidget* widget) const {
        if (widget == nullptr) return "none";
        if (widget == button_) return "button";
        if (widget == view_) return "page";
        if (widget == entry_ || gtk_widget_is_ancestor(widget, entry_)) return "entry";
        return G_OBJECT_TYPE_NAME(widget);
    }

    RootPoint widgetPoint(GtkWidget* widget, double x, double y) const {
        GtkNative* native = gtk_widget_get_native(widget);
        double inNativeX = 0, inNativeY = 0, surfaceX = 0, surfaceY = 0;
        if (!gtk_widget_translate_coordinates(widget, GTK_WIDGET(native), x, y, &inNativeX, &inNativeY)) {
            throw std::runtime_error("a point outside the window");
        }
        gtk_native_get_surface_transform(native, &surfaceX, &surfaceY);
        Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
        RootPoint point;
        Window child = 0;
        XTranslateCoordinates(display, gdk_x11_surface_get_xid(gtk_native_get_surface(native)), DefaultRootWindow(display),
                              static_cast<int>(inNativeX + surfaceX), static_cast<int>(inNativeY + surfaceY), &point.x,
                              &point.y, &child);
        return point;
    }

    RootPoint pagePoint(const std::string& id) const {
        const auto where = test::evaluate(engine_, "const r = document.getElementById('" + id +
                                                       "').getBoundingClientRect(); return [r.left + r.width / 2, r.top + r.height / 2];");
        if (!where) throw std::runtime_error("the page did not say where " + id + " is");
        const auto point = platform::json::parse(*where);
        return widgetPoint(view_, point[0].get<double>(), point[1].get<double>());
    }

    // The page has drawn since the last input and answered, and the main loop has nothing left
    // to do that comes before an idle call of low priority.
    void settle() { test::pageDrawnAndSettled(engine_); }

    void playAndWait(const Timeline& timeline) {
        player_.play(timeline);
        test::runMainLoopUntil([&] { return player_.done(); });
    }

    // Before each play: the pointer at rest on the page, far from the last click in time, the
    // fields and the entry empty, the focus in the page's first field, and nothing on its way.
    void prepare(bool busy) {
        Timeline rest(rest_);
        rest.move(milliseconds(0), rest_);
        playAndWait(rest);
        gtk_editable_set_text(GTK_EDITABLE(entry_), "");
        test::evaluate(engine_, std::string("window.arm(") + (busy ? "true" : "false") +
                                    "); for (const id of ['one', 'two']) document.getElementById(id).value = '';"
                                    " return true;");
        gtk_widget_grab_focus(view_);
        test::evaluate(engine_, "document.getElementById('one').focus(); return true;");
        test::runMainLoopUntil([&] {
            return gtk_window_get_focus(root_) == view_ &&
                   test::evaluate(engine_, "return document.activeElement.id;") == "\"one\"";
        });
        // Past GTK's double-click time since the last click of the play before, as it was made and
        // as it reached its widget: GTK counts the presses of a double click until a timeout of the
        // main loop's from the last press it took.
        SteadyTime then = lastPress_ + milliseconds(500);
        if (const auto last = player_.lastClick()) then = std::max(then, *last + milliseconds(500));
        test::runMainLoopUntil([&] { return std::chrono::steady_clock::now() >= then; });
        settle();
        effects_.clear();
    }

    // The effects of a kind, in the order they came, from `from` on.
    std::vector<Effect> effectsOf(const std::string& what, std::size_t from = 0) const {
        std::vector<Effect> found;
        for (std::size_t i = from; i < effects_.size(); ++i) {
            if (effects_[i].what == what) found.push_back(effects_[i]);
        }
        return found;
    }
    std::size_t count(const std::string& what, std::size_t from = 0) const { return effectsOf(what, from).size(); }

    // The time from each event made to its effect: the n-th event to the n-th effect.
    void timeEach(Outcome& outcome, const std::vector<int>& events, const std::vector<Effect>& effects) {
        for (std::size_t i = 0; i < events.size() && i < effects.size(); ++i) {
            if (const auto made = player_.made(events[i])) outcome.times.push_back(msBetween(*made, effects[i].at));
        }
    }

    void expect(Outcome& outcome, bool held, const std::string& problem) {
        if (!held) outcome.problems.push_back(problem);
    }

    // The opening Tab reached the page once, in its first field.
    void checkTheTab(Outcome& outcome) {
        int tabs = 0;
        for (const Effect& effect : effectsOf("keydown")) {
            if (effect.detail == "Tab" && effect.where == "one") ++tabs;
        }
        expect(outcome, tabs == 1, "the page got the opening Tab " + std::to_string(tabs) + " times");
    }

    std::string joined(const std::vector<Effect>& effects) const {
        std::string text;
        for (const Effect& effect : effects) text += (text.empty() ? "" : " ") + effect.where + ":" + effect.detail;
        return text.empty() ? "nothing" : text;
    }

    // Waits until the timeline has been played and the effects it expects are in, or for as long
    // after its last event as only a lost one takes.
    void awaitInput(const std::function<bool()>& complete) {
        test::runMainLoopUntil([&] { return player_.done(); });
        const auto deadline = std::chrono::steady_clock::now() + milliseconds(1500 + kBusyMs);
        test::runMainLoopUntil([&] { return complete() || std::chrono::steady_clock::now() >= deadline; });
    }

    // As awaitInput(), then a little longer, so that an effect counted twice is there to be seen.
    void awaitEffects(const std::function<bool()>& complete) {
        awaitInput(complete);
        test::letTimePass(milliseconds(100));
        settle();
    }

    Outcome clicksAtAPersonsPace(bool busy, int clicks, bool onThePage) {
        prepare(busy);
        const RootPoint target = onThePage ? pageButton_ : nativeButton_;
        Timeline timeline(rest_);
        timeline.key(milliseconds(0), XK_Tab);
        std::vector<int> events;
        for (int i = 0; i < clicks; ++i) events.push_back(timeline.click(milliseconds(100 + 1000 * i), target));
        player_.play(timeline);
        const std::string effect = onThePage ? "click" : "clicked";
        awaitEffects([&] { return count(effect) >= static_cast<std::size_t>(clicks); });
        Outcome outcome;
        timeEach(outcome, events, effectsOf(effect));
        checkTheTab(outcome);
        if (onThePage) {
            const auto got = effectsOf("mousedown");
            const bool each = std::all_of(got.begin(), got.end(), [](const Effect& e) { return e.where == "pb" && e.detail == "1"; });
            expect(outcome, got.size() == static_cast<std::size_t>(clicks) && each && count("click") == got.size(),
                   "the page's presses were " + joined(got));
            expect(outcome, count("clicked") == 0, "the native button was clicked");
        } else {
            checkNativeClicks(outcome, clicks);
        }
        return outcome;
    }

    // Every click on the native button counted once, as a click of its own, and none on the page.
    void checkNativeClicks(Outcome& outcome, int clicks) {
        const auto presses = effectsOf("press");
        const bool single = std::all_of(presses.begin(), presses.end(), [](const Effect& e) { return e.detail == "1"; });
        expect(outcome, count("clicked") == static_cast<std::size_t>(clicks),
               "the native button was clicked " + std::to_string(count("clicked")) + " times of " + std::to_string(clicks));
        expect(outcome, single, "the native button's presses counted " + joined(presses));
        expect(outcome, count("mousedown") == 0, "the page was pressed");
    }

    Outcome clicksJustSlowerThanADoubleClick(bool busy, int clicks) {
        prepare(busy);
        Timeline timeline(rest_);
        timeline.key(milliseconds(0), XK_Tab);
        std::vector<int> events;
        for (int i = 0; i < clicks; ++i) events.push_back(timeline.click(milliseconds(100 + 430 * i), nativeButton_));
        player_.play(timeline);
        awaitEffects([&] { return count("clicked") >= static_cast<std::size_t>(clicks); });
        Outcome outcome;
        timeEach(outcome, events, effectsOf("clicked"));
        checkTheTab(outcome);
        checkNativeClicks(outcome, clicks);
        return outcome;
    }

    // A click on a field and a key 100 ms after it, pair after pair, each once the last key reached
    // the page: the clicks and the keys are timed.
    Outcome clickAndKeyPairs(bool busy, int pairs) {
        prepare(busy);
        Outcome outcome;
        RootPoint pointer = rest_;
        for (int i = 0; i < pairs; ++i) {
            const bool first = i % 2 == 0;
            const std::string field = first ? "one" : "two";
            const std::size_t from = effects_.size();
            Timeline timeline(pointer);
            milliseconds at(0);
            if (i == 0) {
                timeline.key(at, XK_Tab);
                at = milliseconds(100);
            } else {
                at = milliseconds(60);
            }
            const int click = timeline.click(at, first ? one_ : two_);
            const int key = timeline.key(at + milliseconds(100), first ? XK_a : XK_b);
            pointer = timeline.pointer();
            player_.play(timeline);
            awaitInput([&] { return count("input", from) >= 1; });
            timeEach(outcome, {click}, effectsOf("mousedown", from));
            timeEach(outcome, {key}, effectsOf("input", from));
            const auto presses = effectsOf("mousedown", from);
            const auto inputs = effectsOf("input", from);
            expect(outcome, presses.size() == 1 && presses[0].where == field && presses[0].detail == "1",
                   "pair " + std::to_string(i + 1) + ": a click on " + field + " pressed " + joined(presses));
            expect(outcome, inputs.size() == 1 && inputs[0].where == field,
                   "pair " + std::to_string(i + 1) + ": a key typed after a click on " + field + " went to " + joined(inputs));
        }
        test::letTimePass(milliseconds(100));
        settle();
        checkTheTab(outcome);
        const auto inputs = effectsOf("input");
        expect(outcome, inputs.size() == static_cast<std::size_t>(pairs), "the page got " + std::to_string(inputs.size()) +
                                                                              " keys of " + std::to_string(pairs));
        return outcome;
    }

    // The Tab, a click on a field 100 ms later and a key 30 ms after the click; with the pointer
    // moving on, it leaves the page for the entry within 100 ms of the click.
    Outcome keyRightAfterAClick(bool busy, int times, bool movingOn) {
        Outcome outcome;
        for (int i = 0; i < times; ++i) {
            prepare(busy);
            const std::string field = i % 2 == 0 ? "two" : "one";
            Timeline timeline(rest_);
            timeline.key(milliseconds(0), XK_Tab);
            const RootPoint target = field == "one" ? one_ : two_;
            const int click = timeline.click(milliseconds(100), target);
            const int key = timeline.key(milliseconds(130), XK_c);
            if (movingOn) {
                for (int step = 1; step <= 3; ++step) {
                    timeline.move(milliseconds(100 + 30 * step),
                                  {target.x + (offThePage_.x - target.x) * step / 3, target.y + (offThePage_.y - target.y) * step / 3});
                }
            }
            player_.play(timeline);
            awaitEffects([&] { return count("input") >= 1 && count("mousedown") >= 1; });
            timeEach(outcome, {click}, effectsOf("mousedown"));
            timeEach(outcome, {key}, effectsOf("input"));
            checkTheTab(outcome);
            const auto presses = effectsOf("mousedown");
            const auto inputs = effectsOf("input");
            expect(outcome, presses.size() == 1 && presses[0].where == field && presses[0].detail == "1",
                   "a click on " + field + " pressed " + joined(presses));
            expect(outcome, inputs.size() == 1 && inputs[0].where == field && inputs[0].detail == "c",
                   "a key typed right after a click on " + field + " went to " + joined(inputs));
            expect(outcome, count("entry") == 0 && count("clicked") == 0, "a native widget got the input");
        }
        return outcome;
    }

    // The Tab moves to the page's last field, a second Tab 100 ms later leaves the page for the
    // entry, and three keys follow it 100 ms apart: the Tab out and each key are timed.
    Outcome tabOutOfThePage(bool busy, int times) {
        Outcome outcome;
        for (int i = 0; i < times; ++i) {
            prepare(busy);
            Timeline timeline(rest_);
            timeline.key(milliseconds(0), XK_Tab);
            const int out = timeline.key(milliseconds(100), XK_Tab);
            std::vector<int> keys;
            for (int k = 0; k < 3; ++k) keys.push_back(timeline.key(milliseconds(200 + 100 * k), XK_x + k));
            player_.play(timeline);
            awaitEffects([&] { return count("entry") >= 3; });
            const auto focused = effectsOf("window focus");
            timeEach(outcome, {out}, focused);
            timeEach(outcome, keys, effectsOf("entry"));
            checkTheTab(outcome);
            int tabsOnTwo = 0;
            std::vector<Effect> lettersInPage;
            for (const Effect& effect : effectsOf("keydown")) {
                if (effect.detail == "Tab" && effect.where == "two") ++tabsOnTwo;
                if (effect.detail != "Tab") lettersInPage.push_back(effect);
            }
            expect(outcome, tabsOnTwo == 1, "the page got the Tab out of its last field " + std::to_string(tabsOnTwo) + " times");
            expect(outcome, focused.size() == 1 && focused[0].where == "entry",
                   "the Tab out of the page moved the window's focus to " + joined(focused));
            const auto typed = effectsOf("entry");
            expect(outcome, !typed.empty() && typed.back().detail == "xyz" && lettersInPage.empty(),
                   "the entry got " + (typed.empty() ? std::string("nothing") : '"' + typed.back().detail + '"') +
                       " and the page the keys " + (lettersInPage.empty() ? std::string("none") : joined(lettersInPage)));
        }
        return outcome;
    }

    // The Tab, a click on the page's button 40 ms later, and once both have reached the page and
    // the page is idle, a click on the native button: that click alone is timed.
    Outcome clickAfterAHold(bool busy, int times) {
        Outcome outcome;
        for (int i = 0; i < times; ++i) {
            prepare(busy);
            Timeline first(rest_);
            first.key(milliseconds(0), XK_Tab);
            first.click(milliseconds(40), pageButton_, milliseconds(20));
            player_.play(first);
            awaitInput([&] { return count("click") >= 1; });
            // The page answers a script: it is idle.
            test::evaluate(engine_, "return 0;");
            Timeline next(first.pointer());
            const int click = next.click(milliseconds(60), nativeButton_);
            player_.play(next);
            awaitEffects([&] { return count("clicked") >= 1; });
            timeEach(outcome, {click}, effectsOf("clicked"));
            checkTheTab(outcome);
            const auto pagePresses = effectsOf("mousedown");
            expect(outcome, pagePresses.size() == 1 && pagePresses[0].where == "pb" && pagePresses[0].detail == "1" &&
                                count("click") == 1,
                   "the click on the page pressed " + joined(pagePresses));
            const auto presses = effectsOf("press");
            expect(outcome, count("clicked") == 1 && presses.size() == 1 && presses[0].detail == "1",
                   "the native button was clicked " + std::to_string(count("clicked")) + " times, its presses " + joined(presses));
        }
        return outcome;
    }

    InputPlayer player_;
    WebKitUserContentManager* manager_ = nullptr;
    GtkWidget* view_ = nullptr;
    WebKitWebView* engine_ = nullptr;
    GtkWidget* entry_ = nullptr;
    GtkWidget* button_ = nullptr;
    std::optional<test::TestWindow> window_;
    GtkWindow* root_ = nullptr;
    std::shared_ptr<WindowKeys> windowKeys_;
    std::vector<Effect> effects_;
    // The last press a native widget or the page took.
    SteadyTime lastPress_{};
    RootPoint pageButton_, one_, two_, nativeButton_, offThePage_, rest_;
};

struct Case {
    int number;
    const char* label;  // the first word is the row's name
    const char* description;
};

const Case kCases[] = {
    {1, "1", "native button, clicks 1 s apart"},
    {2, "2", "page button, clicks 1 s apart"},
    {3, "3", "native button, presses 430 ms apart"},
    {4, "4", "click a field, key; other field, key"},
    {5, "5a", "key 30 ms after a click, pointer still"},
    {6, "5b", "key 30 ms after a click, pointer on"},
    {7, "6", "Tab out of the page, keys in the entry"},
    {8, "7", "native click once a held click is in"},
};

struct Figures {
    std::vector<double> times;
    bool landed = true;
};

std::string median(std::vector<double> times) {
    if (times.empty()) return "-";
    std::sort(times.begin(), times.end());
    const std::size_t middle = times.size() / 2;
    const double value = times.size() % 2 == 1 ? times[middle] : (times[middle - 1] + times[middle]) / 2;
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

std::string largest(const std::vector<double>& times) {
    if (times.empty()) return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", *std::max_element(times.begin(), times.end()));
    return text;
}

[[noreturn]] void usage() {
    std::fprintf(stderr, "usage: input_hold_bench [--runs N] [--quick]\n");
    std::exit(2);
}

}  // namespace
}  // namespace vorli::bench

int main(int argc, char** argv) try {
    using namespace vorli::bench;
    int runs = 1;
    bool quick = false;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--runs" && index + 1 < argc) {
            runs = std::atoi(argv[++index]);
            if (runs < 1) usage();
        } else if (argument == "--quick") {
            quick = true;
        } else {
            usage();
        }
    }
    Bench::Counts counts;
    if (quick) {
        runs = 1;
        counts = {1, 2, 2, 1, 1, 1};
    }
    const std::string loadAtStart = loadAverage();
    if (auto session = vorli::test::ensureGraphicalSession(); !session) {
        std::fprintf(stderr, "input_hold_bench: %s\n", session.message());
        return 1;
    }
    Bench bench;

    std::map<std::string, Figures> figures;  // by "<case> <idle|busy> <on|off>"
    const auto key = [](const Case& c, bool busy, bool on) {
        return std::string(c.label) + (busy ? " busy" : " idle") + (on ? " on" : " off");
    };
    for (int run = 1; run <= runs; ++run) {
        for (const Case& c : kCases) {
            for (bool busy : {false, true}) {
                // Which goes first changes from run to run.
                for (bool on : run % 2 == 1 ? std::vector<bool>{true, false} : std::vector<bool>{false, true}) {
                    const Outcome outcome = bench.play(c.number, on, busy, counts);
                    Figures& row = figures[key(c, busy, on)];
                    row.times.insert(row.times.end(), outcome.times.begin(), outcome.times.end());
                    if (!outcome.problems.empty()) row.landed = false;
                    for (const auto& problem : outcome.problems) {
                        std::printf("run %d, case %s, %s page, hold %s: %s\n", run, c.label, busy ? "busy" : "idle",
                                    on ? "on" : "off", problem.c_str());
                    }
                    std::fflush(stdout);
                }
            }
        }
    }
    const std::string loadAtEnd = loadAverage();

    std::printf("\nInput through the web view's hold, on and off (ms from an event made to its effect)\n");
    std::printf("%d run%s%s; load average %s at the start, %s at the end; the busy page's first Tab takes %d ms\n", runs,
                runs == 1 ? "" : "s", quick ? " of a quick check" : "", loadAtStart.c_str(), loadAtEnd.c_str(), kBusyMs);
    std::printf("%-4s %-40s %-5s %8s %8s %8s %8s %9s %10s\n", "case", "input", "page", "on med", "on max", "off med",
                "off max", "landed on", "landed off");
    for (const Case& c : kCases) {
        for (bool busy : {false, true}) {
            const Figures& on = figures[key(c, busy, true)];
            const Figures& off = figures[key(c, busy, false)];
            std::printf("%-4s %-40s %-5s %8s %8s %8s %8s %9s %10s\n", c.label, c.description, busy ? "busy" : "idle",
                        median(on.times).c_str(), largest(on.times).c_str(), median(off.times).c_str(),
                        largest(off.times).c_str(), on.landed ? "yes" : "no", off.landed ? "yes" : "no");
        }
    }
    std::printf("\n");
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "input_hold_bench: %s\n", error.what());
    return 1;
}
