#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtk/gtk.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/Published.h"
#include "Platform/UI/Gtk/GtkRenderer.h"
#include "Platform/UI/View.h"
#include "Support/AccessibilityBus.h"
#include "Support/AtspiClient.h"
#include "Support/Patience.h"
#include "Support/ScreenWindow.h"
#include "Support/ViewHarness.h"
#include "Support/WebKitTestEnvironment.h"

// Last: Xlib's macros would meet the names of the headers above.
#include <gdk/x11/gdkx.h>

// A disabled control keeps its place in the focus chain (it is not made insensitive), so the
// keyboard and assistive clients still reach it: in a real window, none of the ways a user has
// may change what it holds or run what follows a change.
namespace vorli::platform::ui::gtk {
namespace {

using namespace std::chrono_literals;

constexpr auto kDeadline = test::patient(20s);

// Turns the default main context until the condition holds or the deadline passes.
bool iterateUntil(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return done();
}

GtkWidget* descendant(GtkWidget* widget, const std::function<bool(GtkWidget*)>& matches) {
    if (matches(widget)) return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = descendant(child, matches)) return found;
    }
    return nullptr;
}

GtkWidget* ofType(GtkWidget* root, GType type) {
    return descendant(root, [type](GtkWidget* w) { return G_TYPE_CHECK_INSTANCE_TYPE(w, type); });
}

GtkWidget* checkBoxTitled(GtkWidget* root, const std::string& title) {
    return descendant(root, [&](GtkWidget* w) {
        return GTK_IS_CHECK_BUTTON(w) && title == (gtk_check_button_get_label(GTK_CHECK_BUTTON(w)) ?: "");
    });
}

std::string bufferText(GtkTextBuffer* buffer) {
    GtkTextIter start, end;
    gtk_text_buffer_get_bounds(buffer, &start, &end);
    gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
    std::string result(text);
    g_free(text);
    return result;
}

// What a field shows and can be edited through: an entry, a password entry or a text view.
std::string shownText(GtkWidget* field) {
    if (GTK_IS_TEXT_VIEW(field)) return bufferText(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)));
    return gtk_editable_get_text(GTK_EDITABLE(field));
}

// Counts every change of a field's text, however short-lived.
void countChanges(GtkWidget* field, int* changes) {
    GObject* changing = GTK_IS_TEXT_VIEW(field) ? G_OBJECT(gtk_text_view_get_buffer(GTK_TEXT_VIEW(field)))
                                                : G_OBJECT(field);
    g_signal_connect_swapped(changing, "changed", G_CALLBACK(+[](int* count) { ++*count; }), changes);
}

bool takesEdits(GtkWidget* field) {
    if (GTK_IS_TEXT_VIEW(field)) return gtk_text_view_get_editable(GTK_TEXT_VIEW(field));
    return gtk_editable_get_editable(GTK_EDITABLE(field));
}

void selectAll(GtkWidget* field) {
    if (GTK_IS_TEXT_VIEW(field)) {
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(field));
        GtkTextIter start, end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gtk_text_buffer_select_range(buffer, &start, &end);
    } else {
        gtk_editable_select_region(GTK_EDITABLE(field), 0, -1);
    }
}

GtkWidget* focusOf(GtkWidget* widget) { return gtk_root_get_focus(gtk_widget_get_root(widget)); }

bool holdsFocus(GtkWidget* field) {
    GtkWidget* focus = focusOf(field);
    return focus && (focus == field || gtk_widget_is_ancestor(focus, field));
}

// The key releases the window has seen, past every modifier: once the release of a key is seen,
// everything its press did has been done.
struct KeyReleases {
    int count = 0;
    explicit KeyReleases(GtkWindow* window) {
        GtkEventController* keys = gtk_event_controller_key_new();
        gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
        g_signal_connect(keys, "key-released", G_CALLBACK(onReleased), this);
        gtk_widget_add_controller(GTK_WIDGET(window), keys);
    }
    static void onReleased(GtkEventControllerKey*, guint keyval, guint, GdkModifierType, gpointer data) {
        for (guint modifier : {GDK_KEY_Shift_L, GDK_KEY_Shift_R, GDK_KEY_Control_L, GDK_KEY_Control_R}) {
            if (keyval == modifier) return;
        }
        ++static_cast<KeyReleases*>(data)->count;
    }
};

