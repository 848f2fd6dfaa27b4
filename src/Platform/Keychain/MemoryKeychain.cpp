/*
 * Keeps keychain items in memory under their service and account, and can be told to answer an
 * operation with a given status instead of carrying it out. Each of the four item operations locks
 * the mutex, asks takeInjected(), and touches the items only when that gives nothing. An injected
 * status, even errSecSuccess, therefore leaves the items as they were. The same mutex guards the
 * items, the injected statuses and the call counts.
 */
#include "Platform/Keychain/MemoryKeychain.h"

namespace vorli::platform::keychain {

namespace {

std::pair<std::string, std::string> keyOf(const ItemQuery& item) {
    return {item.service, item.account};
}

}  // namespace

// Does not lock, so the caller must already hold mutex_. The call is counted before anything else,
// so injected answers count too. A one-time status goes before a lasting one: with both set, the
// first call gets the one-time status and the second the lasting one.
std::optional<Status> MemoryKeychain::takeInjected(Operation operation) {
    ++calls_[operation];
    if (auto once = injectedOnce_.find(operation); once != injectedOnce_.end()) {
        // Copied before the erase, which invalidates the iterator.
        Status status = once->second;
        injectedOnce_.erase(once);
        return status;
    }
    if (auto persistent = injected_.find(operation); persistent != injected_.end()) {
        return persistent->second;
    }
    return std::nullopt;
}

Status MemoryKeychain::add(const ItemQuery& item, const Data& value, Accessibility accessibility) {
    std::lock_guard lock(mutex_);
    if (auto injected = takeInjected(Operation::add)) {
        return *injected;
    }
    // try_emplace leaves an existing item untouched and reports false, which becomes
    // errSecDuplicateItem.
    const bool inserted = items_.try_emplace(keyOf(item), StoredItem{value, accessibility}).second;
    return inserted ? errSecSuccess : errSecDuplicateItem;
}

CopyResult MemoryKeychain::copyMatching(const ItemQuery& item) {
    std::lock_guard lock(mutex_);
    if (auto injected = takeInjected(Operation::copyMatching)) {
        return CopyResult{*injected, std::nullopt};
    }
    auto found = items_.find(keyOf(item));
    if (found == items_.end()) {
        return CopyResult{errSecItemNotFound, std::nullopt};
    }
    return CopyResult{errSecSuccess, found->second.value};
}

Status MemoryKeychain::update(const ItemQuery& item, const Data& value) {
    std::lock_guard lock(mutex_);
    if (auto injected = takeInjected(Operation::update)) {
        return *injected;
    }
    auto found = items_.find(keyOf(item));
    if (found == items_.end()) {
        return errSecItemNotFound;
    }
    // Only the data is assigned, so the accessibility given to add() stays.
    found->second.value = value;
    return errSecSuccess;
}

Status MemoryKeychain::remove(const ItemQuery& item) {
    std::lock_guard lock(mutex_);
    if (auto injected = takeInjected(Operation::remove)) {
        return *injected;
    }
    return items_.erase(keyOf(item)) > 0 ? errSecSuccess : errSecItemNotFound;
}

void MemoryKeychain::injectStatus(Operation operation, Status status) {
    std::lock_guard lock(mutex_);
    injected_[operation] = status;
}

void MemoryKeychain::injectStatusOnce(Operation operation, Status status) {
    std::lock_guard lock(mutex_);
    // A second injection before the first is used replaces it; they do not queue.
    injectedOnce_[operation] = status;
}

void MemoryKeychain::clearInjectedStatuses() {
    std::lock_guard lock(mutex_);
    injected_.clear();
    injectedOnce_.clear();
}

// Gives a copy made under the lock. Being an inspection, it neither counts as a call nor uses up
// an injected status.
std::optional<MemoryKeychain::StoredItem> MemoryKeychain::item(const std::string& service,
                                                               const std::string& account) const {
    std::lock_guard lock(mutex_);
    auto found = items_.find({service, account});
    if (found == items_.end()) {
        return std::nullopt;
    }
    return found->second;
}

std::vector<ItemQuery> MemoryKeychain::items() const {
    std::lock_guard lock(mutex_);
    std::vector<ItemQuery> result;
    result.reserve(items_.size());
    for (const auto& [key, stored] : items_) {
        result.push_back(ItemQuery{key.first, key.second});
    }
    return result;
}

int MemoryKeychain::calls(Operation operation) const {
    std::lock_guard lock(mutex_);
    // find() adds no entry, so an operation that was never called reads as 0.
    auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second;
}

}  // namespace vorli::platform::keychain
