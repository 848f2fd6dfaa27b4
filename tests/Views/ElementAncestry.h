#pragma once

#include <variant>

#include "Platform/UI/View.h"

// Finding the parts of a screen that an element sits in, for the layout tests that look at the
// element tree and at the widgets drawn from it.
namespace vorli::test {

// The card around an element: the nearest element drawn on the card fill.
inline const platform::ui::Element* cardOf(const platform::ui::Element* element) {
    for (const platform::ui::Element* e = element; e; e = e->parent()) {
        for (const auto& modifier : e->data().layout) {
            const auto* background = std::get_if<platform::ui::Node::BackgroundSpec>(&modifier);
            if (background && background->color == platform::ui::Color::backgroundStyle()) return e;
        }
    }
    return nullptr;
}

inline const platform::ui::Element* ancestorOfKind(const platform::ui::Element* element,
                                                   platform::ui::NodeKind kind) {
    for (const platform::ui::Element* e = element; e; e = e->parent()) {
        if (e->kind() == kind) return e;
    }
    return nullptr;
}

}  // namespace vorli::test