// Three fields as the sign-in form and the assistant have them, disabled while the form is busy.
// Every write of a binding is counted: it is what runs the form's reactions to a change.
class FieldsStore : public runtime::ObservableObject {
public:
    runtime::Published<bool> busy{*this, false};
    runtime::Published<std::string> phone{*this, ""};
    runtime::Published<std::string> code{*this, ""};
    runtime::Published<std::string> task{*this, ""};
    int phoneWrites = 0;
    int codeWrites = 0;
    int taskWrites = 0;
};

Binding<std::string> counted(std::shared_ptr<FieldsStore> store, runtime::Published<std::string> FieldsStore::*text,
                             int FieldsStore::*writes) {
    return Binding<std::string>([store, text] { return *((*store).*text); },
                                [store, text, writes](std::string value) {
                                    ++((*store).*writes);
                                    (*store).*text = std::move(value);
                                });
}

struct Fields {
    Node body(ViewContext& context) const {
        auto store = context.environmentObject<FieldsStore>();
        const bool busy = *store->busy;
        return VStack({
            TextField("受控测试手机号", counted(store, &FieldsStore::phone, &FieldsStore::phoneWrites)).disabled(busy),
            SecureField("手动输入 6 位测试验证码", counted(store, &FieldsStore::code, &FieldsStore::codeWrites))
                .disabled(busy),
            TextField("告诉 VORLI你要做什么", counted(store, &FieldsStore::task, &FieldsStore::taskWrites))
                .axis(Axis::vertical)
                .lineLimit(2, 4)
                .disabled(busy),
        });
    }
};

struct FieldUnderTest {
    std::string name;
    GtkWidget* widget;
    runtime::Published<std::string>* text;
    const int* writes;
    // Whether GTK keeps an undo history for it while it is enabled.
    bool keepsHistory;
};

// A way a user can try to change a field's text while it has the focus.
struct Attempt {
    std::string name;
    // Only once there is something to redo does a redo show anything.
    bool needsRedo;
    std::function<testing::AssertionResult(GtkWidget* focus)> perform;
};

class DisabledControlsTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::AccessibilityBus::ensureRunning());
        ASSERT_TRUE(gtk_init_check());
        adw_init();
        runtime::installMainActor(nullptr);  // the GLib main context, as in the app
    }
};

// What each key does is done once the window has seen its release.
std::function<testing::AssertionResult(GtkWidget*)> key(KeyReleases& releases, const std::string& keys) {
    return [&releases, keys](GtkWidget* focus) -> testing::AssertionResult {
        const int before = releases.count;
        if (auto pressed = test::pressKey(focus, keys); !pressed) return pressed;
        if (!iterateUntil([&] { return releases.count > before; })) {
            return testing::AssertionFailure() << "the window never saw " << keys;
        }
        return testing::AssertionSuccess();
    };
}

std::function<testing::AssertionResult(GtkWidget*)> action(const std::string& name) {
    return [name](GtkWidget* focus) {
        // Whether the action is there to activate is GTK's business; what it changes is ours.
        gtk_widget_activate_action(focus, name.c_str(), nullptr);
        return testing::AssertionSuccess();
    };
}

