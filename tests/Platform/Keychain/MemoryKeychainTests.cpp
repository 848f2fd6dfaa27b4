/*
 * Checks what the in-memory keychain offers to tests beyond storing items: injected statuses, call
 * counts and inspection of what is stored. The fixture starts each test with one stored item, and
 * call() maps an operation to a request that would succeed on that state. A test injects a status,
 * makes the call, and then looks at the items directly to see that the injected answer replaced
 * the operation instead of following it. Loops over the operations rebuild the keychain each
 * round, because a successful call changes the state the next round relies on.
 */
#include "Platform/Keychain/MemoryKeychain.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace vorli::platform::keychain {
namespace {

using Operation = MemoryKeychain::Operation;

// Order matters to loops that run several operations on one keychain: remove deletes the stored
// item that copyMatching and update need, so it comes last.
constexpr Operation kOperations[] = {Operation::add, Operation::copyMatching, Operation::update,
                                     Operation::remove};

const char* nameOf(Operation operation) {
    switch (operation) {
        case Operation::add:
            return "add";
        case Operation::copyMatching:
            return "copyMatching";
        case Operation::update:
            return "update";
        case Operation::remove:
            return "remove";
    }
    return "?";
}

// A keychain holding one item, and for each operation a call that, when no injection
// answers it, succeeds and reads or changes the items.
class MemoryKeychainTest : public testing::Test {
protected:
    void SetUp() override { reset(); }

    // A new object drops items, injections and call counts together. The add made here is counted
    // too, so a fresh fixture already shows one.
    void reset() {
        keychain_ = std::make_unique<MemoryKeychain>();
        ASSERT_EQ(keychain_->add(stored_, dataFromString("original"), Accessibility::afterFirstUnlock),
                  errSecSuccess);
    }

    // Add uses the absent identity, since adding the stored one would be a duplicate; the others
    // need the stored one. Add and remove succeed only once per reset: a second add finds "bob"
    // present, a second remove finds "alice" gone.
    Status call(Operation operation) {
        switch (operation) {
            case Operation::add:
                return keychain_->add(fresh_, dataFromString("fresh"), Accessibility::whenUnlocked);
            case Operation::copyMatching:
                return keychain_->copyMatching(stored_).status;
            case Operation::update:
                return keychain_->update(stored_, dataFromString("changed"));
            case Operation::remove:
                return keychain_->remove(stored_);
        }
        // Reached only by a value outside the enumeration; an error status keeps it from passing
        // as success.
        return errSecParam;
    }

    // Nothing that an injected answer stands in for may have happened.
    void expectItemsUntouched() {
        // Reads through item() because copyMatching may itself be the operation with an injected
        // status.
        auto original = keychain_->item(stored_.service, stored_.account);
        ASSERT_TRUE(original.has_value());
        EXPECT_EQ(original->value, dataFromString("original"));
        EXPECT_FALSE(keychain_->item(fresh_.service, fresh_.account).has_value());
    }

