#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

#include "Platform/Runtime/CancellationToken.h"
#include "Platform/Runtime/ObservableObject.h"
#include "Platform/Time/Clock.h"
#include "Platform/UI/NativeHost.h"
#include "Platform/UI/Node.h"

// Elements: the mounted form of nodes. An element keeps what must survive redraws for as long
// as its identity holds: view-local state, hooks, subscriptions, a native widget and the
// backend's object. Identity is the element's place among its siblings, or its explicit id;
// a redraw that finds a node of the same kind (and, for views and native hosts, the same type)
// in the same place updates the element, anything else replaces it.
namespace vorli::platform::ui {

class Element;
class ViewRoot;

namespace detail {

struct StateSlotBase {
    virtual ~StateSlotBase() = default;
    std::weak_ptr<Element> owner;
};

template <typename T>
struct StateSlot final : StateSlotBase {
    explicit StateSlot(T initial) : value(std::move(initial)) {}
    T value;
};

// Schedules a redraw of the element, if it is still mounted.
void invalidate(const std::weak_ptr<Element>& element);

}  // namespace detail

// View-local state: owned by the view's element, kept across redraws, gone with the identity.
// Copies are handles to the same value. Setting it redraws the view on the next main-actor
// turn; a handle kept past the element's life (in a task) still reads and writes its value,
// which then shows nowhere.
template <typename T>
class State {
public:
    const T& get() const { return slot_->value; }
    const T& operator*() const { return slot_->value; }
    const T* operator->() const { return &slot_->value; }
    void set(T value) const {
        slot_->value = std::move(value);
        detail::invalidate(slot_->owner);
    }
    Binding<T> binding() const {
        auto slot = slot_;
        return Binding<T>([slot] { return slot->value; },
                          [slot](T value) {
                              slot->value = std::move(value);
                              detail::invalidate(slot->owner);
                          });
    }

private:
    friend class ViewContext;
    explicit State(std::shared_ptr<detail::StateSlot<T>> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<detail::StateSlot<T>> slot_;
};

class Element : public std::enable_shared_from_this<Element> {
public:
    // What a backend attaches to an element (a GTK widget's record); destroyed when the
    // element goes, children first.
    class BackendObject {
    public:
        virtual ~BackendObject() = default;
    };

    Element(const Element&) = delete;
    Element& operator=(const Element&) = delete;
    ~Element();

    NodeKind kind() const { return node_.kind(); }
    const Node& node() const { return node_; }
    const NodeData& data() const { return node_.data(); }
    Element* parent() const { return parent_; }
    ViewRoot* root() const { return root_; }
    bool isMounted() const { return mounted_; }
    // Unique in the process, never reused.
    std::uint64_t serial() const { return serial_; }
    // Number of times this element was (re)built; 1 after it first came on screen.
    std::uint64_t buildCount() const { return buildCount_; }

    const std::vector<std::shared_ptr<Element>>& children() const { return children_; }
    // The elements of a content-unavailable view's actions.
    const std::vector<std::shared_ptr<Element>>& actionElements() const { return actions_; }
    const std::vector<std::shared_ptr<Element>>& toolbarItems() const { return toolbar_; }
    // The presented sheet's content, or null.
    Element* sheetContent() const { return sheet_.empty() ? nullptr : sheet_.front().get(); }
    // True for the content element of a sheet (its parent is the element that presents it).
    bool isSheetContent() const { return isSheetContent_; }

    // Properties that inherit through the tree (stopping at a sheet's content for the visual
    // ones: a sheet is drawn on its own).
    bool isEnabled() const;
    double effectiveOpacity() const;
    bool allowsHitTesting() const;
    Font effectiveFont() const;
    std::optional<Color> effectiveForeground() const;
    std::optional<Color> effectiveTint() const;
    bool isAccessibilityHidden() const;
    // The nearest ancestor (not this element) that combines its children for accessibility.
    const Element* combiningAncestor() const;

