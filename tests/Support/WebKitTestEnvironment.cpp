/*
 * Drives a real WebKit view from a test: it prepares the private session, runs scripts in the page
 * and makes pointer and key events through the X server. The waits rest on runMainLoopUntil(),
 * which turns the default GLib context, so page answers and input reach their callbacks only while
 * it runs. The input helpers turn a widget point into root window coordinates, send XTest events
 * and flush them without waiting for their effect; a test then calls settle() or another wait.
 * ensureGraphicalSession() comes first, since the X11 functions are looked up only once, in the
 * library GTK has loaded.
 */
#include "Support/WebKitTestEnvironment.h"

#include <dlfcn.h>

#include <gdk/x11/gdkx.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Support/InputMethodSession.h"
#include "Support/PrivateKeyring.h"
#include "Support/VirtualDisplay.h"

namespace vorli::test {

// The order matters: the environment has to name the private display and carry no input method
// module before GTK initializes. The first step that fails ends the sequence and its own message
// is returned. Every successful call ends by selecting no input method again, so a test that wants
// one calls useInputMethod() afterwards.
testing::AssertionResult ensureGraphicalSession() {
    if (auto display = VirtualDisplay::ensureRunning(); !display) return display;
    if (auto keyring = PrivateKeyring::ensureRunning(); !keyring) return keyring;
    // The input method is the test's choice (useInputMethod()), not the machine's.
    g_unsetenv("GTK_IM_MODULE");
    if (!gtk_init_check()) return testing::AssertionFailure() << "GTK cannot open the private display";
    return useInputMethod(InputMethod::none);
}

// The condition is tested before the clock, so one that already holds gives true even with a
// deadline of zero, and one that comes true during the last iteration still counts. The clock is
// the steady one, so changes to the system time do not move the deadline.
bool runMainLoopUntil(const std::function<bool()>& condition, std::chrono::milliseconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    GMainContext* context = g_main_context_default();
    for (;;) {
        if (condition()) return true;
        if (std::chrono::steady_clock::now() >= end) return false;
        // Blocks for at most a few milliseconds: work that arrives from other threads or
        // processes wakes the context, and the deadline is looked at often enough.
        guint tick = g_timeout_add(5, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr);
        // With TRUE the iteration sleeps until some source is ready; without the tick, a quiet
        // context could sleep past the deadline.
        g_main_context_iteration(context, TRUE);
        // The iteration may have dispatched something else and left the tick pending. It is
        // removed here so that ticks do not pile up over the turns; one that has fired is no
        // longer found by its id.
        if (GSource* source = g_main_context_find_source_by_id(context, tick)) g_source_destroy(source);
    }
}

// The script's answer arrives in a callback on the main context, so this call turns the main loop
// and other handlers may run before it returns. A script that returns 1 + 1 gives the text 2, and
// a returned string keeps its JSON quotes.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& functionBody) {
    struct Outcome {
        bool done = false;
        std::optional<std::string> json;
    };
    // Owned both by this call and by the pending callback. If the deadline passes first, the
    // callback still finds valid memory when it runs later.
    auto outcome = std::make_shared<Outcome>();
    // The inner async function gives `return` and `await` in the body their usual meaning; its
    // result is awaited before being turned into JSON, so a returned promise is resolved first.
    const std::string body = "return JSON.stringify(await (async () => { " + functionBody + " })());";
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* outcome = static_cast<std::shared_ptr<Outcome>*>(data);
            GError* error = nullptr;
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
            if (value != nullptr) {
                // JSON.stringify() gives undefined rather than a string for values without a JSON
                // form, such as the result of a body that returns nothing. That case is reported
                // as the text "undefined", which keeps it apart from a script that threw, where
                // json stays empty.
                if (jsc_value_is_string(value)) {
                    char* text = jsc_value_to_string(value);
                    (*outcome)->json = text;
                    g_free(text);
                } else {
                    (*outcome)->json = "undefined";
                }
                g_object_unref(value);
            }
            if (error != nullptr) g_error_free(error);
            (*outcome)->done = true;
            // Frees only the callback's own share, the one allocated for the call below; the
            // waiting function may still hold the other.
            delete outcome;
        },
        new std::shared_ptr<Outcome>(outcome));
    if (!runMainLoopUntil([&] { return outcome->done; })) return std::nullopt;
    return outcome->json;
}

