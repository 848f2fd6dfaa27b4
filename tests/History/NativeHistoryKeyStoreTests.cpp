/*
 * Exercises the store that creates, reads and replaces an account's database key and signing key
 * in the platform keychain. The contract suite repeats the same tests on two backends and looks
 * past the key store at the raw items, so that what is returned can be compared with what is kept.
 * The second suite uses the memory keychain's injected statuses and call counts to reach failures
 * and races that a working backend would not produce on demand. Throughout, an existing item must
 * survive a refused or failed operation.
 */
#include <gtest/gtest.h>

#include <functional>
#include <regex>

#include "History/NativeHistoryCryptoError.h"
#include "History/NativeHistoryKeyStore.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Support/HistoryTestEnvironment.h"

namespace vorli {
namespace {

using platform::Data;
namespace keychain = platform::keychain;
namespace crypto = platform::crypto;

// Has to match the service name the key store writes under; with another one the raw lookups below
// would find nothing.
constexpr const char* kService = "plenko.vorli.ios.native-history.v1";

// Returns the kind of the crypto error the call throws; other exception types pass through and
// fail the test. The value after ADD_FAILURE just satisfies the return type, and no test here
// expects it.
NativeHistoryCryptoError::Kind cryptoErrorKind(const std::function<void()>& call) {
    try {
        call();
    } catch (const NativeHistoryCryptoError& error) {
        return error.kind();
    }
    ADD_FAILURE() << "no NativeHistoryCryptoError";
    return NativeHistoryCryptoError::Kind::invalidBackup;
}

std::int32_t keychainStatus(const std::function<void()>& call) {
    try {
        call();
    } catch (const NativeHistoryCryptoError& error) {
        // An EXPECT because a fatal assertion needs a function returning void, and this one has a
        // status to return.
        EXPECT_EQ(error.kind(), NativeHistoryCryptoError::Kind::keychain);
        return error.status();
    }
    ADD_FAILURE() << "no NativeHistoryCryptoError";
    return 1;
}

// The behaviour every keychain backend must give the key store.
class NativeHistoryKeyStoreContract : public KeychainBackendTest {
protected:
    NativeHistoryKeyStore keys;

