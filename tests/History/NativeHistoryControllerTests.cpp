/*
 * Exercises what it takes to hand out a receipt for one account's history on one device.
 * Constructing a controller opens the encrypted database and also needs a signing key and a backup
 * folder, and its receipt must equal the one the verifier yields from the same two ids. The
 * fixture tests make that path fail at different stages and watch the process's own descriptors to
 * see that a failed or finished attempt does not keep the database open. The remaining tests need
 * no fixture and pin the receipt as a plain value: its text, its equality and its JSON form.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "History/NativeHistoryBindingReceipt.h"
#include "History/NativeHistoryBindingVerifier.h"
#include "History/NativeHistoryController.h"
#include "History/NativeHistoryCryptoError.h"
#include "History/NativeHistoryKeyStore.h"
#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Json/Json.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Support/HistoryTestEnvironment.h"

namespace vorli {
namespace {

namespace fs = std::filesystem;
using Kind = NativeHistoryStoreError::Kind;
using Json = nlohmann::json;

// Spelled out here instead of being read from the code under test, so a changed claim in the
// receipt makes the tests fail.
const std::string kAuthority = "server_sqlite";
const std::string kSource = "authenticated_envelope_user_id";

// Whether this process holds any descriptor on the database file or its "-wal"/"-shm" files.
bool holdsDatabaseOpen(const fs::path& database) {
    // The links under /proc/self/fd show resolved paths, so the database path has to be resolved
    // as well or a symlinked directory would hide a match. The weak form also accepts a file that
    // does not exist yet.
    const std::string prefix = fs::weakly_canonical(database).string();
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        // A descriptor can be gone by the time its link is read, the iterator's own among them.
        // The error_code overload turns that into a skipped entry instead of an exception.
        std::error_code error;
        const fs::path target = fs::read_symlink(entry.path(), error);
        // A prefix match is what brings in the "-wal" and "-shm" files, whose names merely extend
        // the database name.
        if (!error && target.string().rfind(prefix, 0) == 0) return true;
    }
    return false;
}

// Runs the call and returns a copy of the error it throws, so a test can compare kind, message or
// the whole value. An exception of another type is not caught here and fails the test by itself.
// If nothing is thrown there is no Error to return, so after recording the failure it throws and
// thereby ends the test body.
template <class Error>
Error thrown(const std::function<void()>& call) {
    try {
        call();
    } catch (const Error& error) {
        return error;
    }
    ADD_FAILURE() << "the expected error was not thrown";
    throw std::logic_error("no error");
}

class HistoryControllerTest : public HistoryTest {
protected:
    // Rebuilds the file name from the fingerprint: "user-1" gives
    // "history-c6c289e49e9c05b2145860387b73bcb1.db". It must agree with the name the store uses,
    // because holdsDatabaseOpen would answer false for a wrong path and the "closed" checks would
    // pass for no reason.
    fs::path databasePath(const std::string& accountId) const {
        return root() / "NativeHistory" / ("history-" + keys.fingerprint(accountId) + ".db");
    }

    NativeHistoryKeyStore keys;
};

TEST_F(HistoryControllerTest, ReceiptNamesAccountAndDeviceByFingerprintWithFixedClaims) {
    NativeHistoryController controller("user-1", "device-1");
    const NativeHistoryBindingReceipt receipt = controller.bindingReceipt();

    EXPECT_EQ(receipt.accountFingerprint(), keys.fingerprint("user-1"));
    EXPECT_EQ(receipt.deviceFingerprint(), keys.fingerprint("device-1"));
    EXPECT_EQ(receipt.engine(), "SQLCipher");
    EXPECT_TRUE(receipt.encrypted());
    EXPECT_EQ(receipt.productionAuthority(), kAuthority);
    EXPECT_EQ(receipt.mappingSource(), kSource);
    EXPECT_EQ(receipt.accessibilityValue(), "READY; SQLCipher; encrypted=true; account=" + keys.fingerprint("user-1") +
                                                "; device=" + keys.fingerprint("device-1") +
                                                "; authority=server_sqlite; source=authenticated_envelope_user_id");

    // The receipt describes the history, not the controller that issued it.
    EXPECT_EQ(NativeHistoryController("user-1", "device-1").bindingReceipt(), receipt);
    // The first controller is still alive here, so this also shows that the verifier can open the
    // same history alongside it.
    EXPECT_EQ(NativeHistoryBindingVerifier().verify("user-1", "device-1"), receipt);
}

TEST_F(HistoryControllerTest, ReceiptsDifferOnlyInTheFingerprintOfWhatDiffers) {
    const NativeHistoryBindingReceipt base = NativeHistoryController("user-1", "device-1").bindingReceipt();
    const NativeHistoryBindingReceipt otherDevice = NativeHistoryController("user-1", "device-2").bindingReceipt();
    const NativeHistoryBindingReceipt otherAccount = NativeHistoryController("user-2", "device-1").bindingReceipt();

    EXPECT_NE(otherDevice, base);
    // The expected receipt takes five fields from the base and replaces one. The inequality above
    // would also hold if several fields had changed; this check would not.
    EXPECT_EQ(otherDevice, NativeHistoryBindingReceipt(base.accountFingerprint(), keys.fingerprint("device-2"),
                                                       base.engine(), base.encrypted(), base.productionAuthority(),
                                                       base.mappingSource()));
    EXPECT_NE(otherAccount, base);
    EXPECT_EQ(otherAccount, NativeHistoryBindingReceipt(keys.fingerprint("user-2"), base.deviceFingerprint(),
                                                        base.engine(), base.encrypted(), base.productionAuthority(),
                                                        base.mappingSource()));
}

TEST_F(HistoryControllerTest, EmptyIdsFailConstructionAndVerificationBeforeAnythingIsCreated) {
    // Deduction turns the literals into const char* whatever their length, so the three pairs
    // share one type and can stand in one braced list.
    for (const auto& [account, device] : {std::pair{"", "device-1"}, std::pair{"user-1", ""}, std::pair{"", ""}}) {
        EXPECT_EQ(thrown<NativeHistoryStoreError>([&] { NativeHistoryController(account, device); }).kind(),
                  Kind::invalidPayload);
        EXPECT_EQ(thrown<NativeHistoryStoreError>([&] { NativeHistoryBindingVerifier().verify(account, device); }).kind(),
                  Kind::invalidPayload);
    }
    // Checked after the loop, so it covers all six attempts: the ids have to be refused before a
    // key is stored or a folder is made.
    EXPECT_TRUE(keychain->items().empty());
    EXPECT_FALSE(fs::exists(root() / "NativeHistory"));
    EXPECT_FALSE(fs::exists(root() / "NativeHistoryBackups"));
}

TEST_F(HistoryControllerTest, DatabaseThatItsKeyDoesNotOpenGivesNoReceiptAndStaysClosed) {
    // Creates the database under its first key. Without this step there would be no file for the
    // replaced key to fail on.
    NativeHistoryBindingVerifier().verify("user-1", "device-1");
    // The size has to be 32, since replaceDatabaseKey refuses other lengths and the test would
    // never reach the database.
    platform::Data otherKey(32);
    ASSERT_EQ(platform::crypto::randomBytes(otherKey.data(), otherKey.size()), 0);
    keys.replaceDatabaseKey(otherKey, "user-1");

    const auto constructionError =
        thrown<NativeHistoryStoreError>([] { NativeHistoryController("user-1", "device-1"); });
    EXPECT_EQ(constructionError.kind(), Kind::sqlite);
    // The message must tell of the failed opening; a bare "closed" would hide the cause.
    EXPECT_NE(constructionError.message(), "closed");
    // Comparing whole errors shows that the verifier adds nothing of its own, and that the first
    // failure left nothing behind that changes the outcome of a second attempt.
    EXPECT_EQ(thrown<NativeHistoryStoreError>([] { NativeHistoryBindingVerifier().verify("user-1", "device-1"); }),
              constructionError);
    EXPECT_FALSE(holdsDatabaseOpen(databasePath("user-1")));
}

TEST_F(HistoryControllerTest, VerificationClosesTheDatabaseAgain) {
    {
        // The probe itself must see an open database, or its "closed" would prove nothing.
        NativeHistoryController controller("user-1", "device-1");
        ASSERT_TRUE(holdsDatabaseOpen(databasePath("user-1")));
    }
    // The controller was destroyed at the closing brace. This is an ASSERT because a descriptor
    // left over from it would make the last check blame the verifier.
    ASSERT_FALSE(holdsDatabaseOpen(databasePath("user-1")));

    // Sign-in holds the verifier only through its interface.
    const std::unique_ptr<NativeHistoryBindingVerifying> verifier = std::make_unique<NativeHistoryBindingVerifier>();
    EXPECT_EQ(verifier->verify("user-1", "device-1").accountFingerprint(), keys.fingerprint("user-1"));
    EXPECT_FALSE(holdsDatabaseOpen(databasePath("user-1")));
}

TEST_F(HistoryControllerTest, LaterConstructionFailuresPassThroughAndCloseTheStore) {
    // The signing key cannot be stored: the store was already open when the signer failed.
    NativeHistoryStore("user-1", "device-1");
    // The bare store above has already created the database and its key, so the signing key is the
    // item still to be added. Without that store the add of the database key would fail first,
    // before a database was open. The injected status stays in force until it is cleared.
    keychain->injectStatus(platform::keychain::MemoryKeychain::Operation::add, platform::keychain::errSecNotAvailable);
    EXPECT_EQ(thrown<NativeHistoryCryptoError>([] { NativeHistoryController("user-1", "device-1"); }),
              NativeHistoryCryptoError::keychain(platform::keychain::errSecNotAvailable));
    EXPECT_FALSE(holdsDatabaseOpen(databasePath("user-1")));
    keychain->clearInjectedStatuses();

    // The backup folder cannot be created: a file stands where it belongs.
    std::ofstream(root() / "NativeHistoryBackups") << "not a folder";
    // With the keychain working again, the blocked folder is the obstacle left. The filesystem
    // error has to arrive as it is, not wrapped in a history error, and the open store must still
    // be closed on the way out.
    EXPECT_THROW(NativeHistoryController("user-1", "device-1"), fs::filesystem_error);
    EXPECT_FALSE(holdsDatabaseOpen(databasePath("user-1")));
    EXPECT_THROW(NativeHistoryBindingVerifier().verify("user-1", "device-1"), fs::filesystem_error);
}

// The fingerprints have the real length of 32 characters and differ from each other, so swapping
// account and device would show.
NativeHistoryBindingReceipt sampleReceipt() {
    return NativeHistoryBindingReceipt(std::string(32, 'a'), std::string(32, 'b'), "SQLCipher", true, kAuthority,
                                       kSource);
}

TEST(BindingReceipt, AccessibilityValueWritesEveryFieldInOrder) {
    // These values differ from the usual claims, so text that was hard-coded in the receipt
    // instead of taken from its fields would be noticed.
    const NativeHistoryBindingReceipt receipt("0123", "4567", "Engine X", false, "elsewhere", "somewhere");
    EXPECT_EQ(receipt.accessibilityValue(),
              "READY; Engine X; encrypted=false; account=0123; device=4567; authority=elsewhere; source=somewhere");
}

TEST(BindingReceipt, EqualOnlyWhenAllSixFieldsAreEqual) {
    const NativeHistoryBindingReceipt base = sampleReceipt();
    // One variant per field, in constructor order. The engine differs in letter case alone and the
    // authority by one trailing space, so a comparison that trims or folds case would fail.
    const NativeHistoryBindingReceipt variants[] = {
        {std::string(32, 'c'), std::string(32, 'b'), "SQLCipher", true, kAuthority, kSource},
        {std::string(32, 'a'), std::string(32, 'c'), "SQLCipher", true, kAuthority, kSource},
        {std::string(32, 'a'), std::string(32, 'b'), "sqlcipher", true, kAuthority, kSource},
        {std::string(32, 'a'), std::string(32, 'b'), "SQLCipher", false, kAuthority, kSource},
        {std::string(32, 'a'), std::string(32, 'b'), "SQLCipher", true, kAuthority + " ", kSource},
        {std::string(32, 'a'), std::string(32, 'b'), "SQLCipher", true, kAuthority, "other"},
    };
    for (const auto& variant : variants) EXPECT_NE(variant, base) << variant.accessibilityValue();
    const NativeHistoryBindingReceipt copy = base;
    // Guards against a comparison that never reports equality, which would pass the loop above.
    EXPECT_EQ(copy, base);
}

TEST(BindingReceipt, CodesAsAnObjectOfTheSixFieldNames) {
    const NativeHistoryBindingReceipt receipt = sampleReceipt();
    const Json coded = receipt;
    // Object comparison ignores key order but not extra or absent keys, so this fixes the exact
    // set of six names.
    EXPECT_EQ(coded, (Json{{"accountFingerprint", std::string(32, 'a')},
                           {"deviceFingerprint", std::string(32, 'b')},
                           {"engine", "SQLCipher"},
                           {"encrypted", true},
                           {"productionAuthority", kAuthority},
                           {"mappingSource", kSource}}));
    EXPECT_EQ(coded.get<NativeHistoryBindingReceipt>(), receipt);
    // Goes through text as well, since the line above converts in memory without writing or
    // parsing anything.
    EXPECT_EQ(platform::json::parse(coded.dump()).get<NativeHistoryBindingReceipt>(), receipt);

    Json withExtra = coded;
    // An unknown key is ignored on decoding, so a receipt that carries additional fields can still
    // be read.
    withExtra["unknown"] = 1;
    EXPECT_EQ(NativeHistoryBindingReceipt::fromJSON(withExtra), receipt);
}

TEST(BindingReceipt, DecodingRefusesMissingKeysAndWrongTypes) {
    const Json coded = sampleReceipt().toJSON();
    // Each round damages one key in a fresh copy, so the refusal can be put down to that key.
    for (const auto& [key, value] : coded.items()) {
        Json missing = coded;
        missing.erase(key);
        EXPECT_THROW(NativeHistoryBindingReceipt::fromJSON(missing), platform::json::JsonError) << "without " << key;

        Json mistyped = coded;
        // The boolean becomes the string "true" and the strings become the number 1, values that a
        // lenient decoder might convert.
        mistyped[key] = value.is_boolean() ? Json("true") : Json(1);
        EXPECT_THROW(NativeHistoryBindingReceipt::fromJSON(mistyped), platform::json::JsonError) << "mistyped " << key;

        Json nulled = coded;
        // A null differs from a missing key, because a lookup still finds it; it has to be refused
        // too.
        nulled[key] = nullptr;
        EXPECT_THROW(NativeHistoryBindingReceipt::fromJSON(nulled), platform::json::JsonError) << "null " << key;
    }
    // The array holds a perfectly good receipt, which must not be unwrapped. The empty object has
    // the right type but none of the fields.
    for (const Json& notAnObject : {Json::array({coded}), Json("receipt"), Json(nullptr), Json::object()}) {
        EXPECT_THROW(NativeHistoryBindingReceipt::fromJSON(notAnObject), platform::json::JsonError) << notAnObject;
    }
}

}  // namespace
}  // namespace vorli
