// What every keychain backend promises, checked against each of them: the code above the
// keychain is tested with the in-memory one and runs with the Secret Service one, so they
// must not differ.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Support/PrivateKeyring.h"

namespace vorli::platform::keychain {
namespace {

struct BackendCase {
    const char* name;
    bool needsKeyring;
    std::function<std::shared_ptr<KeychainBackend>()> make;
};

void PrintTo(const BackendCase& backend, std::ostream* out) { *out << backend.name; }

Data bytes(std::initializer_list<int> values) {
    Data data;
    for (int value : values) {
        data.push_back(static_cast<std::uint8_t>(value));
    }
    return data;
}

Data everyByteValue() {
    Data data;
    for (int value = 0; value < 256; ++value) {
        data.push_back(static_cast<std::uint8_t>(value));
    }
    return data;
}

Data pseudoRandom(std::size_t size, std::uint32_t seed) {
    Data data(size);
    for (auto& byte : data) {
        seed = seed * 1664525u + 1013904223u;
        byte = static_cast<std::uint8_t>(seed >> 24);
    }
    return data;
}

class KeychainContract : public testing::TestWithParam<BackendCase> {
protected:
    void SetUp() override {
        if (GetParam().needsKeyring) {
            ASSERT_TRUE(test::PrivateKeyring::ensureRunning());
        }
        keychain_ = GetParam().make();
        // Every run of a test has services of its own: when the whole binary runs in one
        // process (repeatedly, even), the tests share one keyring.
        static int runs = 0;
        service_ = std::string("vorli.contract.") +
                   testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
                   std::to_string(++runs);
    }

    ItemQuery query(const std::string& account) const { return ItemQuery{service_, account}; }

    // The data of the item, or the status when there is none.
    void expectValue(const ItemQuery& item, const Data& expected) {
        CopyResult result = keychain_->copyMatching(item);
        ASSERT_EQ(result.status, errSecSuccess) << item.service << " / " << item.account;
        ASSERT_TRUE(result.data.has_value()) << item.service << " / " << item.account;
        EXPECT_EQ(*result.data, expected) << item.service << " / " << item.account;
    }

    void expectAbsent(const ItemQuery& item) {
        CopyResult result = keychain_->copyMatching(item);
        EXPECT_EQ(result.status, errSecItemNotFound) << item.service << " / " << item.account;
        EXPECT_FALSE(result.data.has_value());
    }

