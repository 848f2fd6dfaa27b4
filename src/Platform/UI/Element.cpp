/*
 * Implements what a mounted element derives from its surroundings. Inherited properties are worked
 * out on each call by climbing the parent pointers, with nothing cached, so they follow the
 * current nodes. User actions go out through the node's action, URL or bindings. Reads made
 * through a view's context register the element for redraws, and state and store changes come back
 * through one function that marks it dirty at its root.
 */
#include "Platform/UI/Element.h"

#include <atomic>

#include "Platform/UI/ViewRoot.h"

namespace vorli::platform::ui {

namespace detail {

// Callbacks and state handles can outlast the element, hence the weak pointer. The mounted test is
// separate because something may still own an element that has left the tree.
void invalidate(const std::weak_ptr<Element>& element) {
    auto strong = element.lock();
    if (strong && strong->isMounted() && strong->root()) strong->root()->markDirty(*strong);
}

}  // namespace detail

// Atomic, so elements created on different threads cannot share a number. The count starts at 1.
std::uint64_t Element::nextSerial() {
    static std::atomic<std::uint64_t> serial{1};
    return serial.fetch_add(1);
}

Element::Element(ViewRoot& root, Element* parent, Node node)
    : root_(&root), parent_(parent), node_(std::move(node)), serial_(nextSerial()) {}

Element::~Element() = default;

// The visual properties below stop at a sheet's content: a sheet is drawn in a layer of its
// own, not inside the element that presents it.
bool Element::isEnabled() const {
    // The element's own flag is read before the sheet test, so a sheet's content can disable
    // itself but does not inherit from its presenter. The other visual properties keep this order.
    for (const Element* e = this; e; e = e->parent_) {
        if (e->data().disabled) return false;
        if (e->isSheetContent_) break;
    }
    return true;
}

// Values multiply along the way up: 0.5 inside 0.5 gives 0.25, and an unset opacity counts as 1.
double Element::effectiveOpacity() const {
    double opacity = 1;
    for (const Element* e = this; e; e = e->parent_) {
        opacity *= e->data().opacity.value_or(1.0);
        if (e->isSheetContent_) break;
    }
    return opacity;
}

bool Element::allowsHitTesting() const {
    for (const Element* e = this; e; e = e->parent_) {
        if (!e->data().allowsHitTesting) return false;
        if (e->isSheetContent_) break;
    }
    return true;
}

// Each field is settled separately: style and weight come from the nearest element that sets them,
// so a text with only a weight still takes its container's style. The monospaced flags add up, so
// a descendant cannot switch off what an ancestor turned on.
Font Element::effectiveFont() const {
    Font font;
    for (const Element* e = this; e; e = e->parent_) {
        const Font& own = e->data().font;
        if (!font.style) font.style = own.style;
        if (!font.weight) font.weight = own.weight;
        font.monospaced = font.monospaced || own.monospaced;
        font.monospacedDigits = font.monospacedDigits || own.monospacedDigits;
        if (e->isSheetContent_) break;
    }
    return font;
}

// The nearest colour wins; no value means that nothing up to the sheet boundary sets one, and the
// caller chooses.
std::optional<Color> Element::effectiveForeground() const {
    for (const Element* e = this; e; e = e->parent_) {
        if (e->data().foreground) return e->data().foreground;
        if (e->isSheetContent_) break;
    }
    return std::nullopt;
}

std::optional<Color> Element::effectiveTint() const {
    for (const Element* e = this; e; e = e->parent_) {
        if (e->data().tint) return e->data().tint;
        if (e->isSheetContent_) break;
    }
    return std::nullopt;
}

bool Element::isAccessibilityHidden() const {
    for (const Element* e = this; e; e = e->parent_) {
        if (e->data().accessibility.hidden) return true;
        if (e->isSheetContent_) break;
    }
    return false;
}

const Element* Element::combiningAncestor() const {
    for (const Element* e = parent_; e; e = e->parent_) {
        if (e->data().accessibility.combine) return e;
        if (e->isSheetContent_) break;
    }
    return nullptr;
}

void Element::activate() {
    switch (kind()) {
        case NodeKind::button:
            // Runs a copy, so the function stays alive even if the action leads to this node being
            // replaced.
            if (auto action = data().action) action();
            break;
        case NodeKind::link:
            if (data().url) root_->openURL(*data().url);
            break;
        case NodeKind::toggle:
            // Flips what the binding reads now, not what was last drawn.
            setOn(!data().boolBinding.get());
            break;
        default:
            break;
    }
}

// Only writes the binding; a redraw comes from whoever owns the value, such as the view whose
// state it is.
void Element::setText(std::string text) { data().textBinding.set(std::move(text)); }

void Element::setOn(bool on) { data().boolBinding.set(on); }

void ViewContext::observe(runtime::ObservableObject& object) {
    // A view's body runs again on each redraw, so an object already subscribed to is skipped.
    if (element_.subscriptions_.count(&object)) return;
    // A strong pointer in the callback would let the observed object keep the element alive.
    std::weak_ptr<Element> weak = element_.weak_from_this();
    element_.subscriptions_.emplace(&object, object.subscribe([weak] { detail::invalidate(weak); }));
}

ScenePhase ViewContext::scenePhase() {
    // The flag keeps repeated builds from adding the element to the root's readers twice.
    if (!element_.readsScenePhase_) {
        element_.readsScenePhase_ = true;
        element_.root_->scenePhaseReaders_.push_back(element_.weak_from_this());
    }
    return element_.root_->scenePhase();
}

void ViewContext::openURL(const url::Url& url) const { element_.root_->openURL(url); }

// Environment objects reach into sheets too: a sheet's content reads the stores of the screen
// that presents it.
std::shared_ptr<void> ViewContext::findEnvironmentObject(std::type_index type,
                                                         runtime::ObservableObject** observable) const {
    // Starts at the view's own element, and the nearest injection wins.
    for (const Element* e = &element_; e; e = e->parent_) {
        const auto& entries = e->data().environmentObjects;
        // Searched from the back, so of two stores of the same type on one element the later entry
        // is found.
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            // The match is on the exact type: a store injected as a derived class is not found by
            // asking for its base.
            if (it->type == type) {
                *observable = it->observable;
                return it->object;
            }
        }
    }
    return nullptr;
}

Node makeNativeHostNode(std::shared_ptr<const NativeHostBase> host) {
    auto data = std::make_shared<NodeData>();
    data->kind = NodeKind::nativeHost;
    data->nativeHost = std::move(host);
    return Node(std::move(data));
}

}  // namespace vorli::platform::ui
