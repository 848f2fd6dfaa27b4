#pragma once

#include <functional>
#include <memory>
#include <utility>

namespace vorli::platform::ui {

// Two-way access to a value that lives elsewhere (view-local state, a store's property): a
// control reads it when drawn and writes every edit through it. Reading an empty binding gives
// a default value; writing it does nothing.
template <typename T>
class Binding {
public:
    Binding() = default;
    Binding(std::function<T()> get, std::function<void(T)> set) : get_(std::move(get)), set_(std::move(set)) {}

    // A binding that always reads `value` and ignores writes.
    static Binding constant(T value) {
        return Binding([value] { return value; }, [](T) {});
    }

    T get() const { return get_ ? get_() : T{}; }
    void set(T value) const {
        if (set_) set_(std::move(value));
    }
    explicit operator bool() const { return static_cast<bool>(get_); }

private:
    std::function<T()> get_;
    std::function<void(T)> set_;
};

// A binding to a property of a store the view holds:
// `bindProperty<std::string>(store, &Store::taskText, &Store::setTaskText)`. It keeps the store alive.
template <typename T, typename Store, typename Getter, typename Setter>
Binding<T> bindProperty(std::shared_ptr<Store> store, Getter getter, Setter setter) {
    return Binding<T>([store, getter] { return T(std::invoke(getter, *store)); },
                      [store, setter](T value) { std::invoke(setter, *store, std::move(value)); });
}

}  // namespace vorli::platform::ui
