#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Data/Data.h"

// Generic-password items of the platform keychain, with its status codes.
namespace vorli::platform::keychain {

using Status = std::int32_t;
constexpr Status errSecSuccess = 0;
constexpr Status errSecParam = -50;
constexpr Status errSecNotAvailable = -25291;
constexpr Status errSecDuplicateItem = -25299;
constexpr Status errSecItemNotFound = -25300;
constexpr Status errSecInteractionNotAllowed = -25308;

// When an item may be read. Stored with the item; only what the item was added with counts.
enum class Accessibility {
    whenUnlocked,
    whenUnlockedThisDeviceOnly,
    afterFirstUnlock,
    afterFirstUnlockThisDeviceOnly,
};

// The identity of one generic-password item.
struct ItemQuery {
    std::string service;
    std::string account;
};

struct CopyResult {
    Status status = errSecItemNotFound;
    // May be absent even with success (a backend that answers without the item's data).
    std::optional<Data> data;
};

// One keychain. Every call is synchronous, on the caller's thread.
class KeychainBackend {
public:
    virtual ~KeychainBackend() = default;
    // Adds the item; errSecDuplicateItem when one with the same identity exists (left as it is).
    virtual Status add(const ItemQuery& item, const Data& value, Accessibility accessibility) = 0;
    // The data of the one matching item; errSecItemNotFound when there is none.
    virtual CopyResult copyMatching(const ItemQuery& item) = 0;
    // Replaces the data of the matching item, keeping its accessibility; errSecItemNotFound
    // when there is none.
    virtual Status update(const ItemQuery& item, const Data& value) = 0;
    // Deletes the matching item; errSecItemNotFound when there is none.
    virtual Status remove(const ItemQuery& item) = 0;
    // Makes ready, from any thread, what the first call would otherwise have to make first (a
    // connection to the service), so that a start can do it while it waits for other things.
    // Never fails: whatever stands in the way is what the calls report.
    virtual void prepare() {}
};

// The process-wide keychain. Until one is installed, it is the Secret Service backend.
KeychainBackend& shared();
// Installs a backend for the whole process (tests); nullptr restores the Secret Service one.
void install(std::shared_ptr<KeychainBackend> backend);

}  // namespace vorli::platform::keychain
