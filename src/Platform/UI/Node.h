#pragma once

#include <any>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/Runtime/CancellationToken.h"
#include "Platform/Runtime/ObservableObject.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Time/Date.h"
#include "Platform/UI/Binding.h"
#include "Platform/UI/Style.h"
#include "Platform/Url/Url.h"

// Nodes: what a view shows, as an immutable tree rebuilt on every redraw. A node says what to
// show; the element that a node mounts (Element.h) keeps identity, state and hooks; a backend
// draws elements. Every modifier returns a new node and leaves the old one untouched, so a
// node may be shared freely between trees and redraws.
namespace vorli::platform::ui {

class ViewContext;
class NativeWidget;

enum class NodeKind {
    empty,  // shows nothing but keeps its place among its siblings
    group,  // its children stand in its parent's place (for-each rows)
    component,
    navigationStack,
    form,
    section,
    vstack,
    hstack,
    zstack,
    scrollView,
    spacer,
    divider,
    text,
    label,
    image,
    textField,
    secureField,
    button,
    link,
    toggle,
    progressView,
    contentUnavailable,
    timeline,
    nativeHost,
};

const char* nodeKindName(NodeKind kind);

struct NodeData;

class Node {
public:
    // The empty node.
    Node() = default;
    explicit Node(std::shared_ptr<const NodeData> data) : data_(std::move(data)) {}

    NodeKind kind() const;
    const NodeData& data() const;
    bool isEmpty() const { return kind() == NodeKind::empty; }
    // True when both are the very same node (not merely equal).
    bool isSame(const Node& other) const { return data_ == other.data_; }

    // Layout, applied in the order written: padding then background puts the padding inside
    // the background; background then padding puts it outside.
    Node padding(double amount = defaultPadding) const { return padding(allEdges, amount); }
    Node padding(Edges edges, double amount = defaultPadding) const;
    struct FrameSpec {
        std::optional<double> width{}, height{};
        std::optional<double> minWidth{}, maxWidth{};
        std::optional<double> minHeight{}, maxHeight{};
        Alignment alignment = Alignment::center();
        friend bool operator==(const FrameSpec&, const FrameSpec&) = default;
    };
    Node frame(FrameSpec frame) const;
    struct BackgroundSpec {
        Color color = Color::backgroundStyle();
        Shape shape = Shape::rectangle;
        double cornerRadius = 0;
        // The background runs on under the window's edges (safe areas).
        bool ignoresSafeArea = false;
        friend bool operator==(const BackgroundSpec&, const BackgroundSpec&) = default;
    };
    Node background(Color color) const { return background(BackgroundSpec{.color = color}); }
    Node background(BackgroundSpec background) const;

    // Presentation.
    Node opacity(double value) const;
    // false: touches pass through this element to whatever lies beneath it.
    Node allowsHitTesting(bool allows) const;
    // Disables this element's controls and every control inside it.
    Node disabled(bool disabled) const;
    // Explicit identity: an element with another id is another element (new state, new hooks).
    Node id(std::string identity) const;

    // Text style, inherited by every text and label inside unless they set their own.
    Node font(TextStyle style) const;
    Node fontWeight(FontWeight weight) const;
    Node bold() const { return fontWeight(FontWeight::bold); }
    Node monospaced() const;
    Node monospacedDigit() const;
    Node foregroundStyle(Color color) const;
    Node tint(Color color) const;
    Node textSelection(bool enabled) const;

    // Controls.
    Node keyboardType(KeyboardType type) const;
    Node textContentType(std::string type) const;
    // A text field that grows along `axis`, showing between `minLines` and `maxLines` lines.
    Node axis(Axis axis) const;
    Node lineLimit(int minLines, int maxLines) const;
    Node textFieldStyle(TextFieldStyle style) const;
    Node buttonStyle(ButtonStyle style) const;
    Node role(ButtonRole role) const;

    // Navigation and presentation.
    Node navigationTitle(std::string title) const;
    // A button in the navigation bar of the enclosing navigation stack or sheet.
    Node toolbarButton(std::string title, std::function<void()> action) const;
    // Presents `content` over the screen while `isPresented` reads true; dismissing it (by the
    // platform's gesture or window close) writes false.
    Node sheet(Binding<bool> isPresented, std::function<Node()> content) const;

    // Accessibility.
    Node accessibilityIdentifier(std::string identifier) const;
    Node accessibilityLabel(std::string label) const;
    Node accessibilityValue(std::string value) const;
    Node accessibilityHidden(bool hidden) const;
    // One accessibility element that combines its children's labels (its own label, if set,
    // replaces them).
    Node accessibilityCombine() const;
    Node accessibilityUpdatesFrequently() const;

