/*
 * Exercises the sync half of the history store against a real SQLite database: storing task
 * snapshots, deleting history into tombstones, paging those tombstones out to the server and
 * applying the server's own. A test seeds rows with plain SQL on the store's connection, calls one
 * public operation, then reads the tables back with SQL, so both the returned value and what was
 * written are checked. Time comes from a manual clock, which makes stored times exact. Failures
 * are injected with temporary triggers, and the tables must then be as they were before the call.
 * The table-driven failure tests restart the fixture by hand for each case.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Json/Json.h"
#include "Platform/Time/Clock.h"
#include "Support/HistoryTestAccess.h"
#include "Support/HistoryTestEnvironment.h"
#include "Support/SqliteLockWaits.h"

namespace vorli {
namespace {

using Access = NativeHistoryStoreTestAccess;
using Rows = Access::Rows;
using Value = NativeHistoryStore::Value;
using Kind = NativeHistoryStoreError::Kind;
namespace ptime = platform::time;

// 2024-03-10T04:00:00Z, 12:00 in Singapore.
constexpr std::int64_t kNow = 1710043200;
// Seconds in a day. Added to kNow it lands at noon of the next history day, so rows seeded with
// and without it fall on two neighbouring days.
constexpr std::int64_t kDay = 86400;

// The count is in pieces, not bytes. A piece may be a character of several bytes, so 160 copies of
// a three-byte character make 480 bytes, which lets a test tell a limit on characters from a limit
// on bytes.
std::string repeated(const std::string& piece, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += piece;
    return text;
}

// A store on a manual clock, with helpers that write rows the way the other operation
// groups would, straight through the store's own connection.
class HistorySyncTest : public HistoryTest {
protected:
    // The clock is installed before the store is built, so the store sees kNow from its first call
    // on. The device id given here is the one expected as the origin of tombstones that the store
    // creates itself.
    void SetUp() override {
        HistoryTest::SetUp();
        manualClock = std::make_shared<ptime::ManualClock>(double(kNow));
        ptime::install(manualClock);
        store.emplace("user-1", "device-1");
    }
    // Undoes SetUp in reverse: the store is destroyed while its clock and the test environment are
    // still in place.
    void TearDown() override {
        store.reset();
        ptime::install(nullptr);
        HistoryTest::TearDown();
    }

    NativeHistoryStore& db() { return *store; }

    // A message with its full-text row; the day is the history day of its time.
    void seedMessage(const std::string& id, std::int64_t createdAt, const std::string& content = "hello") {
        // Raised before use, so the first message gets 1. This is only the number in the message
        // row; the local_revision state is separate and stays untouched unless a test sets it. The
        // counter is not reset when a test restarts the fixture.
        ++revision;
        Access::query(db(),
                      "INSERT INTO messages(id,role,content,created_at,source,source_message_id,local_day,revision,origin) "
                      "VALUES(?,'user',?,?,'','',?,?,'dual-write')",
                      {id, content, std::to_string(createdAt), Access::localDay(createdAt), std::to_string(revision)});
        // The index row is written by a statement of its own, so a deletion has to remove it by a
        // statement of its own too. That is why the tests count messages_fts next to messages.
        Access::query(db(), "INSERT INTO messages_fts(message_id,content) VALUES(?,?)", {id, content});
    }
    // Replaces an existing summary of the day, so a test can seed the same day again. The values
    // are positional and must follow the column order of the table, as in the other helpers that
    // name no columns.
    void seedSummary(const std::string& day, std::int64_t version = 1) {
        Access::query(db(), "INSERT OR REPLACE INTO daily_summaries VALUES(?,'summary',?,1)", {day, std::to_string(version)});
    }
    // The fact id is bound twice so that two facts differ in both columns. The source message id
    // is the link by which deleting a message also removes its facts; an empty one ties the fact
    // to no message.
    void seedFact(const std::string& factId, const std::string& sourceMessageId) {
        Access::query(db(), "INSERT INTO memory_facts VALUES(?,'preference',?,'v',0.8,?,1)", {factId, factId, sourceMessageId});
    }
    // The update time matters to tombstones of type "all", which remove only the snapshots last
    // updated at or before their own time.
    void seedTask(const std::string& taskId, std::int64_t updatedAt) {
        Access::query(db(), "INSERT INTO task_snapshots VALUES(?,1,'running','chat','title',?)",
                      {taskId, std::to_string(updatedAt)});
    }
    // The default origin is neither this store's device nor the "server" of the batch helper, so a
    // row that an operation wrongly rewrote would show it.
    void seedTombstone(const std::string& type, const std::string& id, std::int64_t deletedAt,
                       const std::string& origin = "device-9") {
        Access::query(db(), "INSERT INTO tombstones VALUES(?,?,?,?)", {type, id, std::to_string(deletedAt), origin});
    }

    // Every value comes back as text, which is why expected numbers go through std::to_string.
    Rows rows(const std::string& sql) { return Access::query(db(), sql); }
    // COUNT(*) yields exactly one row even for an empty table, so the double index is valid. The
    // table name is pasted into the SQL and has to be a plain identifier.
    std::size_t count(const std::string& table) { return std::stoul(rows("SELECT COUNT(*) FROM " + table)[0][0]); }

    std::shared_ptr<ptime::ManualClock> manualClock;
    // Optional so that a test can destroy the store and open it again in mid-test, or restart the
    // whole fixture.
    std::optional<NativeHistoryStore> store;
    std::int64_t revision = 0;
};

// One entry in the shape the server sends. Tests for bad input start from such a valid entry and
// change one key.
Value tombstone(const std::string& type, const std::string& id, std::int64_t deletedAt,
                const std::string& origin = "server") {
    return Value{{"entity_type", type}, {"entity_id", id}, {"deleted_at", deletedAt}, {"origin_device_id", origin}};
}

// Takes the items by value, so callers can reuse theirs. The list starts as an explicit array,
// which keeps it an array even when there are no items.
Value batch(std::vector<Value> items) {
    Value list = Value::array();
    for (auto& item : items) list.push_back(std::move(item));
    return Value{{"tombstones", std::move(list)}};
}

// ---------------------------------------------------------------- task snapshots

using HistorySyncTaskTest = HistorySyncTest;

// A whole part below one is raised to 1, and a fraction loses its decimals, so 3.9 is stored as 3.
// A revision given as text is not parsed: "5" counts as missing and becomes 1.
TEST_F(HistorySyncTaskTest, RevisionIsAtLeastOneAndTruncated) {
    struct Case {
        const char* taskId;
        std::optional<Value> revision;
        std::int64_t stored;
    };
    const Case cases[] = {
        {"zero", Value(0), 1},          {"negative", Value(-7), 1}, {"text", Value("5"), 1}, {"absent", std::nullopt, 1},
        {"fraction", Value(3.9), 3},    {"large", Value(42), 42},
    };
    for (const auto& c : cases) {
        Value task{{"task_id", c.taskId}, {"status", "running"}, {"task_type", "chat"}, {"title", "t"}};
        // The absent case leaves the key out altogether instead of sending a null.
        if (c.revision) task["revision"] = *c.revision;
        EXPECT_EQ(db().upsertTask(task), (Value{{"stored", true}, {"task_id", c.taskId}}));
        EXPECT_EQ(Access::query(db(), "SELECT revision FROM task_snapshots WHERE task_id=?", {c.taskId}),
                  (Rows{{std::to_string(c.stored)}}))
            << c.taskId;
    }
}

// The revision does not decide who wins: the second write carries 2 against the stored 9 and still
// replaces the row. The title of 501 characters keeps 500, which are 1500 code points and 2500
// bytes, so the cut neither counts bytes nor splits a character. An empty status is accepted.
TEST_F(HistorySyncTaskTest, LastWriteWinsWithTitleCutToFiveHundredCharacters) {
    // One user-perceived character of three code points, so a cut by bytes or code points shows.
    const std::string character = "e\xCC\x81\xCC\xA3";
    db().upsertTask(Value{{"task_id", "t1"}, {"revision", 9}, {"status", "running"}, {"task_type", "chat"},
                          {"title", repeated(character, 501)}});
    EXPECT_EQ(rows("SELECT title, updated_at FROM task_snapshots"),
              (Rows{{repeated(character, 500), std::to_string(kNow)}}));

    manualClock->advance(60);
    db().upsertTask(Value{{"task_id", "t1"}, {"revision", 2}, {"status", ""}, {"task_type", "search"},
                          {"title", repeated(character, 500)}});
    EXPECT_EQ(rows("SELECT task_id, revision, status, task_type, title, updated_at FROM task_snapshots"),
              (Rows{{"t1", "2", "", "search", repeated(character, 500), std::to_string(kNow + 60)}}));
}

// Each bad value breaks one thing: three are not objects, four keys are each missing, a number or
// null, and one id is empty, 16 in all. An empty id is refused although an empty status is not,
// because the id is the key of the row.
TEST_F(HistorySyncTaskTest, InvalidTasksAreRefusedAndWriteNothing) {
    const Value valid{{"task_id", "t1"}, {"status", "running"}, {"task_type", "chat"}, {"title", "t"}};
    std::vector<Value> invalid = {Value::array(), Value("t1"), Value(nullptr)};
    // Each variant is a fresh copy of the valid task, so a refusal can only come from the one key
    // that was changed.
    for (const char* key : {"task_id", "status", "task_type", "title"}) {
        Value missing = valid;
        missing.erase(key);
        Value number = valid;
        number[key] = 1;
        Value null = valid;
        null[key] = nullptr;
        invalid.insert(invalid.end(), {missing, number, null});
    }
    Value emptyId = valid;
    emptyId["task_id"] = "";
    invalid.push_back(emptyId);

    for (const auto& task : invalid) {
        EXPECT_EQ(storeError([&] { db().upsertTask(task); }).kind(), Kind::invalidPayload) << task.dump();
    }
    EXPECT_EQ(count("task_snapshots"), 0u);
}

// A temporary trigger belongs to the connection that created it, so it must be made through the
// store's own connection to fire. SQLite reports the text given to RAISE as the error message, and
// the store is expected to pass it on unchanged.
TEST_F(HistorySyncTaskTest, FailedInsertFailsTheCallInsteadOfReportingStored) {
    Access::execute(db(), "CREATE TEMP TRIGGER fail BEFORE INSERT ON task_snapshots BEGIN SELECT RAISE(ABORT,'injected'); END;");
    const auto error = storeError([&] {
        db().upsertTask(Value{{"task_id", "t1"}, {"status", "running"}, {"task_type", "chat"}, {"title", "t"}});
    });
    EXPECT_EQ(error, NativeHistoryStoreError::sqlite("injected"));
    EXPECT_EQ(count("task_snapshots"), 0u);
}

// ---------------------------------------------------------------- deletion

using HistorySyncDeleteTest = HistorySyncTest;

// An empty day means all days. Both counts are of messages only, so three messages on two days
// give 3 and 3 while summaries and facts, even one without a source message, go uncounted. Task
// snapshots, older tombstones, the local revision and the memory cursor stay as they were.
TEST_F(HistorySyncDeleteTest, EmptyDayDeletesTheWholeHistoryAndLeavesTombstones) {
    seedMessage("m1", kNow);
    seedMessage("m2", kNow + 10);
    seedMessage("m3", kNow + kDay);
    seedSummary(Access::localDay(kNow));
    seedSummary(Access::localDay(kNow + kDay));
    seedFact("f1", "m1");
    seedFact("f2", "");
    seedTask("t1", kNow);
    seedTombstone("conversation", "c1", 5);
    Access::setState(db(), "local_revision", 7);
    Access::setState(db(), "memory_cursor", 5);

    // Moves the clock away from the message times (kNow, kNow + 10), so that the expected kNow +
    // 30 can only be the time of the deletion.
    manualClock->advance(30);
    const Value result = db().deleteHistory("");
    EXPECT_EQ(result, (Value{{"deleted", 3}, {"local_day", ""}, {"tombstones_created", 3},
                             {"production_authority", "server_sqlite"}}));

    for (const char* table : {"messages", "messages_fts", "daily_summaries", "memory_facts"}) {
        EXPECT_EQ(count(table), 0u) << table;
    }
    const std::string at = std::to_string(kNow + 30);
    EXPECT_EQ(rows("SELECT * FROM tombstones ORDER BY entity_type, entity_id"),
              (Rows{{"conversation", "c1", "5", "device-9"},
                    {"message", "m1", at, "device-1"},
                    {"message", "m2", at, "device-1"},
                    {"message", "m3", at, "device-1"}}));
    EXPECT_EQ(count("task_snapshots"), 1u);
    EXPECT_EQ(Access::state(db(), "local_revision"), 7);
    EXPECT_EQ(Access::state(db(), "memory_cursor"), 5);
}

// Facts have no day of their own: they go when their source message goes. The fact from b1
// therefore survives with its message, and the next day keeps its summary.
TEST_F(HistorySyncDeleteTest, OneDayTakesItsMessagesSummaryAndFactsOnly) {
    const std::string day = Access::localDay(kNow);
    seedMessage("a1", kNow);
    seedMessage("a2", kNow + 60);
    seedMessage("b1", kNow + kDay);
    seedSummary(day);
    seedSummary(Access::localDay(kNow + kDay));
    seedFact("from-a1", "a1");
    seedFact("from-a2", "a2");
    seedFact("from-b1", "b1");

    EXPECT_EQ(db().deleteHistory(day), (Value{{"deleted", 2}, {"local_day", day}, {"tombstones_created", 2},
                                               {"production_authority", "server_sqlite"}}));
    EXPECT_EQ(rows("SELECT id FROM messages"), (Rows{{"b1"}}));
    EXPECT_EQ(rows("SELECT message_id FROM messages_fts"), (Rows{{"b1"}}));
    EXPECT_EQ(rows("SELECT local_day FROM daily_summaries"), (Rows{{Access::localDay(kNow + kDay)}}));
    EXPECT_EQ(rows("SELECT fact_id FROM memory_facts"), (Rows{{"from-b1"}}));
    EXPECT_EQ(rows("SELECT entity_id, deleted_at FROM tombstones ORDER BY entity_id"),
              (Rows{{"a1", std::to_string(kNow)}, {"a2", std::to_string(kNow)}}));

    // A deleted turn sent again by the page stays deleted.
    const Value resent = db().append(Value{{"id", "a1"}, {"role", "user"}, {"content", "again"}, {"created_at", kNow}});
    EXPECT_EQ(resent["tombstoned"], true);
    EXPECT_EQ(resent["inserted"], false);
    EXPECT_EQ(count("messages"), 1u);

    // A second deletion of the same day finds nothing and leaves the first tombstones as they were.
    manualClock->advance(100);
    const Value again = db().deleteHistory(day);
    EXPECT_EQ(again["deleted"], 0);
    EXPECT_EQ(again["tombstones_created"], 0);
    EXPECT_EQ(rows("SELECT entity_id, deleted_at FROM tombstones ORDER BY entity_id"),
              (Rows{{"a1", std::to_string(kNow)}, {"a2", std::to_string(kNow)}}));
}

// The summary is found by its day, not through the messages of that day. It leaves no tombstone,
// and the counts, which cover messages, stay at 0.
TEST_F(HistorySyncDeleteTest, DayWithoutMessagesStillLosesItsSummary) {
    seedSummary("2024-01-05");
    seedMessage("m1", kNow);
    const Value result = db().deleteHistory("2024-01-05");
    EXPECT_EQ(result["deleted"], 0);
    EXPECT_EQ(result["tombstones_created"], 0);
    EXPECT_EQ(count("daily_summaries"), 0u);
    EXPECT_EQ(count("messages"), 1u);
    EXPECT_EQ(count("tombstones"), 0u);
}

// Accepted here means that the call runs, not that the day exists. The day is compared as text
// with the stored one, so every accepted spelling in the table matches no row and deletes nothing,
// and the result gives the text back unchanged.
TEST_F(HistorySyncDeleteTest, DayFormatIsCheckedByTheDigitPatternOnly) {
    const std::string stored = Access::localDay(kNow);
    seedMessage("m1", kNow);
    seedSummary(stored);
    struct Case {
        std::string day;
        bool accepted;
    };
    // The pattern is four digits, two digits and two digits joined by hyphens. The range is not
    // checked, so 2024-99-99 passes. One line break at the end is let through, as "\n" or "\r\n",
    // but two are not, nor is one in front. Digits of other scripts count as digits.
    const Case cases[] = {
        {"2024-3-10", false},
        {"24-03-10", false},
        {"2024/03/10", false},
        {" " + stored, false},
        {stored + " ", false},
        {stored + "x", false},
        {"\n" + stored, false},
        {stored + "\n\n", false},
        {"2024-99-99", true},
        {stored + "\n", true},
        {stored + "\r\n", true},
        {"\xEF\xBC\x92\xEF\xBC\x90\xEF\xBC\x92\xEF\xBC\x94-\xEF\xBC\x90\xEF\xBC\x93-\xEF\xBC\x91\xEF\xBC\x90", true},  // ２０２４-０３-１０
        {"\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-\xD9\xA0\xD9\xA3-\xD9\xA1\xD9\xA0", true},  // Arabic-Indic digits
    };
    for (const auto& c : cases) {
        if (c.accepted) {
            const Value result = db().deleteHistory(c.day);
            EXPECT_EQ(result["deleted"], 0) << c.day;
            EXPECT_EQ(result["local_day"], c.day);
        } else {
            EXPECT_EQ(storeError([&] { db().deleteHistory(c.day); }).kind(), Kind::invalidPayload) << c.day;
        }
    }
    // Nothing that merely looks like the stored day touched it.
    EXPECT_EQ(count("messages"), 1u);
    EXPECT_EQ(count("daily_summaries"), 1u);
    EXPECT_EQ(count("tombstones"), 0u);
}

// An empty day passes the format check and so reaches the closed connection, while "today" fails
// the check first. Neither call opens the connection again, which applyTombstones does.
TEST_F(HistorySyncDeleteTest, ClosedStoreFailsWithoutReopening) {
    db().close();
    EXPECT_EQ(storeError([&] { db().deleteHistory(""); }), NativeHistoryStoreError::sqlite("closed"));
    // The day is refused before the connection is looked at.
    EXPECT_EQ(storeError([&] { db().deleteHistory("today"); }).kind(), Kind::invalidPayload);
    EXPECT_FALSE(Access::isOpen(db()));
}

// Each injected failure must leave every row where it was: no tombstone without its
// deletion and no deletion without its tombstone.
TEST_F(HistorySyncDeleteTest, FailureAnywhereRollsBackTheWholeDeletion) {
    const std::string day = Access::localDay(kNow);
    struct Case {
        const char* name;
        const char* setup;
        std::string day;
        std::string message;
    };
    // SQLite does not allow triggers on virtual tables, so the full-text index is swapped for an
    // ordinary table of the same name and columns, on which a delete can be made to fail.
    const char* ftsAsTable =
        "DROP TABLE messages_fts; CREATE TABLE messages_fts(message_id TEXT, content TEXT);"
        "CREATE TEMP TRIGGER fail BEFORE DELETE ON messages_fts BEGIN SELECT RAISE(ABORT,'injected'); END;";
    // A failed tombstone insert is reported under the store's own text "insert tombstone"; the
    // deletes pass on SQLite's message, here the text of the trigger. The insert and message
    // delete cases run for one day and for the whole history, since both calls must roll back
    // alike.
    const Case cases[] = {
        {"tombstone insert", "CREATE TEMP TRIGGER fail BEFORE INSERT ON tombstones BEGIN SELECT RAISE(ABORT,'injected'); END;",
         day, "insert tombstone"},
        {"tombstone insert, whole history",
         "CREATE TEMP TRIGGER fail BEFORE INSERT ON tombstones BEGIN SELECT RAISE(ABORT,'injected'); END;", "",
         "insert tombstone"},
        {"message delete", "CREATE TEMP TRIGGER fail BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT,'injected'); END;",
         day, "injected"},
        {"message delete, whole history",
         "CREATE TEMP TRIGGER fail BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT,'injected'); END;", "", "injected"},
        {"full-text delete", ftsAsTable, day, "injected"},
        {"fact delete", "CREATE TEMP TRIGGER fail BEFORE DELETE ON memory_facts BEGIN SELECT RAISE(ABORT,'injected'); END;",
         day, "injected"},
        {"summary delete",
         "CREATE TEMP TRIGGER fail BEFORE DELETE ON daily_summaries BEGIN SELECT RAISE(ABORT,'injected'); END;", day,
         "injected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts over with an empty database for each case, since the previous one left tombstones
        // behind. The framework has already called SetUp once and calls TearDown once at the end,
        // so the calls stay paired.
        TearDown();
        SetUp();
        seedMessage("m1", kNow);
        seedMessage("m2", kNow + 5);
        seedSummary(day);
        seedFact("f1", "m1");
        seedFact("f2", "m2");
        // The fault goes in after the seeding, so that it meets only the statements of the
        // deletion.
        Access::execute(db(), c.setup);
        // Dropping the index also dropped the two rows that seedMessage had put there, so they are
        // put back to keep the counts below the same for all cases.
        if (std::string(c.setup) == ftsAsTable) {
            Access::execute(db(), "INSERT INTO messages_fts VALUES('m1','hello'),('m2','hello')");
        }

        EXPECT_EQ(storeError([&] { db().deleteHistory(c.day); }), NativeHistoryStoreError::sqlite(c.message));
        EXPECT_EQ(count("messages"), 2u);
        EXPECT_EQ(count("messages_fts"), 2u);
        EXPECT_EQ(count("memory_facts"), 2u);
        EXPECT_EQ(count("daily_summaries"), 1u);
        EXPECT_EQ(count("tombstones"), 0u);

        // The transaction is closed: with the fault gone the same call goes through.
        Access::execute(db(), "DROP TRIGGER fail");
        // Both messages lie on the same day, so one day and the whole history each delete 2. A
        // transaction left open by the failed call would make this one fail.
        EXPECT_EQ(db().deleteHistory(c.day)["deleted"], 2);
        EXPECT_EQ(count("messages"), 0u);
        EXPECT_EQ(count("tombstones"), 2u);
    }
}

// Another store of the account holds the write lock with a message of the day not yet
// committed. The deletion waits for the lock; the message commits meanwhile and must go
// with a tombstone of its own. Reading the ids before taking the lock would miss it and
// still delete it. The commit comes once the deleting thread is seen waiting for the lock.
TEST_F(HistorySyncDeleteTest, MessageCommittedByAnotherStoreWhileWaitingGetsItsTombstone) {
    // The store opened again, so that its connection's lock waits are seen.
    test::SqliteLockWaits::install();
    store.reset();
    store.emplace("user-1", "device-1");
    const std::string day = Access::localDay(kNow);
    seedMessage("m1", kNow);
    // The same user with another device id: a second connection to the same database, which is
    // what makes the two stores compete for the write lock.
    NativeHistoryStore other("user-1", "device-2");
    // IMMEDIATE takes the write lock right away instead of at the first write, so it is certainly
    // held before the deleting thread starts.
    Access::execute(other, "BEGIN IMMEDIATE");
    Access::query(other,
                  "INSERT INTO messages(id,role,content,created_at,source,source_message_id,local_day,revision,origin) "
                  "VALUES('late','user','x',?,'','',?,100,'dual-write')",
                  {std::to_string(kNow + 1), day});

    // The thread writes the result and the failure, and they are read only after the join, so they
    // need no lock. The flag is read while the thread still runs and so has to be atomic.
    std::optional<Value> result;
    std::exception_ptr failure;
    std::atomic<bool> done{false};
    // Read before the thread starts, so that its first wait for the lock is already above this
    // number.
    const auto waitsBefore = test::SqliteLockWaits::count();
    std::thread deleting([&] {
        // An exception that left the thread function would end the whole test program, so it is
        // kept and checked after the join.
        try {
            result = db().deleteHistory(day);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
    });
    // Returns once a new lock wait is seen; the callback lets it give up early if the deletion has
    // already ended. These checks are EXPECT and not ASSERT, because leaving the test here would
    // destroy a thread that has not been joined, which ends the program.
    EXPECT_TRUE(test::SqliteLockWaits::waitForMoreThan(waitsBefore, [&] { return done.load(); }));
    EXPECT_FALSE(done.load()) << "the deletion ended while another store held the lock";
    Access::execute(other, "COMMIT");
    deleting.join();

    ASSERT_FALSE(failure);
    ASSERT_TRUE(result);
    // Two are deleted, m1 and the message committed during the wait, and each has its tombstone. A
    // count of 2 with only one tombstone would mean that the ids were read before the lock was
    // held.
    EXPECT_EQ((*result)["deleted"], 2);
    EXPECT_EQ(count("messages"), 0u);
    EXPECT_EQ(rows("SELECT entity_id FROM tombstones ORDER BY entity_id"), (Rows{{"late"}, {"m1"}}));
}

// ---------------------------------------------------------------- metadata payload

using HistorySyncMetadataTest = HistorySyncTest;

// An empty store still sends every key, with empty values, so a reader need not test for missing
// ones.
TEST_F(HistorySyncMetadataTest, PayloadCarriesSummaryVersionsNewestMessageAndRevision) {
    const Value empty = db().metadataSyncPayload();
    EXPECT_EQ(empty, (Value{{"device_id", "device-1"},
                            {"cursor", {{"last_message_id", ""}, {"local_revision", 0}}},
                            {"summary_versions", Value::object()},
                            {"tombstones", Value::array()},
                            {"has_more_local_tombstones", false},
                            {"next_local_tombstone_cursor", ""}}));

    seedSummary("2024-03-11", 4);
    seedSummary("2024-03-10", 2);
    // Both share the newest time, and b is reported as the last message although a was inserted
    // after it. The message z has the greatest id but is older, so time decides before the id
    // does.
    seedMessage("b", kNow + 10);
    seedMessage("a", kNow + 10);
    seedMessage("z", kNow);
    Access::setState(db(), "local_revision", 9);
    seedTombstone("message", "x", 3, "device-7");

    const Value payload = db().metadataSyncPayload();
    EXPECT_EQ(payload["summary_versions"], (Value{{"2024-03-10", 2}, {"2024-03-11", 4}}));
    // The revision is the stored state 9, not the highest number in the message rows, which is 3
    // here.
    EXPECT_EQ(payload["cursor"], (Value{{"last_message_id", "b"}, {"local_revision", 9}}));
    EXPECT_EQ(payload["tombstones"], (Value::array({{{"entity_type", "message"},
                                                     {"entity_id", "x"},
                                                     {"deleted_at", 3},
                                                     {"origin_device_id", "device-7"}}})));
    // The cursor is compact JSON with its keys in alphabetical order, built from the last
    // tombstone on the page. It is filled in even when no further page exists.
    EXPECT_EQ(payload["next_local_tombstone_cursor"], R"({"deleted_at":3,"entity_id":"x","entity_type":"message"})");
    EXPECT_EQ(payload["has_more_local_tombstones"], false);
}

// Only deleted_at is required; it must be a number and not negative, and 2.9 is read as 2. A
// missing or wrongly typed type or id counts as empty, which sorts before any real one. So a
// cursor with only the time 1 still returns the tombstone of time 1, while adding its type and id
// skips it.
TEST_F(HistorySyncMetadataTest, CursorTextIsReadStrictly) {
    seedTombstone("message", "m1", 1);
    seedTombstone("message", "m2", 2);
    struct Case {
        std::string cursor;
        std::optional<std::size_t> returned;  // no value: refused as invalid
    };
    // The longest values accepted: 32 characters for the type and 160 for the id. They take 96 and
    // 480 bytes, so the limits count characters, and one more "x" is refused in the cases below.
    const std::string longType = repeated("\xE4\xB8\xAD", 32);
    const std::string longId = repeated("e\xCC\x81", 160);
    const Case cases[] = {
        {"", 2u},
        {R"({"deleted_at":0})", 2u},
        {R"({"deleted_at":1})", 2u},
        {R"({"deleted_at":2})", 1u},
        {R"({"deleted_at":2.9,"entity_type":7,"entity_id":null})", 1u},
        {R"({"deleted_at":1,"entity_type":"message","entity_id":"m1"})", 1u},
        {"{\"deleted_at\":0,\"entity_type\":\"" + longType + "\",\"entity_id\":\"" + longId + "\"}", 2u},
        {"{}", std::nullopt},
        {R"({"deleted_at":-1})", std::nullopt},
        {R"({"deleted_at":"5"})", std::nullopt},
        {"[1]", std::nullopt},
        {"{\"deleted_at\":0,\"entity_type\":\"" + longType + "x\"}", std::nullopt},
        {"{\"deleted_at\":0,\"entity_id\":\"" + longId + "x\"}", std::nullopt},
    };
    for (const auto& c : cases) {
        if (c.returned) {
            EXPECT_EQ(db().metadataSyncPayload(c.cursor)["tombstones"].size(), *c.returned) << c.cursor;
        } else {
            EXPECT_EQ(storeError([&] { db().metadataSyncPayload(c.cursor); }).kind(), Kind::invalidPayload) << c.cursor;
        }
    }
    // Text that is not a JSON object or array is the reader's own failure.
    for (const char* unreadable : {"not json", "{\"deleted_at\":", "5", "\"text\""}) {
        EXPECT_THROW(db().metadataSyncPayload(unreadable), platform::json::JsonError) << unreadable;
    }
}

// The two totals sit on either side of the page limit. With 500 the first page is full but has
// nothing after it, and its cursor leads to an empty page with an empty cursor. With 501 the flag
// is set and the second page holds the one left over.
TEST_F(HistorySyncMetadataTest, PagesHoldFiveHundredAndTheCursorResumesAfterTheLast) {
    for (const int total : {500, 501}) {
        SCOPED_TRACE(total);
        Access::execute(db(), "DELETE FROM tombstones");
        // Numbers the rows from 1 to total inside SQL. Row i gets the time 1000+i, so m0500 has
        // 1500, the value expected in the cursor, and the times alone fix the order.
        Access::execute(db(),
                        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" + std::to_string(total) +
                            ") INSERT INTO tombstones SELECT 'message', printf('m%04d', i), 1000+i, 'device-1' FROM n");
        const Value first = db().metadataSyncPayload();
        // Must hold before the checks that follow, which read the entry at index 499.
        ASSERT_EQ(first["tombstones"].size(), 500u);
        EXPECT_EQ(first["tombstones"][0]["entity_id"], "m0001");
        EXPECT_EQ(first["tombstones"][499]["entity_id"], "m0500");
        EXPECT_EQ(first["has_more_local_tombstones"], total > 500);
        EXPECT_EQ(first["next_local_tombstone_cursor"], R"({"deleted_at":1500,"entity_id":"m0500","entity_type":"message"})");

        const Value second = db().metadataSyncPayload(first["next_local_tombstone_cursor"].get<std::string>());
        EXPECT_EQ(second["has_more_local_tombstones"], false);
        if (total == 500) {
            EXPECT_TRUE(second["tombstones"].empty());
            EXPECT_EQ(second["next_local_tombstone_cursor"], "");
        } else {
            ASSERT_EQ(second["tombstones"].size(), 1u);
            EXPECT_EQ(second["tombstones"][0]["entity_id"], "m0501");
            EXPECT_EQ(second["next_local_tombstone_cursor"],
                      R"({"deleted_at":1501,"entity_id":"m0501","entity_type":"message"})");
        }
    }
}

// The order is by time, then type, then id, and the cursor compares all three together. After
// 10/message/b the page resumes at 10/message/z. Without an id the cursor stands before all ids of
// that type, so b is returned again, while 9/all/x stays behind.
TEST_F(HistorySyncMetadataTest, EqualTimesAreOrderedByTypeThenIdBytewise) {
    seedTombstone("task", "a", 10);
    seedTombstone("message", "z", 10);
    seedTombstone("message", "\xC3\xA9", 10);  // é sorts after z by its bytes
    seedTombstone("message", "b", 10);
    seedTombstone("all", "x", 9);
    seedTombstone("call", "a", 11);

    // Reduces each tombstone to time/type/id, so that a whole page can be compared as one list and
    // a wrong order is easy to read.
    const auto order = [](const Value& payload) {
        std::vector<std::string> keys;
        for (const auto& item : payload["tombstones"]) {
            keys.push_back(std::to_string(item["deleted_at"].get<std::int64_t>()) + "/" +
                           item["entity_type"].get<std::string>() + "/" + item["entity_id"].get<std::string>());
        }
        return keys;
    };
    EXPECT_EQ(order(db().metadataSyncPayload()),
              (std::vector<std::string>{"9/all/x", "10/message/b", "10/message/z", "10/message/\xC3\xA9", "10/task/a",
                                        "11/call/a"}));
    EXPECT_EQ(order(db().metadataSyncPayload(R"({"deleted_at":10,"entity_type":"message","entity_id":"b"})")),
              (std::vector<std::string>{"10/message/z", "10/message/\xC3\xA9", "10/task/a", "11/call/a"}));
    EXPECT_EQ(order(db().metadataSyncPayload(R"({"deleted_at":10,"entity_type":"message"})")),
              (std::vector<std::string>{"10/message/b", "10/message/z", "10/message/\xC3\xA9", "10/task/a", "11/call/a"}));
}

// The first cursor uses "conv", an id that is not stored: a cursor is a position in the order and
// need not name a row. Both ids sort after it because it is their prefix.
TEST_F(HistorySyncMetadataTest, SlashInIdIsEscapedInTheCursorAndReadBack) {
    seedTombstone("conversation", "conv/1", 5);
    seedTombstone("conversation", "conv/2", 5);
    const Value first = db().metadataSyncPayload(R"({"deleted_at":5,"entity_type":"conversation","entity_id":"conv"})");
    ASSERT_EQ(first["tombstones"].size(), 2u);
    EXPECT_EQ(first["tombstones"][0]["entity_id"], "conv/1");
    EXPECT_EQ(first["next_local_tombstone_cursor"], R"({"deleted_at":5,"entity_id":"conv\/2","entity_type":"conversation"})");

    // The escape has to be undone before comparing. Kept as it stands, the backslash would sort
    // after the slash, placing the cursor behind conv/2, and the page would be empty.
    const Value between = db().metadataSyncPayload(R"({"deleted_at":5,"entity_id":"conv\/1","entity_type":"conversation"})");
    ASSERT_EQ(between["tombstones"].size(), 1u);
    EXPECT_EQ(between["tombstones"][0]["entity_id"], "conv/2");
    EXPECT_TRUE(db().metadataSyncPayload(first["next_local_tombstone_cursor"].get<std::string>())["tombstones"].empty());
}

// ---------------------------------------------------------------- server tombstones

using HistorySyncApplyTest = HistorySyncTest;

// The deleted count of 3 is the message, the named fact and the task. Facts that go along with a
// message are not counted, and conversation and call tombstones are only recorded. The named fact
// is still counted although a message before it set off the rebuild, so the derived memory is
// cleared after that item, not at once.
TEST_F(HistorySyncApplyTest, EachTypeDeletesWhatItNamesAndAReplayChangesNothing) {
    seedMessage("m1", kNow);
    seedMessage("m2", kNow);
    seedFact("from-m1", "m1");
    seedFact("other", "m2");
    seedFact("keep", "m2-x");
    seedTask("t1", kNow);
    seedTask("t2", kNow);
    seedSummary("2024-03-10");
    Access::setState(db(), "local_revision", 2);
    Access::setState(db(), "memory_cursor", 2);

    const Value items = batch({tombstone("message", "m1", 100), tombstone("memory_fact", "other", 101),
                               tombstone("task", "t1", 102), tombstone("conversation", "c1", 103),
                               tombstone("call", "k1", 104)});
    EXPECT_EQ(db().applyTombstones(items),
              (Value{{"received", 5}, {"applied", 5}, {"deleted", 3}, {"idempotent", false}}));
    EXPECT_EQ(rows("SELECT id FROM messages"), (Rows{{"m2"}}));
    EXPECT_EQ(rows("SELECT message_id FROM messages_fts"), (Rows{{"m2"}}));
    EXPECT_EQ(rows("SELECT task_id FROM task_snapshots"), (Rows{{"t2"}}));
    // A message went, so the derived memory is dropped for a rebuild.
    EXPECT_EQ(count("memory_facts"), 0u);
    EXPECT_EQ(count("daily_summaries"), 0u);
    EXPECT_EQ(Access::state(db(), "memory_cursor"), 0);
    EXPECT_EQ(Access::state(db(), "local_revision"), 2);
    EXPECT_EQ(rows("SELECT * FROM tombstones ORDER BY deleted_at"),
              (Rows{{"message", "m1", "100", "server"},
                    {"memory_fact", "other", "101", "server"},
                    {"task", "t1", "102", "server"},
                    {"conversation", "c1", "103", "server"},
                    {"call", "k1", "104", "server"}}));

    // Puts derived memory back, so that a replay which cleared it again would be noticed. The
    // repeated tombstones have the same times as the stored ones, so none counts as applied.
    seedSummary("2024-03-10");
    seedFact("later", "m2");
    Access::setState(db(), "memory_cursor", 2);
    EXPECT_EQ(db().applyTombstones(items),
              (Value{{"received", 5}, {"applied", 0}, {"deleted", 0}, {"idempotent", true}}));
    EXPECT_EQ(count("daily_summaries"), 1u);
    EXPECT_EQ(count("memory_facts"), 1u);
    EXPECT_EQ(Access::state(db(), "memory_cursor"), 2);
    EXPECT_EQ(count("tombstones"), 5u);
}

// The rebuild depends on a message row really being removed. Here only the fact that names the
// unknown id goes, uncounted, and the summary and the cursor stay. The tombstone is stored all the
// same, so the message is turned away if it arrives later.
TEST_F(HistorySyncApplyTest, MessageTombstoneForAnUnknownIdTakesItsFactsWithoutRebuild) {
    seedMessage("m1", kNow);
    seedFact("orphan", "gone");
    seedFact("kept", "m1");
    seedSummary("2024-03-10");
    Access::setState(db(), "memory_cursor", 1);

    EXPECT_EQ(db().applyTombstones(batch({tombstone("message", "gone", 50)})),
              (Value{{"received", 1}, {"applied", 1}, {"deleted", 0}, {"idempotent", false}}));
    EXPECT_EQ(rows("SELECT fact_id FROM memory_facts"), (Rows{{"kept"}}));
    EXPECT_EQ(count("daily_summaries"), 1u);
    EXPECT_EQ(Access::state(db(), "memory_cursor"), 1);
    EXPECT_EQ(rows("SELECT entity_id FROM tombstones WHERE entity_type='message'"), (Rows{{"gone"}}));
    const Value appended = db().append(Value{{"id", "gone"}, {"role", "user"}, {"content", "late"}});
    EXPECT_EQ(appended["tombstoned"], true);
    EXPECT_EQ(count("messages"), 1u);
}

// Storing a tombstone and carrying it out are separate steps. The time 50 does not replace the
// stored 100, so applied is 0, but the task is still there and is removed, so deleted is 1 and the
// call is not idempotent.
TEST_F(HistorySyncApplyTest, OlderTombstoneKeepsTheStoredRowButStillDeletes) {
    seedTombstone("task", "t1", 100, "device-A");
    seedTask("t1", kNow);
    EXPECT_EQ(db().applyTombstones(batch({tombstone("task", "t1", 50, "device-B")})),
              (Value{{"received", 1}, {"applied", 0}, {"deleted", 1}, {"idempotent", false}}));
    EXPECT_EQ(rows("SELECT deleted_at, origin_device_id FROM tombstones"), (Rows{{"100", "device-A"}}));
    EXPECT_EQ(count("task_snapshots"), 0u);

    // Same time: still the stored one; newer: replaced.
    EXPECT_EQ(db().applyTombstones(batch({tombstone("task", "t1", 100, "device-B")}))["applied"], 0);
    EXPECT_EQ(rows("SELECT deleted_at, origin_device_id FROM tombstones"), (Rows{{"100", "device-A"}}));
    EXPECT_EQ(db().applyTombstones(batch({tombstone("task", "t1", 150, "device-B")}))["applied"], 1);
    EXPECT_EQ(rows("SELECT deleted_at, origin_device_id FROM tombstones"), (Rows{{"150", "device-B"}}));
}

// The limit is inclusive: with the time 200 the messages of 100 and 200 go and the one of 300
// stays. Tasks are judged by their update time. The fact goes although its message stays, because
// the rebuild clears all derived memory. Rows removed this way are not added to the deleted count,
// which stays 0.
TEST_F(HistorySyncApplyTest, AllTombstoneRemovesOnlyWhatExistedAtItsTime) {
    seedMessage("old", 100);
    seedMessage("at", 200);
    seedMessage("new", 300);
    seedTask("t-old", 150);
    seedTask("t-new", 250);
    seedSummary("2024-03-10");
    seedFact("f", "new");
    Access::setState(db(), "memory_cursor", 3);

    const Value all = batch({tombstone("all", "*", 200)});
    EXPECT_EQ(db().applyTombstones(all), (Value{{"received", 1}, {"applied", 1}, {"deleted", 0}, {"idempotent", false}}));
    EXPECT_EQ(rows("SELECT id FROM messages"), (Rows{{"new"}}));
    EXPECT_EQ(rows("SELECT message_id FROM messages_fts"), (Rows{{"new"}}));
    EXPECT_EQ(rows("SELECT task_id FROM task_snapshots"), (Rows{{"t-new"}}));
    EXPECT_EQ(count("daily_summaries"), 0u);
    EXPECT_EQ(count("memory_facts"), 0u);
    EXPECT_EQ(Access::state(db(), "memory_cursor"), 0);

    // A plain replay finds nothing of its time left: newer rows and rebuilt memory survive.
    seedSummary("2024-03-10");
    seedFact("f", "new");
    Access::setState(db(), "memory_cursor", 3);
    EXPECT_EQ(db().applyTombstones(all), (Value{{"received", 1}, {"applied", 0}, {"deleted", 0}, {"idempotent", true}}));
    EXPECT_EQ(rows("SELECT id FROM messages"), (Rows{{"new"}}));
    EXPECT_EQ(count("task_snapshots"), 1u);
    EXPECT_EQ(count("daily_summaries"), 1u);
    EXPECT_EQ(Access::state(db(), "memory_cursor"), 3);

    // A row from before the wipe that arrived later (an older server page) is removed by
    // the replay, which then is not idempotent and rebuilds.
    seedMessage("imported", 150);
    EXPECT_EQ(db().applyTombstones(all), (Value{{"received", 1}, {"applied", 0}, {"deleted", 0}, {"idempotent", false}}));
    EXPECT_EQ(rows("SELECT id FROM messages"), (Rows{{"new"}}));
    EXPECT_EQ(count("daily_summaries"), 0u);
    EXPECT_EQ(Access::state(db(), "memory_cursor"), 0);

    // So is an old task snapshot alone, though it leaves the memory be.
    seedTask("t-older", 10);
    seedSummary("2024-03-10");
    // Removing the task makes the replay not idempotent, but only removed messages call for a
    // rebuild, so the summary is still there.
    EXPECT_EQ(db().applyTombstones(all)["idempotent"], false);
    EXPECT_EQ(rows("SELECT task_id FROM task_snapshots"), (Rows{{"t-new"}}));
    EXPECT_EQ(count("daily_summaries"), 1u);
}

// A batch is accepted or refused as a whole. The tables are compared once at the end, over all the
// refused batches together.
TEST_F(HistorySyncApplyTest, InvalidBatchWritesNothing) {
    seedMessage("m1", kNow);
    seedTask("t1", kNow);
    const Value good = tombstone("message", "m1", 10);
    // Both helpers take the item by value, so the shared valid tombstone stays unchanged and each
    // result has one fault.
    const auto without = [](Value item, const char* key) {
        item.erase(key);
        return item;
    };
    const auto with = [](Value item, const char* key, Value value) {
        item[key] = std::move(value);
        return item;
    };
    // Faults of the outer shape: no object at all, no "tombstones" key, an object where the list
    // belongs, and an entry that is not an object.
    std::vector<Value> batches = {
        Value::array(),
        Value{{"items", Value::array()}},
        Value{{"tombstones", Value::object()}},
        Value{{"tombstones", Value::array({good, 5})}},
    };
    // The time must be a number above zero, ids and origins must have 1 to 160 characters, and the
    // type must be one of the known names in exactly this case, so "Message" is refused.
    const Value badItems[] = {
        with(good, "deleted_at", 0),
        with(good, "deleted_at", -3),
        with(good, "deleted_at", "10"),
        without(good, "deleted_at"),
        without(good, "origin_device_id"),
        with(good, "origin_device_id", ""),
        with(good, "origin_device_id", repeated("d", 161)),
        with(good, "entity_id", repeated("\xE4\xB8\xAD", 161)),
        with(good, "entity_id", ""),
        with(good, "entity_id", 7),
        with(good, "entity_type", "chat"),
        with(good, "entity_type", "Message"),
        without(good, "entity_type"),
    };
    // The bad entry comes last, after two that would delete a task and a message, so an operation
    // that worked through the list and kept the earlier changes would be caught.
    for (const auto& bad : badItems) batches.push_back(batch({tombstone("task", "t1", 10), good, bad}));
    // One more than the limit of 500. The entries are all the same, so the limit counts entries
    // and not distinct ids.
    std::vector<Value> tooMany(501, tombstone("conversation", "c", 1));
    batches.push_back(batch(tooMany));

    for (const auto& b : batches) {
        EXPECT_EQ(storeError([&] { db().applyTombstones(b); }).kind(), Kind::invalidPayload) << b.dump().substr(0, 300);
    }
    EXPECT_EQ(count("messages"), 1u);
    EXPECT_EQ(count("task_snapshots"), 1u);
    EXPECT_EQ(count("tombstones"), 0u);

    // The limits themselves are accepted.
    std::vector<Value> fiveHundred;
    for (int i = 0; i < 500; ++i) fiveHundred.push_back(tombstone("call", "k" + std::to_string(i), 1));
    // The last entry also uses the longest id and origin. The id has 160 characters in 480 bytes,
    // so a limit on bytes would refuse it. All 500 ids differ, so all are applied.
    fiveHundred.back() = tombstone("call", repeated("\xE4\xB8\xAD", 160), 1, repeated("d", 160));
    EXPECT_EQ(db().applyTombstones(batch(fiveHundred))["applied"], 500);
}

// Each batch opens with a task tombstone that succeeds, so the rollback has to undo finished work
// as well as the failing item.
TEST_F(HistorySyncApplyTest, FailureAnywhereRollsBackTheWholeBatch) {
    struct Case {
        const char* name;
        const char* setup;
        Value second;
        std::string message;
    };
    // Two triggers carry a WHEN clause so that the first item gets past them: one fails only for
    // message tombstones, the other only for task t2, since the first item deletes t1. The last
    // two cases fail in the rebuild that follows the deleted message, which must undo the items
    // too.
    const Case cases[] = {
        {"tombstone insert",
         "CREATE TEMP TRIGGER fail BEFORE INSERT ON tombstones WHEN NEW.entity_type='message' BEGIN "
         "SELECT RAISE(ABORT,'injected'); END;",
         tombstone("message", "m1", 10), "insert tombstone"},
        {"message delete", "CREATE TEMP TRIGGER fail BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT,'injected'); END;",
         tombstone("message", "m1", 10), "injected"},
        {"message delete by all",
         "CREATE TEMP TRIGGER fail BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT,'injected'); END;",
         tombstone("all", "*", kNow), "injected"},
        {"task delete by all",
         "CREATE TEMP TRIGGER fail BEFORE DELETE ON task_snapshots WHEN OLD.task_id='t2' BEGIN "
         "SELECT RAISE(ABORT,'injected'); END;",
         tombstone("all", "*", kNow), "injected"},
        {"fact delete", "CREATE TEMP TRIGGER fail BEFORE DELETE ON memory_facts BEGIN SELECT RAISE(ABORT,'injected'); END;",
         tombstone("memory_fact", "f1", 10), "injected"},
        {"memory rebuild",
         "CREATE TEMP TRIGGER fail BEFORE DELETE ON daily_summaries BEGIN SELECT RAISE(ABORT,'injected'); END;",
         tombstone("message", "m1", 10), "injected"},
        {"cursor reset", "CREATE TEMP TRIGGER fail BEFORE INSERT ON sync_state BEGIN SELECT RAISE(ABORT,'injected'); END;",
         tombstone("message", "m1", 10), "injected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        seedMessage("m1", kNow);
        seedFact("f1", "m1");
        seedSummary("2024-03-10");
        seedTask("t1", kNow);
        seedTask("t2", kNow);
        // Has to come before the fault is set up: the cursor reset case blocks inserts into
        // sync_state, which this call could run into.
        Access::setState(db(), "memory_cursor", 1);
        Access::execute(db(), c.setup);

        const Value items = batch({tombstone("task", "t1", 10), c.second});
        EXPECT_EQ(storeError([&] { db().applyTombstones(items); }), NativeHistoryStoreError::sqlite(c.message));
        EXPECT_EQ(count("messages"), 1u);
        EXPECT_EQ(count("messages_fts"), 1u);
        EXPECT_EQ(count("memory_facts"), 1u);
        EXPECT_EQ(count("daily_summaries"), 1u);
        EXPECT_EQ(count("task_snapshots"), 2u);
        EXPECT_EQ(count("tombstones"), 0u);
        EXPECT_EQ(Access::state(db(), "memory_cursor"), 1);

        Access::execute(db(), "DROP TRIGGER fail");
        // The same batch goes through once the trigger is gone, so the failed call left neither an
        // open transaction nor a tombstone that would lower the applied count.
        EXPECT_EQ(db().applyTombstones(items)["applied"], 2);
    }
}

// The two calls that fail come first, because applyTombstones opens the connection again and it
// stays open: the last payload works and holds the tombstone just stored.
TEST_F(HistorySyncApplyTest, ReopensAClosedConnectionUnlikeTheOtherOperations) {
    db().close();
    const Value task{{"task_id", "t1"}, {"status", "running"}, {"task_type", "chat"}, {"title", "t"}};
    EXPECT_EQ(storeError([&] { db().upsertTask(task); }), NativeHistoryStoreError::sqlite("closed"));
    EXPECT_EQ(storeError([&] { db().metadataSyncPayload(); }), NativeHistoryStoreError::sqlite("closed"));
    EXPECT_EQ(db().applyTombstones(batch({tombstone("call", "k1", 1)}))["applied"], 1);
    EXPECT_TRUE(Access::isOpen(db()));
    EXPECT_EQ(db().metadataSyncPayload()["tombstones"].size(), 1u);
}

}  // namespace
}  // namespace vorli
