#include "BaselineHistory.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>

#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Data.h"
#include "Platform/Json/Json.h"
#include "Platform/Json/JsonWriter.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"

namespace vorli::bench {

namespace text = platform::text;
using Value = BaselineHistory::Value;

namespace {

// How long a statement waits for a lock held by another connection before it gives up. The
// benchmark opens a second connection on the same file, so the two can meet.
constexpr int kBusyTimeoutMilliseconds = 5000;
// A negative cache_size is in KiB, so -32768 means 32 MiB; a positive number would count pages.
// WAL mode is stored in the file, while the other three settings belong to the connection and have
// to be set again at each open.
constexpr const char* kConnectionPragmas = "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                                          " PRAGMA cache_size=-32768;";

// This runs at every open, so it must leave an existing file as it is: IF NOT EXISTS keeps the
// tables, and OR IGNORE keeps counters that have moved past '0'. messages_fts holds its own copy
// of the content and no trigger fills it, so code that inserts a message has to insert there as
// well. UNIQUE on revision also provides the index for reads by cursor.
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

// The order matters because the caller stores the last row's revision as its new cursor, which is
// right only if no lower revision is left unread. With cursor 1200 and no gaps, a full batch is
// 1201 to 1700.
constexpr const char* kBatchSQL =
    "SELECT id,role,content,created_at,local_day,revision FROM messages WHERE revision>? ORDER BY revision LIMIT 500";
// The first line of a day creates the row with version 1. Later lines are joined after a newline
// and raise the version by one. A negative start makes substr keep the last 4000 characters, so
// the oldest text falls off the front.
constexpr const char* kSummaryUpsertSQL =
    "INSERT INTO daily_summaries(local_day,summary,version,updated_at) VALUES(?,?,1,?) ON CONFLICT(local_day) DO "
    "UPDATE SET summary=substr(daily_summaries.summary||char(10)||excluded.summary,-4000),version=daily_summaries."
    "version+1,updated_at=excluded.updated_at";
// REPLACE applies to fact_id and to the unique pair of category and fact_key, so a later fact with
// the same key overwrites the earlier one.
constexpr const char* kFactInsertSQL = "INSERT OR REPLACE INTO memory_facts VALUES(?,?,?,?,?,?,?)";
// One row is enough to know that work is left, so nothing is counted.
constexpr const char* kUnprocessedSQL = "SELECT 1 FROM messages WHERE revision>? LIMIT 1";
// Group 1 is the key and group 2 the value. The value stops before a full-width comma, full stop,
// exclamation mark or question mark, before a newline, or after 80 characters: 我不喜欢香菜，谢谢 gives 不喜欢
// and 香菜.
constexpr const char* kFactPattern = "我(喜欢|不喜欢|爱好|名字是|生日是|住在)([^，。！？\\n]{1,80})";

// Accepts text that is a number from end to end, with one optional plus sign, which from_chars
// itself would refuse. "+42" gives 42, while "", "++1", "42x" and a number too large for 64 bits
// give nullopt.
std::optional<std::int64_t> decimalValue(std::string_view digits) {
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || digits.front() == '+') return std::nullopt;
    std::int64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [at, error] = std::from_chars(digits.data(), end, value);
    if (error != std::errc() || at != end) return std::nullopt;
    return value;
}

// Returns a pointer into payload, so it is valid only while payload lives unchanged. Null stands
// for a missing key, a value that is not a string, an empty string or one that is too long. Length
// is counted in grapheme clusters, not bytes, so a Chinese character of three bytes counts as one.
const std::string* boundedText(const Value& payload, const char* key, std::size_t maxCharacters) {
    const auto found = payload.find(key);
    if (found == payload.end() || !found->is_string()) return nullptr;
    const auto& value = found->get_ref<const std::string&>();
    if (value.empty() || text::graphemeCount(value) > maxCharacters) return nullptr;
    return &value;
}

// The corpus only sends texts; numbers are there for completeness of the shape.
std::string sourceText(const Value& payload, const char* key) {
    // A missing key gives an empty string, which fits the NOT NULL columns. A string is taken
    // without quotes, the integer 7 becomes "7", and other types are stored as their JSON text.
    const auto found = payload.find(key);
    if (found == payload.end()) return {};
    if (found->is_string()) return found->get<std::string>();
    if (found->is_number_integer()) return std::to_string(found->get<std::int64_t>());
    return platform::json::write(*found);
}

// Reads columns by position, so a query that uses it must select id, role, content, created_at and
// source in this order. The id is handed out under the name message_id.
Value turnRow(const Statement& statement) {
    return Value{
        {"message_id", statement.text(0)}, {"role", statement.text(1)},     {"content", statement.text(2)},
        {"created_at", statement.int64(3)}, {"source", statement.text(4)},
    };
}

// The pattern is compiled once, on the first call, and then shared; the language makes that first
// initialization thread-safe.
const text::Regex& factExpression() {
    static const text::Regex expression(kFactPattern);
    return expression;
}

// Being noreturn, it lets append use its pointers and iterators after a failed check without a
// further branch.
[[noreturn]] void invalidPayload() { throw std::invalid_argument("invalid payload"); }

}  // namespace

