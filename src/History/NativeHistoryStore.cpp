#include "History/NativeHistoryStore.h"

#include <sqlite3.h>

#include <charconv>
#include <optional>

#include "History/NativeHistoryStoreError.h"
#include "Platform/Files/Files.h"
#include "Platform/Time/Clock.h"

namespace vorli {

namespace files = platform::files;

namespace {

constexpr int kOpenFlags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;

// Another store of the same account may hold the write lock for the length of one
// transaction; wait for it instead of failing at once.
constexpr int kBusyTimeoutMilliseconds = 5000;

// A search ranks every full-text match and looks each one up by id: at 100,000 turns that
// touches more pages than the default cache holds, and under the cipher each page read
// again is decrypted again. The cache only grows as pages are read.
constexpr const char* kConnectionPragmas = "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                          " PRAGMA cache_size=-32768;";

// Run on every open; changes nothing in an existing database.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS messages(\n"
    "  id TEXT PRIMARY KEY, role TEXT NOT NULL CHECK(role IN ('user','assistant')),\n"
    "  content TEXT NOT NULL, created_at INTEGER NOT NULL, source TEXT NOT NULL DEFAULT '',\n"
    "  source_message_id TEXT NOT NULL DEFAULT '', local_day TEXT NOT NULL,\n"
    "  revision INTEGER NOT NULL UNIQUE, origin TEXT NOT NULL DEFAULT 'native');\n"
    "CREATE INDEX IF NOT EXISTS messages_time_idx ON messages(created_at,id);\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS messages_fts USING fts5(message_id UNINDEXED,content,tokenize='unicode61');\n"
    "CREATE TABLE IF NOT EXISTS daily_summaries(local_day TEXT PRIMARY KEY,summary TEXT NOT NULL,version INTEGER NOT NULL,updated_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS memory_facts(fact_id TEXT PRIMARY KEY,category TEXT NOT NULL,fact_key TEXT NOT NULL,fact_value TEXT NOT NULL,confidence REAL NOT NULL,source_message_id TEXT NOT NULL,updated_at INTEGER NOT NULL);\n"
    "CREATE UNIQUE INDEX IF NOT EXISTS memory_fact_key_idx ON memory_facts(category,fact_key);\n"
    "CREATE TABLE IF NOT EXISTS task_snapshots(task_id TEXT PRIMARY KEY,revision INTEGER NOT NULL,status TEXT NOT NULL,task_type TEXT NOT NULL,title TEXT NOT NULL,updated_at INTEGER NOT NULL);\n"
    "CREATE TABLE IF NOT EXISTS tombstones(entity_type TEXT NOT NULL,entity_id TEXT NOT NULL,deleted_at INTEGER NOT NULL,origin_device_id TEXT NOT NULL,PRIMARY KEY(entity_type,entity_id));\n"
    "CREATE TABLE IF NOT EXISTS sync_state(state_key TEXT PRIMARY KEY,state_value TEXT NOT NULL);\n"
    "INSERT OR IGNORE INTO sync_state VALUES('local_revision','0');\n"
    "INSERT OR IGNORE INTO sync_state VALUES('memory_cursor','0');\n"
    "PRAGMA user_version=1;";

// A decimal 64-bit integer with an optional sign and nothing else, as the platform's
// integer-from-text conversion reads it.
std::optional<std::int64_t> decimalValue(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
}

}  // namespace

NativeHistoryStore::Statement::~Statement() { sqlite3_finalize(statement_); }

std::filesystem::path NativeHistoryStore::databaseFolder() {
    return files::applicationSupportPath() / "NativeHistory";
}

std::filesystem::path NativeHistoryStore::databasePath(const NativeHistoryKeyStore& keys, const std::string& accountId) {
    return databaseFolder() / ("history-" + keys.fingerprint(accountId) + ".db");
}

NativeHistoryStore::NativeHistoryStore(std::string accountId, std::string deviceId, NativeHistoryKeyStore keys)
    : accountId_(std::move(accountId)), deviceId_(std::move(deviceId)), keys_(std::move(keys)) {
    if (accountId_.empty() || deviceId_.empty()) throw NativeHistoryStoreError::invalidPayload();

    files::applicationSupportDirectory();
    files::createDirectory(databaseFolder(), files::FileProtection::completeUntilFirstUserAuthentication);
    databaseURL_ = databasePath(keys_, accountId_);

    // The key is read under the file's lock: a restore by another store of this account
    // replaces file and key together, and a key read in between would not open the file.
    std::lock_guard file(fileLock(databaseURL_));
    // A database file without its key can never be opened again; making a new key for it
    // would only hide that. The file is left exactly as it is.
    std::error_code ignored;
    const bool fileExists = std::filesystem::exists(databaseURL_, ignored);
    databaseKey_ = keys_.databaseKey(accountId_, !fileExists);
    try {
        open();
    } catch (...) {
        close();
        // Looked at only when the file does not open, so an ordinary start costs nothing.
        if (!fileExists || !completeInterruptedRestore()) throw;
        try {
            open();
        } catch (...) {
            close();
            throw;
        }
    }
}

NativeHistoryStore::~NativeHistoryStore() { close(); }

void NativeHistoryStore::close() {
    if (db_ == nullptr) return;
    sqlite3_close_v2(db_);
    db_ = nullptr;
}

void NativeHistoryStore::open() {
    // Another store of this account may be in the middle of replacing the file.
    std::lock_guard file(fileLock(databaseURL_));
    if (db_ != nullptr) return;
    // The engine makes a new database file with its own default mode (0644 less the umask), and
    // its log and shared-memory files with the database file's mode: a private database file
    // passes 0600 on to both. Files an earlier version made wider are narrowed here.
    files::protectFile(databaseURL_, true);
    for (const char* side : {"-wal", "-shm"}) files::protectFile(databaseURL_.string() + side, false);
    sqlite3* handle = nullptr;
    const int opened = sqlite3_open_v2(databaseURL_.c_str(), &handle, kOpenFlags, nullptr);
    if (opened != SQLITE_OK || handle == nullptr) {
        if (handle != nullptr) sqlite3_close_v2(handle);
        throw NativeHistoryStoreError::sqlite("open");
    }
    db_ = handle;
    // The engine writes its own diagnostics (a failed page check, say) to standard error
    // whatever its log level says; the app writes no log, so they go nowhere.
    execute("PRAGMA cipher_log='/dev/null';");
    if (sqlite3_key(db_, databaseKey_.data(), static_cast<int>(databaseKey_.size())) != SQLITE_OK) {
        close();
        throw NativeHistoryStoreError::sqlite("key");
    }
    sqlite3_busy_timeout(db_, kBusyTimeoutMilliseconds);
    execute(kConnectionPragmas);
    execute(kSchema);
}

std::string NativeHistoryStore::engineMessage(int resultCode) const {
    const char* message = db_ != nullptr ? sqlite3_errmsg(db_) : nullptr;
    if (message != nullptr && *message != '\0') return message;
    return "sqlite " + std::to_string(resultCode);
}

void NativeHistoryStore::execute(const std::string& sql) {
    if (db_ == nullptr) throw NativeHistoryStoreError::sqlite("closed");
    char* error = nullptr;
    const int result = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error);
    if (result == SQLITE_OK) {
        sqlite3_free(error);
        return;
    }
    std::string message = error != nullptr ? std::string(error) : "sqlite " + std::to_string(result);
    sqlite3_free(error);
    throw NativeHistoryStoreError::sqlite(std::move(message));
}

