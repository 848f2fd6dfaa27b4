#pragma once

#include <memory>

#include "Platform/Keychain/Keychain.h"

namespace vorli::test {

// A keychain that ends its own process with SIGKILL at one item's write, as a crash, a kill
// or a power loss would: just before the first add or update of that item reaches the
// backend, or right after an add or update of it has succeeded there. Everything else goes
// to the backend unchanged.
class ProcessEndingKeychain : public platform::keychain::KeychainBackend {
public:
    using Status = platform::keychain::Status;
    using ItemQuery = platform::keychain::ItemQuery;
    enum class Moment { beforeWrite, afterWrite };

    ProcessEndingKeychain(std::shared_ptr<platform::keychain::KeychainBackend> backend, ItemQuery item, Moment moment);

    Status add(const ItemQuery& item, const platform::Data& value, platform::keychain::Accessibility accessibility) override;
    platform::keychain::CopyResult copyMatching(const ItemQuery& item) override;
    Status update(const ItemQuery& item, const platform::Data& value) override;
    Status remove(const ItemQuery& item) override;

private:
    template <class Write>
    Status write(const ItemQuery& item, Write&& write);

    std::shared_ptr<platform::keychain::KeychainBackend> backend_;
    ItemQuery item_;
    Moment moment_;
};

}  // namespace vorli::test
