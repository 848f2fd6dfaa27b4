/*
 * Decides whether an authorization permits preparing a checkout: either capability alone is not
 * enough.
 */
#include "Services/ProviderAdapter.h"

namespace vorli {

bool ProviderAuthorization::supportsInternalCheckoutPreparation() const {
    return capabilities.contains(ProviderCapability::createDraftOrder) &&
           capabilities.contains(ProviderCapability::checkout);
}

}  // namespace vorli
