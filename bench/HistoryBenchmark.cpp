// The encrypted history against the same statements on plain SQLite, in one process.
//
// For each history size, one account's NativeHistoryStore (SQLCipher, a real file under a
// temporary Application Support root, keys in an in-memory keychain) and baseline files
// with the same schema and rows, driven by BaselineHistory: one on Debian's plain SQLite,
// one on the app's SQLCipher build without a key. Every operation is measured on each,
// and a table of the figures side by side closes the run.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "BaselineHistory.h"
#include "History/NativeHistoryKeyStore.h"
#include "History/NativeHistoryStore.h"
#include "HistoryCorpus.h"
#include "Platform/Files/Files.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Platform/Time/Clock.h"
#include "SqliteApi.h"

namespace vorli::bench {
namespace {

namespace fs = std::filesystem;
using Value = NativeHistoryStore::Value;

// Given to the store and the baselines alike, because the context packet contains it and the
// packets are compared.
constexpr const char* kDeviceId = "bench-device";
// Must equal the LIMIT in the incremental query of BaselineHistory: the checks below demand that a
// pass processes exactly this many turns.
constexpr std::int64_t kBatch = 500;
// Keep these ascending, since the closing table takes the last dataset as the largest. Each size
// must be at least two batches, or the cursor set in checkSameAnswers would be negative.
constexpr std::int64_t kSizes[] = {10000, 100000};

// The store on SQLCipher; the required baseline, the same statements on Debian's plain
// SQLite; and the same statements on the app's own SQLCipher build without a key, which
// tells the cipher's cost apart from differences between the two engine builds.
enum class Engine { encrypted, plain, unkeyed };
// Sizes the arrays in Dataset, so it has to grow with the enum.
constexpr int kEngines = 3;
constexpr Engine kAllEngines[] = {Engine::encrypted, Engine::plain, Engine::unkeyed};
// The enum values start at 0 and serve directly as array subscripts.
constexpr int index(Engine engine) { return static_cast<int>(engine); }
// The names go into file names and benchmark names, and printTable looks its figures up by the
// latter.
const char* engineName(Engine engine) {
    switch (engine) {
        case Engine::encrypted: return "encrypted";
        case Engine::plain: return "plain";
        case Engine::unkeyed: return "unkeyed";
    }
    return "";
}

std::string megabytes(const std::string& path) {
    char text[32];
    // Counts in millions of bytes and covers the database file alone, not its log: 12345678 bytes
    // print as 12.3 MB.
    std::snprintf(text, sizeof text, "%.1f MB", double(fs::file_size(path)) / 1e6);
    return text;
}

// A fresh Application Support root for the run, removed with everything in it at the end.
class TemporaryRoot {
public:
    TemporaryRoot() {
        std::string pattern = (fs::temp_directory_path() / "vorli-bench-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs a writable buffer and pattern
        // holds the real path afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        path_ = pattern;
        // The store finds its database below this root, so a TemporaryRoot must exist before the
        // first store is created.
        platform::files::installApplicationSupportRoot(path_);
    }
    ~TemporaryRoot() {
        // The root is withdrawn before its folder goes. The error_code overload keeps remove_all
        // from throwing in a destructor, so a failed removal passes silently.
        platform::files::installApplicationSupportRoot(std::nullopt);
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    TemporaryRoot(const TemporaryRoot&) = delete;
    TemporaryRoot& operator=(const TemporaryRoot&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// The last `count` code points of UTF-8 text, as substr(..., -count) keeps them.
std::string lastCodePoints(const std::string& text, std::size_t count) {
    std::size_t seen = 0;
    std::size_t at = text.size();
    while (at > 0) {
        std::size_t start = at - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        // Tested before the step is taken, so at still points to the start of the last character
        // kept.
        if (seen == count) break;
        ++seen;
        at = start;
    }
    return text.substr(at);
}

// The history day of an instant. Singapore keeps UTC+8 all year, so the day changes only
// every 86400 s and the formatter runs once per day instead of once per turn.
class DayCache {
public:
    const std::string& day(std::int64_t seconds) {
        // Adding eight hours makes the division change at midnight in Singapore. 1700000000
        // becomes 1700028800, which falls into bucket 19676; that bucket began at 1699977600, or
        // 16:00 UTC.
        const std::int64_t bucket = (seconds + 8 * 3600) / 86400;
        auto found = days_.find(bucket);
        if (found == days_.end()) found = days_.emplace(bucket, platform::time::localDay(seconds, "Asia/Singapore")).first;
        // The reference stays valid while the cache lives, since later insertions into a std::map
        // do not move its entries.
        return found->second;
    }

private:
    std::map<std::int64_t, std::string> days_;
};

// What a long-used history holds besides its turns, derived from the turns by the same
// rules the store applies, so that the context packet reads rows of realistic size.
struct DerivedMemory {
    struct Summary {
        std::string text;
        std::int64_t version = 0;
        std::int64_t updatedAt = 0;
    };
    struct StoredFact {
        BaselineHistory::Fact fact;
        std::string sourceMessageId;
        std::int64_t updatedAt = 0;
    };
    // Keyed by day, as the daily_summaries table is.
    std::map<std::string, Summary> summaries;
    // Keyed by fact id, so a later fact with the same key replaces the earlier one, as INSERT OR
    // REPLACE does in the database.
    std::map<std::string, StoredFact> facts;
};

struct Corpus {
    std::vector<Turn> turns;
    // days[i] is the day of turns[i]; bulkLoad relies on the two having equal length and order.
    std::vector<std::string> days;
    DerivedMemory memory;
};

// Builds the turns once and derives the memory from them in the same pass, so that each engine can
// be loaded from identical data. Size must not be 0, since callers read the last turn.
Corpus makeCorpus(std::int64_t size) {
    Corpus corpus;
    HistoryCorpus generator;
    DayCache dayCache;
    corpus.turns.reserve(static_cast<std::size_t>(size));
    corpus.days.reserve(static_cast<std::size_t>(size));
    for (std::int64_t i = 0; i < size; ++i) {
        Turn turn = generator.next();
        const std::string& day = dayCache.day(turn.createdAt);
        auto& summary = corpus.memory.summaries[day];
        if (!summary.text.empty()) summary.text += '\n';
        // Cutting early gives the same result as cutting once at the end: a tail of 4000 code
        // points takes at most 16000 bytes, far less than the 64 KiB that trigger a cut, and text
        // appended later can only push old characters out.
        summary.text += BaselineHistory::summaryLine(turn.role, turn.content);
        // Keeping the tail as it grows keeps this linear; the store keeps the same tail.
        if (summary.text.size() > 64 * 1024) summary.text = lastCodePoints(summary.text, 4000);
        // The first turn of a day gives version 1 and each further one adds 1, matching the upsert
        // in BaselineHistory.
        ++summary.version;
        // Uses the turn's time instead of the clock, so the loaded rows do not depend on when the
        // benchmark runs.
        summary.updatedAt = turn.createdAt;
        if (turn.role == "user") {
            for (auto& fact : BaselineHistory::facts(turn.content)) {
                // Copied before the move below, which may leave fact.id empty.
                const std::string id = fact.id;
                corpus.memory.facts[id] = DerivedMemory::StoredFact{std::move(fact), turn.id, turn.createdAt};
            }
        }
        // The day and the fact sources are taken from the turn before it is moved into the corpus
        // on the next line.
        corpus.days.push_back(day);
        corpus.turns.push_back(std::move(turn));
    }
    // Days that stayed under 64 KiB have not been cut yet, and cut ones may have grown again, so
    // this brings them to the final length.
    for (auto& [day, summary] : corpus.memory.summaries) summary.text = lastCodePoints(summary.text, 4000);
    return corpus;
}

// Writes the rows append and the incremental memory would have written, in one
// transaction: messages with revisions 1..n, their full-text rows, the counters, the day
// summaries and facts (memory processed up to n) and a few task snapshots.
void bulkLoad(const Connection& connection, const Corpus& corpus) {
    // One transaction for the whole load: with synchronous=FULL, a commit for each row would wait
    // for the disk each time.
    connection.execute("BEGIN");
    {
        Statement message(connection,
                          "INSERT INTO messages(id,role,content,created_at,source,source_message_id,local_day,revision,"
                          "origin) VALUES(?,?,?,?,?,?,?,?,?)");
        // The full-text table has no link to messages, so it needs its own insert for every turn;
        // without it the joined search would miss the row.
        Statement fullText(connection, "INSERT INTO messages_fts(message_id,content) VALUES(?,?)");
        // The statements are prepared once and reset after each row, so that the next step starts
        // a new insert.
        for (std::size_t i = 0; i < corpus.turns.size(); ++i) {
            const Turn& turn = corpus.turns[i];
            message.bind(1, turn.id);
            message.bind(2, turn.role);
            message.bind(3, turn.content);
            message.bind(4, turn.createdAt);
            message.bind(5, turn.source);
            message.bind(6, turn.sourceMessageId);
            message.bind(7, corpus.days[i]);
            // Revisions start at 1 because a cursor of 0 means that nothing is processed and the
            // queries ask for revisions above it.
            message.bind(8, static_cast<std::int64_t>(i + 1));
            // The same origin that BaselineHistory::append uses by default.
            message.bind(9, std::string("dual-write"));
            message.done();
            message.reset();
            fullText.bind(1, turn.id);
            fullText.bind(2, turn.content);
            fullText.done();
            fullText.reset();
        }
        Statement summary(connection, "INSERT INTO daily_summaries(local_day,summary,version,updated_at) VALUES(?,?,?,?)");
        for (const auto& [day, row] : corpus.memory.summaries) {
            summary.bind(1, day);
            summary.bind(2, row.text);
            summary.bind(3, row.version);
            summary.bind(4, row.updatedAt);
            summary.done();
            summary.reset();
        }
        // A plain INSERT is enough here, since the map has already reduced the facts to one per
        // id.
        Statement fact(connection, "INSERT INTO memory_facts VALUES(?,?,?,?,?,?,?)");
        for (const auto& [id, row] : corpus.memory.facts) {
            fact.bind(1, row.fact.id);
            fact.bind(2, row.fact.category);
            fact.bind(3, row.fact.key);
            fact.bind(4, row.fact.value);
            // The same fixed confidence that extractFacts writes, so loaded and derived facts look
            // alike in the context packet.
            fact.bind(5, 0.82);
            fact.bind(6, row.sourceMessageId);
            fact.bind(7, row.updatedAt);
            fact.done();
            fact.reset();
        }
        const char* const statuses[] = {"open", "in_progress", "waiting_user", "completed", "cancelled", "failed"};
        const char* const types[] = {"ride", "flight", "hotel", "food"};
        const char* const titles[] = {"叫车去浦东机场", "预订 CA1831 经济舱", "杭州全季酒店两晚", "点一份兰州拉面外卖"};
        Statement task(connection, "INSERT INTO task_snapshots VALUES(?,?,?,?,?,?)");
        // The 30 tasks run through six statuses, five of each. Three statuses count as active,
        // which makes 15 tasks, more than the ten a context packet takes, so its limit has an
        // effect.
        for (std::int64_t i = 0; i < 30; ++i) {
            task.bind(1, "task-" + std::to_string(i));
            task.bind(2, i + 1);
            task.bind(3, std::string(statuses[i % 6]));
            task.bind(4, std::string(types[i % 4]));
            task.bind(5, std::string(titles[i % 4]));
            // Each task is an hour older than the one before it, which gives the query's order by
            // updated_at no ties.
            task.bind(6, corpus.turns.back().createdAt - 3600 * i);
            task.done();
            task.reset();
        }
    }
    const std::string size = std::to_string(corpus.turns.size());
    // With n turns both counters become n: the next append gets revision n + 1 and the next
    // incremental pass finds nothing to do.
    connection.execute("UPDATE sync_state SET state_value='" + size + "' WHERE state_key IN ('local_revision','memory_cursor')");
    connection.execute("COMMIT");
    // Both files start with every page in the database file and an empty log.
    connection.execute("PRAGMA wal_checkpoint(TRUNCATE)");
}

// Has to run before the first statement on a connection to an encrypted file, since SQLCipher
// needs the key to read the first page. A result of kOk does not prove the key right; a wrong one
// shows when the file is first read.
void keyConnection(const Connection& connection, const std::string& accountId) {
    const platform::Data key = NativeHistoryKeyStore().databaseKey(accountId);
    if (connection.api().key(connection.get(), key.data(), static_cast<int>(key.size())) != SqliteApi::kOk) {
        throw std::runtime_error("cannot key the encrypted file");
    }
}

// One history size: the encrypted store and the baselines holding the same rows, each
// with a second connection of its own engine, used between timed iterations to move the
// memory cursor (the same on every side, so each sees a changed file afterwards).
struct Dataset {
    std::int64_t size = 0;
    std::string accountId;
    // The time of the newest loaded turn, from which nextTurn counts forward.
    std::int64_t lastCreatedAt = 0;
    std::unique_ptr<NativeHistoryStore> store;
    // The slot of the encrypted engine stays null, because the store takes its place; on() makes
    // that choice.
    std::unique_ptr<BaselineHistory> baselines[kEngines];
    std::unique_ptr<Connection> sides[kEngines];
    // Turns appended so far on each engine. The library calls an operation several times with
    // different iteration counts, so the count lives here and ids do not repeat between calls.
    std::int64_t appended[kEngines] = {};
    // Position of each engine in the sequence of batches that nextWindow hands out.
    std::int64_t window[kEngines] = {};

    // Runs the same call on the store or on a baseline; both have the same operations.
    template <class Call>
    Value on(Engine engine, Call&& call) {
        // The store and the baseline share no base class, so call is a generic lambda compiled
        // once for each type.
        if (engine == Engine::encrypted) return call(*store);
        return call(*baselines[index(engine)]);
    }
    const Connection& side(Engine engine) const { return *sides[index(engine)]; }
    // Goes through the second connection, so the measured one learns of the change from the file,
    // as it would with another process writing.
    void setCursor(Engine engine, std::int64_t cursor) const {
        side(engine).execute("UPDATE sync_state SET state_value='" + std::to_string(cursor) +
                             "' WHERE state_key='memory_cursor'");
    }
    // Copies local_revision instead of using size, because appended turns have revisions beyond
    // the loaded ones.
    void setCursorToNewest(Engine engine) const {
        side(engine).execute("UPDATE sync_state SET state_value=(SELECT state_value FROM sync_state WHERE "
                             "state_key='local_revision') WHERE state_key='memory_cursor'");
    }
    // The next turn to append: newer than everything stored, the same sequence on every side.
    Value nextTurn(Engine engine) {
        // A generator with a seed of its own, shared by the engines and sizes. Turns are made on
        // demand and kept, so turn n has the same content on each engine however many iterations
        // that engine runs.
        static HistoryCorpus generator(0xa99e'4dULL);
        static std::vector<Turn> turns;
        const std::int64_t n = appended[index(engine)]++;
        while (static_cast<std::int64_t>(turns.size()) <= n) turns.push_back(generator.next());
        const Turn& turn = turns[static_cast<std::size_t>(n)];
        // The id and time depend on n alone: the first appended turn is 10 s after the last loaded
        // one, the second 20 s.
        return Value{{"id", "bench-append-" + std::to_string(n)},
                     {"role", turn.role},
                     {"content", turn.content},
                     {"created_at", lastCreatedAt + 10 * (n + 1)},
                     {"source", turn.source},
                     {"source_message_id", turn.sourceMessageId}};
    }
    // A cursor from which the next pass finds a full batch that no recent pass folded in.
    std::int64_t nextWindow(Engine engine) {
        std::int64_t& k = window[index(engine)];
        // The modulus keeps the cursor below size - 500, so at least 500 turns follow it. With
        // 10000 turns the cursors are 0, 500 and so on up to 9000, and the twentieth call starts
        // again at 0.
        const std::int64_t cursor = (k * kBatch) % (size - kBatch);
        ++k;
        return cursor;
    }
};

// Makes one corpus and writes it into three files: the encrypted one through a separate keyed
// connection, the two baselines through their own. The encrypted file comes first because the
// store has to create its key and schema before rows can go in.
std::unique_ptr<Dataset> loadDataset(std::int64_t size, const fs::path& root) {
    auto data = std::make_unique<Dataset>();
    data->size = size;
    data->accountId = "bench-account-" + std::to_string(size);
    const auto started = std::chrono::steady_clock::now();
    const Corpus corpus = makeCorpus(size);
    data->lastCreatedAt = corpus.turns.back().createdAt;

    // The store creates the key, the file and the schema; the rows go in while it is closed.
    { NativeHistoryStore creating(data->accountId, kDeviceId); }
    const std::string encryptedPath = NativeHistoryStore::databasePath(NativeHistoryKeyStore(), data->accountId).string();
    {
        Connection loader(SqliteApi::cipher(), encryptedPath);
        keyConnection(loader, data->accountId);
        loader.execute("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;");
        bulkLoad(loader, corpus);
    }
    // Opened only after the loader has closed, so the measured store starts on the finished file.
    data->store = std::make_unique<NativeHistoryStore>(data->accountId, kDeviceId);
    data->sides[index(Engine::encrypted)] = std::make_unique<Connection>(SqliteApi::cipher(), encryptedPath);
    keyConnection(*data->sides[index(Engine::encrypted)], data->accountId);

    std::string sizes = "encrypted " + megabytes(encryptedPath);
    for (Engine engine : {Engine::plain, Engine::unkeyed}) {
        // The unkeyed baseline uses the SQLCipher functions but is not given a key, so its file is
        // ordinary SQLite.
        const SqliteApi& api = engine == Engine::plain ? SqliteApi::plain() : SqliteApi::cipher();
        const std::string path = (root / (std::string(engineName(engine)) + "-" + std::to_string(size) + ".db")).string();
        // The constructor creates the file and the schema that bulkLoad writes into.
        data->baselines[index(engine)] = std::make_unique<BaselineHistory>(api, path, kDeviceId);
        bulkLoad(data->baselines[index(engine)]->connection(), corpus);
        data->sides[index(engine)] = std::make_unique<Connection>(api, path);
        sizes += std::string(", ") + engineName(engine) + " " + megabytes(path);
    }
    // The side connections are opened directly, without the setup BaselineHistory does, so they
    // need their own wait for a lock held by the measured connection.
    for (const auto& side : data->sides) side->execute("PRAGMA busy_timeout=5000");

    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::fprintf(stderr, "loaded %lld turns into each file in %.1f s total (%s)\n", static_cast<long long>(size),
                 seconds, sizes.c_str());
    // How many pages each operation has to touch, against a page cache of 2000 KiB.
    const Connection& plain = data->side(Engine::plain);
    std::fprintf(stderr, "  4096-byte pages: messages %s, messages_time_idx %s, full-text tables %s, whole file %s\n",
                 plain.scalar("SELECT COUNT(*) FROM dbstat WHERE name='messages'").c_str(),
                 plain.scalar("SELECT COUNT(*) FROM dbstat WHERE name='messages_time_idx'").c_str(),
                 plain.scalar("SELECT COUNT(*) FROM dbstat WHERE name LIKE 'messages_fts%'").c_str(),
                 plain.scalar("PRAGMA page_count").c_str());
    return data;
}

// Before anything is timed: every side answers every operation with the same result, so
// the baselines really run the same statements over the same rows.
void checkSameAnswers(Dataset& data) {
    // Takes the store's answer as the reference and throws at the first baseline that differs. The
    // message carries a JSON patch from the expected to the actual answer, cut to 2000 bytes
    // because a manifest or packet can differ in many places.
    const auto same = [&](const char* what, auto call) {
        const Value expected = data.on(Engine::encrypted, call);
        for (Engine engine : {Engine::plain, Engine::unkeyed}) {
            const Value answer = data.on(engine, call);
            if (answer == expected) continue;
            std::string patch = Value::diff(expected, answer).dump();
            if (patch.size() > 2000) patch.resize(2000);
            throw std::runtime_error(std::string(engineName(engine)) + " baseline differs from the store in " + what +
                                     ": " + patch);
        }
        return expected;
    };
    // Equal answers could still both be empty, and then the timing would cover a search without
    // results; an empty one therefore stops the run.
    if (same("full-text search", [](auto& h) { return h.search(HistoryCorpus::kFullTextQuery); }).empty()) {
        throw std::runtime_error("the full-text query finds nothing");
    }
    if (same("fallback search", [](auto& h) { return h.search(HistoryCorpus::kFallbackQuery); }).empty()) {
        throw std::runtime_error("the fallback query finds nothing");
    }
    same("migration manifest", [](auto& h) { return h.migrationManifest(); });
    same("context packet", [](auto& h) { return h.contextPacket("去机场", "r-1"); });
    // Leaves two batches unprocessed, so the pass has a full one to fold and has_more is true.
    // With 10000 turns the cursor is 9000 and the pass covers 9001 to 9500.
    for (Engine engine : kAllEngines) data.setCursor(engine, data.size - 2 * kBatch);
    const Value pass = same("incremental pass", [](auto& h) { return h.processIncremental(); });
    if (pass.value("processed", 0) != kBatch) throw std::runtime_error("the incremental pass folded no full batch");
    // Skips the remaining batch, so that the timed operations begin with nothing left to process.
    for (Engine engine : kAllEngines) data.setCursorToNewest(engine);
}

// Expects a query with a single numeric result; stoll throws if the text is not a number.
std::int64_t rowsMatching(const Connection& connection, const std::string& sql) {
    return std::stoll(connection.scalar(sql));
}

// Operations as they are timed.
using Operation = void (*)(benchmark::State&, Dataset&, Engine);

void appendTurn(benchmark::State& state, Dataset& data, Engine engine) {
    for (auto _ : state) {
        const Value turn = data.nextTurn(engine);
        Value result = data.on(engine, [&](auto& h) { return h.append(turn); });
        // A duplicate id would do less work and look fast. Marking the run as failed keeps it out
        // of the table, since the reporter drops runs with errors.
        if (!result.value("inserted", false)) state.SkipWithError("append did not insert");
        // Keeps the compiler from dropping a result that nothing reads.
        benchmark::DoNotOptimize(result);
    }
}

void searchFullText(benchmark::State& state, Dataset& data, Engine engine) {
    for (auto _ : state) {
        Value rows = data.on(engine, [](auto& h) { return h.search(HistoryCorpus::kFullTextQuery); });
        benchmark::DoNotOptimize(rows);
    }
}

// Measures both parts of the fallback: the full-text query has to come back empty before search
// tries LIKE, whose pattern starts with a wildcard and so cannot be narrowed by an index.
void searchFallback(benchmark::State& state, Dataset& data, Engine engine) {
    for (auto _ : state) {
        Value rows = data.on(engine, [](auto& h) { return h.search(HistoryCorpus::kFallbackQuery); });
        benchmark::DoNotOptimize(rows);
    }
}

void processBatch(benchmark::State& state, Dataset& data, Engine engine) {
    for (auto _ : state) {
        // Moving the cursor is a write with a commit of its own and must not count. Without the
        // move, the second iteration would find no turns left to process.
        state.PauseTiming();
        data.setCursor(engine, data.nextWindow(engine));
        state.ResumeTiming();
        Value result = data.on(engine, [](auto& h) { return h.processIncremental(); });
        // A shorter pass would be cheaper than the others and distort the median, so it counts as
        // an error.
        if (result.value("processed", 0) != kBatch) state.SkipWithError("the pass did not fold a full batch");
        benchmark::DoNotOptimize(result);
    }
    // The timed loop is over; later operations start from a fully processed memory.
    data.setCursorToNewest(engine);
}

void buildContext(benchmark::State& state, Dataset& data, Engine engine) {
    // Memory up to date, as it is before most answers: the pass inside finds nothing new.
    data.setCursorToNewest(engine);
    for (auto _ : state) {
        Value packet = data.on(engine, [](auto& h) { return h.contextPacket("明天去机场的车", "req-1"); });
        benchmark::DoNotOptimize(packet);
    }
}

// The cost grows with the history, since each call reads, serializes and hashes all messages.
void buildManifest(benchmark::State& state, Dataset& data, Engine engine) {
    for (auto _ : state) {
        Value manifest = data.on(engine, [](auto& h) { return h.migrationManifest(); });
        benchmark::DoNotOptimize(manifest);
    }
}

struct OperationInfo {
    const char* name;
    Operation run;
};
// The order here is the order of registration and of the table rows. printTable looks for the name
// "search_fulltext", so renaming it there or here needs both.
const OperationInfo kOperations[] = {
    {"append", appendTurn},
    {"search_fulltext", searchFullText},
    {"search_like_fallback", searchFallback},
    {"process_incremental_500", processBatch},
    {"context_packet", buildContext},
    {"migration_manifest", buildManifest},
};

// Keeps every measured time (per iteration, in milliseconds) for the closing table.
class CollectingReporter : public benchmark::ConsoleReporter {
public:
    // Without a terminal on standard output the colours are left out and the aligned columns stay.
    CollectingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            // Aggregates such as the mean are computed from the same iterations and would count
            // them twice; failed runs carry no usable time.
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            // The multipliers are units per second, 1e3 for milliseconds and 1e9 for nanoseconds,
            // so 2000000 ns gives 2000000 * 1e3 / 1e9 = 2 ms.
            const double ms = run.GetAdjustedRealTime() * benchmark::GetTimeUnitMultiplier(benchmark::kMillisecond) /
                              benchmark::GetTimeUnitMultiplier(run.time_unit);
            // function_name is the name as registered, without the real_time suffix that
            // UseRealTime adds to the full one, so it matches what name() builds.
            times_[run.run_name.function_name].push_back(ms);
        }
    }
    // Gives nullopt for a benchmark that did not run, for instance because a filter left it out.
    // With an even number of values it takes the upper of the middle two: 1, 2, 3, 4 gives 3.
    std::optional<double> median(const std::string& name) const {
        const auto found = times_.find(name);
        if (found == times_.end() || found->second.empty()) return std::nullopt;
        std::vector<double> values = found->second;
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    }

private:
    std::map<std::string, std::vector<double>> times_;
};

// Used both to register a benchmark and to find its figures again, so the two cannot drift apart.
// An example is append/10000/plain.
std::string name(const char* operation, std::int64_t size, Engine engine) {
    return std::string(operation) + "/" + std::to_string(size) + "/" + engineName(engine);
}

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        // The text after the colon and one space is the model. Systems without such a line report
        // unknown.
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    }
    return "unknown";
}

void printTable(const CollectingReporter& reporter, const std::vector<std::unique_ptr<Dataset>>& datasets) {
    std::printf("\nEncrypted history against the same statements on plain SQLite (median real time per call, ms)\n");
    std::printf("%-24s %7s %12s %12s %7s %7s | %12s %7s\n", "operation", "turns", "encrypted", "plain", "ratio",
                "<=1.3x", "unkeyed", "ratio");
    bool allWithin = true;
    bool anyMissing = false;
    std::optional<double> fullTextAtLargest;
    for (const auto& data : datasets) {
        for (const auto& operation : kOperations) {
            const auto encrypted = reporter.median(name(operation.name, data->size, Engine::encrypted));
            const auto plain = reporter.median(name(operation.name, data->size, Engine::plain));
            const auto unkeyed = reporter.median(name(operation.name, data->size, Engine::unkeyed));
            // A ratio needs both figures, so the row is left out if either is missing. The unkeyed
            // figure is optional and prints as a dash.
            if (!encrypted || !plain) {
                anyMissing = true;
                continue;
            }
            // 2.4 ms against 2.0 ms gives 1.20x and a yes; the limit of 1.3 itself still passes.
            const double ratio = *encrypted / *plain;
            allWithin = allWithin && ratio <= 1.3;
            std::printf("%-24s %7lld %12.3f %12.3f %6.2fx %7s", operation.name, static_cast<long long>(data->size),
                        *encrypted, *plain, ratio, ratio <= 1.3 ? "yes" : "NO");
            if (unkeyed) {
                std::printf(" | %12.3f %6.2fx\n", *unkeyed, *encrypted / *unkeyed);
            } else {
                std::printf(" | %12s %7s\n", "-", "-");
            }
            // Relies on the datasets being in ascending size, so that the last one is the largest.
            if (std::string(operation.name) == "search_fulltext" && data->size == datasets.back()->size) {
                fullTextAtLargest = *encrypted;
            }
        }
    }
    std::printf("\nplain: the same statements on Debian's libsqlite3 (the baseline); unkeyed: the same statements on\n"
                "the app's SQLCipher build with no key, so encrypted/unkeyed is the cipher's own cost.\n");
    std::printf("\nTargets (reported, not asserted):\n");
    std::printf("  every encrypted figure within 1.3x of plain: %s%s\n", allWithin ? "met" : "NOT met",
                anyMissing ? " (for the operations that ran)" : "");
    if (fullTextAtLargest) {
        std::printf("  full-text search at %lld turns < 10 ms: %s (%.3f ms)\n",
                    static_cast<long long>(datasets.back()->size), *fullTextAtLargest < 10.0 ? "met" : "NOT met",
                    *fullTextAtLargest);
    }
}

// Loads and checks every dataset before the first benchmark is registered, then runs them and
// prints the table. The order of the declarations matters for cleanup: datasets comes after root,
// so on an exception the databases close before their folder is removed.
int run(int argc, char** argv) {
    // Removes the library's own flags from argv; what remains is unknown and ends the run before
    // any file is made.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    TemporaryRoot root;
    // Installed before the first store exists, because creating a store makes its key and the keys
    // should stay in memory.
    platform::keychain::install(std::make_shared<platform::keychain::MemoryKeychain>());

    {
        // The schema needs FTS5, so this asks the library in use and stops early, instead of
        // failing later in the middle of the schema script.
        Connection probe(SqliteApi::plain(), ":memory:");
        if (probe.scalar("SELECT sqlite_compileoption_used('ENABLE_FTS5')") != "1") {
            std::fprintf(stderr, "Debian's libsqlite3 has no FTS5: no baseline for the history's schema\n");
            return 1;
        }
        std::fprintf(stderr, "plain: libsqlite3.so.0 %s, FTS5 present\n", SqliteApi::plain().libversion());
        Connection cipher(SqliteApi::cipher(), ":memory:");
        std::fprintf(stderr, "encrypted: SQLite %s, SQLCipher %s\n", SqliteApi::cipher().libversion(),
                     cipher.scalar("PRAGMA cipher_version").c_str());
    }
    std::fprintf(stderr, "machine: %s, %u hardware threads; files under %s\n", cpuModel().c_str(),
                 std::thread::hardware_concurrency(), root.path().c_str());

    std::vector<std::unique_ptr<Dataset>> datasets;
    for (std::int64_t size : kSizes) {
        datasets.push_back(loadDataset(size, root.path()));
        checkSameAnswers(*datasets.back());
        // These counts show how many rows each query has to deal with, which the limit of 40 in
        // the results would hide.
        const Dataset& data = *datasets.back();
        std::fprintf(stderr, "  %lld turns: full-text query '%s' matches %lld rows, fallback '%s' occurs in %lld rows\n",
                     static_cast<long long>(size), HistoryCorpus::kFullTextQuery,
                     static_cast<long long>(rowsMatching(data.side(Engine::plain),
                                                         std::string("SELECT COUNT(*) FROM messages_fts WHERE messages_fts MATCH '") +
                                                             HistoryCorpus::kFullTextQuery + "'")),
                     HistoryCorpus::kFallbackQuery,
                     static_cast<long long>(rowsMatching(data.side(Engine::plain),
                                                         std::string("SELECT COUNT(*) FROM messages WHERE content LIKE '%") +
                                                             HistoryCorpus::kFallbackQuery + "%'")));
    }
    std::fprintf(stderr, "baseline check: the store and both baselines give identical results for every operation\n");

    for (const auto& data : datasets) {
        for (const auto& operation : kOperations) {
            // The engine is the innermost loop, so the three variants of an operation are
            // registered next to each other.
            for (Engine engine : kAllEngines) {
                // The lambda keeps this raw pointer until the benchmarks run. It stays valid
                // because datasets owns the object on the heap and is cleared only after the table
                // is printed.
                Dataset* dataset = data.get();
                const Operation op = operation.run;
                // Real time is measured because a commit waits for the disk, and CPU time would
                // not show that wait.
                benchmark::RegisterBenchmark(name(operation.name, data->size, engine).c_str(),
                                             [dataset, op, engine](benchmark::State& state) { op(state, *dataset, engine); })
                    ->UseRealTime()
                    ->Unit(benchmark::kMillisecond);
            }
        }
    }

    CollectingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTable(reporter, datasets);
    // Closes the stores and connections while the keychain is still installed and before root
    // deletes their files.
    datasets.clear();
    platform::keychain::install(nullptr);
    benchmark::Shutdown();
    return 0;
}

}  // namespace
}  // namespace vorli::bench

// Turns an exception from loading or checking into a message and exit code 1. By then the stack is
// unwound, so the temporary folder has been cleaned up by its destructor.
int main(int argc, char** argv) {
    try {
        return vorli::bench::run(argc, argv);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "history_bench: %s\n", error.what());
        return 1;
    }
}
