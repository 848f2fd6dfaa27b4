/*
 * Shows views in real GTK windows and lets an AT-SPI client read and operate them over the
 * accessibility bus, as a screen reader or a device check would. Each window test starts the bus,
 * GTK, libadwaita and the main actor in that order, then builds a ViewRoot, a window and a
 * GtkRenderer. The renderer lives in an inner scope, so it is gone before its window is destroyed,
 * and the main context is drained last. Two further tests need no window: they check the
 * description text and the environment variable that widens it.
 */
#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/Runtime/Executor.h"
#include "Platform/UI/Gtk/GtkAccessibility.h"
#include "Platform/UI/Gtk/GtkRenderer.h"
#include "Platform/UI/View.h"
#include "Support/AccessibilityBus.h"
#include "Support/AtspiClient.h"
#include "Support/Patience.h"

namespace vorli::platform::ui::gtk {
namespace {

// A small screen with one of each thing a device check reads or does.
struct Sample {
    // Shared with the test, which reads here what the button's action has appended.
    std::shared_ptr<std::vector<std::string>> submitted;
    Node body(ViewContext& context) const {
        auto phone = context.state<std::string>("phone", "");
        auto code = context.state<std::string>("code", "");
        auto consent = context.state<bool>("consent", false);
        auto status = context.state<std::string>("status", "未提交");
        // A local copy, so that the button's [=] closure holds the vector itself and not a pointer
        // to this Sample.
        auto submitted = this->submitted;
        return NavigationStack(
            Form({
                Section({
                    Text("SELFTEST PASS\n原生历史真机自检通过（3 项）")
                        .font(TextStyle::footnote)
                        .monospaced()
                        .textSelection(true)
                        .accessibilityIdentifier("sampleResult"),
                    Label("原生加密历史已绑定", "lock.shield.fill")
                        .accessibilityIdentifier("sampleBadge")
                        .accessibilityValue("READY; SQLCipher; encrypted=true"),
                    HStack({Image("checkmark.circle.fill").accessibilityHidden(true), Text("出发地"), Text("上海")})
                        .accessibilityCombine()
                        .accessibilityLabel("出发地：上海"),
                }),
                Section("手机号登录 / 注册",
                        {
                            TextField("受控测试手机号", phone.binding()).keyboardType(KeyboardType::phonePad),
                            SecureField("手动输入 6 位测试验证码", code.binding()).keyboardType(KeyboardType::numberPad),
                            Toggle("我已阅读并同意", consent.binding()),
                            Button("提交",
                                   [=] {
                                       submitted->push_back(*phone + " " + *code);
                                       status.set("已提交 " + *phone + " " + *code);
                                   })
                                .disabled(!*consent || phone->empty()),
                            Text(*status).accessibilityIdentifier("sampleStatus").accessibilityUpdatesFrequently(),
                        }),
            }).navigationTitle("VORLI"));
    }
};

TEST(AccessibilityWindow, AnOutsideClientReadsAndDrivesARealWindow) {
    ASSERT_TRUE(test::AccessibilityBus::ensureRunning());
    ASSERT_TRUE(gtk_init_check());
    adw_init();
    runtime::installMainActor(nullptr);  // the GLib main context, as in the app

    auto submitted = std::make_shared<std::vector<std::string>>();
    ViewRoot root(view(Sample{submitted}));
    // A reference of the test's own: the pointer stays valid after gtk_window_destroy drops GTK's,
    // until the g_object_unref that follows.
    GtkWidget* window = GTK_WIDGET(g_object_ref_sink(gtk_window_new()));
    {
        GtkRenderer renderer(root, GTK_WINDOW(window));
        gtk_window_set_child(GTK_WINDOW(window), renderer.rootWidget());
        gtk_window_set_default_size(GTK_WINDOW(window), 480, 800);
        gtk_window_present(GTK_WINDOW(window));

        // The order matters: the submit button is disabled while the phone number is empty or the
        // consent is off, so both are set before it is pressed. The status text is waited for
        // last, as it changes only once the button's action has run.
        const auto run = test::runAtspiClient({
            "text-of-id:sampleResult",
            "value-of-id:sampleBadge",
            "label-of-id:sampleBadge",
            "count-label:出发地：上海",
            "count-label:出发地",
            "set-text-label:受控测试手机号:13800000000",
            "set-text-label:手动输入 6 位测试验证码:123456",
            "toggle-label:我已阅读并同意",
            "press-label:提交",
            "wait-text-of-id:sampleStatus:已提交 13800000000 123456",
        });
        ASSERT_TRUE(run.finished) << run.output;
        // The results below are looked up by position, so the count has to be right before any of
        // them is read.
        ASSERT_EQ(run.steps.size(), 10u) << run.output;
        for (const auto& step : run.steps) EXPECT_TRUE(step.value("ok", false)) << step.dump();
        EXPECT_EQ(run.steps[0]["result"], "SELFTEST PASS\n原生历史真机自检通过（3 项）");
        EXPECT_EQ(run.steps[1]["result"], "READY; SQLCipher; encrypted=true");
        EXPECT_EQ(run.steps[2]["result"], "原生加密历史已绑定");
        EXPECT_EQ(run.steps[3]["result"], 1) << "a combined element is one accessible with its label";
        EXPECT_EQ(run.steps[4]["result"], 0) << "what it combines is not listed on its own";
        EXPECT_EQ(run.exitCode, 0) << run.output;
        // One entry: the press ran the action once, with both fields as the client had filled them
        // in.
        EXPECT_EQ(*submitted, (std::vector<std::string>{"13800000000 123456"}));
    }
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(window);
    // Runs what the teardown left queued without blocking, and ends once an iteration finds
    // nothing to dispatch, so the next test starts with an idle main context.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// What a screen reader speaks after an element's name is its value alone; identifiers and traits
// are there only for device checks.
TEST(AccessibleDescription, CarriesTheValueAloneUnlessDeviceChecksAreSwitchedOn) {
    struct Case {
        std::optional<std::string> identifier;
        bool updatesFrequently;
        std::optional<std::string> value;
        bool deviceChecks;
        std::string expected;
    };
    // With the switch on, the parts that exist are joined by line breaks in the order id, traits,
    // value, and a missing part leaves no empty line. The value comes last and unescaped, so its
    // own line breaks, as in the "status" rows, cannot be taken for another part. With the switch
    // off, a missing value gives an empty text.
    const std::vector<Case> cases = {
        {"nativeHistoryAccountBindingStatus", false, "READY; SQLCipher; encrypted=true", false,
         "READY; SQLCipher; encrypted=true"},
        {"nativeHistoryAccountBindingStatus", false, "READY; SQLCipher; encrypted=true", true,
         "id=nativeHistoryAccountBindingStatus\nvalue=READY; SQLCipher; encrypted=true"},
        {"nativeHistorySelfTestResult", false, std::nullopt, false, ""},
        {"nativeHistorySelfTestResult", false, std::nullopt, true, "id=nativeHistorySelfTestResult"},
        {std::nullopt, true, std::nullopt, false, ""},
        {std::nullopt, true, std::nullopt, true, "traits=updatesFrequently"},
        {"status", true, "第一行\n第二行", true, "id=status\ntraits=updatesFrequently\nvalue=第一行\n第二行"},
        {"status", true, "第一行\n第二行", false, "第一行\n第二行"},
        {std::nullopt, false, std::nullopt, true, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accessibleDescription(c.identifier, c.updatesFrequently, c.value, c.deviceChecks), c.expected)
            << c.identifier.value_or("-") << " " << c.deviceChecks;
    }
}

TEST(AccessibleDescription, TheSwitchIsTheEnvironmentVariableSetToOne) {
    const char* before = std::getenv("VORLI_ACCESSIBILITY_IDENTIFIERS");
    // Copied before the first setenv, since the text getenv points to may be overwritten or moved
    // by it.
    const std::string saved = before ? before : "";
    // Just "1" switches the fields on; other texts, even "yes", count as off.
    for (const auto& [value, on] : std::vector<std::pair<const char*, bool>>{{"1", true}, {"0", false}, {"", false}, {"yes", false}}) {
        ::setenv("VORLI_ACCESSIBILITY_IDENTIFIERS", value, 1);
        EXPECT_EQ(publishesDeviceCheckFields(), on) << "\"" << value << "\"";
    }
    ::unsetenv("VORLI_ACCESSIBILITY_IDENTIFIERS");
    EXPECT_FALSE(publishesDeviceCheckFields());
    // A variable that was not set before stays unset, rather than coming back as an empty one.
    if (before) ::setenv("VORLI_ACCESSIBILITY_IDENTIFIERS", saved.c_str(), 1);
}

// A countdown on a button, as the sign-in form shows after a code request.
struct Countdown {
    Node body(ViewContext&) const {
        return VStack({
            Button("别处", [] {}),
            TimelineView(1,
                         [](time::Date tick) {
                             // The title shows the second modulo 1000, so 1797321600 gives "600
                             // 秒后可重试". It takes 1000 seconds to repeat, far longer than a test
                             // runs, so a title not yet seen means that a tick has passed.
                             const auto second = static_cast<long long>(tick.timeIntervalSince1970());
                             return Button(std::to_string(second % 1000) + " 秒后可重试", [] {}).disabled(true);
                         }),
        });
    }
};

// Searches depth first, the widget itself before its children, and returns the first match or
// null. A suffix is enough because the number in front of the countdown's title keeps changing.
// Buttons whose child is not a plain label are passed over.
GtkWidget* buttonTitled(GtkWidget* widget, const std::string& suffix) {
    if (GTK_IS_BUTTON(widget)) {
        GtkWidget* child = gtk_button_get_child(GTK_BUTTON(widget));
        if (GTK_IS_LABEL(child) && std::string(gtk_label_get_text(GTK_LABEL(child))).ends_with(suffix)) return widget;
    }
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* found = buttonTitled(child, suffix)) return found;
    }
    return nullptr;
}

// The button's child must be a label, which holds for whatever buttonTitled returns.
std::string titleOf(GtkWidget* button) { return gtk_label_get_text(GTK_LABEL(gtk_button_get_child(GTK_BUTTON(button)))); }

// Iterates the main context until the button's title is none of `seen`, which it then holds too.
bool waitForNewTitle(GtkWidget* button, std::vector<std::string>& seen) {
    const auto deadline = std::chrono::steady_clock::now() + test::patient(std::chrono::seconds(20));
    while (std::find(seen.begin(), seen.end(), titleOf(button)) != seen.end()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        // Does not block, so the deadline is still checked when no event arrives.
        g_main_context_iteration(nullptr, FALSE);
    }
    seen.push_back(titleOf(button));
    return true;
}

// Spoken once: the clock renames the button only while the focus is elsewhere, so that a screen
// reader does not say every second of it; its shown title counts down all the time.
TEST(AccessibilityWindow, ACountdownOnTheFocusedButtonKeepsItsNameUntilTheFocusLeaves) {
    ASSERT_TRUE(test::AccessibilityBus::ensureRunning());
    ASSERT_TRUE(gtk_init_check());
    adw_init();
    runtime::installMainActor(nullptr);

    ViewRoot root(view(Countdown{}));
    GtkWidget* window = GTK_WIDGET(g_object_ref_sink(gtk_window_new()));
    {
        GtkRenderer renderer(root, GTK_WINDOW(window));
        gtk_window_set_child(GTK_WINDOW(window), renderer.rootWidget());
        gtk_window_present(GTK_WINDOW(window));
        const std::string suffix = " 秒后可重试";
        GtkWidget* countdown = buttonTitled(renderer.rootWidget(), suffix);
        GtkWidget* elsewhere = buttonTitled(renderer.rootWidget(), "别处");
        ASSERT_TRUE(countdown && elsewhere);

        // Focused: two ticks later its name is still the one it had.
        std::vector<std::string> seen{titleOf(countdown)};
        // A first tick without the focus shows that the title is moving before the test relies on
        // it.
        ASSERT_TRUE(waitForNewTitle(countdown, seen));
        // Read right before the focus is taken, with no turn of the main context between, so that
        // no tick can slip in and change the name to be held.
        const std::string held = titleOf(countdown);
        ASSERT_TRUE(gtk_widget_grab_focus(countdown)) << "a disabled control keeps its place in the focus chain";
        ASSERT_TRUE(waitForNewTitle(countdown, seen));
        ASSERT_TRUE(waitForNewTitle(countdown, seen));
        const auto focused = test::runAtspiClient({"focused"});
        ASSERT_EQ(focused.steps.size(), 1u) << focused.output;
        EXPECT_EQ(focused.steps[0]["result"].value("name", ""), held) << focused.output;
        // The shown title has moved on, so the equal name above is not just the sign of a stopped
        // clock.
        EXPECT_NE(titleOf(countdown), held);

        // Elsewhere, it follows the clock again.
        ASSERT_TRUE(gtk_widget_grab_focus(elsewhere));
        const auto away = test::runAtspiClient({"name-ending:" + suffix + ":" + held});
        ASSERT_EQ(away.steps.size(), 1u) << away.output;
        EXPECT_TRUE(away.steps[0].value("ok", false)) << away.output;
    }
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(window);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// A spinner and its title, as the app shows while it checks the sign-in.
struct Checking {
    Node body(ViewContext&) const { return VStack({ProgressView("正在验证登录状态")}); }
};

// Every frame of the window takes longer than the frame interval, as it does with software GL on
// a busy machine: a frame is always due when the last one ends.
gboolean drawSlowly(GtkWidget*, GdkFrameClock*, gpointer) {
    // 40 milliseconds, more than two frame intervals at 60 Hz (about 16.7 each). Returning
    // G_SOURCE_CONTINUE keeps the callback installed, so it delays every later frame too.
    g_usleep(40 * 1000);
    return G_SOURCE_CONTINUE;
}

// The first window of the process is the one that announces the application to the registry.
// While its spinner turns and every frame overruns, the client must still find it.
TEST(AccessibilityWindow, AWindowThatIsAlwaysDrawingStillReachesTheAccessibilityBus) {
    ASSERT_TRUE(test::AccessibilityBus::ensureRunning());
    ASSERT_TRUE(gtk_init_check());
    adw_init();
    runtime::installMainActor(nullptr);

    ViewRoot root(view(Checking{}));
    GtkWidget* window = GTK_WIDGET(g_object_ref_sink(gtk_window_new()));
    // Called before the window is presented and thus before its first slow frame.
    announceAccessibleRootPromptly(*GTK_WINDOW(window));
    {
        GtkRenderer renderer(root, GTK_WINDOW(window));
        gtk_window_set_child(GTK_WINDOW(window), renderer.rootWidget());
        gtk_window_set_default_size(GTK_WINDOW(window), 480, 800);
        // Added before the window is shown, so there is no quick first frame in which the
        // announcement could get through. The id is kept to end the slowing before teardown.
        const guint slow = gtk_widget_add_tick_callback(window, drawSlowly, nullptr, nullptr);
        gtk_window_present(GTK_WINDOW(window));

        // Given a long limit of its own, as the application answers the client from the same main
        // loop that the slow frames hold up.
        const auto run = test::runAtspiClient({"wait-label:正在验证登录状态"}, test::patient(std::chrono::seconds(60)));
        EXPECT_TRUE(run.finished) << run.output;
        EXPECT_EQ(run.exitCode, 0) << run.output;
        ASSERT_EQ(run.steps.size(), 1u) << run.output;
        EXPECT_TRUE(run.steps[0].value("ok", false)) << run.steps[0].dump();
        gtk_widget_remove_tick_callback(window, slow);
    }
    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(window);
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace
}  // namespace vorli::platform::ui::gtk