// The two waits build on each other: the script's answer shows that the web process has got
// through what was sent before it, and the low priority idle call then shows that the main loop
// has dispatched the more urgent work this left behind.
testing::AssertionResult settle(WebKitWebView* view) {
    if (!evaluate(view, "return 0;")) return testing::AssertionFailure() << "the page did not answer";
    bool idle = false;
    const guint source = g_idle_add_full(
        G_PRIORITY_LOW,
        [](gpointer flag) -> gboolean {
            *static_cast<bool*>(flag) = true;
            return G_SOURCE_REMOVE;
        },
        &idle, nullptr);
    if (!runMainLoopUntil([&] { return idle; })) {
        // The idle source points at a local variable, so it must not outlive this call. When it
        // has run, G_SOURCE_REMOVE has already taken it away, and only the timeout needs this
        // removal.
        g_source_remove(source);
        return testing::AssertionFailure() << "the main loop never idled";
    }
    return testing::AssertionSuccess();
}

testing::AssertionResult pageDrawnAndSettled(WebKitWebView* view) {
    // A requestAnimationFrame callback runs before its frame is painted. The timer set inside it
    // resolves the promise in a later task, once that frame's turn is over.
    if (!evaluate(view, "await new Promise(drawn => requestAnimationFrame(() => setTimeout(drawn))); return true;")) {
        return testing::AssertionFailure() << "the page did not draw";
    }
    return settle(view);
}

// The wait is also bounded by the default deadline of runMainLoopUntil(), so spans are meant to be
// shorter than that.
void letTimePass(std::chrono::milliseconds span) {
    const auto then = std::chrono::steady_clock::now() + span;
    runMainLoopUntil([&] { return std::chrono::steady_clock::now() >= then; });
}

// Holds a reference to the window of its own, so window_ stays valid until the destructor even if
// GTK drops the window earlier. The child is kept as a plain pointer and has to stay alive while
// waitShown() is used.
TestWindow::TestWindow(GtkWidget* child, int width, int height) : window_(gtk_window_new()), child_(child) {
    g_object_ref_sink(window_);
    gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
    gtk_window_set_child(GTK_WINDOW(window_), child);
    gtk_window_present(GTK_WINDOW(window_));
}

TestWindow::~TestWindow() {
    // The child is taken out before the window is destroyed, so a caller with its own reference
    // keeps a widget without a parent that can be placed in another window.
    gtk_window_set_child(GTK_WINDOW(window_), nullptr);
    gtk_window_destroy(GTK_WINDOW(window_));
    g_object_unref(window_);
}

// A width above zero shows that layout has run, which the widget coordinates given to click() and
// the other input helpers depend on. False means the default deadline passed.
bool TestWindow::waitShown() {
    return runMainLoopUntil([&] { return gtk_widget_get_mapped(child_) && gtk_widget_get_width(child_) > 0; });
}

namespace {

// Xlib and XTest are reached through the copies GTK has loaded: the test binary links neither.
struct X11 {
    using TranslateCoordinates = int (*)(Display*, Window, Window, int, int, int*, int*, Window*);
    using Flush = int (*)(Display*);
    using FakeMotion = int (*)(Display*, int, int, int, unsigned long);
    using FakeButton = int (*)(Display*, unsigned int, int, unsigned long);
    using FakeKey = int (*)(Display*, unsigned int, int, unsigned long);
    using StringToKeysym = KeySym (*)(const char*);
    using KeysymToKeycode = KeyCode (*)(Display*, KeySym);
    using SetInputFocus = int (*)(Display*, Window, int, Time);

