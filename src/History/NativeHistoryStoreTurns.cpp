#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>

#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Json/JsonWriter.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace vorli {

namespace {

using Value = NativeHistoryStore::Value;

constexpr std::size_t kMaxIdCharacters = 160;
constexpr std::size_t kMaxContentCharacters = 4000;
constexpr std::size_t kMaxPageItems = 500;
constexpr std::int64_t kMaxSearchRows = 40;

constexpr const char* kImportOrigin = "server-66";

// A present, non-empty text of at most `maxCharacters` user-perceived characters.
const std::string* boundedText(const Value& payload, const char* key, std::size_t maxCharacters) {
    const auto found = payload.find(key);
    if (found == payload.end() || !found->is_string()) return nullptr;
    const auto& text = found->get_ref<const std::string&>();
    if (text.empty() || platform::text::graphemeCount(text) > maxCharacters) return nullptr;
    return &text;
}

// How "source" and "source_message_id" are stored whatever JSON type the page sent. The
// page normally sends texts or numbers; every other value still needs one stable text.
std::string sourceText(const Value& payload, const char* key) {
    const auto found = payload.find(key);
    if (found == payload.end()) return {};
    const Value& value = *found;
    switch (value.type()) {
        case Value::value_t::string: return value.get<std::string>();
        case Value::value_t::number_integer: return std::to_string(value.get<std::int64_t>());
        case Value::value_t::number_unsigned: return std::to_string(value.get<std::uint64_t>());
        case Value::value_t::number_float: {
            const double number = value.get<double>();
            // The writer refuses what JSON cannot hold; the platform's number object names them.
            if (std::isnan(number)) return "nan";
            if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
            return platform::json::write(value);
        }
        // A boolean is the platform's number object, whose text is 1 or 0.
        case Value::value_t::boolean: return value.get<bool>() ? "1" : "0";
        case Value::value_t::null: return "<null>";
        default: return platform::json::write(value);
    }
}

}  // namespace

Value NativeHistoryStore::append(const Value& turn, const std::string& origin) {
    std::lock_guard guard(lock_);
    open();

    if (!turn.is_object()) throw NativeHistoryStoreError::invalidPayload();
    const std::string* id = boundedText(turn, "id", kMaxIdCharacters);
    if (id == nullptr) throw NativeHistoryStoreError::invalidPayload();
    const auto role = turn.find("role");
    if (role == turn.end() || !role->is_string() || (*role != "user" && *role != "assistant")) {
        throw NativeHistoryStoreError::invalidPayload();
    }
    const std::string* content = boundedText(turn, "content", kMaxContentCharacters);
    if (content == nullptr) throw NativeHistoryStoreError::invalidPayload();

    const auto createdAtValue = turn.find("created_at");
    const std::int64_t createdAt =
        int64(createdAtValue != turn.end() ? &*createdAtValue : nullptr, platform::time::nowSeconds());
    const std::string source = sourceText(turn, "source");
    const std::string sourceMessageId = sourceText(turn, "source_message_id");

    const bool tombstoned = withStatement(
        "SELECT 1 FROM tombstones WHERE entity_type='message' AND entity_id=? LIMIT 1", [&](sqlite3_stmt* statement) {
            bind(*id, 1, statement);
            return sqlite3_step(statement) == SQLITE_ROW;
        });
    if (tombstoned) {
        return Value{{"inserted", false}, {"tombstoned", true}, {"message_id", *id},
                     {"local_revision", state("local_revision")}};
    }

    // The revision is read under the write lock: another store of the same account may have
    // appended since this one last looked, and a revision read before BEGIN could be taken.
    struct Outcome {
        bool inserted = false;
        std::int64_t revision = 0;
    };
    const Outcome outcome = inWriteTransaction([&] {
        Outcome result;
        result.revision = state("local_revision") + 1;
        withStatement(
            "INSERT OR IGNORE INTO messages(id,role,content,created_at,source,source_message_id,local_day,revision,origin) "
            "VALUES(?,?,?,?,?,?,?,?,?)",
            [&](sqlite3_stmt* statement) {
                bind(*id, 1, statement);
                bind(role->get_ref<const std::string&>(), 2, statement);
                bind(*content, 3, statement);
                bind(createdAt, 4, statement);
                bind(source, 5, statement);
                bind(sourceMessageId, 6, statement);
                bind(localDay(createdAt), 7, statement);
                bind(result.revision, 8, statement);
                bind(origin, 9, statement);
                stepDone(statement, "insert message");
            });
        result.inserted = changes() > 0;
        if (!result.inserted) {
            // Only an existing id is a duplicate. An ignored insert under a new id means the
            // revision is already taken, and reporting that as "not inserted" would lose the turn.
            const bool exists = withStatement("SELECT 1 FROM messages WHERE id=? LIMIT 1", [&](sqlite3_stmt* statement) {
                bind(*id, 1, statement);
                return sqlite3_step(statement) == SQLITE_ROW;
            });
            if (!exists) throw NativeHistoryStoreError::sqlite("insert message");
            return result;
        }
        withStatement("INSERT INTO messages_fts(message_id,content) VALUES(?,?)", [&](sqlite3_stmt* statement) {
            bind(*id, 1, statement);
            bind(*content, 2, statement);
            stepDone(statement, "insert fts");
        });
        setState("local_revision", result.revision);
        return result;
    });

    return Value{{"inserted", outcome.inserted},
                 {"message_id", *id},
                 {"local_revision", outcome.inserted ? outcome.revision : state("local_revision")}};
}