TEST_F(DisabledControlsTest, NoKeyOrTextActionChangesADisabledFieldOrRunsWhatFollowsAChange) {
    auto store = std::make_shared<FieldsStore>();
    ViewRoot root(view(Fields{}).environmentObject(store));
    test::ScreenWindow window(root, 480, 400);
    ASSERT_TRUE(window.settle());
    KeyReleases releases(window.window());
    GtkWidget* content = window.content();
    GtkWidget* secure = ofType(content, GTK_TYPE_PASSWORD_ENTRY);
    GtkWidget* entry = descendant(content, [](GtkWidget* w) { return GTK_IS_ENTRY(w); });
    GtkWidget* textView = ofType(content, GTK_TYPE_TEXT_VIEW);
    ASSERT_TRUE(secure && entry && textView);
    const std::vector<FieldUnderTest> fields = {
        {"single-line", entry, &store->phone, &store->phoneWrites, true},
        {"password", secure, &store->code, &store->codeWrites, false},
        {"multi-line", textView, &store->task, &store->taskWrites, true},
    };
    std::vector<int> changes(fields.size(), 0);
    for (std::size_t i = 0; i < fields.size(); ++i) countChanges(fields[i].widget, &changes[i]);
    gdk_clipboard_set_text(gdk_display_get_clipboard(gdk_display_get_default()), "999");

    const std::vector<Attempt> attempts = {
        {"typing", false, key(releases, "7")},
        {"Ctrl+Z", false, key(releases, "ctrl+z")},
        {"Ctrl+Y", true, key(releases, "ctrl+y")},
        {"Ctrl+Shift+Z", true, key(releases, "shift+ctrl+z")},
        {"text.undo", false, action("text.undo")},
        {"text.redo", true, action("text.redo")},
        {"Ctrl+V", false, key(releases, "ctrl+v")},
        {"Shift+Insert", false, key(releases, "shift+Insert")},
        {"BackSpace", false, key(releases, "BackSpace")},
        {"Delete", false, key(releases, "Delete")},
        {"Ctrl+X", false, key(releases, "ctrl+x")},
    };
    // "13" typed into the emptied field while the form is not busy.
    const auto typeWhileEnabled = [&](const auto& field) {
        store->busy = false;
        *field.text = "";
        ASSERT_TRUE(iterateUntil([&] { return takesEdits(field.widget) && shownText(field.widget).empty(); }));
        gtk_widget_grab_focus(field.widget);
        ASSERT_TRUE(iterateUntil([&] { return holdsFocus(field.widget); }));
        ASSERT_TRUE(key(releases, "1")(focusOf(field.widget)));
        ASSERT_TRUE(key(releases, "3")(focusOf(field.widget)));
        ASSERT_EQ(**field.text, "13") << "typed while enabled";
    };
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const auto& field = fields[i];
        for (const auto& attempt : attempts) {
            SCOPED_TRACE(field.name + ", " + attempt.name);
            // Typed while the field could be used, so that it has a history to undo (or, undone
            // already, to redo); then the form gets busy.
            ASSERT_NO_FATAL_FAILURE(typeWhileEnabled(field));
            if (attempt.needsRedo) {
                ASSERT_TRUE(key(releases, "ctrl+z")(focusOf(field.widget)));
                if (field.keepsHistory) {
                    ASSERT_EQ(**field.text, "") << "undone while enabled";
                }
            }
            store->busy = true;
            ASSERT_TRUE(iterateUntil([&] { return !takesEdits(field.widget); }));
            ASSERT_TRUE(holdsFocus(field.widget)) << "a disabled field keeps the focus";
            selectAll(field.widget);

            const std::string shownBefore = shownText(field.widget);
            const int writesBefore = *field.writes;
            const int changesBefore = changes[i];
            ASSERT_TRUE(attempt.perform(focusOf(field.widget)));
            EXPECT_EQ(shownText(field.widget), shownBefore);
            EXPECT_EQ(changes[i], changesBefore) << "the text changed, if only for a moment";
            EXPECT_EQ(*field.writes, writesBefore) << "what follows a change ran";
        }
    }

    // Enabled again, a field's undo is the user's as before.
    for (const auto& field : fields) {
        if (!field.keepsHistory) continue;
        SCOPED_TRACE(field.name + ", undo once enabled again");
        ASSERT_NO_FATAL_FAILURE(typeWhileEnabled(field));
        const int writesBefore = *field.writes;
        ASSERT_TRUE(key(releases, "ctrl+z")(focusOf(field.widget)));
        EXPECT_EQ(shownText(field.widget), "");
        EXPECT_EQ(**field.text, "");
        EXPECT_GT(*field.writes, writesBefore);
    }
}

