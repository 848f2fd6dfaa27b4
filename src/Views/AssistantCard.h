#pragma once

#include "Platform/UI/View.h"

namespace vorli {

// The look every card of the assistant screen shares: a stack of its elements aligned to the
// leading edge, padded by 18 on all edges, on the platform's card fill in a rounded rectangle of
// radius 20. `fillsWidth`: the stack first takes the whole width it is offered, its content on
// the leading edge (only the status card does; the others are as wide as what they hold).
platform::ui::Node assistantCard(double spacing, platform::ui::Nodes elements, bool fillsWidth = false);

}  // namespace vorli
