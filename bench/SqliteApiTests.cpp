// The benchmark's two engines in one process that also holds WebKitGTK, and with it Debian's
// libsqlite3.so.0, as the app's process does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <stdexcept>
#include <string>

#include "SqliteApi.h"

namespace vorli::bench {
namespace {

namespace fs = std::filesystem;

// Declared ahead of any connection to a file inside it, it is destroyed after that connection and
// removes the folder last.
class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (fs::temp_directory_path() / "vorli-sqlite-api-XXXXXX").string();
        // mkdtemp() writes the unique name over the six X's in place, so it needs a writable
        // buffer, and path_ is taken only afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary folder");
        path_ = pattern;
    }
    ~TemporaryFolder() {
        // The error_code overload reports failure without throwing; an exception leaving a
        // destructor would end the process.
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Whether Debian's libsqlite3.so.0 is already loaded into the process's own namespace.
bool processHoldsLibsqlite() {
    // RTLD_NOLOAD gives a handle only if the library is already loaded, so asking cannot bring
    // about what is asked. A handle still counts as a reference, hence the dlclose().
    void* library = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_NOLOAD);
    if (library == nullptr) return false;
    ::dlclose(library);
    return true;
}

TEST(SqliteApiTest, TheProcessAlreadyHoldsDebiansLibsqliteBesideTheAppsSqlcipher) {
    // What makes the baseline's loading matter: without it the other tests prove nothing.
    EXPECT_TRUE(processHoldsLibsqlite());
    Connection cipher(SqliteApi::cipher(), ":memory:");
    // Only the major version is pinned: "4.5.6" gives "4.", and an empty answer fails.
    EXPECT_EQ(cipher.scalar("PRAGMA cipher_version").substr(0, 2), "4.");
}

struct EngineCase {
    const char* name;
    // A function pointer, so the engine is first asked for in the test's body, not while the
    // parameters are built.
    const SqliteApi& (*api)();
    bool hasCipher;
};

// GoogleTest finds this by argument-dependent lookup, so it stays in EngineCase's namespace.
void PrintTo(const EngineCase& engine, std::ostream* out) { *out << engine.name; }

class SqliteApiEngineTest : public testing::TestWithParam<EngineCase> {};

TEST_P(SqliteApiEngineTest, EachEngineRunsStatementsOnItsOwnCode) {
    const SqliteApi& api = GetParam().api();
    EXPECT_EQ(api.name, std::string(GetParam().name));
    TemporaryFolder folder;
    const std::string path = (folder.path() / "engine.db").string();
    {
        Connection connection(api, path);
        connection.execute("CREATE TABLE turns(id INTEGER PRIMARY KEY, content TEXT NOT NULL);"
                           "CREATE VIRTUAL TABLE turns_fts USING fts5(content, tokenize='unicode61');");
        Statement insert(connection, "INSERT INTO turns(content) VALUES (?1)");
        for (const char* content : {"去机场", "明天的火车票", "上海的酒店"}) {
            insert.bind(1, std::string(content));
            insert.done();
            // SQLite refuses new bindings on a statement that has been stepped and not reset.
            insert.reset();
        }
        connection.execute("INSERT INTO turns_fts(content) SELECT content FROM turns");
        EXPECT_EQ(connection.scalar("SELECT COUNT(*) FROM turns"), "3");
        // unicode61 keeps an unbroken run of Chinese characters as one token, so only the whole
        // text matches; '火车票' alone would find nothing.
        EXPECT_EQ(connection.scalar("SELECT content FROM turns_fts WHERE turns_fts MATCH '明天的火车票'"), "明天的火车票");
        EXPECT_EQ(connection.scalar("PRAGMA cipher_version") != "", GetParam().hasCipher);
        EXPECT_THROW(connection.execute("SELECT * FROM no_such_table"), std::runtime_error);
    }
    // Written and read again by the same engine, with nothing left open.
    Connection again(api, path);
    // The inner ORDER BY feeds group_concat the rows in insertion order.
    EXPECT_EQ(again.scalar("SELECT group_concat(content, '|') FROM (SELECT content FROM turns ORDER BY id)"),
              "去机场|明天的火车票|上海的酒店");
}

INSTANTIATE_TEST_SUITE_P(Engines, SqliteApiEngineTest,
                         testing::Values(EngineCase{"SQLCipher", &SqliteApi::cipher, true},
                                         EngineCase{"plain SQLite", &SqliteApi::plain, false}),
                         [](const testing::TestParamInfo<EngineCase>& info) {
                             // GoogleTest allows no spaces in these names, so EngineCase's own
                             // name cannot serve.
                             return std::string(info.param.hasCipher ? "SQLCipher" : "PlainSQLite");
                         });

}  // namespace
}  // namespace vorli::bench
