#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "Platform/Runtime/Executor.h"
#include "Platform/UI/Element.h"
#include "Platform/UI/Node.h"

namespace vorli::platform::ui {

// A backend that draws the element tree (the GTK renderer). Told after every redraw which
// subtrees were rebuilt; elements that went have already destroyed their backend objects.
class RenderObserver {
public:
    virtual ~RenderObserver() = default;
    // `rebuilt` holds the outermost rebuilt elements, each one's whole subtree freshly built.
    virtual void didCommit(const std::vector<Element*>& rebuilt) = 0;
};

using OpenURLAction = std::function<void(const url::Url&)>;

// The top of one view tree, on the main actor. Every change that needs a redraw (a store's
// will-change, a state write, a timeline tick, a scene-phase change) marks its view and
// schedules one redraw on the next turn of the executor; further changes before that turn
// join the same redraw. A redraw rebuilds only the marked views' subtrees.
class ViewRoot {
public:
    // `executor` runs redraws and task hooks: the main actor.
    explicit ViewRoot(Node root, runtime::Executor& executor = runtime::mainActor());
    // Takes every element off screen: task hooks cancelled, native widgets dismantled.
    ~ViewRoot();
    ViewRoot(const ViewRoot&) = delete;
    ViewRoot& operator=(const ViewRoot&) = delete;

    // Builds the tree, synchronously. Call once, after setting the observer.
    void mount();
    void setObserver(RenderObserver* observer) { observer_ = observer; }

    Element* rootElement() const { return root_.get(); }
    runtime::Executor& executor() const { return executor_; }

    // Environment values.
    ScenePhase scenePhase() const { return scenePhase_; }
    // Redraws the views that read the phase when it changes.
    void setScenePhase(ScenePhase phase);
    // What links open: the platform's URL opener in the app, a recorder in tests. Without one,
    // opening a URL does nothing.
    void setOpenURLAction(OpenURLAction action) { openURL_ = std::move(action); }
    void openURL(const url::Url& url) const;

    bool hasPendingRedraw() const { return !dirty_.empty(); }
    // Runs a pending redraw now instead of on the next turn (the scheduled turn then finds
    // nothing to do).
    void redrawNow();
    // Redraw passes run so far, the first build included.
    std::uint64_t redrawCount() const { return passes_; }

private:
    friend class Element;
    friend class ViewContext;
    friend void detail::invalidate(const std::weak_ptr<Element>& element);

    void markDirty(Element& element);
    void scheduleRedraw();
    void runPass(std::vector<std::shared_ptr<Element>> roots);

    std::shared_ptr<Element> create(Element* parent, const Node& node);
    void build(Element& element);
    void reconcile(Element& parent, std::vector<std::shared_ptr<Element>>& slots, const Nodes& nodes);
    void unmount(Element& element);
    void startTimeline(Element& element);
    void scheduleTick(Element& element);

    runtime::Executor& executor_;
    Node rootNode_;
    std::shared_ptr<Element> root_;
    RenderObserver* observer_ = nullptr;
    ScenePhase scenePhase_ = ScenePhase::active;
    OpenURLAction openURL_;

    std::vector<std::weak_ptr<Element>> dirty_;
    bool redrawScheduled_ = false;
    std::uint64_t passes_ = 0;
    // Elements built during the running pass, in build order, and the ones new in it.
    std::vector<std::weak_ptr<Element>> builtThisPass_;
    std::vector<std::weak_ptr<Element>> mountedThisPass_;
    std::vector<std::weak_ptr<Element>> scenePhaseReaders_;
    // Redraws scheduled on the executor hold this weakly, so that they do nothing once the root
    // is gone.
    std::shared_ptr<ViewRoot*> self_;
};

}  // namespace vorli::platform::ui
