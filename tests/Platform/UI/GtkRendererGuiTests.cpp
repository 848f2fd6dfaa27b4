/*
 * Runs the GTK renderer on a virtual display and compares the live widgets with the elements they
 * were made for. A test mounts a view in a ViewHarness, puts a GtkRenderer, a ScreenWindow or
 * showInWindow on top, and may then change a store, a binding or a widget. Such changes show after
 * harness.pump(), or after the main context has been iterated where showInWindow owns the tree, so
 * the checks follow one of these. Widget pointers taken before a change are compared with those
 * found after it, and weak pointers tell when a widget has gone.
 */
#include <gtest/gtest.h>

#include <adwaita.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/Published.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/UI/Gtk/GtkLayout.h"
#include "Platform/UI/Gtk/GtkLayoutFrame.h"
#include "Platform/UI/Gtk/GtkRenderer.h"
#include "Platform/UI/Gtk/GtkStyle.h"
#include "Platform/UI/View.h"
#include "Support/ScreenWindow.h"
#include "Support/ViewHarness.h"
#include "Support/Patience.h"
#include "Support/VirtualDisplay.h"
#include "Support/WebKitTestEnvironment.h"

namespace vorli::platform::ui::gtk {
namespace {

using test::byId;
using test::byKind;
using test::byPlaceholder;
using test::byText;
using test::ViewHarness;

// Shown disabled, the way a control is that keeps its place in the focus chain: dimmed, out of
// reach of the pointer, still focusable.
bool shownDisabled(GtkWidget* control) {
    // The widget must stay sensitive in GTK's own sense, because GTK takes the focus away from an
    // insensitive widget. The dimming therefore comes from the CSS class, and the pointer is kept
    // off through can-target.
    return gtk_widget_has_css_class(control, "vorli-disabled") && !gtk_widget_get_can_target(control) &&
           gtk_widget_get_sensitive(control) && gtk_widget_get_focusable(control);
}

class GtkRendererTest : public ::testing::Test {
protected:
    // The display has to run before GTK is initialised, as GTK opens it right then. gtk_init_check
    // reports a failure where gtk_init would end the process, so a missing display becomes a
    // failed assertion.
    static void SetUpTestSuite() {
        ASSERT_TRUE(test::VirtualDisplay::ensureRunning());
        ASSERT_TRUE(gtk_init_check());
        adw_init();
    }

    // Gives null when the search found nothing, so a test can assert on the pointer without
    // checking the search result first.
    static GtkWidget* widget(const test::Found& found) {
        return found.element() ? GtkRenderer::widgetFor(*found.element()) : nullptr;
    }

    // The GTK children of a widget, in order.
    static std::vector<GtkWidget*> childrenOf(GtkWidget* parent) {
        std::vector<GtkWidget*> children;
        for (GtkWidget* child = gtk_widget_get_first_child(parent); child; child = gtk_widget_get_next_sibling(child)) {
            children.push_back(child);
        }
        return children;
    }

    // Goes depth first, so the labels come out in child order. It looks at the label's own visible
    // flag and not at its ancestors', which means that a label inside a hidden parent is still
    // counted; shownTexts below is stricter.
    static void collectLabels(GtkWidget* widget, std::vector<std::string>& out) {
        if (GTK_IS_LABEL(widget) && gtk_widget_get_visible(widget)) out.emplace_back(gtk_label_get_text(GTK_LABEL(widget)));
        for (GtkWidget* child : childrenOf(widget)) collectLabels(child, out);
    }

    static std::vector<std::string> labelsIn(GtkWidget* widget) {
        std::vector<std::string> out;
        collectLabels(widget, out);
        return out;
    }

    // A widget does not count as its own ancestor, so this is false when both arguments are the
    // same widget.
    static bool isInside(GtkWidget* widget, GtkWidget* ancestor) { return gtk_widget_is_ancestor(widget, ancestor); }
};

// Each value registers with the object it belongs to, which is how a view that read the store gets
// redrawn after an assignment. The initial values matter to the tests: revision 0 makes the native
// page transparent, and the empty message leaves its section out.
class Store : public runtime::ObservableObject {
public:
    runtime::Published<int> revision{*this, 0};
    runtime::Published<std::string> message{*this, ""};
    runtime::Published<bool> authorizing{*this, false};
    runtime::Published<std::string> session{*this, "s1"};
};

// A new GTK widget has a floating reference. Sinking it gives this struct a reference of its own,
// which the destructor drops, so the label lives until both this owner and its GTK parent have let
// go.
struct LabelWidget : NativeWidget {
    explicit LabelWidget(std::string text) : widget(GTK_WIDGET(g_object_ref_sink(gtk_label_new(text.c_str())))) {}
    ~LabelWidget() override { g_object_unref(widget); }
    GtkWidget* gtkWidget() const override { return widget; }
    GtkWidget* widget;
};

// The session is written into the label once, when the widget is made, and updates do nothing. A
// page that reads "page s2" therefore proves that a new widget was made and that the old one was
// not just updated.
struct WebViewStandIn {
    struct Coordinator {};
    using Widget = LabelWidget;
    std::string session;
    std::shared_ptr<Coordinator> makeCoordinator() const { return std::make_shared<Coordinator>(); }
    std::shared_ptr<Widget> makeWidget(NativeHostContext<Coordinator>&) const {
        return std::make_shared<Widget>("page " + session);
    }
    void updateWidget(Widget&, NativeHostContext<Coordinator>&) const {}
    static void dismantleWidget(Widget&, Coordinator&) {}
};

// Has one of each thing a redraw can change: a native host whose id follows the session, a text
// that counts revisions, a button that gets disabled, and a row and a section that come and go.
// The field and the closing text stay the same throughout, as fixed points to compare with.
struct Screen {
    Node body(ViewContext& context) const {
        auto store = context.environmentObject<Store>();
        auto phone = context.state<std::string>("phone", "");
        return ZStack({
            NativeHost(WebViewStandIn{*store->session}).id(*store->session).opacity(*store->revision % 2 ? 1 : 0),
            NavigationStack(Form({
                Section({Text("登录 VORLI").font(TextStyle::largeTitle).bold(),
                         Text("第 " + std::to_string(*store->revision) + " 次")}),
                Section("手机号登录 / 注册", {TextField("受控测试手机号", phone.binding()).keyboardType(KeyboardType::phonePad)}),
                Section({Button("支付宝授权登录", [] {}).disabled(*store->authorizing),
                         when(*store->authorizing, [] { return Button("取消本次支付宝授权", [] {}).role(ButtonRole::cancel); }),
                         Button("登录 / 注册", [] {})}),
                when(!store->message->empty(), [&] { return Section({Text(*store->message).font(TextStyle::footnote)}); }),
                Section({Text("Apple 与 Google 登录暂不可用。")}),
            }).navigationTitle("VORLI")),
        });
    }
};

TEST_F(GtkRendererTest, RedrawsReuseTheWidgetsOfElementsThatStay) {
    ViewHarness harness;
    auto store = std::make_shared<Store>();
    harness.render(view(Screen{}).environmentObject(store));
    GtkRenderer renderer(harness.root());

    // These pointers are taken before the redraw. Finding the same ones afterwards is what shows
    // that the renderer updated the widgets in place.
    GtkWidget* title = widget(harness.find(byText("登录 VORLI")));
    GtkWidget* field = widget(harness.find(byPlaceholder("受控测试手机号")));
    GtkWidget* footer = widget(harness.find(byText("Apple 与 Google 登录暂不可用。")));
    GtkWidget* counter = widget(harness.find(byText("第 0 次")));
    auto portal = harness.find(byKind(NodeKind::nativeHost));
    GtkWidget* page = portal.nativeWidget<LabelWidget>()->widget;
    ASSERT_TRUE(title && field && footer && counter);
    EXPECT_EQ(widget(portal), page) << "the native widget is placed itself";
    EXPECT_TRUE(isInside(page, renderer.rootWidget()));
    // Revision 0 is even, so the page has opacity 0, and with it the page stops taking pointer
    // input although nothing in the view asked for that.
    EXPECT_EQ(gtk_widget_get_opacity(page), 0);
    EXPECT_FALSE(gtk_widget_get_can_target(page));
    EXPECT_EQ(gtk_entry_get_input_purpose(GTK_ENTRY(field)), GTK_INPUT_PURPOSE_PHONE);

    // GObject sets page to null when the widget is disposed of, which is what the check for its
    // release relies on. A plain pointer would dangle there.
    g_object_add_weak_pointer(G_OBJECT(page), reinterpret_cast<gpointer*>(&page));
    store->revision = 1;
    store->message = "受控开发验证码已生成";
    store->authorizing = true;
    // The three assignments above are drawn in one go here. Revision 1 is odd, so the page becomes
    // opaque and reachable, and the counter reads 1.
    harness.pump();

    EXPECT_EQ(widget(harness.find(byText("登录 VORLI"))), title);
    EXPECT_EQ(widget(harness.find(byPlaceholder("受控测试手机号"))), field);
    EXPECT_EQ(widget(harness.find(byText("Apple 与 Google 登录暂不可用。"))), footer);
    EXPECT_EQ(widget(harness.find(byText("第 1 次"))), counter) << "a changed text updates its label";
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(counter)), "第 1 次");
    EXPECT_EQ(widget(portal), page);
    EXPECT_EQ(gtk_widget_get_opacity(page), 1);
    EXPECT_TRUE(gtk_widget_get_can_target(page));
    EXPECT_TRUE(shownDisabled(widget(harness.find(byText("支付宝授权登录")))));
    EXPECT_TRUE(isInside(footer, renderer.rootWidget()));