    std::shared_ptr<KeychainBackend> keychain_;
    std::string service_;
};

TEST_P(KeychainContract, AddedItemIsCopiedBack) {
    const Data value = dataFromString("refresh-token-1");
    ASSERT_EQ(keychain_->add(query("alice"), value, Accessibility::afterFirstUnlock), errSecSuccess);
    expectValue(query("alice"), value);
    // Copying does not consume the item.
    expectValue(query("alice"), value);
}

TEST_P(KeychainContract, AddingAnExistingItemIsADuplicateAndKeepsTheFirstValue) {
    const Data first = dataFromString("first");
    ASSERT_EQ(keychain_->add(query("alice"), first, Accessibility::whenUnlocked), errSecSuccess);
    // Another accessibility does not make it another item.
    for (Accessibility accessibility :
         {Accessibility::whenUnlocked, Accessibility::afterFirstUnlockThisDeviceOnly}) {
        EXPECT_EQ(keychain_->add(query("alice"), dataFromString("second"), accessibility),
                  errSecDuplicateItem);
    }
    expectValue(query("alice"), first);
}

TEST_P(KeychainContract, AbsentItemIsNotFound) {
    expectAbsent(query("nobody"));
    EXPECT_EQ(keychain_->update(query("nobody"), dataFromString("x")), errSecItemNotFound);
    EXPECT_EQ(keychain_->remove(query("nobody")), errSecItemNotFound);
    // A failed update must not have created the item.
    expectAbsent(query("nobody"));
}

TEST_P(KeychainContract, UpdateReplacesTheWholeValue) {
    ASSERT_EQ(keychain_->add(query("alice"), dataFromString("a long original value"),
                             Accessibility::afterFirstUnlock),
              errSecSuccess);
    // Shorter, then longer: nothing of the previous value may remain or be cut off.
    for (const Data& value : {dataFromString("short"), dataFromString("a value longer than all")}) {
        ASSERT_EQ(keychain_->update(query("alice"), value), errSecSuccess);
        expectValue(query("alice"), value);
    }
    // Still one item: adding again is a duplicate.
    EXPECT_EQ(keychain_->add(query("alice"), dataFromString("x"), Accessibility::afterFirstUnlock),
              errSecDuplicateItem);
}

TEST_P(KeychainContract, RemovedItemIsGone) {
    ASSERT_EQ(keychain_->add(query("alice"), dataFromString("v"), Accessibility::whenUnlocked),
              errSecSuccess);
    EXPECT_EQ(keychain_->remove(query("alice")), errSecSuccess);
    expectAbsent(query("alice"));
    EXPECT_EQ(keychain_->remove(query("alice")), errSecItemNotFound);
    EXPECT_EQ(keychain_->update(query("alice"), dataFromString("w")), errSecItemNotFound);
    // The identity is free again.
    EXPECT_EQ(keychain_->add(query("alice"), dataFromString("again"), Accessibility::whenUnlocked),
              errSecSuccess);
    expectValue(query("alice"), dataFromString("again"));
}

TEST_P(KeychainContract, ItemsAreSeparatedByServiceAndAccount) {
    const std::vector<ItemQuery> items = {
        {service_ + ".one", "alice"},
        {service_ + ".two", "alice"},  // same account, another service
        {service_ + ".one", "bob"},    // same service, another account
        {service_ + ".one", ""},       // an empty account is an account of its own
        {service_ + ".a", "bc"},       // the same text split differently
        {service_ + ".ab", "c"},
        {service_ + ".one", "Alice"},  // case matters
    };
    for (std::size_t index = 0; index < items.size(); ++index) {
        ASSERT_EQ(keychain_->add(items[index], dataFromString("value " + std::to_string(index)),
                                 Accessibility::afterFirstUnlock),
                  errSecSuccess)
            << items[index].service << " / " << items[index].account;
    }
    for (std::size_t index = 0; index < items.size(); ++index) {
        expectValue(items[index], dataFromString("value " + std::to_string(index)));
    }

    // Changing or removing one leaves every other one as it was.
    ASSERT_EQ(keychain_->update(items[0], dataFromString("changed")), errSecSuccess);
    ASSERT_EQ(keychain_->remove(items[1]), errSecSuccess);
    expectValue(items[0], dataFromString("changed"));
    expectAbsent(items[1]);
    for (std::size_t index = 2; index < items.size(); ++index) {
        expectValue(items[index], dataFromString("value " + std::to_string(index)));
    }
}

TEST_P(KeychainContract, ValuesAreArbitraryBytes) {
    struct ValueCase {
        const char* name;
        Data value;
    };
    const std::vector<ValueCase> cases = {
        {"empty", {}},
        {"one zero byte", bytes({0})},
        {"only zero bytes", Data(16, 0)},
        {"zero bytes inside and at the end", bytes({'a', 0, 'b', 0, 0})},
        {"every byte value", everyByteValue()},
        {"not UTF-8", bytes({0xff, 0xfe, 0xc3, 0x28, 0x80})},
        {"large", pseudoRandom(100 * 1024, 7)},
    };
    for (const auto& valueCase : cases) {
        SCOPED_TRACE(valueCase.name);
        const ItemQuery item = query(valueCase.name);
        ASSERT_EQ(keychain_->add(item, valueCase.value, Accessibility::afterFirstUnlock),
                  errSecSuccess);
        expectValue(item, valueCase.value);

        // The same bytes through update, starting from a value of another length.
        const Data reversed(valueCase.value.rbegin(), valueCase.value.rend());
        ASSERT_EQ(keychain_->update(item, dataFromString("placeholder")), errSecSuccess);
        ASSERT_EQ(keychain_->update(item, reversed), errSecSuccess);
        expectValue(item, reversed);
    }
}

TEST_P(KeychainContract, NonAsciiIdentitiesAreExact) {
    const ItemQuery chinese{service_ + ".服务", "用户@例子.中国"};
    const ItemQuery emoji{service_ + ".服务", "用户@例子.中国 🙂"};
    const ItemQuery precomposed{service_, "Jos\xC3\xA9"};   // é as one code point
    const ItemQuery decomposed{service_, "Jose\xCC\x81"};   // e + combining acute accent
    const std::vector<ItemQuery> items = {chinese, emoji, precomposed, decomposed};
    for (std::size_t index = 0; index < items.size(); ++index) {
        ASSERT_EQ(keychain_->add(items[index], dataFromString("v" + std::to_string(index)),
                                 Accessibility::whenUnlocked),
                  errSecSuccess)
            << items[index].account;
    }
    for (std::size_t index = 0; index < items.size(); ++index) {
        expectValue(items[index], dataFromString("v" + std::to_string(index)));
    }
    EXPECT_EQ(keychain_->remove(chinese), errSecSuccess);
    expectAbsent(chinese);
    expectValue(emoji, dataFromString("v1"));
}

// The history calls the keychain from worker threads.
TEST_P(KeychainContract, WorksFromWorkerThreads) {
    constexpr int kThreads = 4;
    std::vector<Status> adds(kThreads, errSecParam);
    std::vector<CopyResult> copies(kThreads);
    std::vector<Status> updates(kThreads, errSecParam);
    std::vector<std::thread> threads;
    for (int index = 0; index < kThreads; ++index) {
        threads.emplace_back([&, index] {
            const ItemQuery item = query("worker " + std::to_string(index));
            adds[index] = keychain_->add(item, dataFromString("from worker " + std::to_string(index)),
                                         Accessibility::afterFirstUnlockThisDeviceOnly);
            copies[index] = keychain_->copyMatching(item);
            updates[index] = keychain_->update(item, dataFromString("updated " + std::to_string(index)));
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int index = 0; index < kThreads; ++index) {
        SCOPED_TRACE(index);
        EXPECT_EQ(adds[index], errSecSuccess);
        EXPECT_EQ(copies[index].status, errSecSuccess);
        EXPECT_EQ(copies[index].data, dataFromString("from worker " + std::to_string(index)));
        EXPECT_EQ(updates[index], errSecSuccess);
        // And what the workers wrote is what the main thread reads.
        expectValue(query("worker " + std::to_string(index)),
                    dataFromString("updated " + std::to_string(index)));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Backends, KeychainContract,
    testing::Values(
        BackendCase{"Memory", false, [] { return std::make_shared<MemoryKeychain>(); }},
        BackendCase{"SecretService", true, [] { return std::make_shared<SecretServiceKeychain>(); }}),
    [](const testing::TestParamInfo<BackendCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorli::platform::keychain
