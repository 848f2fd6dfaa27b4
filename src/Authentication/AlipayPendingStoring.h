#pragma once

#include <optional>

#include "Authentication/AuthModels.h"

namespace vorli {

// The payment-service authorization that was started and not yet finished. Synchronous,
// called on the main actor; fails like AuthCredentialStoring.
class AlipayPendingStoring {
public:
    virtual ~AlipayPendingStoring() = default;
    // Absent when there is none to use.
    virtual std::optional<PendingAlipayLogin> readAlipayLogin() = 0;
    virtual void saveAlipayLogin(const PendingAlipayLogin& login) = 0;
    virtual void clearAlipayLogin() = 0;
};

}  // namespace vorli