// An edit that gets to a disabled field some other way than GTK's own input (GTK lets a program
// change a field that is not editable) is not taken either: the field shows its binding's text
// and the binding is never written.
TEST_F(DisabledControlsTest, AnEditThatStillReachesADisabledFieldIsRefused) {
    auto store = std::make_shared<FieldsStore>();
    store->busy = true;
    store->phone = "13800138000";
    store->code = "123456";
    store->task = "订火车票";
    test::ViewHarness harness;
    harness.render(view(Fields{}).environmentObject(store));
    GtkRenderer renderer(harness.root());
    GtkWidget* content = renderer.rootWidget();
    GtkWidget* secure = ofType(content, GTK_TYPE_PASSWORD_ENTRY);
    GtkWidget* entry = descendant(content, [](GtkWidget* w) { return GTK_IS_ENTRY(w); });
    GtkWidget* textView = ofType(content, GTK_TYPE_TEXT_VIEW);
    ASSERT_TRUE(secure && entry && textView);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(textView));

    struct Edit {
        std::string name;
        GtkWidget* field;
        std::string bound;
        std::function<void()> perform;
    };
    const std::vector<Edit> edits = {
        {"entry: set", entry, "13800138000", [&] { gtk_editable_set_text(GTK_EDITABLE(entry), "999"); }},
        {"entry: insert", entry, "13800138000",
         [&] {
             int position = 0;
             gtk_editable_insert_text(GTK_EDITABLE(entry), "9", -1, &position);
         }},
        {"entry: delete", entry, "13800138000", [&] { gtk_editable_delete_text(GTK_EDITABLE(entry), 0, -1); }},
        {"password: set", secure, "123456", [&] { gtk_editable_set_text(GTK_EDITABLE(secure), "999"); }},
        {"password: delete", secure, "123456", [&] { gtk_editable_delete_text(GTK_EDITABLE(secure), 0, -1); }},
        {"buffer: insert", textView, "订火车票", [&] { gtk_text_buffer_insert_at_cursor(buffer, "9", -1); }},
        {"buffer: set", textView, "订火车票", [&] { gtk_text_buffer_set_text(buffer, "", -1); }},
    };
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.name);
        edit.perform();
        harness.pump();
        EXPECT_EQ(shownText(edit.field), edit.bound);
    }
    EXPECT_EQ(store->phoneWrites + store->codeWrites + store->taskWrites, 0)
        << "a binding of a disabled field was written";
    EXPECT_EQ(*store->phone, "13800138000");
    EXPECT_EQ(*store->task, "订火车票");
}

// Where a widget's centre is on the screen, for a client's pointer.
std::pair<int, int> screenPointOf(GtkWidget* widget) {
    GtkNative* native = gtk_widget_get_native(widget);
    double inNativeX = 0;
    double inNativeY = 0;
    if (!native || !gtk_widget_translate_coordinates(widget, GTK_WIDGET(native), gtk_widget_get_width(widget) / 2.0,
                                                     gtk_widget_get_height(widget) / 2.0, &inNativeX, &inNativeY)) {
        return {-1, -1};
    }
    double surfaceX = 0;
    double surfaceY = 0;
    gtk_native_get_surface_transform(native, &surfaceX, &surfaceY);
    ::Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(widget));
    int x = 0;
    int y = 0;
    ::Window child = 0;
    XTranslateCoordinates(display, gdk_x11_surface_get_xid(gtk_native_get_surface(native)),
                          DefaultRootWindow(display), static_cast<int>(inNativeX + surfaceX),
                          static_cast<int>(inNativeY + surfaceY), &x, &y, &child);
    return {x, y};
}

// The private server runs no window manager to give a window the keyboard.
bool giveKeyboardTo(GtkWindow* window) {
    ::Display* display = gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(window)));
    XSetInputFocus(display, gdk_x11_surface_get_xid(gtk_native_get_surface(GTK_NATIVE(window))), RevertToParent,
                   CurrentTime);
    XFlush(display);
    return iterateUntil([&] { return gtk_window_is_active(window); });
}

