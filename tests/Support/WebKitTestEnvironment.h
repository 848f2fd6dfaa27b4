#pragma once

#include <gtest/gtest.h>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "Support/Patience.h"

// What the tests of the real web engine share: a display, a window to show a web view in, the
// main loop turned until a condition holds, page scripts run from the test and real pointer
// clicks.
namespace vorli::test {

// The private display and D-Bus session (with its keyring), then GTK; once per process, from the
// main thread, before anything else touches GTK or libsecret.
testing::AssertionResult ensureGraphicalSession();

// Turns the default main context until the condition holds or the deadline passes; true when it
// held. The condition is checked after every dispatch.
bool runMainLoopUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = patient(std::chrono::seconds(20)));

// Runs the function body (JavaScript, may `await`) in the page world of the main frame and gives
// what it returns as JSON text; none when it threw or did not finish by the deadline.
std::optional<std::string> evaluate(WebKitWebView* view, const std::string& functionBody);

// The engine answers a key in its own time, and hands one that the page did not use back to GTK
// as an event queued again. Its answer to every key pressed so far is in once a script asked for
// afterwards has answered (the web process takes them in order), and the event it queued has been
// dispatched once the main loop has nothing more urgent than an idle call of low priority.
testing::AssertionResult settle(WebKitWebView* view);
// The page has drawn its next frame, and the engine is done with what it had of the pointer's (a
// hovering motion it answers only once the page has drawn); then as settle().
testing::AssertionResult pageDrawnAndSettled(WebKitWebView* view);
// The main loop turns while a person's pause passes (between keys, or clicks, a person makes).
void letTimePass(std::chrono::milliseconds span);

// A toplevel window for the life of the object, showing the widget.
class TestWindow {
public:
    explicit TestWindow(GtkWidget* child, int width = 800, int height = 600);
    ~TestWindow();
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    // Waits until the window is mapped and the child has its size.
    bool waitShown();

private:
    GtkWidget* window_;
    GtkWidget* child_;
};

// A real click of the first button, through the X server, at a point of the widget (in the
// widget's own coordinates): to the page it is the user's.
testing::AssertionResult click(GtkWidget* widget, double x, double y);
// Moves the pointer to a point of the widget, as click() does first.
testing::AssertionResult movePointer(GtkWidget* widget, double x, double y);
// As click(), but the button goes up at the second point, the pointer moving there with it down.
testing::AssertionResult drag(GtkWidget* widget, double fromX, double fromY, double toX, double toY);
// The first button goes down at a point of the widget, the pointer moving there first, and stays
// down until release() lets it up where the pointer is then.
testing::AssertionResult press(GtkWidget* widget, double x, double y);
testing::AssertionResult release(GtkWidget* widget);
// Notches of a real mouse wheel, through the X server, at a point of the widget (the pointer moving
// there first): down for a positive count, up for a negative one.
testing::AssertionResult scroll(GtkWidget* widget, double x, double y, int notches);

// A real key press and release through the X server, as a user's keyboard makes them, into the
// window of the widget, which is given the input focus first (the private server runs no window
// manager to give it). `key` is an X key name ("Tab", "BackSpace", "a"), with "shift+" or "ctrl+"
// in front for a modifier held meanwhile. The key goes up at once, or as a person's does, after
// `heldFor` (the main loop turning meanwhile).
testing::AssertionResult pressKey(GtkWidget* widget, const std::string& key,
                                  std::chrono::milliseconds heldFor = std::chrono::milliseconds(0));

}  // namespace vorli::test
