/*
 * Turns an element tree into the flat, ordered list an assistive client reads. The walk starts at
 * a root and recurses through content, toolbar and sheet, and each element that stands for itself
 * becomes one entry with its label and value. Walking and labelling call each other: the label of
 * a combined element, or of a button without a title, comes from a second walk over what is
 * inside. Entries hold plain pointers to elements, so a list must not outlive the tree it came
 * from.
 */
#include "Platform/UI/Accessibility.h"

namespace vorli::platform::ui {

namespace {

// Tests the output rather than the position before adding a separator, so empty parts leave no
// stray one: "A", "", "B" gives "A, B".
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
    std::string out;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

// `asCombined`: list what a combining element is made of, rather than the element itself.
void collect(Element& element, std::vector<AccessibleElement>& out, bool asCombined) {
    const auto& data = element.data();
    // Tested first, so hiding wins over combining and drops the whole subtree, sheet included.
    if (data.accessibility.hidden) return;
    if (data.accessibility.combine && !asCombined) {
        out.push_back(describeAccessible(element));
        return;
    }
    // The walk ends at a leaf; what a button or link contains reaches the client through its
    // label.
    if (isAccessibleLeaf(element.kind())) {
        out.push_back(describeAccessible(element));
        return;
    }
    switch (element.kind()) {
        case NodeKind::section:
            // The header is an extra entry ahead of the rows; the section's children are still
            // walked below.
            if (data.secondaryText) {
                AccessibleElement header;
                header.label = *data.secondaryText;
                header.kind = NodeKind::section;
                header.element = &element;
                out.push_back(header);
            }
            break;
        // Title and description entries point to the same element, so only their kind tells them
        // apart. The actions are kept in a list of their own, apart from the children.
        case NodeKind::contentUnavailable: {
            AccessibleElement title;
            title.label = data.text;
            title.kind = NodeKind::label;
            title.element = &element;
            out.push_back(title);
            if (data.secondaryText) {
                AccessibleElement description;
                description.label = *data.secondaryText;
                description.kind = NodeKind::text;
                description.element = &element;
                out.push_back(description);
            }
            for (const auto& action : element.actionElements()) collect(*action, out, false);
            return;
        }
        default:
            break;
    }
    // The flag is not passed on, so a combined element nested in another counts as one part, with
    // its own label.
    for (const auto& child : element.children()) collect(*child, out, false);
    for (const auto& child : element.toolbarItems()) collect(*child, out, false);
    if (auto* sheet = element.sheetContent()) collect(*sheet, out, false);
}

// A button or link must pass false: starting the walk at the element itself would meet it as a
// leaf, ask for its label again and never end.
std::string joinedLabels(Element& element, bool asCombined) {
    std::vector<AccessibleElement> parts;
    if (asCombined) {
        collect(element, parts, true);
    } else {
        for (const auto& child : element.children()) collect(*child, parts, false);
    }
    std::vector<std::string> labels;
    for (const auto& part : parts) labels.push_back(part.label);
    return join(labels, ", ");
}

}  // namespace

// Adding a kind here also stops the walk from entering its children.
bool isAccessibleLeaf(NodeKind kind) {
    switch (kind) {
        case NodeKind::text:
        case NodeKind::label:
        case NodeKind::image:
        case NodeKind::button:
        case NodeKind::link:
        case NodeKind::toggle:
        case NodeKind::textField:
        case NodeKind::secureField:
        case NodeKind::progressView:
        case NodeKind::nativeHost:
            return true;
        default:
            return false;
    }
}

bool isControl(NodeKind kind) {
    switch (kind) {
        case NodeKind::button:
        case NodeKind::link:
        case NodeKind::toggle:
        case NodeKind::textField:
        case NodeKind::secureField:
            return true;
        default:
            return false;
    }
}

std::string accessibilityLabel(Element& element) {
    const auto& data = element.data();
    if (data.accessibility.label) return *data.accessibility.label;
    // Leaves are excluded because the combined walk would describe the leaf itself and come back
    // here without end.
    if (data.accessibility.combine && !isAccessibleLeaf(element.kind())) return joinedLabels(element, true);
    switch (element.kind()) {
        case NodeKind::text:
        case NodeKind::label:
        case NodeKind::toggle:
        case NodeKind::progressView:
        case NodeKind::contentUnavailable:
        case NodeKind::textField:
        case NodeKind::secureField:
            return data.text;
        case NodeKind::image:
            return data.systemImage;
        case NodeKind::button:
            // An untitled button holding an image "gear" and a text "Open" reads "gear, Open".
            if (!data.text.empty()) return data.text;
            return joinedLabels(element, false);
        case NodeKind::link:
            return joinedLabels(element, false);
        default:
            return joinedLabels(element, false);
    }
}

// Secure fields fall to the default, so what is typed there is not returned. An unbound text field
// gives an empty string, not an absent value, and an unbound toggle gives "0".
std::optional<std::string> accessibilityValue(const Element& element) {
    const auto& data = element.data();
    if (data.accessibility.value) return data.accessibility.value;
    switch (element.kind()) {
        case NodeKind::textField:
            return data.textBinding.get();
        case NodeKind::toggle:
            return data.boolBinding.get() ? "1" : "0";
        default:
            return std::nullopt;
    }
}

AccessibleElement describeAccessible(Element& element) {
    AccessibleElement entry;
    entry.label = accessibilityLabel(element);
    entry.value = accessibilityValue(element);
    entry.identifier = element.data().accessibility.identifier;
    entry.updatesFrequently = element.data().accessibility.updatesFrequently;
    entry.kind = element.kind();
    entry.element = &element;
    return entry;
}

std::vector<AccessibleElement> accessibilityElements(Element& root) {
    std::vector<AccessibleElement> out;
    // Passing false lets a root that combines its content yield a single entry.
    collect(root, out, false);
    return out;
}

}  // namespace vorli::platform::ui
