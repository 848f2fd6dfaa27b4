/*
 * Runs the append, importServerPage and search operations of NativeHistoryStore and checks what
 * they return against what the database then holds. Each test starts from one store made by the
 * fixture, builds JSON turns with small helpers, and reads tables and counters back through SQL on
 * the store's own connection. The same SQL access seeds tombstones, taken revisions and failing
 * triggers that the public operations cannot produce. The recurring rule is that a message row,
 * its full-text row and the local revision counter move together or not at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Time/Clock.h"
#include "Support/HistoryTestAccess.h"
#include "Support/HistoryTestEnvironment.h"

namespace vorli {
namespace {

using Access = NativeHistoryStoreTestAccess;
using Value = NativeHistoryStore::Value;
using Rows = Access::Rows;

// Leaves out created_at, so a turn built here takes its time from the clock. Tests that depend on
// time or on search order use turnAt instead.
Value turn(const std::string& id, const std::string& content, const std::string& role = "user") {
    return Value{{"id", id}, {"role", role}, {"content", content}};
}

// The time is in whole seconds since the epoch, and the local day and the newest-first order of
// search results follow from it.
Value turnAt(const std::string& id, const std::string& content, std::int64_t createdAt,
             const std::string& role = "user") {
    Value value = turn(id, content, role);
    value["created_at"] = createdAt;
    return value;
}

// The count is in units, not bytes: 160 copies of a three-byte Chinese character make 480 bytes
// but 160 characters, which is what the length limits are tested against.
std::string repeated(const std::string& unit, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

// Keeps the order of the rows, so comparing the result checks the ranking as well as the set of
// matches. A row without a text message_id throws and fails the test.
std::vector<std::string> ids(const Value& rows) {
    std::vector<std::string> result;
    for (const auto& row : rows) result.push_back(row.at("message_id").get<std::string>());
    return result;
}

// The process-wide clock, set for one test.
class InstalledClock {
public:
    explicit InstalledClock(double now) : clock_(std::make_shared<platform::time::ManualClock>(now)) {
        platform::time::install(clock_);
    }
    // Runs even when a fatal assertion or an exception leaves the test early, so the manual clock
    // does not stay installed for the tests that follow.
    ~InstalledClock() { platform::time::install(nullptr); }
    // A copy would take the clock out at its own end while the first object still relied on it.
    InstalledClock(const InstalledClock&) = delete;
    InstalledClock& operator=(const InstalledClock&) = delete;

private:
    std::shared_ptr<platform::time::ManualClock> clock_;
};

// Gives each test a store of its own for one account and device. The four suites below are aliases
// of this class, so they differ in name only.
class TurnsStoreTest : public HistoryTest {
protected:
    void SetUp() override {
        HistoryTest::SetUp();
        // The store is built only after the base fixture has finished its setup, which is why it
        // sits in an optional instead of being a plain member.
        store_.emplace("user-1", "device-1");
    }
    void TearDown() override {
        // The store must be gone before the base fixture tears down its environment; as an
        // ordinary member it would outlive that step.
        store_.reset();
        HistoryTest::TearDown();
    }

    NativeHistoryStore& store() { return *store_; }

    // Query results arrive as text, so the single cell is parsed here. A result of any other shape
    // records a failure without stopping the test and returns -1, which no row count can equal.
    static std::int64_t scalar(NativeHistoryStore& store, const std::string& sql,
                               const std::vector<std::string>& texts = {}) {
        const Rows rows = Access::query(store, sql, texts);
        if (rows.size() != 1 || rows[0].size() != 1) {
            ADD_FAILURE() << "not one value: " << sql;
            return -1;
        }
        return std::stoll(rows[0][0]);
    }
    static std::int64_t messageCount(NativeHistoryStore& store) { return scalar(store, "SELECT COUNT(*) FROM messages"); }
    static std::int64_t fullTextCount(NativeHistoryStore& store) {
        return scalar(store, "SELECT COUNT(*) FROM messages_fts");
    }
    // Messages that have no full-text row: a half-written turn.
    static std::int64_t messagesWithoutFullText(NativeHistoryStore& store) {
        return scalar(store,
                      "SELECT COUNT(*) FROM messages m WHERE NOT EXISTS "
                      "(SELECT 1 FROM messages_fts f WHERE f.message_id=m.id)");
    }
    // Reads the stored counter, not the highest revision among the messages. Tests compare the two
    // to see that they do not drift apart.
    static std::int64_t revision(NativeHistoryStore& store) { return Access::state(store, "local_revision"); }
    // A write transaction left open on the connection would make this BEGIN fail.
    static void expectNoOpenTransaction(NativeHistoryStore& store) {
        // SQLite refuses a BEGIN inside another transaction. The ROLLBACK closes the probe's own
        // transaction, so the check leaves the connection as it found it.
        EXPECT_NO_THROW(Access::execute(store, "BEGIN IMMEDIATE; ROLLBACK;"));
    }

private:
    std::optional<NativeHistoryStore> store_;
};

using HistoryTurnsAppend = TurnsStoreTest;
using HistoryTurnsFailure = TurnsStoreTest;
using HistoryTurnsImport = TurnsStoreTest;
using HistoryTurnsSearch = TurnsStoreTest;

// ---- append ----

TEST_F(HistoryTurnsAppend, StoresTheTurnWithItsColumnsAndFullTextRow) {
    // 1709312400 is 17:00 UTC on 1 March 2024, which is 01:00 on 2 March eight hours further east;
    // the expected local_day is therefore 2024-03-02.
    Value first = turnAt("m1", "你好 hello", 1709312400);
    first["source"] = "web";
    first["source_message_id"] = 77;
    EXPECT_EQ(store().append(first), (Value{{"inserted", true}, {"message_id", "m1"}, {"local_revision", 1}}));
    // The second argument becomes the row's origin; the call above leaves it out and gets
    // "dual-write". This turn is older than the first but is appended later, so it still takes
    // revision 2.
    EXPECT_EQ(store().append(turnAt("m2", "回答", 1709308799, "assistant"), "server-66"),
              (Value{{"inserted", true}, {"message_id", "m2"}, {"local_revision", 2}}));

    const Rows expected = {
        {"m1", "user", "你好 hello", "1709312400", "web", "77", "2024-03-02", "1", "dual-write"},
        {"m2", "assistant", "回答", "1709308799", "", "", "2024-03-01", "2", "server-66"},
    };
    EXPECT_EQ(Access::query(store(), "SELECT id,role,content,created_at,source,source_message_id,local_day,revision,"
                                     "origin FROM messages ORDER BY revision"),
              expected);
    EXPECT_EQ(Access::query(store(), "SELECT message_id,content FROM messages_fts ORDER BY rowid"),
              (Rows{{"m1", "你好 hello"}, {"m2", "回答"}}));
    EXPECT_EQ(revision(store()), 2);
}

TEST_F(HistoryTurnsAppend, ValidationCountsUserPerceivedCharacters) {
    // Two code points in three bytes that a reader sees as one character. Counting bytes or code
    // points would refuse 160 of them as an id.
    const std::string combined = "e\xCC\x81";                      // e + COMBINING ACUTE ACCENT
    // Three emoji held together by two joiners: five code points and 18 bytes, counted as one
    // character. An id of 160 of them is 2880 bytes long and still allowed.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";  // ZWJ family
    // Each broken payload starts as a valid turn and has one field replaced or erased, so a
    // refusal can only come from that field.
    Value numericId = turn("x", "content");
    numericId["id"] = 7;
    Value numericContent = turn("numeric-content", "x");
    numericContent["content"] = 5;
    Value numericRole = turn("numeric-role", "x");
    numericRole["role"] = 1;
    Value noRole = turn("no-role", "x");
    noRole.erase("role");
    Value noContent = turn("no-content", "x");
    noContent.erase("content");
    Value noId = turn("x", "x");
    noId.erase("id");

    // The limits are 160 characters for an id and 4000 for content, each tried at the limit and
    // one above it. Accepted cases need ids that differ from one another, since a repeated id
    // would come back as not inserted. Roles must match exactly, without a change of case or
    // padding.
    const struct {
        const char* name;
        Value payload;
        bool accepted;
    } cases[] = {
        {"160 ASCII id", turn(repeated("a", 160), "x"), true},
        {"161 ASCII id", turn(repeated("b", 161), "x"), false},
        {"160 combined id", turn(repeated(combined, 160), "x"), true},
        {"161 combined id", turn(repeated(combined, 161), "x"), false},
        {"160 Chinese id", turn(repeated("字", 160), "x"), true},
        {"161 Chinese id", turn(repeated("字", 161), "x"), false},
        {"160 ZWJ family id", turn(repeated(family, 160), "x"), true},
        {"empty id", turn("", "x"), false},
        {"missing id", noId, false},
        {"numeric id", numericId, false},
        {"4000 content", turn("c4000", repeated("x", 4000)), true},
        {"4000 combined content", turn("c4000-combined", repeated(combined, 4000)), true},
        {"4001 content", turn("c4001", repeated("x", 4001)), false},
        {"4001 Chinese content", turn("c4001-chinese", repeated("汉", 4001)), false},
        {"empty content", turn("empty-content", ""), false},
        {"missing content", noContent, false},
        {"numeric content", numericContent, false},
        {"assistant role", turn("assistant-role", "x", "assistant"), true},
        {"capital role", turn("capital-role", "x", "User"), false},
        {"upper role", turn("upper-role", "x", "ASSISTANT"), false},
        {"other role", turn("system-role", "x", "system"), false},
        {"padded role", turn("padded-role", "x", "user "), false},
        {"empty role", turn("empty-role", "x", ""), false},
        {"missing role", noRole, false},
        {"numeric role", numericRole, false},
        {"array payload", Value::array({"m1", "user", "x"}), false},
        {"text payload", Value("m1"), false},
    };
    // Counts the turns accepted so far. After an accepted case the rows and the revision both rise
    // by one; after a refused case both must stay where they were, so a refusal neither writes a
    // row nor uses up a number.
    std::int64_t accepted = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.accepted) {
            EXPECT_EQ(store().append(c.payload).at("inserted"), true);
            ++accepted;
        } else {
            EXPECT_EQ(storeError([&] { store().append(c.payload); }), NativeHistoryStoreError::invalidPayload());
        }
        EXPECT_EQ(messageCount(store()), accepted);
        EXPECT_EQ(revision(store()), accepted);
    }
}

TEST_F(HistoryTurnsAppend, DuplicateIdKeepsTheFirstTurnAndTheCounter) {
    store().append(turn("m1", "first"));
    // The repeat differs in role and content, so an overwrite would show in the row read below.
    // The returned revision is the current counter, not a new number.
    EXPECT_EQ(store().append(turn("m1", "second", "assistant")),
              (Value{{"inserted", false}, {"message_id", "m1"}, {"local_revision", 1}}));
    EXPECT_EQ(Access::query(store(), "SELECT role,content,revision FROM messages"), (Rows{{"user", "first", "1"}}));
    EXPECT_EQ(fullTextCount(store()), 1);
    // The next new turn gets 2, which shows that the duplicate did not consume a revision.
    EXPECT_EQ(store().append(turn("m2", "next")).at("local_revision"), 2);
}

TEST_F(HistoryTurnsAppend, OnlyMessageTombstonesBlockAnAppend) {
    // Brings the counter to 1 first, so the blocked append below can be seen to report the current
    // value instead of zero.
    store().append(turn("m0", "before"));
    Access::execute(store(),
                    "INSERT INTO tombstones VALUES('message','m1',5,'device-9'),('all','m2',5,'device-9'),"
                    "('conversation','m2',5,'device-9')");

    // A blocked turn is a normal result, not an error: inserted is false and the extra tombstoned
    // key tells it apart from a plain duplicate.
    EXPECT_EQ(store().append(turn("m1", "deleted elsewhere")),
              (Value{{"inserted", false}, {"tombstoned", true}, {"message_id", "m1"}, {"local_revision", 1}}));
    EXPECT_EQ(messageCount(store()), 1);
    EXPECT_EQ(fullTextCount(store()), 1);
    EXPECT_EQ(revision(store()), 1);

    // The id m2 appears in tombstones of the kinds "all" and "conversation", and neither stops the
    // append. The match is on kind and id together.
    EXPECT_EQ(store().append(turn("m2", "other kinds of tombstone")),
              (Value{{"inserted", true}, {"message_id", "m2"}, {"local_revision", 2}}));
}

TEST_F(HistoryTurnsAppend, CreatedAtTakesWholeSecondsOrTheClock) {
    // The fraction of .75 shows that the clock's time is cut to whole seconds too: the fallback
    // cases expect 1700000000, not 1700000001.
    const InstalledClock clock(1700000000.75);  // 2023-11-14T22:13:20Z, already the 15th in Singapore
    // Only a JSON number counts as a time; text, null and a missing key all fall back to the
    // clock. Fractions are cut toward zero, so -1.9 becomes -1, which is still 31 December 1969 in
    // UTC but already 1 January 1970 in Singapore.
    const struct {
        const char* name;
        std::optional<Value> createdAt;
        const char* storedAt;
        const char* localDay;
    } cases[] = {
        {"fraction dropped", Value(1.9), "1", "1970-01-01"},
        {"negative fraction toward zero", Value(-1.9), "-1", "1970-01-01"},
        {"numeric text is not a number", Value("1709312400"), "1700000000", "2023-11-15"},
        {"null", Value(nullptr), "1700000000", "2023-11-15"},
        {"absent", std::nullopt, "1700000000", "2023-11-15"},
        {"17:00 UTC is the next day", Value(1709312400), "1709312400", "2024-03-02"},
        {"15:59:59 UTC is the same day", Value(1709308799), "1709308799", "2024-03-01"},
        {"16:00 UTC begins the next day", Value(1709308800), "1709308800", "2024-03-02"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case needs a fresh id, because a reused one would be treated as a duplicate and
        // the new time would never be stored.
        const std::string id = "t" + std::to_string(n++);
        Value payload = turn(id, "x");
        // An empty optional leaves the key out altogether, which is a different input from a key
        // that holds null.
        if (c.createdAt) payload["created_at"] = *c.createdAt;
        store().append(payload);
        EXPECT_EQ(Access::query(store(), "SELECT created_at,local_day FROM messages WHERE id=?", {id}),
                  (Rows{{c.storedAt, c.localDay}}));
    }
}

TEST_F(HistoryTurnsAppend, SourceValuesHaveOneTextualForm) {
    // Both source columns go through the same conversion. A missing key is stored as empty text
    // while an explicit null becomes "<null>", so the two stay distinguishable. Booleans become 1
    // or 0, a whole double loses its fraction (2.0 gives "2"), and arrays and objects become
    // compact JSON with sorted keys and escaped slashes.
    const struct {
        const char* name;
        std::optional<Value> value;
        std::string stored;
    } cases[] = {
        {"absent", std::nullopt, ""},
        {"text", Value("web/portal"), "web/portal"},
        {"empty text", Value(""), ""},
        {"Chinese text", Value("网页"), "网页"},
        {"integer", Value(42), "42"},
        {"negative integer", Value(-7), "-7"},
        {"large unsigned", Value(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {"fraction", Value(2.5), "2.5"},
        {"shortest round trip", Value(0.1), "0.1"},
        {"integral double", Value(2.0), "2"},
        {"huge double", Value(1e21), "1e+21"},
        {"not a number", Value(std::nan("")), "nan"},
        {"infinity", Value(-std::numeric_limits<double>::infinity()), "-inf"},
        {"true", Value(true), "1"},
        {"false", Value(false), "0"},
        {"null", Value(nullptr), "<null>"},
        {"array", Value::array({1, "a/b", nullptr}), "[1,\"a\\/b\",null]"},
        {"object with sorted keys", Value{{"b", 1}, {"a", Value::array({true})}}, "{\"a\":[true],\"b\":1}"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "s" + std::to_string(n++);
        Value payload = turn(id, "x");
        // The same value goes into both fields, so one expected text checks both columns.
        if (c.value) {
            payload["source"] = *c.value;
            payload["source_message_id"] = *c.value;
        }
        store().append(payload);
        EXPECT_EQ(Access::query(store(), "SELECT source,source_message_id FROM messages WHERE id=?", {id}),
                  (Rows{{c.stored, c.stored}}));
    }
}

TEST_F(HistoryTurnsAppend, ContentWithAnEmbeddedNulIsStoredWhole) {
    // The length of 3 is given explicitly because building the string from the literal alone would
    // stop at the NUL and leave just "a". The two contents differ only after the NUL, so a cut
    // anywhere on the way to either table would show.
    const std::string first("a\0x", 3);
    const std::string second("a\0y", 3);
    EXPECT_EQ(store().append(turn("n1", first)).at("inserted"), true);
    EXPECT_EQ(store().append(turn("n2", second)).at("inserted"), true);
    EXPECT_EQ(Access::query(store(), "SELECT content FROM messages ORDER BY revision"), (Rows{{first}, {second}}));
    EXPECT_EQ(Access::query(store(), "SELECT content FROM messages_fts ORDER BY rowid"), (Rows{{first}, {second}}));
}

TEST_F(HistoryTurnsAppend, ReopensAClosedStore) {
    // An append opens a closed store by itself. Search does not: it reports the store as closed,
    // as the blank-query test shows.
    store().close();
    ASSERT_FALSE(Access::isOpen(store()));
    EXPECT_EQ(store().append(turn("m1", "after a restore")).at("inserted"), true);
    EXPECT_TRUE(Access::isOpen(store()));
    EXPECT_EQ(messageCount(store()), 1);
}

// Two stores of one account, each appending from its own thread: every turn must get a
// revision of its own, none may be dropped as a supposed duplicate.
TEST_F(HistoryTurnsAppend, TwoStoresOfOneAccountNeverShareARevision) {
    constexpr int kTurnsPerStore = 40;
    // The same account under another device name shares the first store's database, so the counts
    // read through store() below cover the turns of both.
    NativeHistoryStore other("user-1", "device-2");
    // One list per thread, so the writers need no lock; the lists are read only after both joins.
    std::vector<std::string> failures[2];
    const auto writer = [&](NativeHistoryStore& target, const std::string& prefix, std::vector<std::string>& failed) {
        for (int i = 0; i < kTurnsPerStore; ++i) {
            const std::string id = prefix + std::to_string(i);
            // An exception that escaped a thread function would end the whole test program, so it
            // is turned into a recorded failure here.
            try {
                if (target.append(turn(id, "concurrent " + id)).at("inserted") != true) failed.push_back(id);
            } catch (const std::exception& error) {
                failed.push_back(id + ": " + error.what());
            }
        }
    };
    std::thread first(writer, std::ref(store()), "a-", std::ref(failures[0]));
    std::thread second(writer, std::ref(other), "b-", std::ref(failures[1]));
    first.join();
    second.join();

    // The message after << is evaluated only when the check fails, so front() is not called on an
    // empty list.
    EXPECT_TRUE(failures[0].empty()) << failures[0].front();
    EXPECT_TRUE(failures[1].empty()) << failures[1].front();
    // 80 rows, 80 distinct revisions and a highest revision of 80 together mean that the numbers
    // run from 1 to 80 without a gap or a repeat, and the counter must agree.
    EXPECT_EQ(messageCount(store()), 2 * kTurnsPerStore);
    EXPECT_EQ(scalar(store(), "SELECT COUNT(DISTINCT revision) FROM messages"), 2 * kTurnsPerStore);
    EXPECT_EQ(scalar(store(), "SELECT MAX(revision) FROM messages"), 2 * kTurnsPerStore);
    EXPECT_EQ(revision(store()), 2 * kTurnsPerStore);
    EXPECT_EQ(messagesWithoutFullText(store()), 0);
}

// ---- failures inside the write transaction ----

TEST_F(HistoryTurnsFailure, EachFailingWriteRollsBackTheWholeTurn) {
    // Each case makes one of the three writes of an append fail through a trigger on the store's
    // connection. The first two errors name the failing step, while the counter write carries the
    // trigger's own message. That case blocks both UPDATE and INSERT, so it fails whichever
    // statement writes the counter.
    const struct {
        const char* name;
        const char* inject;
        const char* remove;
        NativeHistoryStoreError error;
    } cases[] = {
        {"message insert",
         "CREATE TEMP TRIGGER fail_write BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT,'injected'); END;",
         "DROP TRIGGER temp.fail_write;", NativeHistoryStoreError::sqlite("insert message")},
        // The full-text table is virtual and cannot carry a trigger; an ordinary table in its
        // place can, and the store writes to it with the same statement.
        {"full-text insert",
         "DROP TABLE messages_fts; CREATE TABLE messages_fts(message_id TEXT, content TEXT);"
         "INSERT INTO messages_fts SELECT id, content FROM messages;"
         "CREATE TEMP TRIGGER fail_write BEFORE INSERT ON messages_fts BEGIN SELECT RAISE(ABORT,'injected'); END;",
         "DROP TRIGGER temp.fail_write;", NativeHistoryStoreError::sqlite("insert fts")},
        {"counter write",
         "CREATE TEMP TRIGGER fail_write BEFORE UPDATE ON sync_state BEGIN SELECT RAISE(ABORT,'injected'); END;"
         "CREATE TEMP TRIGGER fail_insert BEFORE INSERT ON sync_state BEGIN SELECT RAISE(ABORT,'injected'); END;",
         "DROP TRIGGER temp.fail_write; DROP TRIGGER temp.fail_insert;", NativeHistoryStoreError::sqlite("injected")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A separate account per case gives each a fresh database, so the full-text table replaced
        // in one case does not reach the next and the first append gets revision 1 each time.
        NativeHistoryStore store("account " + std::string(c.name), "device-1");
        ASSERT_EQ(store.append(turn("m1", "kept")).at("local_revision"), 1);
        Access::execute(store, c.inject);

        // Whichever write fails, m2 must be missing from both tables and the counter must still be
        // 1. A message without its full-text row would be stored but invisible to the full-text
        // pass.
        EXPECT_EQ(storeError([&] { store.append(turn("m2", "lost")); }), c.error);
        expectNoOpenTransaction(store);
        EXPECT_EQ(Access::query(store, "SELECT id FROM messages"), (Rows{{"m1"}}));
        EXPECT_EQ(Access::query(store, "SELECT message_id FROM messages_fts"), (Rows{{"m1"}}));
        EXPECT_EQ(messagesWithoutFullText(store), 0);
        EXPECT_EQ(revision(store), 1);

        Access::execute(store, c.remove);
        // With the trigger gone the same turn goes in and gets revision 2, so the failed attempt
        // left neither the id nor the number taken.
        EXPECT_EQ(store.append(turn("m2", "stored")),
                  (Value{{"inserted", true}, {"message_id", "m2"}, {"local_revision", 2}}));
        EXPECT_EQ(Access::query(store, "SELECT revision FROM messages WHERE id='m2'"), (Rows{{"2"}}));
        EXPECT_EQ(messagesWithoutFullText(store), 0);
        EXPECT_EQ(fullTextCount(store), 2);
    }
}

TEST_F(HistoryTurnsFailure, TakenRevisionFailsInsteadOfPassingAsADuplicate) {
    // A row that already holds the next revision, as another connection could have written it.
    Access::execute(store(),
                    "INSERT INTO messages(id,role,content,created_at,local_day,revision,origin) "
                    "VALUES('other','user','seeded',0,'1970-01-01',1,'native')");
    ASSERT_EQ(revision(store()), 0);

    // The id m1 is new, so this conflict is over the revision alone. Reporting it as
    // inserted=false would tell the caller that the turn is already stored when it is not.
    EXPECT_EQ(storeError([&] { store().append(turn("m1", "new turn")); }),
              NativeHistoryStoreError::sqlite("insert message"));
    expectNoOpenTransaction(store());
    EXPECT_EQ(Access::query(store(), "SELECT id FROM messages"), (Rows{{"other"}}));
    EXPECT_EQ(fullTextCount(store()), 0);
    EXPECT_EQ(revision(store()), 0);

    // An id that exists is still a plain duplicate, whatever its revision.
    EXPECT_EQ(store().append(turn("other", "again")),
              (Value{{"inserted", false}, {"message_id", "other"}, {"local_revision", 0}}));

    // Moving the counter past the seeded row makes 2 the next number, which is free, and the turn
    // refused above now goes in.
    Access::setState(store(), "local_revision", 1);
    EXPECT_EQ(store().append(turn("m1", "new turn")),
              (Value{{"inserted", true}, {"message_id", "m1"}, {"local_revision", 2}}));
}

// ---- import ----

TEST_F(HistoryTurnsImport, AppendsEachItemAsAServerTurn) {
    // Stored before the import and therefore holding revision 1; the page below brings the same id
    // again with other content.
    store().append(turn("dup", "already here"));
    Access::execute(store(), "INSERT INTO tombstones VALUES('message','gone',5,'device-9')");
    // Of the four items, two are new, one is a duplicate and one is tombstoned. The result
    // therefore counts 4 received and 2 inserted, and the skipped items are not errors.
    const Value page{
        {"items", Value::array({turn("s1", "一"), turn("dup", "again"), turn("gone", "deleted"), turn("s2", "二")})},
        {"next_cursor", "c-2"},
        {"has_more", true},
    };
    EXPECT_EQ(store().importServerPage(page), (Value{{"received", 4},
                                                      {"inserted", 2},
                                                      {"next_cursor", "c-2"},
                                                      {"has_more", true},
                                                      {"server_plaintext_still_authoritative", true}}));
    // s1 and s2 get revisions 2 and 3 although skipped items lie between them. The existing turn
    // keeps its own origin, so the import does not claim it.
    EXPECT_EQ(Access::query(store(), "SELECT id,origin,revision FROM messages ORDER BY revision"),
              (Rows{{"dup", "dual-write", "1"}, {"s1", "server-66", "2"}, {"s2", "server-66", "3"}}));
    EXPECT_EQ(messagesWithoutFullText(store()), 0);
}

TEST_F(HistoryTurnsImport, EchoesCursorAndMoreFlagOfAnyType) {
    // Both values are handed back as they came, whatever their JSON type. Only a missing key gets
    // a default, empty text for the cursor and false for the flag; an explicit null stays null.
    const struct {
        const char* name;
        std::optional<Value> nextCursor;
        std::optional<Value> hasMore;
        Value expectedCursor;
        Value expectedMore;
    } cases[] = {
        {"absent", std::nullopt, std::nullopt, "", false},
        {"usual types", Value("cursor-9"), Value(false), "cursor-9", false},
        {"number and text", Value(17), Value("yes"), 17, "yes"},
        {"nulls", Value(nullptr), Value(nullptr), nullptr, nullptr},
        {"object and array", Value{{"a", 1}}, Value::array({1, 2}), Value{{"a", 1}}, Value::array({1, 2})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty item list is a valid page, so these cases test the echo without writing a turn.
        Value page{{"items", Value::array()}};
        if (c.nextCursor) page["next_cursor"] = *c.nextCursor;
        if (c.hasMore) page["has_more"] = *c.hasMore;
        EXPECT_EQ(store().importServerPage(page), (Value{{"received", 0},
                                                          {"inserted", 0},
                                                          {"next_cursor", c.expectedCursor},
                                                          {"has_more", c.expectedMore},
                                                          {"server_plaintext_still_authoritative", true}}));
    }
}

TEST_F(HistoryTurnsImport, PageSizeIsCheckedBeforeAnythingIsWritten) {
    Value items = Value::array();
    // 501 valid items, one more than a page may hold. None of the first 500 may be stored when the
    // page is refused.
    for (int i = 0; i < 501; ++i) items.push_back(turn("p" + std::to_string(i), "第" + std::to_string(i) + "条"));
    EXPECT_EQ(storeError([&] { store().importServerPage(Value{{"items", items}}); }),
              NativeHistoryStoreError::invalidPayload());
    EXPECT_EQ(messageCount(store()), 0);

    // Drops the last item, p500, leaving exactly 500, the largest page that is accepted.
    items.erase(items.size() - 1);
    const Value result = store().importServerPage(Value{{"items", items}});
    EXPECT_EQ(result.at("received"), 500);
    EXPECT_EQ(result.at("inserted"), 500);
    EXPECT_EQ(revision(store()), 500);
}

TEST_F(HistoryTurnsImport, MalformedPagesAreRefusedWithNothingWritten) {
    // The last two cases put a valid turn before an item that is no object. Nothing is stored even
    // then, so the item types must be checked across the page before the first write.
    const struct {
        const char* name;
        Value page;
    } cases[] = {
        {"array page", Value::array({turn("a", "x")})},
        {"items absent", Value{{"next_cursor", "c"}}},
        {"items text", Value{{"items", "a"}}},
        {"items object", Value{{"items", Value{{"id", "a"}}}}},
        {"number after a valid item", Value{{"items", Value::array({turn("a", "x"), 5})}}},
        {"array after a valid item", Value{{"items", Value::array({turn("a", "x"), Value::array()})}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(storeError([&] { store().importServerPage(c.page); }), NativeHistoryStoreError::invalidPayload());
        EXPECT_EQ(messageCount(store()), 0);
    }
}

TEST_F(HistoryTurnsImport, FailingItemKeepsTheItemsBeforeIt) {
    // The third item is an object, so the page passes the shape check, and its role is refused
    // only when its turn comes. The two items before it stay committed and ok4 is not reached: an
    // import is atomic per item, not per page.
    const Value page{{"items", Value::array({turn("ok1", "a"), turn("ok2", "b"), turn("bad", "c", "User"),
                                             turn("ok4", "d")})}};
    EXPECT_EQ(storeError([&] { store().importServerPage(page); }), NativeHistoryStoreError::invalidPayload());
    EXPECT_EQ(Access::query(store(), "SELECT id FROM messages ORDER BY revision"), (Rows{{"ok1"}, {"ok2"}}));
    EXPECT_EQ(revision(store()), 2);
}

// ---- search ----

TEST_F(HistoryTurnsSearch, FullTextMatchesComeBestFirstThenNewest) {
    // At time 50 this turn is older than "weak" at 100, so it comes first only if relevance
    // outranks age.
    Value strong = turnAt("strong", "apple apple apple", 50, "assistant");
    strong["source"] = "web";
    store().append(turnAt("weak", "apple banana cherry durian elderberry fig grape", 100));
    store().append(strong);
    store().append(turnAt("tie-old", "apple pie", 10));
    store().append(turnAt("tie-new", "apple pie", 20));
    store().append(turnAt("substring", "pineapple", 200));

    // The space and the newline around the word make no difference. The two "apple pie" turns
    // match equally well, so the newer one leads, and "pineapple" is left out because it holds no
    // token "apple", although it is the newest turn.
    const Value rows = store().search(" apple\n");
    EXPECT_EQ(ids(rows), (std::vector<std::string>{"strong", "tie-new", "tie-old", "weak"}));
    ASSERT_FALSE(rows.empty());
    // The whole object is compared, so a result row has exactly these five fields; revision, local
    // day and origin stay inside the store.
    EXPECT_EQ(rows[0], (Value{{"message_id", "strong"},
                              {"role", "assistant"},
                              {"content", "apple apple apple"},
                              {"created_at", 50},
                              {"source", "web"}}));
}

TEST_F(HistoryTurnsSearch, BlankQueryReturnsNothingWithoutTheDatabase) {
    store().append(turn("m1", "anything"));
    const char* blanks[] = {"", " ", "\n\t \r\n", "\xE3\x80\x80\xE2\x80\xA8"};  // ideographic space, line separator
    for (const char* blank : blanks) EXPECT_EQ(store().search(blank), Value::array()) << blank;

    // With the store closed a blank query still returns an empty list while a real one fails,
    // which shows that blank text is turned away before the database is needed.
    store().close();
    for (const char* blank : blanks) EXPECT_EQ(store().search(blank), Value::array()) << blank;
    EXPECT_EQ(storeError([&] { store().search("anything"); }), NativeHistoryStoreError::sqlite("closed"));
    EXPECT_FALSE(Access::isOpen(store()));
}

TEST_F(HistoryTurnsSearch, LimitIsClampedInBothPasses) {
    // 45 turns, more than the maximum of 40, and each matches both by token and by substring, so
    // only the limit decides how many come back.
    for (int i = 1; i <= 45; ++i) store().append(turnAt("t" + std::to_string(i), "token " + std::to_string(i), i));
    // Limits are pulled into the range 1 to 40, so zero and negative values still give one row.
    // The value 2^32 + 1 would become 1 if it were narrowed to 32 bits; getting 40 rows shows that
    // the clamp works on the full 64-bit number.
    const struct {
        std::int64_t limit;
        std::size_t rows;
    } cases[] = {
        {0, 1},   {-5, 1},   {1, 1},    {2, 2},
        {40, 40}, {41, 40},  {1000, 40}, {std::numeric_limits<std::int64_t>::max(), 40},
        {(std::int64_t{1} << 32) + 1, 40}, {std::numeric_limits<std::int64_t>::min(), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.limit);
        EXPECT_EQ(store().search("token", c.limit).size(), c.rows);
        // "oke" is no token, so only the substring pass finds it: newest first.
        const Value fallback = store().search("oke", c.limit);
        EXPECT_EQ(fallback.size(), c.rows);
        // The size check above does not stop the test on failure, so this keeps an empty result
        // from being indexed.
        if (!fallback.empty()) {
            EXPECT_EQ(fallback[0].at("message_id"), "t45");
        }
    }
    // Without a limit argument the search also returns 40 rows.
    EXPECT_EQ(store().search("token").size(), 40u);
}

TEST_F(HistoryTurnsSearch, PartOfAChineseRunIsFoundOnlyBySubstring) {
    store().append(turnAt("run", "我们今天去北京旅游", 10));
    store().append(turnAt("other", "明天回上海", 20));
    // The whole run is one token of the full-text index; a part of it is none.
    EXPECT_EQ(ids(store().search("我们今天去北京旅游")), std::vector<std::string>{"run"});
    // Confirms the premise before relying on it: the index alone finds nothing for this part of
    // the run, so the match below must come from the substring pass.
    ASSERT_EQ(Access::query(store(), "SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH ?", {"北京"}),
              (Rows{{"0"}}));
    EXPECT_EQ(ids(store().search("北京")), std::vector<std::string>{"run"});

    // Once the full-text pass finds something, the substring pass is not asked.
    store().append(turnAt("token", "北京 is a capital", 5));
    EXPECT_EQ(ids(store().search("北京")), std::vector<std::string>{"token"});
}

TEST_F(HistoryTurnsSearch, InvalidMatchExpressionFallsBackSilently) {
    store().append(turnAt("quoted", "she said \"apple pie\" twice", 10));
    store().append(turnAt("plain", "apple tart", 20));
    // The unclosed quote is no valid match expression, so the query is tried as plain text. The
    // quote character then counts, and only the turn containing "apple with the quote before it
    // matches.
    EXPECT_EQ(ids(store().search("\"apple")), std::vector<std::string>{"quoted"});
    // Here the operator lacks its right side, and neither turn contains the literal text "apple
    // AND". The caller gets an empty list, not an error.
    EXPECT_EQ(ids(store().search("apple AND")), std::vector<std::string>{});
    EXPECT_EQ(ids(store().search("(")), std::vector<std::string>{});
    // The store is still usable afterwards.
    EXPECT_EQ(ids(store().search("tart")), std::vector<std::string>{"plain"});
}

TEST_F(HistoryTurnsSearch, FallbackTakesUnderscoreAndPercentAsWildcards) {
    store().append(turnAt("cat", "cat", 1));
    store().append(turnAt("cut", "cut", 2));
    store().append(turnAt("ct", "ct", 3));
    store().append(turnAt("coast", "coast", 4));
    // This turn and the next share time 5, which sets up a tie; the one appended later, w-b, is
    // expected first.
    store().append(turnAt("w-a", "cxt", 5));
    store().append(turnAt("w-b", "cyt", 5));
    // The underscore stands for exactly one character, so "ct" and "coast" are left out. The
    // percent sign below stands for any number of characters, including none, and brings both in.
    EXPECT_EQ(ids(store().search("c_t")), (std::vector<std::string>{"w-b", "w-a", "cut", "cat"}));
    EXPECT_EQ(ids(store().search("c%t")), (std::vector<std::string>{"w-b", "w-a", "coast", "ct", "cut", "cat"}));
}

}  // namespace
}  // namespace vorli
