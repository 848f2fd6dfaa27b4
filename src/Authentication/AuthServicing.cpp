/*
 * Gives the two Alipay operations a default that refuses the login.
 */
#include "Authentication/AuthServicing.h"

namespace vorli {

AuthServicing::Task<AlipayAuthorization> AuthServicing::startAlipay(std::string, std::string, std::string) {
    throw AuthClientError(AuthClientError::Kind::loginDisabled);
    // Unreachable, yet it makes the body a coroutine: the error surfaces on await, not at the
    // call.
    co_return AlipayAuthorization{};
}

AuthServicing::Task<AuthEnvelope> AuthServicing::completeAlipay(PendingAlipayLogin, std::string) {
    throw AuthClientError(AuthClientError::Kind::loginDisabled);
    co_return AuthEnvelope{};
}

}  // namespace vorli
