/*
 * Draws view trees through ViewHarness, without a real window, and checks what the view layer
 * keeps, redraws and lets go of. The usual path is to render a view, change a store or tap
 * something, let the harness run the scheduled work with pump or advance, and read the tree back.
 * A read placed before that step still sees the old tree, so the order of these calls matters.
 * Views are rebuilt as plain values on a redraw, so the tests share counters, logs and inputs with
 * them through shared pointers. Changing such a plain input schedules nothing by itself; a
 * published property has to change with it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "Platform/Runtime/Published.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/UI/View.h"
#include "Support/ViewHarness.h"

namespace vorli::platform::ui {
namespace {

using test::byId;
using test::byKind;
using test::byPlaceholder;
using test::bySymbol;
using test::byText;
using test::ViewHarness;

class CounterStore : public runtime::ObservableObject {
public:
    runtime::Published<int> count{*this, 0};
    // Also serves as a switch in later tests: "hide" removes the watched text, and the native host
    // test uses the name as the host's id, with an empty name meaning no host.
    runtime::Published<std::string> name{*this, ""};
    // A plain int rather than a published one, because StoreView raises it inside its own body,
    // where a published change would ask for another redraw of the view being drawn.
    int bodies = 0;  // how often a view that reads the store was drawn
};

// A view that counts its own body evaluations and shows a counter of its own state.
struct CounterView {
    // Kept outside the view, because the parent builds a new CounterView whenever it is redrawn
    // and a count held by value would start again.
    std::shared_ptr<int> bodies;
    Node body(ViewContext& context) const {
        ++*bodies;
        // The initial 0 counts just for a new element. Later runs of the body get the stored value
        // back under the same key, which is what the identity tests rely on.
        auto taps = context.state<int>("taps", 0);
        return VStack({
            Text("taps " + std::to_string(*taps)).accessibilityIdentifier("taps"),
            Button("tap", [taps] { taps.set(*taps + 1); }),
        });
    }
};

// Looking the store up in the environment is enough to be redrawn when it changes; there is no
// separate observe call as in ObservingParent.
struct StoreView {
    Node body(ViewContext& context) const {
        auto store = context.environmentObject<CounterStore>();
        ++store->bodies;
        return Text("count " + std::to_string(*store->count));
    }
};

// ---- Identity and view-local state ---------------------------------------------------------

struct ToggleableChild {
    // Neither this nor childId is published. A test sets them first and then changes the parent's
    // revision, and the redraw that follows picks them up.
    std::shared_ptr<bool> shown;
    std::shared_ptr<std::string> childId;
    std::shared_ptr<int> bodies;
    Node body(ViewContext&) const {
        Node child = view(CounterView{bodies});
        // With an empty childId the child is identified by its place and type alone, so going from
        // empty to "a" already counts as a change of identity.
        if (!childId->empty()) child = child.id(*childId);
        // The lambda borrows the local child by reference, so it has to be called before body
        // returns. The texts on both sides stay when the child goes, which shows that just the
        // middle place was emptied.
        return VStack({Text("above"), when(*shown, [&] { return child; }), Text("below")});
    }
};

// Carries no content of its own: a new revision is the tests' way to force a redraw of whatever
// observes it. Some views also choose their content by its value.
class Parent : public runtime::ObservableObject {
public:
    runtime::Published<int> revision{*this, 0};
};

struct ObservingParent {
    std::shared_ptr<Parent> parent;
    ToggleableChild inner;
    Node body(ViewContext& context) const {
        context.observe(*parent);
        // Calls the inner body directly instead of wrapping it with view(), so the toggled child
        // is built as part of this view's body and is evaluated again on each redraw of the
        // parent.
        return inner.body(context);
    }
};

TEST(ViewLayerIdentity, StateSurvivesRedrawsAndStartsAfreshWhenTheIdentityGoes) {
    ViewHarness harness;
    auto shown = std::make_shared<bool>(true);
    auto childId = std::make_shared<std::string>("");
    auto bodies = std::make_shared<int>(0);
    auto parent = std::make_shared<Parent>();
    harness.render(view(ObservingParent{parent, {shown, childId, bodies}}));

    // Both taps come before the pump, so the second runs on the tree as first drawn. The result is
    // 2 because set stores the value at once: the first tap writes 0 + 1, the second reads 1 and
    // writes 2. Just the drawing waits.
    ASSERT_TRUE(harness.find(byText("tap")).tap());
    ASSERT_TRUE(harness.find(byText("tap")).tap());
    harness.pump();
    auto counter = harness.find(byId("taps"));
    EXPECT_EQ(counter.text(), "taps 2");

    // A redraw of the parent keeps the child's element and its state.
    parent->revision = 1;
    harness.pump();
    EXPECT_TRUE(counter.isPresent());
    EXPECT_EQ(counter.text(), "taps 2");

    // Removed and shown again: a new element, state from its initial value.
    *shown = false;
    // The handle found earlier stands for one element, not for the search that found it, so it
    // reports absence after this redraw and stays absent when a similar counter is shown later.
    parent->revision = 2;
    harness.pump();
    EXPECT_FALSE(counter.isPresent());
    EXPECT_EQ(harness.texts(), (std::vector<std::string>{"above", "below"}));
    *shown = true;
    parent->revision = 3;
    harness.pump();
    EXPECT_EQ(harness.find(byId("taps")).text(), "taps 0");

    // An explicit id: the same id keeps the element, another id replaces it.
    ASSERT_TRUE(harness.find(byText("tap")).tap());
    *childId = "a";
    // The tap just before raised the count to 1, so the "taps 0" read after this redraw proves
    // that the state was dropped, not that it had never changed.
    parent->revision = 4;
    harness.pump();
    auto keyed = harness.find(byId("taps"));
    EXPECT_EQ(keyed.text(), "taps 0") << "adding an id is a new identity";
    ASSERT_TRUE(harness.find(byText("tap")).tap());
    // The id is still "a", so the tap from 0 to 1 outlives this redraw and the element found
    // before it is still the one in the tree.
    parent->revision = 5;
    harness.pump();
    EXPECT_TRUE(keyed.isPresent());
    EXPECT_EQ(keyed.text(), "taps 1");
    *childId = "b";
    parent->revision = 6;
    harness.pump();
    // The old handle is gone although a search for the same accessibility identifier succeeds on
    // the next line. That identifier is a label for finding things and has no part in identity;
    // the id does.
    EXPECT_FALSE(keyed.isPresent());
    EXPECT_EQ(harness.find(byId("taps")).text(), "taps 0");
}

TEST(ViewLayerIdentity, AnotherKindOrViewTypeInTheSamePlaceIsANewElement) {
    struct OtherView {
        Node body(ViewContext&) const { return Text("other"); }
    };
    // The published revision selects the view type while the place inside the stack stays the
    // same, so type is the one thing that differs between the steps.
    struct Switching {
        std::shared_ptr<Parent> parent;
        std::shared_ptr<int> bodies;
        Node body(ViewContext& context) const {
            context.observe(*parent);
            switch (*parent->revision) {
                case 0: return VStack({view(CounterView{bodies})});
                case 1: return VStack({view(OtherView{})});
                // Builds the same view as case 0. Had the count of 1 outlived the step through
                // OtherView, it would show here; the test expects 0.
                default: return VStack({view(CounterView{bodies})});
            }
        }
    };
    ViewHarness harness;
    auto parent = std::make_shared<Parent>();
    harness.render(view(Switching{parent, std::make_shared<int>(0)}));
    ASSERT_TRUE(harness.find(byText("tap")).tap());
    harness.pump();
    ASSERT_EQ(harness.find(byId("taps")).text(), "taps 1");
    parent->revision = 1;
    harness.pump();
    EXPECT_TRUE(harness.find(byText("other")).isPresent());
    parent->revision = 2;
    harness.pump();
    EXPECT_EQ(harness.find(byId("taps")).text(), "taps 0");
}

TEST(ViewLayerIdentity, ForEachRowsFollowTheirIdsWhenReordered) {
    struct Row {
        std::string name;
        Node body(ViewContext& context) const {
            // The mark is held by the row's element and not in the list of names, so it shows
            // which element a row was matched with after the list changes.
            auto marked = context.state<bool>("marked", false);
            return HStack({Text(name), Text(*marked ? "marked" : "plain"), Button("mark " + name, [marked] { marked.set(true); })});
        }
    };
    struct List {
        std::shared_ptr<Parent> parent;
        std::shared_ptr<std::vector<std::string>> names;
        Node body(ViewContext& context) const {
            context.observe(*parent);
            // The first function gives a row its id and the second builds its view. Here the name
            // is the id, so the names in the list have to differ from one another.
            return VStack({ForEach(*names, [](const std::string& n) { return n; },
                                   [](const std::string& n) { return view(Row{n}); })});
        }
    };
    ViewHarness harness;
    auto parent = std::make_shared<Parent>();
    auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"a", "b", "c"});
    harness.render(view(List{parent, names}));
    ASSERT_TRUE(harness.find(byText("mark b")).tap());
    harness.pump();
    auto rowB = harness.find(byText("b"));

    *names = {"c", "b", "x", "a"};
    // The list goes from a, b, c to c, b, x, a: a and c change places around b, and x is inserted.
    // Replacing the names alone would draw nothing, hence the new revision.
    parent->revision = 1;
    harness.pump();
    EXPECT_TRUE(rowB.isPresent()) << "a moved row keeps its element";
    // A row gives three texts: its name, its mark and its button's title. Four rows make twelve,
    // with "marked" beside b alone, and x starts plain because its element is new.
    EXPECT_EQ(harness.texts(), (std::vector<std::string>{"c", "plain", "mark c", "b", "marked", "mark b", "x", "plain",
                                                         "mark x", "a", "plain", "mark a"}));
    *names = {"a"};
    parent->revision = 2;
    harness.pump();
    EXPECT_FALSE(rowB.isPresent());
}

// ---- Observation ---------------------------------------------------------------------------

TEST(ViewLayerObservation, WillChangesJoinOneRedrawOnTheNextTurn) {
    ViewHarness harness;
    auto store = std::make_shared<CounterStore>();
    harness.render(view(StoreView{}).environmentObject(store));
    ASSERT_EQ(store->bodies, 1);
    // Taken after the first drawing, so that the later check counts the passes made since then,
    // whatever the first one added.
    const auto passes = harness.root().redrawCount();

    // Three writes to one store, the last to a property that StoreView does not show. They share
    // one pending redraw, which reads the store when it runs and so shows 2, never 1.
    store->count = 1;
    store->count = 2;
    store->name = "x";
    EXPECT_EQ(harness.find(byKind(NodeKind::text)).text(), "count 0") << "nothing redraws inside the change";
    EXPECT_EQ(harness.executor().pending(), 1u) << "one redraw scheduled for three changes";
    harness.pump();
    EXPECT_EQ(store->bodies, 2);
    EXPECT_EQ(harness.root().redrawCount(), passes + 1);
    EXPECT_EQ(harness.find(byKind(NodeKind::text)).text(), "count 2");

    // Unchanged stores cause no redraw at all.
    harness.pump();
    EXPECT_EQ(store->bodies, 2);
}

TEST(ViewLayerObservation, OnlyTheViewsThatReadAStoreAreRedrawn) {
    struct Outer {
        std::shared_ptr<int> outerBodies;
        Node body(ViewContext&) const {
            ++*outerBodies;
            return VStack({Text("static"), view(StoreView{})});
        }
    };
    ViewHarness harness;
    auto store = std::make_shared<CounterStore>();
    auto outerBodies = std::make_shared<int>(0);
    harness.render(view(Outer{outerBodies}).environmentObject(store));
    auto staticText = harness.find(byText("static"));
    store->count = 5;
    harness.pump();
    // Outer contains the reader but does not read the store itself, so its body ran just for the
    // first drawing. StoreView ran twice, once for 0 and once for 5.
    EXPECT_EQ(*outerBodies, 1);
    EXPECT_EQ(store->bodies, 2);
    EXPECT_TRUE(staticText.isPresent());
    EXPECT_TRUE(harness.find(byText("count 5")).isPresent());
}

TEST(ViewLayerObservation, AViewGoneFromTheTreeNoLongerRedraws) {
    ViewHarness harness;
    auto store = std::make_shared<CounterStore>();
    harness.render(view(StoreView{}).environmentObject(store));
    // The test still holds the store, so the store outlives the view. Unmounting has to end the
    // observation, or the next write would schedule a redraw for a tree that is gone.
    harness.unmount();
    store->count = 1;
    EXPECT_EQ(harness.executor().pending(), 0u);
    EXPECT_EQ(store->bodies, 1);
}

// ---- Environment ---------------------------------------------------------------------------

TEST(ViewLayerEnvironment, ObjectsAreReadByTypeFromTheNearestAncestorAndReachSheets) {
    struct Other : runtime::ObservableObject {};
    struct Reader {
        Node body(ViewContext& context) const {
            auto store = context.environmentObject<CounterStore>();
            return Text("name " + *store->name);
        }
    };
    ViewHarness harness;
    auto outer = std::make_shared<CounterStore>();
    auto inner = std::make_shared<CounterStore>();
    outer->name = "outer";
    inner->name = "inner";
    // The second reader finds the inner store first. The sheet's owner sits outside that nested
    // stack, so the sheet's content gets the outer one. The constant binding presents the sheet
    // from the first drawing, and its text comes last in the list.
    harness.render(VStack({view(Reader{}), VStack({view(Reader{})}).environmentObject(inner),
                           Text("sheet owner").sheet(Binding<bool>::constant(true), [] { return view(Reader{}); })})
                       .environmentObject(std::make_shared<Other>())
                       .environmentObject(outer));
    EXPECT_EQ(harness.texts(), (std::vector<std::string>{"name outer", "name inner", "sheet owner", "name outer"}));

    // The lookup is made for its failure alone. Nothing in the second harness provides an Other,
    // the one given to the first tree does not count, and the exception passes out through render.
    struct Missing {
        Node body(ViewContext& context) const {
            context.environmentObject<Other>();
            return Text("never");
        }
    };
    ViewHarness second;
    EXPECT_THROW(second.render(view(Missing{})), MissingEnvironmentObject);
}

TEST(ViewLayerEnvironment, ScenePhaseChangesRedrawItsReadersAndChangeHooksSeeOnlyChanges) {
    struct PhaseView {
        std::shared_ptr<std::vector<std::string>> log;
        Node body(ViewContext& context) const {
            auto phase = context.scenePhase();
            // The local copy lets the hook hold the log itself. Capturing this would tie the hook
            // to a view value that may be gone by the time it runs.
            auto log = this->log;
            return Text(phase == ScenePhase::active ? "active" : "not active")
                .onChange(phase, [log](const ScenePhase&, const ScenePhase& now) {
                    log->push_back(now == ScenePhase::active ? "active" : now == ScenePhase::inactive ? "inactive"
                                                                                                     : "background");
                });
        }
    };
    ViewHarness harness;
    auto log = std::make_shared<std::vector<std::string>>();
    harness.render(view(PhaseView{log}));
    harness.pump();
    EXPECT_TRUE(log->empty()) << "never for the first value";

    // Both phases are set before one pump. The hook compares the values of two drawings, so
    // background, which was never drawn, does not appear in the log.
    harness.setScenePhase(ScenePhase::background);
    harness.setScenePhase(ScenePhase::inactive);
    harness.pump();
    harness.setScenePhase(ScenePhase::inactive);  // no change
    harness.pump();
    harness.setScenePhase(ScenePhase::active);
    harness.pump();
    EXPECT_EQ(*log, (std::vector<std::string>{"inactive", "active"})) << "one redraw saw background then inactive";
    EXPECT_TRUE(harness.find(byText("active")).isPresent());
}

// ---- Hooks ---------------------------------------------------------------------------------

TEST(ViewLayerHooks, ATaskStartsWhenItsElementAppearsAndIsCancelledWhenItGoes) {
    struct Probe {
        int started = 0;
        int finished = 0;
        int cancelled = 0;
    };
    struct Host {
        std::shared_ptr<Parent> parent;
        std::shared_ptr<Probe> probe;
        Node body(ViewContext& context) const {
            context.observe(*parent);
            auto probe = this->probe;
            return VStack({when(*parent->revision == 0, [&] {
                return Text("working").task([probe](runtime::CancellationToken token) -> runtime::Task<void> {
                    ++probe->started;
                    try {
                        // The wait runs on the harness's clock, which this test never advances, so
                        // the task can end by cancellation alone. The token makes the sleep throw,
                        // and the catch below counts it.
                        co_await runtime::sleep(100, token);
                        ++probe->finished;
                    } catch (const runtime::CancellationError&) {
                        ++probe->cancelled;
                    }
                });
            })});
        }
    };
    ViewHarness harness;
    auto parent = std::make_shared<Parent>();
    auto probe = std::make_shared<Probe>();
    harness.render(view(Host{parent, probe}));
    EXPECT_EQ(probe->started, 0) << "the task starts on the next turn";
    harness.pump();
    EXPECT_EQ(probe->started, 1);

    // Redraws that keep the element do not start it again.
    parent->revision = 0;
    harness.pump();
    EXPECT_EQ(probe->started, 1);

    // The condition in Host now fails and the text's element goes, which cancels its task. A
    // single pump both removes the element and lets the task run its catch block.
    parent->revision = 1;
    harness.pump();
    EXPECT_EQ(probe->cancelled, 1);
    EXPECT_EQ(probe->finished, 0);
    // A cancelled sleep also has to take its timer off the clock; a leftover timer would hold on
    // to a wait that nobody needs.
    EXPECT_EQ(harness.clock().pendingTimers(), 0u);
}

TEST(ViewLayerHooks, ChangeHooksFireOnChangesOnlyAndStartAfreshWithANewElement) {
    struct Watched {
        std::shared_ptr<CounterStore> store;
        std::shared_ptr<std::vector<std::pair<int, int>>> seen;
        Node body(ViewContext& context) const {
            context.observe(*store);
            auto seen = this->seen;
            return VStack({when(*store->name != "hide", [&] {
                return Text("watching").onChange<int>(*store->count, [seen](const int& old, const int& now) {
                    seen->emplace_back(old, now);
                });
            })});
        }
    };
    ViewHarness harness;
    auto store = std::make_shared<CounterStore>();
    auto seen = std::make_shared<std::vector<std::pair<int, int>>>();
    // Set before the first drawing, so 7 is the value the hook starts from and is not reported as
    // a change from 0.
    store->count = 7;
    harness.render(view(Watched{store, seen}));
    harness.pump();
    EXPECT_TRUE(seen->empty());

    store->count = 8;
    harness.pump();
    store->name = "other";  // a redraw with the same value
    harness.pump();
    store->count = 9;
    harness.pump();
    EXPECT_EQ(*seen, (std::vector<std::pair<int, int>>{{7, 8}, {8, 9}}));

    // Gone and back: the value it comes back with is a first value again.
    store->name = "hide";
    harness.pump();
    // The count changes while the text is absent, and the text returns in the same redraw that
    // brings 10. The new element takes 10 as its first value, so no pair 9, 10 is added and the
    // size stays 2.
    store->count = 10;
    store->name = "";
    harness.pump();
    EXPECT_EQ(seen->size(), 2u);
}

// ---- Sheets --------------------------------------------------------------------------------

TEST(ViewLayerSheet, FollowsItsBindingAndDismissingWritesFalse) {
    struct WithSheet {
        Node body(ViewContext& context) const {
            // Both states belong to the screen below the sheet, so consent can outlive the sheet,
            // while shows is written from three sides: the open button, the sheet's own button and
            // a dismissal.
            auto shows = context.state<bool>("shows", false);
            auto consent = context.state<bool>("consent", false);
            return VStack({Toggle("同意", consent.binding()), Button("打开", [shows] { shows.set(true); })})
                .sheet(shows.binding(), [shows] {
                    return ScrollView(Text("条款")).toolbarButton("关闭", [shows] { shows.set(false); });
                });
        }
    };
    ViewHarness harness;
    harness.render(view(WithSheet{}));
    EXPECT_FALSE(harness.isSheetPresented());
    // Switched on before the sheet is first opened, so that the last check covers two rounds of
    // opening and closing.
    ASSERT_TRUE(harness.find(byText("同意")).toggle());
    ASSERT_TRUE(harness.find(byText("打开")).tap());
    harness.pump();
    ASSERT_TRUE(harness.isSheetPresented());
    EXPECT_TRUE(harness.sheet().find(byText("条款")).isPresent());
    EXPECT_FALSE(harness.find(byText("打开")).receivesTouches()) << "the sheet covers the screen";
    EXPECT_FALSE(harness.find(byText("打开")).tap());

    // The first way to close: the sheet's button sets the state itself. The search starts at the
    // harness and still finds a button inside the presented sheet.
    ASSERT_TRUE(harness.find(byText("关闭")).tap());
    harness.pump();
    EXPECT_FALSE(harness.isSheetPresented());

    ASSERT_TRUE(harness.find(byText("打开")).tap());
    harness.pump();
    // The second way to close runs no code of the view; the binding handed to sheet is what
    // receives false. The later call returns false because there is no sheet left to dismiss.
    ASSERT_TRUE(harness.dismissSheet());
    harness.pump();
    EXPECT_FALSE(harness.isSheetPresented());
    EXPECT_FALSE(harness.dismissSheet());
    EXPECT_TRUE(harness.find(byText("同意")).isOn()) << "closing the sheet leaves the screen's state alone";
}

// ---- Timeline ------------------------------------------------------------------------------

TEST(ViewLayerTimeline, TicksEverySecondOfTheClockAndRedrawsOnlyItsContent) {
    struct Countdown {
        std::shared_ptr<int> outerBodies;
        double deadline;
        Node body(ViewContext&) const {
            ++*outerBodies;
            // Copied to a local so that the timeline's closure, which runs again on later ticks,
            // holds the number and not a pointer to this view.
            double deadline = this->deadline;
            return VStack({Text("outside"), TimelineView(1, [deadline](time::Date tick) {
                               // The time left is measured from the tick's date and int() cuts off
                               // the fraction. From 1000 to a deadline of 1003 it shows 3, and at
                               // the tick of 1001 it shows 2. At exactly 0 the title already
                               // changes and the button is enabled.
                               double left = deadline - tick.timeIntervalSince1970();
                               return Button(left > 0 ? std::to_string(int(left)) + " 秒" : "重试", [] {})
                                   .disabled(left > 0);
                           })});
        }
    };
    ViewHarness harness(1000);
    auto outerBodies = std::make_shared<int>(0);
    harness.render(view(Countdown{outerBodies, 1003}));
    auto button = harness.find(byKind(NodeKind::button));
    EXPECT_EQ(button.text(), "3 秒");

    harness.advance(0.5);
    EXPECT_EQ(button.text(), "3 秒") << "no tick before a whole second";
    harness.advance(0.5);
    EXPECT_EQ(button.text(), "2 秒");
    EXPECT_FALSE(button.isEnabled());
    harness.advance(5);  // one redraw for a jump over many ticks, with the last tick's date
    // The clock now stands at 1006, so the time left is -3 and the retry title is shown.
    EXPECT_EQ(button.text(), "重试");
    EXPECT_TRUE(button.isEnabled());
    EXPECT_EQ(*outerBodies, 1) << "ticks redraw the timeline's content only";
    EXPECT_TRUE(button.isPresent()) << "the button inside keeps its element across ticks";

    harness.unmount();
    // The timeline keeps a timer for its next tick while it is mounted, and unmounting has to
    // remove it.
    EXPECT_EQ(harness.clock().pendingTimers(), 0u);
}

// ---- Native widget host --------------------------------------------------------------------

struct HostLog {
    // Records the making and updating of widgets in order. Dismantling is not in it, because
    // dismantleWidget is static and has no access to the log; it leaves its trace in the
    // coordinator and the widget.
    std::vector<std::string> calls;
};

struct FakeWidget : NativeWidget {
    std::string session;
    int updates = 0;
};

// A short-lived description that is built again on each redraw of Root. The widget and the
// coordinator made from it are what the layer keeps between redraws, so lasting state belongs in
// them.
struct FakeHost {
    struct Coordinator {
        std::string session;
        bool active = true;
    };
    using Widget = FakeWidget;

    std::string session;
    std::shared_ptr<HostLog> log;

    std::shared_ptr<Coordinator> makeCoordinator() const {
        log->calls.push_back("coordinator " + session);
        return std::make_shared<Coordinator>(Coordinator{session});
    }
    // The coordinator has to exist before this runs, since the log entry reads its session. That
    // is why "coordinator s1" comes before "make s1".
    std::shared_ptr<Widget> makeWidget(NativeHostContext<Coordinator>& context) const {
        log->calls.push_back("make " + context.coordinator.session);
        auto widget = std::make_shared<Widget>();
        widget->session = session;
        return widget;
    }
    // Runs when an existing widget is redrawn, not right after it was made: the first drawing logs
    // no update, and the count change then logs one.
    void updateWidget(Widget& widget, NativeHostContext<Coordinator>&) const {
        ++widget.updates;
        log->calls.push_back("update " + session);
    }
    static void dismantleWidget(Widget& widget, Coordinator& coordinator) {
        coordinator.active = false;
        widget.session += " dismantled";
    }
};

TEST(ViewLayerNativeHost, KeepsWidgetAndCoordinatorWhileItsIdHoldsAndDismantlesWhenItGoes) {
    struct Root {
        std::shared_ptr<CounterStore> store;
        std::shared_ptr<HostLog> log;
        Node body(ViewContext& context) const {
            context.observe(*store);
            return ZStack({when(!store->name->empty(), [&] {
                // The name decides identity and the count just changes the opacity, so a test can
                // redraw the host with or without replacing it.
                return NativeHost(FakeHost{*store->name, log}).id(*store->name).opacity(*store->count == 0 ? 0 : 1);
            })});
        }
    };
    ViewHarness harness;
    auto store = std::make_shared<CounterStore>();
    auto log = std::make_shared<HostLog>();
    store->name = "s1";
    harness.render(view(Root{store, log}));
    auto host = harness.find(byKind(NodeKind::nativeHost));
    // These raw pointers are for comparing addresses across a redraw and keep nothing alive, so
    // they must not be followed once the host has been replaced.
    auto* widget = host.nativeWidget<FakeWidget>();
    auto* coordinator = host.coordinator<FakeHost>();
    ASSERT_NE(widget, nullptr);
    ASSERT_NE(coordinator, nullptr);
    EXPECT_EQ(log->calls, (std::vector<std::string>{"coordinator s1", "make s1"}));

    store->count = 1;
    harness.pump();
    EXPECT_EQ(host.nativeWidget<FakeWidget>(), widget);
    EXPECT_EQ(host.coordinator<FakeHost>(), coordinator);
    EXPECT_EQ(widget->updates, 1);
    EXPECT_EQ(host.opacity(), 1);

    // A new id: the old widget is dismantled before the new one is made.
    auto keepOld = std::static_pointer_cast<FakeHost::Coordinator>(host.element()->nativeCoordinator());
    // The shared pointer taken on the line above keeps the old coordinator readable after its host
    // is gone, so that its active flag can be checked.
    store->name = "s2";
    harness.pump();
    EXPECT_FALSE(host.isPresent());
    EXPECT_FALSE(keepOld->active);
    EXPECT_EQ(log->calls, (std::vector<std::string>{"coordinator s1", "make s1", "update s1", "coordinator s2", "make s2"}));

    auto second = harness.find(byKind(NodeKind::nativeHost));
    auto secondCoordinator = std::static_pointer_cast<FakeHost::Coordinator>(second.element()->nativeCoordinator());
    store->name = "";
    harness.pump();
    EXPECT_FALSE(secondCoordinator->active);
    // The one remaining owner is this test's own pointer. A copy kept in the element or in a
    // context would raise the count to 2.
    EXPECT_EQ(secondCoordinator.use_count(), 1) << "the layer lets go of the coordinator once dismantled";
}

// ---- Controls, links and texts --------------------------------------------------------------

TEST(ViewLayerControls, TextsAreShownExactlyAsWritten) {
    ViewHarness harness;
    // Format placeholders, a doubled percent sign, something like a lookup key, and braces with a
    // backslash: texts that formatting or translating on the way to the screen would change.
    const std::vector<std::string> texts{"100%", "%@ %d %s %%", "登录服务尚未启用，请稍后重新检查。", "KEY_LIKE.text", "{0} \\n"};
    Nodes nodes;
    for (const auto& text : texts) nodes.push_back(Text(text));
    nodes.push_back(Button("%1$@", [] {}));
    harness.render(VStack(nodes));
    auto expected = texts;
    expected.push_back("%1$@");
    EXPECT_EQ(harness.texts(), expected);
}

TEST(ViewLayerControls, DisabledPropagatesAndRefusesTapsTypingAndToggles) {
    struct Form1 {
        std::shared_ptr<int> taps;
        Node body(ViewContext& context) const {
            auto text = context.state<std::string>("text", "");
            auto on = context.state<bool>("on", false);
            auto taps = this->taps;
            // The section's disabled state depends on the text typed into its own field, so typing
            // "lock" shuts the very controls that the test has just used.
            return Form({Section("头", {TextField("手机号", text.binding()).keyboardType(KeyboardType::phonePad),
                                        Toggle("开关", on.binding()),
                                        Button([taps] { ++*taps; }, {HStack({ProgressView(), Text("登录")})})})
                             .disabled(*text == "lock"),
                         Section({Text("文字 " + *text), Text(*on ? "开" : "关")})});
        }
    };
    ViewHarness harness;
    auto taps = std::make_shared<int>(0);
    harness.render(view(Form1{taps}));
    auto field = harness.find(byPlaceholder("手机号"));
    // The text lies inside a stack inside the button's label, so the tap has to travel up to the
    // nearest button for the count to rise.
    ASSERT_TRUE(harness.find(byText("登录")).tap()) << "a tap on the label taps its button";
    ASSERT_TRUE(harness.find(byText("开关")).toggle());
    // Typed last, because after the pump the section refuses input. The switch and the button have
    // to be used before that.
    ASSERT_TRUE(field.type("lock"));
    harness.pump();
    EXPECT_EQ(*taps, 1);
    EXPECT_EQ(field.text(), "lock");
    // The list holds neither the field's content nor the section's header; those are read through
    // the field's own text and through secondaryText.
    EXPECT_EQ(harness.texts(), (std::vector<std::string>{"开关", "登录", "文字 lock", "开"}));
    EXPECT_EQ(harness.find(byKind(NodeKind::section)).secondaryText(), "头");

    for (const auto& found : {field, harness.find(byText("开关")), harness.find(byText("登录"))}) {
        EXPECT_FALSE(found.isEnabled()) << found.describe();
    }
    EXPECT_FALSE(harness.find(byText("登录")).tap());
    EXPECT_FALSE(harness.find(byText("开关")).toggle());
    EXPECT_FALSE(field.type("x"));
    // Still 1 from the first tap: a refused tap returns false and also leaves the action uncalled.
    EXPECT_EQ(*taps, 1);
    EXPECT_TRUE(harness.find(byText("文字 lock")).isEnabled()) << "a sibling section is not disabled";
}

TEST(ViewLayerControls, LinksHandTheirURLToTheOpenURLActionOnEveryTap) {
    ViewHarness harness;
    // The query holds percent escapes, which have to arrive unchanged. The last check compares the
    // whole string, so decoding or escaping again on the way would show.
    auto url = *url::Url::parse("https://example.test/search?q=%E7%81%AB%E8%BD%A6");
    harness.render(VStack({Link(url, {Label("打开", "arrow.up.forward.app")}).buttonStyle(ButtonStyle::borderedProminent)}));
    ASSERT_TRUE(harness.find(byText("打开")).tap());
    // The symbol and the title belong to the same link. Two taps give two entries, so repeated
    // openings of one URL are not merged.
    ASSERT_TRUE(harness.find(bySymbol("arrow.up.forward.app")).tap());
    ASSERT_EQ(harness.openedURLs().size(), 2u);
    EXPECT_EQ(harness.openedURLs()[0].string(), url.string());
}

// ---- What the harness reads ------------------------------------------------------------------

TEST(ViewLayerHarness, InheritedStylesOpacityAndTouchesAsDrawn) {
    ViewHarness harness;
    harness.render(ZStack({
        Text("portal").accessibilityIdentifier("portal").opacity(0.5).opacity(0.5),
        VStack({Text("covered").font(TextStyle::caption)}).opacity(0).allowsHitTesting(false),
        EmptyView(),
        VStack({Label("badge", "lock.shield.fill"), Spacer()})
            .font(TextStyle::footnote)
            .fontWeight(FontWeight::semibold)
            .foregroundStyle(Color::white())
            .allowsHitTesting(false),
    }));
    auto badge = harness.find(byText("badge"));
    // Neither value is set on the label; both come from the stack around it. The covered text, in
    // contrast, sets its own style.
    EXPECT_EQ(badge.font(), (Font{TextStyle::footnote, FontWeight::semibold}));
    EXPECT_EQ(badge.foreground(), Color::white());
    EXPECT_EQ(harness.find(byText("covered")).font().style, TextStyle::caption);
    // Opacities multiply when they are nested: 0.5 * 0.5 = 0.25. The result is above 0, so the
    // portal still counts as visible and can take touches.
    EXPECT_DOUBLE_EQ(harness.find(byId("portal")).opacity(), 0.25);
    EXPECT_FALSE(harness.find(byText("covered")).isVisible());
    EXPECT_EQ(harness.texts(), (std::vector<std::string>{"portal", "badge"}));

    // Later children of a ZStack lie on top, so the search goes from the badge's stack downwards
    // and passes those that refuse touches until it reaches the first child.
    auto layer = harness.find(byKind(NodeKind::zstack)).layerTakingTouches();
    ASSERT_TRUE(layer.isPresent());
    EXPECT_EQ(layer.accessibilityIdentifier(), "portal") << "touches pass the badge and the invisible layer";
    EXPECT_FALSE(badge.receivesTouches());
}

TEST(ViewLayerHarness, AccessibilityElementsAsAnAssistiveClientListsThem) {
    ViewHarness harness;
    harness.render(VStack({
        HStack({Image("checkmark.circle.fill").accessibilityHidden(true), Text("出发地"), Text("上海")})
            .accessibilityCombine()
            .accessibilityLabel("出发地：上海"),
        ContentUnavailableView("当前步骤无法继续", "exclamationmark.shield", "失败了").accessibilityCombine(),
        Label("原生加密历史已绑定", "lock.shield.fill")
            .accessibilityIdentifier("binding")
            .accessibilityValue("READY; SQLCipher"),
        Text("消息").accessibilityUpdatesFrequently(),
        HStack({Text("a"), Image("clock")}).accessibilityCombine(),
    }));
    auto elements = harness.accessibilityElements();
    // One for each child of the outer stack: a combined row counts once, however many texts and
    // images it holds.
    ASSERT_EQ(elements.size(), 5u);
    // A label set explicitly replaces the one that would be joined from the children. The last row
    // sets none, so its parts are joined with a comma, and the image adds its symbol name.
    EXPECT_EQ(elements[0].label, "出发地：上海");
    EXPECT_EQ(elements[1].label, "当前步骤无法继续, 失败了");
    EXPECT_EQ(elements[2].label, "原生加密历史已绑定");
    EXPECT_EQ(elements[2].identifier, "binding");
    EXPECT_EQ(elements[2].value, "READY; SQLCipher");
    EXPECT_TRUE(elements[3].updatesFrequently);
    EXPECT_EQ(elements[4].label, "a, clock");

    EXPECT_FALSE(harness.find(byText("出发地")).isAccessibilityElement()) << "inside a combined element";
    EXPECT_TRUE(harness.find(bySymbol("checkmark.circle.fill")).isAccessibilityHidden());
    EXPECT_TRUE(harness.find(byId("binding")).isAccessibilityElement());
    EXPECT_EQ(harness.find(byId("binding")).accessibilityValue(), "READY; SQLCipher");
}

TEST(ViewLayerHarness, StartTaskKeepsItsCapturesAliveUntilTheTaskEnds) {
    ViewHarness harness;
    auto result = std::make_shared<std::string>();
    {
        // Created in an inner scope, so that after the closing brace the task's closure holds the
        // last reference to the text.
        auto text = std::make_shared<std::string>("captured");
        // A coroutine lambda's captures live in the lambda object, not in the coroutine's frame.
        // This lambda is a temporary, so startTask has to keep it until the task ends, or the read
        // after the sleep would use freed memory.
        startTask([text, result]() -> runtime::Task<void> {
            co_await runtime::sleep(1);
            *result = *text;
        });
    }
    // Lets the task reach its sleep before the clock moves. The advance then covers exactly the
    // one second it waits for.
    harness.pump();
    harness.advance(1);
    EXPECT_EQ(*result, "captured");
}

}  // namespace
}  // namespace vorli::platform::ui
