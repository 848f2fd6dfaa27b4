/*
 * Opens real database files for an account, then checks what the store did through SQL, file
 * bytes, permission bits and the errors thrown. Most tests build a store from an account id and a
 * device id, and several end its scope before they hash, damage or reopen the file. The fixture's
 * keys object and the stores must reach the same keychain, because file names are predicted with
 * the one while keys are swapped or removed beneath the others. Refused opens are checked for what
 * they leave behind as well as for their error. The last test runs two stores on two threads and
 * fixes their order with a lock-wait counter and a join.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "History/NativeHistoryBackup.h"
#include "History/NativeHistoryCryptoError.h"
#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Files/Files.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Support/BoundedCall.h"
#include "Support/HistoryTestAccess.h"
#include "Support/HistoryTestEnvironment.h"
#include "Support/SqliteLockWaits.h"

namespace vorli {
namespace {

namespace fs = std::filesystem;
using Access = NativeHistoryStoreTestAccess;
using platform::Data;
using Kind = NativeHistoryStoreError::Kind;

// The buffer is cut to the number of bytes read, so a short file gives a short string and a
// missing one an empty string, with no NUL padding that could pass for content.
std::string fileHead(const fs::path& path, std::size_t size) {
    std::ifstream in(path, std::ios::binary);
    std::string head(size, '\0');
    in.read(head.data(), std::streamsize(size));
    head.resize(std::size_t(in.gcount()));
    return head;
}

// Covers the bytes of the named file alone. Changes that sit in a -wal or -shm beside it do not
// show in the digest.
std::string fileDigest(const fs::path& path) {
    return platform::hexString(platform::crypto::sha256(platform::files::readFile(path)));
}

class NativeHistoryStoreTest : public HistoryTest {
protected:
    NativeHistoryKeyStore keys;
    fs::path folder() const { return root() / "NativeHistory"; }
};

TEST_F(NativeHistoryStoreTest, EmptyIdsAreRefusedBeforeKeychainOrFilesAreTouched) {
    // The pairs deduce to const char* on both sides, so literals of different lengths can share
    // one list.
    for (const auto& [account, device] : {std::pair{"", "device-1"}, std::pair{"user-1", ""}, std::pair{"", ""}}) {
        EXPECT_EQ(storeError([&] { NativeHistoryStore(account, device); }).kind(), Kind::invalidPayload);
    }
    EXPECT_TRUE(keychain->items().empty());
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(NativeHistoryStoreTest, FirstOpenCreatesAnEncryptedFileWithTheWholeSchema) {
    NativeHistoryStore store("user-1", "device-1");
    // The name carries the fingerprint of the account, not the account id itself.
    const fs::path expected = folder() / ("history-" + keys.fingerprint("user-1") + ".db");
    EXPECT_EQ(store.databasePath(), expected);
    ASSERT_TRUE(fs::exists(expected));
    struct stat info {};
    ASSERT_EQ(stat(folder().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    // The underscore in LIKE stands for one character, so 'messages_fts_%' needs something after
    // "messages_fts". That hides the shadow tables of the full-text index and keeps the
    // messages_fts table itself in the result.
    const auto objects = Access::query(store, "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'messages_fts_%' "
                                              "AND name NOT LIKE 'sqlite_%' ORDER BY type, name");
    // Rows are compared in order, so a new table or index has to be entered here at its place by
    // type, then name.
    const Access::Rows expectedObjects = {
        {"index", "memory_fact_key_idx"}, {"index", "messages_time_idx"},  {"table", "daily_summaries"},
        {"table", "memory_facts"},        {"table", "messages"},           {"table", "messages_fts"},
        {"table", "sync_state"},          {"table", "task_snapshots"},     {"table", "tombstones"},
    };
    EXPECT_EQ(objects, expectedObjects);
    EXPECT_EQ(Access::query(store, "PRAGMA user_version"), (Access::Rows{{"1"}}));
    EXPECT_EQ(Access::query(store, "PRAGMA journal_mode"), (Access::Rows{{"wal"}}));
    // foreign_keys and synchronous belong to a connection and are not stored in the file, so they
    // have to be read through the store's own connection. For synchronous, 2 means FULL.
    EXPECT_EQ(Access::query(store, "PRAGMA foreign_keys"), (Access::Rows{{"1"}}));
    EXPECT_EQ(Access::query(store, "PRAGMA synchronous"), (Access::Rows{{"2"}}));
    EXPECT_EQ(Access::query(store, "SELECT state_key, state_value FROM sync_state ORDER BY state_key"),
              (Access::Rows{{"local_revision", "0"}, {"memory_cursor", "0"}}));
    // Closing the last connection in WAL mode normally moves the log into the main file, so its
    // first page should be there when the head is read.
    store.close();

    const std::string head = fileHead(expected, 16);
    // Without this check a missing or short file would also differ from the plain header and the
    // next expectation would pass. The header is 15 characters and a NUL, hence the explicit
    // length of 16.
    EXPECT_EQ(head.size(), 16u);
    EXPECT_NE(head, std::string("SQLite format 3\0", 16));
}

// Under the usual umask the engine would make its files readable by everyone; the app's folders
// alone would then keep others out, and only where they were made by the app itself.
TEST_F(NativeHistoryStoreTest, TheDatabaseItsLogAndSharedMemoryArePrivateAndSoAreTheFolders) {
    // With 022 a file requested as 0666 comes out as 0644, so a result of 0600 cannot be owed to a
    // strict mask of the test run. The mask belongs to the whole process and is put back at the
    // end.
    const mode_t savedMask = ::umask(022);
    // A fatal assertion cannot be used in a lambda that returns a value. If stat fails, the zeroed
    // struct gives mode 0, which fails the caller's comparison too.
    auto modeOf = [](const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
        return info.st_mode & 0777;
    };
    const fs::path database = NativeHistoryStore::databasePath(keys, "user-1");
    // The two side files exist while a connection is open, so their modes are checked inside the
    // block that keeps the store alive.
    const fs::path files[] = {database, database.string() + "-wal", database.string() + "-shm"};
    const fs::path backups = root() / "NativeHistoryBackups";
    const fs::path folders[] = {root(), folder(), backups, backups / keys.fingerprint("user-1")};
    {
        auto store = std::make_shared<NativeHistoryStore>("user-1", "device-1");
        NativeHistoryBackup backup("user-1", store);
        Access::execute(*store, "INSERT INTO task_snapshots VALUES('t1',1,'open','ride','去机场',100);");
        for (const auto& file : files) EXPECT_EQ(modeOf(file), 0600u) << file;
        for (const auto& path : folders) EXPECT_EQ(modeOf(path), 0700u) << path;

        // As an earlier version left them, while a store of the account holds them open.
        for (const auto& file : files) ::chmod(file.c_str(), 0644);
        for (const auto& path : folders) ::chmod(path.c_str(), 0755);
        // This open meets files and folders that already exist, so the private modes must be
        // applied to them and not just at creation.
        auto again = std::make_shared<NativeHistoryStore>("user-1", "device-1");
        NativeHistoryBackup backupAgain("user-1", again);
        for (const auto& file : files) EXPECT_EQ(modeOf(file), 0600u) << file;
        for (const auto& path : folders) EXPECT_EQ(modeOf(path), 0700u) << path;
        EXPECT_EQ(Access::query(*again, "SELECT task_id FROM task_snapshots"), (Access::Rows{{"t1"}}));
    }
    ::umask(savedMask);
}

// A side file that is not a regular file of the store's own fails the open, naming it, and
// nothing else is touched: a -wal that is a link leaves the file it points to as it is (the
// engine itself refuses such a link, but only after the narrowing would have reached the file),
// and a -shm that is a FIFO fails at once instead of holding the open until a writer comes. With
// them gone the store opens again, with its data.
TEST_F(NativeHistoryStoreTest, ASideFileThatIsALinkOrAFifoFailsTheOpenAndTouchesNothingElse) {
    const mode_t savedMask = ::umask(022);
    {
        // The scope closes this store before its side files are replaced. The row is what later
        // opens must find again.
        NativeHistoryStore store("user-1", "device-1");
        Access::execute(store, "INSERT INTO task_snapshots VALUES('t1',1,'open','ride','去机场',100);");
    }
    const fs::path database = NativeHistoryStore::databasePath(keys, "user-1");
    const fs::path outside = root() / "outside";
    std::ofstream(outside) << "someone else's";
    // Set outright, so that a narrowing that followed the link would show as a change from 0644.
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);

    struct Case {
        const char* name;
        const char* side;
        std::function<void(const fs::path&)> make;
    };
    // A fatal assertion inside make ends the lambda, not the test.
    const Case cases[] = {
        {"a -wal that links to a file elsewhere", "-wal", [&](const fs::path& p) { fs::create_symlink(outside, p); }},
        {"a -shm that is a FIFO", "-shm", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both names must be free, as neither a link nor a FIFO can be created over an existing
        // entry. Removing a name that does not exist is no error.
        for (const char* side : {"-wal", "-shm"}) fs::remove(database.string() + side);
        const fs::path side = database.string() + c.side;
        c.make(side);
        // Two results are kept apart: opened says a store was built, failure holds the error. If
        // neither is set, the call ended in some other way or did not end.
        std::optional<fs::filesystem_error> failure;
        bool opened = false;
        // Opening a FIFO for reading can block until a writer appears, so the open runs under a
        // limit of five seconds and a hang becomes a failed expectation.
        const bool returned = test::returnsWithin(
            std::chrono::seconds(5),
            [&] {
                try {
                    NativeHistoryStore store("user-1", "device-1");
                    opened = true;
                } catch (const fs::filesystem_error& error) {
                    failure = error;
                }
            },
            test::writerComingAndGoing(side));
        EXPECT_TRUE(returned) << "the open waited";
        EXPECT_FALSE(opened);
        EXPECT_TRUE(failure.has_value()) << "no error";
        if (failure) {
            // The error has to name the side file and not the database, since that is the entry to
            // be removed before the store can open.
            EXPECT_EQ(failure->path1(), side) << failure->what();
        }

        // Removing a link takes away the link and leaves its target, which is examined after the
        // loop.
        fs::remove(side);
        NativeHistoryStore again("user-1", "device-1");
        EXPECT_EQ(Access::query(again, "SELECT task_id FROM task_snapshots"), (Access::Rows{{"t1"}}));
    }
    struct stat info {};
    EXPECT_EQ(::stat(outside.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    EXPECT_EQ(platform::files::readFile(outside), platform::dataFromString("someone else's"));
    ::umask(savedMask);
}

TEST_F(NativeHistoryStoreTest, ReopenKeepsDataAndTheSchemaScriptChangesNothing) {
    {
        NativeHistoryStore store("user-1", "device-1");
        // The revision is moved off its initial 0, so a schema script that wrote its starting
        // values again on reopening would be noticed.
        Access::execute(store, "INSERT INTO task_snapshots VALUES('t1',3,'open','ride','去机场',100);"
                               "UPDATE sync_state SET state_value='7' WHERE state_key='local_revision';");
    }
    // A different device id must lead to the same file: the path depends on the account, and the
    // device id is taken from the current open.
    NativeHistoryStore again("user-1", "device-2");
    EXPECT_EQ(again.databasePath(), NativeHistoryStore::databasePath(keys, "user-1"));
    EXPECT_EQ(Access::query(again, "SELECT task_id, title FROM task_snapshots"), (Access::Rows{{"t1", "去机场"}}));
    EXPECT_EQ(Access::state(again, "local_revision"), 7);
    EXPECT_EQ(again.status()["device_id"], "device-2");
}

TEST_F(NativeHistoryStoreTest, AnotherKeyFailsAtOpenAndNoStoreIsReturned) {
    { NativeHistoryStore store("user-1", "device-1"); }
    const fs::path path = NativeHistoryStore::databasePath(keys, "user-1");
    // Taken once the store is closed, so that moving the log into the file cannot alter the digest
    // later.
    const std::string before = fileDigest(path);
    keys.replaceDatabaseKey(Data(32, 0x42), "user-1");

    const auto error = storeError([] { NativeHistoryStore("user-1", "device-1"); });
    EXPECT_EQ(error.kind(), Kind::sqlite);
    // SQLCipher cannot tell a wrong key from a damaged file. It finds a first page that does not
    // decrypt to a database and reports this text for both.
    EXPECT_EQ(error.message(), "file is not a database");
    EXPECT_EQ(fileDigest(path), before);
}

TEST_F(NativeHistoryStoreTest, LostKeyOfAnExistingFileFailsClearlyAndNeverReplacesIt) {
    { NativeHistoryStore store("user-1", "device-1"); }
    const fs::path path = NativeHistoryStore::databasePath(keys, "user-1");
    const std::string before = fileDigest(path);
    // With the key gone and the file still there, the store must tell a lost key from a first use,
    // where creating a key is right.
    ASSERT_EQ(keychain->remove({keys.service(), "database-" + keys.fingerprint("user-1")}), 0);

    // Had the first attempt put a new key in the keychain, the second would find it and fail with
    // a different error. Getting missingDatabaseKey twice shows that nothing was stored.
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            NativeHistoryStore store("user-1", "device-1");
            ADD_FAILURE() << "opened without its key";
        } catch (const NativeHistoryCryptoError& error) {
            EXPECT_EQ(error.kind(), NativeHistoryCryptoError::Kind::missingDatabaseKey);
        }
    }
    EXPECT_FALSE(keychain->item(keys.service(), "database-" + keys.fingerprint("user-1")));
    EXPECT_EQ(fileDigest(path), before);
}

TEST_F(NativeHistoryStoreTest, KeyStoreFailureCreatesNoFile) {
    // A failed lookup must not be taken for a key that does not exist yet, or the open would go on
    // to create one. The injected status has to come back unchanged in the error.
    keychain->injectStatus(platform::keychain::MemoryKeychain::Operation::copyMatching, -25308);
    try {
        NativeHistoryStore store("user-1", "device-1");
        ADD_FAILURE() << "opened";
    } catch (const NativeHistoryCryptoError& error) {
        EXPECT_EQ(error.status(), -25308);
    }
    EXPECT_FALSE(fs::exists(NativeHistoryStore::databasePath(keys, "user-1")));
}

TEST_F(NativeHistoryStoreTest, StatusOfAFreshStoreAndOfAClosedOne) {
    NativeHistoryStore store("user-1", "device-1");
    const auto status = store.status();
    const NativeHistoryStore::Value expected = {
        {"available", true},
        {"encrypted", true},
        {"engine", "SQLCipher"},
        {"account_fingerprint", keys.fingerprint("user-1")},
        {"device_id", "device-1"},
        {"message_count", 0},
        {"local_revision", 0},
        {"memory_cursor", 0},
        {"production_authority", "server_sqlite"},
    };
    EXPECT_EQ(status, expected);
    // JSON equality treats 0 and 0.0 as the same, so the comparison above would not notice a count
    // that had become floating point.
    EXPECT_TRUE(status["message_count"].is_number_integer());

    Access::execute(store, "INSERT INTO messages VALUES('m1','user','你好',1,'','','2024-01-01',1,'dual-write');");
    Access::setState(store, "local_revision", 1);
    // The row was inserted by plain SQL, past the store's own write methods, so a count held since
    // the open would still say 0.
    EXPECT_EQ(store.status()["message_count"], 1);
    EXPECT_EQ(store.status()["local_revision"], 1);

    store.close();
    EXPECT_FALSE(Access::isOpen(store));
    EXPECT_EQ(storeError([&] { store.status(); }), NativeHistoryStoreError::sqlite("closed"));
    EXPECT_EQ(storeError([&] { Access::execute(store, "SELECT 1"); }), NativeHistoryStoreError::sqlite("closed"));
    // A second close must be harmless, and the destructor then meets a store that is already
    // closed.
    store.close();
}

TEST_F(NativeHistoryStoreTest, CountersReadOnlyDecimalText) {
    NativeHistoryStore store("user-1", "device-1");
    struct Case {
        const char* stored;
        std::int64_t read;
    };
    // The whole text must be a number: "1.5" is not read as 1 and " 2" is not trimmed. One above
    // INT64_MAX gives 0 and is not clamped, unlike in the JSON integer reader tested below.
    const Case cases[] = {{"12", 12},  {"-3", -3}, {"+4", 4},   {"abc", 0}, {"", 0},
                          {"1.5", 0},  {" 2", 0},  {"9223372036854775807", INT64_MAX},
                          {"9223372036854775808", 0}};
    for (const auto& c : cases) {
        // The text is bound as a parameter, and REPLACE lets each case reuse the same key.
        Access::query(store, "INSERT OR REPLACE INTO sync_state VALUES('probe',?)", {c.stored});
        EXPECT_EQ(Access::state(store, "probe"), c.read) << "'" << c.stored << "'";
    }
    EXPECT_EQ(Access::state(store, "absent"), 0);
    Access::setState(store, "probe", -9);
    EXPECT_EQ(Access::query(store, "SELECT state_value FROM sync_state WHERE state_key='probe'"),
              (Access::Rows{{"-9"}}));
}

TEST_F(NativeHistoryStoreTest, TextWithNulIsStoredWhole) {
    NativeHistoryStore store("user-1", "device-1");
    // The explicit length keeps the NUL. Built from the literal alone, the string would end after
    // "a".
    const std::string first("a\0x", 3);
    const std::string second("a\0y", 3);
    Access::query(store, "INSERT INTO sync_state VALUES(?,'1')", {first});
    Access::query(store, "INSERT INTO sync_state VALUES(?,'2')", {second});
    // If binding stopped at the NUL, both keys would be "a" and this lookup could not single out
    // the second row.
    EXPECT_EQ(Access::query(store, "SELECT state_value FROM sync_state WHERE state_key=?", {second}),
              (Access::Rows{{"2"}}));
    // length() on text stops at the first NUL and would give 1. The cast to BLOB makes it count
    // bytes, here 3.
    EXPECT_EQ(Access::query(store, "SELECT length(CAST(state_key AS BLOB)) FROM sync_state WHERE state_key=?", {first}),
              (Access::Rows{{"3"}}));
    EXPECT_EQ(Access::query(store, "SELECT state_key FROM sync_state WHERE state_value='1'")[0][0], first);
}

TEST_F(NativeHistoryStoreTest, IntegerReaderFollowsNumberSemantics) {
    using Value = NativeHistoryStore::Value;
    struct Case {
        Value value;
        std::int64_t expected;
    };
    // Fractions are cut towards zero, so -1.9 gives -1. Numbers too large, such as 1e300 and 2^63,
    // are clamped to INT64_MAX. Text, null, arrays and objects give the fallback, even "12"; 99 is
    // no case's own value, so the fallback is easy to recognise.
    const Case cases[] = {
        {Value(std::int64_t{-5}), -5}, {Value(1.9), 1},        {Value(-1.9), -1},  {Value(true), 1},
        {Value(false), 0},             {Value("12"), 99},      {Value(nullptr), 99}, {Value::array({1}), 99},
        {Value::object(), 99},         {Value(1e300), INT64_MAX}, {Value(std::uint64_t{1} << 63), INT64_MAX},
    };
    for (const auto& c : cases) EXPECT_EQ(Access::int64(&c.value, 99), c.expected) << c.value.dump();
    // A null pointer, meaning no value at all, is a separate case from a JSON null and gives the
    // fallback too.
    EXPECT_EQ(Access::int64(nullptr, 99), 99);
}

TEST_F(NativeHistoryStoreTest, HistoryDayIsInSingaporeTime) {
    // Singapore is eight hours ahead of UTC. 1709222400 + 28800 is 1709251200, exactly 19783 days
    // of 86400 seconds, so the day turns at that second; one second earlier is still the leap day.
    EXPECT_EQ(Access::localDay(1709222399), "2024-02-29");  // 15:59:59 UTC, 23:59:59 there
    EXPECT_EQ(Access::localDay(1709222400), "2024-03-01");  // 16:00 UTC is midnight there
    EXPECT_EQ(Access::localDay(1709226000), "2024-03-01");  // 17:00 UTC is the following day
    // The last second of that day: with the offset added it lies 86399 seconds after midnight.
    EXPECT_EQ(Access::localDay(1709308799), "2024-03-01");
}

// A second store of the same account opens while the first holds the write lock: it
// waits for the lock instead of failing.
TEST_F(NativeHistoryStoreTest, SecondStoreWaitsForAnotherStoresWriteTransaction) {
    test::SqliteLockWaits::install();
    NativeHistoryStore first("user-1", "device-1");
    // IMMEDIATE takes the write lock at once instead of at the first write. The row stays
    // invisible to other connections until the commit.
    Access::execute(first, "BEGIN IMMEDIATE; INSERT INTO task_snapshots VALUES('t1',1,'open','ride','x',1);");
    // Read after the first store has its lock, so waits during the set-up do not count.
    const auto waitsBefore = test::SqliteLockWaits::count();
    // Both flags are read while the other thread runs, so they are atomic. The failure text is a
    // plain string and is read after the join.
    std::atomic<bool> opened{false};
    std::atomic<bool> done{false};
    std::string failure;
    std::thread other([&] {
        try {
            NativeHistoryStore second("user-1", "device-1");
            opened = true;
            EXPECT_EQ(Access::query(second, "SELECT task_id FROM task_snapshots"), (Access::Rows{{"t1"}}));
        } catch (const std::exception& error) {
            failure = error.what();
        }
        // Set after success and after a caught error alike, so the main thread's wait can end even
        // if the open failed without waiting for the lock.
        done = true;
    });
    // The second store is seen in its lock wait, not yet open; it opens once the lock goes.
    EXPECT_TRUE(test::SqliteLockWaits::waitForMoreThan(waitsBefore, [&] { return done.load(); }));
    // Has to be checked before the commit; afterwards the second store may open at any moment.
    EXPECT_FALSE(opened.load());
    Access::execute(first, "COMMIT;");
    other.join();
    EXPECT_TRUE(opened.load()) << failure;
}

}  // namespace
}  // namespace vorli
