#pragma once

#include <sqlite3.h>

#include <mutex>
#include <string>
#include <vector>

#include "History/NativeHistoryStore.h"

namespace vorli {

// Reaches the store's own connection and private routines, so tests inspect the database
// through the same engine and key the store uses.
class NativeHistoryStoreTestAccess {
public:
    using Rows = std::vector<std::vector<std::string>>;

    static Rows query(NativeHistoryStore& store, const std::string& sql, const std::vector<std::string>& texts = {}) {
        return store.withStatement(sql, [&](sqlite3_stmt* statement) {
            for (std::size_t i = 0; i < texts.size(); ++i) NativeHistoryStore::bind(texts[i], int(i + 1), statement);
            Rows rows;
            while (sqlite3_step(statement) == SQLITE_ROW) {
                std::vector<std::string> row;
                for (int c = 0; c < sqlite3_column_count(statement); ++c) row.push_back(NativeHistoryStore::text(statement, c));
                rows.push_back(std::move(row));
            }
            return rows;
        });
    }
    static void execute(NativeHistoryStore& store, const std::string& sql) { store.execute(sql); }
    static std::int64_t state(NativeHistoryStore& store, const std::string& key) { return store.state(key); }
    static void setState(NativeHistoryStore& store, const std::string& key, std::int64_t value) {
        store.setState(key, value);
    }
    static std::int64_t int64(const NativeHistoryStore::Value* value, std::int64_t fallback) {
        return NativeHistoryStore::int64(value, fallback);
    }
    static std::string localDay(std::int64_t seconds) { return NativeHistoryStore::localDay(seconds); }
    static bool isOpen(const NativeHistoryStore& store) { return store.db_ != nullptr; }
    // The lock that the stores of the account's file take while one of them replaces the file.
    static std::recursive_mutex& fileLock(const NativeHistoryStore& store) {
        return NativeHistoryStore::fileLock(store.databasePath());
    }
};

}  // namespace vorli