    // A new id for the native host: the old widget goes, a new one takes its place.
    store->session = "s2";
    // The new session changes the host's id, and an element with another id is another element.
    // This is the opposite of the first redraw, where the id stayed and so did the widget.
    harness.pump();
    EXPECT_EQ(page, nullptr) << "the old native widget is released";
    auto second = harness.find(byKind(NodeKind::nativeHost));
    EXPECT_TRUE(isInside(second.nativeWidget<LabelWidget>()->widget, renderer.rootWidget()));
    EXPECT_EQ(labelsIn(second.nativeWidget<LabelWidget>()->widget), (std::vector<std::string>{"page s2"}));
}

// The order of groups and rows is checked on the GTK children themselves, since adding a widget at
// the end instead of in its place would leave the set of children right and their order wrong.
TEST_F(GtkRendererTest, FormSectionsArePreferenceGroupsWithRowsInOrder) {
    ViewHarness harness;
    auto store = std::make_shared<Store>();
    harness.render(view(Screen{}).environmentObject(store));
    GtkRenderer renderer(harness.root());

    // Climbs from the widget that shows the text to the preferences group around it, and gives
    // null when the text is not shown.
    auto groupOf = [&](const std::string& text) {
        GtkWidget* w = widget(harness.find(byText(text)));
        return w ? gtk_widget_get_ancestor(w, ADW_TYPE_PREFERENCES_GROUP) : nullptr;
    };
    // Searches the group for its list box with a stack of pending widgets, because the list lies
    // at a depth that libadwaita decides. GTK wraps each entry in a list box row, so the row's
    // child is what gets compared. The group has to contain a list box.
    auto rowsOf = [&](GtkWidget* group) {
        std::vector<GtkWidget*> rows;
        GtkWidget* list = nullptr;
        std::vector<GtkWidget*> pending{group};
        while (!pending.empty() && !list) {
            GtkWidget* w = pending.back();
            pending.pop_back();
            if (GTK_IS_LIST_BOX(w)) list = w;
            for (GtkWidget* child : childrenOf(w)) pending.push_back(child);
        }
        for (GtkWidget* row : childrenOf(list)) rows.push_back(gtk_list_box_row_get_child(GTK_LIST_BOX_ROW(row)));
        return rows;
    };
    GtkWidget* phoneGroup = gtk_widget_get_ancestor(widget(harness.find(byPlaceholder("受控测试手机号"))),
                                                    ADW_TYPE_PREFERENCES_GROUP);
    ASSERT_NE(phoneGroup, nullptr);
    EXPECT_STREQ(adw_preferences_group_get_title(ADW_PREFERENCES_GROUP(phoneGroup)), "手机号登录 / 注册");

    GtkWidget* pay = widget(harness.find(byText("支付宝授权登录")));
    GtkWidget* signIn = widget(harness.find(byText("登录 / 注册")));
    GtkWidget* buttons = groupOf("支付宝授权登录");
    // While authorizing is false the conditional cancel button between these two takes up no row,
    // not even an empty one.
    EXPECT_EQ(rowsOf(buttons), (std::vector<GtkWidget*>{pay, signIn}));

    // A row that appears in the middle goes between its neighbours, which stay the same.
    store->authorizing = true;
    harness.pump();
    GtkWidget* cancel = widget(harness.find(byText("取消本次支付宝授权")));
    EXPECT_EQ(rowsOf(buttons), (std::vector<GtkWidget*>{pay, cancel, signIn}));

    // A section that appears between two others takes its place among the groups.
    store->message = "已取消支付宝授权。";
    harness.pump();
    // The groups are siblings, so the parent of one of them holds them all and gives their order.
    GtkWidget* page = gtk_widget_get_parent(buttons);
    std::vector<GtkWidget*> groups = childrenOf(page);
    // The five are the title, the phone field, the buttons, the message that has just appeared,
    // and the closing text. The message belongs at index 3, between the buttons and the closing
    // text.
    ASSERT_EQ(groups.size(), 5u);
    EXPECT_EQ(groups[2], buttons);
    EXPECT_EQ(groups[3], groupOf("已取消支付宝授权。"));
    EXPECT_EQ(groups[4], groupOf("Apple 与 Google 登录暂不可用。"));
    store->message = "";
    store->authorizing = false;
    harness.pump();
    // Taking the message and the cancel button away again must leave the earlier groups and rows,
    // with the same widgets for the two buttons that stayed.
    EXPECT_EQ(childrenOf(page).size(), 4u);
    EXPECT_EQ(rowsOf(buttons), (std::vector<GtkWidget*>{pay, signIn}));
}