    std::unique_ptr<MemoryKeychain> keychain_;
    const ItemQuery stored_{"vorli.memory", "alice"};
    const ItemQuery fresh_{"vorli.memory", "bob"};
};

TEST_F(MemoryKeychainTest, InjectedStatusAnswersEveryCallOfItsOperationOnly) {
    constexpr Status kInjected = errSecInteractionNotAllowed;
    for (Operation operation : kOperations) {
        SCOPED_TRACE(nameOf(operation));
        reset();
        keychain_->injectStatus(operation, kInjected);
        // Repeating shows that the injection stays in force. Without it, a second add would report
        // a duplicate and a second remove a missing item.
        for (int repeat = 0; repeat < 3; ++repeat) {
            EXPECT_EQ(call(operation), kInjected);
        }
        expectItemsUntouched();
        // In this order every other operation succeeds on its own.
        for (Operation other : kOperations) {
            if (other != operation) {
                EXPECT_EQ(call(other), errSecSuccess) << nameOf(other);
            }
        }
    }
}

TEST_F(MemoryKeychainTest, ClearedInjectionNoLongerAnswers) {
    for (Operation operation : kOperations) {
        SCOPED_TRACE(nameOf(operation));
        reset();
        keychain_->injectStatus(operation, errSecInteractionNotAllowed);
        // Both kinds of injection are pending at once, so clearing has to drop both: a leftover of
        // either would answer the call below.
        keychain_->injectStatusOnce(operation, errSecNotAvailable);
        keychain_->clearInjectedStatuses();
        EXPECT_EQ(call(operation), errSecSuccess);
    }
}

TEST_F(MemoryKeychainTest, StatusInjectedOnceAnswersOnlyTheNextCall) {
    for (Operation operation : kOperations) {
        SCOPED_TRACE(nameOf(operation));
        reset();
        keychain_->injectStatusOnce(operation, errSecNotAvailable);
        EXPECT_EQ(call(operation), errSecNotAvailable);
        expectItemsUntouched();
        // Success here also shows that the first call did nothing: had it really added "bob", this
        // add would return errSecDuplicateItem.
        EXPECT_EQ(call(operation), errSecSuccess);
    }
}

TEST_F(MemoryKeychainTest, InjectedSuccessForCopyAnswersWithoutData) {
    keychain_->injectStatus(Operation::copyMatching, errSecSuccess);
    // The second identity is not stored and would normally give errSecItemNotFound. With success
    // injected, both give success and no data, the case a caller meets if it trusts the status
    // alone.
    for (const ItemQuery& item : {stored_, fresh_}) {
        CopyResult result = keychain_->copyMatching(item);
        EXPECT_EQ(result.status, errSecSuccess);
        EXPECT_FALSE(result.data.has_value());
    }
    keychain_->clearInjectedStatuses();
    EXPECT_EQ(keychain_->copyMatching(stored_).data, dataFromString("original"));
}

TEST_F(MemoryKeychainTest, InjectedFailureForCopyAnswersWithoutData) {
    keychain_->injectStatusOnce(Operation::copyMatching, errSecInteractionNotAllowed);
    CopyResult result = keychain_->copyMatching(stored_);
    EXPECT_EQ(result.status, errSecInteractionNotAllowed);
    EXPECT_FALSE(result.data.has_value());
}

TEST_F(MemoryKeychainTest, CallsAreCountedPerOperationInjectedOrNot) {
    // SetUp made one add.
    EXPECT_EQ(keychain_->calls(Operation::add), 1);
    EXPECT_EQ(keychain_->calls(Operation::copyMatching), 0);

    keychain_->copyMatching(stored_);
    keychain_->copyMatching(fresh_);  // not found still counts
    keychain_->injectStatusOnce(Operation::copyMatching, errSecNotAvailable);
    keychain_->copyMatching(stored_);
    keychain_->injectStatus(Operation::update, errSecNotAvailable);
    keychain_->update(stored_, dataFromString("x"));
    keychain_->add(stored_, dataFromString("x"), Accessibility::whenUnlocked);  // duplicate

    // Adds: one from the fixture and one refused as a duplicate, making 2. Copies: one found, one
    // not found and one injected, making 3. The only update was answered by an injection and still
    // counts.
    EXPECT_EQ(keychain_->calls(Operation::add), 2);
    EXPECT_EQ(keychain_->calls(Operation::copyMatching), 3);
    EXPECT_EQ(keychain_->calls(Operation::update), 1);
    EXPECT_EQ(keychain_->calls(Operation::remove), 0);
}

TEST_F(MemoryKeychainTest, StoredItemsCanBeInspected) {
    ASSERT_EQ(keychain_->add({"vorli.other", "alice"}, dataFromString("other"),
                            Accessibility::whenUnlockedThisDeviceOnly),
              errSecSuccess);
    ASSERT_EQ(keychain_->update(stored_, dataFromString("updated")), errSecSuccess);

    auto item = keychain_->item(stored_.service, stored_.account);
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->value, dataFromString("updated"));
    // Update keeps the accessibility the item was added with.
    EXPECT_EQ(item->accessibility, Accessibility::afterFirstUnlock);
    // The same account under another service keeps its own accessibility, so the update above
    // touched neither its entry nor its setting.
    EXPECT_EQ(keychain_->item("vorli.other", "alice")->accessibility,
              Accessibility::whenUnlockedThisDeviceOnly);
    EXPECT_FALSE(keychain_->item("vorli.memory", "nobody").has_value());

    std::vector<std::pair<std::string, std::string>> identities;
    for (const auto& query : keychain_->items()) {
        identities.emplace_back(query.service, query.account);
    }
    // Comparing vectors checks the order as well as the content, and that the absent "nobody"
    // looked up above did not become an entry.
    EXPECT_EQ(identities, (std::vector<std::pair<std::string, std::string>>{
                              {"vorli.memory", "alice"}, {"vorli.other", "alice"}}));
}

}  // namespace
}  // namespace vorli::platform::keychain
