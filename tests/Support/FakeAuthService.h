#pragma once

#include <coroutine>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "Authentication/AuthServicing.h"
#include "Platform/Runtime/Executor.h"

namespace vorli::test {

// A sign-in service whose replies the test hands out one at a time. Every call is recorded
// with its arguments and then waits until the test replies to it (reply, fail), unless the
// test has given the operation a standing answer (answerAlways). Either way the awaiting
// task resumes through its own executor, as after a real service call, never inside the
// call or the reply. Used on the test's thread only.
//
// Operation names are those of AuthServicing: "startAlipay", "completeAlipay",
// "configuration", "challenge", "verify", "refresh", "profile", "bind", "logout",
// "webSession". Arguments are recorded as texts in the order of the operation's parameters,
// a record's fields spread out (completeAlipay: attemptId, proof, deviceId, consentVersion,
// authCode; refresh: refreshToken, deviceId; logout: accessToken, refreshToken, deviceId).
class FakeAuthService final : public AuthServicing {
public:
    struct Call {
        std::string operation;
        std::vector<std::string> arguments;
    };

    ~FakeAuthService() override;

    const std::vector<Call>& calls() const { return calls_; }
    std::vector<Call> callsTo(const std::string& operation) const;
    std::size_t countOf(const std::string& operation) const { return callsTo(operation).size(); }
    // Calls still waiting for a reply; all of them when the name is empty.
    std::size_t waiting(const std::string& operation = {}) const;
    // Names of the waiting calls, oldest first.
    std::vector<std::string> waitingOperations() const;

    // Replies to the oldest waiting call of the operation; throws std::logic_error when none
    // waits.
    template <typename T>
    void reply(const std::string& operation, T value) {
        auto shared = std::make_shared<T>(std::move(value));
        answer(operation, [shared](Slot& slot) { slot.value = shared; });
    }
    void reply(const std::string& operation) {
        answer(operation, [](Slot&) {});
    }
    template <typename Error>
    void fail(const std::string& operation, Error error) {
        auto failure = std::make_exception_ptr(std::move(error));
        answer(operation, [failure](Slot& slot) { slot.error = failure; });
    }

    // Every later call of the operation is answered at once with what the function returns or
    // throws (the function receives the call). For the operations without a result, the
    // function returns nothing.
    template <typename F>
    void answerAlways(const std::string& operation, F respond) {
        responders_[operation] = [respond = std::move(respond)](Slot& slot) mutable {
            using Result = std::invoke_result_t<F&, const Call&>;
            if constexpr (std::is_void_v<Result>) {
                respond(slot.call);
            } else {
                slot.value = std::make_shared<Result>(respond(slot.call));
            }
        };
    }
    // Later calls of the operation wait for the test again.
    void holdAgain(const std::string& operation) { responders_.erase(operation); }

    // Fails every waiting call (by default with a service refusal), so that nothing is left
    // suspended when a test ends; pump the executor afterwards.
    void failAllWaiting();

    Task<AlipayAuthorization> startAlipay(std::string deviceId, std::string proof, std::string consentVersion) override;
    Task<AuthEnvelope> completeAlipay(PendingAlipayLogin login, std::string authCode) override;
    Task<AuthConfiguration> configuration() override;
    Task<SMSChallenge> challenge(std::string phone, std::string deviceId, std::string consentVersion) override;
    Task<AuthEnvelope> verify(std::string challengeId, std::string code, std::string deviceId,
                              std::string consentVersion) override;
    Task<AuthEnvelope> refresh(StoredRefreshCredential credential) override;
    Task<AuthProfile> profile(std::string accessToken, std::string deviceId) override;
    Task<void> bind(std::string accessToken, std::string deviceId) override;
    Task<void> logout(std::string accessToken, StoredRefreshCredential credential) override;
    Task<AuthPortalSession> webSession(std::string accessToken, std::string deviceId) override;

private:
    struct Slot {
        Call call;
        std::coroutine_handle<> handle;
        platform::runtime::Executor* executor = nullptr;
        std::shared_ptr<void> value;  // a T of the operation's result
        std::exception_ptr error;
        bool answered = false;
    };

    struct SlotAwaiter {
        explicit SlotAwaiter(std::shared_ptr<Slot> awaited) : slot(std::move(awaited)) {}
        std::shared_ptr<Slot> slot;
        bool await_ready() const noexcept { return false; }
        template <typename Promise>
        void await_suspend(std::coroutine_handle<Promise> awaiting) {
            slot->handle = awaiting;
            slot->executor = awaiting.promise().executor();
            if (!slot->executor) throw std::logic_error("the fake service was awaited outside a started task");
            if (slot->answered) resume(*slot);
        }
        void await_resume() const noexcept {}
    };

    static void resume(Slot& slot);
    void answer(const std::string& operation, const std::function<void(Slot&)>& fill);
    std::shared_ptr<Slot> record(Call call);

    template <typename T>
    Task<T> perform(Call call) {
        auto slot = record(std::move(call));
        // A named awaiter: GCC 12 destroys a braced temporary awaiter's members twice.
        SlotAwaiter awaiter(slot);
        co_await awaiter;
        if (slot->error) std::rethrow_exception(slot->error);
        if constexpr (!std::is_void_v<T>) {
            if (!slot->value) throw std::logic_error("no reply value for " + slot->call.operation);
            co_return T(*std::static_pointer_cast<T>(slot->value));
        }
    }

    std::vector<Call> calls_;
    std::deque<std::shared_ptr<Slot>> waiting_;
    std::map<std::string, std::function<void(Slot&)>> responders_;
};

}  // namespace vorli::test
