/*
 * Keeps task snapshots and carries deletions between this store and others by means of tombstones.
 * deleteHistory removes local messages and writes a tombstone for each; metadataSyncPayload hands
 * the stored tombstones out page by page, with a cursor that the next call takes back;
 * applyTombstones records a received batch and deletes the rows it names. Summaries and facts are
 * derived from messages, so when received deletions touch messages, both are cleared and
 * memory_cursor goes back to 0, from where processIncremental folds the remaining messages in
 * again.
 */
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "History/NativeHistoryController.h"
#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Json/JsonWriter.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace vorli {

namespace text = platform::text;

namespace {

constexpr std::size_t kTitleLimit = 500;
constexpr std::size_t kCursorTypeLimit = 32;
constexpr std::size_t kEntityIdLimit = 160;
// Tied to the LIMIT 501 in kTombstonePageQuery, which reads one row more than a page to learn
// whether another page follows; change both together.
constexpr std::size_t kTombstonePage = 500;
constexpr std::size_t kTombstoneBatchLimit = 500;

// "conversation" and "call" tombstones are accepted and recorded by applyTombstones but delete no
// rows there; "all" stands for a wipe up to the tombstone's time.
constexpr std::array<std::string_view, 6> kEntityTypes = {"conversation", "message", "call", "task", "memory_fact", "all"};

// Continues strictly after the cursor's row by comparing time, type and id in turn. After (100,
// "message", "b") come "message" "c" at 100, then "task" rows at 100, then anything from 101 on.
// The ORDER BY must keep the same three columns in the same order, or pages would skip or repeat
// rows.
constexpr std::string_view kTombstonePageQuery =
    "SELECT entity_type,entity_id,deleted_at,origin_device_id FROM tombstones\n"
    "WHERE deleted_at>? OR (deleted_at=? AND entity_type>?) OR\n"
    "      (deleted_at=? AND entity_type=? AND entity_id>?)\n"
    "ORDER BY deleted_at,entity_type,entity_id LIMIT 501";

// The page's day text; ICU's \d takes any decimal digit and "$" also matches before one
// final line terminator, so such days pass and simply match no stored day.
const text::Regex& dayPattern() {
    static const text::Regex pattern("^\\d{4}-\\d{2}-\\d{2}$");
    return pattern;
}

// Gives null both for a missing key and for a value that is not a string. The pointer leads into
// the object itself, so it is valid only while that object lives unchanged.
const std::string* stringMember(const NativeHistoryStore::Value& object, const char* key) {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    return found->get_ptr<const std::string*>();
}

// Unlike stringMember, accepts a value of any type and leaves its reading to the caller.
const NativeHistoryStore::Value* member(const NativeHistoryStore::Value& object, const char* key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

bool isEntityType(const std::string& type) {
    for (const auto candidate : kEntityTypes) {
        if (candidate == type) return true;
    }
    return false;
}

struct Tombstone {
    std::string entityType;
    std::string entityId;
    std::int64_t deletedAt = 0;
    std::string originDeviceId;
};

}  // namespace

// All four texts must be present as strings, but only the id must not be empty. The checks come
// before the write, so a refused task leaves the stored row as it was.
NativeHistoryStore::Value NativeHistoryStore::upsertTask(const Value& task) {
    if (!task.is_object()) throw NativeHistoryStoreError::invalidPayload();
    const std::string* taskId = stringMember(task, "task_id");
    const std::string* status = stringMember(task, "status");
    const std::string* taskType = stringMember(task, "task_type");
    const std::string* title = stringMember(task, "title");
    if (taskId == nullptr || taskId->empty() || status == nullptr || taskType == nullptr || title == nullptr) {
        throw NativeHistoryStoreError::invalidPayload();
    }
    // A revision below 1 is raised to 1: both 0 and -3 are stored as 1.
    const std::int64_t revision = std::max<std::int64_t>(1, int64(member(task, "revision"), 1));

    // The context packet lists open tasks from this row, so "stored" must mean it is there.
    withStatement("INSERT OR REPLACE INTO task_snapshots VALUES(?,?,?,?,?,?)", [&](sqlite3_stmt* statement) {
        bind(*taskId, 1, statement);
        bind(revision, 2, statement);
        bind(*status, 3, statement);
        bind(*taskType, 4, statement);
        bind(text::graphemePrefix(*title, kTitleLimit), 5, statement);
        // An "all" tombstone later compares this time with its own deleted_at, so a task written
        // again after the wipe survives it.
        bind(platform::time::nowSeconds(), 6, statement);
        stepDone(statement);
    });
    return Value{{"stored", true}, {"task_id", *taskId}};
}

// An empty day means the whole history. Otherwise only messages with that local_day go, and a day
// of the wrong form is refused before anything is written.
NativeHistoryStore::Value NativeHistoryStore::deleteHistory(const std::string& day) {
    if (!day.empty() && !dayPattern().search(day)) throw NativeHistoryStoreError::invalidPayload();
    // Taken once, so all tombstones of one call share the same deleted_at; this is why the page
    // cursor also needs type and id to tell them apart.
    const std::int64_t now = platform::time::nowSeconds();

    // The ids are read under the write lock: a message another store commits meanwhile is
    // then either deleted with its tombstone or not deleted at all.
    const std::size_t count = inWriteTransaction([&] {
        std::vector<std::string> ids;
        withStatement(day.empty() ? "SELECT id FROM messages" : "SELECT id FROM messages WHERE local_day=?",
                      [&](sqlite3_stmt* statement) {
                          // The statement for the whole history has no parameter to bind.
                          if (!day.empty()) bind(day, 1, statement);
                          int result = SQLITE_ROW;
                          while ((result = sqlite3_step(statement)) == SQLITE_ROW) ids.push_back(text(statement, 0));
                          // A read that breaks off must not pass for a complete list: the bulk
                          // deletion below would then remove messages that got no tombstone, and
                          // other devices would never hear of them.
                          if (result != SQLITE_DONE) throw NativeHistoryStoreError::sqlite(engineMessage(result));
                      });

        for (const std::string& id : ids) {
            withStatement("INSERT OR REPLACE INTO tombstones VALUES('message',?,?,?)", [&](sqlite3_stmt* statement) {
                bind(id, 1, statement);
                bind(now, 2, statement);
                bind(deviceId_, 3, statement);
                stepDone(statement, "insert tombstone");
            });
            withStatement("DELETE FROM messages_fts WHERE message_id=?", [&](sqlite3_stmt* statement) {
                bind(id, 1, statement);
                stepDone(statement);
            });
            // What was learnt from a deleted message goes with it.
            withStatement("DELETE FROM memory_facts WHERE source_message_id=?", [&](sqlite3_stmt* statement) {
                bind(id, 1, statement);
                stepDone(statement);
            });
        }

        if (day.empty()) {
            // Clears the derived tables outright, so facts whose source message is not among the
            // ids go as well.
            execute("DELETE FROM messages; DELETE FROM daily_summaries; DELETE FROM memory_facts;");
        } else {
            // A day's summary is folded from that day's messages alone, and these all go, so the
            // summaries of other days can stay and memory_cursor is not moved.
            for (const char* sql : {"DELETE FROM messages WHERE local_day=?", "DELETE FROM daily_summaries WHERE local_day=?"}) {
                withStatement(sql, [&](sqlite3_stmt* statement) {
                    bind(day, 1, statement);
                    stepDone(statement);
                });
            }
        }
        return ids.size();
    });

    // One tombstone is written for each id read, so the same number serves as "deleted" and
    // "tombstones_created".
    const auto deleted = static_cast<std::int64_t>(count);
    return Value{
        {"deleted", deleted},
        {"local_day", day},
        {"tombstones_created", deleted},
        {"production_authority", "server_sqlite"},
    };
}

// Carries ids, versions and deletion marks, but no message or summary text. An empty cursorJSON
// starts at the oldest tombstone; otherwise it is the next_local_tombstone_cursor of an earlier
// payload.
NativeHistoryStore::Value NativeHistoryStore::metadataSyncPayload(const std::string& cursorJSON) {
    Value summaryVersions = Value::object();
    withStatement("SELECT local_day,version FROM daily_summaries ORDER BY local_day", [&](sqlite3_stmt* statement) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            summaryVersions[text(statement, 0)] = static_cast<std::int64_t>(sqlite3_column_int64(statement, 1));
        }
    });

    std::int64_t deletedAt = 0;
    std::string entityType;
    std::string entityId;
    if (!cursorJSON.empty()) {
        // The page's text, read under the bridge's nesting limit like its other JSON texts.
        const Value cursor =
            platform::json::parse(cursorJSON, {.maximumNesting = NativeHistoryController::maximumNesting});
        if (!cursor.is_object()) throw NativeHistoryStoreError::invalidPayload();
        // The fallback of -1 lies outside the accepted range, so a cursor without a time is
        // refused rather than read as the beginning. Type and id may be left out:
        // {"deleted_at":100} then includes the tombstones of time 100 itself, since an empty type
        // sorts before the stored ones.
        deletedAt = int64(member(cursor, "deleted_at"), -1);
        if (const std::string* type = stringMember(cursor, "entity_type")) entityType = *type;
        if (const std::string* id = stringMember(cursor, "entity_id")) entityId = *id;
        if (deletedAt < 0 || text::graphemeCount(entityType) > kCursorTypeLimit ||
            text::graphemeCount(entityId) > kEntityIdLimit) {
            throw NativeHistoryStoreError::invalidPayload();
        }
    }

    Value tombstones = Value::array();
    withStatement(kTombstonePageQuery, [&](sqlite3_stmt* statement) {
        // Three cursor values fill six placeholders: the time three times, the type twice, the id
        // once, in the order in which the query names them.
        bind(deletedAt, 1, statement);
        bind(deletedAt, 2, statement);
        bind(entityType, 3, statement);
        bind(deletedAt, 4, statement);
        bind(entityType, 5, statement);
        bind(entityId, 6, statement);
        while (sqlite3_step(statement) == SQLITE_ROW) {
            tombstones.push_back(Value{
                {"entity_type", text(statement, 0)},
                {"entity_id", text(statement, 1)},
                {"deleted_at", static_cast<std::int64_t>(sqlite3_column_int64(statement, 2))},
                {"origin_device_id", text(statement, 3)},
            });
        }
    });
    // With 501 rows read, the one at index 500 is dropped and the next page starts with it; with
    // exactly 500 nothing is dropped and no further page is reported.
    const bool hasMore = tombstones.size() > kTombstonePage;
    if (hasMore) tombstones.erase(kTombstonePage);

    // Built after the surplus row is gone, so it names the last tombstone actually delivered. It
    // is given on the final page too, where it lets a later call fetch only what sorts after it; a
    // page without tombstones gives an empty string.
    std::string nextCursor;
    if (!tombstones.empty()) {
        const Value& last = tombstones.back();
        nextCursor = platform::json::write(
            Value{{"deleted_at", last.at("deleted_at")}, {"entity_type", last.at("entity_type")}, {"entity_id", last.at("entity_id")}},
            {.sortedKeys = true, .escapeSlashes = true});
    }

    const std::string lastMessageId =
        withStatement("SELECT id FROM messages ORDER BY created_at DESC,id DESC LIMIT 1", [](sqlite3_stmt* statement) {
            return sqlite3_step(statement) == SQLITE_ROW ? text(statement, 0) : std::string();
        });

    return Value{
        {"device_id", deviceId_},
        {"cursor", Value{{"last_message_id", lastMessageId}, {"local_revision", state("local_revision")}}},
        {"summary_versions", std::move(summaryVersions)},
        {"tombstones", std::move(tombstones)},
        {"has_more_local_tombstones", hasMore},
        {"next_local_tombstone_cursor", std::move(nextCursor)},
    };
}

