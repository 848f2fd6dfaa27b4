#pragma once

#include <cstdint>
#include <limits>
#include <optional>

// The look vocabulary that screens speak: semantic fonts, colours, alignments and shapes.
// Backends decide what each means on screen (the GTK renderer maps them in one table each).
namespace vorli::platform::ui {

// Where a frame bound is "as wide/high as offered".
inline constexpr double infinity = std::numeric_limits<double>::infinity();

enum class TextStyle { largeTitle, title2, title3, headline, subheadline, body, footnote, caption };
enum class FontWeight { regular, semibold, bold };

// A font as screens ask for it: a text style, optionally with a weight and a monospaced design.
// Unset parts are inherited from the nearest ancestor that sets them.
struct Font {
    std::optional<TextStyle> style;
    std::optional<FontWeight> weight;
    bool monospaced = false;
    bool monospacedDigits = false;

    friend bool operator==(const Font&, const Font&) = default;
};

// Semantic colours; `opacity` scales the colour's own alpha.
struct Color {
    enum class Name {
        primary,
        secondary,
        white,
        orange,
        green,
        red,
        blue,
        indigo,
        systemBackground,
        systemGroupedBackground,
        // The platform's default fill for grouped content (cards).
        backgroundStyle,
    };

    Name name = Name::primary;
    double opacity = 1.0;

    constexpr Color withOpacity(double value) const { return Color{name, value}; }

    static constexpr Color primary() { return {Name::primary}; }
    static constexpr Color secondary() { return {Name::secondary}; }
    static constexpr Color white() { return {Name::white}; }
    static constexpr Color orange() { return {Name::orange}; }
    static constexpr Color green() { return {Name::green}; }
    static constexpr Color red() { return {Name::red}; }
    static constexpr Color blue() { return {Name::blue}; }
    static constexpr Color indigo() { return {Name::indigo}; }
    static constexpr Color systemBackground() { return {Name::systemBackground}; }
    static constexpr Color systemGroupedBackground() { return {Name::systemGroupedBackground}; }
    static constexpr Color backgroundStyle() { return {Name::backgroundStyle}; }

    friend bool operator==(const Color&, const Color&) = default;
};

enum class HorizontalAlignment { leading, center, trailing };
enum class VerticalAlignment { top, center, bottom, firstTextBaseline };

// Two-dimensional alignment of frames and z-stacks.
struct Alignment {
    HorizontalAlignment horizontal = HorizontalAlignment::center;
    VerticalAlignment vertical = VerticalAlignment::center;

    static constexpr Alignment center() { return {}; }
    static constexpr Alignment leading() { return {HorizontalAlignment::leading, VerticalAlignment::center}; }
    static constexpr Alignment top() { return {HorizontalAlignment::center, VerticalAlignment::top}; }

    friend bool operator==(const Alignment&, const Alignment&) = default;
};

// Edge sets for padding.
enum Edge : std::uint8_t {
    top = 1,
    bottom = 2,
    leading = 4,
    trailing = 8,
};
using Edges = std::uint8_t;
inline constexpr Edges horizontalEdges = Edge::leading | Edge::trailing;
inline constexpr Edges verticalEdges = Edge::top | Edge::bottom;
inline constexpr Edges allEdges = horizontalEdges | verticalEdges;

// The platform's default padding, used when a padding names no amount.
inline constexpr double defaultPadding = 16;

enum class Shape { rectangle, roundedRectangle, capsule };

enum class KeyboardType { standard, phonePad, numberPad };
enum class ButtonRole { none, cancel };
enum class ButtonStyle { automatic, borderedProminent };
enum class TextFieldStyle { automatic, roundedBorder };
enum class Axis { horizontal, vertical };

enum class ScenePhase { active, inactive, background };

}  // namespace vorli::platform::ui