// A widget that keeps its own width while it fills its slot vertically is measured
// width-for-height by GTK, where a wrapping label takes the narrowest width that fits: every
// such placement the renderer makes is of a layout wrapper, whose width never depends on its
// height, never of an element's own widget. The tree holds such elements (a tall column among
// layers, in a row and in a column, the spacers in them, a divider in a row) beside ordinary ones.
TEST_F(GtkRendererTest, NoRigidWidgetFillsVerticallyWhileKeepingItsOwnWidthOutsideAWrapper) {
    ViewHarness harness;
    // The row in the middle holds nothing that stretches across: the image is fixed at 28 and the
    // column is rigid in width. Its divider and the spacer in its column do stretch down, so the
    // row itself is one of the tall, rigid elements too.
    harness.render(ZStack({
        VStack({Label("原生加密历史已绑定", "lock.shield.fill"), Spacer()}),
        HStack(VerticalAlignment::top, 10, {Image("clock").frame({.width = 28, .height = 28}), Divider(),
                                            VStack(HorizontalAlignment::leading, 5, {Text("一"), Spacer()})}),
        ScrollView(VStack(HorizontalAlignment::leading, 20,
                          {VStack(HorizontalAlignment::leading, 12, {Text("任务"), TextField("任务", Binding<std::string>::constant(""))})
                               .padding(18.0)
                               .background(Node::BackgroundSpec{.color = Color::backgroundStyle(),
                                                                .shape = Shape::roundedRectangle,
                                                                .cornerRadius = 20}),
                           VStack({Text("二"), Spacer()})})),
    }));
    GtkRenderer renderer(harness.root());
    int checked = 0;
    int wrapped = 0;
    // Walks all elements from the root. One without a widget is not counted, but its children are
    // still visited, since a widget may lie further down.
    std::function<void(const Element&)> visit = [&](const Element& element) {
        if (GtkWidget* own = GtkRenderer::widgetFor(element)) {
            ++checked;
            // The placed widget is the outermost wrapper, or the element's own widget when it has
            // none. The loop below starts at the own widget, climbs by parent and stops after the
            // placed one, so it never strays into the container.
            GtkWidget* placed = GtkRenderer::placedWidgetFor(element);
            // From the element's own widget out through its wrappers to what its container holds.
            for (GtkWidget* w = own; w; w = w == placed ? nullptr : gtk_widget_get_parent(w)) {
                // Skips widgets that fill across and those that do not fill down. What remains
                // keeps its own width at full height, for example centred across and filling down,
                // and that must be a layout frame.
                if (gtk_widget_get_halign(w) == GTK_ALIGN_FILL || gtk_widget_get_valign(w) != GTK_ALIGN_FILL) continue;
                EXPECT_TRUE(isLayoutFrame(w)) << nodeKindName(element.kind()) << ": " << G_OBJECT_TYPE_NAME(w)
                                              << " keeps its width and fills vertically";
                if (isLayoutFrame(w)) ++wrapped;
            }
        }
        for (const auto& child : element.children()) visit(*child);
    };
    visit(*harness.root().rootElement());
    // Guards against a pass over nothing: if the walk found few widgets, the expectations inside
    // it would hardly have run.
    EXPECT_GT(checked, 15);
    EXPECT_EQ(wrapped, 8) << "the tall columns among the layers, in the row and in the scroll view's column and the "
                             "spacer in each, the row itself and the divider in it";
}

// The string has tags, an ampersand, percent signs, an underscore and braces in it. Were it read
// as markup, the tags would drop out of the label's text, and as a mnemonic the underscore would,
// so comparing whole strings catches both.
TEST_F(GtkRendererTest, TextsReachTheWidgetsExactlyAsWritten) {
    const std::string tricky = "<b>%@</b> & 100% _x %s {0}";
    ViewHarness harness;
    harness.render(VStack({Text(tricky), Button(tricky, [] {}), Toggle(tricky, Binding<bool>::constant(false)),
                           Form({Section(tricky, {Text("row")})}),
                           ContentUnavailableView(tricky, "wifi.exclamationmark", tricky, {Button("退出并重新登录", [] {})})}));
    GtkRenderer renderer(harness.root());
    // Collects the labels of the whole tree at once, so texts that libadwaita puts into labels of
    // its own, such as a group title, are covered as well.
    auto shown = labelsIn(renderer.rootWidget());
    EXPECT_EQ(std::count(shown.begin(), shown.end(), tricky), 6) << "text, button, toggle, group title, page title "
                                                                     "and description";
    auto page = harness.find(byKind(NodeKind::contentUnavailable));
    EXPECT_TRUE(ADW_IS_STATUS_PAGE(widget(page)));
    EXPECT_STREQ(adw_status_page_get_icon_name(ADW_STATUS_PAGE(widget(page))), "network-wireless-no-route-symbolic");
    // The action button was given to the unavailable view as a child, so it has to end up inside
    // the status page and not beside it.
    EXPECT_TRUE(isInside(widget(harness.find(byText("退出并重新登录"))), widget(page)));
}