struct CheckBoxes {
    std::shared_ptr<int> disabledWrites;
    std::shared_ptr<int> otherWrites;
    Node body(ViewContext& context) const {
        auto disabledOn = context.state<bool>("disabledOn", false);
        auto otherOn = context.state<bool>("otherOn", false);
        auto disabledWrites = this->disabledWrites;
        auto otherWrites = this->otherWrites;
        return VStack({
            Toggle("已停用的复选框", Binding<bool>([disabledOn] { return *disabledOn; },
                                                   [disabledOn, disabledWrites](bool on) {
                                                       ++*disabledWrites;
                                                       disabledOn.set(on);
                                                   }))
                .disabled(true),
            Toggle("下一个复选框", Binding<bool>([otherOn] { return *otherOn; },
                                                 [otherOn, otherWrites](bool on) {
                                                     ++*otherWrites;
                                                     otherOn.set(on);
                                                 })),
        });
    }
};

// Pressed by the pointer, by Space and through its accessibility action, a disabled check box
// does not flip, not even for a moment: a client hears of no change of its checked state. After
// each way, the same is done to the next check box, which is enabled: its change comes after
// whatever the first press published, in the order the application sent them, so the client
// has heard all of it once it hears the second.
TEST_F(DisabledControlsTest, APressedDisabledCheckBoxPublishesNoChangeOfItsState) {
    const std::string disabled = "已停用的复选框";
    const std::string other = "下一个复选框";
    auto disabledWrites = std::make_shared<int>(0);
    auto otherWrites = std::make_shared<int>(0);
    ViewRoot root(view(CheckBoxes{disabledWrites, otherWrites}));
    test::ScreenWindow window(root, 480, 300);
    ASSERT_TRUE(window.settle());
    GtkWidget* disabledBox = checkBoxTitled(window.content(), disabled);
    GtkWidget* otherBox = checkBoxTitled(window.content(), other);
    ASSERT_TRUE(disabledBox && otherBox);
    ASSERT_TRUE(giveKeyboardTo(window.window()));
    const auto [disabledX, disabledY] = screenPointOf(disabledBox);
    const auto [otherX, otherY] = screenPointOf(otherBox);
    ASSERT_GE(disabledX, 0);
    ASSERT_GE(otherX, 0);

    const auto run = test::runAtspiClient({
        "listen:object:state-changed:checked",
        // The pointer.
        "click:" + std::to_string(disabledX) + ":" + std::to_string(disabledY),
        "click:" + std::to_string(otherX) + ":" + std::to_string(otherY),
        "wait-event:" + other + ":1",
        // Space, with the focus on it.
        "key:shift+Tab",
        "wait-focus:" + disabled,
        "key:space",
        "key:Tab",
        "wait-focus:" + other,
        "key:space",
        "wait-event:" + other + ":0",
        // The action a client toggles a check box with.
        "toggle-any-label:" + disabled,
        "toggle-any-label:" + other,
        "wait-event:" + other + ":1",
    });
    ASSERT_TRUE(run.finished) << run.output;
    ASSERT_EQ(run.steps.size(), 14u) << run.output;
    for (const auto& step : run.steps) EXPECT_TRUE(step.value("ok", false)) << step.dump();
    EXPECT_EQ(run.steps[11]["result"], (nlohmann::json{{"offered", true}})) << "the client could call the action";

    // Each way's part of what was heard ends with the change of the enabled check box after it.
    const std::vector<std::pair<std::string, std::size_t>> ways = {{"pointer", 3}, {"Space", 10}, {"action", 13}};
    const auto& events = run.steps.back()["result"].value("events", nlohmann::json::array());
    std::size_t from = 0;
    for (const auto& [way, step] : ways) {
        const std::size_t to = run.steps[step]["result"].value("at", std::size_t{0});
        int heard = 0;
        for (std::size_t i = from; i < to && i < events.size(); ++i) heard += events[i].value("name", "") == disabled;
        EXPECT_EQ(heard, 0) << "checked-state events of the disabled check box heard after the " << way << ": "
                            << events.dump();
        from = to + 1;
    }
    EXPECT_FALSE(gtk_check_button_get_active(GTK_CHECK_BUTTON(disabledBox)));
    EXPECT_EQ(*disabledWrites, 0);
    EXPECT_EQ(*otherWrites, 3) << "the enabled check box took every way";
}

}  // namespace
}  // namespace vorli::platform::ui::gtk