    // Of a timeline: the date of the current tick.
    time::Date timelineDate() const { return timelineDate_; }
    // Of a native host.
    NativeWidget* nativeWidget() const { return nativeWidget_.get(); }
    const std::shared_ptr<void>& nativeCoordinator() const { return nativeCoordinator_; }
    const NativeHostBase* nativeHost() const { return data().nativeHost.get(); }

    // What a user does to a control; backends call these after their own checks (enabled,
    // touchable). A button runs its action, a link hands its URL to the open-URL action.
    void activate();
    void setText(std::string text);
    void setOn(bool on);

    std::unique_ptr<BackendObject>& backend() { return backend_; }
    BackendObject* backendObject() const { return backend_.get(); }

private:
    friend class ViewRoot;
    friend class ViewContext;
    Element(ViewRoot& root, Element* parent, Node node);

    static std::uint64_t nextSerial();

    ViewRoot* root_;
    Element* parent_;
    Node node_;
    std::uint64_t serial_;
    std::uint64_t buildCount_ = 0;
    std::uint64_t builtInPass_ = 0;
    bool mounted_ = true;
    bool isSheetContent_ = false;

    std::vector<std::shared_ptr<Element>> children_;
    std::vector<std::shared_ptr<Element>> actions_;
    std::vector<std::shared_ptr<Element>> toolbar_;
    std::vector<std::shared_ptr<Element>> sheet_;

    // Views.
    std::map<std::string, std::shared_ptr<detail::StateSlotBase>> state_;
    std::map<const runtime::ObservableObject*, runtime::Subscription> subscriptions_;
    bool readsScenePhase_ = false;

    // Hooks.
    std::vector<runtime::CancellationSource> taskSources_;
    bool tasksStarted_ = false;
    std::optional<std::vector<std::any>> changeValues_;

    // Timelines.
    time::Date timelineStart_;
    time::Date timelineDate_;
    std::shared_ptr<time::Clock> timelineClock_;
    std::optional<time::Clock::TimerId> timelineTimer_;

    // Native hosts.
    std::shared_ptr<void> nativeCoordinator_;
    std::shared_ptr<NativeWidget> nativeWidget_;

    std::unique_ptr<BackendObject> backend_;
};

class MissingEnvironmentObject : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// What a view's body reads through: its state, its environment, the stores it observes.
class ViewContext {
public:
    explicit ViewContext(Element& element) : element_(element) {}

    // The view's state named `key`, created with `initial` when the view first comes on screen.
    template <typename T>
    State<T> state(const std::string& key, T initial);

    // The store of type T injected by an ancestor (Node::environmentObject). Reading an
    // observable store subscribes this view: each change redraws it. Throws
    // MissingEnvironmentObject when no ancestor injects one.
    template <typename T>
    std::shared_ptr<T> environmentObject();

    // Redraws this view on every change of `object` (for a store handed in rather than read from
    // the environment).
    void observe(runtime::ObservableObject& object);

    ScenePhase scenePhase();
    void openURL(const url::Url& url) const;

    Element& element() const { return element_; }

private:
    std::shared_ptr<void> findEnvironmentObject(std::type_index type, runtime::ObservableObject** observable) const;

    Element& element_;
};

template <typename T>
State<T> ViewContext::state(const std::string& key, T initial) {
    auto& slot = element_.state_[key];
    if (!slot) {
        auto created = std::make_shared<detail::StateSlot<T>>(std::move(initial));
        created->owner = element_.weak_from_this();
        slot = created;
    }
    auto typed = std::dynamic_pointer_cast<detail::StateSlot<T>>(slot);
    if (!typed) throw std::logic_error("view state \"" + key + "\" read with another type");
    return State<T>(std::move(typed));
}

template <typename T>
std::shared_ptr<T> ViewContext::environmentObject() {
    runtime::ObservableObject* observable = nullptr;
    auto object = findEnvironmentObject(std::type_index(typeid(T)), &observable);
    if (!object) throw MissingEnvironmentObject(std::string("no environment object of type ") + typeid(T).name());
    if (observable) observe(*observable);
    return std::static_pointer_cast<T>(object);
}

}  // namespace vorli::platform::ui