    // Reads the item directly, not through the key store. Whatever status other than success comes
    // back, the result is nullopt, so an empty optional does not by itself prove that the item is
    // missing.
    std::optional<Data> stored(const std::string& account) {
        auto result = keychain::shared().copyMatching({kService, account});
        if (result.status != keychain::errSecSuccess) return std::nullopt;
        return result.data;
    }
    // Writes past the key store's own checks, which lets a test plant bytes the key store would
    // refuse, such as a 31-byte database key.
    void put(const std::string& account, const Data& value) {
        ASSERT_EQ(keychain::shared().add({kService, account}, value,
                                         keychain::Accessibility::whenUnlockedThisDeviceOnly),
                  keychain::errSecSuccess);
    }
};

TEST_P(NativeHistoryKeyStoreContract, DatabaseKeyIsCreatedOnceAndReadBackByNewInstances) {
    const Data first = keys.databaseKey(id("user-1"));
    ASSERT_EQ(first.size(), 32u);
    EXPECT_EQ(stored("database-" + keys.fingerprint(id("user-1"))), first);
    // A fresh instance can have the key from the keychain alone, so this rules out a value merely
    // remembered inside keys.
    EXPECT_EQ(NativeHistoryKeyStore().databaseKey(id("user-1")), first);
    EXPECT_NE(keys.databaseKey(id("user-2")), first);
}

TEST_P(NativeHistoryKeyStoreContract, WrongSizedStoredDatabaseKeyIsRefusedAndLeftUntouched) {
    // The sizes are an empty item and the two neighbours of 32. The empty one must count as a
    // damaged key, not as a missing one that may be created anew.
    for (const std::size_t size : {0u, 31u, 33u}) {
        const std::string accountId = id("sized-" + std::to_string(size));
        const std::string account = "database-" + keys.fingerprint(accountId);
        const Data wrong(size, 0x5a);
        put(account, wrong);
        EXPECT_EQ(cryptoErrorKind([&] { keys.databaseKey(accountId); }), NativeHistoryCryptoError::Kind::invalidKey)
            << size;
        // The second call would succeed if the first had quietly put a new key in place. That must
        // not happen, since a database encrypted under the old key could no longer be opened.
        EXPECT_EQ(cryptoErrorKind([&] { keys.databaseKey(accountId); }), NativeHistoryCryptoError::Kind::invalidKey)
            << size;
        EXPECT_EQ(stored(account), wrong) << size;
    }
}

TEST_P(NativeHistoryKeyStoreContract, ReplaceRefusesWrongSizesAndOverwritesWithThirtyTwoBytes) {
    const Data original = keys.databaseKey(id("user-1"));
    EXPECT_EQ(cryptoErrorKind([&] { keys.replaceDatabaseKey(Data(16, 1), id("user-1")); }),
              NativeHistoryCryptoError::Kind::invalidKey);
    // The refusal has to come before the write, so the earlier key is still the one returned.
    EXPECT_EQ(keys.databaseKey(id("user-1")), original);

    const Data replacement(32, 0xA7);
    keys.replaceDatabaseKey(replacement, id("user-1"));
    EXPECT_EQ(keys.databaseKey(id("user-1")), replacement);
    // Replacing also creates the item for an account that has none yet.
    keys.replaceDatabaseKey(replacement, id("user-3"));
    EXPECT_EQ(NativeHistoryKeyStore().databaseKey(id("user-3")), replacement);
}

TEST_P(NativeHistoryKeyStoreContract, SigningKeyIsStableForAnAccountAndDistinctAcrossAccounts) {
    const auto first = keys.signingKey(id("user-1"));
    EXPECT_EQ(NativeHistoryKeyStore().signingKey(id("user-1")).publicKey(), first.publicKey());
    EXPECT_FALSE(keys.signingKey(id("user-2")).publicKey() == first.publicKey());
    // The keychain holds the raw private key, and the public key is derived from it again on
    // reading; that is why a new instance arrives at the same one.
    EXPECT_EQ(stored("signing-" + keys.fingerprint(id("user-1"))), first.rawRepresentation());
}

TEST_P(NativeHistoryKeyStoreContract, RefusedSigningKeyBytesPassThroughAndStay) {
    const std::string account = "signing-" + keys.fingerprint(id("user-1"));
    const Data zero(32, 0);
    put(account, zero);
    // The planted bytes have the right length, so the refusal comes from the crypto layer. Its
    // CryptoError arrives unchanged, unlike a database key of the wrong size, which is reported as
    // invalidKey.
    EXPECT_THROW(keys.signingKey(id("user-1")), crypto::CryptoError);
    EXPECT_EQ(stored(account), zero);
}

TEST_P(NativeHistoryKeyStoreContract, ItemsAreNamedByFingerprintOnly) {
    const std::string accountId = id("13800138000@手机");
    keys.databaseKey(accountId);
    keys.signingKey(accountId);
    const std::string fp = keys.fingerprint(accountId);
    // Finding both items under the fingerprint gives the two absence checks their meaning; without
    // it they would also pass if nothing had been stored.
    EXPECT_TRUE(stored("database-" + fp));
    EXPECT_TRUE(stored("signing-" + fp));
    EXPECT_FALSE(stored("database-" + accountId));
    EXPECT_FALSE(stored("signing-" + accountId));
}

// Runs the six contract tests once per backend, twelve runs in all, with the backend's name in
// each test name.
INSTANTIATE_TEST_SUITE_P(Backends, NativeHistoryKeyStoreContract,
                         testing::Values(KeychainBackendKind::memory, KeychainBackendKind::secretService),
                         keychainBackendName);

class NativeHistoryKeyStoreTest : public HistoryTest {
protected:
    NativeHistoryKeyStore keys;
};

TEST_F(NativeHistoryKeyStoreTest, FingerprintIsTheFirstHalfOfSha256InLowercaseHex) {
    // A SHA-256 digest has 64 hex digits, so half of it is 32 digits, or 16 bytes. The values are
    // fixed literals because keychain items and database files are named after the fingerprint: a
    // change in the hashing would leave existing ones unfindable. The non-ASCII id also pins the
    // byte encoding that is hashed.
    EXPECT_EQ(keys.fingerprint(""), "e3b0c44298fc1c149afbf4c8996fb924");
    EXPECT_EQ(keys.fingerprint("张三"), "1d841bc0ee98309cb7916670b7f0fdef");
    EXPECT_EQ(keys.fingerprint("user-1"), "c6c289e49e9c05b2145860387b73bcb1");
}

TEST_F(NativeHistoryKeyStoreTest, ItemsAreWrittenForThisDeviceWhileUnlocked) {
    keys.databaseKey("user-1");
    keys.signingKey("user-1");
    const auto items = keychain->items();
    // One database key and one signing key; a further item would mean that something else is being
    // written.
    ASSERT_EQ(items.size(), 2u);
    for (const auto& item : items) {
        EXPECT_EQ(item.service, kService);
        EXPECT_TRUE(std::regex_match(item.account, std::regex("(database|signing)-[0-9a-f]{32}"))) << item.account;
        // Keys stored this way can be read while the device is unlocked and do not move to another
        // device.
        EXPECT_EQ(keychain->item(item.service, item.account)->accessibility,
                  keychain::Accessibility::whenUnlockedThisDeviceOnly);
    }
}

TEST_F(NativeHistoryKeyStoreTest, KeychainStatusesPassThrough) {
    using Op = platform::keychain::MemoryKeychain::Operation;
    // A read that reports success without data carries status 0.
    keychain->injectStatusOnce(Op::copyMatching, keychain::errSecSuccess);
    EXPECT_EQ(keychainStatus([&] { keys.databaseKey("user-1"); }), 0);

    keychain->injectStatusOnce(Op::copyMatching, keychain::errSecInteractionNotAllowed);
    // A failed read must not be taken for a missing item. If the store went on to create a key,
    // the call would succeed and no status would come back.
    EXPECT_EQ(keychainStatus([&] { keys.signingKey("user-1"); }), keychain::errSecInteractionNotAllowed);

    keychain->injectStatusOnce(Op::add, keychain::errSecNotAvailable);
    EXPECT_EQ(keychainStatus([&] { keys.databaseKey("user-1"); }), keychain::errSecNotAvailable);
    // Nothing has been stored up to this point, so this covers the two failed reads above as well
    // as the failed add.
    EXPECT_TRUE(keychain->items().empty());

    // Puts an item in place first, so that replacing it is an update and meets the injected
    // status.
    keys.databaseKey("user-1");
    keychain->injectStatusOnce(Op::update, -25293);
    EXPECT_EQ(keychainStatus([&] { keys.replaceDatabaseKey(Data(32, 3), "user-1"); }), -25293);
}

TEST_F(NativeHistoryKeyStoreTest, RandomSourceFailureWritesNothing) {
    crypto::installRandomSource([](std::uint8_t*, std::size_t) { return std::int32_t{-1}; });
    // The status is kept in a variable so that the failing random source is taken out before the
    // checks. The source is installed outside the fixture and would otherwise reach later tests.
    // The helper also checks the kind, so a random failure is reported as a keychain error with
    // the source's own status.
    const std::int32_t status = keychainStatus([&] { keys.databaseKey("user-1"); });
    crypto::installRandomSource(nullptr);
    EXPECT_EQ(status, -1);
    EXPECT_TRUE(keychain->items().empty());
}

TEST_F(NativeHistoryKeyStoreTest, ReplaceWithWrongSizeNeverTouchesTheKeychain) {
    using Op = platform::keychain::MemoryKeychain::Operation;
    EXPECT_EQ(cryptoErrorKind([&] { keys.replaceDatabaseKey(Data(33, 1), "user-1"); }),
              NativeHistoryCryptoError::Kind::invalidKey);
    // With all four counters at zero, the length must have been checked before the first keychain
    // access.
    for (const Op op : {Op::add, Op::copyMatching, Op::update, Op::remove}) EXPECT_EQ(keychain->calls(op), 0);
}

TEST_F(NativeHistoryKeyStoreTest, KeyCreatedMeanwhileByAnotherCreatorIsKeptNotOverwritten) {
    using Op = platform::keychain::MemoryKeychain::Operation;
    const Data live(32, 0x11);
    const std::string account = "database-" + keys.fingerprint("user-1");
    ASSERT_EQ(keychain->add({kService, account}, live, keychain::Accessibility::whenUnlockedThisDeviceOnly), 0);
    // The read misses the item, as if the other creator added it right after.
    keychain->injectStatusOnce(Op::copyMatching, keychain::errSecItemNotFound);
    // The injected miss lasts for one read, so a later read finds the live item. Returning a newly
    // generated key instead would let the caller encrypt with a key that is stored nowhere.
    EXPECT_EQ(keys.databaseKey("user-1"), live);
    EXPECT_EQ(keychain->item(kService, account)->value, live);

    const auto signing = keys.signingKey("user-2");
    // The same race for the signing key, compared by public key.
    keychain->injectStatusOnce(Op::copyMatching, keychain::errSecItemNotFound);
    EXPECT_EQ(keys.signingKey("user-2").publicKey(), signing.publicKey());
}

TEST_F(NativeHistoryKeyStoreTest, MissingKeyIsNotMadeWhenTheCallerForbidsIt) {
    // The second argument says whether a missing key may be created. With false the absence is
    // reported, so the caller does not get a new key that could not open an existing database.
    EXPECT_EQ(cryptoErrorKind([&] { keys.databaseKey("user-1", false); }),
              NativeHistoryCryptoError::Kind::missingDatabaseKey);
    EXPECT_TRUE(keychain->items().empty());
    const Data made = keys.databaseKey("user-1", true);
    // Forbidding creation does not stand in the way of reading a key that exists.
    EXPECT_EQ(keys.databaseKey("user-1", false), made);
}

}  // namespace
}  // namespace vorli
