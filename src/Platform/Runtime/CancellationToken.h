#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

// Cancellation as a token handed to the work that may be cancelled: the owner keeps the
// source, the work keeps tokens, and a sleeping task wakes as soon as its token is cancelled.
namespace vorli::platform::runtime {

// Thrown from the co_await of an operation whose token was cancelled.
class CancellationError : public std::runtime_error {
public:
    CancellationError() : std::runtime_error("operation cancelled") {}
};

namespace detail {
struct CancellationState;
}

class CancellationToken {
public:
    // A token that is never cancelled.
    CancellationToken() = default;

    bool isCancellationRequested() const;
    bool canBeCancelled() const { return static_cast<bool>(state_); }
    void throwIfCancellationRequested() const;

private:
    friend class CancellationSource;
    friend class CancellationRegistration;
    explicit CancellationToken(std::shared_ptr<detail::CancellationState> state) : state_(std::move(state)) {}
    std::shared_ptr<detail::CancellationState> state_;
};

class CancellationSource {
public:
    CancellationSource();

    CancellationToken token() const { return CancellationToken(state_); }
    // Marks every token of this source cancelled and runs their registered callbacks, on this
    // thread, in the order they were registered. Later calls do nothing.
    void cancel();
    bool isCancellationRequested() const;

private:
    std::shared_ptr<detail::CancellationState> state_;
};

// Runs a callback once when the token is cancelled: inside the constructor if it already is,
// otherwise on the thread that cancels. Destroying the registration withdraws the callback
// unless cancel() has already begun: then it still runs, perhaps on another thread while the
// registration is destroyed, so it must only touch what it owns or holds weakly.
class CancellationRegistration {
public:
    CancellationRegistration(const CancellationToken& token, std::function<void()> callback);
    ~CancellationRegistration();
    CancellationRegistration(const CancellationRegistration&) = delete;
    CancellationRegistration& operator=(const CancellationRegistration&) = delete;

private:
    std::shared_ptr<detail::CancellationState> state_;
    std::uint64_t id_ = 0;
};

}  // namespace vorli::platform::runtime
