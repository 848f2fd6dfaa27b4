#pragma once

#include <utility>

#include "Platform/Runtime/ObservableObject.h"

namespace vorli::platform::runtime {

// A property of an observable object. Assigning it first sends willChange to the owner's
// observers, which still read the old value, and then stores the new one. Every assignment
// announces a change, even one that stores an equal value.
template <typename T>
class Published {
public:
    explicit Published(ObservableObject& owner, T initial = T{}) : owner_(owner), value_(std::move(initial)) {}
    Published(const Published&) = delete;

    Published& operator=(T value) {
        owner_.sendWillChange();
        value_ = std::move(value);
        return *this;
    }
    Published& operator=(const Published&) = delete;

    const T& get() const noexcept { return value_; }
    const T& operator*() const noexcept { return value_; }
    const T* operator->() const noexcept { return &value_; }
    operator const T&() const noexcept { return value_; }

private:
    ObservableObject& owner_;
    T value_;
};

}  // namespace vorli::platform::runtime
