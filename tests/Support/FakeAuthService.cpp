/*
 * Records sign-in calls and resumes each awaiting task once its answer is known. Every operation
 * goes through perform(), which calls record() and then suspends on the slot it gets back. A slot
 * with a standing answer is filled inside record(); any other joins waiting_ until answer() takes
 * it out. Whichever of the answer and the suspension comes second posts the resumption, so a task
 * is resumed once per call.
 */
#include "Support/FakeAuthService.h"

#include <algorithm>

namespace vorli::test {

FakeAuthService::~FakeAuthService() = default;

std::vector<FakeAuthService::Call> FakeAuthService::callsTo(const std::string& operation) const {
    std::vector<Call> found;
    std::copy_if(calls_.begin(), calls_.end(), std::back_inserter(found),
                 [&](const Call& call) { return call.operation == operation; });
    return found;
}

std::size_t FakeAuthService::waiting(const std::string& operation) const {
    // An empty name matches every slot, which makes the default argument count all the waiting
    // calls.
    return static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(), [&](const auto& slot) {
        return operation.empty() || slot->call.operation == operation;
    }));
}

std::vector<std::string> FakeAuthService::waitingOperations() const {
    std::vector<std::string> names;
    for (const auto& slot : waiting_) names.push_back(slot->call.operation);
    return names;
}

void FakeAuthService::resume(Slot& slot) {
    // Only the coroutine handle is captured, not the slot, so the suspended task must still exist
    // when the executor runs the posted function.
    slot.executor->post([handle = slot.handle] { handle.resume(); });
}

void FakeAuthService::answer(const std::string& operation, const std::function<void(Slot&)>& fill) {
    // The queue keeps the order of the calls, so the first match is the oldest. With refresh,
    // profile and refresh waiting, a reply to "refresh" takes the first and leaves profile,
    // refresh.
    const auto found = std::find_if(waiting_.begin(), waiting_.end(),
                                    [&](const auto& slot) { return slot->call.operation == operation; });
    if (found == waiting_.end()) throw std::logic_error("no call of " + operation + " is waiting");
    // The pointer is copied because erase() invalidates the iterator and drops the queue's share
    // of the slot.
    auto slot = *found;
    waiting_.erase(found);
    fill(*slot);
    slot->answered = true;
    // Without a handle the task has not suspended yet; await_suspend() then finds `answered` set
    // and posts the resumption itself.
    if (slot->handle) resume(*slot);
}

std::shared_ptr<FakeAuthService::Slot> FakeAuthService::record(Call call) {
    calls_.push_back(call);
    auto slot = std::make_shared<Slot>();
    slot->call = std::move(call);
    if (auto responder = responders_.find(slot->call.operation); responder != responders_.end()) {
        try {
            responder->second(*slot);
        } catch (...) {
            // What the responder throws is kept, not passed to the caller here: perform() rethrows
            // it after the resumption, so it surfaces where a failed reply would.
            slot->error = std::current_exception();
        }
        // Set after a failure too, since await_suspend() looks only at this flag; without it the
        // task would stay suspended with no queue entry to answer.
        slot->answered = true;
    } else {
        waiting_.push_back(slot);
    }
    return slot;
}

void FakeAuthService::failAllWaiting() {
    while (!waiting_.empty()) {
        // The front slot is also the oldest of its own operation, so fail() removes exactly that
        // one and the loop shortens the queue by one each time.
        fail(waiting_.front()->call.operation, AuthClientError::rejected("TEST_ENDED", std::nullopt));
    }
}

AuthServicing::Task<AlipayAuthorization> FakeAuthService::startAlipay(std::string deviceId, std::string proof,
                                                                      std::string consentVersion) {
    return perform<AlipayAuthorization>({"startAlipay", {std::move(deviceId), std::move(proof), std::move(consentVersion)}});
}

AuthServicing::Task<AuthEnvelope> FakeAuthService::completeAlipay(PendingAlipayLogin login, std::string authCode) {
    return perform<AuthEnvelope>(
        {"completeAlipay", {login.attemptId, login.proof, login.deviceId, login.consentVersion, std::move(authCode)}});
}

AuthServicing::Task<AuthConfiguration> FakeAuthService::configuration() {
    return perform<AuthConfiguration>({"configuration", {}});
}

AuthServicing::Task<SMSChallenge> FakeAuthService::challenge(std::string phone, std::string deviceId,
                                                             std::string consentVersion) {
    return perform<SMSChallenge>({"challenge", {std::move(phone), std::move(deviceId), std::move(consentVersion)}});
}

AuthServicing::Task<AuthEnvelope> FakeAuthService::verify(std::string challengeId, std::string code,
                                                          std::string deviceId, std::string consentVersion) {
    return perform<AuthEnvelope>(
        {"verify", {std::move(challengeId), std::move(code), std::move(deviceId), std::move(consentVersion)}});
}

AuthServicing::Task<AuthEnvelope> FakeAuthService::refresh(StoredRefreshCredential credential) {
    return perform<AuthEnvelope>({"refresh", {credential.refreshToken, credential.deviceId}});
}

AuthServicing::Task<AuthProfile> FakeAuthService::profile(std::string accessToken, std::string deviceId) {
    return perform<AuthProfile>({"profile", {std::move(accessToken), std::move(deviceId)}});
}

AuthServicing::Task<void> FakeAuthService::bind(std::string accessToken, std::string deviceId) {
    return perform<void>({"bind", {std::move(accessToken), std::move(deviceId)}});
}

AuthServicing::Task<void> FakeAuthService::logout(std::string accessToken, StoredRefreshCredential credential) {
    return perform<void>({"logout", {std::move(accessToken), credential.refreshToken, credential.deviceId}});
}

AuthServicing::Task<AuthPortalSession> FakeAuthService::webSession(std::string accessToken, std::string deviceId) {
    return perform<AuthPortalSession>({"webSession", {std::move(accessToken), std::move(deviceId)}});
}

}  // namespace vorli::test