// Takes at most 500 tombstones. The shape of the batch is checked before the write transaction
// begins, the fields of each item inside it, just before that item is applied.
NativeHistoryStore::Value NativeHistoryStore::applyTombstones(const Value& batch) {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    open();

    if (!batch.is_object()) throw NativeHistoryStoreError::invalidPayload();
    const Value* items = member(batch, "tombstones");
    if (items == nullptr || !items->is_array() || items->size() > kTombstoneBatchLimit) {
        throw NativeHistoryStoreError::invalidPayload();
    }
    for (const Value& item : *items) {
        if (!item.is_object()) throw NativeHistoryStoreError::invalidPayload();
    }

    struct Counts {
        std::int64_t applied = 0;
        std::int64_t deleted = 0;
        // Rows an "all" tombstone removed; they do not count as "deleted", yet a batch
        // that removed any is not a replay that changed nothing.
        std::int64_t removedByAll = 0;
    };

    // Runs a single-row deletion with one text parameter and gives the rows it removed.
    const auto deleteWith = [&](const char* sql, const std::string& id) {
        return withStatement(sql, [&](sqlite3_stmt* statement) {
            bind(id, 1, statement);
            stepDone(statement);
            // SQLite's count belongs to the statement that finished last, so it is read before any
            // other one runs.
            return changes();
        });
    };
    const auto deleteUpTo = [&](const char* sql, std::int64_t time) {
        return withStatement(sql, [&](sqlite3_stmt* statement) {
            bind(time, 1, statement);
            stepDone(statement);
            return changes();
        });
    };

    const Counts counts = inWriteTransaction([&] {
        Counts result;
        // Only noted while the items are worked through, so a batch with hundreds of deleted
        // messages clears the derived tables once, at the end.
        bool rebuild = false;
        for (const Value& item : *items) {
            const std::string* type = stringMember(item, "entity_type");
            const std::string* id = stringMember(item, "entity_id");
            const std::string* origin = stringMember(item, "origin_device_id");
            if (type == nullptr || !isEntityType(*type)) throw NativeHistoryStoreError::invalidPayload();
            if (id == nullptr || id->empty() || text::graphemeCount(*id) > kEntityIdLimit) {
                throw NativeHistoryStoreError::invalidPayload();
            }
            if (origin == nullptr || origin->empty() || text::graphemeCount(*origin) > kEntityIdLimit) {
                throw NativeHistoryStoreError::invalidPayload();
            }
            // A missing time falls back to 0 and is refused by the check that follows.
            const std::int64_t deletedAt = int64(member(item, "deleted_at"), 0);
            if (deletedAt < 1) throw NativeHistoryStoreError::invalidPayload();

            const std::int64_t stored = withStatement(
                "SELECT deleted_at FROM tombstones WHERE entity_type=? AND entity_id=?", [&](sqlite3_stmt* statement) {
                    bind(*type, 1, statement);
                    bind(*id, 2, statement);
                    return sqlite3_step(statement) == SQLITE_ROW
                               ? static_cast<std::int64_t>(sqlite3_column_int64(statement, 0))
                               : std::int64_t{-1};
                });
            // Without a stored tombstone the value is -1, which any accepted time exceeds. With
            // 200 stored, an incoming 150 or 200 changes nothing and 201 replaces it, so a
            // recorded time only moves forward.
            const bool newer = stored < deletedAt;
            if (newer) {
                withStatement("INSERT OR REPLACE INTO tombstones VALUES(?,?,?,?)", [&](sqlite3_stmt* statement) {
                    bind(*type, 1, statement);
                    bind(*id, 2, statement);
                    bind(deletedAt, 3, statement);
                    bind(*origin, 4, statement);
                    stepDone(statement, "insert tombstone");
                });
                ++result.applied;
            }

            // The deletions below do not depend on `newer`: a row that has come back under an
            // already recorded id is removed again.
            if (*type == "message") {
                const std::int64_t removed = deleteWith("DELETE FROM messages WHERE id=?", *id);
                result.deleted += removed;
                // A replay that finds no message leaves the summaries alone.
                if (removed > 0) rebuild = true;
                deleteWith("DELETE FROM messages_fts WHERE message_id=?", *id);
                deleteWith("DELETE FROM memory_facts WHERE source_message_id=?", *id);
            } else if (*type == "memory_fact") {
                result.deleted += deleteWith("DELETE FROM memory_facts WHERE fact_id=?", *id);
            } else if (*type == "task") {
                result.deleted += deleteWith("DELETE FROM task_snapshots WHERE task_id=?", *id);
            } else if (*type == "all") {
                // Only what existed when the history was wiped goes: a replayed or late
                // "all" must not take turns and tasks written after it.
                const std::int64_t messages = deleteUpTo("DELETE FROM messages WHERE created_at<=?", deletedAt);
                // Runs after the messages are gone and removes the index rows left without one.
                // These rows are counted too, so removedByAll is not a number of messages; it is
                // only ever compared with zero.
                withStatement("DELETE FROM messages_fts WHERE message_id NOT IN (SELECT id FROM messages)",
                              [&](sqlite3_stmt* statement) {
                                  stepDone(statement);
                                  result.removedByAll += changes();
                              });
                result.removedByAll += messages;
                result.removedByAll += deleteUpTo("DELETE FROM task_snapshots WHERE updated_at<=?", deletedAt);
                // A newer "all" forces the rebuild even if no message was removed, because
                // summaries and facts are not deleted by time here and may still hold what was
                // wiped.
                if (messages > 0 || newer) rebuild = true;
            }
        }

        // A summary is one joined text from which a single message cannot be taken out, so
        // everything derived is built anew. Clearing and cursor reset belong together: with the
        // old cursor the remaining messages would never be folded in again, and with the old
        // summaries processIncremental would append their lines a second time.
        if (rebuild) {
            execute("DELETE FROM daily_summaries; DELETE FROM memory_facts;");
            setState("memory_cursor", 0);
        }
        return result;
    });

    // "received" counts every item, including those that changed nothing. Sending the same batch
    // again normally finds equal times and no rows left, so all three counts are 0 and
    // "idempotent" is true.
    return Value{
        {"received", static_cast<std::int64_t>(items->size())},
        {"applied", counts.applied},
        {"deleted", counts.deleted},
        {"idempotent", counts.applied == 0 && counts.deleted == 0 && counts.removedByAll == 0},
    };
}

}  // namespace vorli
