/*
 * Describes the whole local message history in one digest, so that it can be compared with the
 * server's copy. One pass over the messages in created_at, id order fills an array of records and
 * notes the first and last times; the array is then written as canonical JSON and hashed. Message
 * text leaves only through the digest.
 */
#include <sqlite3.h>

#include <cstdint>

#include "History/NativeHistoryStore.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Data.h"
#include "Platform/Json/JsonWriter.h"

namespace vorli {

namespace {

constexpr const char* kManifestFormat = "vorli-migration-66-v1";
constexpr const char* kCanonicalization = "json-sort-keys-utf8:id-role-content-created_at-source-source_message_id";

}  // namespace

// The server computes the same digest over its own copy, so the record's fields, their
// order and every byte of the text are fixed; origin, local day and revision are local
// bookkeeping and stay out of it.
NativeHistoryStore::Value NativeHistoryStore::migrationManifest() {
    std::int64_t firstCreatedAt = 0;
    std::int64_t lastCreatedAt = 0;
    Value records = withStatement(
        "SELECT id,role,content,created_at,source,source_message_id FROM messages ORDER BY created_at,id",
        [&](sqlite3_stmt* statement) {
            Value rows = Value::array();
            while (sqlite3_step(statement) == SQLITE_ROW) {
                const auto createdAt = static_cast<std::int64_t>(sqlite3_column_int64(statement, 3));
                // Rows come sorted by time, so the first holds the earliest created_at and the
                // last one read the latest.
                if (rows.empty()) firstCreatedAt = createdAt;
                lastCreatedAt = createdAt;
                rows.push_back(Value{
                    {"id", text(statement, 0)},
                    {"role", text(statement, 1)},
                    {"content", text(statement, 2)},
                    {"created_at", createdAt},
                    {"source", text(statement, 4)},
                    {"source_message_id", text(statement, 5)},
                });
            }
            return rows;
        });

    // Sorted keys make the bytes independent of the order in the record above: "content" comes
    // first, "source_message_id" last. Changing either writing option changes the digest.
    const std::string canonical =
        platform::json::write(records, platform::json::WritingOptions{.sortedKeys = true, .escapeSlashes = false});
    const std::string digest = platform::hexString(platform::crypto::sha256(canonical));

    // An empty array has no front or back record: the ids become empty strings, both times stay 0
    // and the digest is that of an empty array.
    const bool empty = records.empty();
    return Value{
        {"format", kManifestFormat},
        {"message_count", static_cast<std::int64_t>(records.size())},
        {"first_message_id", empty ? std::string() : records.front()["id"].get<std::string>()},
        {"last_message_id", empty ? std::string() : records.back()["id"].get<std::string>()},
        {"first_created_at", firstCreatedAt},
        {"last_created_at", lastCreatedAt},
        {"local_manifest_sha256", digest},
        {"canonicalization", kCanonicalization},
        {"authority_switch_allowed", false},
    };
}

}  // namespace vorli
