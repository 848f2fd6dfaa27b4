#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

// Observable objects: stores announce each change of a published property before it happens,
// so that an observer can schedule a redraw for the next turn of the main actor and then read
// the new value. Used on the main actor only; nothing here is locked.
namespace vorli::platform::runtime {

// Keeps an observer subscribed for as long as it lives. It may outlive the object it observes.
class Subscription {
public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { cancel(); }

    // Unsubscribes now; later calls do nothing.
    void cancel();

private:
    friend class ObservableObject;
    struct Observers;
    Subscription(std::weak_ptr<Observers> observers, std::uint64_t id) : observers_(std::move(observers)), id_(id) {}

    std::weak_ptr<Observers> observers_;
    std::uint64_t id_ = 0;
};

class ObservableObject {
public:
    ObservableObject();
    virtual ~ObservableObject() = default;
    // An observable's identity is its observers; copies would not carry them.
    ObservableObject(const ObservableObject&) = delete;
    ObservableObject& operator=(const ObservableObject&) = delete;

    // Calls onWillChange before every change of a published property, until the subscription
    // is gone.
    [[nodiscard]] Subscription subscribe(std::function<void()> onWillChange);

    // Tells every observer, in the order they subscribed, that a change is about to happen.
    // Observers that subscribe or unsubscribe meanwhile take effect from the next change.
    void sendWillChange();

private:
    std::shared_ptr<Subscription::Observers> observers_;
};

struct Subscription::Observers {
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::shared_ptr<std::function<void()>>> byId;
};

}  // namespace vorli::platform::runtime