// Covers both directions: first the widgets are changed and the view's state is read, then the
// bindings are written and the widgets are read.
TEST_F(GtkRendererTest, ControlsWriteTheirBindingsAndRunTheirActions) {
    // The text at the end repeats all four values, so one comparison shows whether each control
    // wrote to its own state. The tap counter is shared with the test because the view is copied
    // into the tree.
    struct Controls {
        std::shared_ptr<int> taps;
        Node body(ViewContext& context) const {
            auto text = context.state<std::string>("text", "");
            auto code = context.state<std::string>("code", "");
            auto on = context.state<bool>("on", false);
            auto task = context.state<std::string>("task", "");
            auto taps = this->taps;
            return VStack({
                TextField("手机号", text.binding()),
                SecureField("验证码", code.binding()),
                TextField("告诉 VORLI你要做什么", task.binding()).axis(Axis::vertical).lineLimit(2, 4),
                Toggle("同意", on.binding()),
                Button("按钮", [taps] { ++*taps; }).disabled(!*on),
                Text("状态 " + *text + " " + *code + " " + *task + (*on ? " 开" : " 关")),
            });
        }
    };
    ViewHarness harness;
    auto taps = std::make_shared<int>(0);
    harness.render(view(Controls{taps}));
    GtkRenderer renderer(harness.root());

    GtkWidget* entry = widget(harness.find(byPlaceholder("手机号")));
    GtkWidget* secure = widget(harness.find(byPlaceholder("验证码")));
    GtkWidget* check = widget(harness.find(byText("同意")));
    GtkWidget* button = widget(harness.find(byText("按钮")));
    ASSERT_TRUE(GTK_IS_PASSWORD_ENTRY(secure)) << "typed secrets go into a password entry";
    EXPECT_TRUE(shownDisabled(button));
    // Emitting the signal goes around the pointer check, as a key press or an assistive tool
    // might. The handler itself has to see that the button is disabled.
    g_signal_emit_by_name(button, "clicked");
    EXPECT_EQ(*taps, 0) << "a disabled button keeps the focus but does nothing";

    // Setting the text emits the same change signal as typing does, so the binding is written
    // without any key events.
    gtk_editable_set_text(GTK_EDITABLE(entry), "13800000000");
    gtk_editable_set_text(GTK_EDITABLE(secure), "123456");
    // A field that grows vertically is a text view inside other widgets, so its element's widget
    // is searched for the text view that holds the buffer.
    GtkWidget* textView = nullptr;
    std::vector<GtkWidget*> pending{widget(harness.find(byPlaceholder("告诉 VORLI你要做什么")))};
    while (!pending.empty()) {
        GtkWidget* w = pending.back();
        pending.pop_back();
        if (GTK_IS_TEXT_VIEW(w)) textView = w;
        for (GtkWidget* child : childrenOf(w)) pending.push_back(child);
    }
    ASSERT_NE(textView, nullptr);
    gtk_text_buffer_set_text(gtk_text_view_get_buffer(GTK_TEXT_VIEW(textView)), "订火车票", -1);
    // The toggle through the action a client uses, as a check button has none of its own.
    ASSERT_TRUE(gtk_widget_activate_action(check, "a11y.toggle", nullptr));
    // One redraw takes in the three texts and the toggle. Afterwards the entry must be the same
    // widget with its text unchanged, since replacing it would cost the user the focus and the
    // cursor.
    harness.pump();
    EXPECT_EQ(harness.find(byKind(NodeKind::text)).text(), "状态 13800000000 123456 订火车票 开");
    EXPECT_TRUE(gtk_check_button_get_active(GTK_CHECK_BUTTON(check)));
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "13800000000");
    EXPECT_EQ(widget(harness.find(byPlaceholder("手机号"))), entry);

    EXPECT_FALSE(shownDisabled(button));
    // The toggle is on by now and the button enabled, so the same signal that did nothing before
    // counts one tap.
    g_signal_emit_by_name(button, "clicked");
    EXPECT_EQ(*taps, 1);

    // Writes through the binding show in the widgets.
    ASSERT_TRUE(harness.find(byPlaceholder("手机号")).type("139"));
    ASSERT_TRUE(harness.find(byText("同意")).toggle());
    harness.pump();
    // The shorter number came from the state and replaced what was typed into the widget, and the
    // toggle going off disabled the button again.
    EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(entry)), "139");
    EXPECT_FALSE(gtk_check_button_get_active(GTK_CHECK_BUTTON(check)));
    EXPECT_TRUE(shownDisabled(button));
}

// The sheet's window follows the binding: opening sets it to true, closing the window only sets it
// to false, and the redraw after that removes the window.
TEST_F(GtkRendererTest, ASheetIsAModalWindowThatClosingDismisses) {
    // The sheet is written on the inner stack but has a navigation stack of its own, which gives
    // it a header bar for the close button. Both the opening button and the close button work
    // through the same state value.
    struct WithSheet {
        Node body(ViewContext& context) const {
            auto shows = context.state<bool>("shows", false);
            return NavigationStack(VStack({Button("阅读条款", [shows] { shows.set(true); })})
                                       .navigationTitle("VORLI")
                                       .sheet(shows.binding(), [shows] {
                                           return NavigationStack(ScrollView(Text("开发测试条款与隐私说明"))
                                                                      .toolbarButton("关闭", [shows] { shows.set(false); }));
                                       }));
        }
    };
    ViewHarness harness;
    harness.render(view(WithSheet{}));
    GtkWidget* window = gtk_window_new();
    // Takes a reference for the test on top of GTK's own one for a toplevel window. The pointer
    // thus stays valid after gtk_window_destroy, until the unref at the end.
    g_object_ref_sink(window);
    // The window is handed to the renderer so that a sheet has a parent to be transient for, which
    // is checked further down.
    GtkRenderer renderer(harness.root(), GTK_WINDOW(window));
    gtk_window_set_child(GTK_WINDOW(window), renderer.rootWidget());
    EXPECT_EQ(labelsIn(renderer.rootWidget()).front(), "VORLI") << "the navigation title is in the header bar";

    ASSERT_TRUE(harness.find(byText("阅读条款")).tap());
    harness.pump();
    ASSERT_TRUE(harness.isSheetPresented());
    GtkWindow* sheet = GtkRenderer::sheetWindowFor(*harness.sheet().element());
    ASSERT_NE(sheet, nullptr);
    // Turns null once the sheet's window has been disposed of, so the test can tell a window that
    // is still there from one that has gone.
    g_object_add_weak_pointer(G_OBJECT(sheet), reinterpret_cast<gpointer*>(&sheet));
    EXPECT_TRUE(gtk_window_get_modal(sheet));
    EXPECT_EQ(gtk_window_get_transient_for(sheet), GTK_WINDOW(window));
    GtkWidget* close = widget(harness.find(byText("关闭")));
    ASSERT_NE(close, nullptr);
    EXPECT_NE(gtk_widget_get_ancestor(close, ADW_TYPE_HEADER_BAR), nullptr) << "toolbar buttons sit in the bar";
    EXPECT_TRUE(isInside(close, GTK_WIDGET(sheet)));

    // Closing the window (the platform's dismissal) writes false; the window goes with the sheet.
    gtk_window_close(sheet);
    // GTK would destroy a window on a close request that nobody handles. Here the request may only
    // write the binding, so that the tree and the windows change together in the redraw.
    EXPECT_NE(sheet, nullptr) << "the window stays until the redraw takes the sheet away";
    harness.pump();
    EXPECT_FALSE(harness.isSheetPresented());
    EXPECT_EQ(sheet, nullptr);

    gtk_window_destroy(GTK_WINDOW(window));
    g_object_unref(window);
}

