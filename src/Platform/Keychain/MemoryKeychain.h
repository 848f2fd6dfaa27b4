#pragma once

#include <map>
#include <mutex>
#include <utility>

#include "Platform/Keychain/Keychain.h"

namespace vorli::platform::keychain {

// A keychain held in memory, for tests. Statuses can be injected per operation, and the
// recorded calls and stored items can be inspected.
class MemoryKeychain : public KeychainBackend {
public:
    enum class Operation { add, copyMatching, update, remove };

    Status add(const ItemQuery& item, const Data& value, Accessibility accessibility) override;
    CopyResult copyMatching(const ItemQuery& item) override;
    Status update(const ItemQuery& item, const Data& value) override;
    Status remove(const ItemQuery& item) override;

    // Every following call of the operation answers `status` without touching the items,
    // until cleared. For copyMatching, a success status answers without data.
    void injectStatus(Operation operation, Status status);
    // Only the next call of the operation answers `status`.
    void injectStatusOnce(Operation operation, Status status);
    void clearInjectedStatuses();

    struct StoredItem {
        Data value;
        Accessibility accessibility;
    };
    std::optional<StoredItem> item(const std::string& service, const std::string& account) const;
    std::vector<ItemQuery> items() const;
    // Number of calls of each operation so far (injected answers included).
    int calls(Operation operation) const;

private:
    std::optional<Status> takeInjected(Operation operation);

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, std::string>, StoredItem> items_;
    std::map<Operation, Status> injected_;
    std::map<Operation, Status> injectedOnce_;
    std::map<Operation, int> calls_;
};

}  // namespace vorli::platform::keychain
