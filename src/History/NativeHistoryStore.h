#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "History/NativeHistoryKeyStore.h"
#include "Platform/Data/Data.h"
#include "Platform/Json/Json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorli {

// One account's conversation history: an encrypted SQLCipher database of its own, opened
// with the account's database key. The groups of operations live in their own source
// files; this one holds creation, the connection, the schema, status and the statement
// routines that all of them share.
class NativeHistoryStore {
public:
    using Value = platform::json::Value;

    // Opens (creating on first use) the account's database, first finishing a restore that
    // ended between its key write and the replacement of the file. Fails with
    // invalidPayload for an empty id, with the key store's errors, the file system's
    // errors, or sqlite.
    NativeHistoryStore(std::string accountId, std::string deviceId,
                       NativeHistoryKeyStore keys = NativeHistoryKeyStore());
    ~NativeHistoryStore();
    NativeHistoryStore(const NativeHistoryStore&) = delete;
    NativeHistoryStore& operator=(const NativeHistoryStore&) = delete;

    // Closes the connection if one is held.
    void close();
    // Counts and counters of the history; takes no lock.
    Value status();

    // Turns (NativeHistoryStoreTurns.cpp).
    // Stores one turn {"id", "role", "content", "created_at"?, "source"?, "source_message_id"?}.
    Value append(const Value& turn, const std::string& origin = "dual-write");
    // Appends every item of a server page {"items": [...], "next_cursor"?, "has_more"?}.
    Value importServerPage(const Value& page);
    // Best full-text matches first; a query the full-text pass cannot answer falls back to LIKE.
    Value search(const std::string& query, std::int64_t limit = 40);

    // Derived memory (NativeHistoryStoreMemory.cpp).
    // Folds the next batch of messages into the day summaries and facts.
    Value processIncremental();
    // What the assistant needs before it answers; brings the memory up to date first.
    Value contextPacket(const std::string& question, const std::string& requestId);

    // Tasks, deletion and tombstones (NativeHistoryStoreSync.cpp).
    Value upsertTask(const Value& task);
    // Deletes one "yyyy-MM-dd" day, or everything for the empty text, leaving tombstones.
    Value deleteHistory(const std::string& day);
    Value metadataSyncPayload(const std::string& cursorJSON = "");
    Value applyTombstones(const Value& batch);

    // Migration manifest (NativeHistoryStoreManifest.cpp).
    Value migrationManifest();

    // Snapshot and restore (NativeHistoryStoreBackup.cpp).
    struct Snapshot {
        platform::Data key;
        platform::Data database;
    };
    // A consistent image of the database file with the key it opens with.
    Snapshot snapshot();
    // Replaces the database file and its key; any failure puts the previous ones back.
    void restore(const platform::Data& key, const platform::Data& database);

    const std::filesystem::path& databasePath() const noexcept { return databaseURL_; }

    // The folder that holds every account's database file.
    static std::filesystem::path databaseFolder();
    // The database file of an account, by the fingerprint of its id.
    static std::filesystem::path databasePath(const NativeHistoryKeyStore& keys, const std::string& accountId);

private:
    // A prepared statement, finalized when it goes out of scope.
    class Statement {
    public:
        explicit Statement(sqlite3_stmt* statement) noexcept : statement_(statement) {}
        ~Statement();
        Statement(const Statement&) = delete;
        Statement& operator=(const Statement&) = delete;
        sqlite3_stmt* get() const noexcept { return statement_; }

    private:
        sqlite3_stmt* statement_;
    };

    void open();
    void execute(const std::string& sql);
    Statement prepare(std::string_view sql);
    template <class Body>
    decltype(auto) withStatement(std::string_view sql, Body&& body) {
        Statement statement = prepare(sql);
        return std::forward<Body>(body)(statement.get());
    }
    // Runs the body between "BEGIN IMMEDIATE" and "COMMIT". Any failure after the BEGIN
    // issues "ROLLBACK" (its own failure ignored) and rethrows the first failure; a failing
    // BEGIN is thrown as it is.
    template <class Body>
    decltype(auto) inWriteTransaction(Body&& body) {
        execute("BEGIN IMMEDIATE");
        try {
            if constexpr (std::is_void_v<decltype(body())>) {
                std::forward<Body>(body)();
                execute("COMMIT");
            } else {
                auto result = std::forward<Body>(body)();
                execute("COMMIT");
                return result;
            }
        } catch (...) {
            try {
                execute("ROLLBACK");
            } catch (...) {
            }
            throw;
        }
    }
    // Steps a statement that returns no rows; anything but completion fails with
    // sqlite(failure), or with the engine's message when `failure` is empty.
    void stepDone(sqlite3_stmt* statement, std::string_view failure = {});
    // Rows changed by the last completed statement on the connection.
    std::int64_t changes() const;

    // Text is bound by its byte length, so a NUL inside it is stored, not cut off.
    static void bind(std::string_view text, int index, sqlite3_stmt* statement);
    static void bind(std::int64_t number, int index, sqlite3_stmt* statement);
    static void bind(double number, int index, sqlite3_stmt* statement);
    static std::string text(sqlite3_stmt* statement, int column);
    static std::int64_t int64(const Value* value, std::int64_t fallback);
    std::int64_t state(const std::string& key);
    void setState(const std::string& key, std::int64_t value);
    static std::string localDay(std::int64_t secondsSince1970);
    static Value turn(sqlite3_stmt* statement);
    void extractFacts(const std::string& messageId, const std::string& content);
    // The engine's message for the last failure on the connection, or "sqlite <code>".
    std::string engineMessage(int resultCode) const;

    const std::string accountId_;
    const std::string deviceId_;
    const NativeHistoryKeyStore keys_;
    std::filesystem::path databaseURL_;
    platform::Data databaseKey_;
    sqlite3* db_ = nullptr;
    std::recursive_mutex lock_;

    // Snapshot and restore (NativeHistoryStoreBackup.cpp).
    // Called while the store is created, under the file's lock, once the file has failed
    // to open: when the key does not decrypt the file but does open the ".restore" image
    // beside it, the image replaces the file. True when it has.
    bool completeInterruptedRestore();
    // One lock per database file for the whole process: several stores of one account may
    // exist at once, and none may open the file while another one snapshots or replaces it.
    static std::recursive_mutex& fileLock(const std::filesystem::path& database);

    friend class NativeHistoryStoreTestAccess;
};

}  // namespace vorli