    // Hooks. A task starts on the main actor when this element comes on screen; its token is
    // cancelled when the element goes. The function (and what it captures) is kept alive until
    // the task ends.
    Node task(std::function<runtime::Task<void>(runtime::CancellationToken)> start) const;
    // Calls `action(old, new)` after a redraw in which `value` differs from the value of the
    // previous redraw of this element; never for the value present when it first appears.
    template <typename T>
    Node onChange(T value, std::type_identity_t<std::function<void(const T& oldValue, const T& newValue)>> action) const;

    // Injects a store for the views inside, read there by type (ViewContext::environmentObject).
    template <typename T>
    Node environmentObject(std::shared_ptr<T> object) const;

private:
    template <typename F>
    Node with(F&& edit) const;

    std::shared_ptr<const NodeData> data_;
};

using Nodes = std::vector<Node>;

// A composite view: a value whose body (evaluated with its element's context) is its content.
class ComponentBase {
public:
    virtual ~ComponentBase() = default;
    virtual std::type_index type() const = 0;
    virtual const char* typeName() const = 0;
    virtual Node body(ViewContext& context) const = 0;
};

// The type-erased form of a native-widget host (NativeHost.h builds it from a view type).
class NativeHostBase {
public:
    virtual ~NativeHostBase() = default;
    virtual std::type_index type() const = 0;
    virtual std::shared_ptr<void> makeCoordinator() const = 0;
    virtual std::shared_ptr<NativeWidget> makeWidget(const std::shared_ptr<void>& coordinator) const = 0;
    virtual void updateWidget(NativeWidget& widget, const std::shared_ptr<void>& coordinator) const = 0;
    virtual void dismantleWidget(NativeWidget& widget, const std::shared_ptr<void>& coordinator) const = 0;
};

struct PaddingModifier {
    Edges edges = allEdges;
    double amount = defaultPadding;
    friend bool operator==(const PaddingModifier&, const PaddingModifier&) = default;
};
using LayoutModifier = std::variant<PaddingModifier, Node::FrameSpec, Node::BackgroundSpec>;

struct TaskHook {
    std::function<runtime::Task<void>(runtime::CancellationToken)> start;
};

struct ChangeHook {
    std::any value;
    std::function<bool(const std::any&, const std::any&)> equal;
    std::function<void(const std::any& oldValue, const std::any& newValue)> fire;
};

struct EnvironmentObjectEntry {
    std::type_index type;
    std::shared_ptr<void> object;
    runtime::ObservableObject* observable;  // null for a type that is not observable
};

struct SheetSpec {
    Binding<bool> isPresented;
    std::function<Node()> content;
};

struct AccessibilitySpec {
    std::optional<std::string> identifier;
    std::optional<std::string> label;
    std::optional<std::string> value;
    bool hidden = false;
    bool combine = false;
    bool updatesFrequently = false;
    friend bool operator==(const AccessibilitySpec&, const AccessibilitySpec&) = default;
};

struct NodeData {
    NodeKind kind = NodeKind::empty;

    // Content. `text` is what the node shows as written: a text's string, a title, a
    // placeholder. Nothing here is ever read as a format or looked up as a localisation key.
    std::string text;
    std::string systemImage;
    // A section's header; a content-unavailable view's description.
    std::optional<std::string> secondaryText;
    // Container children; a button's or link's label content; a section's rows.
    Nodes children;
    // A content-unavailable view's actions.
    Nodes actions;
    HorizontalAlignment horizontalAlignment = HorizontalAlignment::center;
    VerticalAlignment verticalAlignment = VerticalAlignment::center;
    Alignment alignment = Alignment::center();
    // Null: the platform's default spacing.
    std::optional<double> spacing;
    std::optional<double> minLength;
    Binding<std::string> textBinding;
    Binding<bool> boolBinding;
    std::function<void()> action;
    std::optional<url::Url> url;
    std::shared_ptr<const ComponentBase> component;
    std::shared_ptr<const NativeHostBase> nativeHost;
    double period = 1;
    std::function<Node(time::Date)> timelineContent;

    // Control settings.
    KeyboardType keyboard = KeyboardType::standard;
    std::optional<std::string> textContentType;
    Axis axis = Axis::horizontal;
    std::optional<std::pair<int, int>> lineLimit;
    TextFieldStyle textFieldStyle = TextFieldStyle::automatic;
    ButtonRole role = ButtonRole::none;
    ButtonStyle buttonStyle = ButtonStyle::automatic;

