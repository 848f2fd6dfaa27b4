/*
 * Keeps every SDK call with its callback and plays the SDK's answer back, inside the call or from
 * a separate thread. Both entry points go through record(), which stores the call before any
 * inline answer. Callbacks run with mutex_ released, because it is not recursive and a callback
 * may call the fake again.
 */
#include "Support/FakePaymentService.h"

#include <stdexcept>
#include <utility>

namespace vorli::test {

void FakePaymentService::authorize(const std::string& authInfo, const std::string& callbackScheme,
                                   platform::payment::ResultCallback callback) {
    record(Call{CallKind::authorize, authInfo, callbackScheme, std::nullopt}, std::move(callback));
}

void FakePaymentService::processAuthResult(const platform::url::Url& url, platform::payment::ResultCallback callback) {
    record(Call{CallKind::processAuthResult, {}, {}, url}, std::move(callback));
}

void FakePaymentService::record(Call call, platform::payment::ResultCallback callback) {
    std::optional<ResultDictionary> answer;
    // A flag of its own is needed because an absent dictionary is itself a possible answer:
    // answerInline(std::nullopt) still calls the callback.
    bool answerNow = false;
    {
        std::lock_guard lock(mutex_);
        // The callback is copied here, so the call can be answered inline now and again later
        // through deliver().
        records_.push_back(Record{std::move(call), callback});
        answerNow = answersInline_;
        answer = inlineAnswer_;
    }
    // Outside the lock: the callback may reach back into the fake.
    if (answerNow && callback) callback(std::move(answer));
}

std::vector<FakePaymentService::Call> FakePaymentService::calls() const {
    std::lock_guard lock(mutex_);
    std::vector<Call> calls;
    calls.reserve(records_.size());
    for (const auto& record : records_) calls.push_back(record.call);
    return calls;
}

std::thread::id FakePaymentService::deliver(std::optional<ResultDictionary> result) {
    std::size_t latest = 0;
    {
        std::lock_guard lock(mutex_);
        if (records_.empty()) throw std::out_of_range("the fake payment service has not been called");
        // The lock ends before the other overload takes it again. Records are only ever added, so
        // the index still names the same call, even if a newer one arrives in between.
        latest = records_.size() - 1;
    }
    return deliver(latest, std::move(result));
}

std::thread::id FakePaymentService::deliver(std::size_t callIndex, std::optional<ResultDictionary> result) {
    platform::payment::ResultCallback callback;
    {
        std::lock_guard lock(mutex_);
        if (callIndex >= records_.size()) throw std::out_of_range("no such call of the fake payment service");
        // A copy leaves the stored callback in place for further deliveries and lets it run after
        // the lock is gone.
        callback = records_[callIndex].callback;
    }
    std::thread sdkThread([callback = std::move(callback), result = std::move(result)]() mutable {
        if (callback) callback(std::move(result));
    });
    // The id has to be read before join(), after which the thread object no longer has one.
    const auto id = sdkThread.get_id();
    // The caller blocks until the callback returns, so a callback that waits for the calling
    // thread would never finish.
    sdkThread.join();
    return id;
}

void FakePaymentService::answerInline(std::optional<ResultDictionary> result) {
    std::lock_guard lock(mutex_);
    answersInline_ = true;
    inlineAnswer_ = std::move(result);
}

void FakePaymentService::stopAnsweringInline() {
    std::lock_guard lock(mutex_);
    answersInline_ = false;
    inlineAnswer_.reset();
}

// success("abcdefgh") puts "auth_code=abcdefgh&result_code=200" under "result"; the code is
// inserted as it is, without percent-encoding.
FakePaymentService::ResultDictionary FakePaymentService::success(const std::string& authCode) {
    return {{"resultStatus", "9000"}, {"result", "auth_code=" + authCode + "&result_code=200"}};
}

FakePaymentService::ResultDictionary FakePaymentService::cancelled() {
    return {{"resultStatus", "6001"}};
}

ScopedFakePaymentService::ScopedFakePaymentService() : fake_(std::make_shared<FakePaymentService>()) {
    platform::payment::install(fake_);
}

ScopedFakePaymentService::~ScopedFakePaymentService() {
    platform::payment::install(nullptr);
}

}  // namespace vorli::test
