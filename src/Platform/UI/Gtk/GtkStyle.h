#pragma once

#include <string>

#include <gtk/gtk.h>

#include "Platform/UI/Style.h"

// How the view layer's look vocabulary is drawn with GTK 4 and libadwaita: one table each for
// fonts, colours and system symbols, and the one style sheet that carries them.
namespace vorli::platform::ui::gtk {

// The CSS class of a text style: Adwaita's typography classes where one fits, our own where
// Adwaita has no step (subheadline, footnote).
const char* textStyleClass(TextStyle style);
// Null for the regular weight.
const char* fontWeightClass(FontWeight weight);
const char* monospacedClass();
// Null for the automatic style (the field's own look).
const char* textFieldStyleClass(TextFieldStyle style);
const char* monospacedDigitsClass();
// A control that is shown disabled but keeps the focus.
const char* disabledClass();

// A colour as a CSS colour expression over Adwaita's named colours.
std::string colorExpression(Color color);

// The Adwaita icon name of a system symbol; symbols without an entry show "image-missing".
const char* adwaitaIconName(const std::string& systemSymbol);

// CSS classes for what varies per element; each class is defined on first use in the shared
// style sheet, which is installed on the display once.
class StyleSheet {
public:
    static StyleSheet& shared();
    void installOn(GdkDisplay* display);

    std::string foregroundClass(Color color);
    std::string backgroundClass(Color color);
    std::string cornerClass(Shape shape, double radius);
    std::string paddingClass(double top, double bottom, double leading, double trailing);

private:
    StyleSheet();
    std::string define(const std::string& name, const std::string& rule);

    GtkCssProvider* provider_;
    std::string css_;
};

}  // namespace vorli::platform::ui::gtk
