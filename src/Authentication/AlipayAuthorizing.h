#pragma once

#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <utility>

#include "Platform/Url/Url.h"

namespace vorli {

// What the payment app granted: the authorization code, or the error that ended the attempt
// (usually an AuthClientError).
class AlipayAuthorizationResult {
public:
    static AlipayAuthorizationResult success(std::string authCode) {
        return AlipayAuthorizationResult(std::move(authCode), nullptr);
    }
    static AlipayAuthorizationResult failure(std::exception_ptr error) {
        if (!error) throw std::invalid_argument("an Alipay authorization failure needs an error");
        return AlipayAuthorizationResult({}, std::move(error));
    }
    template <typename Error>
    static AlipayAuthorizationResult failure(Error error) {
        return failure(std::make_exception_ptr(std::move(error)));
    }

    bool succeeded() const noexcept { return !error_; }
    // Empty for a failure.
    const std::string& authCode() const noexcept { return authCode_; }
    // Null for a success.
    const std::exception_ptr& error() const noexcept { return error_; }
    // The code, or the error thrown.
    const std::string& value() const {
        if (error_) std::rethrow_exception(error_);
        return authCode_;
    }

private:
    AlipayAuthorizationResult(std::string authCode, std::exception_ptr error)
        : authCode_(std::move(authCode)), error_(std::move(error)) {}

    std::string authCode_;
    std::exception_ptr error_;
};

using AlipayAuthorizationCompletion = std::function<void(AlipayAuthorizationResult)>;

// The bridge to the payment service's authorization SDK. Both operations are called on the main
// actor and return at once; a completion is always called later, on the main actor, never
// inside the call.
class AlipayAuthorizing {
public:
    virtual ~AlipayAuthorizing() = default;

    // Hands the authorization string issued by the sign-in service to the SDK, unchanged. The
    // completion is called for each result the SDK reports.
    virtual void authorize(std::string authInfo, AlipayAuthorizationCompletion completion) = 0;
    // Hands a URL the payment app returned with to the SDK: true when it was handed over (the
    // result then comes through the completion), false when it was refused (the completion is
    // then never called).
    virtual bool handle(const platform::url::Url& url, AlipayAuthorizationCompletion completion) = 0;
};

}  // namespace vorli
