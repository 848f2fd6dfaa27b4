/*
 * Keeps the observers in one map that the object owns and each Subscription refers to weakly by
 * id, so cancelling after the object is gone finds nothing to erase.
 */
#include "Platform/Runtime/ObservableObject.h"

#include <utility>
#include <vector>

namespace vorli::platform::runtime {

Subscription::Subscription(Subscription&& other) noexcept
    : observers_(std::move(other.observers_)), id_(std::exchange(other.id_, 0)) {}

Subscription& Subscription::operator=(Subscription&& other) noexcept {
    if (this != &other) {
        // Must come before the id is overwritten, or the observer held so far would stay
        // registered.
        cancel();
        observers_ = std::move(other.observers_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Subscription::cancel() {
    if (auto observers = observers_.lock()) observers->byId.erase(id_);
    observers_.reset();
    id_ = 0;
}

ObservableObject::ObservableObject() : observers_(std::make_shared<Subscription::Observers>()) {}

Subscription ObservableObject::subscribe(std::function<void()> onWillChange) {
    // Ids count up from 1, so the map's key order is subscription order and the 0 of an empty
    // Subscription matches no observer.
    const auto id = observers_->nextId++;
    observers_->byId.emplace(id, std::make_shared<std::function<void()>>(std::move(onWillChange)));
    return Subscription(observers_, id);
}

void ObservableObject::sendWillChange() {
    // A snapshot: an observer may unsubscribe itself or others, or even destroy this object.
    std::vector<std::shared_ptr<std::function<void()>>> snapshot;
    snapshot.reserve(observers_->byId.size());
    for (const auto& [id, observer] : observers_->byId) snapshot.push_back(observer);
    for (const auto& observer : snapshot) (*observer)();
}

}  // namespace vorli::platform::runtime