    // Modifiers.
    std::vector<LayoutModifier> layout;
    std::optional<double> opacity;
    bool allowsHitTesting = true;
    bool disabled = false;
    std::optional<std::string> id;
    Font font;
    std::optional<Color> foreground;
    std::optional<Color> tint;
    bool textSelection = false;
    AccessibilitySpec accessibility;
    std::optional<std::string> navigationTitle;
    Nodes toolbar;
    std::optional<SheetSpec> sheet;
    std::vector<TaskHook> tasks;
    std::vector<ChangeHook> changes;
    std::vector<EnvironmentObjectEntry> environmentObjects;
};

template <typename F>
Node Node::with(F&& edit) const {
    auto copy = data_ ? std::make_shared<NodeData>(*data_) : std::make_shared<NodeData>();
    std::forward<F>(edit)(*copy);
    return Node(std::move(copy));
}

template <typename T>
Node Node::onChange(T value, std::type_identity_t<std::function<void(const T&, const T&)>> action) const {
    return with([&](NodeData& data) {
        data.changes.push_back(ChangeHook{
            std::any(std::move(value)),
            [](const std::any& a, const std::any& b) { return std::any_cast<const T&>(a) == std::any_cast<const T&>(b); },
            [action = std::move(action)](const std::any& oldValue, const std::any& newValue) {
                action(std::any_cast<const T&>(oldValue), std::any_cast<const T&>(newValue));
            }});
    });
}

template <typename T>
Node Node::environmentObject(std::shared_ptr<T> object) const {
    return with([&](NodeData& data) {
        runtime::ObservableObject* observable = nullptr;
        if constexpr (std::is_base_of_v<runtime::ObservableObject, T>) observable = object.get();
        data.environmentObjects.push_back(
            EnvironmentObjectEntry{std::type_index(typeid(T)), std::static_pointer_cast<void>(object), observable});
    });
}

// ---- Builders ---------------------------------------------------------------------------

// Shows nothing; keeps its place so that the siblings after it keep their identity.
Node EmptyView();
// Shows `node` when `condition` holds, else the empty node in its place.
inline Node when(bool condition, const std::function<Node()>& node) { return condition ? node() : EmptyView(); }
Node Group(Nodes children);

template <typename View>
class Component final : public ComponentBase {
public:
    explicit Component(View view) : view_(std::move(view)) {}
    std::type_index type() const override { return std::type_index(typeid(View)); }
    const char* typeName() const override { return typeid(View).name(); }
    Node body(ViewContext& context) const override { return view_.body(context); }
    const View& view() const { return view_; }

private:
    View view_;
};

Node makeComponentNode(std::shared_ptr<const ComponentBase> component);

// A composite view value: any type with `Node body(ViewContext&) const`.
template <typename View>
Node view(View value) {
    return makeComponentNode(std::make_shared<Component<View>>(std::move(value)));
}

Node NavigationStack(Node root);
// A form of sections (the platform's grouped form style).
Node Form(Nodes sections);
Node Section(Nodes rows);
Node Section(std::string header, Nodes rows);
// Null spacing: the platform's default.
Node VStack(Nodes children);
Node VStack(HorizontalAlignment alignment, std::optional<double> spacing, Nodes children);
Node HStack(Nodes children);
Node HStack(VerticalAlignment alignment, std::optional<double> spacing, Nodes children);
// Layers, bottom first.
Node ZStack(Nodes layers);
Node ZStack(Alignment alignment, Nodes layers);
Node ScrollView(Node content);
// One row per element, each identified by `id(element)`: a row keeps its element (state,
// hooks, widgets) for as long as its id stays among the rows, wherever it moves.
template <typename Collection, typename Id, typename Row>
Node ForEach(const Collection& elements, Id id, Row row) {
    Nodes rows;
    for (const auto& element : elements) rows.push_back(row(element).id(std::string(id(element))));
    return Group(std::move(rows));
}
Node Spacer(std::optional<double> minLength = std::nullopt);
Node Divider();

Node Text(std::string text);
Node Label(std::string title, std::string systemImage);
Node Image(std::string systemName);
Node TextField(std::string placeholder, Binding<std::string> text);
Node SecureField(std::string placeholder, Binding<std::string> text);
Node Button(std::string title, std::function<void()> action);
Node Button(std::function<void()> action, Nodes label);
// Tapping hands `destination` to the environment's open-URL action.
Node Link(url::Url destination, Nodes label);
Node Toggle(std::string title, Binding<bool> isOn);
// Indeterminate; an empty title shows none.
Node ProgressView(std::string title = {});
Node ContentUnavailableView(std::string title, std::string systemImage, std::optional<std::string> description,
                            Nodes actions = {});
// Redraws only its own content every `period` seconds of the shared clock, starting when it
// comes on screen; `content` gets the date of the current tick.
Node TimelineView(double period, std::function<Node(time::Date)> content);

}  // namespace vorli::platform::ui
