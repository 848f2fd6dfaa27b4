#pragma once

#include <memory>
#include <typeindex>
#include <utility>

#include "Platform/UI/Node.h"

typedef struct _GtkWidget GtkWidget;

// Hosting a widget that the view layer does not draw itself (the portal's web view).
namespace vorli::platform::ui {

// A widget made by a native host. The GTK renderer places gtkWidget() where the host element
// stands (taking a reference of its own; the native widget keeps holding its own for as long
// as it lives); a widget without one (a fake in tests) takes its place without showing anything.
class NativeWidget {
public:
    virtual ~NativeWidget() = default;
    virtual GtkWidget* gtkWidget() const { return nullptr; }
};

template <typename Coordinator>
struct NativeHostContext {
    Coordinator& coordinator;
};

// The host of one native widget, built from a view value V that provides
//
//     using Coordinator = ...;                 // any class
//     using Widget = ...;                      // derived from NativeWidget
//     std::shared_ptr<Coordinator> makeCoordinator() const;
//     std::shared_ptr<Widget> makeWidget(NativeHostContext<Coordinator>& context) const;
//     void updateWidget(Widget& widget, NativeHostContext<Coordinator>& context) const;
//     static void dismantleWidget(Widget& widget, Coordinator& coordinator);
//
// When the host element comes on screen the layer calls makeCoordinator() and then
// makeWidget(); on every later redraw that keeps the element's identity, updateWidget() with the
// new view value (coordinator and widget stay the same); when the identity goes,
// dismantleWidget(), after which the layer drops its hold on widget and coordinator. Give the
// host an explicit id (`.id(...)`) to tie the widget to a value: a new id makes a new one.
template <typename V>
class NativeHostAdapter final : public NativeHostBase {
public:
    using Coordinator = typename V::Coordinator;
    using Widget = typename V::Widget;
    static_assert(std::is_base_of_v<NativeWidget, Widget>, "a native host's Widget derives from NativeWidget");

    explicit NativeHostAdapter(V view) : view_(std::move(view)) {}

    std::type_index type() const override { return std::type_index(typeid(V)); }
    std::shared_ptr<void> makeCoordinator() const override {
        return std::static_pointer_cast<void>(view_.makeCoordinator());
    }
    std::shared_ptr<NativeWidget> makeWidget(const std::shared_ptr<void>& coordinator) const override {
        NativeHostContext<Coordinator> context{*static_cast<Coordinator*>(coordinator.get())};
        return std::static_pointer_cast<NativeWidget>(view_.makeWidget(context));
    }
    void updateWidget(NativeWidget& widget, const std::shared_ptr<void>& coordinator) const override {
        NativeHostContext<Coordinator> context{*static_cast<Coordinator*>(coordinator.get())};
        view_.updateWidget(static_cast<Widget&>(widget), context);
    }
    void dismantleWidget(NativeWidget& widget, const std::shared_ptr<void>& coordinator) const override {
        V::dismantleWidget(static_cast<Widget&>(widget), *static_cast<Coordinator*>(coordinator.get()));
    }
    const V& view() const { return view_; }

private:
    V view_;
};

Node makeNativeHostNode(std::shared_ptr<const NativeHostBase> host);

template <typename V>
Node NativeHost(V view) {
    return makeNativeHostNode(std::make_shared<NativeHostAdapter<V>>(std::move(view)));
}

}  // namespace vorli::platform::ui
