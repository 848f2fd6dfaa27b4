#pragma once

#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/Element.h"

// What an assistive client reads of an element tree, worked out once for every backend: which
// elements it lists, and each one's label, value, identifier and traits. The headless harness
// lists them directly; the GTK renderer hands them to the platform's accessibility tree.
namespace vorli::platform::ui {

struct AccessibleElement {
    std::string label;
    std::optional<std::string> value;
    std::optional<std::string> identifier;
    bool updatesFrequently = false;
    NodeKind kind = NodeKind::empty;
    Element* element = nullptr;
};

// Kinds that are one accessibility element by themselves.
bool isAccessibleLeaf(NodeKind kind);
// Kinds the user operates (press, toggle, type into).
bool isControl(NodeKind kind);

// The label a client reads: the explicit one; for a combined element, the labels of what it is
// made of joined by ", "; else what the element shows (a text's string, a title, a field's
// placeholder, a symbol's name).
std::string accessibilityLabel(Element& element);
// The explicit value; else a text field's text and a toggle's state ("1"/"0"). A secure
// field's text is never a value.
std::optional<std::string> accessibilityValue(const Element& element);
AccessibleElement describeAccessible(Element& element);

// Every element a client lists within `root`, in order: hidden subtrees are left out, a combined
// element is listed once for all that is inside it, a section's header and a content-unavailable
// view's title and description are listed as their own elements.
std::vector<AccessibleElement> accessibilityElements(Element& root);

}  // namespace vorli::platform::ui
