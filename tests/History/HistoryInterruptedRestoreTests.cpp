#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "History/NativeHistoryCryptoError.h"
#include "History/NativeHistoryKeyStore.h"
#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Files/Files.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Support/HistoryTestAccess.h"
#include "Support/HistoryTestEnvironment.h"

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

std::optional<Data> contentsOf(const fs::path& path) {
    std::error_code missing;
    if (!fs::exists(path, missing)) return std::nullopt;
    return files::readFile(path);
}

std::string withSuffix(const fs::path& path, const char* suffix) { return path.string() + suffix; }

// An image of a database of its own, with its key, holding the given turns.
NativeHistoryStore::Snapshot imageOf(const std::string& account, const Ids& ids) {
    NativeHistoryStore store(account, "image-device");
    for (const auto& id : ids) store.append(turn(id));
    return store.snapshot();
}

// ---------------------------------------------------------------------------------------
// Which states a start completes, set up file by file.

class HistoryInterruptedRestoreStates : public HistoryTest {};

TEST_F(HistoryInterruptedRestoreStates, AStartPutsTheImageInPlaceOnlyWhenTheKeyOpensItAndNotTheFile) {
    const std::string account = "user-1";
    const NativeHistoryKeyStore keys;
    const fs::path database = NativeHistoryStore::databasePath(keys, account);
    const std::string pending = withSuffix(database, ".restore");

    // The account's own database (its key made here) and, taken while it was open, a log of
    // committed frames under that key.
    Data previousKey;
    Data previousLog;
    {
        NativeHistoryStore store(account, "device-1");
        store.append(turn("p-1"));
        store.append(turn("p-2"));
        previousLog = files::readFile(withSuffix(database, "-wal"));
        previousKey = store.snapshot().key;
    }
    ASSERT_GT(previousLog.size(), 32u);
    const Data previousImage = files::readFile(database);
    const NativeHistoryStore::Snapshot newer = imageOf("image-a", {"n-1"});
    const NativeHistoryStore::Snapshot third = imageOf("image-b", {"t-1"});
    // The same key as the account's own: a backup of this device, taken later.
    Data laterImage;
    {
        NativeHistoryStore store(account, "device-1");
        store.append(turn("p-3"));
        laterImage = store.snapshot().database;
    }
    // Under the account's key, but its counters table no longer takes the schema's rows:
    // the key opens it, the store's opening fails.
    Data brokenImage;
    {
        NativeHistoryStore store(account, "device-1");
        Access::execute(store, "DROP TABLE sync_state; CREATE TABLE sync_state(a,b,c);");
        brokenImage = store.snapshot().database;
    }
    const Data noDatabase(8192, 0x5A);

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
    const keychain::ItemQuery keyItem{keys.service(), "database-" + keys.fingerprint(account)};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "-wal", "-shm", ".restore", ".restore-wal", ".restore-shm"}) {
            fs::remove(withSuffix(database, suffix));
        }
        keychain->remove(keyItem);
        if (c.key) {
            ASSERT_EQ(keychain->add(keyItem, *c.key, keychain::Accessibility::whenUnlockedThisDeviceOnly), 0);
        }
        if (c.file) files::writeAtomically(database, *c.file, files::FileProtection::complete);
        if (c.staleLog) files::writeAtomically(withSuffix(database, "-wal"), previousLog, files::FileProtection::complete);
        if (c.image) files::writeAtomically(pending, *c.image, files::FileProtection::complete);

        std::optional<NativeHistoryStore> store;
        EXPECT_EQ(failureOf([&] { store.emplace(account, "device-1"); }), c.failure);
        if (store) {
            EXPECT_EQ(idsOf(*store), c.ids);
            EXPECT_EQ(Access::query(*store, "PRAGMA integrity_check"), (Access::Rows{{"ok"}}));
            store.reset();
            // The next start opens the same history the ordinary way.
            NativeHistoryStore again(account, "device-2");
            EXPECT_EQ(idsOf(again), c.ids);
        } else if (c.file) {
            EXPECT_EQ(contentsOf(database), c.file) << "a file that did not open was changed";
        }
        EXPECT_EQ(contentsOf(pending), c.imageStays ? c.image : std::nullopt);
        EXPECT_FALSE(fs::exists(pending + "-wal"));
        EXPECT_FALSE(fs::exists(pending + "-shm"));
        const auto stored = keychain->item(keyItem.service, keyItem.account);
        EXPECT_EQ(stored ? std::optional<Data>(stored->value) : std::nullopt, c.key) << "the key item changed";
    }

    // The image put in place keeps the protection it was written with.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(withSuffix(database, suffix));
    keychain->remove(keyItem);
    keychain->add(keyItem, newer.key, keychain::Accessibility::whenUnlockedThisDeviceOnly);
    files::writeAtomically(database, previousImage, files::FileProtection::none);
    fs::permissions(database, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    files::writeAtomically(pending, newer.database, files::FileProtection::complete);
    NativeHistoryStore store(account, "device-1");
    struct stat info {};
    ASSERT_EQ(::stat(database.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace vorli
