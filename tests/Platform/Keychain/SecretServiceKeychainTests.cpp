// What only the Secret Service backend has: how its items look to other libsecret clients,
// and how the service's failures reach the caller.

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Support/PrivateKeyring.h"

namespace vorli::platform::keychain {
namespace {

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
struct ItemListFree {
    void operator()(GList* items) const { g_list_free_full(items, g_object_unref); }
};
struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};

class ErrorSlot {
public:
    ErrorSlot() = default;
    ErrorSlot(const ErrorSlot&) = delete;
    ErrorSlot& operator=(const ErrorSlot&) = delete;
    GError** out() { return &raw_; }
    std::string message() const { return raw_ != nullptr ? raw_->message : "none"; }
    ~ErrorSlot() {
        if (raw_ != nullptr) {
            g_error_free(raw_);
        }
    }

private:
    GError* raw_ = nullptr;
};

using Attributes = std::map<std::string, std::string>;

std::unique_ptr<GHashTable, HashTableUnref> attributeTable(const Attributes& attributes) {
    std::unique_ptr<GHashTable, HashTableUnref> table(
        g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    for (const auto& [name, value] : attributes) {
        g_hash_table_insert(table.get(), g_strdup(name.c_str()), g_strdup(value.c_str()));
    }
    return table;
}

// Another application's schema whose attributes look like ours.
const SecretSchema* foreignSchema() {
    static const SecretSchema schema = [] {
        SecretSchema built{};
        built.name = "org.example.OtherApp.Password";
        built.flags = SECRET_SCHEMA_NONE;
        built.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        built.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return built;
    }();
    return &schema;
}

class SecretServiceKeychainTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(test::PrivateKeyring::ensureRunning());
        ErrorSlot error;
        service_.reset(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out()));
        ASSERT_NE(service_, nullptr) << error.message();
        // Unique per run: the tests of one process share its keyring.
        static int runs = 0;
        serviceName_ = std::string("vorli.secretservice.") +
                       testing::UnitTest::GetInstance()->current_test_info()->name() + "." +
                       std::to_string(++runs);
    }

    // The attributes of every item that carries these, whatever its schema, as any libsecret
    // client sees them.
    std::vector<Attributes> itemsWith(const Attributes& match) {
        auto table = attributeTable(match);
        ErrorSlot error;
        std::unique_ptr<GList, ItemListFree> items(secret_service_search_sync(
            service_.get(), nullptr, table.get(), SECRET_SEARCH_ALL, nullptr, error.out()));
        EXPECT_EQ(error.message(), "none");
        std::vector<Attributes> result;
        for (GList* node = items.get(); node != nullptr; node = node->next) {
            std::unique_ptr<GHashTable, HashTableUnref> attributes(
                secret_item_get_attributes(static_cast<SecretItem*>(node->data)));
            Attributes copy;
            GHashTableIter iterator;
            gpointer name = nullptr;
            gpointer value = nullptr;
            g_hash_table_iter_init(&iterator, attributes.get());
            while (g_hash_table_iter_next(&iterator, &name, &value)) {
                copy[static_cast<const char*>(name)] = static_cast<const char*>(value);
            }
            result.push_back(copy);
        }
        return result;
    }

    std::unique_ptr<SecretService, GObjectUnref> service_;
    std::string serviceName_;
    SecretServiceKeychain keychain_;
};

TEST_F(SecretServiceKeychainTest, ItemCarriesOnlyItsIdentityAccessibilityAndSchema) {
    const struct {
        Accessibility accessibility;
        const char* stored;
    } cases[] = {
        {Accessibility::whenUnlocked, "whenUnlocked"},
        {Accessibility::whenUnlockedThisDeviceOnly, "whenUnlockedThisDeviceOnly"},
        {Accessibility::afterFirstUnlock, "afterFirstUnlock"},
        {Accessibility::afterFirstUnlockThisDeviceOnly, "afterFirstUnlockThisDeviceOnly"},
    };
    for (const auto& accessibilityCase : cases) {
        SCOPED_TRACE(accessibilityCase.stored);
        const ItemQuery item{serviceName_, std::string("account-") + accessibilityCase.stored};
        ASSERT_EQ(keychain_.add(item, dataFromString("v"), accessibilityCase.accessibility),
                  errSecSuccess);
        const Attributes expected = {
            {"service", item.service},
            {"account", item.account},
            {"accessible", accessibilityCase.stored},
            {"xdg:schema", "plenko.vorli.GenericPassword"},
        };
        EXPECT_EQ(itemsWith({{"service", item.service}, {"account", item.account}}),
                  std::vector<Attributes>{expected});

        // Update replaces the secret only: the accessibility stays what the item was added with.
        ASSERT_EQ(keychain_.update(item, dataFromString("a new value")), errSecSuccess);
        EXPECT_EQ(itemsWith({{"service", item.service}, {"account", item.account}}),
                  std::vector<Attributes>{expected});
    }
}

