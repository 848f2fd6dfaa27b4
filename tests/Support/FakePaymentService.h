#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Payment/Payment.h"
#include "Platform/Url/Url.h"

namespace vorli::test {

// A payment SDK driven by the test. It records what it is handed and keeps each call's
// callback, so the test decides when, from which thread and with which dictionary the SDK
// answers:
//
//     ScopedFakePaymentService sdk;                 // installed as platform::payment::shared()
//     client.authorize("info", completion);
//     ASSERT_EQ(sdk->calls().size(), 1u);           // authInfo "info", scheme "vorlialipayauth"
//     sdk->deliver(FakePaymentService::success("abcdefgh"));   // from a std::thread of its own
//     mainActor.runUntilIdle();                     // the completion runs here
//
// All members may be called from any thread.
class FakePaymentService : public platform::payment::PaymentService {
public:
    using ResultDictionary = platform::payment::ResultDictionary;

    enum class CallKind { authorize, processAuthResult };
    struct Call {
        CallKind kind;
        // authorize: what it was handed; empty for processAuthResult.
        std::string authInfo;
        std::string callbackScheme;
        // processAuthResult: the URL handed over; absent for authorize.
        std::optional<platform::url::Url> url;
    };

    void authorize(const std::string& authInfo, const std::string& callbackScheme,
                   platform::payment::ResultCallback callback) override;
    void processAuthResult(const platform::url::Url& url, platform::payment::ResultCallback callback) override;

    // Every call so far, oldest first.
    std::vector<Call> calls() const;

    // Answers the call with index `callIndex` (default: the latest) with `result`, which may be
    // absent, by calling its callback on a new std::thread; returns once that thread has ended,
    // with its id. A call may be answered any number of times. Throws std::out_of_range when
    // there is no such call.
    std::thread::id deliver(std::optional<ResultDictionary> result);
    std::thread::id deliver(std::size_t callIndex, std::optional<ResultDictionary> result);

    // From now on, answers every new call at once, inside the call and on the caller's thread,
    // as an SDK may do; stopAnsweringInline() returns to answering only through deliver().
    void answerInline(std::optional<ResultDictionary> result);
    void stopAnsweringInline();

    // The dictionary of a granted authorization: "resultStatus" "9000" and a "result" with
    // the code and result_code 200.
    static ResultDictionary success(const std::string& authCode);
    // The dictionary of an authorization the user cancelled: "resultStatus" "6001".
    static ResultDictionary cancelled();

private:
    struct Record {
        Call call;
        platform::payment::ResultCallback callback;
    };
    void record(Call call, platform::payment::ResultCallback callback);

    mutable std::mutex mutex_;
    std::vector<Record> records_;
    bool answersInline_ = false;
    std::optional<ResultDictionary> inlineAnswer_;
};

// Installs a fresh FakePaymentService as the process's payment service for its own lifetime,
// then restores the unavailable default.
class ScopedFakePaymentService {
public:
    ScopedFakePaymentService();
    ~ScopedFakePaymentService();
    ScopedFakePaymentService(const ScopedFakePaymentService&) = delete;
    ScopedFakePaymentService& operator=(const ScopedFakePaymentService&) = delete;

    FakePaymentService& operator*() const { return *fake_; }
    FakePaymentService* operator->() const { return fake_.get(); }
    const std::shared_ptr<FakePaymentService>& get() const { return fake_; }

private:
    std::shared_ptr<FakePaymentService> fake_;
};

}  // namespace vorli::test
