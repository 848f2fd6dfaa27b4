#pragma once

#include <gtk/gtk.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Platform/UI/Element.h"
#include "Platform/UI/Gtk/GtkRenderer.h"

// The renderer's own bookkeeping, shared by the renderer and the widgets of each node kind.
namespace vorli::platform::ui::gtk {

enum class ContainerKind { box, listBox, overlay, headerBar };

// A GTK widget that holds the widgets of other elements, in order.
struct GtkRenderer::Container {
    ContainerKind kind;
    GtkWidget* widget;  // part of its owner's widget tree
    std::vector<Record*> placed;
    std::map<Record*, GtkWidget*> rows;

    Container(ContainerKind kind, GtkWidget* widget) : kind(kind), widget(widget) {}
    ~Container();
    void detach(Record* record);
    void append(Record* record);
    void place(const std::vector<Record*>& desired);
};

// The widgets that draw one element.
struct GtkRenderer::Record final : Element::BackendObject {
    explicit Record(Element& element) : element(&element) {}
    ~Record() override;

    Element* element;
    GtkWidget* widget = nullptr;  // the element's own widget; owned reference
    // Wrappers around it, innermost first: one per frame, then the pass-through one when the
    // layout asks for it. Owned references.
    std::vector<GtkWidget*> frames;
    bool aligned = false;
    // Parts: a label's text and icon, a field's editable, a progress view's spinner, the
    // placeholder of a growing field, a navigation stack's title.
    GtkWidget* text = nullptr;
    GtkWidget* icon = nullptr;
    GtkWidget* editable = nullptr;
    GtkTextBuffer* buffer = nullptr;
    GtkWidget* placeholder = nullptr;
    GtkWidget* spinner = nullptr;
    GtkWidget* title = nullptr;
    std::unique_ptr<Container> children;
    std::unique_ptr<Container> header;
    Container* placedIn = nullptr;
    std::map<GtkWidget*, std::set<std::string>> classes;
    bool updating = false;
    GtkWidget* sheetWindow = nullptr;
    GtkWidget* sheetBox = nullptr;
    // The element only shows something and is a focus stop of its own: its outermost wrapper
    // takes the focus and speaks for it.
    bool readingStop = false;
    // Whether the element was last shown disabled (unset before it was first shown).
    std::optional<bool> shownDisabled;

    // What its container holds.
    GtkWidget* outer() const { return frames.empty() ? widget : frames.back(); }
    // What an assistive client reads.
    GtkWidget* accessible() const {
        if (readingStop && !frames.empty()) return frames.back();
        return editable ? editable : widget;
    }

    void setClasses(GtkWidget* target, const std::set<std::string>& desired);
};

// Of an element that draws a widget, else null.
GtkRenderer::Record* recordOf(const Element& element);

}  // namespace vorli::platform::ui::gtk
