#include "Platform/UI/Gtk/GtkStyle.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <set>
#include <string_view>

namespace vorli::platform::ui::gtk {

namespace {

// Fonts. The platform's text styles, from the large title down to the caption, onto Adwaita's
// typography classes where one has the step's size and weight; the others are ours. Sizes fall
// from step to step (Adwaita's title-2 and title-3 are the same size, so title 3 takes
// title-4); the headline is body-sized and semibold (Adwaita's heading is bold).
struct FontEntry {
    TextStyle style;
    const char* cssClass;
};
constexpr FontEntry kFonts[] = {
    {TextStyle::largeTitle, "title-1"},
    {TextStyle::title2, "title-2"},
    {TextStyle::title3, "title-4"},
    {TextStyle::headline, "vorli-headline"},
    {TextStyle::subheadline, "vorli-subheadline"},
    {TextStyle::body, "body"},
    {TextStyle::footnote, "vorli-footnote"},
    {TextStyle::caption, "caption"},
};

// Colours, onto Adwaita's named colours: the secondary style is Adwaita's dimmed foreground,
// the system background its view colour, the cards its card colour on a grouped background a
// shade darker than the window's (Adwaita's window and card colours are all but the same);
// indigo has no Adwaita colour of its own and takes the palette's purple.
struct ColorEntry {
    Color::Name name;
    const char* id;
    const char* css;
};
constexpr ColorEntry kColors[] = {
    {Color::Name::primary, "primary", "@window_fg_color"},
    {Color::Name::secondary, "secondary", "alpha(@window_fg_color, 0.55)"},
    {Color::Name::white, "white", "#ffffff"},
    {Color::Name::orange, "orange", "@orange_4"},
    {Color::Name::green, "green", "@success_color"},
    {Color::Name::red, "red", "@error_color"},
    {Color::Name::blue, "blue", "@blue_4"},
    {Color::Name::indigo, "indigo", "@purple_3"},
    {Color::Name::systemBackground, "system-background", "@view_bg_color"},
    {Color::Name::systemGroupedBackground, "grouped-background", "shade(@window_bg_color, 0.97)"},
    {Color::Name::backgroundStyle, "card-background", "@card_bg_color"},
};

// System symbols, onto the nearest Adwaita symbolic icons.
struct SymbolEntry {
    std::string_view symbol;
    const char* icon;
};
constexpr SymbolEntry kSymbols[] = {
    // Adwaita's dialog-information is a light bulb; its about icon is the i in a circle.
    {"info.circle", "help-about-symbolic"},
    {"wifi.exclamationmark", "network-wireless-no-route-symbolic"},
    {"lock.shield.fill", "security-high-symbolic"},
    {"checkmark.shield.fill", "security-high-symbolic"},
    {"xmark.shield.fill", "security-low-symbolic"},
    {"exclamationmark.shield", "security-medium-symbolic"},
    {"checkmark.circle.fill", "emblem-ok-symbolic"},
    {"questionmark.circle", "dialog-question-symbolic"},
    {"chart.bar.xaxis", "x-office-spreadsheet-symbolic"},
    {"clock", "preferences-system-time-symbolic"},
    {"person.crop.circle.badge.exclamationmark", "avatar-default-symbolic"},
    {"xmark.octagon.fill", "dialog-error-symbolic"},
    {"forward.end.circle", "media-skip-forward-symbolic"},
    {"doc.text.magnifyingglass", "edit-find-symbolic"},
    {"arrow.up.forward.app", "adw-external-link-symbolic"},
};

// Sizes in points, as Adwaita's own: body 11, caption 9.
constexpr const char* kBaseCss =
    ".vorli-headline { font-size: 11pt; font-weight: 600; }\n"
    ".vorli-subheadline { font-size: 10pt; }\n"
    ".vorli-footnote { font-size: 9.5pt; }\n"
    ".vorli-semibold { font-weight: 600; }\n"
    ".vorli-bold { font-weight: 700; }\n"
    "row.vorli-row { padding: 8px 12px; }\n"
    // Adwaita's look of an insensitive control, for one that keeps the focus.
    ".vorli-disabled { filter: opacity(0.5); }\n"
    // A text or other reading stop, where the keyboard's focus is.
    ".vorli-reading-stop:focus-visible { outline: 2px solid alpha(@accent_color, 0.5); outline-offset: 2px; "
    "border-radius: 6px; }\n"
    ".vorli-rounded-border { border: 1px solid alpha(currentColor, 0.15); border-radius: 6px; "
    "background-color: @view_bg_color; }\n";

const ColorEntry& entryFor(Color::Name name) {
    for (const auto& entry : kColors) {
        if (entry.name == name) return entry;
    }
    return kColors[0];
}

int percent(double value) { return static_cast<int>(std::lround(std::clamp(value, 0.0, 1.0) * 100)); }

std::string number(double value) { return std::to_string(static_cast<long>(std::lround(std::max(value, 0.0)))); }

}  // namespace

const char* textStyleClass(TextStyle style) {
    for (const auto& entry : kFonts) {
        if (entry.style == style) return entry.cssClass;
    }
    return "body";
}

const char* disabledClass() { return "vorli-disabled"; }

const char* fontWeightClass(FontWeight weight) {
    switch (weight) {
        case FontWeight::semibold: return "vorli-semibold";
        case FontWeight::bold: return "vorli-bold";
        case FontWeight::regular: return nullptr;
    }
    return nullptr;
}

const char* textFieldStyleClass(TextFieldStyle style) {
    switch (style) {
        case TextFieldStyle::roundedBorder: return "vorli-rounded-border";
        case TextFieldStyle::automatic: return nullptr;
    }
    return nullptr;
}

const char* monospacedClass() { return "monospace"; }
const char* monospacedDigitsClass() { return "numeric"; }

std::string colorExpression(Color color) {
    std::string base = entryFor(color.name).css;
    if (color.opacity >= 1) return base;
    char alpha[16];
    std::snprintf(alpha, sizeof alpha, "%.2f", std::clamp(color.opacity, 0.0, 1.0));
    return "alpha(" + base + ", " + alpha + ")";
}

const char* adwaitaIconName(const std::string& systemSymbol) {
    for (const auto& entry : kSymbols) {
        if (entry.symbol == systemSymbol) return entry.icon;
    }
    return "image-missing-symbolic";
}

StyleSheet& StyleSheet::shared() {
    static StyleSheet* sheet = new StyleSheet;  // lives as long as the displays it styles
    return *sheet;
}

StyleSheet::StyleSheet() : provider_(gtk_css_provider_new()), css_(kBaseCss) {
    gtk_css_provider_load_from_data(provider_, css_.c_str(), -1);
}

void StyleSheet::installOn(GdkDisplay* display) {
    static std::set<GdkDisplay*> installed;
    if (!display || !installed.insert(display).second) return;
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider_),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

std::string StyleSheet::define(const std::string& name, const std::string& rule) {
    static std::set<std::string> defined;
    if (defined.insert(name).second) {
        css_ += "." + name + " { " + rule + " }\n";
        gtk_css_provider_load_from_data(provider_, css_.c_str(), -1);
    }
    return name;
}

std::string StyleSheet::foregroundClass(Color color) {
    return define("vorli-fg-" + std::string(entryFor(color.name).id) + "-" + std::to_string(percent(color.opacity)),
                  "color: " + colorExpression(color) + ";");
}

std::string StyleSheet::backgroundClass(Color color) {
    return define("vorli-bg-" + std::string(entryFor(color.name).id) + "-" + std::to_string(percent(color.opacity)),
                  "background-color: " + colorExpression(color) + ";");
}

std::string StyleSheet::cornerClass(Shape shape, double radius) {
    switch (shape) {
        case Shape::capsule: return define("vorli-capsule", "border-radius: 9999px;");
        case Shape::roundedRectangle: return define("vorli-radius-" + number(radius), "border-radius: " + number(radius) + "px;");
        case Shape::rectangle: return {};
    }
    return {};
}

std::string StyleSheet::paddingClass(double top, double bottom, double leading, double trailing) {
    const std::string t = number(top), b = number(bottom), l = number(leading), r = number(trailing);
    return define("vorli-pad-" + t + "-" + b + "-" + l + "-" + r,
                  "padding: " + t + "px " + r + "px " + b + "px " + l + "px;");
}

}  // namespace vorli::platform::ui::gtk
