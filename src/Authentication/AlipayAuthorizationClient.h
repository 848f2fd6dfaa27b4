#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "Authentication/AlipayAuthorizing.h"
#include "Platform/Payment/Payment.h"
#include "Platform/Url/Url.h"

namespace vorli {

// The bridge to the payment service's authorization SDK (platform::payment::shared()). It
// keeps no state: instances are interchangeable.
//
// The SDK may answer on any thread. Its result is parsed there, and the caller's completion
// then runs in a separate job on the main actor, never inside authorize(), handle() or the
// SDK's own callback.
class AlipayAuthorizationClient final : public AlipayAuthorizing {
public:
    // The scheme the payment app returns to; the app declares it among its URL types.
    static constexpr std::string_view callbackScheme = "vorlialipayauth";

    AlipayAuthorizationClient() = default;

    // When the SDK is unavailable, the completion reports AuthClientError::loginDisabled on
    // the main actor: the payment sign-in cannot proceed here, and the user learns it at once
    // instead of waiting for the authorization to time out.
    void authorize(std::string authInfo, AlipayAuthorizationCompletion completion) override;
    // Refuses (false, the SDK untouched, the completion never called) a URL that does not have
    // the callback scheme and the host "safepay", that has a user or password part, or whose
    // text is 16384 bytes or longer; also refuses every URL while the SDK is unavailable.
    bool handle(const platform::url::Url& url, AlipayAuthorizationCompletion completion) override;

    // The authorization code in an SDK result, or the AuthClientError that the result means:
    // authorizationCancelled when the user cancelled, invalidResponse for anything unusable.
    // Safe to call on any thread; no side effects.
    static AlipayAuthorizationResult parse(const std::optional<platform::payment::ResultDictionary>& result);
};

}  // namespace vorli