Value NativeHistoryStore::importServerPage(const Value& page) {
    if (!page.is_object()) throw NativeHistoryStoreError::invalidPayload();
    const auto items = page.find("items");
    if (items == page.end() || !items->is_array() || items->size() > kMaxPageItems) {
        throw NativeHistoryStoreError::invalidPayload();
    }
    for (const auto& item : *items) {
        if (!item.is_object()) throw NativeHistoryStoreError::invalidPayload();
    }

    std::int64_t inserted = 0;
    for (const auto& item : *items) {
        const Value result = append(item, kImportOrigin);
        if (result.value("inserted", false)) ++inserted;
    }

    const auto nextCursor = page.find("next_cursor");
    const auto hasMore = page.find("has_more");
    return Value{
        {"received", static_cast<std::int64_t>(items->size())},
        {"inserted", inserted},
        {"next_cursor", nextCursor != page.end() ? *nextCursor : Value("")},
        {"has_more", hasMore != page.end() ? *hasMore : Value(false)},
        {"server_plaintext_still_authoritative", true},
    };
}

Value NativeHistoryStore::search(const std::string& query, std::int64_t limit) {
    std::lock_guard guard(lock_);
    const std::string trimmed = platform::text::trimmed(query, platform::text::TrimSet::whitespacesAndNewlines);
    Value rows = Value::array();
    if (trimmed.empty()) return rows;
    const int effectiveLimit = static_cast<int>(std::clamp<std::int64_t>(limit, 1, kMaxSearchRows));

    // A query that is not a valid match expression fails at its first step; that only means
    // the full-text pass has nothing to say, and the substring pass answers instead.
    const auto collect = [&](sqlite3_stmt* statement) {
        while (sqlite3_step(statement) == SQLITE_ROW) rows.push_back(turn(statement));
    };
    withStatement(
        "SELECT m.id,m.role,m.content,m.created_at,m.source FROM messages_fts f JOIN messages m ON m.id=f.message_id "
        "WHERE messages_fts MATCH ? ORDER BY bm25(messages_fts),m.created_at DESC LIMIT ?",
        [&](sqlite3_stmt* statement) {
            bind(trimmed, 1, statement);
            sqlite3_bind_int(statement, 2, effectiveLimit);
            collect(statement);
        });
    if (!rows.empty()) return rows;

    // The query goes into the pattern as it is: its own "%" and "_" act as wildcards.
    withStatement(
        "SELECT id,role,content,created_at,source FROM messages WHERE content LIKE ? ORDER BY created_at DESC,id DESC "
        "LIMIT ?",
        [&](sqlite3_stmt* statement) {
            bind("%" + trimmed + "%", 1, statement);
            sqlite3_bind_int(statement, 2, effectiveLimit);
            collect(statement);
        });
    return rows;
}

}  // namespace vorli