    // Either library missing leaves every pointer null, and a symbol that is not found leaves its
    // own null, so usable() has to be asked before any of them is called.
    TranslateCoordinates translateCoordinates = nullptr;
    Flush flush = nullptr;
    FakeMotion fakeMotion = nullptr;
    FakeButton fakeButton = nullptr;
    FakeKey fakeKey = nullptr;
    StringToKeysym stringToKeysym = nullptr;
    KeysymToKeycode keysymToKeycode = nullptr;
    SetInputFocus setInputFocus = nullptr;

    X11() {
        // RTLD_NOLOAD gives a handle only if libX11 is already in the process, so these functions
        // work on the same Xlib that created GTK's Display. The handles are not closed, which
        // keeps the function pointers valid.
        void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_NOLOAD);
        void* xtest = dlopen("libXtst.so.6", RTLD_NOW);
        if (xlib == nullptr || xtest == nullptr) return;
        translateCoordinates = reinterpret_cast<TranslateCoordinates>(dlsym(xlib, "XTranslateCoordinates"));
        flush = reinterpret_cast<Flush>(dlsym(xlib, "XFlush"));
        fakeMotion = reinterpret_cast<FakeMotion>(dlsym(xtest, "XTestFakeMotionEvent"));
        fakeButton = reinterpret_cast<FakeButton>(dlsym(xtest, "XTestFakeButtonEvent"));
        fakeKey = reinterpret_cast<FakeKey>(dlsym(xtest, "XTestFakeKeyEvent"));
        stringToKeysym = reinterpret_cast<StringToKeysym>(dlsym(xlib, "XStringToKeysym"));
        keysymToKeycode = reinterpret_cast<KeysymToKeycode>(dlsym(xlib, "XKeysymToKeycode"));
        setInputFocus = reinterpret_cast<SetInputFocus>(dlsym(xlib, "XSetInputFocus"));
    }
    bool usable() const {
        return translateCoordinates && flush && fakeMotion && fakeButton && fakeKey && stringToKeysym &&
               keysymToKeycode && setInputFocus;
    }
};

const X11& x11() {
    // Looked up on the first call and kept for the process, a failed lookup included, so the first
    // call has to come after GTK has loaded Xlib.
    static const X11 loaded;
    return loaded;
}

}  // namespace

