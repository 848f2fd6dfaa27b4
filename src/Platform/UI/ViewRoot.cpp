/*
 * Keeps a tree of mounted elements in step with the nodes that describe it. A change queues its
 * element through markDirty, and one posted turn runs redrawNow, which sorts the queue and hands
 * it to runPass. There build and reconcile call each other down the tree: build gets a node's
 * child nodes, and reconcile pairs them with the old elements, unmounting or creating whatever
 * finds no partner. The counter passes_, stamped on built elements, and the two per-pass lists tie
 * these steps together, so the counter is raised and the lists are emptied before building starts.
 */
#include "Platform/UI/ViewRoot.h"

#include <algorithm>
#include <cmath>

#include "Platform/Runtime/Task.h"

namespace vorli::platform::ui {

namespace {

std::size_t depthOf(const Element& element) {
    std::size_t depth = 0;
    for (const Element* e = element.parent(); e; e = e->parent()) ++depth;
    return depth;
}

// Decides whether an element may be kept, with its state, for a new node. A component or native
// host must also match in type; if either side lacks its payload the answer is no, and the element
// is replaced.
bool sameIdentityType(const Element& element, const Node& node) {
    if (element.kind() != node.kind()) return false;
    const NodeData& old = element.data();
    const NodeData& now = node.data();
    switch (node.kind()) {
        case NodeKind::component:
            return old.component && now.component && old.component->type() == now.component->type();
        case NodeKind::nativeHost:
            return old.nativeHost && now.nativeHost && old.nativeHost->type() == now.nativeHost->type();
        default:
            return true;
    }
}

using TaskStart = std::function<runtime::Task<void>(runtime::CancellationToken)>;

// The hook's function lives in this frame for the task's whole run: a coroutine lambda keeps
// its captures in the lambda object, which must not go with the node that held it.
runtime::Task<void> runTaskHook(std::shared_ptr<TaskStart> start, runtime::CancellationToken token) {
    co_await (*start)(std::move(token));
}

}  // namespace

ViewRoot::ViewRoot(Node root, runtime::Executor& executor)
    : executor_(executor), rootNode_(std::move(root)), self_(std::make_shared<ViewRoot*>(this)) {}

ViewRoot::~ViewRoot() {
    // Goes first, so that redraws and timer ticks still queued find their weak handle expired and
    // return.
    self_.reset();
    if (root_) unmount(*root_);
    root_.reset();
}

void ViewRoot::mount() {
    if (root_) return;
    ++passes_;
    builtThisPass_.clear();
    mountedThisPass_.clear();
    root_ = create(nullptr, rootNode_);
    std::vector<std::shared_ptr<Element>> none;
    runPass(std::move(none));
}

void ViewRoot::setScenePhase(ScenePhase phase) {
    if (phase == scenePhase_) return;
    scenePhase_ = phase;
    // Unmounted readers that something else still holds do not expire, hence the second check in
    // the loop.
    std::erase_if(scenePhaseReaders_, [](const std::weak_ptr<Element>& e) { return e.expired(); });
    for (const auto& reader : scenePhaseReaders_) {
        if (auto element = reader.lock(); element && element->isMounted()) markDirty(*element);
    }
}

void ViewRoot::openURL(const url::Url& url) const {
    // Calls a copy, so an action that replaces openURL_ while running does not destroy itself.
    if (auto action = openURL_) action(url);
}

void ViewRoot::markDirty(Element& element) {
    // An element may be queued several times; its pass stamp makes runPass build it once.
    dirty_.push_back(element.weak_from_this());
    scheduleRedraw();
}

void ViewRoot::scheduleRedraw() {
    if (redrawScheduled_) return;
    redrawScheduled_ = true;
    // The flag is lowered before the redraw, so an element marked during that redraw gets a turn
    // of its own.
    executor_.post([weak = std::weak_ptr<ViewRoot*>(self_)] {
        auto self = weak.lock();
        if (!self) return;
        (*self)->redrawScheduled_ = false;
        (*self)->redrawNow();
    });
}

void ViewRoot::redrawNow() {
    if (dirty_.empty() || !root_) return;
    std::vector<std::shared_ptr<Element>> roots;
    for (auto& weak : std::exchange(dirty_, {})) {
        if (auto element = weak.lock(); element && element->isMounted()) roots.push_back(std::move(element));
    }
    // Ancestors come first: depths 3, 1, 2 are built as 1, 2, 3. Were the deeper one built first,
    // its ancestor would build it again.
    std::stable_sort(roots.begin(), roots.end(),
                     [](const auto& a, const auto& b) { return depthOf(*a) < depthOf(*b); });
    ++passes_;
    builtThisPass_.clear();
    mountedThisPass_.clear();
    runPass(std::move(roots));
}

// Builds the given subtrees (an element inside one already built in this pass is skipped: its
// ancestor rebuilt it), then tells the backend, then runs the change hooks and starts the task
// hooks of the elements that came on screen.
void ViewRoot::runPass(std::vector<std::shared_ptr<Element>> roots) {
    std::vector<Element*> rebuilt;
    // An empty list means the first mount, or a redraw whose marked elements are all gone. The
    // stamp tells them apart: after mount both numbers are 1, while in a later empty pass passes_
    // is 2 or more and the root still carries an older number.
    if (roots.empty() && root_ && root_->buildCount_ > 0 && root_->builtInPass_ == passes_) rebuilt.push_back(root_.get());
    for (auto& element : roots) {
        // The mounted check is repeated here because a build earlier in this loop can take a
        // queued element off screen.
        if (!element->isMounted() || element->builtInPass_ == passes_) continue;
        build(*element);
        rebuilt.push_back(element.get());
    }
    if (observer_ && !rebuilt.empty()) observer_->didCommit(rebuilt);

    // The list is moved out first, so a hook that calls redrawNow can refill the member without
    // disturbing this loop.
    for (const auto& weak : std::exchange(builtThisPass_, {})) {
        auto element = weak.lock();
        if (!element || !element->isMounted()) continue;
        const auto hooks = element->data().changes;
        // On the first build, or when the number of hooks changes, the values are only recorded:
        // going from two hooks to three stores three values and fires none.
        if (!element->changeValues_ || element->changeValues_->size() != hooks.size()) {
            std::vector<std::any> values;
            for (const auto& hook : hooks) values.push_back(hook.value);
            element->changeValues_ = std::move(values);
            continue;
        }
        for (std::size_t i = 0; i < hooks.size(); ++i) {
            auto& previous = (*element->changeValues_)[i];
            if (hooks[i].equal(previous, hooks[i].value)) continue;
            // The new value is stored before the hook fires. For a change from 1 to 2, a pass
            // started inside fire already compares with 2 and does not report the change again.
            std::any oldValue = std::exchange(previous, hooks[i].value);
            hooks[i].fire(oldValue, hooks[i].value);
            if (!element->isMounted()) break;
        }
    }

    for (const auto& weak : std::exchange(mountedThisPass_, {})) {
        auto element = weak.lock();
        if (!element || !element->isMounted() || element->tasksStarted_) continue;
        element->tasksStarted_ = true;
        for (const auto& hook : element->data().tasks) {
            if (!hook.start) continue;
            runtime::CancellationSource source;
            // Kept on the element so that unmount can cancel the task.
            element->taskSources_.push_back(source);
            runtime::spawn(executor_, runTaskHook(std::make_shared<TaskStart>(hook.start), source.token()));
        }
    }
}

std::shared_ptr<Element> ViewRoot::create(Element* parent, const Node& node) {
    std::shared_ptr<Element> element(new Element(*this, parent, node));
    // Listed before its subtree is built, so a parent's tasks start before those of its
    // descendants.
    mountedThisPass_.push_back(element);
    // Must precede build, which passes timelineDate_ to the timeline's content.
    if (node.kind() == NodeKind::timeline) startTimeline(*element);
    build(*element);
    return element;
}

void ViewRoot::build(Element& element) {
    element.builtInPass_ = passes_;
    ++element.buildCount_;
    builtThisPass_.push_back(element.weak_from_this());

    const Node node = element.node_;  // keeps the data alive while the subtree is built
    const NodeData& data = node.data();
    Nodes children;
    switch (data.kind) {
        case NodeKind::component: {
            ViewContext context(element);
            children.push_back(data.component->body(context));
            break;
        }
        case NodeKind::timeline:
            if (data.timelineContent) children.push_back(data.timelineContent(element.timelineDate_));
            break;
        case NodeKind::nativeHost:
            // The widget is made on the first build and updated on later ones. Its host type
            // cannot change in between, because sameIdentityType would have refused the match.
            if (!element.nativeWidget_) {
                element.nativeCoordinator_ = data.nativeHost->makeCoordinator();
                element.nativeWidget_ = data.nativeHost->makeWidget(element.nativeCoordinator_);
            } else {
                data.nativeHost->updateWidget(*element.nativeWidget_, element.nativeCoordinator_);
            }
            break;
        default:
            children = data.children;
            break;
    }
    // Each slot list is reconciled by itself, so an added toolbar item does not shift the
    // positions by which children are matched.
    reconcile(element, element.children_, children);
    reconcile(element, element.actions_, data.actions);
    reconcile(element, element.toolbar_, data.toolbar);
    // Stays empty while the sheet is not presented, which makes reconcile unmount content shown
    // before.
    Nodes sheet;
    if (data.sheet && data.sheet->content && data.sheet->isPresented.get()) sheet.push_back(data.sheet->content());
    reconcile(element, element.sheet_, sheet);
    for (auto& content : element.sheet_) content->isSheetContent_ = true;
}

// A node with an id matches an old element anywhere in the list: from ids a, b to b, c, b is kept,
// a unmounted and c created. A node without an id matches only at its own index, so removing the
// first of three alike keeps elements 0 and 1 and unmounts element 2. The used flags stop
// duplicate ids from claiming one element twice.
void ViewRoot::reconcile(Element& parent, std::vector<std::shared_ptr<Element>>& slots, const Nodes& nodes) {
    std::vector<std::shared_ptr<Element>> old = std::exchange(slots, {});
    std::vector<bool> used(old.size(), false);
    std::vector<std::shared_ptr<Element>> matched(nodes.size());

    for (std::size_t i = 0; i < nodes.size(); ++i) {
        const auto& id = nodes[i].data().id;
        if (id) {
            for (std::size_t j = 0; j < old.size(); ++j) {
                if (!used[j] && old[j]->data().id == id && sameIdentityType(*old[j], nodes[i])) {
                    used[j] = true;
                    matched[i] = old[j];
                    break;
                }
            }
        } else if (i < old.size() && !used[i] && !old[i]->data().id && sameIdentityType(*old[i], nodes[i])) {
            used[i] = true;
            matched[i] = old[i];
        }
    }
    // What goes is taken off screen before what comes is built, so that a replaced native
    // widget is dismantled before its successor is made.
    for (std::size_t j = old.size(); j-- > 0;) {
        if (!used[j]) unmount(*old[j]);
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (auto& element = matched[i]) {
            // A kept element is rebuilt even if its node is unchanged; its widget, running tasks
            // and recorded hook values carry over.
            element->node_ = nodes[i];
            build(*element);
            slots.push_back(std::move(element));
        } else {
            slots.push_back(create(&parent, nodes[i]));
        }
    }
}

// Takes descendants down first, last to first, while the parent's own widget still exists.
void ViewRoot::unmount(Element& element) {
    for (auto* list : {&element.sheet_, &element.toolbar_, &element.actions_, &element.children_}) {
        for (auto it = list->rbegin(); it != list->rend(); ++it) unmount(**it);
    }
    element.mounted_ = false;
    for (auto& source : element.taskSources_) source.cancel();
    // Cancelling covers a timer that has not fired; a tick already posted is stopped by its
    // isMounted check.
    if (element.timelineTimer_ && element.timelineClock_) element.timelineClock_->cancelTimer(*element.timelineTimer_);
    element.timelineTimer_.reset();
    // Needs the widget and its coordinator, so it comes before both are released.
    if (element.nativeWidget_ && element.data().nativeHost) {
        element.data().nativeHost->dismantleWidget(*element.nativeWidget_, element.nativeCoordinator_);
    }
    element.subscriptions_.clear();
    element.backend_.reset();
    element.nativeWidget_.reset();
    element.nativeCoordinator_.reset();
    element.sheet_.clear();
    element.toolbar_.clear();
    element.actions_.clear();
    element.children_.clear();
    // The element can outlive its parent if a pass still holds it, and must not keep a dangling
    // pointer.
    element.parent_ = nullptr;
}

void ViewRoot::startTimeline(Element& element) {
    element.timelineClock_ = time::sharedClock();
    element.timelineStart_ = time::Date::fromTimeIntervalSince1970(element.timelineClock_->now());
    element.timelineDate_ = element.timelineStart_;
    scheduleTick(element);
}

// One timer at a time, for the next tick after now: a clock that jumps ahead by many periods
// gives one redraw, with the date of the last tick passed.
void ViewRoot::scheduleTick(Element& element) {
    // The lower bound keeps a zero or negative period from breaking the division below.
    const double period = std::max(element.data().period, 0.001);
    const double start = element.timelineStart_.timeIntervalSince1970();
    const double now = element.timelineClock_->now();
    // With start 100, period 5 and now 112, ticks is 2 and the next tick falls at 115.
    const double ticks = std::floor((now - start) / period);
    const double next = start + (ticks + 1) * period;
    std::weak_ptr<Element> weak = element.weak_from_this();
    std::weak_ptr<ViewRoot*> root = self_;
    runtime::Executor* executor = &executor_;
    // The timer callback only posts, so the tree is touched on the executor alone. The weak
    // handles keep neither root nor element alive, while the executor itself must outlive the
    // timer.
    element.timelineTimer_ = element.timelineClock_->scheduleTimer(next, [weak, root, executor] {
        executor->post([weak, root] {
            auto self = root.lock();
            auto element = weak.lock();
            if (!self || !element || !element->isMounted()) return;
            const double period = std::max(element->data().period, 0.001);
            const double start = element->timelineStart_.timeIntervalSince1970();
            // Counted from the start, not from the previous tick, so delays do not add up: start
            // 100, period 5 and now 127 give the date 125.
            const double ticks = std::floor((element->timelineClock_->now() - start) / period);
            element->timelineDate_ = time::Date::fromTimeIntervalSince1970(start + ticks * period);
            element->timelineTimer_.reset();
            (*self)->markDirty(*element);
            (*self)->scheduleTick(*element);
        });
    });
}

}  // namespace vorli::platform::ui
