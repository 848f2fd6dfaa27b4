#pragma once

// The view layer: screens as C++ values whose body is an immutable tree of nodes.
//
// A screen is any type with `Node body(ViewContext&) const`; `view(Screen{...})` makes it a
// node. Each redraw calls body again; what must outlive a redraw lives in the screen's element,
// reached through the context: view-local state (`context.state<T>(name, initial)`), the stores
// injected by an ancestor (`context.environmentObject<Store>()`, which also subscribes the
// screen: every will-change of the store redraws it once, on the next main-actor turn) and
// environment values (`context.scenePhase()`, `context.openURL(url)`).
//
//     struct Greeting {
//         Node body(ViewContext& context) const {
//             auto store = context.environmentObject<GreetingStore>();    // observed
//             auto name = context.state<std::string>("name", "");          // survives redraws
//             auto showsHelp = context.state<bool>("showsHelp", false);
//             return NavigationStack(
//                 Form({
//                     Section({Text("你好").font(TextStyle::largeTitle).bold()}),
//                     Section("名字", {
//                         TextField("名字", name.binding())
//                             .onChange(*name, [store](const std::string&, const std::string&) {
//                                 store->nameEdited();          // on changes only, never the first value
//                             }),
//                         Button("问候", [store, name] {
//                             startTask([store, name]() -> runtime::Task<void> {
//                                 co_await store->greet(*name);  // read when the task body starts
//                             });
//                         }).disabled(store->isBusy()),
//                         Button("帮助", [showsHelp] { showsHelp.set(true); }),
//                     }),
//                 })
//                 .navigationTitle("VORLI")
//                 .sheet(showsHelp.binding(), [] { return Text("……").toolbarButton("关闭", {}); })
//                 .task([store](runtime::CancellationToken) -> runtime::Task<void> {
//                     co_await store->load();                     // when it comes on screen
//                 }));
//         }
//     };
//
//     // The app: ui::showInWindow(app, view(Greeting{}).environmentObject(store)) (GtkRenderer.h).
//
// A test renders it on the manual main actor and clock (tests/Support/ViewHarness.h):
//
//     test::ViewHarness harness;                       // installs executor and clock
//     auto store = std::make_shared<GreetingStore>();
//     harness.render(view(Greeting{}).environmentObject(store));
//     harness.pump();                                  // runs the task hook, redraws
//     ASSERT_TRUE(harness.find(byPlaceholder("名字")).type("小明"));
//     ASSERT_TRUE(harness.find(byText("问候")).tap());
//     harness.pump();
//     EXPECT_FALSE(harness.find(byText("问候")).isEnabled());
//     harness.advance(1);                              // moves the clock, fires timelines, pumps
//
// Identity: an element is its place among its siblings (an empty node from `when(...)` keeps a
// place) or its explicit `.id(...)`; for-each rows are identified by their ids. Only what a
// redraw changes is updated; a backend reuses its widgets for elements that stay.
//
// Texts are shown exactly as written: no node ever reads a text as a format string or looks it
// up as a localisation key.

#include <functional>
#include <memory>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/UI/Binding.h"
#include "Platform/UI/Element.h"
#include "Platform/UI/NativeHost.h"
#include "Platform/UI/Node.h"
#include "Platform/UI/Style.h"
#include "Platform/UI/ViewRoot.h"

namespace vorli::platform::ui {

// Starts `body` in a new task on the main actor, neither kept nor cancelled. The function and
// what it captures live until the task ends.
void startTask(std::function<runtime::Task<void>()> body);

}  // namespace vorli::platform::ui
