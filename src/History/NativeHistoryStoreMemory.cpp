#include <sqlite3.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "History/NativeHistoryStore.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Data.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace vorli {

namespace text = platform::text;

namespace {

// One pass stays one short transaction however long the history is; the page simply
// calls again while more is waiting.
constexpr const char* kBatchSQL =
    "SELECT id,role,content,created_at,local_day,revision FROM messages WHERE revision>? ORDER BY revision LIMIT 500";

constexpr const char* kSummaryUpsertSQL =
    "INSERT INTO daily_summaries(local_day,summary,version,updated_at) VALUES(?,?,1,?) ON CONFLICT(local_day) DO "
    "UPDATE SET summary=substr(daily_summaries.summary||char(10)||excluded.summary,-4000),version=daily_summaries."
    "version+1,updated_at=excluded.updated_at";

constexpr const char* kFactInsertSQL = "INSERT OR REPLACE INTO memory_facts VALUES(?,?,?,?,?,?,?)";

// Anything newer than the cursor is still to be folded in. Comparing the cursor with
// "local_revision" instead would never settle once the newest messages are deleted, and
// the page, which calls again while more is reported, would call for ever.
constexpr const char* kUnprocessedSQL = "SELECT 1 FROM messages WHERE revision>? LIMIT 1";

constexpr std::size_t kSummaryLineCharacters = 240;
constexpr double kFactConfidence = 0.82;
constexpr std::size_t kFactIdBytes = 16;

// "\\n" stays a backslash and an "n" in the pattern; ICU reads the pair as a line feed.
constexpr const char* kFactPattern = "我(喜欢|不喜欢|爱好|名字是|生日是|住在)([^，。！？\\n]{1,80})";

struct BatchRow {
    std::string id;
    std::string role;
    std::string content;
    std::string localDay;
    std::int64_t revision = 0;
};

std::string summaryLine(const BatchRow& row) {
    std::string line = row.role == "user" ? "用户：" : "助手：";
    line.reserve(line.size() + row.content.size());
    for (const char c : row.content) line.push_back(c == '\n' ? ' ' : c);
    return text::graphemePrefix(line, kSummaryLineCharacters);
}

std::string factCategory(const std::string& key) {
    return key.find("喜欢") != std::string::npos || key == "爱好" ? "preference" : "profile";
}

// Depends on category and key alone, so a later statement of the same key replaces the
// earlier fact.
std::string factId(const std::string& category, const std::string& key) {
    platform::Data digest = platform::crypto::sha256(category + "\n" + key);
    digest.resize(kFactIdBytes);
    return platform::hexString(digest);
}

const text::Regex& factExpression() {
    static const text::Regex expression(kFactPattern);
    return expression;
}

}  // namespace

NativeHistoryStore::Value NativeHistoryStore::processIncremental() {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    std::int64_t cursor = state("memory_cursor");

    // Read before the write lock is taken, so appends of other stores are not held up by it.
    const std::vector<BatchRow> batch = withStatement(kBatchSQL, [&](sqlite3_stmt* statement) {
        bind(cursor, 1, statement);
        std::vector<BatchRow> rows;
        while (sqlite3_step(statement) == SQLITE_ROW) {
            rows.push_back(BatchRow{text(statement, 0), text(statement, 1), text(statement, 2), text(statement, 4),
                                    static_cast<std::int64_t>(sqlite3_column_int64(statement, 5))});
        }
        return rows;
    });

    std::int64_t processed = 0;
    inWriteTransaction([&] {
        for (const BatchRow& row : batch) {
            cursor = row.revision;
            const std::string line = summaryLine(row);
            withStatement(kSummaryUpsertSQL, [&](sqlite3_stmt* statement) {
                bind(row.localDay, 1, statement);
                bind(line, 2, statement);
                bind(platform::time::nowSeconds(), 3, statement);
                stepDone(statement);
            });
            if (row.role == "user") extractFacts(row.id, row.content);
            ++processed;
        }
        // Rewritten even for an empty batch, so an unwritable counter shows up at once.
        setState("memory_cursor", cursor);
    });

    state("local_revision");
    const bool hasMore = withStatement(kUnprocessedSQL, [&](sqlite3_stmt* statement) {
        bind(cursor, 1, statement);
        return sqlite3_step(statement) == SQLITE_ROW;
    });
    return Value{{"processed", processed}, {"memory_cursor", cursor}, {"has_more", hasMore}};
}

