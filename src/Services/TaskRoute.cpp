#include "Services/TaskRoute.h"

#include <stdexcept>

#include "Platform/Text/Text.h"

namespace vorli {

namespace {

using platform::text::Regex;

constexpr std::string_view kRoutePattern = "(?:从)?([^，。\\s]{2,12})到([^，。\\s]{2,12})";
constexpr std::string_view kCleanUpPatterns[] = {
    // A ticket or hotel word and everything after it.
    "(?:的)?(?:机票|火车票|高铁票|动车票|酒店|航班).*$",
    // A date and everything after it.
    "(?:\\d{1,2}月\\d{1,2}日|\\d{4}-\\d{2}-\\d{2}|明天|后天).*$",
    // Booking verbs.
    "打车|叫车|订|预订",
};

// Patterns are compiled for each use: one short request per task run does not pay for a cache.
std::string removingMatches(std::string_view pattern, std::string_view text) {
    try {
        return Regex(pattern).removingMatches(text);
    } catch (const std::invalid_argument&) {
        return std::string(text);
    }
}

// The match may start well before "从" (the word is optional and the side takes any
// characters), so the departure is what follows the side's first "从" that is not its first
// character: 「帮我订明天从北京」 names 北京, not the request's lead-in. The first one only, since
// the place after it may begin with 从 (「我想从从化」 names 从化); and a side that begins with
// "从" begins with the place itself, since the pattern takes the request's own "从" before the
// side (「从从化到广州」 names 从化).
std::string_view departure(std::string_view side) {
    static constexpr std::string_view kFrom = "从";
    const std::size_t from = side.find(kFrom, side.starts_with(kFrom) ? kFrom.size() : 0);
    return from == std::string_view::npos ? side : side.substr(from + kFrom.size());
}

std::string cleanRoute(std::string_view side) {
    std::string cleaned(side);
    for (std::string_view pattern : kCleanUpPatterns) cleaned = removingMatches(pattern, cleaned);
    return platform::text::trimmed(cleaned, platform::text::TrimSet::whitespacesAndNewlines);
}

}  // namespace

std::optional<TaskRoute> matchTaskRoute(std::string_view request) {
    std::optional<Regex::Match> match;
    try {
        match = Regex(kRoutePattern).firstMatch(request);
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    if (!match || match->groups.size() < 3 || !match->groups[1] || !match->groups[2]) return std::nullopt;
    return TaskRoute{cleanRoute(departure(*match->groups[1])), cleanRoute(*match->groups[2])};
}

}  // namespace vorli