NativeHistoryStore::Statement NativeHistoryStore::prepare(std::string_view sql) {
    if (db_ == nullptr) throw NativeHistoryStoreError::sqlite("closed");
    sqlite3_stmt* statement = nullptr;
    const int result = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &statement, nullptr);
    if (result != SQLITE_OK || statement == nullptr) {
        sqlite3_finalize(statement);
        throw NativeHistoryStoreError::sqlite(engineMessage(result));
    }
    return Statement(statement);
}

void NativeHistoryStore::bind(std::string_view text, int index, sqlite3_stmt* statement) {
    const char* bytes = text.data() != nullptr ? text.data() : "";
    sqlite3_bind_text64(statement, index, bytes, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void NativeHistoryStore::bind(std::int64_t number, int index, sqlite3_stmt* statement) {
    sqlite3_bind_int64(statement, index, number);
}

void NativeHistoryStore::bind(double number, int index, sqlite3_stmt* statement) {
    sqlite3_bind_double(statement, index, number);
}

std::string NativeHistoryStore::text(sqlite3_stmt* statement, int column) {
    const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    if (bytes == nullptr) return {};
    return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(statement, column)));
}

std::int64_t NativeHistoryStore::int64(const Value* value, std::int64_t fallback) {
    if (value == nullptr) return fallback;
    return platform::json::int64Value(*value).value_or(fallback);
}

std::int64_t NativeHistoryStore::state(const std::string& key) {
    return withStatement("SELECT state_value FROM sync_state WHERE state_key=?", [&](sqlite3_stmt* statement) {
        bind(key, 1, statement);
        if (sqlite3_step(statement) != SQLITE_ROW) return std::int64_t{0};
        return decimalValue(text(statement, 0)).value_or(0);
    });
}

// The counters decide which revision the next message gets and how far the memory has
// been built, so a failed write must fail its transaction rather than pass unnoticed.
void NativeHistoryStore::setState(const std::string& key, std::int64_t value) {
    withStatement("INSERT OR REPLACE INTO sync_state VALUES(?,?)", [&](sqlite3_stmt* statement) {
        bind(key, 1, statement);
        bind(std::to_string(value), 2, statement);
        stepDone(statement);
    });
}

void NativeHistoryStore::stepDone(sqlite3_stmt* statement, std::string_view failure) {
    const int result = sqlite3_step(statement);
    if (result == SQLITE_DONE) return;
    throw NativeHistoryStoreError::sqlite(failure.empty() ? engineMessage(result) : std::string(failure));
}

std::int64_t NativeHistoryStore::changes() const {
    return db_ != nullptr ? static_cast<std::int64_t>(sqlite3_changes64(db_)) : 0;
}

std::string NativeHistoryStore::localDay(std::int64_t secondsSince1970) {
    return platform::time::localDay(secondsSince1970, "Asia/Singapore");
}

NativeHistoryStore::Value NativeHistoryStore::turn(sqlite3_stmt* statement) {
    return Value{
        {"message_id", text(statement, 0)},
        {"role", text(statement, 1)},
        {"content", text(statement, 2)},
        {"created_at", static_cast<std::int64_t>(sqlite3_column_int64(statement, 3))},
        {"source", text(statement, 4)},
    };
}

NativeHistoryStore::Value NativeHistoryStore::status() {
    const std::int64_t count = withStatement("SELECT COUNT(*) FROM messages", [](sqlite3_stmt* statement) {
        return sqlite3_step(statement) == SQLITE_ROW ? static_cast<std::int64_t>(sqlite3_column_int64(statement, 0))
                                                     : std::int64_t{0};
    });
    return Value{
        {"available", true},
        {"encrypted", true},
        {"engine", "SQLCipher"},
        {"account_fingerprint", keys_.fingerprint(accountId_)},
        {"device_id", deviceId_},
        {"message_count", count},
        {"local_revision", state("local_revision")},
        {"memory_cursor", state("memory_cursor")},
        {"production_authority", "server_sqlite"},
    };
}

}  // namespace vorli
