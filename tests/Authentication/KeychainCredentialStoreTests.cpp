/*
 * Checks that a credential store keeps a device identifier, a refresh credential and a pending
 * login as separate keychain items under one service, with a block flag in defaults for each of
 * the last two. Clearing a record sets its flag even when the keychain deletion fails, a set flag
 * makes reads answer empty, and only a successful save of that same record lifts it. The
 * parameterized tests compare the store's answers with what lies in the keychain itself, on two
 * backends. The later fixture uses the in-memory keychain alone, because it injects statuses and
 * counts calls.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "Authentication/KeychainCredentialStore.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Json/Json.h"
#include "Platform/Json/JsonWriter.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Platform/Text/Text.h"
#include "Support/HistoryTestEnvironment.h"

namespace vorli {
namespace {

namespace keychain = platform::keychain;
using platform::Data;
using platform::dataFromString;
using Operation = keychain::MemoryKeychain::Operation;

constexpr double k20261215T080000Z = 1797321600;

// Only upper-case hexadecimal passes, and the whole text has to fit, so an identifier with
// anything before or after it fails.
bool isDeviceUuid(const std::string& text) {
    static const platform::text::Regex form("[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    return form.matchesEntirely(text);
}

// Passes only if the callable throws AuthClientError of this one kind. Returning normally is
// recorded as a failure, and an exception of another type is not caught here, so it ends the test
// as an error. The template parameter hides the Operation alias inside this function.
template <typename Operation>
void expectKeychainUnavailable(Operation&& operation) {
    try {
        operation();
        ADD_FAILURE() << "expected keychainUnavailable";
    } catch (const AuthClientError& error) {
        EXPECT_EQ(error.kind(), AuthClientError::Kind::keychainUnavailable);
    }
}

// The expiry carries half a second so that a store which rounded to whole seconds would be
// noticed.
PendingAlipayLogin pendingLogin(const std::string& attempt = "attempt-1") {
    return {attempt, "proof-1", "DEVICE-1", "consent-1", platform::time::Date::fromTimeIntervalSince1970(k20261215T080000Z + 0.5)};
}

// Runs against both keychain backends, with defaults in memory and a keychain service of the
// test's own (the Secret Service keyring is shared by the tests of one process).
class KeychainCredentialStoreTest : public KeychainBackendTest {
protected:
    void SetUp() override {
        KeychainBackendTest::SetUp();
        defaults = std::make_shared<platform::defaults::MemoryDefaults>();
        service = id("plenko.vorli.ios.authentication");
    }

    // The store gets a raw pointer to the fixture's defaults, so it must not outlive the test.
    // Each call builds a new instance, and whatever two of them agree on has therefore passed
    // through the keychain or the defaults. Without a deleteItem, clearing really removes the
    // item.
    KeychainCredentialStore store(KeychainCredentialStore::DeleteItem deleteItem = {}) {
        return KeychainCredentialStore(service, defaults.get(), std::move(deleteItem));
    }
    // Reads the keychain directly, past the store and its block flags, so a test can tell a
    // blocked record from a deleted one. A missing item is nullopt; any other status but success
    // is recorded as a failure.
    std::optional<Data> item(const std::string& account) {
        auto result = keychain::shared().copyMatching({service, account});
        if (result.status == keychain::errSecItemNotFound) return std::nullopt;
        EXPECT_EQ(result.status, keychain::errSecSuccess);
        return result.data;
    }
    // Plants raw bytes the store would not write itself. Adding an existing item answers
    // errSecDuplicateItem, and the update then overwrites it, so loops can plant the same account
    // repeatedly.
    void putItem(const std::string& account, const Data& bytes) {
        auto status = keychain::shared().add({service, account}, bytes, keychain::Accessibility::whenUnlockedThisDeviceOnly);
        if (status == keychain::errSecDuplicateItem) status = keychain::shared().update({service, account}, bytes);
        ASSERT_EQ(status, keychain::errSecSuccess);
    }
    // Refuses without touching the keychain, which leaves the item in place as a real failed
    // deletion would.
    static KeychainCredentialStore::DeleteItem failingDelete() {
        return [](const keychain::ItemQuery&) { return keychain::errSecInteractionNotAllowed; };
    }

    std::shared_ptr<platform::defaults::MemoryDefaults> defaults;
    std::string service;
};

TEST_P(KeychainCredentialStoreTest, DeviceIdentifierIsMadeOnceAndKept) {
    const auto first = store().deviceIdentifier();
    EXPECT_EQ(first.size(), 36u);
    EXPECT_TRUE(isDeviceUuid(first)) << first;
    EXPECT_EQ(item("device"), dataFromString(first));
    EXPECT_EQ(store().deviceIdentifier(), first);
    // The calls before this used a new instance each time; here one instance is asked twice, so
    // neither way of asking may produce a second identifier.
    auto same = store();
    EXPECT_EQ(same.deviceIdentifier(), first);
    EXPECT_EQ(same.deviceIdentifier(), first);
}

TEST_P(KeychainCredentialStoreTest, UnusableDeviceItemIsReplacedAndAnyOtherTextKept) {
    // An empty item, then four that are not well-formed UTF-8: bytes that can't occur at all, an
    // overlong form, an encoded surrogate after a valid letter, and a three-byte character cut
    // after two bytes.
    const Data unusable[] = {Data{}, Data{0xFF, 0xFE}, Data{0xC0, 0x80}, Data{'A', 0xED, 0xA0, 0x80}, Data{0xE4, 0xB8}};
    for (const auto& bytes : unusable) {
        SCOPED_TRACE(bytes.size());
        // From the second pass on, this overwrites the good identifier that the previous pass left
        // behind.
        putItem("device", bytes);
        const auto identifier = store().deviceIdentifier();
        EXPECT_TRUE(isDeviceUuid(identifier)) << identifier;
        EXPECT_EQ(item("device"), dataFromString(identifier));
    }
    // Non-empty valid UTF-8 is enough for an item to be kept. This text does not have the UUID
    // form, yet it comes back unchanged.
    putItem("device", dataFromString("设备-legacy"));
    EXPECT_EQ(store().deviceIdentifier(), "设备-legacy");
}

TEST_P(KeychainCredentialStoreTest, RefreshCredentialSavesReadsAndClears) {
    auto credentials = store();
    EXPECT_FALSE(credentials.readRefreshCredential().has_value());

    credentials.saveRefreshCredential({"refresh-1", "DEVICE-1"});
    const auto stored = platform::json::parse(platform::stringFromData(item("refresh").value()));
    // Comparing parsed values leaves key order free, while an extra or missing key would still
    // fail.
    EXPECT_EQ(stored, (nlohmann::json{{"refreshToken", "refresh-1"}, {"deviceId", "DEVICE-1"}}));
    // A second save replaces the item in place.
    credentials.saveRefreshCredential({"refresh-2", "DEVICE-1"});
    auto read = store().readRefreshCredential();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->refreshToken, "refresh-2");
    EXPECT_EQ(read->deviceId, "DEVICE-1");

    credentials.clearRefreshCredential();
    EXPECT_FALSE(item("refresh").has_value());
    EXPECT_TRUE(defaults->boolForKey(service + ".restore-blocked"));
    EXPECT_FALSE(credentials.readRefreshCredential().has_value());
    // Clearing again, with no item left, is no failure.
    EXPECT_NO_THROW(credentials.clearRefreshCredential());

    credentials.saveRefreshCredential({"refresh-3", "DEVICE-2"});
    // Saving removes the key altogether rather than storing false under it.
    EXPECT_FALSE(defaults->contains(service + ".restore-blocked"));
    read = credentials.readRefreshCredential();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->refreshToken, "refresh-3");
    EXPECT_EQ(read->deviceId, "DEVICE-2");
}

TEST_P(KeychainCredentialStoreTest, FailedDeletionKeepsTheItemButBlocksIt) {
    store().saveRefreshCredential({"refresh-1", "DEVICE-1"});
    store().saveAlipayLogin(pendingLogin());
    // Only this instance has the failing deletion. The reads at the end use ordinary stores, so
    // their empty answers come from the flags in the shared defaults, not from anything this
    // instance remembers.
    auto failing = store(failingDelete());
    expectKeychainUnavailable([&] { failing.clearRefreshCredential(); });
    expectKeychainUnavailable([&] { failing.clearAlipayLogin(); });
    EXPECT_TRUE(item("refresh").has_value());
    EXPECT_TRUE(item("alipay-pending").has_value());
    EXPECT_FALSE(store().readRefreshCredential().has_value());
    EXPECT_FALSE(store().readAlipayLogin().has_value());
}

TEST_P(KeychainCredentialStoreTest, DeletionOfAnAbsentItemCountsAsDone) {
    // The this-> is needed because the new local variable is already in scope in its own
    // initializer and hides the fixture's method of the same name.
    auto store = this->store([](const keychain::ItemQuery&) { return keychain::errSecItemNotFound; });
    EXPECT_NO_THROW(store.clearRefreshCredential());
    EXPECT_NO_THROW(store.clearAlipayLogin());
}

TEST_P(KeychainCredentialStoreTest, UndecodableRecordsFailWithTheDecoderErrorAndStay) {
    // Broken JSON, a token of the wrong type, a missing token and a byte that is not UTF-8. None
    // of them has the fields of a pending login either, so the same four serve for both accounts.
    const Data records[] = {dataFromString("{not json"), dataFromString(R"({"refreshToken": 1, "deviceId": "D"})"),
                            dataFromString(R"({"deviceId": "D"})"), Data{0xFF}};
    for (const auto& bytes : records) {
        putItem("refresh", bytes);
        putItem("alipay-pending", bytes);
        EXPECT_THROW(store().readRefreshCredential(), platform::json::JsonError);
        EXPECT_THROW(store().readAlipayLogin(), platform::json::JsonError);
        // Unlike an unusable device item, a record that can't be decoded is neither replaced nor
        // removed by reading it.
        EXPECT_EQ(item("refresh"), bytes);
        EXPECT_EQ(item("alipay-pending"), bytes);
    }
}

TEST_P(KeychainCredentialStoreTest, PendingLoginStoresItsExpiryAsSecondsSinceTwoThousandOne) {
    const auto login = pendingLogin();
    store().saveAlipayLogin(login);
    const auto stored = platform::json::parse(platform::stringFromData(item("alipay-pending").value()));
    EXPECT_EQ(stored["attemptId"], "attempt-1");
    EXPECT_EQ(stored["proof"], "proof-1");
    EXPECT_EQ(stored["deviceId"], "DEVICE-1");
    EXPECT_EQ(stored["consentVersion"], "consent-1");
    ASSERT_TRUE(stored["expiresAt"].is_number());
    // 2001-01-01T00:00:00Z is 978307200 in Unix time, and 1797321600.5 - 978307200 = 819014400.5.
    EXPECT_DOUBLE_EQ(stored["expiresAt"].get<double>(), 819014400.5);

    const auto read = store().readAlipayLogin();
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->attemptId, login.attemptId);
    // Exact equality is fair here, since a double holds both the whole seconds and the half
    // without rounding.
    EXPECT_EQ(read->expiresAt, login.expiresAt);

    store().clearAlipayLogin();
    EXPECT_FALSE(store().readAlipayLogin().has_value());
    store().saveAlipayLogin(pendingLogin("attempt-2"));
    EXPECT_FALSE(defaults->contains(service + ".alipay-blocked"));
    EXPECT_EQ(store().readAlipayLogin().value().attemptId, "attempt-2");
}

TEST_P(KeychainCredentialStoreTest, TheTwoRecordsNeverTouchEachOther) {
    auto credentials = store();
    // Both instances share one service and one defaults object, so a flag or item written for the
    // wrong record would show up in the other.
    auto pending = store();
    credentials.saveRefreshCredential({"refresh-1", "DEVICE-1"});
    pending.saveAlipayLogin(pendingLogin());

    pending.clearAlipayLogin();
    EXPECT_TRUE(item("refresh").has_value());
    EXPECT_FALSE(defaults->contains(service + ".restore-blocked"));
    EXPECT_TRUE(credentials.readRefreshCredential().has_value());

    pending.saveAlipayLogin(pendingLogin());
    credentials.clearRefreshCredential();
    EXPECT_TRUE(item("alipay-pending").has_value());
    EXPECT_FALSE(defaults->contains(service + ".alipay-blocked"));
    EXPECT_TRUE(pending.readAlipayLogin().has_value());

    pending.clearAlipayLogin();
    credentials.saveRefreshCredential({"refresh-2", "DEVICE-1"});
    // The flag has to survive a save of the other record; if any save lifted both, a cleared login
    // could become readable again after a failed deletion.
    EXPECT_TRUE(defaults->boolForKey(service + ".alipay-blocked"));
    EXPECT_FALSE(pending.readAlipayLogin().has_value());
    // The device identifier is no part of either.
    EXPECT_FALSE(item("device").has_value());
}

// Every TEST_P above runs once for each backend, with keychainBackendName supplying the name
// suffix.
INSTANTIATE_TEST_SUITE_P(Backends, KeychainCredentialStoreTest,
                         testing::Values(KeychainBackendKind::memory, KeychainBackendKind::secretService),
                         keychainBackendName);

// Statuses only the in-memory keychain can be made to answer, and the store's defaults.
class KeychainCredentialStoreMemoryTest : public HistoryTest {
protected:
    // The defaults have to be installed before a test constructs its store, because these tests
    // use the constructor without arguments and hand it neither a service nor defaults.
    void SetUp() override {
        HistoryTest::SetUp();
        defaults = std::make_shared<platform::defaults::MemoryDefaults>();
        platform::defaults::install(defaults);
    }
    // Takes this test's defaults out again before the base fixture is torn down, so that later
    // tests don't find its flags.
    void TearDown() override {
        platform::defaults::install(nullptr);
        HistoryTest::TearDown();
    }

    std::shared_ptr<platform::defaults::MemoryDefaults> defaults;
};

TEST_F(KeychainCredentialStoreMemoryTest, DefaultsAddressTheAppServiceAndTheStandardDefaults) {
    KeychainCredentialStore store;
    const auto identifier = store.deviceIdentifier();
    store.saveRefreshCredential({"refresh-1", identifier});
    store.saveAlipayLogin(pendingLogin());
    for (const char* account : {"device", "refresh", "alipay-pending"}) {
        SCOPED_TRACE(account);
        // Here keychain is the fixture's in-memory object, while keychain:: still finds the
        // namespace alias, since lookup of a name before :: ignores variables.
        const auto stored = keychain->item("plenko.vorli.ios.authentication", account);
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->accessibility, keychain::Accessibility::whenUnlockedThisDeviceOnly);
    }
    EXPECT_EQ(keychain->items().size(), 3u);

    store.clearRefreshCredential();
    store.clearAlipayLogin();
    // One removal for each clear shows that the built-in deletion goes through the installed
    // keychain. The device item is the one left.
    EXPECT_EQ(keychain->calls(Operation::remove), 2);
    EXPECT_EQ(keychain->items().size(), 1u);
    EXPECT_TRUE(defaults->boolForKey("plenko.vorli.ios.authentication.restore-blocked"));
    EXPECT_TRUE(defaults->boolForKey("plenko.vorli.ios.authentication.alipay-blocked"));
    // Another instance sees the same flags and items.
    KeychainCredentialStore other;
    EXPECT_FALSE(other.readRefreshCredential().has_value());
    EXPECT_EQ(other.deviceIdentifier(), identifier);
}

TEST_F(KeychainCredentialStoreMemoryTest, BlockedReadsDoNotReachTheKeychain) {
    KeychainCredentialStore store;
    store.saveRefreshCredential({"refresh-1", "DEVICE-1"});
    store.saveAlipayLogin(pendingLogin());
    store.clearRefreshCredential();
    store.clearAlipayLogin();
    keychain->injectStatus(Operation::copyMatching, keychain::errSecInteractionNotAllowed);
    // The baseline is taken after the saves and clears, so only lookups made by the two reads
    // below would raise the count. Such a lookup would also meet the injected status and throw.
    const int copies = keychain->calls(Operation::copyMatching);
    EXPECT_FALSE(store.readRefreshCredential().has_value());
    EXPECT_FALSE(store.readAlipayLogin().has_value());
    EXPECT_EQ(keychain->calls(Operation::copyMatching), copies);
}

TEST_F(KeychainCredentialStoreMemoryTest, ReadFailuresBecomeKeychainUnavailable) {
    KeychainCredentialStore store;
    // errSecSuccess injected into copyMatching answers without data.
    for (const auto status : {keychain::errSecInteractionNotAllowed, keychain::errSecNotAvailable, keychain::errSecParam,
                              keychain::errSecSuccess}) {
        SCOPED_TRACE(status);
        keychain->injectStatus(Operation::copyMatching, status);
        expectKeychainUnavailable([&] { store.deviceIdentifier(); });
        expectKeychainUnavailable([&] { store.readRefreshCredential(); });
        expectKeychainUnavailable([&] { store.readAlipayLogin(); });
    }
    // No identifier is made when the lookup fails.
    EXPECT_EQ(keychain->calls(Operation::add), 0);
    EXPECT_TRUE(keychain->items().empty());
}

TEST_F(KeychainCredentialStoreMemoryTest, WriteFailuresBecomeKeychainUnavailableAndKeepTheBlock) {
    KeychainCredentialStore store;
    // Nothing is stored yet, but clearing still sets the flag, which gives the failed saves below
    // a block to preserve.
    store.clearRefreshCredential();
    store.clearAlipayLogin();

    keychain->injectStatus(Operation::add, keychain::errSecInteractionNotAllowed);
    expectKeychainUnavailable([&] { store.saveRefreshCredential({"refresh-1", "DEVICE-1"}); });
    expectKeychainUnavailable([&] { store.saveAlipayLogin(pendingLogin()); });
    // The lookup succeeds and finds nothing, so it is storing the new identifier that fails. The
    // caller gets an error rather than an identifier that was not kept.
    expectKeychainUnavailable([&] { store.deviceIdentifier(); });
    EXPECT_TRUE(defaults->boolForKey("plenko.vorli.ios.authentication.restore-blocked"));
    EXPECT_TRUE(defaults->boolForKey("plenko.vorli.ios.authentication.alipay-blocked"));
    keychain->clearInjectedStatuses();

    // An existing item whose update fails: the new bytes are not in, the block stays.
    store.saveRefreshCredential({"refresh-1", "DEVICE-1"});
    // The save has lifted the block, so this sets it again. The item is then put back directly
    // through the keychain, which makes the next save an update while the flag stays set.
    store.clearRefreshCredential();
    ASSERT_EQ(keychain->add({"plenko.vorli.ios.authentication", "refresh"}, dataFromString("{}"),
                            keychain::Accessibility::whenUnlockedThisDeviceOnly),
              keychain::errSecSuccess);
    keychain->injectStatus(Operation::update, keychain::errSecNotAvailable);
    expectKeychainUnavailable([&] { store.saveRefreshCredential({"refresh-2", "DEVICE-1"}); });
    EXPECT_EQ(keychain->item("plenko.vorli.ios.authentication", "refresh")->value, dataFromString("{}"));
    // If the flag had been lifted, reading {} would throw JsonError for its missing fields; an
    // empty answer shows that the block was checked first.
    EXPECT_FALSE(store.readRefreshCredential().has_value());
    keychain->clearInjectedStatuses();

    // A device item that is unusable and cannot be replaced gives no identifier.
    ASSERT_EQ(keychain->add({"plenko.vorli.ios.authentication", "device"}, Data{},
                            keychain::Accessibility::whenUnlockedThisDeviceOnly),
              keychain::errSecSuccess);
    // The empty item is found and judged unusable, and its replacement has to go through an update
    // because the account already exists.
    keychain->injectStatus(Operation::update, keychain::errSecInteractionNotAllowed);
    expectKeychainUnavailable([&] { store.deviceIdentifier(); });
}

TEST_F(KeychainCredentialStoreMemoryTest, ARecordThatCannotBeEncodedWritesNothing) {
    KeychainCredentialStore store;
    store.clearRefreshCredential();
    // The writer's own error, not a keychain failure.
    EXPECT_THROW(store.saveRefreshCredential({std::string("\xFF", 1), "DEVICE-1"}), platform::json::JsonWriteError);
    // Only the proof is malformed here, so one bad field is enough to reject the whole record.
    EXPECT_THROW(store.saveAlipayLogin({"a", std::string("\xC0", 1), "d", "v", {}}), platform::json::JsonWriteError);
    EXPECT_FALSE(keychain->item("plenko.vorli.ios.authentication", "refresh").has_value());
    // Encoding comes before the first keychain write, so a bad record leaves no item, and the flag
    // set by the earlier clear stays.
    EXPECT_EQ(keychain->calls(Operation::add), 0);
    EXPECT_TRUE(defaults->boolForKey("plenko.vorli.ios.authentication.restore-blocked"));
}

}  // namespace
}  // namespace vorli