const char* BaselineHistory::schema() { return kSchema; }

BaselineHistory::BaselineHistory(const SqliteApi& api, const std::string& path, std::string deviceId)
    : connection_(api, path), deviceId_(std::move(deviceId)) {
    // Set first, so that the switch to WAL and the schema script already wait for a busy file
    // instead of failing at once.
    api.busy_timeout(connection_.get(), kBusyTimeoutMilliseconds);
    connection_.execute(kConnectionPragmas);
    connection_.execute(kSchema);
}

// A missing row and text that is not a number both read as 0, the same value the schema seeds. It
// takes no lock itself, so the caller must hold it.
std::int64_t BaselineHistory::state(const std::string& key) {
    Statement statement(connection_, "SELECT state_value FROM sync_state WHERE state_key=?");
    statement.bind(1, key);
    if (statement.step() != SqliteApi::kRow) return 0;
    return decimalValue(statement.text(0)).value_or(0);
}

void BaselineHistory::setState(const std::string& key, std::int64_t value) {
    Statement statement(connection_, "INSERT OR REPLACE INTO sync_state VALUES(?,?)");
    statement.bind(1, key);
    // Stored as decimal text, since state_value is a TEXT column shared by all keys; state parses
    // it back.
    statement.bind(2, std::to_string(value));
    statement.done();
}

// Runs body between BEGIN and COMMIT. A plain return from body still commits, while an exception
// rolls everything back and reaches the caller.
template <class Body>
void BaselineHistory::inWriteTransaction(Body&& body) {
    // IMMEDIATE takes the write lock at the start, so a counter read inside body cannot be changed
    // by another connection before it is written back. It stands outside the try because there is
    // nothing to roll back if it fails.
    connection_.execute("BEGIN IMMEDIATE");
    try {
        body();
        connection_.execute("COMMIT");
    } catch (...) {
        // A failed ROLLBACK is swallowed so that the rethrow below passes on the first error, the
        // one that explains what went wrong.
        try {
            connection_.execute("ROLLBACK");
        } catch (...) {
        }
        throw;
    }
}

