#pragma once

#include <string>

#include "History/NativeHistoryBindingReceipt.h"

namespace vorli {

// How sign-in learns that an account's history is bound on this device; the only way it
// reaches the history at all.
class NativeHistoryBindingVerifying {
public:
    virtual ~NativeHistoryBindingVerifying() = default;
    virtual NativeHistoryBindingReceipt verify(const std::string& accountId, const std::string& deviceId) = 0;
};

}  // namespace vorli
