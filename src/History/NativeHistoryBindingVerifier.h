#pragma once

#include <string>

#include "History/NativeHistoryBindingVerifying.h"

namespace vorli {

// Opens the account's whole history, takes its receipt and closes it again before
// returning, so a verification never leaves the database held open. Holds no state; safe
// on any thread.
class NativeHistoryBindingVerifier : public NativeHistoryBindingVerifying {
public:
    NativeHistoryBindingVerifier() = default;

    // The errors of opening the history or of its receipt pass through unchanged.
    NativeHistoryBindingReceipt verify(const std::string& accountId, const std::string& deviceId) override;
};

}  // namespace vorli