namespace {

// The point of the widget (in its own coordinates) on the X server's root window.
testing::AssertionResult onRoot(GtkWidget* widget, double x, double y, int& rootX, int& rootY) {
    GdkDisplay* gdkDisplay = gtk_widget_get_display(widget);
    if (!GDK_IS_X11_DISPLAY(gdkDisplay)) return testing::AssertionFailure() << "not an X11 display";
    GtkNative* native = gtk_widget_get_native(widget);
    if (native == nullptr) return testing::AssertionFailure() << "the widget is in no window";
    double inNativeX = 0;
    double inNativeY = 0;
    if (!gtk_widget_translate_coordinates(widget, GTK_WIDGET(native), x, y, &inNativeX, &inNativeY)) {
        return testing::AssertionFailure() << "the point is not in the window";
    }
    double surfaceX = 0;
    double surfaceY = 0;
    // GTK's widget coordinates start at the window's content, while the X window may also hold a
    // shadow around it. The transform is that offset: a point at (10, 66) with an offset of (14,
    // 12) is (24, 78) in the X window, and with that window at (100, 50) it is (124, 128) on the
    // root.
    gtk_native_get_surface_transform(native, &surfaceX, &surfaceY);
    Display* display = gdk_x11_display_get_xdisplay(gdkDisplay);
    const Window surface = gdk_x11_surface_get_xid(gtk_native_get_surface(native));
    Window child = 0;
    x11().translateCoordinates(display, surface, DefaultRootWindow(display), static_cast<int>(inNativeX + surfaceX),
                               static_cast<int>(inNativeY + surfaceY), &rootX, &rootY, &child);
    return testing::AssertionSuccess();
}

testing::AssertionResult pressAndRelease(GtkWidget* widget, double fromX, double fromY, double toX, double toY) {
    // The qualified name is needed because the local reference hides the function x11() from its
    // own name onwards.
    const X11& x11 = vorli::test::x11();
    if (!x11.usable()) return testing::AssertionFailure() << "Xlib or XTest cannot be reached";
    int fromRootX = 0;
    int fromRootY = 0;
    int toRootX = 0;
    int toRootY = 0;
    // Both points are worked out before the first event is sent, so a failure cannot leave the
    // button held down.
    if (auto placed = onRoot(widget, fromX, fromY, fromRootX, fromRootY); !placed) return placed;
    if (auto placed = onRoot(widget, toX, toY, toRootX, toRootY); !placed) return placed;
    Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
    // Screen -1 means the one the pointer is on, and the last argument of 0 asks for no delay.
    x11.fakeMotion(display, -1, fromRootX, fromRootY, 0);
    x11.fakeButton(display, 1, True, 0);
    // A click has equal points and sends no motion while the button is down. A drag passes through
    // the middle first, so from x 10 to x 110 the pointer is seen at 60 and then at 110, giving
    // the widget more than one motion to recognize a drag by.
    if (toRootX != fromRootX || toRootY != fromRootY) {
        x11.fakeMotion(display, -1, (fromRootX + toRootX) / 2, (fromRootY + toRootY) / 2, 0);
        x11.fakeMotion(display, -1, toRootX, toRootY, 0);
    }
    x11.fakeButton(display, 1, False, 0);
    // Xlib keeps requests in a buffer, and flushing hands them to the server without waiting. The
    // widget sees the events only when the main loop turns next.
    x11.flush(display);
    return testing::AssertionSuccess();
}

}  // namespace

testing::AssertionResult movePointer(GtkWidget* widget, double x, double y) {
    const X11& x11 = vorli::test::x11();
    if (!x11.usable()) return testing::AssertionFailure() << "Xlib or XTest cannot be reached";
    int rootX = 0;
    int rootY = 0;
    if (auto placed = onRoot(widget, x, y, rootX, rootY); !placed) return placed;
    Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
    x11.fakeMotion(display, -1, rootX, rootY, 0);
    x11.flush(display);
    return testing::AssertionSuccess();
}

testing::AssertionResult click(GtkWidget* widget, double x, double y) { return pressAndRelease(widget, x, y, x, y); }

testing::AssertionResult drag(GtkWidget* widget, double fromX, double fromY, double toX, double toY) {
    return pressAndRelease(widget, fromX, fromY, toX, toY);
}

testing::AssertionResult press(GtkWidget* widget, double x, double y) {
    // Also covers the checks for Xlib, XTest and an X11 display, so the calls below need none of
    // their own.
    if (auto moved = movePointer(widget, x, y); !moved) return moved;
    Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
    x11().fakeButton(display, 1, True, 0);
    x11().flush(display);
    return testing::AssertionSuccess();
}

// The widget only serves to find the display; no motion is sent, so the button goes up wherever
// the pointer is.
testing::AssertionResult release(GtkWidget* widget) {
    const X11& x11 = vorli::test::x11();
    if (!x11.usable()) return testing::AssertionFailure() << "Xlib or XTest cannot be reached";
    GdkDisplay* gdkDisplay = gtk_widget_get_display(widget);
    if (!GDK_IS_X11_DISPLAY(gdkDisplay)) return testing::AssertionFailure() << "not an X11 display";
    Display* display = gdk_x11_display_get_xdisplay(gdkDisplay);
    x11.fakeButton(display, 1, False, 0);
    x11.flush(display);
    return testing::AssertionSuccess();
}

