/*
 * Builds the card by wrapping the moved-in elements in a vertical stack and chaining modifiers
 * onto it, each applied to the result of the one before.
 */
#include "Views/AssistantCard.h"

namespace vorli {

namespace ui = platform::ui;

namespace {

constexpr double kCardPadding = 18;
constexpr double kCardCornerRadius = 20;

}  // namespace

ui::Node assistantCard(double spacing, ui::Nodes elements, bool fillsWidth) {
    ui::Node stack = ui::VStack(ui::HorizontalAlignment::leading, spacing, std::move(elements));
    // Widened before padding and background are added, so the fill spans the whole card.
    if (fillsWidth) stack = stack.frame({.maxWidth = ui::infinity, .alignment = ui::Alignment::leading()});
    return stack.padding(kCardPadding)
        .background(ui::Node::BackgroundSpec{.color = ui::Color::backgroundStyle(),
                                             .shape = ui::Shape::roundedRectangle,
                                             .cornerRadius = kCardCornerRadius});
}

}  // namespace vorli
