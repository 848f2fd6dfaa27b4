/*
 * Exercises how a history store turns messages into memory and hands that memory on.
 * processIncremental folds the messages whose revision lies above memory_cursor, up to 500 at a
 * time, into one summary per day and into facts drawn from the user's own words, then moves the
 * cursor; contextPacket brings memory up to date first and then gathers turns, summaries, facts
 * and tasks. The fixture shares one store and one manual clock, and many tests seed rows and
 * counters directly to control revisions, days and times. Others make a write or a read fail to
 * see what is kept.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Data.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"
#include "Support/HistoryTestAccess.h"
#include "Support/HistoryTestEnvironment.h"

namespace vorli {
namespace {

using Access = NativeHistoryStoreTestAccess;
using Value = NativeHistoryStore::Value;
using Rows = Access::Rows;
using Kind = NativeHistoryStoreError::Kind;

// The fraction shows whether times are stored in whole seconds: this one must be stored as
// 1700000000.
constexpr double kStart = 1700000000.75;  // whole seconds: 1700000000
const std::string kDay = "2024-03-01";

// The first four members are given at each use; the rest default to one day, one time and no
// source. Order matters because initialisers are positional: {"m1", "user", "一", 1, dayB, 300}
// sets revision 1, that day and created_at 300.
struct Message {
    std::string id;
    std::string role;
    std::string content;
    std::int64_t revision;
    std::string day = kDay;
    std::int64_t createdAt = 1709251200;
    std::string source{};
};

Value passResult(std::int64_t processed, std::int64_t cursor, bool hasMore) {
    return Value{{"processed", processed}, {"memory_cursor", cursor}, {"has_more", hasMore}};
}

// Recomputes the id apart from the store: SHA-256 over category, a line feed and key, cut to the
// first 32 hex digits, which are 128 bits. The value is not part of it, so a new value for the
// same key keeps its id.
std::string factId(const std::string& category, const std::string& key) {
    return platform::hexString(platform::crypto::sha256(category + "\n" + key)).substr(0, 32);
}

// Takes a string as unit because a character such as 汉 is three UTF-8 bytes; std::string(count,
// char) could repeat just one byte.
std::string repeated(const std::string& unit, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += unit;
    return out;
}

class HistoryMemoryTest : public HistoryTest {
protected:
    void SetUp() override {
        HistoryTest::SetUp();
        // The manual clock goes in before the store is built, so times the store writes are known
        // to the test.
        clock = std::make_shared<platform::time::ManualClock>(kStart);
        platform::time::install(clock);
        store = std::make_unique<NativeHistoryStore>("user-1", "device-1");
    }
    // Undoes SetUp in reverse: the store goes first, while the clock it was used with is still
    // installed, and then the clock is removed so the next test does not inherit it.
    void TearDown() override {
        store.reset();
        platform::time::install(nullptr);
        HistoryTest::TearDown();
    }

    // Writes a message row as the append would leave it, with the exact revision given, and
    // raises "local_revision" to it.
    void seed(const Message& message) {
        // The values are passed as text, hence the CASTs that store created_at and revision as
        // integers.
        Access::query(*store,
                      "INSERT INTO messages(id,role,content,created_at,source,local_day,revision,origin) "
                      "VALUES(?,?,?,CAST(? AS INTEGER),?,?,CAST(? AS INTEGER),'dual-write')",
                      {message.id, message.role, message.content, std::to_string(message.createdAt), message.source,
                       message.day, std::to_string(message.revision)});
        ASSERT_EQ(rows("SELECT revision FROM messages WHERE id=?", {message.id}),
                  (Rows{{std::to_string(message.revision)}}));
        // The counter only rises, so rows may be seeded in descending order: after revisions 45
        // down to 1 it is still 45.
        if (message.revision > Access::state(*store, "local_revision")) {
            Access::setState(*store, "local_revision", message.revision);
        }
    }
    Rows rows(const std::string& sql, const std::vector<std::string>& texts = {}) {
        return Access::query(*store, sql, texts);
    }
    Rows summaries() { return rows("SELECT local_day,summary,version,updated_at FROM daily_summaries ORDER BY local_day"); }
    // Reading by rowid gives the order in which the rows were inserted, which the fact tests
    // compare; typeof shows that the confidence is stored as a real and not as text.
    Rows facts() {
        return rows("SELECT fact_id,category,fact_key,fact_value,confidence,source_message_id,updated_at,"
                    "typeof(confidence) FROM memory_facts ORDER BY rowid");
    }
    std::int64_t cursor() { return Access::state(*store, "memory_cursor"); }
    std::string now() const { return std::to_string(platform::time::nowSeconds()); }

    std::shared_ptr<platform::time::ManualClock> clock;
    std::unique_ptr<NativeHistoryStore> store;
};

// ---------------------------------------------------------------------------------------
// The pass: batches, cursor and "has_more"

TEST_F(HistoryMemoryTest, EmptyPassReportsNothingAndStillRewritesTheCursor) {
    // A non-canonical text reads as 7; only a real write turns it into "7".
    Access::execute(*store, "UPDATE sync_state SET state_value='007' WHERE state_key='memory_cursor'");
    // Nothing is above the cursor, yet the pass reports 7 and writes it back in plain decimal
    // form.
    EXPECT_EQ(store->processIncremental(), passResult(0, 7, false));
    EXPECT_EQ(rows("SELECT state_value FROM sync_state WHERE state_key='memory_cursor'"), (Rows{{"7"}}));
    EXPECT_TRUE(summaries().empty());
    EXPECT_TRUE(facts().empty());

    // The write happens inside the pass, so a counter that cannot be written fails it.
    Access::execute(*store, "CREATE TEMP TRIGGER inject BEFORE INSERT ON sync_state BEGIN SELECT RAISE(ABORT,'injected'); END;");
    // An INSERT trigger catches the write although the row exists already, so the cursor is stored
    // by an INSERT that replaces or updates the row on conflict.
    EXPECT_EQ(storeError([&] { store->processIncremental(); }), NativeHistoryStoreError::sqlite("injected"));
}

TEST_F(HistoryMemoryTest, FiveHundredAndOneMessagesTakeTwoPasses) {
    Access::execute(*store,
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<501) "
                    "INSERT INTO messages(id,role,content,created_at,local_day,revision,origin) "
                    "SELECT 'm'||i,'user','消息 '||i,1709251200+i,'2024-03-01',i,'dual-write' FROM n");
    Access::setState(*store, "local_revision", 501);

    const Value first = store->processIncremental();
    EXPECT_EQ(first, passResult(500, 500, true));
    EXPECT_TRUE(first.at("memory_cursor").is_number_integer());
    EXPECT_TRUE(first.at("has_more").is_boolean());
    EXPECT_EQ(cursor(), 500);
    // version counts the lines folded into the day, not the passes.
    EXPECT_EQ(rows("SELECT version FROM daily_summaries"), (Rows{{"500"}}));

    EXPECT_EQ(store->processIncremental(), passResult(1, 501, false));
    // The summary keeps only its last 4000 code points, and they end with the newest line.
    EXPECT_EQ(rows("SELECT version,length(summary),substr(summary,-10) FROM daily_summaries"),
              (Rows{{"501", "4000", "\n用户：消息 501"}}));

    EXPECT_EQ(store->processIncremental(), passResult(0, 501, false));
}

// Deleted messages leave "local_revision" above anything that can still be folded in; the
// page calls again while "has_more" is true, so it must be false once nothing is left.
TEST_F(HistoryMemoryTest, HasMoreIsFalseOnceNoUnprocessedMessageRemains) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> kept;
        std::vector<std::int64_t> deleted;
        Value expected;
    };
    const std::vector<Case> cases = {
        {"newest deleted", {1, 2, 3}, {4, 5}, passResult(3, 3, false)},
        {"everything deleted", {}, {1, 2}, passResult(0, 0, false)},
        {"gap in the middle", {1, 4}, {2, 3}, passResult(2, 4, false)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets rows and both counters, since the cases share one store and a cursor left at 3
        // would hide the low revisions of the next case.
        Access::execute(*store, "DELETE FROM messages; DELETE FROM daily_summaries; DELETE FROM memory_facts;");
        Access::setState(*store, "memory_cursor", 0);
        Access::setState(*store, "local_revision", 0);
        std::vector<std::int64_t> all = c.kept;
        all.insert(all.end(), c.deleted.begin(), c.deleted.end());
        // Deleted messages are seeded as well, so that local_revision first rises to their
        // revisions: in the first case it ends at 5 while the newest remaining message is 3.
        for (const std::int64_t revision : all) seed({"m" + std::to_string(revision), "user", "你好", revision});
        for (const std::int64_t revision : c.deleted) {
            Access::execute(*store, "DELETE FROM messages WHERE revision=" + std::to_string(revision));
        }
        EXPECT_EQ(store->processIncremental(), c.expected);
        EXPECT_EQ(store->processIncremental(), passResult(0, c.expected.at("memory_cursor").get<std::int64_t>(), false));
    }

    // A newer message is folded in by the next pass.
    seed({"m9", "user", "再见", 9});
    // The cursor stands at 4 from the last case; revisions need not be consecutive, and the pass
    // moves straight to 9.
    EXPECT_EQ(store->processIncremental(), passResult(1, 9, false));
}

TEST_F(HistoryMemoryTest, HasMoreSeesMessagesBeyondTheBatchWhateverLocalRevisionSays) {
    Access::execute(*store,
                    "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<502) "
                    "INSERT INTO messages(id,role,content,created_at,local_day,revision,origin) "
                    "SELECT 'm'||i,'assistant','好的',1709251200+i,'2024-03-01',i,'dual-write' FROM n");
    // A counter that lags behind the rows present does not hide them.
    Access::setState(*store, "local_revision", 3);
    // Judged by the counter of 3, has_more would be false here. It is true because rows 501 and
    // 502 remain above the cursor.
    EXPECT_EQ(store->processIncremental(), passResult(500, 500, true));
    EXPECT_EQ(store->processIncremental(), passResult(2, 502, false));
}

TEST_F(HistoryMemoryTest, AppendedTurnsAreFoldedInAndDeletedOnesDoNotKeepThePageCalling) {
    // 2024-03-01T15:59:59Z is still 03-01 in Singapore, one second later it is 03-02.
    const std::vector<Value> turns = {
        {{"id", "t1"}, {"role", "user"}, {"content", "我名字是小明。"}, {"created_at", 1709308799}},
        {{"id", "t2"}, {"role", "assistant"}, {"content", "你好，小明"}, {"created_at", 1709308799}},
        {{"id", "t3"}, {"role", "user"}, {"content", "我住在上海"}, {"created_at", 1709308800}},
        {{"id", "t4"}, {"role", "user"}, {"content", "我喜欢猫"}, {"created_at", 1709308801}},
        {{"id", "t5"}, {"role", "assistant"}, {"content", "好"}, {"created_at", 1709308802}},
    };
    for (const Value& turn : turns) ASSERT_EQ(store->append(turn).at("inserted"), true);
    ASSERT_EQ(Access::state(*store, "local_revision"), 5);

    // The two newest turns go before any pass has seen them.
    Access::execute(*store, "DELETE FROM messages WHERE id IN ('t4','t5'); DELETE FROM messages_fts WHERE message_id IN ('t4','t5');");
    EXPECT_EQ(store->processIncremental(), passResult(3, 3, false));
    EXPECT_EQ(store->processIncremental(), passResult(0, 3, false));
    EXPECT_EQ(rows("SELECT local_day,summary,version FROM daily_summaries ORDER BY local_day"),
              (Rows{{"2024-03-01", "用户：我名字是小明。\n助手：你好，小明", "2"}, {"2024-03-02", "用户：我住在上海", "1"}}));
    // t4 was deleted before a pass read it, so 喜欢 has no fact.
    EXPECT_EQ(rows("SELECT fact_key,fact_value,source_message_id FROM memory_facts ORDER BY fact_key"),
              (Rows{{"住在", "上海", "t3"}, {"名字是", "小明", "t1"}}));

    // Moves the clock so the fact from t6 has the newest updated_at and is listed first below.
    clock->advance(5);
    ASSERT_EQ(store->append(Value{{"id", "t6"}, {"role", "user"}, {"content", "我爱好围棋"}, {"created_at", 1709308900}})
                  .at("inserted"),
              true);
    const Value packet = store->contextPacket("下棋吗？", "r-9");
    // contextPacket folded in t6 itself; no pass was called for it. The revision is 6 because the
    // deleted 4 and 5 are not handed out again.
    EXPECT_EQ(cursor(), 6);
    EXPECT_EQ(packet.at("cursor"), (Value{{"last_message_id", "t6"}, {"local_revision", 6}}));
    std::vector<std::string> recent;
    for (const Value& turn : packet.at("recent_turns")) recent.push_back(turn.at("message_id").get<std::string>());
    EXPECT_EQ(recent, (std::vector<std::string>{"t1", "t2", "t3", "t6"}));
    EXPECT_EQ(packet.at("memory_facts")[0].at("fact_value"), "围棋");
}

TEST_F(HistoryMemoryTest, AClosedStoreFailsBothOperations) {
    store->close();
    EXPECT_EQ(storeError([&] { store->processIncremental(); }), NativeHistoryStoreError::sqlite("closed"));
    EXPECT_EQ(storeError([&] { store->contextPacket("问题", "r-1"); }), NativeHistoryStoreError::sqlite("closed"));
    EXPECT_FALSE(Access::isOpen(*store));
}

// ---------------------------------------------------------------------------------------
// Day summaries

TEST_F(HistoryMemoryTest, SummaryLineHasItsRolePrefixNoLineFeedsAndAtMost240Characters) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster, five code points
    const std::string accented = "e\u0301";                                      // one cluster, two code points
    // The prefix 用户： or 助手： takes 3 of the 240 characters, which leaves 237 for the content; 236
    // letters leave room for exactly one more.
    const std::string x236(236, 'x');
    const std::string x237(237, 'x');
    struct Case {
        const char* name;
        std::string role;
        std::string content;
        std::string line;
    };
    // A character here is a grapheme cluster. 236 letters plus the family emoji make 3 + 236 + 1 =
    // 240 and stay whole, though that is 244 code points; with 237 letters the family is dropped
    // entire instead of being cut inside.
    const std::vector<Case> cases = {
        {"user", "user", "你好", "用户：你好"},
        {"assistant", "assistant", "我喜欢帮忙", "助手：我喜欢帮忙"},
        {"each line feed becomes one blank", "user", "第一行\n第二行\n\n第三行\n", "用户：第一行 第二行  第三行 "},
        {"exactly 240 with the prefix", "user", x237, "用户：" + x237},
        {"241 loses its last", "user", x237 + "y", "用户：" + x237},
        {"emoji sequence at the limit", "user", x236 + family, "用户：" + x236 + family},
        {"emoji sequence past the limit", "user", x237 + family, "用户：" + x237},
        {"combining mark at the limit", "assistant", x236 + accented, "助手：" + x236 + accented},
        {"combining mark past the limit", "assistant", x237 + accented, "助手：" + x237},
        {"line feeds count after becoming blanks", "user", std::string(236, '\n') + "ab", "用户：" + std::string(236, ' ') + "a"},
        {"empty content", "assistant", "", "助手："},
    };
    Rows expected;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Each case has its own day, so its line is a summary by itself and is not joined to
        // others. The zero padding keeps day order equal to case order for the ORDER BY in
        // summaries.
        const std::string day = "2024-01-" + std::string(i < 9 ? "0" : "") + std::to_string(i + 1);
        seed({"m" + std::to_string(i), cases[i].role, cases[i].content, std::int64_t(i + 1), day});
        expected.push_back({day, cases[i].line, "1", now()});
    }
    EXPECT_EQ(store->processIncremental(), passResult(std::int64_t(cases.size()), std::int64_t(cases.size()), false));
    const Rows actual = summaries();
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(actual[i], expected[i]);
        EXPECT_LE(platform::text::graphemeCount(actual[i][1]), 240u);
    }
}

TEST_F(HistoryMemoryTest, LinesJoinTheirOwnDayInRevisionOrder) {
    const std::string dayA = "2024-03-01";
    const std::string dayB = "2024-03-02";
    // Revision order, not time or day order, decides the order of the lines.
    seed({"m1", "user", "一", 1, dayB, 300});
    seed({"m2", "assistant", "二", 2, dayA, 200});
    seed({"m3", "user", "三", 3, dayB, 100});
    // Saved before the clock moves: dayB gets no line in the second pass, so it must keep this
    // updated_at.
    const std::string firstPass = now();
    EXPECT_EQ(store->processIncremental(), passResult(3, 3, false));

    clock->advance(60);
    seed({"m4", "assistant", "四\n五", 4, dayA, 400});
    EXPECT_EQ(store->processIncremental(), passResult(1, 4, false));
    EXPECT_EQ(summaries(), (Rows{
                               {dayA, "助手：二\n助手：四 五", "2", now()},
                               {dayB, "用户：一\n用户：三", "2", firstPass},
                           }));
}

TEST_F(HistoryMemoryTest, DaySummaryKeepsItsLast4000CodePoints) {
    struct Case {
        const char* name;
        std::string existing;
        std::string content;
        std::string expected;
    };
    // 3 + 3987 + 1 + 9 = 4000 code points, and as many in one more.
    const std::string fits = "用户：" + repeated("汉", 3987);
    // The one character cut is 用, so the result starts with 户：; trimming counts code points and
    // takes no notice of where a line starts.
    const std::string over = "用户：" + repeated("汉", 3988);
    // In the third case the new line is 3 + 237 = 240 code points and its line feed 1, so 3759
    // remain for the old text. That had 3991, so its prefix and 229 of the 3988 汉 are dropped.
    const std::vector<Case> cases = {
        {"exactly 4000 stays whole", fits, "abcdef", fits + "\n用户：abcdef"},
        {"4001 loses its first character, mid-line", over, "abcdef", "户：" + repeated("汉", 3988) + "\n用户：abcdef"},
        {"a long line pushes out several", over, std::string(237, 'z'),
         repeated("汉", 4000 - 1 - 240) + "\n用户：" + std::string(237, 'z')},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string day = "2024-02-0" + std::to_string(i + 1);
        // Puts a summary in place with version 1, so the pass has to extend an existing row and
        // must give version 2.
        Access::query(*store, "INSERT INTO daily_summaries VALUES(?,?,1,0)", {day, cases[i].existing});
        seed({"m" + std::to_string(i), "user", cases[i].content, std::int64_t(i + 1), day});
        EXPECT_EQ(store->processIncremental(), passResult(1, std::int64_t(i + 1), false));
        EXPECT_EQ(rows("SELECT summary,length(summary),version FROM daily_summaries WHERE local_day=?", {day}),
                  (Rows{{cases[i].expected, "4000", "2"}}));
    }
}

// ---------------------------------------------------------------------------------------
// Facts

struct ExpectedFact {
    std::string category;
    std::string key;
    std::string value;
};

TEST_F(HistoryMemoryTest, UserStatementsBecomeFacts) {
    struct Case {
        const char* name;
        std::string content;
        std::vector<ExpectedFact> facts;
    };
    // A value ends after 80 code points at the latest. 78 猫 and 我住 make 80, so what is left is
    // 在北京, where no statement begins; with 80 猫 the rest is 我住在北京 and gives a second fact.
    const std::string cats78 = repeated("猫", 78);
    const std::string cats80 = repeated("猫", 80);
    // A value runs from the key phrase to a full-width stop, a line feed or the limit, and blanks,
    // tabs and ideographic spaces are then trimmed from its ends. It needs at least one character
    // before trimming: 我喜欢。 gives no fact, while two blanks after 我住在 give a fact with an empty
    // value.
    const std::vector<Case> cases = {
        {"later statement of a key replaces the earlier", "我喜欢猫。我喜欢狗。", {{"preference", "喜欢", "狗"}}},
        {"dislike is a preference", "我不喜欢香菜", {{"preference", "不喜欢", "香菜"}}},
        {"blanks around the value go", "我住在 上海 ", {{"profile", "住在", "上海"}}},
        {"ASCII punctuation does not end the value", "我喜欢蓝莓,也喜欢草莓", {{"preference", "喜欢", "蓝莓,也喜欢草莓"}}},
        {"every key and every full-width stop",
         "我爱好跑步！我名字是小明？我生日是五月\n我住在北京",
         {{"preference", "爱好", "跑步"}, {"profile", "名字是", "小明"}, {"profile", "生日是", "五月"}, {"profile", "住在", "北京"}}},
        {"tab and ideographic space are trimmed, a line feed ends the value",
         "我名字是\t小明\u3000\n其余", {{"profile", "名字是", "小明"}}},
        {"a carriage return is no blank", "我住在上海\r\n", {{"profile", "住在", "上海\r"}}},
        {"a value of blanks is stored empty", "我住在  ，", {{"profile", "住在", ""}}},
        {"the 80th code point ends the value and the search resumes after it",
         "我喜欢" + cats78 + "我住在北京", {{"preference", "喜欢", cats78 + "我住"}}},
        {"a statement right after 80 code points is found", "我喜欢" + cats80 + "我住在北京",
         {{"preference", "喜欢", cats80}, {"profile", "住在", "北京"}}},
        {"nothing after the phrase", "我喜欢。我住在", {}},
        {"no first person", "他喜欢猫", {}},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        // Facts are cleared but messages and cursor stay, so each pass sees just the message of
        // its own case, at revision i + 1.
        Access::execute(*store, "DELETE FROM memory_facts");
        const std::string id = "f" + std::to_string(i);
        seed({id, "user", cases[i].content, std::int64_t(i + 1)});
        EXPECT_EQ(store->processIncremental(), passResult(1, std::int64_t(i + 1), false));
        Rows expected;
        for (const ExpectedFact& fact : cases[i].facts) {
            expected.push_back({factId(fact.category, fact.key), fact.category, fact.key, fact.value, "0.82", id, now(), "real"});
        }
        EXPECT_EQ(facts(), expected);
    }
}

TEST_F(HistoryMemoryTest, FactIdDependsOnCategoryAndKeyOnly) {
    seed({"m1", "user", "我喜欢猫", 1});
    seed({"m2", "user", "我住在上海", 2});
    store->processIncremental();
    clock->advance(30);
    seed({"m3", "user", "我喜欢狗", 3});
    store->processIncremental();
    // The literal ids pin the hash rule without going through factId. m3 replaces the value,
    // source and time of the fact from m1 under the same id; 上海 keeps the time of the first pass,
    // kStart cut to whole seconds.
    EXPECT_EQ(rows("SELECT fact_id,fact_value,source_message_id,updated_at FROM memory_facts ORDER BY fact_key"),
              (Rows{
                  {"856b8305a233c95374fd69ef390b67d6", "上海", "m2", std::to_string(std::int64_t(kStart))},
                  {"6da4e8ccbd4e1f431b7d7c69d5e91719", "狗", "m3", now()},
              }));
}

TEST_F(HistoryMemoryTest, AssistantMessagesGiveNoFacts) {
    seed({"m1", "assistant", "我喜欢猫。我住在上海", 1});
    EXPECT_EQ(store->processIncremental(), passResult(1, 1, false));
    EXPECT_TRUE(facts().empty());
    EXPECT_EQ(rows("SELECT summary FROM daily_summaries"), (Rows{{"助手：我喜欢猫。我住在上海"}}));
}

TEST_F(HistoryMemoryTest, FactsComeFromTheWholeContentNotTheCutLine) {
    // The line feed and the length limit shape the summary line only.
    const std::string content = std::string(250, 'x') + "\n我住在杭州";
    // The summary line is cut after 237 letters, so the statement behind letter 250 is lost there
    // but is still found as a fact.
    seed({"m1", "user", content, 1});
    store->processIncremental();
    EXPECT_EQ(rows("SELECT fact_key,fact_value FROM memory_facts"), (Rows{{"住在", "杭州"}}));
    EXPECT_EQ(rows("SELECT summary FROM daily_summaries"), (Rows{{"用户：" + std::string(237, 'x')}}));
}

// ---------------------------------------------------------------------------------------
// A failing write fails the whole pass

TEST_F(HistoryMemoryTest, AFailingWriteRollsTheWholePassBack) {
    struct Case {
        const char* name;
        std::string trigger;
    };
    // Each trigger fires only after earlier writes of the same pass have succeeded.
    const std::vector<Case> cases = {
        {"summary insert", "BEFORE INSERT ON daily_summaries WHEN NEW.local_day='2024-03-02'"},
        {"summary update", "BEFORE UPDATE ON daily_summaries WHEN NEW.version=3"},
        {"fact insert", "BEFORE INSERT ON memory_facts WHEN NEW.source_message_id='m4'"},
        {"cursor write", "BEFORE INSERT ON sync_state WHEN NEW.state_key='memory_cursor'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Access::execute(*store, "DELETE FROM messages; DELETE FROM daily_summaries; DELETE FROM memory_facts;");
        Access::setState(*store, "memory_cursor", 0);
        Access::setState(*store, "local_revision", 0);
        seed({"m1", "user", "我喜欢猫", 1});
        ASSERT_EQ(store->processIncremental(), passResult(1, 1, false));
        // Within the second pass m2 raises day 03-01 to version 2, m3 inserts day 03-02, and m4
        // brings 03-01 to version 3 and replaces the fact for 喜欢. Each trigger picks one of these
        // later writes or that of the cursor.
        seed({"m2", "user", "我住在上海", 2});
        seed({"m3", "assistant", "好的", 3, "2024-03-02"});
        seed({"m4", "user", "我喜欢狗", 4});
        // Moves the clock so that a row rewritten by the failing pass would differ in updated_at
        // even if its text were the same.
        clock->advance(10);

        const Rows summariesBefore = summaries();
        const Rows factsBefore = facts();
        const Rows stateBefore = rows("SELECT * FROM sync_state ORDER BY state_key");
        // RAISE(ABORT) undoes the failing statement and leaves an open transaction open, so the
        // earlier writes disappear only if the pass itself rolls back.
        Access::execute(*store, "CREATE TEMP TRIGGER inject " + c.trigger + " BEGIN SELECT RAISE(ABORT,'injected'); END;");
        EXPECT_EQ(storeError([&] { store->processIncremental(); }), NativeHistoryStoreError::sqlite("injected"));
        EXPECT_EQ(cursor(), 1);
        EXPECT_EQ(summaries(), summariesBefore);
        EXPECT_EQ(facts(), factsBefore);
        EXPECT_EQ(rows("SELECT * FROM sync_state ORDER BY state_key"), stateBefore);

        // Nothing was left open: the same messages are folded in once the fault is gone.
        Access::execute(*store, "DROP TRIGGER inject");
        // Takes up all three messages again, because the cursor is still 1. The trigger is dropped
        // before this, which also lets the next case create one with the same name.
        EXPECT_EQ(store->processIncremental(), passResult(3, 4, false));
        EXPECT_EQ(rows("SELECT local_day,summary,version FROM daily_summaries ORDER BY local_day"),
                  (Rows{{"2024-03-01", "用户：我喜欢猫\n用户：我住在上海\n用户：我喜欢狗", "3"}, {"2024-03-02", "助手：好的", "1"}}));
        EXPECT_EQ(rows("SELECT fact_key,fact_value,source_message_id FROM memory_facts ORDER BY fact_key"),
                  (Rows{{"住在", "上海", "m2"}, {"喜欢", "狗", "m4"}}));
    }
}

// ---------------------------------------------------------------------------------------
// The context packet

TEST_F(HistoryMemoryTest, PacketOfAnEmptyHistory) {
    for (const std::string& requestId : {std::string("req-42"), std::string()}) {
        SCOPED_TRACE(requestId);
        const Value packet = store->contextPacket("今天天气怎么样？", requestId);
        // Sections without content are empty arrays and not left out. The question appears nowhere
        // in the packet, and account_id is empty although the store belongs to user-1.
        const Value expected = {
            {"account_id", ""},
            {"device_id", "device-1"},
            {"request_id", requestId},
            {"recent_turns", Value::array()},
            {"relevant_summaries", Value::array()},
            {"memory_facts", Value::array()},
            {"active_tasks", Value::array()},
            {"cursor", {{"last_message_id", ""}, {"local_revision", 0}}},
            {"retention", {{"server_ttl_seconds", 900}, {"allow_prompt_logging", false}}},
        };
        EXPECT_EQ(packet, expected);
    }
}

TEST_F(HistoryMemoryTest, PacketNeverNamesTheAccount) {
    for (const std::string account : {"user-1", "另一个账户", "13800000000"}) {
        SCOPED_TRACE(account);
        NativeHistoryStore other(account, "device-2");
        // The account also goes in as question and request id, which shows the difference:
        // account_id is left blank, while request_id repeats what the caller gave.
        const Value packet = other.contextPacket(account, account);
        EXPECT_EQ(packet.at("account_id"), "");
        EXPECT_EQ(packet.at("device_id"), "device-2");
        EXPECT_EQ(packet.at("request_id"), account);
    }
}

TEST_F(HistoryMemoryTest, PacketBringsMemoryUpToDateAndListsTheNewestTurnsOldestFirst) {
    // 45 turns: created_at rises in pairs, revisions run the other way, ten days.
    for (int i = 0; i < 45; ++i) {
        // Padding to two digits makes text order match number order, which the tie between equal
        // times depends on.
        const std::string index = (i < 10 ? "0" : "") + std::to_string(i);
        // Revision 45 - i runs against the time: m00 has 45 and m44 has 1. Neighbours share a
        // time, as m04 and m05 both get 1000 + 2, and the day is i % 10 + 1, so m09 falls on
        // 2024-03-10.
        seed({"m" + index, i % 2 == 0 ? "user" : "assistant", "第" + std::to_string(i) + "条", 45 - i,
              "2024-03-" + std::string(i % 10 < 9 ? "0" : "") + std::to_string(i % 10 + 1), 1000 + i / 2,
              i % 3 == 0 ? "server" : ""});
    }
    const Value packet = store->contextPacket("问题", "r-1");
    EXPECT_EQ(cursor(), 45);

    // The 40 newest by (created_at, id): m04 ties with m05 and loses on the id.
    const Value& recent = packet.at("recent_turns");
    ASSERT_EQ(recent.size(), 40u);
    for (int i = 5; i < 45; ++i) {
        const std::string index = (i < 10 ? "0" : "") + std::to_string(i);
        const Value expected = {{"message_id", "m" + index},
                                {"role", i % 2 == 0 ? "user" : "assistant"},
                                {"content", "第" + std::to_string(i) + "条"},
                                {"created_at", 1000 + i / 2},
                                {"source", i % 3 == 0 ? "server" : ""}};
        EXPECT_EQ(recent[std::size_t(i - 5)], expected);
    }
    EXPECT_TRUE(recent[0].at("created_at").is_number_integer());
    // The two fields follow different orders: the id is that of the newest turn by time, the
    // revision is the highest one, which belongs to m00.
    EXPECT_EQ(packet.at("cursor"), (Value{{"last_message_id", "m44"}, {"local_revision", 45}}));

    // Eight newest days, newest first; the lines of a day in revision order.
    const Value& days = packet.at("relevant_summaries");
    ASSERT_EQ(days.size(), 8u);
    // Day 10 holds turns 9, 19, 29 and 39. Turn 39 has revision 6 and turn 9 has 36, so 39 is
    // written first.
    EXPECT_EQ(days[0], (Value{{"local_day", "2024-03-10"},
                              {"summary", "助手：第39条\n助手：第29条\n助手：第19条\n助手：第9条"},
                              {"version", 4}}));
    EXPECT_EQ(days[7].at("local_day"), "2024-03-03");
    EXPECT_EQ(days[7].at("version"), 5);
}

TEST_F(HistoryMemoryTest, PacketListsNewestFactsAndOnlyOpenTasks) {
    // updated_at runs from 100 to 151 and the packet takes the 50 newest, id51 down to id2. In
    // descending text order id9 would come before id51, so this order comes from the time.
    for (int k = 0; k < 52; ++k) {
        Access::execute(*store, "INSERT INTO memory_facts VALUES('id" + std::to_string(k) + "','preference','k" +
                                    std::to_string(k) + "','v',0.5,'m1'," + std::to_string(100 + k) + ")");
    }
    struct Task {
        std::string id;
        std::string status;
        int updatedAt;
    };
    // The three closed tasks have the newest times, so they would head the list if the filter let
    // them through. The status is matched exactly: COMPLETED in capitals and an empty status count
    // as open. Twelve tasks are open and ten are listed, so o1 at 301 and o0 at 300 drop out.
    const std::vector<Task> tasks = {
        {"done", "completed", 990},   {"stopped", "cancelled", 991}, {"broken", "failed", 992},
        {"loud", "COMPLETED", 500},   {"blank", "", 400},            {"o1", "running", 301},
        {"o2", "queued", 302},        {"o3", "running", 303},        {"o4", "running", 304},
        {"o5", "running", 305},       {"o6", "running", 306},        {"o7", "running", 307},
        {"o8", "running", 308},       {"o9", "running", 309},        {"o0", "running", 300},
    };
    for (const Task& task : tasks) {
        Access::query(*store, "INSERT INTO task_snapshots VALUES(?,7,?,'research',?,CAST(? AS INTEGER))",
                      {task.id, task.status, "标题 " + task.id, std::to_string(task.updatedAt)});
    }

    const Value packet = store->contextPacket("", "r");
    const Value& facts = packet.at("memory_facts");
    ASSERT_EQ(facts.size(), 50u);
    EXPECT_EQ(facts[0], (Value{{"fact_id", "id51"},
                               {"category", "preference"},
                               {"fact_key", "k51"},
                               {"fact_value", "v"},
                               {"confidence", 0.5},
                               {"source_message_id", "m1"}}));
    EXPECT_TRUE(facts[0].at("confidence").is_number_float());
    EXPECT_EQ(facts[49].at("fact_id"), "id2");

    std::vector<std::string> listed;
    for (const Value& task : packet.at("active_tasks")) listed.push_back(task.at("task_id").get<std::string>());
    EXPECT_EQ(listed, (std::vector<std::string>{"loud", "blank", "o9", "o8", "o7", "o6", "o5", "o4", "o3", "o2"}));
    EXPECT_EQ(packet.at("active_tasks")[1],
              (Value{{"task_id", "blank"}, {"revision", 7}, {"status", ""}, {"task_type", "research"}, {"title", "标题 blank"}}));
}

TEST_F(HistoryMemoryTest, PacketReadFailureKeepsTheCommittedPass) {
    seed({"m1", "user", "我喜欢猫", 1});
    Access::execute(*store, "DROP TABLE task_snapshots");
    // The packet first runs the pass, which commits, and then fails on its read of the missing
    // table.
    const NativeHistoryStoreError error = storeError([&] { store->contextPacket("问题", "r-1"); });
    EXPECT_EQ(error.kind(), Kind::sqlite);
    EXPECT_NE(error.message().find("task_snapshots"), std::string::npos) << error.message();
    // The later failure does not undo the pass, so m1 is not folded in a second time when a packet
    // is next asked for.
    EXPECT_EQ(cursor(), 1);
    EXPECT_EQ(rows("SELECT fact_value FROM memory_facts"), (Rows{{"猫"}}));
}

}  // namespace
}  // namespace vorli