// Checks the turn, refuses ids that were deleted, then inserts it under the next revision. The
// checks run before the first statement, so an invalid turn leaves the database untouched.
// Appending an id that is already stored is not an error: it reports inserted as false and keeps
// the old row.
Value BaselineHistory::append(const Value& turn, const std::string& origin) {
    std::lock_guard guard(lock_);
    if (!turn.is_object()) invalidPayload();
    const std::string* id = boundedText(turn, "id", 160);
    if (id == nullptr) invalidPayload();
    const auto role = turn.find("role");
    if (role == turn.end() || !role->is_string() || (*role != "user" && *role != "assistant")) invalidPayload();
    const std::string* content = boundedText(turn, "content", 4000);
    if (content == nullptr) invalidPayload();
    const auto createdAtValue = turn.find("created_at");
    // A missing or unconvertible time falls back to the current one, so created_at is filled in
    // either case.
    const std::int64_t createdAt = createdAtValue != turn.end()
                                       ? platform::json::int64Value(*createdAtValue).value_or(platform::time::nowSeconds())
                                       : platform::time::nowSeconds();
    const std::string source = sourceText(turn, "source");
    const std::string sourceMessageId = sourceText(turn, "source_message_id");

    // A deleted message must not come back when the same turn is sent again. The inner block
    // finalizes the select before any later statement runs.
    bool tombstoned = false;
    {
        Statement statement(connection_, "SELECT 1 FROM tombstones WHERE entity_type='message' AND entity_id=? LIMIT 1");
        statement.bind(1, *id);
        tombstoned = statement.step() == SqliteApi::kRow;
    }
    if (tombstoned) {
        return Value{{"inserted", false}, {"tombstoned", true}, {"message_id", *id},
                     {"local_revision", state("local_revision")}};
    }

    bool inserted = false;
    std::int64_t revision = 0;
    inWriteTransaction([&] {
        // Read inside the transaction, so two writers cannot take the same number. From a counter
        // of 41 this turn gets 42.
        revision = state("local_revision") + 1;
        {
            Statement statement(connection_,
                                "INSERT OR IGNORE INTO messages(id,role,content,created_at,source,source_message_id,"
                                "local_day,revision,origin) VALUES(?,?,?,?,?,?,?,?,?)");
            statement.bind(1, *id);
            statement.bind(2, role->get_ref<const std::string&>());
            statement.bind(3, *content);
            statement.bind(4, createdAt);
            statement.bind(5, source);
            statement.bind(6, sourceMessageId);
            // The day is that of the turn's own time in Singapore, not of the insert. 1700000000
            // is 22:13:20 UTC on 14 November 2023 but already 06:13:20 on the 15th there.
            statement.bind(7, platform::time::localDay(createdAt, "Asia/Singapore"));
            statement.bind(8, revision);
            statement.bind(9, origin);
            statement.done();
        }
        // Must be read before the full-text insert, which would replace the count. An ignored
        // insert leaves 0.
        inserted = connection_.api().changes64(connection_.get()) > 0;
        if (!inserted) {
            // OR IGNORE also hides other broken constraints, such as a revision already in use.
            // Finding the id proves a plain duplicate; otherwise the turn was lost, and the
            // exception rolls back.
            Statement statement(connection_, "SELECT 1 FROM messages WHERE id=? LIMIT 1");
            statement.bind(1, *id);
            if (statement.step() != SqliteApi::kRow) throw std::runtime_error("insert message");
            return;
        }
        {
            Statement statement(connection_, "INSERT INTO messages_fts(message_id,content) VALUES(?,?)");
            statement.bind(1, *id);
            statement.bind(2, *content);
            statement.done();
        }
        // Written only after a real insert, so a duplicate uses up no revision.
        setState("local_revision", revision);
    });
    return Value{{"inserted", inserted},
                 {"message_id", *id},
                 {"local_revision", inserted ? revision : state("local_revision")}};
}

// Tries the full-text index first and falls back to a substring search if that finds no row. A
// blank query returns an empty array without touching the database.
Value BaselineHistory::search(const std::string& query, std::int64_t limit) {
    std::lock_guard guard(lock_);
    const std::string trimmed = text::trimmed(query, text::TrimSet::whitespacesAndNewlines);
    Value rows = Value::array();
    if (trimmed.empty()) return rows;
    // A limit of 0 or less becomes 1 and one above 40 becomes 40. The clamp on 64 bits comes
    // before the cast, so a huge value cannot wrap.
    const int effectiveLimit = static_cast<int>(std::clamp<std::int64_t>(limit, 1, 40));
    {
        // bm25 gives better matches smaller numbers, so ascending order puts the best first; equal
        // scores go newest first.
        Statement statement(connection_,
                            "SELECT m.id,m.role,m.content,m.created_at,m.source FROM messages_fts f JOIN messages m ON "
                            "m.id=f.message_id WHERE messages_fts MATCH ? ORDER BY bm25(messages_fts),m.created_at DESC "
                            "LIMIT ?");
        statement.bind(1, trimmed);
        connection_.api().bind_int(statement.get(), 2, effectiveLimit);
        while (statement.step() == SqliteApi::kRow) rows.push_back(turnRow(statement));
    }
    // unicode61 splits at spaces and punctuation, so a run of Chinese text is one token and a word
    // inside it is not matched. LIKE finds it: 机场 occurs in 明天去机场, though the token is the whole
    // phrase.
    if (!rows.empty()) return rows;
    Statement statement(connection_,
                        "SELECT id,role,content,created_at,source FROM messages WHERE content LIKE ? ORDER BY created_at "
                        "DESC,id DESC LIMIT ?");
    statement.bind(1, "%" + trimmed + "%");
    connection_.api().bind_int(statement.get(), 2, effectiveLimit);
    while (statement.step() == SqliteApi::kRow) rows.push_back(turnRow(statement));
    return rows;
}

