#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "SqliteApi.h"

namespace vorli::bench {

// The baseline of the history benchmark: the statements NativeHistoryStore runs for each
// operation, in the same order, with the same texts, the same binds, the same checks and
// the same work around them (validation, turn rows, summary lines, fact extraction,
// canonical writing and digest), on a connection of any engine. Each statement is
// prepared, run and finalized per call, as the store does. Only the engine differs.
class BaselineHistory {
public:
    using Value = nlohmann::json;

    // Opens (creating) the file as the store opens its database: same flags, busy timeout,
    // connection pragmas and schema script.
    BaselineHistory(const SqliteApi& api, const std::string& path, std::string deviceId);

    Value append(const Value& turn, const std::string& origin = "dual-write");
    Value search(const std::string& query, std::int64_t limit = 40);
    Value processIncremental();
    Value contextPacket(const std::string& question, const std::string& requestId);
    Value migrationManifest();

    const Connection& connection() const noexcept { return connection_; }

    // The store's schema script, word for word.
    static const char* schema();

    // The memory's derivation rules, shared with the bulk loader so that preloaded
    // summaries and facts look like those the store builds.
    struct Fact {
        std::string id;
        std::string category;
        std::string key;
        std::string value;
    };
    static std::string summaryLine(const std::string& role, const std::string& content);
    static std::vector<Fact> facts(const std::string& content);

private:
    std::int64_t state(const std::string& key);
    void setState(const std::string& key, std::int64_t value);
    void extractFacts(const std::string& messageId, const std::string& content);
    template <class Body>
    void inWriteTransaction(Body&& body);

    Connection connection_;
    std::string deviceId_;
    std::recursive_mutex lock_;
};

}  // namespace vorli::bench