testing::AssertionResult scroll(GtkWidget* widget, double x, double y, int notches) {
    if (auto moved = movePointer(widget, x, y); !moved) return moved;
    Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
    // The X server's buttons 4 and 5 are the wheel's notches up and down.
    const unsigned int button = notches > 0 ? 5 : 4;
    // Each notch is a full press and release of the wheel button: -3 sends button 4 three times,
    // and 0 only moves the pointer.
    for (int notch = 0; notch < std::abs(notches); ++notch) {
        x11().fakeButton(display, button, True, 0);
        x11().fakeButton(display, button, False, 0);
    }
    x11().flush(display);
    return testing::AssertionSuccess();
}

testing::AssertionResult pressKey(GtkWidget* widget, const std::string& key, std::chrono::milliseconds heldFor) {
    const X11& x11 = vorli::test::x11();
    if (!x11.usable()) return testing::AssertionFailure() << "Xlib or XTest cannot be reached";
    GdkDisplay* gdkDisplay = gtk_widget_get_display(widget);
    if (!GDK_IS_X11_DISPLAY(gdkDisplay)) return testing::AssertionFailure() << "not an X11 display";
    GtkRoot* root = gtk_widget_get_root(widget);
    if (root == nullptr || !GTK_IS_WINDOW(root)) return testing::AssertionFailure() << "the widget is in no window";
    Display* display = gdk_x11_display_get_xdisplay(gdkDisplay);

    // Prefixes are taken off in the order of this list, so "shift+ctrl+a" leaves "a" with two
    // modifiers. In "ctrl+shift+a" only "ctrl+" comes off, and the remaining "shift+a" is no key
    // name, which ends in the failure below.
    std::vector<KeyCode> modifiers;
    std::string name = key;
    for (const auto& [prefix, modifier] : {std::pair{"shift+", "Shift_L"}, std::pair{"ctrl+", "Control_L"}}) {
        if (name.rfind(prefix, 0) != 0) continue;
        modifiers.push_back(x11.keysymToKeycode(display, x11.stringToKeysym(modifier)));
        name.erase(0, std::string(prefix).size());
    }
    const KeySym symbol = x11.stringToKeysym(name.c_str());
    // A keycode names a physical key and says nothing of Shift, so a symbol on a key's shifted
    // level needs "shift+" in front. An unknown name is refused here, before focus or keys have
    // changed.
    const KeyCode code = symbol == NoSymbol ? 0 : x11.keysymToKeycode(display, symbol);
    if (code == 0) return testing::AssertionFailure() << "no key on the keyboard makes " << name;

    if (!gtk_window_is_active(GTK_WINDOW(root))) {
        x11.setInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(root))), RevertToParent,
                          CurrentTime);
        x11.flush(display);
        // Setting the focus is only a request to the server. GTK marks the window active once the
        // focus event has been dispatched, and keys sent earlier could miss the window.
        if (!runMainLoopUntil([&] { return gtk_window_is_active(GTK_WINDOW(root)); })) {
            return testing::AssertionFailure() << "the window did not get the input focus";
        }
    }
    // A person's keys go down and up one after another, `heldFor` apart.
    const auto wait = [&] {
        // Without a hold time nothing is flushed between the keys, and they all leave together
        // with the final flush. With 50 ms, "shift+Tab" waits three times, 150 ms in all: after
        // Shift goes down, after Tab goes down and before Shift goes up.
        if (heldFor.count() == 0) return;
        x11.flush(display);
        const auto then = std::chrono::steady_clock::now() + heldFor;
        runMainLoopUntil([&] { return std::chrono::steady_clock::now() >= then; });
    };
    for (KeyCode modifier : modifiers) {
        x11.fakeKey(display, modifier, True, 0);
        wait();
    }
    x11.fakeKey(display, code, True, 0);
    wait();
    x11.fakeKey(display, code, False, 0);
    // Modifiers go up in reverse order and after the key itself, so the key's release still
    // happens with them held.
    for (auto modifier = modifiers.rbegin(); modifier != modifiers.rend(); ++modifier) {
        wait();
        x11.fakeKey(display, *modifier, False, 0);
    }
    x11.flush(display);
    return testing::AssertionSuccess();
}

}  // namespace vorli::test