// The class names are taken from the same functions the renderer's style sheet offers, so the test
// stays right when a class is renamed and fails when a widget lacks its class.
TEST_F(GtkRendererTest, FontsColoursAndSymbolsComeFromTheirTables) {
    ViewHarness harness;
    harness.render(VStack({
        Text("标题").font(TextStyle::largeTitle).bold(),
        Text("说明").font(TextStyle::footnote).monospaced().foregroundStyle(Color::orange()),
        Label("原生加密历史已绑定", "lock.shield.fill").font(TextStyle::caption).foregroundStyle(Color::white()),
    }).background(Node::BackgroundSpec{.color = Color::green().withOpacity(0.92), .shape = Shape::capsule}));
    GtkRenderer renderer(harness.root());
    GtkWidget* title = widget(harness.find(byText("标题")));
    EXPECT_TRUE(gtk_widget_has_css_class(title, textStyleClass(TextStyle::largeTitle)));
    EXPECT_TRUE(gtk_widget_has_css_class(title, fontWeightClass(FontWeight::bold)));
    GtkWidget* note = widget(harness.find(byText("说明")));
    EXPECT_TRUE(gtk_widget_has_css_class(note, monospacedClass()));
    EXPECT_TRUE(gtk_widget_has_css_class(note, StyleSheet::shared().foregroundClass(Color::orange()).c_str()));
    GtkWidget* stack = widget(harness.find(byKind(NodeKind::vstack)));
    // The colour and the shape of one background come as two separate classes, and both have to be
    // on the stack.
    EXPECT_TRUE(gtk_widget_has_css_class(stack, StyleSheet::shared().backgroundClass(Color::green().withOpacity(0.92)).c_str()));
    EXPECT_TRUE(gtk_widget_has_css_class(stack, StyleSheet::shared().cornerClass(Shape::capsule, 0).c_str()));
    // The opacity wraps the named theme colour in an alpha() expression, so green at 0.92 still
    // follows the theme.
    EXPECT_EQ(colorExpression(Color::green().withOpacity(0.92)), "alpha(@success_color, 0.92)");

    // Every symbol the screens name exists in the icon theme the app runs with.
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(gdk_display_get_default());
    for (const char* symbol : {"info.circle", "wifi.exclamationmark", "lock.shield.fill", "checkmark.shield.fill",
                               "xmark.shield.fill", "exclamationmark.shield", "checkmark.circle.fill",
                               "questionmark.circle", "chart.bar.xaxis", "clock",
                               "person.crop.circle.badge.exclamationmark", "xmark.octagon.fill", "forward.end.circle",
                               "doc.text.magnifyingglass", "arrow.up.forward.app"}) {
        // An unknown symbol would get the missing-image icon, which the theme does have. The check
        // of the theme alone would let it through, so the name is compared first.
        EXPECT_STRNE(adwaitaIconName(symbol), "image-missing-symbolic") << symbol;
        EXPECT_TRUE(gtk_icon_theme_has_icon(theme, adwaitaIconName(symbol))) << symbol;
    }
    GtkWidget* label = widget(harness.find(byText("原生加密历史已绑定")));
    std::vector<GtkWidget*> parts = childrenOf(label);
    // A label is an image followed by a text, in that order. The loop below needs both to have the
    // font and colour classes, as those were set on the label as a whole.
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_STREQ(gtk_image_get_icon_name(GTK_IMAGE(parts[0])), "security-high-symbolic");
    for (GtkWidget* part : parts) {
        EXPECT_TRUE(gtk_widget_has_css_class(part, StyleSheet::shared().foregroundClass(Color::white()).c_str()));
        EXPECT_TRUE(gtk_widget_has_css_class(part, textStyleClass(TextStyle::caption)));
    }
}

// What a CSS colour expression resolves to in a widget's style, through a named colour of the
// test's own defined as that expression.
GdkRGBA resolvedColor(GtkWidget* widget, const std::string& expression) {
    // The counter gives every call its own colour name, vorli_test_probe_1, then _2 and so on, so
    // one call cannot read a colour defined by another.
    static int probes = 0;
    const std::string name = "vorli_test_probe_" + std::to_string(++probes);
    GtkCssProvider* provider = gtk_css_provider_new();
    const std::string css = "@define-color " + name + " " + expression + ";";
    gtk_css_provider_load_from_data(provider, css.c_str(), -1);
    // The provider goes one step above application priority, so that its definition wins over one
    // of the application's, and it is added for the whole display.
    gtk_style_context_add_provider_for_display(gtk_widget_get_display(widget), GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION + 1);
    // Starts with channels of -1, which no real colour has, so a failed lookup is easy to spot in
    // the values that later checks print.
    GdkRGBA color{-1, -1, -1, -1};
    EXPECT_TRUE(gtk_style_context_lookup_color(gtk_widget_get_style_context(widget), name.c_str(), &color)) << expression;
    // Removed before the function returns, so that the definition does not stay on the display for
    // the tests that follow.
    gtk_style_context_remove_provider_for_display(gtk_widget_get_display(widget), GTK_STYLE_PROVIDER(provider));
    g_object_unref(provider);
    return color;
}

// Alpha is left out. A grey of 0.95 against white at 1.0 gives 0.05, whichever channel is largest.
double largestChannelDifference(const GdkRGBA& a, const GdkRGBA& b) {
    return std::max({std::abs(a.red - b.red), std::abs(a.green - b.green), std::abs(a.blue - b.blue)});
}

// Reads the fonts that GTK resolved for the labels and not the class names, so it also fails when
// a class exists but its rule sets the wrong size.
TEST_F(GtkRendererTest, TextStylesFallInSizeFromTheLargeTitleToTheCaptionAndTheHeadlineIsSemibold) {
    ViewHarness harness;
    harness.render(VStack({
        Text("大标题").font(TextStyle::largeTitle),
        Text("标题二").font(TextStyle::title2),
        Text("标题三").font(TextStyle::title3),
        Text("要点").font(TextStyle::headline),
        Text("正文").font(TextStyle::body),
        Text("副标题").font(TextStyle::subheadline),
        Text("脚注").font(TextStyle::footnote),
        Text("说明").font(TextStyle::caption),
    }));
    // The labels have to be in a window that has settled before their Pango context carries the
    // font from the style sheet.
    test::ScreenWindow window(harness.root(), 430, 600);
    ASSERT_TRUE(window.settle());
    auto font = [&](const std::string& text) {
        return pango_context_get_font_description(gtk_widget_get_pango_context(widget(harness.find(byText(text)))));
    };
    // The number is in Pango's units and not in points. The test only compares sizes with each
    // other, so no conversion is needed.
    auto size = [&](const std::string& text) { return pango_font_description_get_size(font(text)); };
    // The headline is left out because it is as large as the body, and a strictly falling order
    // could not hold with both in it. It gets its own check below.
    const std::vector<std::string> falling{"大标题", "标题二", "标题三", "正文", "副标题", "脚注", "说明"};
    for (std::size_t i = 1; i < falling.size(); ++i) {
        EXPECT_GT(size(falling[i - 1]), size(falling[i])) << falling[i - 1] << " and " << falling[i];
    }
    EXPECT_EQ(size("要点"), size("正文")) << "the headline is body-sized";
    EXPECT_EQ(pango_font_description_get_weight(font("要点")), PANGO_WEIGHT_SEMIBOLD);
    EXPECT_EQ(pango_font_description_get_weight(font("正文")), PANGO_WEIGHT_NORMAL);
}

