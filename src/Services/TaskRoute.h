#pragma once

#include <optional>
#include <string>
#include <string_view>

// The route of a typed request, shared by the planner and the official search hand-off so that
// both read a request the same way.
namespace vorli {

struct TaskRoute {
    std::string from;
    std::string to;
};

// The leftmost "(从)A到B" of the request, each side 2 to 12 characters without a full-width
// comma, an ideographic full stop or white space; of A only what follows its first "从" that is
// not A's first character is the departure (all of A when there is none, so that a place whose
// name begins with 从 keeps it). Each side is then cleaned of ticket and hotel words and what
// follows them, of a date and what follows it, and of booking verbs, then trimmed; either side
// may come out empty. Nothing when the request names no route.
std::optional<TaskRoute> matchTaskRoute(std::string_view request);

}  // namespace vorli
