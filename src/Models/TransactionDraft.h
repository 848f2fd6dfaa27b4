#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Models/RawValue.h"
#include "Platform/Decimal/Decimal.h"
#include "Platform/Time/Date.h"
#include "Platform/Url/Url.h"
#include "Platform/Uuid/Uuid.h"

namespace vorli {

// The kind of everyday transaction a request is about; the raw value is the label shown.
enum class TransactionDomain { ride, flight, train, hotel, shopping, food };

template <>
struct RawValueTable<TransactionDomain> {
    static constexpr std::array<std::pair<TransactionDomain, std::string_view>, 6> cases{{
        {TransactionDomain::ride, "打车"},
        {TransactionDomain::flight, "机票"},
        {TransactionDomain::train, "火车票"},
        {TransactionDomain::hotel, "酒店"},
        {TransactionDomain::shopping, "购物"},
        {TransactionDomain::food, "外卖"},
    }};
    static constexpr bool listsAllCases = true;
};

// An order draft a provider prepared for the user to review; ordering, identity checks and
// payment always stay with the user on the provider's own pages.
class TransactionDraft {
public:
    using Uuid = platform::uuid::Uuid;
    using Date = platform::time::Date;
    using Url = platform::url::Url;
    using Decimal = platform::decimal::Decimal;

    TransactionDraft(Uuid id, Uuid runID, TransactionDomain domain, std::string provider, std::string title,
                     std::string summary, std::optional<Decimal> totalAmount, std::string currency,
                     std::optional<Date> expiresAt, std::optional<Url> checkoutURL, bool requiresIdentity,
                     bool requiresUserConfirmation);

    const Uuid& id() const noexcept { return id_; }
    const Uuid& runID() const noexcept { return runID_; }
    TransactionDomain domain() const noexcept { return domain_; }
    const std::string& provider() const noexcept { return provider_; }
    const std::string& title() const noexcept { return title_; }
    const std::string& summary() const noexcept { return summary_; }
    const std::optional<Decimal>& totalAmount() const noexcept { return totalAmount_; }
    const std::string& currency() const noexcept { return currency_; }
    const std::optional<Date>& expiresAt() const noexcept { return expiresAt_; }
    const std::optional<Url>& checkoutURL() const noexcept { return checkoutURL_; }
    bool requiresIdentity() const noexcept { return requiresIdentity_; }
    bool requiresUserConfirmation() const noexcept { return requiresUserConfirmation_; }

    // The keyed record. The amount is written as its plain decimal text (a JSON string), so
    // that it reads back exactly; the link as its absolute text. Absent optionals write no key.
    nlohmann::json toJSON() const;
    // Throws platform::json::JsonError; no partial draft is ever made.
    static TransactionDraft fromJSON(const nlohmann::json& value);

    friend bool operator==(const TransactionDraft&, const TransactionDraft&) = default;

private:
    Uuid id_;
    Uuid runID_;
    TransactionDomain domain_;
    std::string provider_;
    std::string title_;
    std::string summary_;
    std::optional<Decimal> totalAmount_;
    std::string currency_;
    std::optional<Date> expiresAt_;
    std::optional<Url> checkoutURL_;
    bool requiresIdentity_;
    bool requiresUserConfirmation_;
};

}  // namespace vorli