void NativeHistoryStore::extractFacts(const std::string& messageId, const std::string& content) {
    for (const text::Regex::Match& match : factExpression().allMatches(content)) {
        if (match.groups.size() < 3 || !match.groups[1] || !match.groups[2]) continue;
        const std::string& key = *match.groups[1];
        // Line feeds never reach the value (the pattern stops at them); only blanks and
        // tabs around it are dropped.
        const std::string value = text::trimmed(*match.groups[2], text::TrimSet::whitespaces);
        const std::string category = factCategory(key);
        withStatement(kFactInsertSQL, [&](sqlite3_stmt* statement) {
            bind(factId(category, key), 1, statement);
            bind(category, 2, statement);
            bind(key, 3, statement);
            bind(value, 4, statement);
            bind(kFactConfidence, 5, statement);
            bind(messageId, 6, statement);
            bind(platform::time::nowSeconds(), 7, statement);
            stepDone(statement);
        });
    }
}

NativeHistoryStore::Value NativeHistoryStore::contextPacket(const std::string& question, const std::string& requestId) {
    // The question only says that the assistant is about to answer; nothing is chosen by it.
    (void)question;
    processIncremental();

    std::lock_guard<std::recursive_mutex> guard(lock_);
    Value recent = withStatement(
        "SELECT id,role,content,created_at,source FROM messages ORDER BY created_at DESC,id DESC LIMIT 40",
        [](sqlite3_stmt* statement) {
            Value rows = Value::array();
            while (sqlite3_step(statement) == SQLITE_ROW) rows.push_back(turn(statement));
            return rows;
        });
    // The assistant reads the conversation as it happened, oldest of these turns first.
    std::reverse(recent.begin(), recent.end());

    Value summaries = withStatement(
        "SELECT local_day,summary,version FROM daily_summaries ORDER BY local_day DESC LIMIT 8",
        [](sqlite3_stmt* statement) {
            Value rows = Value::array();
            while (sqlite3_step(statement) == SQLITE_ROW) {
                rows.push_back(Value{{"local_day", text(statement, 0)},
                                     {"summary", text(statement, 1)},
                                     {"version", static_cast<std::int64_t>(sqlite3_column_int64(statement, 2))}});
            }
            return rows;
        });

    Value facts = withStatement(
        "SELECT fact_id,category,fact_key,fact_value,confidence,source_message_id FROM memory_facts ORDER BY updated_at "
        "DESC LIMIT 50",
        [](sqlite3_stmt* statement) {
            Value rows = Value::array();
            while (sqlite3_step(statement) == SQLITE_ROW) {
                rows.push_back(Value{{"fact_id", text(statement, 0)},
                                     {"category", text(statement, 1)},
                                     {"fact_key", text(statement, 2)},
                                     {"fact_value", text(statement, 3)},
                                     {"confidence", sqlite3_column_double(statement, 4)},
                                     {"source_message_id", text(statement, 5)}});
            }
            return rows;
        });

    Value tasks = withStatement(
        "SELECT task_id,revision,status,task_type,title FROM task_snapshots WHERE status NOT IN "
        "('completed','cancelled','failed') ORDER BY updated_at DESC LIMIT 10",
        [](sqlite3_stmt* statement) {
            Value rows = Value::array();
            while (sqlite3_step(statement) == SQLITE_ROW) {
                rows.push_back(Value{{"task_id", text(statement, 0)},
                                     {"revision", static_cast<std::int64_t>(sqlite3_column_int64(statement, 1))},
                                     {"status", text(statement, 2)},
                                     {"task_type", text(statement, 3)},
                                     {"title", text(statement, 4)}});
            }
            return rows;
        });

    const std::string lastMessageId = recent.empty() ? std::string() : recent.back().at("message_id").get<std::string>();
    const std::int64_t localRevision = state("local_revision");

    // The packet goes to the page and on to the assistant: it never names the account.
    return Value{
        {"account_id", ""},
        {"device_id", deviceId_},
        {"request_id", requestId},
        {"recent_turns", std::move(recent)},
        {"relevant_summaries", std::move(summaries)},
        {"memory_facts", std::move(facts)},
        {"active_tasks", std::move(tasks)},
        {"cursor", Value{{"last_message_id", lastMessageId}, {"local_revision", localRevision}}},
        {"retention", Value{{"server_ttl_seconds", 900}, {"allow_prompt_logging", false}}},
    };
}

}  // namespace vorli
