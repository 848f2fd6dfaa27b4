/*
 * Looks up elements in a mounted view tree, reads what they show and acts on them, without drawing
 * anything. A search walks the tree in pre-order, tests each visited element against a Query and
 * wraps the matches in Found handles. A handle keeps only a weak reference and resolves it again
 * on each call, so an element that has gone reads as absent. Actions check that a user could reach
 * the control before they change it. The harness owns the executor, clock and tree root, and its
 * clock and executor are installed for the whole process, so the order of setup and teardown
 * matters.
 */
#include "Support/ViewHarness.h"

#include <functional>
#include <sstream>

#include "Platform/Runtime/Executor.h"
#include "Platform/UI/Accessibility.h"

namespace vorli::test {

namespace ui = platform::ui;
using ui::Element;
using ui::NodeKind;

namespace {

// Pre-order over what is mounted: children, the actions of a content-unavailable view, toolbar
// items, then a presented sheet.
void forEachElement(Element& element, const std::function<bool(Element&)>& visit) {
    // A false from the visitor skips what lies below this element, not its siblings. A visitor
    // that wants to end the whole walk must therefore keep returning false for the elements that
    // follow.
    if (!visit(element)) return;
    for (const auto& child : element.children()) forEachElement(*child, visit);
    for (const auto& child : element.actionElements()) forEachElement(*child, visit);
    for (const auto& child : element.toolbarItems()) forEachElement(*child, visit);
    if (auto* sheet = element.sheetContent()) forEachElement(*sheet, visit);
}

// The text an element shows of its own.
std::optional<std::string> shownText(const Element& element) {
    // The string a text query compares with and texts() collects. Kinds that use the same data
    // field for something else fall to the default: a field's placeholder, for example, is not
    // reported as shown text.
    const auto& data = element.data();
    switch (element.kind()) {
        case NodeKind::text:
        case NodeKind::label:
        case NodeKind::toggle:
        case NodeKind::contentUnavailable:
            return data.text;
        case NodeKind::button:
        case NodeKind::progressView:
            // A button or progress view without a title gives no value rather than an empty
            // string, so it adds no blank entry to texts(). Text inside such a button is found
            // through its own element.
            if (!data.text.empty()) return data.text;
            return std::nullopt;
        default:
            return std::nullopt;
    }
}

bool isDescendantOf(const Element& element, const Element& ancestor) {
    // The walk starts at the element itself, so an element counts as its own descendant. That lets
    // the root of a sheet pass the sheet test in receivesTouches().
    for (const Element* e = &element; e; e = e->parent()) {
        if (e == &ancestor) return true;
    }
    return false;
}

const Element* tapTarget(const Element& element) {
    // Climbs from the found element to the nearest control, so a text within a button resolves to
    // that button. The sheet check comes after the kind check: a sheet whose root is itself a
    // button still gives that button, but the climb never passes from a sheet into the view
    // presenting it.
    for (const Element* e = &element; e; e = e->parent()) {
        if (e->kind() == NodeKind::button || e->kind() == NodeKind::link || e->kind() == NodeKind::toggle) return e;
        if (e->isSheetContent()) break;
    }
    return nullptr;
}

// Gathers matches in pre-order, the start element included; a null start gives an empty list. The
// callers pass in the wrapping because Found's constructor is private to Found and ViewHarness.
std::vector<Found> findIn(Element* start, const Query& query, const ViewHarness* harness, bool firstOnly,
                          const std::function<Found(Element&)>& wrap) {
    std::vector<Found> found;
    if (!start) return found;
    (void)harness;
    forEachElement(*start, [&](Element& element) {
        // Once there is a match, each element still offered is turned away here, so the list holds
        // at most one entry and it is the first in pre-order.
        if (firstOnly && !found.empty()) return false;
        if (query.matches(element)) found.push_back(wrap(element));
        return true;
    });
    return found;
}

void collectTexts(Element& element, std::vector<std::string>& out) {
    forEachElement(element, [&](Element& e) {
        // Cuts off the whole subtree, including any sheet presented from inside it, not just this
        // element's own text.
        if (e.effectiveOpacity() <= 0) return false;
        if (auto text = shownText(e)) out.push_back(*text);
        // A content-unavailable view shows two strings; the title goes in first and the
        // description follows it.
        if (e.kind() == NodeKind::contentUnavailable && e.data().secondaryText) out.push_back(*e.data().secondaryText);
        return true;
    });
}

// A layer that shows nothing: empty, or only empty groups and views of nothing.
bool showsNothing(const Element& element) {
    switch (element.kind()) {
        case NodeKind::empty:
            return true;
        case NodeKind::group:
        case NodeKind::component:
        case NodeKind::timeline:
            // Containers count as nothing only when every child does, at any depth: a group
            // holding an empty node and a childless group shows nothing, while one text inside
            // makes it a real layer. An empty stack is not among these kinds and so counts as
            // showing something.
            for (const auto& child : element.children()) {
                if (!showsNothing(*child)) return false;
            }
            return true;
        default:
            return false;
    }
}

}  // namespace

bool Query::matches(const Element& element) const {
    const auto& data = element.data();
    if (kind && element.kind() != *kind) return false;
    if (text) {
        auto shown = shownText(element);
        // The description is compared separately because shownText() gives only the title, so a
        // text query finds the view by either of its two strings.
        bool description = element.kind() == NodeKind::contentUnavailable && data.secondaryText == *text;
        if (!(shown && *shown == *text) && !description) return false;
    }
    if (placeholder) {
        // The kind has to be checked first: other elements keep their title in the same data
        // field, and a button titled like the placeholder would match too.
        if (element.kind() != NodeKind::textField && element.kind() != NodeKind::secureField) return false;
        if (data.text != *placeholder) return false;
    }
    if (identifier && data.accessibility.identifier != *identifier) return false;
    if (accessibilityLabel && data.accessibility.label != *accessibilityLabel) return false;
    if (systemImage && data.systemImage != *systemImage) return false;
    // Each field that is set has passed by now. A query with no field set was never rejected
    // above, and this makes it match nothing instead of the first element visited.
    return text || placeholder || identifier || accessibilityLabel || systemImage || kind;
}

std::string Query::describe() const {
    std::ostringstream out;
    out << "{";
    if (kind) out << " kind=" << ui::nodeKindName(*kind);
    if (text) out << " text=\"" << *text << "\"";
    if (placeholder) out << " placeholder=\"" << *placeholder << "\"";
    if (identifier) out << " id=\"" << *identifier << "\"";
    if (accessibilityLabel) out << " accessibilityLabel=\"" << *accessibilityLabel << "\"";
    if (systemImage) out << " symbol=\"" << *systemImage << "\"";
    out << " }";
    return out.str();
}

Query byText(std::string text) { return Query{.text = std::move(text)}; }
Query byPlaceholder(std::string placeholder) { return Query{.placeholder = std::move(placeholder)}; }
Query byId(std::string identifier) { return Query{.identifier = std::move(identifier)}; }
Query byAccessibilityLabel(std::string label) { return Query{.accessibilityLabel = std::move(label)}; }
Query bySymbol(std::string systemImage) { return Query{.systemImage = std::move(systemImage)}; }
Query byKind(NodeKind kind) { return Query{.kind = kind}; }

// ---- Found --------------------------------------------------------------------------------

Element* Found::element() const {
    // The lock lasts only for this call, so the returned pointer does not keep the element alive;
    // fetch it again after a pump or a render. The mounted check covers an element that something
    // else still holds after it left the tree.
    auto strong = element_.lock();
    return strong && strong->isMounted() ? strong.get() : nullptr;
}

bool Found::isPresent() const { return element() != nullptr; }

NodeKind Found::kind() const {
    auto* e = element();
    return e ? e->kind() : NodeKind::empty;
}

std::string Found::describe() const {
    std::string what = "element " + query_;
    if (auto* e = element()) what += std::string(" (") + ui::nodeKindName(e->kind()) + ")";
    else what += " (absent)";
    return what;
}

std::string Found::text() const {
    auto* e = element();
    if (!e) return {};
    // For a field the data text is the placeholder, so the current content has to come from the
    // binding.
    if (e->kind() == NodeKind::textField || e->kind() == NodeKind::secureField) return e->data().textBinding.get();
    return shownText(*e).value_or("");
}

std::string Found::placeholder() const {
    auto* e = element();
    return e && (e->kind() == NodeKind::textField || e->kind() == NodeKind::secureField) ? e->data().text : "";
}

std::optional<std::string> Found::secondaryText() const {
    auto* e = element();
    return e ? e->data().secondaryText : std::nullopt;
}

std::string Found::systemImage() const {
    auto* e = element();
    return e ? e->data().systemImage : "";
}

bool Found::isOn() const {
    auto* e = element();
    return e && e->kind() == NodeKind::toggle && e->data().boolBinding.get();
}

std::optional<platform::url::Url> Found::url() const {
    auto* e = element();
    return e ? e->data().url : std::nullopt;
}

bool Found::isEnabled() const {
    auto* e = element();
    return e && e->isEnabled();
}

double Found::opacity() const {
    auto* e = element();
    return e ? e->effectiveOpacity() : 0;
}

bool Found::isVisible() const { return opacity() > 0; }

bool Found::allowsHitTesting() const {
    auto* e = element();
    return e && e->allowsHitTesting();
}

bool Found::receivesTouches() const {
    auto* e = element();
    if (!e || e->effectiveOpacity() <= 0 || !e->allowsHitTesting()) return false;
    // With a sheet up, only elements inside the topmost one can be touched. If a page presents
    // sheet A and A presents sheet B, a button in A is refused just like one on the page.
    auto* sheet = harness_ ? harness_->topmostSheet() : nullptr;
    return !sheet || isDescendantOf(*e, *sheet);
}

ui::Font Found::font() const {
    auto* e = element();
    return e ? e->effectiveFont() : ui::Font{};
}

std::optional<ui::Color> Found::foreground() const {
    auto* e = element();
    return e ? e->effectiveForeground() : std::nullopt;
}

std::optional<ui::Color> Found::tint() const {
    auto* e = element();
    return e ? e->effectiveTint() : std::nullopt;
}

std::optional<std::string> Found::accessibilityIdentifier() const {
    auto* e = element();
    return e ? e->data().accessibility.identifier : std::nullopt;
}

std::string Found::accessibilityLabel() const {
    auto* e = element();
    return e ? ui::accessibilityLabel(*e) : "";
}

std::optional<std::string> Found::accessibilityValue() const {
    auto* e = element();
    return e ? ui::accessibilityValue(*e) : std::nullopt;
}

bool Found::isAccessibilityHidden() const {
    auto* e = element();
    return e && e->isAccessibilityHidden();
}

bool Found::isAccessibilityElement() const {
    auto* e = element();
    if (!e || e->isAccessibilityHidden() || e->combiningAncestor()) return false;
    // The list of accessible elements is built for a whole tree, so this climbs to the root first
    // and then looks for this very element by identity, not by label.
    Element* top = e;
    while (top->parent()) top = top->parent();
    for (const auto& entry : ui::accessibilityElements(*top)) {
        if (entry.element == e) return true;
    }
    return false;
}

bool Found::combinesChildren() const {
    auto* e = element();
    return e && e->data().accessibility.combine;
}

bool Found::updatesFrequently() const {
    auto* e = element();
    return e && e->data().accessibility.updatesFrequently;
}

testing::AssertionResult Found::tap() const {
    auto* e = element();
    if (!e) return testing::AssertionFailure() << "cannot tap " << describe();
    const Element* target = tapTarget(*e);
    if (!target) return testing::AssertionFailure() << describe() << " is not in a button, link or toggle";
    if (!target->isEnabled()) return testing::AssertionFailure() << describe() << " is disabled";
    // Enablement is judged on the control, but touches on the element that was found: a text with
    // opacity 0 inside a visible button cannot be tapped, though the button itself can.
    if (!receivesTouches()) return testing::AssertionFailure() << describe() << " does not receive touches";
    const_cast<Element*>(target)->activate();
    return testing::AssertionSuccess();
}

testing::AssertionResult Found::type(const std::string& text) const {
    auto* e = element();
    if (!e) return testing::AssertionFailure() << "cannot type into " << describe();
    // Unlike tap(), typing does not climb to an enclosing control; the handle must be the field
    // itself.
    if (e->kind() != NodeKind::textField && e->kind() != NodeKind::secureField) {
        return testing::AssertionFailure() << describe() << " is not a text field";
    }
    if (!e->isEnabled()) return testing::AssertionFailure() << describe() << " is disabled";
    if (!receivesTouches()) return testing::AssertionFailure() << describe() << " does not receive touches";
    e->setText(text);
    return testing::AssertionSuccess();
}

testing::AssertionResult Found::toggle() const {
    auto* e = element();
    // Without this check tap() would climb from a plain text to whatever button or link encloses
    // it and activate that instead.
    if (!e || e->kind() != NodeKind::toggle) return testing::AssertionFailure() << describe() << " is not a toggle";
    return tap();
}

Found Found::find(const Query& query) const {
    // The search includes this element itself. A miss still returns a handle carrying the query's
    // description, so a later failed tap can say what was looked for.
    auto all = findIn(element(), query, harness_, true,
                      [&](Element& e) { return Found(harness_, e.weak_from_this(), query.describe()); });
    return all.empty() ? Found(harness_, {}, query.describe()) : all.front();
}

std::vector<Found> Found::findAll(const Query& query) const {
    return findIn(element(), query, harness_, false,
                  [&](Element& e) { return Found(harness_, e.weak_from_this(), query.describe()); });
}

std::vector<std::string> Found::texts() const {
    std::vector<std::string> out;
    if (auto* e = element()) collectTexts(*e, out);
    return out;
}

Found Found::layerTakingTouches() const {
    auto* e = element();
    if (!e || e->kind() != NodeKind::zstack) return Found(harness_, {}, "layer of " + describe());
    const auto& layers = e->children();
    // Later children of a z-stack lie on top, hence the reverse walk. With the layers list, empty
    // group, and a text with hit testing off, the text and the group are skipped and the list is
    // returned.
    for (auto it = layers.rbegin(); it != layers.rend(); ++it) {
        Element& layer = **it;
        if (showsNothing(layer) || layer.effectiveOpacity() <= 0 || !layer.allowsHitTesting()) continue;
        return Found(harness_, layer.weak_from_this(), "layer taking touches");
    }
    return Found(harness_, {}, "layer taking touches");
}

std::optional<std::string> Found::navigationTitle() const {
    std::optional<std::string> title;
    if (auto* e = element()) {
        forEachElement(*e, [&](Element& element) {
            // The first title in pre-order wins, so an outer one takes precedence over one nested
            // below it. Sheet content is cut off so that a sheet's title is not taken for that of
            // the page beneath.
            if (title || element.isSheetContent()) return false;
            title = element.data().navigationTitle;
            return !title;
        });
    }
    return title;
}

// ---- ViewHarness --------------------------------------------------------------------------

ViewHarness::ViewHarness(double startTime)
    : executor_(std::make_shared<platform::runtime::ManualExecutor>()),
      clock_(std::make_shared<platform::time::ManualClock>(startTime)) {
    // Both are installed before anything can be rendered, so views and their tasks meet the manual
    // executor and clock from the start.
    platform::runtime::installMainActor(executor_);
    platform::time::install(clock_);
}

ViewHarness::~ViewHarness() {
    // The order matters: unmounting cancels the task hooks, the run lets them finish, and only
    // then are the clock and the main actor taken out, since code that is still ending may use
    // either.
    unmount();
    // Cancelled task hooks end on the executor; let them, before it goes.
    executor_->runUntilIdle();
    platform::time::install(nullptr);
    platform::runtime::installMainActor(nullptr);
}

void ViewHarness::render(ui::Node rootNode) {
    // Destroys the old tree before the new one is built; assigning to the pointer alone would
    // construct the new root while the old one was still mounted. Opened URLs are not cleared, so
    // they add up over several renders.
    unmount();
    root_ = std::make_unique<ui::ViewRoot>(std::move(rootNode), *executor_);
    root_->setOpenURLAction([this](const platform::url::Url& url) { opened_.push_back(url); });
    root_->mount();
}

void ViewHarness::unmount() { root_.reset(); }

ui::ViewRoot& ViewHarness::root() {
    // Only access through root(), which includes setScenePhase(), fails loudly before a render;
    // searches and reads report absence or empty results instead.
    if (!root_) throw std::logic_error("nothing rendered");
    return *root_;
}

void ViewHarness::pump() { executor_->runUntilIdle(); }

void ViewHarness::advance(double seconds) {
    // The clock moves in one step and the executor runs once afterwards. A test that needs work to
    // run between ticks must call this per tick: advance(3) is not the same as advance(1) three
    // times.
    clock_->advance(seconds);
    pump();
}

void ViewHarness::redraw() {
    if (root_) root_->redrawNow();
}

void ViewHarness::setScenePhase(ui::ScenePhase phase) { root().setScenePhase(phase); }

Found ViewHarness::find(const Query& query) const {
    auto all = findIn(root_ ? root_->rootElement() : nullptr, query, this, true,
                      [&](Element& e) { return Found(this, e.weak_from_this(), query.describe()); });
    return all.empty() ? Found(this, {}, query.describe()) : all.front();
}

std::vector<Found> ViewHarness::findAll(const Query& query) const {
    return findIn(root_ ? root_->rootElement() : nullptr, query, this, false,
                  [&](Element& e) { return Found(this, e.weak_from_this(), query.describe()); });
}

std::vector<std::string> ViewHarness::texts() const {
    std::vector<std::string> out;
    if (root_ && root_->rootElement()) collectTexts(*root_->rootElement(), out);
    return out;
}

std::vector<AccessibleElement> ViewHarness::accessibilityElements() const {
    if (!root_ || !root_->rootElement()) return {};
    return ui::accessibilityElements(*root_->rootElement());
}

std::optional<std::string> ViewHarness::navigationTitle() const {
    if (!root_ || !root_->rootElement()) return std::nullopt;
    return Found(this, root_->rootElement()->weak_from_this(), "root").navigationTitle();
}

Element* ViewHarness::topmostSheet() const {
    Element* sheet = nullptr;
    if (root_ && root_->rootElement()) {
        forEachElement(*root_->rootElement(), [&](Element& e) {
            // The last assignment wins. An element's sheet is walked after its other children, so
            // if the page presents A and something in A presents B, the result is first A and then
            // B.
            if (e.sheetContent()) sheet = e.sheetContent();
            return true;
        });
    }
    return sheet;
}

Found ViewHarness::sheet() const {
    auto* sheet = topmostSheet();
    return sheet ? Found(this, sheet->weak_from_this(), "sheet") : Found(this, {}, "sheet");
}

testing::AssertionResult ViewHarness::dismissSheet() {
    auto* sheet = topmostSheet();
    // The sheet's parent is the element presenting it, and that element's data holds the binding
    // that controls the presentation.
    if (!sheet || !sheet->parent() || !sheet->parent()->data().sheet) {
        return testing::AssertionFailure() << "no sheet is presented";
    }
    // Only the binding changes here; the sheet's elements leave the tree with the redraw, so pump
    // before expecting the sheet to be gone.
    sheet->parent()->data().sheet->isPresented.set(false);
    return testing::AssertionSuccess();
}

}  // namespace vorli::test
