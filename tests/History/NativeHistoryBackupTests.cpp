/*
 * Exercises sealed backups of an account's message database, from export through restore to the
 * rollback of a restore that fails. The fixture starts with messages m-1 and m-2, and many tests
 * export, append m-3 and then restore: m-3 gone means the restore took effect, m-3 still there
 * means a refusal changed nothing. A temporary table serves as a second witness, since it vanishes
 * when the store closes its connection. Keychain updates are the points where tests inject
 * failures or act in the middle of a restore. The last group runs several stores on one database
 * file.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "History/Base64URL.h"
#include "History/NativeHistoryBackup.h"
#include "History/NativeHistoryBackupFormat.h"
#include "History/NativeHistoryCryptoError.h"
#include "History/NativeHistoryKeyStore.h"
#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Files/Files.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Platform/Time/Clock.h"
#include "Support/HistoryTestAccess.h"
#include "Support/HistoryTestEnvironment.h"
#include "Support/ThreadWaits.h"

namespace vorli {
namespace {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace aesgcm = platform::crypto::aesgcm;
using Access = NativeHistoryStoreTestAccess;
using Rows = Access::Rows;
using Value = NativeHistoryStore::Value;
using platform::Data;
using platform::keychain::MemoryKeychain;

const std::string kAccount = "user-1";

// What a call failed with, as one comparable label.
std::string failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const NativeHistoryCryptoError& error) {
        switch (error.kind()) {
            case NativeHistoryCryptoError::Kind::keychain: return "keychain " + std::to_string(error.status());
            case NativeHistoryCryptoError::Kind::invalidKey: return "invalidKey";
            case NativeHistoryCryptoError::Kind::invalidBackup: return "invalidBackup";
            case NativeHistoryCryptoError::Kind::missingDatabaseKey: return "missingDatabaseKey";
        }
    } catch (const platform::crypto::CryptoError& error) {
        switch (error.kind()) {
            case platform::crypto::CryptoError::Kind::authenticationFailure: return "cipher authentication";
            case platform::crypto::CryptoError::Kind::invalidFormat: return "cipher format";
            default: return std::string("cipher other: ") + error.what();
        }
    } catch (const NativeHistoryStoreError& error) {
        return error.kind() == NativeHistoryStoreError::Kind::sqlite ? "sqlite " + error.message() : "invalidPayload";
    } catch (const fs::filesystem_error& error) {
        // filesystem_error derives from std::exception, so its handler has to stand before the
        // general one or the "file: " prefix would be lost.
        return std::string("file: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    // Reached when the call returns normally, so success can be compared through the same string
    // as a failure.
    return "none";
}

// The values count up and wrap at 256: bytes(32, 0xF0) runs from F0 to FF and goes on from 00 to
// 0F. Different starting values give different keys that stay the same from run to run.
Data bytes(std::size_t count, std::uint8_t first) {
    Data data(count);
    for (std::size_t i = 0; i < count; ++i) data[i] = static_cast<std::uint8_t>(first + i);
    return data;
}

// Written out here instead of calling backup_format, so that the expected bytes do not depend on
// the code under test. bigEndian(32) gives 00 00 00 20.
Data bigEndian(std::uint32_t value) {
    return {std::uint8_t(value >> 24), std::uint8_t(value >> 16), std::uint8_t(value >> 8), std::uint8_t(value)};
}

Data concat(std::initializer_list<Data> parts) {
    Data all;
    for (const Data& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The backup plaintext as the file format lays it out, built by hand.
Data framed(const Data& key, const Data& image) {
    // With a 32-byte key the image starts at offset 40: four length bytes, the key, four more
    // length bytes. The tests that take a plaintext apart use these offsets.
    return concat({bigEndian(std::uint32_t(key.size())), key, bigEndian(std::uint32_t(image.size())), image});
}

std::string text(const Value& value, const char* key) { return value.at(key).get<std::string>(); }

Value turn(const std::string& id, const std::string& content) {
    return Value{{"id", id}, {"role", "user"}, {"content", content}, {"created_at", 1793200000}};
}

// Sorted by id, so comparisons do not depend on the order in which SQLite happens to return the
// rows.
Rows messageIds(NativeHistoryStore& store) { return Access::query(store, "SELECT id FROM messages ORDER BY id"); }

Rows idRows(std::initializer_list<const char*> ids) {
    Rows rows;
    for (const char* id : ids) rows.push_back({id});
    return rows;
}

// A connection-local table: it survives only as long as the connection is not closed.
void plantProbe(NativeHistoryStore& store) { Access::execute(store, "CREATE TEMP TABLE probe(x)"); }
// Temporary tables belong to one connection, so false means the store has closed the connection it
// had when plantProbe ran. Only the store's own error counts as a missing table; any other
// exception passes through to the test.
bool probeSurvives(NativeHistoryStore& store) {
    try {
        Access::query(store, "SELECT count(*) FROM temp.probe");
        return true;
    } catch (const NativeHistoryStoreError&) {
        return false;
    }
}

// Directory iteration has no defined order, so the paths are sorted to make whole lists
// comparable. Names with a leading dot are included, which lets the tests notice leftover
// temporary files. Subfolders are listed but not entered.
std::vector<fs::path> filesIn(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// Keeps only the permission bits. If stat fails, the expectation records it and the zeroed struct
// yields mode 0, so the caller's comparison fails too and no stray value is read.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 0777;
}

// The current folder belongs to the whole process, so the destructor puts the old one back even
// when a test leaves early through an ASSERT or an exception.
class CurrentFolder {
public:
    explicit CurrentFolder(const fs::path& folder) : previous_(fs::current_path()) { fs::current_path(folder); }
    ~CurrentFolder() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// The in-memory keychain, with a test's own step run just before a given update is
// answered: the keychain writes of a restore are the points where it can act in between.
class HookedKeychain : public MemoryKeychain {
public:
    // `call` counts updates from 1.
    void beforeUpdate(int call, std::function<void()> hook) {
        std::lock_guard lock(hookMutex_);
        // The number counts updates since this keychain was created, not since the hook was added.
        // Tests that pass 1 to reach the key write of a restore therefore rely on the fixture
        // setup and the export making no updates. A second hook for the same number replaces the
        // first.
        hooks_[call] = std::move(hook);
    }
    // The hook runs before the base class stores the value, so during the hook the keychain still
    // holds the old key. It is moved out of the map and runs once.
    platform::keychain::Status update(const platform::keychain::ItemQuery& item, const Data& value) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(hookMutex_);
            if (auto found = hooks_.find(++updates_); found != hooks_.end()) hook = std::move(found->second);
        }
        // Called after hookMutex_ is released. A hook may block for long or cause another update
        // itself, and either would deadlock or stall other updates if the lock were still held.
        if (hook) hook();
        return MemoryKeychain::update(item, value);
    }

private:
    std::mutex hookMutex_;
    // Guarded by hookMutex_. It is incremented before the lookup, so the first update has number
    // 1.
    int updates_ = 0;
    std::map<int, std::function<void()>> hooks_;
};

class HistoryBackupTest : public HistoryTest {
protected:
    void SetUp() override {
        HistoryTest::SetUp();
        // The keychain has to be installed before the store is built, because the store creates
        // its database key on first use. `hooked` and the inherited `keychain` point to the same
        // object: one gives access to the hooks, the other is used for lookups and injected
        // statuses.
        hooked = std::make_shared<HookedKeychain>();
        keychain = hooked;
        platform::keychain::install(hooked);
        store = std::make_shared<NativeHistoryStore>(kAccount, "device-1");
        backup.emplace(kAccount, store);
        store->append(turn("m-1", "第一条消息"));
        store->append(turn("m-2", "second turn"));
    }
    // The backup and the fixture's store are let go before the base class takes down the
    // environment they were opened in.
    void TearDown() override {
        backup.reset();
        store.reset();
        HistoryTest::TearDown();
    }

    // Reads the keychain item directly and not through the store, so it shows what is really
    // saved. A missing item gives an empty value, which equals no 32-byte key.
    Data keychainKey(const std::string& account = kAccount) const {
        const auto item = keychain->item(keys.service(), "database-" + keys.fingerprint(account));
        return item ? item->value : Data{};
    }
    fs::path backupFolder(const std::string& account) const {
        return root() / "NativeHistoryBackups" / keys.fingerprint(account);
    }
    // Seals a plaintext as export would and puts it into the account's folder.
    fs::path sealInto(const fs::path& folder, const std::string& name, const Data& recovery, const Data& plaintext,
                      const std::string& account = kAccount) const {
        const fs::path path = folder / name;
        // The account id goes in as associated data, so the file opens only for that account.
        // Because the seal is genuine, a test can hand in a malformed plaintext and reach the
        // framing checks that lie behind the cipher.
        files::writeAtomically(path, aesgcm::seal(recovery, plaintext, platform::dataFromString(account)),
                               files::FileProtection::complete);
        return path;
    }

    NativeHistoryKeyStore keys;
    std::shared_ptr<HookedKeychain> hooked;
    std::shared_ptr<NativeHistoryStore> store;
    std::optional<NativeHistoryBackup> backup;
};

TEST_F(HistoryBackupTest, ExportWithGeneratedKeyWritesTheSealedFormatAndRestores) {
    const Data imageBefore = store->snapshot().database;
    const Value result = backup->exportBackup("");

    const std::string recovery = text(result, "recovery_key");
    // 32 random bytes are 256 bits, which take 43 base64 characters of 6 bits each when the
    // padding is left out.
    ASSERT_EQ(recovery.size(), 43u);
    EXPECT_EQ(recovery.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);

    EXPECT_EQ(backup->root(), backupFolder(kAccount));
    EXPECT_EQ(modeOf(backup->root()), 0700u);
    const fs::path path = text(result, "path");
    EXPECT_EQ(path.parent_path(), backup->root());
    EXPECT_EQ(path.filename().string(), text(result, "backup_id") + ".hbk");
    EXPECT_EQ(text(result, "backup_id").rfind("backup_1", 0), 0u) << text(result, "backup_id");
    EXPECT_EQ(modeOf(path), 0600u);

    const Data file = files::readFile(path);
    EXPECT_EQ(result.at("size"), Value(std::int64_t(file.size())));
    EXPECT_EQ(text(result, "sha256"), platform::hexString(platform::crypto::sha256(file)));
    EXPECT_EQ(result.at("cipher"), "AES-256-GCM");
    EXPECT_EQ(result.at("contains_sqlcipher_database"), true);
    EXPECT_EQ(result.at("server_can_decrypt"), false);
    // The count includes recovery_key and drops to seven when the caller chooses the key. It also
    // catches a field that gets added to the result without a check here.
    EXPECT_EQ(result.size(), 8u);

    // nonce ‖ ciphertext ‖ tag under the recovery key itself, bound to the account id.
    const Data recoveryKey = *dataFromBase64URL(recovery);
    EXPECT_EQ(failureOf([&] { aesgcm::open(recoveryKey, file, platform::dataFromString("user-2")); }),
              "cipher authentication");
    const Data plaintext = aesgcm::open(recoveryKey, file, platform::dataFromString(kAccount));
    // The 28 extra bytes are the 12-byte nonce in front and the 16-byte tag at the end.
    ASSERT_EQ(plaintext.size(), file.size() - 28);
    EXPECT_EQ(Data(plaintext.begin(), plaintext.begin() + 4), bigEndian(32));
    // The database key travels inside the sealed plaintext because the image is itself encrypted
    // and could not be opened without it.
    EXPECT_EQ(Data(plaintext.begin() + 4, plaintext.begin() + 36), keychainKey());
    EXPECT_EQ(Data(plaintext.begin() + 36, plaintext.begin() + 40), bigEndian(std::uint32_t(plaintext.size() - 40)));
    EXPECT_EQ(plaintext.size() - 40, imageBefore.size());
    // 68 is 28 bytes of nonce and tag plus 40 bytes of framing: two 4-byte lengths and the 32-byte
    // key.
    EXPECT_EQ(file.size(), imageBefore.size() + 68);

    store->append(turn("m-3", "written after the export"));
    const Value restored = backup->restore(path.string(), recovery);
    EXPECT_EQ(restored, (Value{{"restored", true}, {"backup_path", path.string()}, {"production_authority", "server_sqlite"}}));
    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2"}));
    EXPECT_TRUE(fs::exists(path));
}

TEST_F(HistoryBackupTest, ExportWithAChosenKeyReturnsNoRecoveryKey) {
    const std::string chosen = base64URLEncodedString(bytes(32, 0xF0));
    const Value result = backup->exportBackup(chosen);
    EXPECT_FALSE(result.contains("recovery_key"));
    EXPECT_EQ(result.size(), 7u);
    // Opening with the raw 32 bytes shows that the chosen text is only decoded and then used as
    // the key directly, with no derivation in between.
    EXPECT_NO_THROW(aesgcm::open(bytes(32, 0xF0), files::readFile(text(result, "path")), platform::dataFromString(kAccount)));

    store->append(turn("m-3", "later"));
    backup->restore(text(result, "path"), chosen);
    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2"}));
}

TEST_F(HistoryBackupTest, ExportRefusesABadKeyTextBeforeTouchingTheDatabase) {
    plantProbe(*store);
    const std::string valid = base64URLEncodedString(bytes(32, 1));
    // The fourth case matters because an empty text asks for a generated key, while a single space
    // must not be taken for one. The third keeps the valid length of 43, so only the character
    // itself can be the reason for the refusal.
    const struct {
        const char* name;
        std::string keyText;
    } cases[] = {
        {"31 bytes", base64URLEncodedString(bytes(31, 1))},
        {"33 bytes", base64URLEncodedString(bytes(33, 1))},
        {"character outside the alphabet", valid.substr(0, 42) + "!"},
        {"white space only", " "},
        {"line break inside", valid.substr(0, 20) + "\n" + valid.substr(20)},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf([&] { backup->exportBackup(c.keyText); }), "invalidKey") << c.name;
    }
    EXPECT_TRUE(filesIn(backup->root()).empty());
    // One probe covers all the cases: had any of them closed the connection, the table would be
    // gone.
    EXPECT_TRUE(probeSurvives(*store));
}

TEST_F(HistoryBackupTest, ExportFailsWithTheRandomSourceStatusAndWritesNothing) {
    plantProbe(*store);
    platform::crypto::installRandomSource([](std::uint8_t*, std::size_t) { return std::int32_t{-9}; });
    const std::string failure = failureOf([&] { backup->exportBackup(""); });
    // The random source is shared by the whole process, so it is put back before the expectations.
    // failureOf turns the exception into a label, which is why this line is reached after the
    // failing export.
    platform::crypto::installRandomSource({});
    EXPECT_EQ(failure, "keychain -9");
    EXPECT_TRUE(filesIn(backup->root()).empty());
    EXPECT_TRUE(probeSurvives(*store));
}

// Behaves like a failing fsync: it returns -1 with the reason in errno. The signature has to match
// the function pointer it replaces, and EIO is what produces the "Input/output error" the test
// looks for.
int failingFolderFlush(int) {
    errno = EIO;
    return -1;
}

// The message and the error code must agree with the cases table and the text checks in the test
// below, since both are searched for in the resulting label.
Data failingReadBack(const fs::path& path) {
    throw fs::filesystem_error("cannot read file", path, std::make_error_code(std::errc::io_error));
}

// A backup that has its name but cannot be handed on (its folder entry may not last, or it
// cannot be read back) would stay under its name with its generated key lost: it goes again,
// the error reaches the caller, and the next export makes the only backup.
TEST_F(HistoryBackupTest, AnExportThatFailsAfterNamingItsBackupLeavesNoBackup) {
    struct Case {
        const char* name;
        int (*syncFolder)(int);
        Data (*readBack)(const fs::path&);
        const char* failure;
    };
    // Each case breaks one step and passes the real function for the other, so the failure text
    // tells which step was reached.
    const Case cases[] = {
        {"the folder flush fails", failingFolderFlush, files::readFile, "cannot flush directory"},
        {"the read-back fails", files::detail::syncFolder, failingReadBack, "cannot read file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the backup made by the retry of the previous case, so that each case starts with
        // an empty folder.
        for (const auto& entry : filesIn(backup->root())) fs::remove(entry);
        // Both functions are process-wide pointers. They are saved here and put back right after
        // the failing export, so the retry further down runs with the real ones.
        const auto savedSync = files::detail::syncFolder;
        const auto savedReadBack = detail::readBackupBack;
        files::detail::syncFolder = c.syncFolder;
        detail::readBackupBack = c.readBack;
        const std::string failure = failureOf([&] { backup->exportBackup(""); });
        files::detail::syncFolder = savedSync;
        detail::readBackupBack = savedReadBack;

        EXPECT_EQ(failure.rfind("file: ", 0), 0u) << failure;
        EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
        EXPECT_NE(failure.find("Input/output error"), std::string::npos) << failure;
        EXPECT_EQ(filesIn(backup->root()), std::vector<fs::path>{});

        const Value retried = backup->exportBackup("");
        // The folder holds exactly the file named by the retry, so neither the failed backup nor a
        // temporary file is left beside it.
        EXPECT_EQ(filesIn(backup->root()), std::vector<fs::path>{fs::path(text(retried, "path"))});
    }
}

TEST_F(HistoryBackupTest, ExportsInTheSameMillisecondNeverReplaceABackup) {
    // 1793200000.1234 seconds become 1793200000123 milliseconds, with the rest cut off. The clock
    // stands still, so each later export finds its name taken and has to count upwards: the second
    // gets 124, and the third skips the foreign 125 and gets 126.
    auto clock = std::make_shared<platform::time::ManualClock>(1793200000.1234);
    platform::time::install(clock);
    // Takes the manual clock out again when the test ends, also when it ends early, so later tests
    // do not run with a frozen time.
    struct Uninstall {
        ~Uninstall() { platform::time::install(nullptr); }
    } uninstall;
    const std::string key = base64URLEncodedString(bytes(32, 7));

    const Value first = backup->exportBackup(key);
    store->append(turn("m-3", "between the two exports"));
    const Value second = backup->exportBackup(key);
    // Someone else's file under the next name stays as it is.
    const fs::path foreign = backup->root() / "backup_1793200000125.hbk";
    files::writeAtomically(foreign, platform::dataFromString("not ours"), files::FileProtection::complete);
    const Value third = backup->exportBackup(key);

    EXPECT_EQ(text(first, "backup_id"), "backup_1793200000123");
    EXPECT_EQ(text(second, "backup_id"), "backup_1793200000124");
    EXPECT_EQ(text(third, "backup_id"), "backup_1793200000126");
    EXPECT_EQ(files::readFile(foreign), platform::dataFromString("not ours"));
    // Three backups and the foreign file. A leftover temporary file would raise the count.
    EXPECT_EQ(filesIn(backup->root()).size(), 4u);

    const Data firstFile = files::readFile(text(first, "path"));
    const Data thirdFile = files::readFile(text(third, "path"));
    EXPECT_EQ(text(first, "sha256"), platform::hexString(platform::crypto::sha256(firstFile)));
    // Fresh nonces even for the same database and key.
    EXPECT_NE(Data(firstFile.begin(), firstFile.begin() + 12), Data(thirdFile.begin(), thirdFile.begin() + 12));

    backup->restore(text(first, "path"), key);
    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2"}));
    // Going from the first backup to the second brings m-3 back, which shows that each file kept
    // the state of its own export and that one restore can follow another.
    backup->restore(text(second, "path"), key);
    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2", "m-3"}));
}

// What an export that died before its backup had a name leaves, beside files of other kinds.
// A temporary file still locked belongs to an export that is under way.
TEST_F(HistoryBackupTest, AbandonedTemporaryBackupsGoWhenTheHistoryOpensAndAtEachExport) {
    struct Entry {
        const char* name;
        bool locked;
        bool folder;
        bool removed;
    };
    // A name counts as a temporary backup when it has a leading dot, "backup_", a whole number
    // that may be negative, ".hbk" and a six-character ending. "folder" has six characters too, so
    // that entry matches by name and is spared only for being a directory. The ending "abc" is too
    // short, and "x" is no number.
    const Entry entries[] = {
        {".backup_1793200000123.hbk.Ab3xYz", false, false, true},
        {".backup_-12.hbk.000000", false, false, true},
        {".backup_1793200000124.hbk.Qw9eRt", true, false, false},
        {".backup_1793200000125.hbk.folder", false, true, false},
        {".backup_1.hbk.abc", false, false, false},
        {".backup_x.hbk.abcdef", false, false, false},
        {".notes.txt.abcdef", false, false, false},
        {"backup_1.corrupt.hbk", false, false, false},
        {".hidden", false, false, false},
    };
    const std::string key = base64URLEncodedString(bytes(32, 9));
    for (const char* moment : {"opening", "export"}) {
        SCOPED_TRACE(moment);
        // remove_all is needed because the previous round leaves a directory behind among the
        // files.
        for (const auto& entry : filesIn(backup->root())) fs::remove_all(entry);
        std::vector<int> locks;
        for (const Entry& entry : entries) {
            const fs::path path = backup->root() / entry.name;
            if (entry.folder) {
                fs::create_directory(path);
                continue;
            }
            files::writeAtomically(path, platform::dataFromString("partial"), files::FileProtection::complete);
            // flock belongs to the open file description, so the lock held through this descriptor
            // also conflicts with a second open of the file in the same process. That lets one
            // process play both the running export and the one that cleans up.
            if (entry.locked) {
                const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                ASSERT_EQ(::flock(fd, LOCK_EX), 0);
                locks.push_back(fd);
            }
        }
        std::optional<fs::path> exported;
        if (std::string(moment) == "opening") {
            // Constructing the object is what triggers the cleaning; nothing is called on it.
            NativeHistoryBackup again(kAccount, store);
        } else {
            exported = text(backup->exportBackup(key), "path");
        }
        // The locks are released only after the opening or export is done. Closing them sooner
        // would make the locked file look abandoned.
        for (int fd : locks) ::close(fd);
        for (const Entry& entry : entries) {
            EXPECT_EQ(fs::exists(backup->root() / entry.name), !entry.removed) << entry.name;
        }
        if (exported) {
            EXPECT_NO_THROW(backup->restore(exported->string(), key));
            EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2"}));
        }
    }
}

TEST_F(HistoryBackupTest, RestoreRefusesPathsOutsideTheAccountFolderBeforeReading) {
    const std::string key = base64URLEncodedString(bytes(32, 3));
    const fs::path mine = text(backup->exportBackup(key), "path");
    // This message is missing from every copy made below, so it disappears as soon as one of them
    // is restored.
    store->append(turn("m-3", "after the export"));

    // Valid copies of this account's own backup in places it must not be read from: a read
    // would restore them.
    auto otherStore = std::make_shared<NativeHistoryStore>("user-2", "device-1");
    NativeHistoryBackup other("user-2", otherStore);
    fs::copy_file(mine, other.root() / "backup_x.hbk");
    // The folder's name plus one letter catches a check that compares only the beginning of the
    // path and forgets the separator.
    const fs::path sibling = backup->root().string() + "x";
    fs::create_directories(sibling);
    fs::copy_file(mine, sibling / "backup_x.hbk");
    fs::copy_file(mine, root() / "backup_x.hbk");

    const std::string folder = backup->root().string();
    const std::string otherName = other.root().filename().string();
    // Several spellings lead back to the folder itself, which is not a file inside it: "/sub/.."
    // cancels out. In the last case a C string would end at the NUL and name the parent folder,
    // while the full text seems to go deeper into the account's folder.
    const struct {
        const char* name;
        std::string path;
    } refused[] = {
        {"the folder itself", folder},
        {"the folder with a separator", folder + "/"},
        {"the folder with a dot", folder + "/."},
        {"down and up again", folder + "/sub/.."},
        {"another account's folder", (other.root() / "backup_x.hbk").string()},
        {"leaving through ..", folder + "/../" + otherName + "/backup_x.hbk"},
        {"leaving the backups entirely", folder + "/../../backup_x.hbk"},
        {"a sibling sharing the folder name as prefix", (sibling / "backup_x.hbk").string()},
        {"the database file", store->databasePath().string()},
        {"relative, not into the folder", "backup_x.hbk"},
        {"relative, leaving through ..", "NativeHistoryBackups/" + backup->root().filename().string() + "/../" +
                                             otherName + "/backup_x.hbk"},
        {"the empty path", ""},
        {"a NUL cutting the name short", folder + "/.." + std::string(1, '\0') + "/x.hbk"},
    };
    // Relative paths are resolved against the current folder. With root() as that folder,
    // "backup_x.hbk" names the valid copy placed there, so its refusal is due to the location and
    // not to a missing file.
    CurrentFolder cwd(root());
    for (const auto& c : refused) {
        EXPECT_EQ(failureOf([&] { backup->restore(c.path, key); }), "invalidBackup") << c.name;
    }
    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2", "m-3"}));

    // Inside once standardized, under any name and at any depth.
    fs::copy_file(mine, backup->root() / "backup_1.corrupt.hbk");
    fs::create_directories(backup->root() / "deeper");
    fs::copy_file(mine, backup->root() / "deeper" / "kept.hbk");
    // The result has to report the standardized path and not the caller's spelling, so each case
    // carries both.
    const struct {
        const char* name;
        std::string path;
        fs::path standardized;
    } accepted[] = {
        {"up and back into the folder", folder + "/../" + backup->root().filename().string() + "/" +
                                            mine.filename().string(), mine},
        {"a copy under another name", folder + "//./backup_1.corrupt.hbk", backup->root() / "backup_1.corrupt.hbk"},
        {"a deeper file", folder + "/deeper/kept.hbk", backup->root() / "deeper" / "kept.hbk"},
        {"relative, into the folder", "NativeHistoryBackups/" + backup->root().filename().string() + "/" +
                                          mine.filename().string(), mine},
    };
    for (const auto& c : accepted) {
        // The restore of the previous round removed m-3, so it is added again to make the next
        // restore visible.
        store->append(turn("m-3", "after the export"));
        Value result;
        EXPECT_EQ(failureOf([&] { result = backup->restore(c.path, key); }), "none") << c.name;
        // When the restore fails, result stays null and value() would throw on it. The check turns
        // that into an ordinary mismatch.
        EXPECT_EQ(result.is_object() ? result.value("backup_path", "") : "", c.standardized.string()) << c.name;
        EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2"})) << c.name;
    }
}

TEST_F(HistoryBackupTest, RestoreThatFailsToOpenTheFileChangesNothing) {
    const std::string key = base64URLEncodedString(bytes(32, 5));
    const fs::path path = text(backup->exportBackup(key), "path");
    store->append(turn("m-3", "after the export"));
    plantProbe(*store);
    const Data keyBefore = keychainKey();
    const Data file = files::readFile(path);
    const std::size_t size = file.size();

    struct Case {
        std::string name;
        Data contents;
        std::string keyText;
        std::string failure;
    };
    // A file needs at least 28 bytes for nonce and tag. 27 bytes are a format error even with an
    // empty key text, so the length is judged before the key. Exactly 28 bytes pass as an empty
    // ciphertext and fail only at authentication.
    std::vector<Case> cases = {
        {"empty key text", file, "", "invalidKey"},
        {"another valid key", file, base64URLEncodedString(bytes(32, 6)), "cipher authentication"},
        {"cut to 27 bytes", Data(file.begin(), file.begin() + 27), key, "cipher format"},
        {"cut to 27 bytes, empty key text", Data(file.begin(), file.begin() + 27), "", "cipher format"},
        {"empty file", Data{}, key, "cipher format"},
        {"cut to 28 bytes", Data(file.begin(), file.begin() + 28), key, "cipher authentication"},
        {"last byte missing", Data(file.begin(), file.end() - 1), key, "cipher authentication"},
    };
    // The positions are the first and last byte of the nonce, the first byte, a middle byte and
    // the last byte of the ciphertext, and the first and last byte of the tag.
    for (const std::size_t at : {std::size_t{0}, std::size_t{11}, std::size_t{12}, size / 2, size - 17, size - 16,
                                 size - 1}) {
        Data flipped = file;
        flipped[at] ^= 0x01;
        cases.push_back({"bit flipped at " + std::to_string(at), flipped, key, "cipher authentication"});
    }
    for (const Case& c : cases) {
        const fs::path changed = backup->root() / "changed.hbk";
        files::writeAtomically(changed, c.contents, files::FileProtection::complete);
        EXPECT_EQ(failureOf([&] { backup->restore(changed.string(), c.keyText); }), c.failure) << c.name;
        EXPECT_EQ(store->status().at("message_count"), 3) << c.name;
    }
    // Planted once before all the cases, so it shows that no failed attempt closed the database.
    // The file has to be opened and checked before the store is touched.
    EXPECT_TRUE(probeSurvives(*store));
    EXPECT_EQ(keychainKey(), keyBefore);

    // The same bytes in another account's folder do not open for that account.
    auto otherStore = std::make_shared<NativeHistoryStore>("user-2", "device-1");
    NativeHistoryBackup other("user-2", otherStore);
    fs::copy_file(path, other.root() / path.filename());
    EXPECT_EQ(failureOf([&] { other.restore((other.root() / path.filename()).string(), key); }), "cipher authentication");
    EXPECT_EQ(otherStore->status().at("message_count"), 0);
}

TEST_F(HistoryBackupTest, RestoreRefusesPlaintextsThatBreakTheFraming) {
    const Data recovery = bytes(32, 9);
    const std::string keyText = base64URLEncodedString(recovery);
    // Taken before m-3 is added. The valid case at the end therefore takes m-3 away, while the
    // refused ones must leave it.
    const NativeHistoryStore::Snapshot snapshot = store->snapshot();
    const Data& key = snapshot.key;
    const Data& image = snapshot.database;
    store->append(turn("m-3", "after the snapshot"));

    // Each plaintext is properly sealed, so the refusals come from the framing and not from the
    // cipher. The lengths have to use up the plaintext exactly: one byte too many or too few is
    // refused. 4095 is one byte below the smallest image accepted.
    const struct {
        const char* name;
        Data plaintext;
    } cases[] = {
        {"key length 31", concat({bigEndian(31), Data(key.begin(), key.begin() + 31), bigEndian(std::uint32_t(image.size())), image})},
        {"key length 33", concat({bigEndian(33), key, Data{0}, bigEndian(std::uint32_t(image.size())), image})},
        {"database length 4095", framed(key, Data(image.begin(), image.begin() + 4095))},
        {"one byte after the database", concat({framed(key, image), Data{0}})},
        {"database running past the end", concat({bigEndian(32), key, bigEndian(std::uint32_t(image.size() + 1)), image})},
        {"key length cut short", Data{0, 0}},
        {"key cut short", concat({bigEndian(32), Data(key.begin(), key.begin() + 20)})},
        {"database length cut short", concat({bigEndian(32), key, Data{0, 0}})},
        {"empty plaintext", Data{}},
    };
    for (const auto& c : cases) {
        const fs::path path = sealInto(backup->root(), "crafted.hbk", recovery, c.plaintext);
        EXPECT_EQ(failureOf([&] { backup->restore(path.string(), keyText); }), "invalidBackup") << c.name;
        EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2", "m-3"})) << c.name;
    }

    // The same hand-made framing with correct lengths is accepted.
    const fs::path valid = sealInto(backup->root(), "crafted.hbk", recovery, framed(key, image));
    // The control for the table above: the same helper and name work once the lengths are right,
    // so the refusals are not caused by the way the files are made.
    EXPECT_EQ(failureOf([&] { backup->restore(valid.string(), keyText); }), "none");
    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2"}));
}

TEST_F(HistoryBackupTest, RestoreBringsBackTheExportedStateAndKey) {
    Access::setState(*store, "memory_cursor", 2);
    const Value statusAtExport = store->status();
    const Value exported = backup->exportBackup("");
    const std::string recovery = text(exported, "recovery_key");
    const Data plaintext = aesgcm::open(*dataFromBase64URL(recovery), files::readFile(text(exported, "path")),
                                        platform::dataFromString(kAccount));
    // Skips the four length bytes and takes the 32 key bytes.
    const Data backupKey(plaintext.begin() + 4, plaintext.begin() + 36);

    store->append(turn("m-3", "gone after the restore"));
    Access::setState(*store, "memory_cursor", 3);
    backup->restore(text(exported, "path"), recovery);

    // The status was recorded before the export and is compared as a whole, after a message and
    // the cursor have both changed in between.
    EXPECT_EQ(store->status(), statusAtExport);
    // The full-text table is counted apart from messages, because it has to return to two rows as
    // well.
    EXPECT_EQ(Access::query(*store, "SELECT count(*) FROM messages_fts"), (Rows{{"2"}}));
    EXPECT_EQ(keychainKey(), backupKey);
    // The new image is first written under this name beside the database. After a successful
    // restore nothing may be left there.
    EXPECT_FALSE(fs::exists(store->databasePath().string() + ".restore"));
    EXPECT_EQ(modeOf(store->databasePath()), 0600u);

    // A store opened afresh finds the same file and key.
    NativeHistoryStore reopened(kAccount, "device-2");
    EXPECT_EQ(messageIds(reopened), idRows({"m-1", "m-2"}));
}

TEST_F(HistoryBackupTest, StoreRestoreWithAnotherKeyMovesTheKeychainToIt) {
    NativeHistoryStore donor("user-2", "device-1");
    donor.append(turn("d-1", "from the other database"));
    const NativeHistoryStore::Snapshot image = donor.snapshot();
    // If the two keys were equal, the test could not tell whether the keychain had been moved to
    // the new one.
    ASSERT_NE(image.key, keychainKey());

    // Calls the store directly, below the layer that ties a backup to its account. This is why the
    // image of "user-2" can be put in place for "user-1" here.
    store->restore(image.key, image.database);
    EXPECT_EQ(keychainKey(), image.key);
    EXPECT_EQ(messageIds(*store), idRows({"d-1"}));
    // A new store takes its key from the keychain and its data from the file, so it opens only if
    // the two match.
    NativeHistoryStore reopened(kAccount, "device-2");
    EXPECT_EQ(messageIds(reopened), idRows({"d-1"}));
}

TEST_F(HistoryBackupTest, StoreRestoreRefusesAShortKeyOrImageWithoutClosing) {
    const Data image = store->snapshot().database;
    plantProbe(*store);
    // The sizes lie just outside the limits of exactly 32 key bytes and at least 4096 image bytes.
    // They are checked before the connection is closed, as the probe shows afterwards.
    const struct {
        const char* name;
        Data key;
        Data database;
    } cases[] = {
        {"31-byte key", bytes(31, 0), image},
        {"33-byte key", bytes(33, 0), image},
        {"empty key", Data{}, image},
        {"4095-byte image", bytes(32, 0), Data(image.begin(), image.begin() + 4095)},
        {"empty image", bytes(32, 0), Data{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf([&] { store->restore(c.key, c.database); }), "invalidBackup") << c.name;
    }
    EXPECT_TRUE(probeSurvives(*store));
    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2"}));
}

TEST_F(HistoryBackupTest, StoreRestoreOfAnImageThatDoesNotOpenRollsBack) {
    // A database for its key whose reopening writes to the log (it re-creates a missing
    // table) and then fails in the schema script.
    NativeHistoryStore broken("user-3", "device-1");
    // The marker table makes this database recognizable: if it can be seen through the store later
    // on, the rollback left the wrong file in place.
    Access::execute(broken, "CREATE TABLE marker(x); DROP TABLE tombstones; DROP TABLE sync_state; "
                            "CREATE TABLE sync_state(a,b,c);");
    const NativeHistoryStore::Snapshot brokenImage = broken.snapshot();
    // One that opens but cannot answer status(): its counters table takes the schema
    // script's inserts but has no "state_value" column to read.
    NativeHistoryStore mute("user-4", "device-1");
    Access::execute(mute, "DROP TABLE sync_state; CREATE TABLE sync_state(state_key TEXT PRIMARY KEY, renamed TEXT);");
    const NativeHistoryStore::Snapshot muteImage = mute.snapshot();
    NativeHistoryStore donor("user-2", "device-1");
    const NativeHistoryStore::Snapshot donorImage = donor.snapshot();

    // All four images pass the size check (8192 is twice the minimum), so they fail only after the
    // previous database has been closed and replaced. They fail at different depths: on reading
    // the file, in the schema script, and in the status query after a successful opening.
    const struct {
        const char* name;
        Data key;
        Data database;
        const char* failure;
    } cases[] = {
        {"bytes that are no database", bytes(32, 4), Data(8192, 0x5A), "sqlite file is not a database"},
        {"a database under another key", bytes(32, 4), donorImage.database, "sqlite file is not a database"},
        {"a database that fails the schema", brokenImage.key, brokenImage.database,
         "sqlite table sync_state has 3 columns but 2 values were supplied"},
        {"a database that fails status()", muteImage.key, muteImage.database, "sqlite no such column: state_value"},
    };
    const Data keyBefore = keychainKey();
    // The cases run on one store in sequence, so each also relies on the previous rollback having
    // left a working database and key.
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf([&] { store->restore(c.key, c.database); }), c.failure) << c.name;
        EXPECT_EQ(keychainKey(), keyBefore) << c.name;
        EXPECT_TRUE(Access::isOpen(*store)) << c.name;
        EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2"})) << c.name;
        EXPECT_EQ(Access::query(*store, "SELECT count(*) FROM sqlite_master WHERE name='marker'"), (Rows{{"0"}})) << c.name;
        // Two appended messages give revision 2, so the counters have to come back along with the
        // rows.
        EXPECT_EQ(store->status().at("local_revision"), 2) << c.name;

        // The file itself holds the previous database: a fresh store opens it with the key.
        NativeHistoryStore fresh(kAccount, "device-2");
        EXPECT_EQ(messageIds(fresh), idRows({"m-1", "m-2"})) << c.name;
        EXPECT_EQ(Access::query(fresh, "PRAGMA integrity_check"), (Rows{{"ok"}})) << c.name;
    }
    EXPECT_FALSE(fs::exists(store->databasePath().string() + ".restore"));
}

TEST_F(HistoryBackupTest, TheRollbackDropsALogLeftBesideTheFile) {
    // A log full of committed frames of another database under another key.
    NativeHistoryStore other("user-3", "device-1");
    // The 20000-byte blob spans several database pages, so the log contains a number of committed
    // frames.
    Access::execute(other, "CREATE TABLE filler(x); INSERT INTO filler VALUES(randomblob(20000));");
    // Read while the other store is still open, because SQLite normally folds the log into the
    // database and deletes it when the last connection closes.
    const Data foreignLog = files::readFile(other.databasePath().string() + "-wal");
    // A write-ahead log starts with a 32-byte header, so a longer file holds more than the header.
    ASSERT_GT(foreignLog.size(), 32u);

    // Stands in for side files the failed reopening could not clean up: they appear after
    // it, while the rollback writes the previous key back.
    const std::string wal = store->databasePath().string() + "-wal";
    const std::string shm = store->databasePath().string() + "-shm";
    // Update 1 writes the new key and update 2 is the rollback putting the old one back. Removing
    // the shared-memory file makes the next opening rebuild its index from whatever log it finds,
    // so a foreign log left in place would be read.
    hooked->beforeUpdate(2, [&] {
        std::error_code ignored;
        fs::remove(shm, ignored);
        files::writeAtomically(wal, foreignLog, files::FileProtection::complete);
    });
    const std::string failure = failureOf([&] { store->restore(bytes(32, 4), Data(8192, 0x5A)); });

    EXPECT_EQ(failure, "sqlite file is not a database");
    EXPECT_TRUE(Access::isOpen(*store));
    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2"}));
    EXPECT_EQ(Access::query(*store, "SELECT count(*) FROM sqlite_master WHERE name='filler'"), (Rows{{"0"}}));
}

TEST_F(HistoryBackupTest, StoreRestoreRollsBackAFailedKeyWrite) {
    NativeHistoryStore donor("user-2", "device-1");
    const NativeHistoryStore::Snapshot image = donor.snapshot();
    const Data keyBefore = keychainKey();

    // Only the first update fails, which is the write of the new key. The rollback's own key write
    // then goes through.
    keychain->injectStatusOnce(MemoryKeychain::Operation::update, platform::keychain::errSecInteractionNotAllowed);
    EXPECT_EQ(failureOf([&] { store->restore(image.key, image.database); }),
              "keychain " + std::to_string(platform::keychain::errSecInteractionNotAllowed));
    EXPECT_EQ(keychainKey(), keyBefore);
    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2"}));
    // Written before the key, and left for the next restore to overwrite.
    EXPECT_TRUE(fs::exists(store->databasePath().string() + ".restore"));

    // The same image works on the second try, so neither the leftover file nor the rollback stands
    // in the way. The donor has no messages, hence the empty list.
    store->restore(image.key, image.database);
    EXPECT_EQ(keychainKey(), image.key);
    EXPECT_TRUE(messageIds(*store).empty());
    EXPECT_FALSE(fs::exists(store->databasePath().string() + ".restore"));
}

TEST_F(HistoryBackupTest, AFailingRollbackStepEndsTheRollbackWithItsOwnError) {
    NativeHistoryStore donor("user-2", "device-1");
    const NativeHistoryStore::Snapshot image = donor.snapshot();
    const Data keyBefore = keychainKey();

    // The single status meets the write of the new key and the lasting one meets the rollback's
    // write. As the two codes differ, the reported error shows which of the writes it came from.
    keychain->injectStatusOnce(MemoryKeychain::Operation::update, platform::keychain::errSecInteractionNotAllowed);
    keychain->injectStatus(MemoryKeychain::Operation::update, platform::keychain::errSecNotAvailable);
    EXPECT_EQ(failureOf([&] { store->restore(image.key, image.database); }),
              "keychain " + std::to_string(platform::keychain::errSecNotAvailable));
    keychain->clearInjectedStatuses();

    EXPECT_EQ(keychainKey(), keyBefore);
    // A rollback that stops halfway leaves the store closed. Later calls fail with "closed" and do
    // not work on a file whose key is in doubt.
    EXPECT_FALSE(Access::isOpen(*store));
    EXPECT_EQ(failureOf([&] { store->status(); }), "sqlite closed");
    EXPECT_EQ(failureOf([&] { store->snapshot(); }), "sqlite closed");
}

TEST(HistoryBackupFormat, LengthsAreFourBigEndianBytesAndRefuseWhatDoesNotFit) {
    Data data{0xAA};
    backup_format::appendUInt32(data, 0x01020304u);
    backup_format::appendUInt32(data, 0xFFFFFFFFu);
    EXPECT_EQ(data, (Data{0xAA, 1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xFF}));
    // A database image of 4 GiB cannot be framed, nor anything larger.
    for (const std::uint64_t size : {std::uint64_t{1} << 32, (std::uint64_t{1} << 32) + 4096}) {
        EXPECT_EQ(failureOf([&] { backup_format::appendUInt32(data, size); }), "invalidBackup") << size;
    }
    // The count is still nine, so a refused size adds no bytes.
    EXPECT_EQ(data.size(), 9u);

    std::size_t offset = 1;
    EXPECT_EQ(backup_format::readUInt32(data, offset), 0x01020304u);
    EXPECT_EQ(offset, 5u);
    EXPECT_EQ(backup_format::readUInt32(data, offset), 0xFFFFFFFFu);
    EXPECT_EQ(offset, 9u);
    // Offset 6 leaves three bytes, one too few, and 9 leaves none. Offset 10 lies past the end,
    // where an unsigned "size minus offset" would wrap to a huge number and let the read through.
    for (const std::size_t start : {std::size_t{6}, std::size_t{9}, std::size_t{10}}) {
        offset = start;
        EXPECT_EQ(failureOf([&] { backup_format::readUInt32(data, offset); }), "invalidBackup") << start;
        // A failed read must leave the offset where it was; only a successful one moves it on by
        // four.
        EXPECT_EQ(offset, start);
    }
}

// Several stores of one account at once, as the portal and the sign-in verifier hold them.
class HistoryBackupSharedFileTest : public HistoryBackupTest {};

TEST_F(HistoryBackupSharedFileTest, AStoreOpenedDuringARestoreWaitsForItAndSeesTheRestoredData) {
    const std::string key = base64URLEncodedString(bytes(32, 2));
    const std::string path = text(backup->exportBackup(key), "path");
    store->append(turn("m-3", "gone after the restore"));

    // The restore is held inside its key write, with the old file still in place, until the
    // second store is seen waiting for the file's lock, or is ready without having waited (a
    // store that does not wait opens the old file meanwhile).
    std::mutex mutex;
    std::condition_variable changed;
    bool inside = false;
    bool secondReady = false;
    bool secondReadyWhileHeld = false;
    bool secondWaited = false;
    // Zero until the opening thread has published its id. It is atomic because the hook reads it
    // from the restoring thread.
    std::atomic<pid_t> openingThread{0};
    auto& fileLock = Access::fileLock(*store);
    // Runs on the restoring thread, inside the keychain update. The mutex is released before the
    // wait, since the wait's own condition and the opening thread both need to take it.
    hooked->beforeUpdate(1, [&] {
        {
            std::lock_guard lock(mutex);
            inside = true;
        }
        changed.notify_all();
        const bool waited = test::waitUntilWaitingFor(openingThread, fileLock, [&] {
            std::lock_guard lock(mutex);
            return secondReady;
        });
        // Both results are recorded while the restore is still held. secondReady turns true later
        // in any case, so reading it at the end of the test would prove nothing.
        std::lock_guard lock(mutex);
        secondWaited = waited;
        secondReadyWhileHeld = secondReady;
    });

    std::string restoreFailure;
    std::thread restoring([&] { restoreFailure = failureOf([&] { backup->restore(path, key); }); });
    {
        // The second store may start only once the restore is inside its key write. Started
        // earlier, it could open the old file before the restore had begun.
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return inside; });
    }
    Rows seenBySecond;
    std::string secondFailure;
    std::thread opening([&] {
        // Published before the store is constructed, because the waiting that the hook looks for
        // happens during the construction.
        openingThread = ::gettid();
        secondFailure = failureOf([&] {
            NativeHistoryStore second(kAccount, "verifier-device");
            seenBySecond = messageIds(second);
        });
        std::lock_guard lock(mutex);
        secondReady = true;
    });
    // The failure texts and rows are written by the two threads without a lock, so they may be
    // read only after both joins.
    restoring.join();
    opening.join();

    EXPECT_EQ(restoreFailure, "none");
    EXPECT_EQ(secondFailure, "none");
    EXPECT_TRUE(secondWaited) << "the second store was never seen waiting for the restore";
    EXPECT_FALSE(secondReadyWhileHeld);
    EXPECT_EQ(seenBySecond, idRows({"m-1", "m-2"}));
    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2"}));
}

TEST_F(HistoryBackupSharedFileTest, ARestoreStartsFreshSideFilesWhileAnotherStoreKeepsTheOldOnes) {
    // Stays open during the whole restore and so keeps the old database file and its log in use.
    NativeHistoryStore portal(kAccount, "device-2");
    const std::string key = base64URLEncodedString(bytes(32, 2));
    const std::string path = text(backup->exportBackup(key), "path");

    // The other store commits into the shared log after the restore's own checkpoint, so
    // the old log holds frames the old file does not.
    hooked->beforeUpdate(1, [&] {
        Access::execute(portal, "INSERT INTO messages(id,role,content,created_at,local_day,revision,origin) "
                                "VALUES('p-1','user','late',1,'2026-01-01',99,'dual-write')");
    });
    // If the new file were paired with the old log, the frame with p-1 could be applied to it. The
    // checks below therefore look for p-1 and for damaged pages.
    backup->restore(path, key);

    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2"}));
    EXPECT_EQ(Access::query(*store, "PRAGMA integrity_check"), (Rows{{"ok"}}));
    NativeHistoryStore fresh(kAccount, "device-3");
    EXPECT_EQ(messageIds(fresh), idRows({"m-1", "m-2"}));
}

TEST_F(HistoryBackupSharedFileTest, ASnapshotHoldsWhatAnotherStoreCommitted) {
    NativeHistoryStore portal(kAccount, "device-2");
    portal.append(turn("p-1", "committed by the other store"));
    // The other store even keeps a read transaction open on the newest state.
    Access::execute(portal, "BEGIN");
    // BEGIN alone takes no snapshot in SQLite; the read transaction starts with the first SELECT.
    // The query is therefore part of the setup as well as a check.
    ASSERT_EQ(Access::query(portal, "SELECT count(*) FROM messages"), (Rows{{"3"}}));

    const std::string key = base64URLEncodedString(bytes(32, 8));
    const std::string path = text(backup->exportBackup(key), "path");
    Access::execute(portal, "COMMIT");

    store->append(turn("m-4", "after the export"));
    backup->restore(path, key);
    // p-1 was committed through the other store, so it is in the backup only if the snapshot
    // includes the shared log. m-4 came after the export and has to be gone.
    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2", "p-1"}));
}

TEST_F(HistoryBackupSharedFileTest, ASnapshotFailsRatherThanMissCommittedDataAnOldReaderHoldsBack) {
    NativeHistoryStore reader(kAccount, "device-2");
    Access::execute(reader, "BEGIN");
    // Fixes the reader's view at two messages before m-3 is written. While that view is open, the
    // checkpoint cannot finish moving the newer pages from the log into the database file.
    ASSERT_EQ(Access::query(reader, "SELECT count(*) FROM messages"), (Rows{{"2"}}));
    store->append(turn("m-3", "newer than the reader's view"));
    plantProbe(*store);
    // The checkpoint waits for the reader only this long.
    Access::execute(*store, "PRAGMA busy_timeout=100");

    const std::string key = base64URLEncodedString(bytes(32, 8));
    // An image copied at this point would silently lack m-3, so the snapshot reports an error, and
    // the export passes it on without writing a file.
    EXPECT_EQ(failureOf([&] { store->snapshot(); }), "sqlite checkpoint incomplete");
    EXPECT_EQ(failureOf([&] { backup->exportBackup(key); }), "sqlite checkpoint incomplete");
    EXPECT_TRUE(filesIn(backup->root()).empty());
    EXPECT_TRUE(probeSurvives(*store));

    Access::execute(reader, "COMMIT");
    // With the reader finished, the same export succeeds on the same connection. The restored list
    // then contains m-3, which the failed attempts could not have captured, but not the later m-4.
    const std::string path = text(backup->exportBackup(key), "path");
    store->append(turn("m-4", "after the export"));
    backup->restore(path, key);
    EXPECT_EQ(messageIds(*store), idRows({"m-1", "m-2", "m-3"}));
}

}  // namespace
}  // namespace vorli
