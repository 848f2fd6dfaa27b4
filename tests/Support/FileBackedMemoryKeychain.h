#pragma once

#include <filesystem>

#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"

namespace vorli::test {

// The in-memory keychain for tests whose processes follow one another, as the processes of
// an app follow one another on one device's keychain: the items are read from a file when
// it is created and written back (atomically, 0600) after every change that succeeded. The
// file holds test keys in the clear; it belongs in the test's temporary folder.
class FileBackedMemoryKeychain : public platform::keychain::MemoryKeychain {
public:
    using Status = platform::keychain::Status;
    using ItemQuery = platform::keychain::ItemQuery;

    // Starts empty when the file does not exist yet.
    explicit FileBackedMemoryKeychain(std::filesystem::path file);

    Status add(const ItemQuery& item, const platform::Data& value, platform::keychain::Accessibility accessibility) override;
    Status update(const ItemQuery& item, const platform::Data& value) override;
    Status remove(const ItemQuery& item) override;

private:
    Status saved(Status status);

    std::filesystem::path file_;
};

}  // namespace vorli::test
