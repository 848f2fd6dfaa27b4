/*
 * Builds the description of a user interface as a tree of nodes; nothing is drawn, run or called
 * back here. The free functions at the end start a node by filling a fresh NodeData through
 * make(), and the modifiers then go through with(), which hands them the NodeData to edit, and
 * return the resulting Node, so calls can be chained. Callbacks, bindings and child nodes are just
 * stored for whoever reads data() later. Modifiers differ in how they treat an earlier value: some
 * replace it, some append to a list and some combine with it, so the order of a chain can matter.
 */
#include "Platform/UI/Node.h"

namespace vorli::platform::ui {

namespace {

// Stands in for the data of a node that holds none, so data() can return a reference without a
// null check at the caller. The static is built once, on first use, and lives to the end of the
// program, so the reference does not dangle.
const NodeData& emptyData() {
    static const NodeData data;
    return data;
}

// The kind is set before `fill` runs, and `fill` runs before the data is handed to the Node. The
// factories below capture their parameters by reference and move out of them, which holds because
// `fill` is called at most once and before make() returns; storing it for later would leave it
// with dangling references.
Node make(NodeKind kind, const std::function<void(NodeData&)>& fill = {}) {
    auto data = std::make_shared<NodeData>();
    data->kind = kind;
    if (fill) fill(*data);
    return Node(std::move(data));
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a kind added
// without a name; a value outside the listed ones falls through to "unknown". The results are
// string literals, so callers need not free or copy them.
const char* nodeKindName(NodeKind kind) {
    switch (kind) {
        case NodeKind::empty: return "empty";
        case NodeKind::group: return "group";
        case NodeKind::component: return "component";
        case NodeKind::navigationStack: return "navigationStack";
        case NodeKind::form: return "form";
        case NodeKind::section: return "section";
        case NodeKind::vstack: return "vstack";
        case NodeKind::hstack: return "hstack";
        case NodeKind::zstack: return "zstack";
        case NodeKind::scrollView: return "scrollView";
        case NodeKind::spacer: return "spacer";
        case NodeKind::divider: return "divider";
        case NodeKind::text: return "text";
        case NodeKind::label: return "label";
        case NodeKind::image: return "image";
        case NodeKind::textField: return "textField";
        case NodeKind::secureField: return "secureField";
        case NodeKind::button: return "button";
        case NodeKind::link: return "link";
        case NodeKind::toggle: return "toggle";
        case NodeKind::progressView: return "progressView";
        case NodeKind::contentUnavailable: return "contentUnavailable";
        case NodeKind::timeline: return "timeline";
        case NodeKind::nativeHost: return "nativeHost";
    }
    return "unknown";
}

// A node without data counts as kind empty, so callers can switch on the kind without testing for
// null first.
NodeKind Node::kind() const { return data_ ? data_->kind : NodeKind::empty; }
const NodeData& Node::data() const { return data_ ? *data_ : emptyData(); }

// Layout modifiers are appended to one shared list rather than kept in a field each. Padding, then
// background, then padding again leaves three entries in that order, and a second padding does not
// replace the first.
Node Node::padding(Edges edges, double amount) const {
    return with([&](NodeData& d) { d.layout.emplace_back(PaddingModifier{edges, amount}); });
}
Node Node::frame(FrameSpec frame) const {
    return with([&](NodeData& d) { d.layout.emplace_back(frame); });
}
Node Node::background(BackgroundSpec background) const {
    return with([&](NodeData& d) { d.layout.emplace_back(background); });
}
Node Node::opacity(double value) const {
    // Nested opacities multiply, as they would when drawn.
    return with([&](NodeData& d) { d.opacity = d.opacity.value_or(1.0) * value; });
}
// Combined with AND: once a call has passed false, a later true does not turn hit testing back on.
Node Node::allowsHitTesting(bool allows) const {
    return with([&](NodeData& d) { d.allowsHitTesting = d.allowsHitTesting && allows; });
}
// Combined with OR, the mirror of allowsHitTesting(): after disabled(true), a later
// disabled(false) leaves the node disabled.
Node Node::disabled(bool disabled) const {
    return with([&](NodeData& d) { d.disabled = d.disabled || disabled; });
}
// The last id wins. The string is moved out of the parameter inside the edit, so the edit must run
// no more than once; the other modifiers that move their argument rely on the same.
Node Node::id(std::string identity) const {
    return with([&](NodeData& d) { d.id = std::move(identity); });
}
// Changes just the style within the font, so a weight or monospacing set earlier in the chain
// stays.
Node Node::font(TextStyle style) const {
    return with([&](NodeData& d) { d.font.style = style; });
}
Node Node::fontWeight(FontWeight weight) const {
    return with([&](NodeData& d) { d.font.weight = weight; });
}
Node Node::monospaced() const {
    return with([&](NodeData& d) { d.font.monospaced = true; });
}
Node Node::monospacedDigit() const {
    return with([&](NodeData& d) { d.font.monospacedDigits = true; });
}
Node Node::foregroundStyle(Color color) const {
    return with([&](NodeData& d) { d.foreground = color; });
}
Node Node::tint(Color color) const {
    return with([&](NodeData& d) { d.tint = color; });
}
Node Node::textSelection(bool enabled) const {
    return with([&](NodeData& d) { d.textSelection = enabled; });
}
Node Node::keyboardType(KeyboardType type) const {
    return with([&](NodeData& d) { d.keyboard = type; });
}
Node Node::textContentType(std::string type) const {
    return with([&](NodeData& d) { d.textContentType = std::move(type); });
}
Node Node::axis(Axis axis) const {
    return with([&](NodeData& d) { d.axis = axis; });
}
// Both limits travel as one pair, minimum first: lineLimit(2, 5) stores {2, 5}, and a later call
// replaces both.
Node Node::lineLimit(int minLines, int maxLines) const {
    return with([&](NodeData& d) { d.lineLimit = std::make_pair(minLines, maxLines); });
}
Node Node::textFieldStyle(TextFieldStyle style) const {
    return with([&](NodeData& d) { d.textFieldStyle = style; });
}
Node Node::buttonStyle(ButtonStyle style) const {
    return with([&](NodeData& d) { d.buttonStyle = style; });
}
Node Node::role(ButtonRole role) const {
    return with([&](NodeData& d) { d.role = role; });
}
Node Node::navigationTitle(std::string title) const {
    return with([&](NodeData& d) { d.navigationTitle = std::move(title); });
}
// The entry is an ordinary button node made by Button(), and it is kept in `toolbar`, apart from
// the node's children. Repeated calls add buttons in call order.
Node Node::toolbarButton(std::string title, std::function<void()> action) const {
    Node button = Button(std::move(title), std::move(action));
    return with([&](NodeData& d) { d.toolbar.push_back(button); });
}
// A node holds one sheet, so a second call replaces the first. The content is kept as a function
// and is not built here.
Node Node::sheet(Binding<bool> isPresented, std::function<Node()> content) const {
    return with([&](NodeData& d) { d.sheet = SheetSpec{std::move(isPresented), std::move(content)}; });
}
Node Node::accessibilityIdentifier(std::string identifier) const {
    return with([&](NodeData& d) { d.accessibility.identifier = std::move(identifier); });
}
Node Node::accessibilityLabel(std::string label) const {
    return with([&](NodeData& d) { d.accessibility.label = std::move(label); });
}
Node Node::accessibilityValue(std::string value) const {
    return with([&](NodeData& d) { d.accessibility.value = std::move(value); });
}
// Unlike disabled(), this replaces the earlier value, so accessibilityHidden(false) does undo a
// previous true.
Node Node::accessibilityHidden(bool hidden) const {
    return with([&](NodeData& d) { d.accessibility.hidden = hidden; });
}
Node Node::accessibilityCombine() const {
    return with([&](NodeData& d) { d.accessibility.combine = true; });
}
Node Node::accessibilityUpdatesFrequently() const {
    return with([&](NodeData& d) { d.accessibility.updatesFrequently = true; });
}
// Tasks accumulate, so several calls leave several hooks on the node. Only the start function is
// stored; nothing is started here.
Node Node::task(std::function<runtime::Task<void>(runtime::CancellationToken)> start) const {
    return with([&](NodeData& d) { d.tasks.push_back(TaskHook{std::move(start)}); });
}

Node EmptyView() { return Node(); }
Node Group(Nodes children) {
    return make(NodeKind::group, [&](NodeData& d) { d.children = std::move(children); });
}
Node makeComponentNode(std::shared_ptr<const ComponentBase> component) {
    return make(NodeKind::component, [&](NodeData& d) { d.component = std::move(component); });
}
Node NavigationStack(Node root) {
    return make(NodeKind::navigationStack, [&](NodeData& d) { d.children = {std::move(root)}; });
}
Node Form(Nodes sections) {
    return make(NodeKind::form, [&](NodeData& d) { d.children = std::move(sections); });
}
Node Section(Nodes rows) {
    return make(NodeKind::section, [&](NodeData& d) { d.children = std::move(rows); });
}
// The header goes into `secondaryText`, which the overload without a header leaves unset. An empty
// header string still counts as set, so the two are not the same to a reader that tests for
// presence.
Node Section(std::string header, Nodes rows) {
    return make(NodeKind::section, [&](NodeData& d) {
        d.secondaryText = std::move(header);
        d.children = std::move(rows);
    });
}
// Passes no spacing instead of a number, so a reader of the data can tell "not given" from an
// explicit 0. HStack does the same.
Node VStack(Nodes children) { return VStack(HorizontalAlignment::center, std::nullopt, std::move(children)); }
Node VStack(HorizontalAlignment alignment, std::optional<double> spacing, Nodes children) {
    return make(NodeKind::vstack, [&](NodeData& d) {
        d.horizontalAlignment = alignment;
        d.spacing = spacing;
        d.children = std::move(children);
    });
}
Node HStack(Nodes children) { return HStack(VerticalAlignment::center, std::nullopt, std::move(children)); }
Node HStack(VerticalAlignment alignment, std::optional<double> spacing, Nodes children) {
    return make(NodeKind::hstack, [&](NodeData& d) {
        d.verticalAlignment = alignment;
        d.spacing = spacing;
        d.children = std::move(children);
    });
}
Node ZStack(Nodes layers) { return ZStack(Alignment::center(), std::move(layers)); }
Node ZStack(Alignment alignment, Nodes layers) {
    return make(NodeKind::zstack, [&](NodeData& d) {
        d.alignment = alignment;
        d.children = std::move(layers);
    });
}
Node ScrollView(Node content) {
    return make(NodeKind::scrollView, [&](NodeData& d) { d.children = {std::move(content)}; });
}
Node Spacer(std::optional<double> minLength) {
    return make(NodeKind::spacer, [&](NodeData& d) { d.minLength = minLength; });
}
Node Divider() { return make(NodeKind::divider); }
Node Text(std::string text) {
    return make(NodeKind::text, [&](NodeData& d) { d.text = std::move(text); });
}
Node Label(std::string title, std::string systemImage) {
    return make(NodeKind::label, [&](NodeData& d) {
        d.text = std::move(title);
        d.systemImage = std::move(systemImage);
    });
}
Node Image(std::string systemName) {
    return make(NodeKind::image, [&](NodeData& d) { d.systemImage = std::move(systemName); });
}
// `text` holds the placeholder here, not what the user types; the edited value is reached through
// `textBinding`. SecureField uses the fields in the same way.
Node TextField(std::string placeholder, Binding<std::string> text) {
    return make(NodeKind::textField, [&](NodeData& d) {
        d.text = std::move(placeholder);
        d.textBinding = std::move(text);
    });
}
Node SecureField(std::string placeholder, Binding<std::string> text) {
    return make(NodeKind::secureField, [&](NodeData& d) {
        d.text = std::move(placeholder);
        d.textBinding = std::move(text);
    });
}
Node Button(std::string title, std::function<void()> action) {
    return make(NodeKind::button, [&](NodeData& d) {
        d.text = std::move(title);
        d.action = std::move(action);
    });
}
// The label is made of child nodes and `text` is not filled, while the overload with a title fills
// `text` and adds no children. Code that reads a button has to handle both forms.
Node Button(std::function<void()> action, Nodes label) {
    return make(NodeKind::button, [&](NodeData& d) {
        d.action = std::move(action);
        d.children = std::move(label);
    });
}
Node Link(url::Url destination, Nodes label) {
    return make(NodeKind::link, [&](NodeData& d) {
        d.url = std::move(destination);
        d.children = std::move(label);
    });
}
Node Toggle(std::string title, Binding<bool> isOn) {
    return make(NodeKind::toggle, [&](NodeData& d) {
        d.text = std::move(title);
        d.boolBinding = std::move(isOn);
    });
}
Node ProgressView(std::string title) {
    return make(NodeKind::progressView, [&](NodeData& d) { d.text = std::move(title); });
}
// The actions go into their own list, not into `children`, so a walk over the children alone does
// not meet them. A missing description stays unset.
Node ContentUnavailableView(std::string title, std::string systemImage, std::optional<std::string> description,
                            Nodes actions) {
    return make(NodeKind::contentUnavailable, [&](NodeData& d) {
        d.text = std::move(title);
        d.systemImage = std::move(systemImage);
        d.secondaryText = std::move(description);
        d.actions = std::move(actions);
    });
}
// Stores the function that builds the content for a given date, not a finished node, so the
// content can be built anew for each date.
Node TimelineView(double period, std::function<Node(time::Date)> content) {
    return make(NodeKind::timeline, [&](NodeData& d) {
        d.period = period;
        d.timelineContent = std::move(content);
    });
}

}  // namespace vorli::platform::ui
