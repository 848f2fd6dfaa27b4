/*
 * Pins the migration manifest of a history store to exact bytes. Rows are written straight into
 * the messages table, the store builds its manifest, and the SHA-256 in it is compared with
 * digests of JSON texts written out by hand, so an error in key order, row order or escaping shows
 * up as a different digest. The other tests cover the values for an empty history, which columns
 * count towards the digest, and the errors from a closed store or a missing table. The fixture
 * opens a new store for each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Data.h"
#include "Support/HistoryTestAccess.h"
#include "Support/HistoryTestEnvironment.h"

namespace vorli {
namespace {

using Access = NativeHistoryStoreTestAccess;
using Value = NativeHistoryStore::Value;

// Holds just the columns that reach the digest. The initialisers below fill it by position, while
// the JSON lists the same six fields sorted by name, from content to source_message_id.
struct Message {
    std::string id;
    std::string role;
    std::string content;
    std::int64_t createdAt;
    std::string source;
    std::string sourceMessageId;
};

// Makes an SQL string literal by doubling single quotes, so it's becomes 'it''s'. Double quotes,
// backslashes and line feeds pass through unchanged, as SQLite gives them no special meaning
// inside such a literal.
std::string quoted(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

std::string sha256Hex(const std::string& text) { return platform::hexString(platform::crypto::sha256(text)); }

// Known answers: the texts are written by hand and their digests computed apart from this
// code (Python's hashlib over the UTF-8 bytes).
const std::string kFixtureText =
    R"([{"content":"帮我叫车去机场","created_at":1700000000,"id":"m1","role":"user","source":"chat","source_message_id":"srv-1"},)"
    R"({"content":"谢谢","created_at":1700000100,"id":"m2","role":"user","source":"","source_message_id":""},)"
    R"({"content":"好的，已为您叫车","created_at":1700000100,"id":"m3","role":"assistant","source":"chat","source_message_id":"srv-3"}])";
const std::string kFixtureDigest = "10478f30716493f727850553b6a2634888a139223e38efca3f5a0ff7b2c98ea7";

// In a raw string a backslash and the character after it stay two characters, which is how the
// escapes must appear in the JSON text.
const std::string kEscapedText =
    R"([{"content":"航班 CA1234/T3 \"准点\"\n到了C:\\行程","created_at":1700000000,"id":"m1","role":"user","source":"web/portal","source_message_id":""}])";
const std::string kEscapedDigest = "db80cd2f8be85b526d1b48b04364fc8f3988cd130d354cc48b4e27fe188c5eea";

// Byte order at time 5: B is 0x42, a is 0x61, b is 0x62 and é starts with 0xC3. a10 comes before
// a9 because '1' is less than '9'. A would sort first by id, but its time 6 puts it last.
const std::string kOrderText =
    R"([{"content":"x","created_at":5,"id":"B","role":"user","source":"","source_message_id":""},)"
    R"({"content":"x","created_at":5,"id":"a10","role":"user","source":"","source_message_id":""},)"
    R"({"content":"x","created_at":5,"id":"a9","role":"user","source":"","source_message_id":""},)"
    R"({"content":"x","created_at":5,"id":"b","role":"user","source":"","source_message_id":""},)"
    R"({"content":"x","created_at":5,"id":"é","role":"user","source":"","source_message_id":""},)"
    R"({"content":"x","created_at":6,"id":"A","role":"user","source":"","source_message_id":""}])";
const std::string kOrderDigest = "fa5e50645c14e3eae50135ec3d03a590bd58d059c2d9ceed3d8443a1c57beb6c";

const std::string kEmptyDigest = "4f53cda18c2baa0c0354bb5f9a3ecbe5ed12ab4d8e11ba873c2f11161202b945";

class HistoryManifestTest : public HistoryTest {
protected:
    // Rows go in directly, with local bookkeeping columns the manifest must ignore.
    void seed(const std::vector<Message>& messages) {
        for (const auto& m : messages) {
            // The counter runs on across calls, so each seeded row has its own revision, starting
            // at 1.
            ++revision_;
            Access::execute(store(),
                            "INSERT INTO messages(id,role,content,created_at,source,source_message_id,local_day,"
                            "revision,origin) VALUES(" +
                                quoted(m.id) + "," + quoted(m.role) + "," + quoted(m.content) + "," +
                                std::to_string(m.createdAt) + "," + quoted(m.source) + "," +
                                quoted(m.sourceMessageId) + ",'2023-11-15'," + std::to_string(revision_) +
                                ",'dual-write')");
        }
    }
    void seedFixture() {
        // Inserted out of order, so the order of the text comes from the query alone.
        seed({
            {"m3", "assistant", "好的，已为您叫车", 1700000100, "chat", "srv-3"},
            {"m1", "user", "帮我叫车去机场", 1700000000, "chat", "srv-1"},
            {"m2", "user", "谢谢", 1700000100, "", ""},
        });
    }
    std::string digest() { return store().migrationManifest()["local_manifest_sha256"].get<std::string>(); }

    void SetUp() override {
        HistoryTest::SetUp();
        // The store is built once the base environment is set up, which is why it is held in an
        // optional, and it is destroyed before that environment is taken down.
        store_.emplace("user-1", "device-1");
    }
    void TearDown() override {
        store_.reset();
        HistoryTest::TearDown();
    }
    NativeHistoryStore& store() { return *store_; }

private:
    std::optional<NativeHistoryStore> store_;
    std::int64_t revision_ = 0;
};

// Checks the constants without a store, so that a wrong constant is told apart from a wrong
// manifest.
TEST(HistoryManifestKnownAnswers, HandWrittenTextsMatchTheirDigests) {
    EXPECT_EQ(sha256Hex(kFixtureText), kFixtureDigest);
    EXPECT_EQ(sha256Hex(kEscapedText), kEscapedDigest);
    EXPECT_EQ(sha256Hex(kOrderText), kOrderDigest);
    EXPECT_EQ(sha256Hex("[]"), kEmptyDigest);
}

TEST_F(HistoryManifestTest, SmallHistoryGivesTheCanonicalTextDigestAndItsBounds) {
    seedFixture();
    const Value expected = {
        {"format", "vorli-migration-66-v1"},
        {"message_count", 3},
        {"first_message_id", "m1"},
        {"last_message_id", "m3"},
        {"first_created_at", 1700000000},
        {"last_created_at", 1700000100},
        {"local_manifest_sha256", kFixtureDigest},
        {"canonicalization", "json-sort-keys-utf8:id-role-content-created_at-source-source_message_id"},
        {"authority_switch_allowed", false},
    };
    // Compares whole objects, so an additional or missing key fails too.
    EXPECT_EQ(store().migrationManifest(), expected);
}

// With no rows the ids are empty strings and the times are 0 instead of null, and the digest is
// that of the two characters [].
TEST_F(HistoryManifestTest, EmptyHistoryIsTheEmptyArray) {
    const Value manifest = store().migrationManifest();
    EXPECT_EQ(manifest["message_count"], 0);
    EXPECT_EQ(manifest["first_message_id"], "");
    EXPECT_EQ(manifest["last_message_id"], "");
    EXPECT_EQ(manifest["first_created_at"], 0);
    EXPECT_EQ(manifest["last_created_at"], 0);
    EXPECT_EQ(manifest["local_manifest_sha256"], kEmptyDigest);
    EXPECT_EQ(manifest["authority_switch_allowed"], false);
    EXPECT_EQ(manifest["format"], "vorli-migration-66-v1");
}

TEST_F(HistoryManifestTest, SameTimeIsOrderedByIdBytewiseAfterTime) {
    seed({
        {"b", "user", "x", 5, "", ""},
        {"A", "user", "x", 6, "", ""},
        {"é", "user", "x", 5, "", ""},
        {"a9", "user", "x", 5, "", ""},
        {"B", "user", "x", 5, "", ""},
        {"a10", "user", "x", 5, "", ""},
    });
    const Value manifest = store().migrationManifest();
    EXPECT_EQ(manifest["message_count"], 6);
    EXPECT_EQ(manifest["first_message_id"], "B");
    EXPECT_EQ(manifest["last_message_id"], "A");
    EXPECT_EQ(manifest["first_created_at"], 5);
    EXPECT_EQ(manifest["last_created_at"], 6);
    EXPECT_EQ(manifest["local_manifest_sha256"], kOrderDigest);
}

TEST_F(HistoryManifestTest, SlashStaysQuoteLineFeedAndBackslashAreEscapedChineseStaysUtf8) {
    // Here the C++ escapes give real quotes, a line feed and a single backslash; in the digested
    // text each becomes a two-character escape, while the slash stays one character.
    seed({{"m1", "user", "航班 CA1234/T3 \"准点\"\n到了C:\\行程", 1700000000, "web/portal", ""}});
    EXPECT_EQ(digest(), kEscapedDigest);
}

TEST_F(HistoryManifestTest, DigestFollowsTheSixFieldsAndIgnoresLocalBookkeeping) {
    seedFixture();
    const std::string baseline = digest();
    ASSERT_EQ(baseline, kFixtureDigest);

    struct Case {
        const char* change;
        bool changesDigest;
    };
    // Six cases change one manifest field each and must alter the digest; the last three touch
    // origin, local_day and revision and must not. The content case adds just a trailing blank,
    // which shows that the text is hashed untrimmed.
    const Case cases[] = {
        {"UPDATE messages SET id='m2b' WHERE id='m2'", true},
        {"UPDATE messages SET role='assistant' WHERE id='m1'", true},
        {"UPDATE messages SET content='帮我叫车去机场 ' WHERE id='m1'", true},
        {"UPDATE messages SET created_at=1700000001 WHERE id='m1'", true},
        {"UPDATE messages SET source='voice' WHERE id='m3'", true},
        {"UPDATE messages SET source_message_id='srv-9' WHERE id='m3'", true},
        {"UPDATE messages SET origin='server-66'", false},
        {"UPDATE messages SET local_day='2001-01-01'", false},
        {"UPDATE messages SET revision=revision+100", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        // Each change is undone before the next, so every case is measured against the fixture.
        Access::execute(store(), std::string("SAVEPOINT change; ") + c.change);
        // The manifest is read while the savepoint is open, so it sees the uncommitted change.
        const Value manifest = store().migrationManifest();
        // ROLLBACK TO undoes the change but leaves the savepoint in place; RELEASE then removes
        // it, so the next round can start its own.
        Access::execute(store(), "ROLLBACK TO change; RELEASE change");
        if (c.changesDigest) {
            EXPECT_NE(manifest["local_manifest_sha256"], baseline);
        } else {
            EXPECT_EQ(manifest["local_manifest_sha256"], baseline);
        }
        EXPECT_EQ(manifest["message_count"], 3);
        EXPECT_EQ(manifest["authority_switch_allowed"], false);
    }
    EXPECT_EQ(digest(), baseline);
}

TEST_F(HistoryManifestTest, ClosedStoreFailsWithoutReopening) {
    seedFixture();
    store().close();
    try {
        store().migrationManifest();
        // Reached only if nothing was thrown; the failure is recorded without leaving the test.
        ADD_FAILURE() << "manifest of a closed store";
    } catch (const NativeHistoryStoreError& error) {
        EXPECT_EQ(error, NativeHistoryStoreError::sqlite("closed"));
    }
    EXPECT_FALSE(Access::isOpen(store()));
}

TEST_F(HistoryManifestTest, UnpreparableReadFailsWithTheEngineMessage) {
    // Without the table the statement cannot be prepared, and SQLite's own message must come
    // through unchanged in the error.
    Access::execute(store(), "DROP TABLE messages");
    try {
        store().migrationManifest();
        ADD_FAILURE() << "manifest without a messages table";
    } catch (const NativeHistoryStoreError& error) {
        EXPECT_EQ(error, NativeHistoryStoreError::sqlite("no such table: messages"));
    }
}

}  // namespace
}  // namespace vorli
