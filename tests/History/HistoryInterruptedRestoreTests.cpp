/*
 * Tests what opening a history store does with a database image lying beside the account's
 * database under the suffix ".restore". The first group writes chosen mixes of key, database, log
 * and image by hand and checks which turns open and which files change. The second group lets a
 * child process run a real restore, ends it with SIGKILL around the write of the database key, and
 * has a second child open the history. Files under a temporary root and the keychain carry the
 * state between processes, so the parent installs a new keychain object before it looks at the
 * key.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "History/Base64URL.h"
#include "History/NativeHistoryBackup.h"
#include "History/NativeHistoryBindingVerifier.h"
#include "History/NativeHistoryCryptoError.h"
#include "History/NativeHistoryKeyStore.h"
#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Files/Files.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Platform/Keychain/SecretServiceKeychain.h"
#include "Support/ChildRole.h"
#include "Support/HistoryTestAccess.h"
#include "Support/HistoryTestEnvironment.h"
#include "Support/PrivateKeyring.h"
#include "Support/FileBackedMemoryKeychain.h"
#include "Support/ProcessEndingKeychain.h"
#include "Support/TemporaryApplicationSupport.h"

namespace vorli {
namespace {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace keychain = platform::keychain;
using Access = NativeHistoryStoreTestAccess;
using Value = NativeHistoryStore::Value;
using platform::Data;
using Ids = std::vector<std::string>;

Value turn(const std::string& id) {
    return Value{{"id", id}, {"role", "user"}, {"content", "内容 " + id}, {"created_at", 1793200000}};
}

Ids idsOf(NativeHistoryStore& store) {
    Ids ids;
    for (const auto& row : Access::query(store, "SELECT id FROM messages ORDER BY id")) ids.push_back(row.at(0));
    return ids;
}

// Turns the outcome of a call into text that a table row can hold: "none" when it returns,
// otherwise a prefix for the kind of error and its message. The specific handlers stand before the
// std::exception one because the first matching handler wins.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NativeHistoryStoreError& error) {
        return "sqlite " + error.message();
    } catch (const NativeHistoryCryptoError& error) {
        return error.kind() == NativeHistoryCryptoError::Kind::missingDatabaseKey ? "missingDatabaseKey"
                                                                                   : std::string("crypto ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "none";
}

// A missing file gives nullopt, which differs from an empty file's empty Data, so one comparison
// covers both presence and content. With the error_code, exists() reports a failed lookup as
// absence instead of throwing.
std::optional<Data> contentsOf(const fs::path& path) {
    std::error_code missing;
    if (!fs::exists(path, missing)) return std::nullopt;
    return files::readFile(path);
}

// Appends to the text of the path; the / operator of fs::path would add a folder level instead.
std::string withSuffix(const fs::path& path, const char* suffix) { return path.string() + suffix; }

// A database of its own, closed, as its file and key.
NativeHistoryStore::Snapshot imageOf(const std::string& account, const Ids& ids) {
    {
        // The inner block closes the store before its file is read. SQLite normally folds the
        // write-ahead log into the main file when the last connection closes, so the bytes read
        // afterwards hold the appended turns.
        NativeHistoryStore store(account, "image-device");
        for (const auto& id : ids) store.append(turn(id));
    }
    const NativeHistoryKeyStore keys;
    return {keys.databaseKey(account, false), files::readFile(NativeHistoryStore::databasePath(keys, account))};
}

// ---------------------------------------------------------------------------------------
// Which states a start completes, set up file by file.

class HistoryInterruptedRestoreStates : public HistoryTest {};

// Builds the ingredients first, then lets each table row start from an emptied set of files and
// its own key item. Each row opens the store once and compares the failure text, the turns, the
// image, the database file and the key with what the row expects.
TEST_F(HistoryInterruptedRestoreStates, AStartPutsTheImageInPlaceOnlyWhenTheKeyOpensItAndNotTheFile) {
    const std::string account = "user-1";
    const NativeHistoryKeyStore keys;
    const fs::path database = NativeHistoryStore::databasePath(keys, account);
    const std::string pending = withSuffix(database, ".restore");

    // The account's own database (its key made here) and, taken while it was open, a log of
    // committed frames under that key.
    Data previousLog;
    {
        NativeHistoryStore store(account, "device-1");
        store.append(turn("p-1"));
        store.append(turn("p-2"));
        // Read while the store is open, since closing the last connection normally removes the
        // log.
        previousLog = files::readFile(withSuffix(database, "-wal"));
    }
    const Data previousKey = keys.databaseKey(account, false);
    // A log of SQLite starts with a 32-byte header, so a longer one also holds frame data. Without
    // frames the stale log rows would show nothing.
    ASSERT_GT(previousLog.size(), 32u);
    const Data previousImage = files::readFile(database);
    // Made under other account names, so each image comes with its own key. The rows in which a
    // key opens only one of the two files depend on that.
    const NativeHistoryStore::Snapshot newer = imageOf("image-a", {"n-1"});
    const NativeHistoryStore::Snapshot third = imageOf("image-b", {"t-1"});
    // The same key as the account's own: a backup of this device, taken later.
    Data laterImage;
    {
        NativeHistoryStore store(account, "device-1");
        store.append(turn("p-3"));
    }
    // Holds p-3 as well, so a row that expects only p-1 and p-2 shows that this image was not
    // taken.
    laterImage = files::readFile(database);
    // Under the account's key, but its counters table no longer takes the schema's rows:
    // the key opens it, the store's opening fails.
    Data brokenImage;
    {
        NativeHistoryStore store(account, "device-1");
        // Three columns instead of the two values the store inserts when it opens; this gives the
        // exact error text expected in the table below.
        Access::execute(store, "DROP TABLE sync_state; CREATE TABLE sync_state(a,b,c);");
    }
    brokenImage = files::readFile(database);
    // Uniform filler that no key opens as a database.
    const Data noDatabase(8192, 0x5A);

    // One starting state and its expected end. An empty optional means that the item is not
    // written at all; staleLog puts the log saved above beside the database file.
    struct Case {
        const char* name;
        std::optional<Data> key;
        std::optional<Data> file;
        bool staleLog;
        std::optional<Data> image;
        // "none" when the store opens, else the failure.
        std::string failure;
        Ids ids;
        bool imageStays;
    };
    // Only the first row moves the image into place: its key fails on the file and opens the
    // image. Its stale log belongs to the old file, and the turns must still come out as n-1
    // alone. In the row without a database file the store opens empty and the image stays, so a
    // missing file is not taken as a reason to use the image.
    const Case cases[] = {
        {"the key opens the image only", newer.key, previousImage, true, newer.database, "none", {"n-1"}, false},
        {"the key opens both", previousKey, previousImage, false, laterImage, "none", {"p-1", "p-2"}, true},
        {"the key opens the file only", previousKey, previousImage, true, newer.database, "none", {"p-1", "p-2"}, true},
        {"the key opens the file, which fails the schema", previousKey, brokenImage, false, laterImage,
         "sqlite table sync_state has 3 columns but 2 values were supplied", {}, true},
        {"the key opens neither", third.key, previousImage, false, newer.database, "sqlite file is not a database", {},
         true},
        {"the image is no database", newer.key, previousImage, false, noDatabase, "sqlite file is not a database", {},
         true},
        {"no image beside the file", newer.key, previousImage, false, std::nullopt, "sqlite file is not a database", {},
         false},
        {"no database file", newer.key, std::nullopt, false, newer.database, "none", {}, true},
        {"no key", std::nullopt, previousImage, false, newer.database, "missingDatabaseKey", {}, true},
    };
    // Addresses the account's database key item directly, so that a row can set or leave out the
    // key without going through a store.
    const keychain::ItemQuery keyItem{keys.service(), "database-" + keys.fingerprint(account)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Covers the database, the image and the side files of both, so nothing from the row
        // before leaks in. Removing a file that does not exist is not an error.
        for (const char* suffix : {"", "-wal", "-shm", ".restore", ".restore-wal", ".restore-shm"}) {
            fs::remove(withSuffix(database, suffix));
        }
        // Here keychain is the fixture's object, while keychain:: still names the namespace,
        // because lookup before :: passes over objects. The old item goes first so that the add
        // below does not meet it.
        keychain->remove(keyItem);
        if (c.key) {
            ASSERT_EQ(keychain->add(keyItem, *c.key, keychain::Accessibility::whenUnlockedThisDeviceOnly), 0);
        }
        if (c.file) files::writeAtomically(database, *c.file, files::FileProtection::complete);
        if (c.staleLog) files::writeAtomically(withSuffix(database, "-wal"), previousLog, files::FileProtection::complete);
        if (c.image) files::writeAtomically(pending, *c.image, files::FileProtection::complete);

        // An optional, because a constructor that throws inside emplace leaves it empty; the
        // branch below reads the outcome from that.
        std::optional<NativeHistoryStore> store;
        EXPECT_EQ(failureOf([&] { store.emplace(account, "device-1"); }), c.failure);
        if (store) {
            EXPECT_EQ(idsOf(*store), c.ids);
            EXPECT_EQ(Access::query(*store, "PRAGMA integrity_check"), (Access::Rows{{"ok"}}));
            // Closed before the second opening, so that one starts from the files alone.
            store.reset();
            if (c.image && !c.imageStays) {
                // The next start opens the image put in place the ordinary way.
                NativeHistoryStore again(account, "device-2");
                EXPECT_EQ(idsOf(again), c.ids);
            }
        } else if (c.file) {
            // Compares bytes, so a failed opening may not even rewrite the file.
            EXPECT_EQ(contentsOf(database), c.file) << "a file that did not open was changed";
        }
        // Either the image is unchanged byte for byte or it is gone.
        EXPECT_EQ(contentsOf(pending), c.imageStays ? c.image : std::nullopt);
        // Trying a key on the image must not leave side files next to it.
        EXPECT_FALSE(fs::exists(pending + "-wal"));
        EXPECT_FALSE(fs::exists(pending + "-shm"));
        // Also covers the row without a key: the failed opening must not have created one.
        const auto stored = keychain->item(keyItem.service, keyItem.account);
        EXPECT_EQ(stored ? std::optional<Data>(stored->value) : std::nullopt, c.key) << "the key item changed";
    }
}

// ---------------------------------------------------------------------------------------
// The same across processes: a restore killed around its key write, then a fresh start.

constexpr const char* kRestoreRole = "history-restore-killed-at-key-write";
constexpr const char* kOpenRole = "history-open";

// Where the key lives between processes. The arguments carry it as "memory" or "secret-service".
enum class Backend { memory, secretService };

// The keychain a child process works with: the in-memory one from the file that carries it
// from process to process, or the private Secret Service the test process started (its bus
// address comes with the environment).
std::shared_ptr<keychain::KeychainBackend> deviceKeychain(const test::ChildRole::Arguments& arguments) {
    // Any text other than "memory" selects the Secret Service.
    if (arguments.at("backend") == "memory") {
        return std::make_shared<test::FileBackedMemoryKeychain>(arguments.at("keychain_file"));
    }
    return std::make_shared<keychain::SecretServiceKeychain>();
}

// Restores the backup through the account's backup object, as the page's call does, and
// ends the process at the database key's write. Returning at all is a failure.
int restoreUntilKilled(const test::ChildRole::Arguments& arguments, int reportFd) {
    files::installApplicationSupportRoot(fs::path(arguments.at("root")));
    const NativeHistoryKeyStore keys;
    const std::string& account = arguments.at("account");
    // Wraps the device's keychain and watches one item, the account's database key. Any moment
    // other than "before" means after the write.
    keychain::install(std::make_shared<test::ProcessEndingKeychain>(
        deviceKeychain(arguments), keychain::ItemQuery{keys.service(), "database-" + keys.fingerprint(account)},
        arguments.at("moment") == "before" ? test::ProcessEndingKeychain::Moment::beforeWrite
                                           : test::ProcessEndingKeychain::Moment::afterWrite));
    // SetUp has already created the account's key. If it were absent, opening the store would have
    // to write one, and the process would end here, before "restoring" is reported.
    auto store = std::make_shared<NativeHistoryStore>(account, "device-1");
    NativeHistoryBackup backup(account, store);
    test::ChildRole::report(reportFd, "restoring\n");
    backup.restore(arguments.at("path"), arguments.at("recovery_key"));
    test::ChildRole::report(reportFd, "restore returned\n");
    return 3;
}

// A start of the app: the sign-in's binding check, then the history itself. Reports the
// turns, one id a line, or the failure.
int openHistory(const test::ChildRole::Arguments& arguments, int reportFd) {
    files::installApplicationSupportRoot(fs::path(arguments.at("root")));
    keychain::install(deviceKeychain(arguments));
    const std::string& account = arguments.at("account");
    try {
        NativeHistoryBindingVerifier().verify(account, "device-1");
        NativeHistoryStore store(account, "device-1");
        for (const auto& id : idsOf(store)) test::ChildRole::report(reportFd, id + "\n");
    } catch (const std::exception& error) {
        // The error text travels in the report, which the test prints when the exit status is not
        // 0.
        test::ChildRole::report(reportFd, std::string("failed: ") + error.what() + "\n");
        return 1;
    }
    return 0;
}

// Registers both roles when the constant is initialised; SetUp asserts the result before anything
// else.
const bool registered = test::ChildRole::registerRole(kRestoreRole, restoreUntilKilled) &&
                        test::ChildRole::registerRole(kOpenRole, openHistory);

struct KillCase {
    Backend backend;
    test::ProcessEndingKeychain::Moment moment;
};

// Gives names such as "MemoryKilledAfterKeyWrite". SetUp builds the account name from the test's
// name, so this text also becomes part of the account.
std::string killCaseName(const testing::TestParamInfo<KillCase>& info) {
    return std::string(info.param.backend == Backend::memory ? "Memory" : "SecretService") +
           (info.param.moment == test::ProcessEndingKeychain::Moment::afterWrite ? "KilledAfterKeyWrite"
                                                                                : "KilledBeforeKeyWrite");
}

// Sets up two devices one after the other: one that only produces a backup, and the one whose
// restore is interrupted. Turns b-1 and b-2 come from the backup, p-1 and p-2 from the device
// itself, so the ids show which database was opened.
class HistoryInterruptedRestore : public testing::TestWithParam<KillCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(registered);
        if (GetParam().backend == Backend::secretService) {
            ASSERT_TRUE(test::PrivateKeyring::ensureRunning());
        }
        // The private keyring is shared by every test of this process.
        account = std::string("interrupted-restore@") + testing::UnitTest::GetInstance()->current_test_info()->name();

        // Another device: its own folder and keychain, so the backup's database key is not
        // the key this device makes for the account.
        {
            // This folder lasts only for the block. Locals are destroyed in reverse order, so the
            // store closes before its folder goes, and just the values copied into members
            // survive.
            test::TemporaryApplicationSupport otherDevice;
            keychain::install(std::make_shared<keychain::MemoryKeychain>());
            const NativeHistoryKeyStore keys;
            auto store = std::make_shared<NativeHistoryStore>(account, "device-2");
            store->append(turn("b-1"));
            store->append(turn("b-2"));
            recoveryKey = base64URLEncodedString(Data(32, 0x42));
            const Value exported = NativeHistoryBackup(account, store).exportBackup(recoveryKey);
            // Read into memory now, because the file goes with the other device's folder.
            backupFile = files::readFile(exported.at("path").get<std::string>());
            backupName = fs::path(exported.at("path").get<std::string>()).filename();
            backupKey = keys.databaseKey(account, false);
            keychain::install(nullptr);
        }

        support.emplace();
        keychainFile = support->path() / "device-keychain.json";
        // Comes after the new root and the path of the keychain's file are set, since the memory
        // backend is built from that path.
        installDeviceKeychain();
        auto store = std::make_shared<NativeHistoryStore>(account, "device-1");
        store->append(turn("p-1"));
        store->append(turn("p-2"));
        // Opening the store above made this key. It is the one the keychain must still hold when
        // the kill comes before the write.
        deviceKey = NativeHistoryKeyStore().databaseKey(account, false);
        // Needed only for its root(), the folder into which the other device's backup is placed
        // under its own name.
        const NativeHistoryBackup backup(account, store);
        backupPath = backup.root() / backupName;
        files::writeAtomically(backupPath, backupFile, files::FileProtection::complete);
        // Kept for the test, because the store itself closes when SetUp returns and no connection
        // of this process is open while the children run.
        databasePath = store->databasePath();
    }
    void TearDown() override {
        keychain::install(nullptr);
        support.reset();
    }

    // A new instance each time: the children change the keychain behind this process's back.
    void installDeviceKeychain() {
        if (GetParam().backend == Backend::memory) {
            keychain::install(std::make_shared<test::FileBackedMemoryKeychain>(keychainFile));
        } else {
            keychain::install(std::make_shared<keychain::SecretServiceKeychain>());
        }
    }
    // Reads the key through a new keychain object, so a child's write is seen. That object stays
    // installed afterwards.
    Data keyInKeychain() {
        installDeviceKeychain();
        const NativeHistoryKeyStore keys;
        return keys.databaseKey(account, false);
    }
    // Serves both roles; the one that opens the history ignores "path", "recovery_key" and
    // "moment".
    test::ChildRole::Arguments arguments() const {
        return {
            {"root", support->path().string()},
            {"backend", GetParam().backend == Backend::memory ? "memory" : "secret-service"},
            {"keychain_file", keychainFile.string()},
            {"account", account},
            {"path", backupPath.string()},
            {"recovery_key", recoveryKey},
            {"moment", GetParam().moment == test::ProcessEndingKeychain::Moment::beforeWrite ? "before" : "after"},
        };
    }

    // Contains the running test's name with its parameter, which keeps the cases apart in the
    // shared keyring.
    std::string account;
    std::string recoveryKey;
    Data backupFile;
    fs::path backupName;
    // The key that opens the restored image; the keychain holds it once the restore's key write
    // has happened.
    Data backupKey;
    Data deviceKey;
    std::optional<test::TemporaryApplicationSupport> support;
    fs::path keychainFile;
    fs::path backupPath;
    fs::path databasePath;
};

TEST_P(HistoryInterruptedRestore, AFreshStartFindsTheHistoryTheKeychainKeyOpens) {
    const bool afterKeyWrite = GetParam().moment == test::ProcessEndingKeychain::Moment::afterWrite;
    // With equal keys the checks below could not tell a kill before the write from one after it.
    ASSERT_NE(backupKey, deviceKey);
    keychain::install(nullptr);

    test::ChildRole::Outcome restoring;
    ASSERT_TRUE(test::ChildRole::run(kRestoreRole, arguments(), restoring));
    EXPECT_TRUE(WIFSIGNALED(restoring.waitStatus) && WTERMSIG(restoring.waitStatus) == SIGKILL)
        << test::describeWaitStatus(restoring.waitStatus) << "; report: " << restoring.report;
    // Shows that the kill fell inside restore(): the store had opened, and the call did not
    // return.
    EXPECT_EQ(restoring.report, "restoring\n");

    // Where the kill left the device: the image beside the file, the key before or after.
    const std::string pending = databasePath.string() + ".restore";
    const std::optional<Data> image = contentsOf(pending);
    // The image must already be on disk when the key is written, in both cases. Otherwise a kill
    // after the write would leave a key with no database that it opens.
    ASSERT_TRUE(image) << "the restore did not get as far as its key write";
    EXPECT_EQ(keyInKeychain(), afterKeyWrite ? backupKey : deviceKey);
    keychain::install(nullptr);

    test::ChildRole::Outcome opening;
    ASSERT_TRUE(test::ChildRole::run(kOpenRole, arguments(), opening));
    EXPECT_EQ(test::describeWaitStatus(opening.waitStatus), "exit 0") << opening.report;
    // The key alone decides. After the write it opens only the image, so the backup's turns
    // appear; before the write it still opens the device's own file.
    EXPECT_EQ(opening.report, afterKeyWrite ? "b-1\nb-2\n" : "p-1\np-2\n");

    // After the key write the start has moved the image into place, so it is gone from here.
    // Before it, the image is left as it was.
    EXPECT_EQ(contentsOf(pending), afterKeyWrite ? std::nullopt : image);
    // This call also installs the keychain that the store opened below uses.
    EXPECT_EQ(keyInKeychain(), afterKeyWrite ? backupKey : deviceKey);
    // And every later start opens it the ordinary way.
    NativeHistoryStore store(account, "device-1");
    EXPECT_EQ(idsOf(store), afterKeyWrite ? (Ids{"b-1", "b-2"}) : (Ids{"p-1", "p-2"}));
    EXPECT_EQ(Access::query(store, "PRAGMA integrity_check"), (Access::Rows{{"ok"}}));
}

// Each backend is killed on both sides of the write. The private keyring is started only for the
// Secret Service cases.
INSTANTIATE_TEST_SUITE_P(
    Backends, HistoryInterruptedRestore,
    testing::Values(KillCase{Backend::memory, test::ProcessEndingKeychain::Moment::afterWrite},
                    KillCase{Backend::memory, test::ProcessEndingKeychain::Moment::beforeWrite},
                    KillCase{Backend::secretService, test::ProcessEndingKeychain::Moment::afterWrite},
                    KillCase{Backend::secretService, test::ProcessEndingKeychain::Moment::beforeWrite}),
    killCaseName);

}  // namespace
}  // namespace vorli
