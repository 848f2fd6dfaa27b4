#include <sqlite3.h>

#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "History/NativeHistoryBackupFormat.h"
#include "History/NativeHistoryCryptoError.h"
#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Files/Files.h"

namespace vorli {

namespace fs = std::filesystem;
namespace files = platform::files;
using platform::Data;

namespace {

// The same patience as the store's own connection: another store may hold the write lock
// for the length of one transaction.
constexpr int kBusyTimeoutMilliseconds = 5000;

struct ConnectionClose {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using Connection = std::unique_ptr<sqlite3, ConnectionClose>;

void run(sqlite3* db, const char* sql) {
    char* error = nullptr;
    const int result = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    if (result == SQLITE_OK) {
        sqlite3_free(error);
        return;
    }
    std::string message = error != nullptr ? std::string(error) : "sqlite " + std::to_string(result);
    sqlite3_free(error);
    throw NativeHistoryStoreError::sqlite(std::move(message));
}

// A second connection of the database file that holds a read transaction for as long as
// it lives. No checkpoint, of any connection, copies log frames newer than the oldest
// open reader's snapshot into the main file (and none at all while a reader works from
// the main file alone), so while this one is held the main file cannot change under a
// byte-wise copy.
class PinnedReader {
public:
    PinnedReader(const fs::path& database, const Data& key) {
        sqlite3* handle = nullptr;
        const int opened = sqlite3_open_v2(database.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
        connection_.reset(handle);
        if (opened != SQLITE_OK || handle == nullptr) throw NativeHistoryStoreError::sqlite("open");
        if (sqlite3_key(handle, key.data(), static_cast<int>(key.size())) != SQLITE_OK) {
            throw NativeHistoryStoreError::sqlite("key");
        }
        sqlite3_busy_timeout(handle, kBusyTimeoutMilliseconds);
        run(handle, "BEGIN");
        // A deferred transaction takes its read lock at its first read.
        run(handle, "SELECT count(*) FROM sqlite_master");
    }

private:
    Connection connection_;
};

void removeSideFiles(const fs::path& database) {
    std::error_code ignored;
    fs::remove(fs::path(database.string() + "-wal"), ignored);
    fs::remove(fs::path(database.string() + "-shm"), ignored);
}

enum class KeyCheck { opens, notADatabase, undecided };

// Whether `key` opens an existing file and the file answers a query. Only a file the key
// plainly does not decrypt counts as notADatabase; any other trouble (no file, a lock held
// elsewhere, an I/O error) decides nothing.
KeyCheck checkKey(const fs::path& file, const Data& key) noexcept {
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(file.c_str(), &handle, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
    const Connection connection(handle);
    if (opened != SQLITE_OK || handle == nullptr) return KeyCheck::undecided;
    // A page that fails its check is reported on standard error unless told otherwise.
    if (sqlite3_exec(handle, "PRAGMA cipher_log='/dev/null';", nullptr, nullptr, nullptr) != SQLITE_OK) {
        return KeyCheck::undecided;
    }
    if (sqlite3_key(handle, key.data(), static_cast<int>(key.size())) != SQLITE_OK) return KeyCheck::undecided;
    sqlite3_busy_timeout(handle, kBusyTimeoutMilliseconds);
    switch (sqlite3_exec(handle, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr)) {
        case SQLITE_OK: return KeyCheck::opens;
        case SQLITE_NOTADB: return KeyCheck::notADatabase;
        default: return KeyCheck::undecided;
    }
}

// A rename is on disk only once its folder is; a failure here leaves the rename to the
// file system's own time, and a start that finds the old names again redoes the work.
void flushFolder(const fs::path& folder) noexcept {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::recursive_mutex& NativeHistoryStore::fileLock(const fs::path& database) {
    static std::mutex registryMutex;
    // Never destroyed: a store released while the process exits may still ask for its lock.
    // One entry per account file, so the map stays small.
    static auto* const locks = new std::map<std::string, std::recursive_mutex>();
    std::lock_guard guard(registryMutex);
    return (*locks)[database.lexically_normal().string()];
}

NativeHistoryStore::Snapshot NativeHistoryStore::snapshot() {
    std::lock_guard guard(lock_);
    std::lock_guard file(fileLock(databaseURL_));
    if (db_ == nullptr) throw NativeHistoryStoreError::sqlite("closed");

    // The reader is pinned before the checkpoint, not after it: a commit of another store
    // between the two would otherwise be in the pinned snapshot but not in the main file.
    std::optional<PinnedReader> reader;
    reader.emplace(databaseURL_, databaseKey_);

    // A checkpoint that cannot copy everything (a reader of another store still on an
    // older snapshot, a writer that outlasts the busy timeout) still "succeeds" and says
    // so only in its row; an image taken then would miss committed turns.
    struct Checkpoint {
        std::int64_t busy = 1;
        std::int64_t log = 0;
        std::int64_t checkpointed = -1;
    };
    const Checkpoint checkpoint = withStatement("PRAGMA wal_checkpoint(FULL)", [&](sqlite3_stmt* statement) {
        const int stepped = sqlite3_step(statement);
        if (stepped != SQLITE_ROW) throw NativeHistoryStoreError::sqlite(engineMessage(stepped));
        return Checkpoint{sqlite3_column_int64(statement, 0), sqlite3_column_int64(statement, 1),
                          sqlite3_column_int64(statement, 2)};
    });
    if (checkpoint.busy != 0 || checkpoint.log != checkpoint.checkpointed) {
        throw NativeHistoryStoreError::sqlite("checkpoint incomplete");
    }

    close();
    // However the copy ends, the store gets its connection back; a failing reopening
    // shows up at the next operation.
    struct Reopen {
        NativeHistoryStore& store;
        ~Reopen() {
            try {
                store.open();
            } catch (...) {
            }
        }
    } reopen{*this};

    Snapshot image;
    image.key = databaseKey_;
    image.database = files::readFile(databaseURL_);
    reader.reset();
    return image;
}

// A restore stores the new key before its image replaces the file (see restore()). A
// process that ends in between leaves the keychain holding a key that opens only the
// ".restore" image, while the file holds an image whose key now exists nowhere: that file
// can never be read again, and the image beside it is the only history left.
bool NativeHistoryStore::completeInterruptedRestore() {
    const fs::path pending(databaseURL_.string() + ".restore");
    std::error_code missing;
    if (!fs::exists(pending, missing)) return false;
    if (checkKey(databaseURL_, databaseKey_) != KeyCheck::notADatabase) return false;
    if (checkKey(pending, databaseKey_) != KeyCheck::opens) return false;

    // Removed before the rename, not after it: a log of the old file replayed over the
    // restored image would corrupt it, and a process that ends in between leaves the
    // ".restore" file for the next start to finish the same way.
    removeSideFiles(databaseURL_);
    fs::rename(pending, databaseURL_);
    flushFolder(databaseURL_.parent_path());
    return true;
}

void NativeHistoryStore::restore(const Data& key, const Data& database) {
    if (key.size() != backup_format::kKeySize || database.size() < backup_format::kMinimumDatabaseSize) {
        throw NativeHistoryCryptoError::invalidBackup();
    }
    std::lock_guard guard(lock_);
    // Held across the whole replacement, so that no other store of this account opens the
    // file while it is half replaced or before the rollback is done.
    std::lock_guard file(fileLock(databaseURL_));

    const Snapshot previous = snapshot();
    const fs::path temporary(databaseURL_.string() + ".restore");
    close();
    try {
        files::writeAtomically(temporary, database, files::FileProtection::complete);
        // The key goes first: a process that ends after it leaves the image beside the file
        // for the next start to put in place, while a replaced file whose key was lost could
        // never be read again.
        keys_.replaceDatabaseKey(key, accountId_);
        databaseKey_ = key;
        fs::rename(temporary, databaseURL_);
        removeSideFiles(databaseURL_);
        open();
        status();
    } catch (...) {
        // A process that ends in here: up to the replacement, the file still holds the
        // previous image and the ".restore" file the new one, so a start opens the previous
        // image when the keychain holds the previous key again, and puts the new image in
        // place when it still holds the new key. From the replacement on, the previous
        // image lives only in this process's memory until it has been written back: no
        // start can bring it back, whatever key items there were.
        const std::exception_ptr failure = std::current_exception();
        close();
        keys_.replaceDatabaseKey(previous.key, accountId_);
        databaseKey_ = previous.key;
        // A log left by the failed reopening belongs to the refused image; replayed over the
        // previous image it would corrupt it.
        removeSideFiles(databaseURL_);
        files::writeAtomically(databaseURL_, previous.database, files::FileProtection::complete);
        open();
        std::rethrow_exception(failure);
    }
}

}  // namespace vorli