// Two things that show only in a settled window: the resolved colours of a card and its
// surroundings, and the width of a border, measured from the boxes of a widget and its child.
TEST_F(GtkRendererTest, CardsStandOutFromTheGroupedBackgroundAndARoundedBorderFieldHasAThinBorder) {
    ViewHarness harness;
    auto text = std::make_shared<std::string>();
    harness.render(ScrollView(VStack({
                                  TextField("告诉 VORLI你要做什么", Binding<std::string>([text] { return *text; },
                                                                                        [text](std::string v) { *text = v; }))
                                      .axis(Axis::vertical)
                                      .textFieldStyle(TextFieldStyle::roundedBorder)
                                      .lineLimit(2, 4),
                              })
                                  .padding(18.0)
                                  .background(Node::BackgroundSpec{.color = Color::backgroundStyle(),
                                                                   .shape = Shape::roundedRectangle,
                                                                   .cornerRadius = 20}))
                       .background(Color::systemGroupedBackground()));
    test::ScreenWindow window(harness.root(), 430, 600);
    ASSERT_TRUE(window.settle());

    const GdkRGBA grouped = resolvedColor(window.content(), colorExpression(Color::systemGroupedBackground()));
    const GdkRGBA card = resolvedColor(window.content(), colorExpression(Color::backgroundStyle()));
    // Asks for a difference of at least 0.03 in one channel: 0.98 against 1.0 would fail, 0.95
    // against 1.0 would pass.
    EXPECT_GE(largestChannelDifference(grouped, card), 0.03)
        << "grouped " << gdk_rgba_to_string(&grouped) << ", card " << gdk_rgba_to_string(&card);

    // The border is drawn around the field's content: a thin one insets it by one pixel on every
    // side, a card's shadow by none.
    GtkWidget* field = widget(harness.find(byPlaceholder("告诉 VORLI你要做什么")));
    ASSERT_NE(field, nullptr);
    EXPECT_FALSE(gtk_widget_has_css_class(field, "card")) << "a rounded border, not a shadowed card";
    GtkWidget* inside = gtk_widget_get_first_child(field);
    ASSERT_NE(inside, nullptr);
    // Both boxes come from the same window, so their edges can be subtracted. If the field ran
    // from 20 to 400, its content would have to run from 21 to 399.
    const test::WidgetBox outer = window.box(field);
    const test::WidgetBox inner = window.box(inside);
    EXPECT_EQ(inner.x - outer.x, 1);
    EXPECT_EQ(inner.y - outer.y, 1);
    EXPECT_EQ(outer.right() - inner.right(), 1);
    EXPECT_EQ(outer.bottom() - inner.bottom(), 1);
}

TEST_F(GtkRendererTest, TheInformationSymbolIsAnInformationIcon) {
    // Adwaita's dialog-information icon is a light bulb; its "about" icon is the i in a circle.
    EXPECT_STREQ(adwaitaIconName("info.circle"), "help-about-symbolic");
    // The name alone proves little, as GTK shows a missing-image icon for one the theme does not
    // have.
    EXPECT_TRUE(gtk_icon_theme_has_icon(gtk_icon_theme_get_for_display(gdk_display_get_default()),
                                        adwaitaIconName("info.circle")));
}

