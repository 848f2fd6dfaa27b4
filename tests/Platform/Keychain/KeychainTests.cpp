/*
 * Checks the process-wide access point to the keychain: which backend shared() returns as
 * install() swaps it, and how long an installed backend lives. Installing a backend makes shared()
 * return that very object, and installing null brings back the one default Secret Service
 * instance. Most checks compare addresses or dynamic types and so need no keyring; the last test
 * stores an item through the default and starts the private keyring first.
 */
#include "Platform/Keychain/Keychain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "Platform/Keychain/MemoryKeychain.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Support/PrivateKeyring.h"

namespace vorli::platform::keychain {
namespace {

// The access point is process-wide: every test leaves the default in force.
class SharedKeychainTest : public testing::Test {
protected:
    // Runs even when a failed ASSERT ends a test before its own install(nullptr), so no in-memory
    // backend leaks into the next test.
    void TearDown() override { install(nullptr); }
};

TEST_F(SharedKeychainTest, InstalledBackendAnswersUntilTheDefaultIsRestored) {
    auto memory = std::make_shared<MemoryKeychain>();
    install(memory);
    EXPECT_EQ(&shared(), memory.get());
    ASSERT_EQ(shared().add({"vorli.shared", "alice"}, dataFromString("v"), Accessibility::whenUnlocked),
              errSecSuccess);
    EXPECT_EQ(memory->item("vorli.shared", "alice")->value, dataFromString("v"));

    // Replacing one installed backend by another.
    auto other = std::make_shared<MemoryKeychain>();
    install(other);
    EXPECT_EQ(&shared(), other.get());

    install(nullptr);
    EXPECT_NE(dynamic_cast<SecretServiceKeychain*>(&shared()), nullptr);
    // The single add above went to the first backend, and neither the replacement nor the restored
    // default passed anything on: one call here, none on the other.
    EXPECT_EQ(memory->calls(MemoryKeychain::Operation::add), 1);
    EXPECT_EQ(other->calls(MemoryKeychain::Operation::add), 0);
}

TEST_F(SharedKeychainTest, DefaultIsOneSecretServiceKeychainForTheWholeProcess) {
    KeychainBackend* first = &shared();
    EXPECT_NE(dynamic_cast<SecretServiceKeychain*>(first), nullptr);
    KeychainBackend* fromThread = nullptr;
    // The join comes before the comparison, so the plain pointer is written before it is read.
    std::thread([&] { fromThread = &shared(); }).join();
    EXPECT_EQ(fromThread, first);
    // Installing and uninstalling does not replace it, so earlier references stay valid.
    install(std::make_shared<MemoryKeychain>());
    install(nullptr);
    EXPECT_EQ(&shared(), first);
}

TEST_F(SharedKeychainTest, InstalledBackendStaysAliveWithoutOtherOwners) {
    auto memory = std::make_shared<MemoryKeychain>();
    std::weak_ptr<MemoryKeychain> watch = memory;
    // Moving gives up the test's only owning reference; from here the weak pointer shows whether
    // the access point holds one of its own.
    install(std::move(memory));
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ(shared().add({"vorli.shared", "bob"}, dataFromString("v"), Accessibility::whenUnlocked),
              errSecSuccess);
    install(nullptr);
    EXPECT_TRUE(watch.expired());
}

TEST_F(SharedKeychainTest, DefaultReachesTheSecretService) {
    ASSERT_TRUE(test::PrivateKeyring::ensureRunning());
    static int runs = 0;
    const ItemQuery item{"vorli.shared.default." + std::to_string(++runs), "alice"};
    ASSERT_EQ(shared().add(item, dataFromString("through shared"), Accessibility::afterFirstUnlock),
              errSecSuccess);
    // A second instance does the reading, so the value must have reached the keyring and not just
    // the shared object.
    EXPECT_EQ(SecretServiceKeychain().copyMatching(item).data, dataFromString("through shared"));
    EXPECT_EQ(shared().remove(item), errSecSuccess);
}

}  // namespace
}  // namespace vorli::platform::keychain