std::string BaselineHistory::summaryLine(const std::string& role, const std::string& content) {
    // The speaker label counts towards the 240 clusters, so its three characters leave 237 for the
    // content.
    std::string line = role == "user" ? "用户：" : "助手：";
    line.reserve(line.size() + content.size());
    // Summaries join turns with newlines, so a newline inside a turn would look like the start of
    // another. Replacing single bytes is sound in UTF-8, where no multibyte character contains
    // this byte.
    for (const char c : content) line.push_back(c == '\n' ? ' ' : c);
    return text::graphemePrefix(line, 240);
}

// Returns one fact per match, in text order, and does not touch the database, which lets the bulk
// loader use it too. Two matches with the same key give the same id, so the later one wins when
// stored.
std::vector<BaselineHistory::Fact> BaselineHistory::facts(const std::string& content) {
    std::vector<Fact> found;
    for (const text::Regex::Match& match : factExpression().allMatches(content)) {
        if (match.groups.size() < 3 || !match.groups[1] || !match.groups[2]) continue;
        Fact fact;
        fact.key = *match.groups[1];
        fact.value = text::trimmed(*match.groups[2], text::TrimSet::whitespaces);
        // Searching for 喜欢 inside the key also catches 不喜欢, so likes and dislikes are both
        // preferences. 住在 and the other remaining keys become profile facts.
        fact.category = fact.key.find("喜欢") != std::string::npos || fact.key == "爱好" ? "preference" : "profile";
        // The value is left out of the hash, so moving from one city to another keeps the id and
        // replaces the row. The first 16 bytes give 32 hex digits.
        platform::Data digest = platform::crypto::sha256(fact.category + "\n" + fact.key);
        digest.resize(16);
        fact.id = platform::hexString(digest);
        found.push_back(std::move(fact));
    }
    return found;
}

// Opens no transaction of its own: it relies on the one in processIncremental, so that facts and
// cursor are committed together.
void BaselineHistory::extractFacts(const std::string& messageId, const std::string& content) {
    for (const Fact& fact : facts(content)) {
        Statement statement(connection_, kFactInsertSQL);
        statement.bind(1, fact.id);
        statement.bind(2, fact.category);
        statement.bind(3, fact.key);
        statement.bind(4, fact.value);
        statement.bind(5, 0.82);
        statement.bind(6, messageId);
        statement.bind(7, platform::time::nowSeconds());
        statement.done();
    }
}

// Folds at most 500 turns into the memory, in three steps: read the batch, write the summaries,
// facts and cursor in one transaction, then look for more. An empty batch writes the same cursor
// back and reports 0 processed.
Value BaselineHistory::processIncremental() {
    std::lock_guard guard(lock_);
    std::int64_t cursor = state("memory_cursor");
    struct Row {
        std::string id, role, content, localDay;
        std::int64_t revision;
    };
    // The rows are copied out so that the select is finalized before the write transaction begins.
    std::vector<Row> batch;
    {
        Statement statement(connection_, kBatchSQL);
        statement.bind(1, cursor);
        while (statement.step() == SqliteApi::kRow) {
            batch.push_back(Row{statement.text(0), statement.text(1), statement.text(2), statement.text(4),
                                statement.int64(5)});
        }
    }
    std::int64_t processed = 0;
    inWriteTransaction([&] {
        for (const Row& row : batch) {
            cursor = row.revision;
            const std::string line = summaryLine(row.role, row.content);
            {
                Statement statement(connection_, kSummaryUpsertSQL);
                statement.bind(1, row.localDay);
                statement.bind(2, line);
                statement.bind(3, platform::time::nowSeconds());
                statement.done();
            }
            if (row.role == "user") extractFacts(row.id, row.content);
            ++processed;
        }
        // Commits with the summaries. If it were stored apart, a failure in between would add the
        // same lines to a day twice on the next pass.
        setState("memory_cursor", cursor);
    });
    state("local_revision");
    bool hasMore = false;
    {
        Statement statement(connection_, kUnprocessedSQL);
        statement.bind(1, cursor);
        hasMore = statement.step() == SqliteApi::kRow;
    }
    return Value{{"processed", processed}, {"memory_cursor", cursor}, {"has_more", hasMore}};
}

