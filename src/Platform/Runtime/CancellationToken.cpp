/*
 * Carries a cancel request from a source to its tokens and registrations through one shared state
 * guarded by a mutex. Cancelling sets the flag and takes the whole callback map in one locked
 * step, so a registration either is in the map by then or sees the flag and runs its callback
 * itself.
 */
#include "Platform/Runtime/CancellationToken.h"

#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace vorli::platform::runtime {

namespace detail {

struct CancellationState {
    std::mutex mutex;
    bool cancelled = false;
    // Starts at 1 because a registration keeps id 0 to mean that it has nothing stored to
    // withdraw.
    std::uint64_t nextId = 1;
    std::map<std::uint64_t, std::function<void()>> callbacks;  // by id: registration order
};

}  // namespace detail

bool CancellationToken::isCancellationRequested() const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

void CancellationToken::throwIfCancellationRequested() const {
    if (isCancellationRequested()) throw CancellationError();
}

CancellationSource::CancellationSource() : state_(std::make_shared<detail::CancellationState>()) {}

void CancellationSource::cancel() {
    std::map<std::uint64_t, std::function<void()>> callbacks;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->cancelled) return;
        state_->cancelled = true;
        callbacks.swap(state_->callbacks);
    }
    // Outside the lock, so that a callback may register or withdraw callbacks itself.
    for (auto& [id, callback] : callbacks) callback();
}

bool CancellationSource::isCancellationRequested() const {
    std::lock_guard lock(state_->mutex);
    return state_->cancelled;
}

CancellationRegistration::CancellationRegistration(const CancellationToken& token, std::function<void()> callback)
    : state_(token.state_) {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->cancelled) {
            id_ = state_->nextId++;
            state_->callbacks.emplace(id_, std::move(callback));
            return;
        }
    }
    // Reached only if the token was already cancelled. The lock is released by now, so the
    // callback may query the token, and id_ stays 0.
    callback();
}

CancellationRegistration::~CancellationRegistration() {
    if (!state_ || id_ == 0) return;
    std::function<void()> withdrawn;
    {
        std::lock_guard lock(state_->mutex);
        auto found = state_->callbacks.find(id_);
        // cancel() has already taken the map, so the callback can't be withdrawn, and the
        // destructor doesn't wait for it.
        if (found == state_->callbacks.end()) return;
        withdrawn = std::move(found->second);
        state_->callbacks.erase(found);
    }
    // The callback's captures are released here, outside the lock.
}

}  // namespace vorli::platform::runtime