// Iterates the default main context until `done` holds or the deadline passes.
template <typename Condition>
bool iterateUntil(Condition done, std::chrono::seconds deadline = vorli::test::patient(std::chrono::seconds(20))) {
    // The deadline uses the steady clock, so a change of the system time cannot shorten or stretch
    // the wait.
    const auto end = std::chrono::steady_clock::now() + deadline;
    // The iteration blocks until some source is ready. Without this tick an idle main context
    // would sleep on, and neither the condition nor the deadline would be looked at again.
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (!done() && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    // Asks once more, so that a condition met by the very last iteration counts even though the
    // deadline has passed by then.
    return done();
}

// Visible texts of the labels inside a widget.
std::vector<std::string> shownTexts(GtkWidget* widget) {
    std::vector<std::string> texts;
    for (GtkWidget* label : test::labelsIn(widget)) {
        const char* text = gtk_label_get_text(GTK_LABEL(label));
        // Unlike the visible flag that collectLabels reads, this call also looks at the ancestors,
        // so a label in a hidden parent is left out. Empty labels are dropped too.
        if (gtk_widget_is_visible(label) && text && *text) texts.emplace_back(text);
    }
    return texts;
}

// Searches depth first and gives the first bar it meets, the widget itself included, or null when
// there is none.
GtkWidget* findHeaderBar(GtkWidget* widget) {
    if (ADW_IS_HEADER_BAR(widget)) return widget;
    for (GtkWidget* child = gtk_widget_get_first_child(widget); child; child = gtk_widget_get_next_sibling(child)) {
        if (GtkWidget* bar = findHeaderBar(child)) return bar;
    }
    return nullptr;
}

TEST_F(GtkRendererTest, TheWindowsOwnBarShowsTheWindowsTitle) {
    runtime::installMainActor(nullptr);
    // The non-unique flag keeps the application from claiming its name on the session bus, so test
    // processes can run side by side without handing over to each other.
    GtkApplication* application = gtk_application_new("org.vorli.WindowBarTest", G_APPLICATION_NON_UNIQUE);
    // Registering runs the application's startup, which GTK requires before windows are added to
    // it.
    ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
    // A screen without a navigation stack, so that the window's own bar shows.
    GtkWindow* window = showInWindow(application, Text("正在验证登录状态"));
    ASSERT_NE(window, nullptr);
    GtkWidget* bar = findHeaderBar(GTK_WIDGET(window));
    ASSERT_NE(bar, nullptr);
    // Waits until the bar is mapped, because the visible texts read next should be those of a
    // window that is really on the screen.
    EXPECT_TRUE(iterateUntil([&] { return gtk_widget_get_mapped(bar); }));
    EXPECT_EQ(shownTexts(bar), std::vector<std::string>{"VORLI"}) << "the title a screen reader calls the window by";
    const auto shown = shownTexts(GTK_WIDGET(window));
    EXPECT_NE(std::find(shown.begin(), shown.end(), "正在验证登录状态"), shown.end()) << "the screen itself shows";
    gtk_window_destroy(window);
    g_object_unref(application);
}

// Follows one window from showing through hiding to closing. The view's text tells the scene
// phase, and the probe tells whether the task started and was cancelled.
TEST_F(GtkRendererTest, AWindowDrivesTheScenePhaseAndTakesItsTreeAlongWhenItCloses) {
    // Lives outside the view and is held by a shared pointer, so the test can still read it after
    // the window has taken the tree and its task away.
    struct Probe {
        bool started = false;
        bool cancelled = false;
    };
    struct PhaseView {
        std::shared_ptr<Probe> probe;
        Node body(ViewContext& context) const {
            // Reading the phase in the body is what makes the text follow it when the window is
            // hidden.
            const ScenePhase phase = context.scenePhase();
            auto probe = this->probe;
            return Text(phase == ScenePhase::background ? "background" : "foreground")
                .accessibilityIdentifier("phase")
                .task([probe](runtime::CancellationToken token) -> runtime::Task<void> {
                    probe->started = true;
                    // The cancelled flag is set only when the sleep is ended through its token. A
                    // sleep that simply ran out would leave it false.
                    try {
                        co_await runtime::sleep(3600, token);
                    } catch (const runtime::CancellationError&) {
                        probe->cancelled = true;
                    }
                });
        }
    };
    runtime::installMainActor(nullptr);
    GtkApplication* application = gtk_application_new("org.vorli.ViewLayerTest", G_APPLICATION_NON_UNIQUE);
    ASSERT_TRUE(g_application_register(G_APPLICATION(application), nullptr, nullptr));
    auto probe = std::make_shared<Probe>();
    GtkWindow* window = showInWindow(application, view(PhaseView{probe}));
    ASSERT_NE(window, nullptr);
    // Lets the test see the window go, and lets phaseText below check for a window that is no
    // longer there.
    g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&window));

    // Gives an empty string when the window has gone or shows neither word, so a wait for a phase
    // just goes on until its deadline.
    auto phaseText = [&]() -> std::string {
        if (!window) return {};
        auto labels = labelsIn(GTK_WIDGET(window));
        for (const auto& label : {"background", "foreground"}) {
            if (std::find(labels.begin(), labels.end(), label) != labels.end()) return label;
        }
        return {};
    };
    // Waits for both, since the start of the task and the first text may come in either order.
    EXPECT_TRUE(iterateUntil([&] { return probe->started && phaseText() == "foreground"; }));
    // Hiding leaves the window and its tree alive. The labels can still be read, because labelsIn
    // looks at each label's own flag and not at the hidden window above it.
    gtk_widget_set_visible(GTK_WIDGET(window), FALSE);
    EXPECT_TRUE(iterateUntil([&] { return phaseText() == "background"; })) << "a hidden window is in the background";

    gtk_window_destroy(window);
    // Cancelling resumes the sleeping task, which may take further turns of the main context.
    // Hence the wait, where the window itself is checked directly afterwards.
    EXPECT_TRUE(iterateUntil([&] { return probe->cancelled; })) << "closing the window ends the tree's task hooks";
    EXPECT_EQ(window, nullptr);
    g_object_unref(application);
}

// The layers of a screen as the app's root stacks them: the page the user works in; over it for a
// while a progress screen, the page then drawn transparent and out of the keyboard's reach; after
// that the page again with a badge over it that lets touches through to it, the page under a
// screen of its own (an error screen), or another screen in the page's place. The page may also be
// drawn transparent with nothing over it. Below the layers, a field of its own that the keyboard
// and the pointer reach all along.
struct LayerStore : runtime::ObservableObject {
    // The values exclude each other, so one assignment moves the screen from one arrangement of
    // layers to the next in a single redraw.
    enum class Shows { page, progress, pageWithBadge, errorOverPage, anotherScreen, pageTransparent };
    runtime::Published<Shows> shows{*this, Shows::page};
};

// The page's element is kept while it is transparent and is removed only for another screen. That
// difference decides whether the focus has a field to return to.
struct LayeredScreen {
    Node body(ViewContext& context) const {
        using Shows = LayerStore::Shows;
        auto store = context.environmentObject<LayerStore>();
        auto page = context.state<std::string>("page", "");
        auto other = context.state<std::string>("other", "");
        auto below = context.state<std::string>("below", "");
        const Shows shows = *store->shows;
        // Drives both the opacity and the hit testing of the page, so it is never transparent and
        // still reachable. With progress and pageTransparent it is false, with the other values
        // true.
        const bool pageShown = shows != Shows::progress && shows != Shows::pageTransparent;
        // The layer above the page. For the page alone, with a badge, or transparent it is an
        // empty view, which draws nothing that could take the focus.
        Node state = shows == Shows::progress        ? ProgressView("正在验证登录状态")
                     : shows == Shows::errorOverPage ? ContentUnavailableView("页面出错", "exclamationmark.triangle",
                                                                              "页面已中断", {Button("退出并重新登录", [] {})})
                     : shows == Shows::anotherScreen ? VStack({TextField("新的屏幕", other.binding())})
                                                     : EmptyView();
        return VStack({
            ZStack({
                when(shows != Shows::anotherScreen,
                     [&] {
                         return VStack({TextField("页面输入", page.binding())})
                             .opacity(pageShown ? 1 : 0)
                             .allowsHitTesting(pageShown);
                     }),
                state,
                when(shows == Shows::pageWithBadge,
                     [] { return Label("原生加密历史已绑定", "checkmark.shield").allowsHitTesting(false); }),
            }),
            TextField("下方输入", below.binding()),
        });
    }
};