Value BaselineHistory::contextPacket(const std::string& question, const std::string& requestId) {
    (void)question;
    // A single pass, so with more than 500 turns waiting the packet describes a memory that is not
    // yet caught up.
    processIncremental();
    std::lock_guard guard(lock_);
    Value recent = Value::array();
    {
        Statement statement(connection_,
                            "SELECT id,role,content,created_at,source FROM messages ORDER BY created_at DESC,id DESC LIMIT 40");
        while (statement.step() == SqliteApi::kRow) recent.push_back(turnRow(statement));
    }
    // The query needs newest first to pick the last 40; the packet lists them oldest first, which
    // puts the newest at the back.
    std::reverse(recent.begin(), recent.end());
    Value summaries = Value::array();
    {
        Statement statement(connection_, "SELECT local_day,summary,version FROM daily_summaries ORDER BY local_day DESC LIMIT 8");
        while (statement.step() == SqliteApi::kRow) {
            summaries.push_back(
                Value{{"local_day", statement.text(0)}, {"summary", statement.text(1)}, {"version", statement.int64(2)}});
        }
    }
    Value facts = Value::array();
    {
        Statement statement(connection_,
                            "SELECT fact_id,category,fact_key,fact_value,confidence,source_message_id FROM memory_facts "
                            "ORDER BY updated_at DESC LIMIT 50");
        while (statement.step() == SqliteApi::kRow) {
            facts.push_back(Value{{"fact_id", statement.text(0)},
                                  {"category", statement.text(1)},
                                  {"fact_key", statement.text(2)},
                                  {"fact_value", statement.text(3)},
                                  {"confidence", statement.real(4)},
                                  {"source_message_id", statement.text(5)}});
        }
    }
    // Finished tasks are filtered out before the limit, so they cannot push active ones out of the
    // ten.
    Value tasks = Value::array();
    {
        Statement statement(connection_,
                            "SELECT task_id,revision,status,task_type,title FROM task_snapshots WHERE status NOT IN "
                            "('completed','cancelled','failed') ORDER BY updated_at DESC LIMIT 10");
        while (statement.step() == SqliteApi::kRow) {
            tasks.push_back(Value{{"task_id", statement.text(0)},
                                  {"revision", statement.int64(1)},
                                  {"status", statement.text(2)},
                                  {"task_type", statement.text(3)},
                                  {"title", statement.text(4)}});
        }
    }
    // Taken before recent is moved into the packet below, after which the array no longer holds
    // the rows. An empty history gives an empty id.
    const std::string lastMessageId = recent.empty() ? std::string() : recent.back().at("message_id").get<std::string>();
    const std::int64_t localRevision = state("local_revision");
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

// Reads the whole history into memory and hashes it as one JSON array. The order by time and id
// and the sorted keys make the text depend on the rows alone, so equal histories give equal
// digests.
Value BaselineHistory::migrationManifest() {
    std::int64_t firstCreatedAt = 0;
    std::int64_t lastCreatedAt = 0;
    Value records = Value::array();
    {
        Statement statement(connection_,
                            "SELECT id,role,content,created_at,source,source_message_id FROM messages ORDER BY created_at,id");
        while (statement.step() == SqliteApi::kRow) {
            const std::int64_t createdAt = statement.int64(3);
            // Rows come in ascending time, so the first one sets the start and the last one leaves
            // its time in lastCreatedAt. Both stay 0 without rows.
            if (records.empty()) firstCreatedAt = createdAt;
            lastCreatedAt = createdAt;
            records.push_back(Value{{"id", statement.text(0)},
                                    {"role", statement.text(1)},
                                    {"content", statement.text(2)},
                                    {"created_at", createdAt},
                                    {"source", statement.text(4)},
                                    {"source_message_id", statement.text(5)}});
        }
    }
    // Changing the key order, the slash escaping or the set of fields changes the digest for the
    // same rows; the canonicalization entry below names this form.
    const std::string canonical =
        platform::json::write(records, platform::json::WritingOptions{.sortedKeys = true, .escapeSlashes = false});
    const std::string digest = platform::hexString(platform::crypto::sha256(canonical));
    const bool empty = records.empty();
    return Value{
        {"format", "vorli-migration-66-v1"},
        {"message_count", static_cast<std::int64_t>(records.size())},
        {"first_message_id", empty ? std::string() : records.front()["id"].get<std::string>()},
        {"last_message_id", empty ? std::string() : records.back()["id"].get<std::string>()},
        {"first_created_at", firstCreatedAt},
        {"last_created_at", lastCreatedAt},
        {"local_manifest_sha256", digest},
        {"canonicalization", "json-sort-keys-utf8:id-role-content-created_at-source-source_message_id"},
        {"authority_switch_allowed", false},
    };
}

}  // namespace vorli::bench
