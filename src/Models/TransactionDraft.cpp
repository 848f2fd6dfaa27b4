/*
 * Turns an order draft into a keyed JSON record and back. The two directions must agree on every
 * key name and on the form of each value, so a change to one of them needs the same change in the
 * other. Amount, expiry and checkout link are optional; the other nine fields are always written
 * and must be present on reading. Reading gathers the fields into locals and calls the constructor
 * last.
 */
#include "Models/TransactionDraft.h"

#include <utility>

#include "Models/ModelCoding.h"
#include "Platform/Json/Json.h"

namespace vorli {

using nlohmann::json;

TransactionDraft::TransactionDraft(Uuid id, Uuid runID, TransactionDomain domain, std::string provider,
                                   std::string title, std::string summary, std::optional<Decimal> totalAmount,
                                   std::string currency, std::optional<Date> expiresAt, std::optional<Url> checkoutURL,
                                   bool requiresIdentity, bool requiresUserConfirmation)
    : id_(id),
      runID_(runID),
      domain_(domain),
      provider_(std::move(provider)),
      title_(std::move(title)),
      summary_(std::move(summary)),
      totalAmount_(std::move(totalAmount)),
      currency_(std::move(currency)),
      expiresAt_(expiresAt),
      checkoutURL_(std::move(checkoutURL)),
      requiresIdentity_(requiresIdentity),
      requiresUserConfirmation_(requiresUserConfirmation) {}

json TransactionDraft::toJSON() const {
    json record = json::object();
    record["id"] = coding::encodeUuid(id_);
    record["runID"] = coding::encodeUuid(runID_);
    // The domain is stored as its display label, so flight is written as "机票". Changing a label in
    // the table makes records that hold the old one fail to read.
    record["domain"] = encodeRawValue(domain_);
    record["provider"] = provider_;
    record["title"] = title_;
    record["summary"] = summary_;
    // This tests for presence, not for value: an amount of zero is still written, while an empty
    // optional leaves the key out and reads back as no amount.
    if (totalAmount_) record["totalAmount"] = totalAmount_->description();
    record["currency"] = currency_;
    if (expiresAt_) record["expiresAt"] = coding::encodeDate(*expiresAt_);
    if (checkoutURL_) record["checkoutURL"] = coding::encodeUrl(*checkoutURL_);
    record["requiresIdentity"] = requiresIdentity_;
    record["requiresUserConfirmation"] = requiresUserConfirmation_;
    return record;
}

TransactionDraft TransactionDraft::fromJSON(const json& value) {
    using namespace coding;
    const json& object = requireObject(value, "TransactionDraft");
    auto id = decodeUuid(requiredMember(object, "id"), "id");
    auto runID = decodeUuid(requiredMember(object, "runID"), "runID");
    auto domain = decodeRawValue<TransactionDomain>(requiredMember(object, "domain"));
    auto provider = decodeString(requiredMember(object, "provider"), "provider");
    auto title = decodeString(requiredMember(object, "title"), "title");
    auto summary = decodeString(requiredMember(object, "summary"), "summary");
    std::optional<Decimal> totalAmount;
    // A missing or null amount leaves totalAmount empty. Text that is there must parse; without
    // the check below, a malformed amount would pass as a draft that has none.
    if (auto text = optionalString(object, "totalAmount")) {
        totalAmount = Decimal::parse(*text);
        if (!totalAmount) throw platform::json::JsonError("key \"totalAmount\" is not a decimal number");
    }
    auto currency = decodeString(requiredMember(object, "currency"), "currency");
    auto expiresAt = optionalDate(object, "expiresAt");
    std::optional<Url> checkoutURL;
    if (const json* link = optionalMember(object, "checkoutURL")) checkoutURL = decodeUrl(*link, "checkoutURL");
    auto requiresIdentity = decodeBool(requiredMember(object, "requiresIdentity"), "requiresIdentity");
    auto requiresUserConfirmation =
        decodeBool(requiredMember(object, "requiresUserConfirmation"), "requiresUserConfirmation");
    return TransactionDraft(id, runID, domain, std::move(provider), std::move(title), std::move(summary),
                            std::move(totalAmount), std::move(currency), expiresAt, std::move(checkoutURL),
                            requiresIdentity, requiresUserConfirmation);
}

}  // namespace vorli