// A progress screen over the field the user types in takes the focus for as long as it shows;
// when it goes and the field is back, so is the focus, as the user left it, also with a badge come
// on top. A badge alone, coming over the field, leaves the focus there too. A screen that is new to
// the user still takes the focus: an error screen over the page, another screen in its place. A
// focus the user has moved meanwhile (by Tab or a click out of the progress screen) stays where the
// user put it, and so does one that went on because the page was drawn transparent with nothing
// over it: the user types where it is now.
TEST_F(GtkRendererTest, TheFocusGoesBackToTheFieldALayerCoveredForAWhileUnlessANewScreenCame) {
    using Shows = LayerStore::Shows;
    // How the focus comes to the field below the layers before the last change, and "hi" is typed
    // there: not at all, put there by the renderer, by Tab, by a click.
    enum class Below { no, putThere, tab, click };
    // One run: the page, then meanwhile, then input into the field below if any, then after. The
    // element expected to have the focus is named by its text or its placeholder.
    struct Row {
        const char* name;
        Shows meanwhile;  // shown for a while after the page (the page itself: nothing in between)
        Below below;
        Shows after;
        // What has the focus at the end: the page's field when null.
        const char* focusedElement;
    };
    // The rows differ in what may take the focus back. In the first two the page's field keeps or
    // regains it, in the next two a new screen takes it, and in the last three it stays in the
    // field below, whether the renderer, Tab or a click brought it there.
    for (const Row& row : {Row{"the page back with a badge", Shows::progress, Below::no, Shows::pageWithBadge,
                               nullptr},
                           Row{"a badge over the page", Shows::page, Below::no, Shows::pageWithBadge, nullptr},
                           Row{"an error screen over the page", Shows::progress, Below::no, Shows::errorOverPage,
                               "页面出错"},
                           Row{"another screen", Shows::progress, Below::no, Shows::anotherScreen, "新的屏幕"},
                           Row{"the page transparent with nothing over it, then back", Shows::pageTransparent,
                               Below::putThere, Shows::page, "下方输入"},
                           Row{"Tab out of the progress screen, then the page back", Shows::progress, Below::tab,
                               Shows::pageWithBadge, "下方输入"},
                           Row{"a click out of the progress screen, then the page back", Shows::progress,
                               Below::click, Shows::pageWithBadge, "下方输入"}}) {
        // Names the row in each failure message, as all rows run through the same assertions. An
        // ASSERT that fails ends the whole test, so later rows do not run then.
        SCOPED_TRACE(row.name);
        ViewHarness harness;
        auto store = std::make_shared<LayerStore>();
        harness.render(view(LayeredScreen{}).environmentObject(store));
        test::ScreenWindow screen(harness.root(), 420, 640);
        ASSERT_TRUE(screen.settle());
        GtkWindow* window = screen.window();
        // The focus may sit on a widget inside the one asked about, as an entry gives it to its
        // inner text widget. A null widget or a window without focus gives false.
        const auto focusIsIn = [&](GtkWidget* widget) {
            GtkWidget* focus = gtk_window_get_focus(window);
            return widget && focus && (focus == widget || gtk_widget_is_ancestor(focus, widget));
        };
        // Where the element is placed, found by its text or its placeholder.
        const auto placed = [&](const char* text) -> GtkWidget* {
            // Tries the text first and the placeholder second, so a row can name an error screen
            // by its title and another screen by its field. The placed widget includes the
            // wrappers, so a focus anywhere within them counts.
            auto found = harness.find(byText(text));
            if (!found.element()) found = harness.find(byPlaceholder(text));
            return found.element() ? GtkRenderer::placedWidgetFor(*found.element()) : nullptr;
        };
        GtkWidget* field = widget(harness.find(byPlaceholder("页面输入")));
        ASSERT_TRUE(field && GTK_IS_EDITABLE(field));
        // The page's field is removed in the row with another screen. The pointer then becomes
        // null, and the focus check above can handle that.
        g_object_add_weak_pointer(G_OBJECT(field), reinterpret_cast<gpointer*>(&field));
        GtkWidget* below = widget(harness.find(byPlaceholder("下方输入")));
        ASSERT_TRUE(below && GTK_IS_EDITABLE(below));
        ASSERT_TRUE(gtk_widget_grab_focus(field));
        gtk_editable_set_text(GTK_EDITABLE(field), "13800");
        // Puts the cursor after "13" in "13800", neither at the start nor at the end, so a
        // renderer that resets it to one of these is found out.
        gtk_editable_set_position(GTK_EDITABLE(field), 2);
        ASSERT_TRUE(focusIsIn(field));

        if (row.meanwhile != Shows::page) {
            store->shows = row.meanwhile;
            harness.pump();
            ASSERT_TRUE(screen.settle());
            // Checked for the progress screen alone: the transparent page has nothing over it, so
            // there is no covering layer to hold the focus.
            if (row.meanwhile == Shows::progress) {
                EXPECT_TRUE(focusIsIn(placed("正在验证登录状态")))
                    << "the progress screen has the focus while it covers the page";
            }
        }
        if (row.below != Below::no) {
            // Nothing is done for putThere: the renderer is expected to have moved the focus down
            // by itself when the page turned transparent, and the wait below confirms it.
            if (row.below == Below::tab) {
                ASSERT_TRUE(test::pressKey(gtk_window_get_focus(window), "Tab"));
            } else if (row.below == Below::click) {
                // Clicks the middle of the field, at half its width and half its height.
                ASSERT_TRUE(test::click(below, gtk_widget_get_width(below) / 2.0, gtk_widget_get_height(below) / 2.0));
            }
            ASSERT_TRUE(iterateUntil([&] { return focusIsIn(below); })) << "the field below has the focus";
            // Real key presses, not a text set from outside, so they also show that the field
            // takes what the user types. The wait after them lets the main context deliver both.
            ASSERT_TRUE(test::pressKey(below, "h"));
            ASSERT_TRUE(test::pressKey(below, "i"));
            ASSERT_TRUE(iterateUntil([&] { return std::string(gtk_editable_get_text(GTK_EDITABLE(below))) == "hi"; }))
                << "typed into the field below";
        }
        store->shows = row.after;
        harness.pump();
        ASSERT_TRUE(screen.settle());
        if (row.focusedElement == nullptr) {
            ASSERT_TRUE(focusIsIn(field)) << "the field has the focus";
            EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(field)), "13800");
            EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(field)), 2) << "the cursor is where the user left it";
            // GTK selects the whole text when an entry takes the focus the ordinary way. Going
            // back to it must not do that, or the next key would wipe out the number.
            EXPECT_FALSE(gtk_editable_get_selection_bounds(GTK_EDITABLE(field), nullptr, nullptr))
                << "nothing selected, which a key typed next would replace";
        } else {
            EXPECT_TRUE(focusIsIn(placed(row.focusedElement))) << row.focusedElement << " has the focus";
        }
        if (row.below != Below::no) {
            EXPECT_STREQ(gtk_editable_get_text(GTK_EDITABLE(below)), "hi");
            // Position 2 is the end of "hi". The last change must neither select the text nor move
            // the cursor, although the page above came back.
            EXPECT_EQ(gtk_editable_get_position(GTK_EDITABLE(below)), 2) << "the cursor is after what was typed";
        }
        // When the field is still there, its weak pointer has to be taken off before this local
        // goes out of scope. The widget outlives the variable and would otherwise write null into
        // dead stack memory when it is destroyed. A null field needs nothing, as GObject has
        // already let go of it.
        if (field) g_object_remove_weak_pointer(G_OBJECT(field), reinterpret_cast<gpointer*>(&field));
    }
}

}  // namespace
}  // namespace vorli::platform::ui::gtk