TEST_F(SecretServiceKeychainTest, ItemsOfAnotherSchemaAreNotOurs) {
    const ItemQuery item{serviceName_, "alice"};
    auto foreignAttributes = attributeTable({{"service", item.service}, {"account", item.account}});
    std::unique_ptr<SecretValue, SecretValueUnref> foreignValue(
        secret_value_new("foreign", -1, "text/plain"));
    ErrorSlot error;
    ASSERT_TRUE(secret_service_store_sync(service_.get(), foreignSchema(), foreignAttributes.get(),
                                          SECRET_COLLECTION_DEFAULT, "foreign", foreignValue.get(),
                                          nullptr, error.out()))
        << error.message();

    EXPECT_EQ(keychain_.copyMatching(item).status, errSecItemNotFound);
    EXPECT_EQ(keychain_.update(item, dataFromString("x")), errSecItemNotFound);
    EXPECT_EQ(keychain_.remove(item), errSecItemNotFound);
    ASSERT_EQ(keychain_.add(item, dataFromString("ours"), Accessibility::whenUnlocked),
              errSecSuccess);
    EXPECT_EQ(keychain_.copyMatching(item).data, dataFromString("ours"));
    ASSERT_EQ(keychain_.remove(item), errSecSuccess);

    // The other application's item was never touched.
    ErrorSlot lookupError;
    std::unique_ptr<SecretValue, SecretValueUnref> stillThere(secret_service_lookup_sync(
        service_.get(), foreignSchema(), foreignAttributes.get(), nullptr, lookupError.out()));
    ASSERT_NE(stillThere, nullptr) << lookupError.message();
    EXPECT_STREQ(secret_value_get_text(stillThere.get()), "foreign");
}

TEST_F(SecretServiceKeychainTest, EveryInstanceSeesTheSameItems) {
    const ItemQuery item{serviceName_, "alice"};
    ASSERT_EQ(SecretServiceKeychain().add(item, dataFromString("one"), Accessibility::whenUnlocked),
              errSecSuccess);
    EXPECT_EQ(SecretServiceKeychain().copyMatching(item).data, dataFromString("one"));
    EXPECT_EQ(SecretServiceKeychain().add(item, dataFromString("x"), Accessibility::whenUnlocked),
              errSecDuplicateItem);
    ASSERT_EQ(SecretServiceKeychain().update(item, dataFromString("two")), errSecSuccess);
    EXPECT_EQ(SecretServiceKeychain().copyMatching(item).data, dataFromString("two"));
    ASSERT_EQ(SecretServiceKeychain().remove(item), errSecSuccess);
    EXPECT_EQ(SecretServiceKeychain().copyMatching(item).status, errSecItemNotFound);
}

// Attribute values are D-Bus strings compared as C strings; an identity that cannot be one
// must be refused rather than cut short into someone else's item.
TEST_F(SecretServiceKeychainTest, IdentityThatIsNotAttributeTextIsAParameterError) {
    ASSERT_EQ(keychain_.add({serviceName_, "a"}, dataFromString("kept"), Accessibility::whenUnlocked),
              errSecSuccess);
    const std::vector<ItemQuery> invalid = {
        {serviceName_, std::string("a\0b", 3)},
        {serviceName_ + std::string("\0x", 2), "a"},
        {serviceName_, "\xff\xfe"},
        {serviceName_ + "\xc3", "a"},  // a UTF-8 sequence cut short
    };
    for (const auto& item : invalid) {
        SCOPED_TRACE(testing::PrintToString(item.service) + " / " + testing::PrintToString(item.account));
        EXPECT_EQ(keychain_.add(item, dataFromString("x"), Accessibility::whenUnlocked), errSecParam);
        EXPECT_EQ(keychain_.copyMatching(item).status, errSecParam);
        EXPECT_EQ(keychain_.update(item, dataFromString("x")), errSecParam);
        EXPECT_EQ(keychain_.remove(item), errSecParam);
    }
    EXPECT_EQ(keychain_.copyMatching({serviceName_, "a"}).data, dataFromString("kept"));
}

// These cases need a process of their own: one must never have reached a bus, one locks
// the keyring, which the other tests of a shared process rely on being open, and one makes
// the process's first connection to the service. A death test in the "threadsafe" style runs
// its statement in a freshly started copy of this binary; the statement prints what it saw
// and exits with 0 only when all was as expected.

// A statement that needs the keyring starts it first, or ends its process with 2.
void reachPrivateKeyringOrExit() {
    if (auto running = test::PrivateKeyring::ensureRunning(); !running) {
        std::fprintf(stderr, "%s\n", running.message());
        std::exit(2);
    }
}

