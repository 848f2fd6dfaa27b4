#pragma once

#include <optional>
#include <string>

#include "Authentication/AuthModels.h"

namespace vorli {

// The device identifier and the refresh credential. Synchronous, called on the main actor;
// every operation may fail with AuthClientError (keychainUnavailable) or an error of the JSON
// coding.
class AuthCredentialStoring {
public:
    virtual ~AuthCredentialStoring() = default;
    // Created and stored when none exists, so a call that does not fail always gives one.
    virtual std::string deviceIdentifier() = 0;
    // Absent when there is none to use.
    virtual std::optional<StoredRefreshCredential> readRefreshCredential() = 0;
    virtual void saveRefreshCredential(const StoredRefreshCredential& credential) = 0;
    virtual void clearRefreshCredential() = 0;
};

}  // namespace vorli
