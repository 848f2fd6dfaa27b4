#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "History/NativeHistorySelfTest.h"
#include "Platform/Time/Date.h"
#include "Platform/UI/View.h"

namespace vorli {

class AuthenticationStore;

// The sign-in form shown while signed out: which sign-in route the service offers, the
// development SMS sign-in, the payment-service sign-in, the consent toggle with its terms
// sheet, a re-check of the service, and the on-device self-test of the encrypted history.
//
// Everything it shows about signing in is read from the AuthenticationStore in the view
// environment at the moment it is drawn, and every sign-in action is one of the store's
// operations; the form itself keeps only what the user typed, the consent, the sheet flag and
// the self-test's progress and result, as view-local state of its element.
class LoginView {
public:
    LoginView() = default;

    platform::ui::Node body(platform::ui::ViewContext& context) const;

private:
    friend class LoginViewTestAccess;

    template <typename T>
    using State = platform::ui::State<T>;

    // The view-local state, bound to the form's element.
    struct Local {
        State<std::string> phone;
        State<std::string> code;
        State<bool> consent;
        State<bool> showsTerms;
        State<bool> isRunningNativeHistorySelfTest;
        State<std::optional<NativeHistorySelfTestResult>> nativeHistorySelfTestResult;
    };

    static Local local(platform::ui::ViewContext& context);

    static platform::ui::Node introductionSection(const AuthenticationStore& authentication);
    static platform::ui::Node phoneSection(const std::shared_ptr<AuthenticationStore>& authentication, const Local& local);
    static platform::ui::Node codeRequestButton(const std::shared_ptr<AuthenticationStore>& authentication, const Local& local,
                                         platform::time::Date tick);
    static platform::ui::Node consentSection(const std::shared_ptr<AuthenticationStore>& authentication, const Local& local);
    static platform::ui::Node messageSection(const AuthenticationStore& authentication);
    static platform::ui::Node recheckSection(const std::shared_ptr<AuthenticationStore>& authentication);
    static platform::ui::Node selfTestSection(const AuthenticationStore& authentication, const Local& local);
    static platform::ui::Node terms(const AuthenticationStore& authentication, const Local& local);

    static void runNativeHistorySelfTest(const Local& local);

    // The phone number as shown next to the test code.
    static std::string maskedPhone(std::string_view phone);
    // Whole seconds until `retryAt`, rounded up, as seen from `tick`; 0 when it has passed or
    // is absent.
    static std::int64_t remainingWait(const std::optional<platform::time::Date>& retryAt, platform::time::Date tick);
};

}  // namespace vorli
