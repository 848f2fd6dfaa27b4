#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "Authentication/AlipayAuthorizing.h"
#include "Platform/Url/Url.h"

namespace vorli::test {

// The payment SDK bridge as the sign-in store sees it: it records what it was handed and
// calls a completion only when the test says so, on the test's thread, never inside
// authorize() or handle(). handle() takes URLs until told to refuse them.
class FakeAlipayAuthorizer final : public AlipayAuthorizing {
public:
    struct Authorization {
        std::string authInfo;
        AlipayAuthorizationCompletion completion;
    };
    struct HandledURL {
        std::string url;
        bool taken = false;
        AlipayAuthorizationCompletion completion;
    };

    void authorize(std::string authInfo, AlipayAuthorizationCompletion completion) override;
    bool handle(const platform::url::Url& url, AlipayAuthorizationCompletion completion) override;

    const std::vector<Authorization>& authorizations() const { return authorizations_; }
    const std::vector<HandledURL>& handledURLs() const { return handled_; }
    void refuseURLs(bool refuse) { refuseURLs_ = refuse; }

    // Calls the completion of the index-th authorization (or of the last one), as the SDK
    // does when the payment app answers; it may be called again, as a duplicate result.
    void completeAuthorization(AlipayAuthorizationResult result, std::size_t index = npos);
    // The same for the completion handed over with a taken URL.
    void completeURL(AlipayAuthorizationResult result, std::size_t index = npos);

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

private:
    std::vector<Authorization> authorizations_;
    std::vector<HandledURL> handled_;
    bool refuseURLs_ = false;
};

}  // namespace vorli::test
