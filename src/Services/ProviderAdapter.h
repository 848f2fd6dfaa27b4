#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "Models/ExecutionEvent.h"
#include "Models/RawValue.h"
#include "Models/TransactionDraft.h"
#include "Platform/Runtime/CancellationToken.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Uuid/Uuid.h"

// How the task engine reaches a provider: the capabilities a provider may grant, the
// authorization an adapter declares, the one error adapters throw, and the adapter contract.
namespace vorli {

enum class ProviderCapability {
    search,
    quote,
    availability,
    affiliateLink,
    createDraftOrder,
    checkout,
    orderStatus,
    cancel,
    refund,
};

template <>
struct RawValueTable<ProviderCapability> {
    static constexpr std::array<std::pair<ProviderCapability, std::string_view>, 9> cases{{
        {ProviderCapability::search, "search"},
        {ProviderCapability::quote, "quote"},
        {ProviderCapability::availability, "availability"},
        {ProviderCapability::affiliateLink, "affiliateLink"},
        {ProviderCapability::createDraftOrder, "createDraftOrder"},
        {ProviderCapability::checkout, "checkout"},
        {ProviderCapability::orderStatus, "orderStatus"},
        {ProviderCapability::cancel, "cancel"},
        {ProviderCapability::refund, "refund"},
    }};
    static constexpr bool listsAllCases = true;
};

struct ProviderAuthorization {
    // Display name of the provider that granted it.
    std::string provider;
    std::unordered_set<ProviderCapability> capabilities;

    // Preparing an order inside the app takes both a draft order and a checkout.
    bool supportsInternalCheckoutPreparation() const;
};

// Every case carries the complete user-facing message; what() and errorDescription() are
// that message, with nothing added.
class ProviderAdapterError : public std::exception {
public:
    enum class Kind { unsupportedCapability, authorizationRequired, providerFailure };

    ProviderAdapterError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    static ProviderAdapterError unsupportedCapability(std::string message) {
        return {Kind::unsupportedCapability, std::move(message)};
    }
    static ProviderAdapterError authorizationRequired(std::string message) {
        return {Kind::authorizationRequired, std::move(message)};
    }
    static ProviderAdapterError providerFailure(std::string message) {
        return {Kind::providerFailure, std::move(message)};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }
    const std::string& errorDescription() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

private:
    Kind kind_;
    std::string message_;
};

// An adapter that may prepare an order draft with a provider under its declared
// authorization. It reports each finished step by awaiting `emit` with it, in timeline order,
// every event carrying `runID`; on failure it throws and returns nothing, and the events
// already reported stay. `emit` may be kept beyond the call and called from any thread.
// Cancelling `cancellation` is how the caller cancels the operation: an adapter that waits
// ends its wait with platform::runtime::CancellationError and passes it on unchanged.
class ProviderAdapter {
public:
    virtual ~ProviderAdapter() = default;
    virtual const ProviderAuthorization& authorization() const = 0;
    virtual platform::runtime::Task<TransactionDraft> prepareDraft(
        platform::uuid::Uuid runID, TransactionDomain domain, std::string request, ExecutionEventEmitter emit,
        platform::runtime::CancellationToken cancellation = {}) const = 0;
};

}  // namespace vorli