[[noreturn]] void useKeychainWithoutABus() {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/vorli-test/bus", 1);
    SecretServiceKeychain keychain;
    // Preparing finds no bus either, and says nothing of it: the calls do.
    keychain.prepare();
    const ItemQuery item{"vorli.secretservice.nobus", "alice"};
    const Status add = keychain.add(item, dataFromString("v"), Accessibility::whenUnlocked);
    const Status copy = keychain.copyMatching(item).status;
    const Status update = keychain.update(item, dataFromString("v"));
    const Status remove = keychain.remove(item);
    std::fprintf(stderr, "add=%d copy=%d update=%d remove=%d\n", add, copy, update, remove);
    const bool expected = add == errSecNotAvailable && copy == errSecNotAvailable &&
                          update == errSecNotAvailable && remove == errSecNotAvailable;
    std::exit(expected ? 0 : 1);
}

[[noreturn]] void useKeychainWhileLocked() {
    reachPrivateKeyringOrExit();
    SecretServiceKeychain keychain;
    const ItemQuery present{"vorli.secretservice.locked", "alice"};
    const ItemQuery absent{"vorli.secretservice.locked", "bob"};
    if (keychain.add(present, dataFromString("v"), Accessibility::whenUnlocked) != errSecSuccess) {
        std::fprintf(stderr, "cannot add before locking\n");
        std::exit(3);
    }

    // Locking needs no prompt; unlocking again would, and this session has no one to answer
    // it (the private bus starts no prompter).
    std::unique_ptr<SecretService, GObjectUnref> service(
        secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr));
    std::unique_ptr<SecretCollection, GObjectUnref> collection(secret_collection_for_alias_sync(
        service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, nullptr));
    GList objects{collection.get(), nullptr, nullptr};
    if (collection == nullptr ||
        secret_service_lock_sync(service.get(), &objects, nullptr, nullptr, nullptr) != 1) {
        std::fprintf(stderr, "cannot lock the default collection\n");
        std::exit(4);
    }

    const Status copy = keychain.copyMatching(present).status;
    const Status update = keychain.update(present, dataFromString("w"));
    const Status remove = keychain.remove(present);
    const Status add = keychain.add(absent, dataFromString("v"), Accessibility::whenUnlocked);
    std::fprintf(stderr, "copy=%d update=%d remove=%d add=%d\n", copy, update, remove, add);
    const bool expected = copy == errSecInteractionNotAllowed &&
                          update == errSecInteractionNotAllowed &&
                          remove == errSecInteractionNotAllowed && add == errSecInteractionNotAllowed;
    std::exit(expected ? 0 : 1);
}

// The connection made on another thread while this one makes its first calls, as a start
// does: each call has the result it would have had without it.
[[noreturn]] void prepareOnAnotherThreadDuringTheFirstCalls() {
    reachPrivateKeyringOrExit();
    SecretServiceKeychain keychain;
    const ItemQuery item{"vorli.secretservice.prepared", "alice"};
    std::thread preparing([&keychain] { keychain.prepare(); });
    const Status add = keychain.add(item, dataFromString("v"), Accessibility::whenUnlocked);
    const CopyResult copy = keychain.copyMatching(item);
    preparing.join();
    keychain.prepare();
    const Status update = keychain.update(item, dataFromString("w"));
    const CopyResult updated = keychain.copyMatching(item);
    const Status remove = keychain.remove(item);
    const Status gone = keychain.copyMatching(item).status;
    std::fprintf(stderr, "add=%d copy=%d update=%d remove=%d gone=%d\n", add, copy.status, update, remove, gone);
    const bool expected = add == errSecSuccess && copy.data == dataFromString("v") && update == errSecSuccess &&
                          updated.data == dataFromString("w") && remove == errSecSuccess && gone == errSecItemNotFound;
    std::exit(expected ? 0 : 1);
}

TEST(SecretServiceKeychainDeathTest, PreparedOnAnotherThreadWhileTheFirstCallsAreMade) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(prepareOnAnotherThreadDuringTheFirstCalls(), testing::ExitedWithCode(0),
                "add=0 copy=0 update=0 remove=0 gone=-25300");
}

TEST(SecretServiceKeychainDeathTest, WithoutABusTheKeychainIsNotAvailable) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(useKeychainWithoutABus(), testing::ExitedWithCode(0),
                "add=-25291 copy=-25291 update=-25291 remove=-25291");
}

TEST(SecretServiceKeychainDeathTest, LockedKeyringNeedsAnInteractionThatIsNotAllowed) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(useKeychainWhileLocked(), testing::ExitedWithCode(0),
                "copy=-25308 update=-25308 remove=-25308 add=-25308");
}

}  // namespace
}  // namespace vorli::platform::keychain
