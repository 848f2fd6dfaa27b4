/*
 * Calls NativeHistoryController by method name with JSON arguments and checks the answer, the
 * error raised or the rows left in the database. The fixture sets the time and the app's info
 * dictionary before it builds a controller for one user and device, and reads tables back through
 * a separate store. The first test is one long sequence in which later calls depend on what
 * earlier ones stored. The closing test compares the page script's method names with the list used
 * here.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "History/Base64URL.h"
#include "History/NativeDeviceSigner.h"
#include "History/NativeHistoryBridgeScript.h"
#include "History/NativeHistoryController.h"
#include "History/NativeHistoryCryptoError.h"
#include "History/NativeHistoryKeyStore.h"
#include "History/NativeHistoryStore.h"
#include "History/NativeHistoryStoreError.h"
#include "Platform/Bundle/Bundle.h"
#include "Platform/Crypto/Crypto.h"
#include "Platform/Data/Data.h"
#include "Platform/Json/Json.h"
#include "Platform/Text/Text.h"
#include "Platform/Time/Clock.h"
#include "Support/HistoryTestAccess.h"
#include "Support/HistoryTestEnvironment.h"
#include "Support/NestedJson.h"

namespace vorli {
namespace {

using Value = NativeHistoryController::Value;
using Access = NativeHistoryStoreTestAccess;
using Kind = NativeHistoryStoreError::Kind;
using test::nestedArrays;
using test::nestedArraysText;

// The fraction tells cutting from rounding: a request signed at this time must carry 1700000000,
// while rounding would give 1700000001.
constexpr double kNow = 1'700'000'000.75;

// The dispatch table's names, in its order.
const std::vector<std::string> kMethods = {
    "nativeHistoryStatus",      "historyAppendTurn",        "historySearch",
    "historyProcessIncremental", "historyBuildContext",     "historyImportServerPage",
    "historyMigrationManifest", "historyUpsertTaskSnapshot", "historyDelete",
    "historyMetadataSyncPayload", "historyApplyTombstones", "nativeDeviceRegistration",
    "signNativeRequest",        "exportEncryptedBackup",    "restoreEncryptedBackup",
};

// A turn travels as JSON text inside the argument list, not as a JSON object, hence the dump().
// The default time, like kNow, falls at 22:13:20 UTC on 14 November 2023, so it belongs to the day
// 2023-11-15 that a later case deletes only in a zone at least 1 h 46 min 40 s ahead of UTC.
std::string turnText(const std::string& id, const std::string& content, std::int64_t createdAt = 1'700'000'000) {
    return Value{{"id", id}, {"role", "user"}, {"content", content}, {"created_at", createdAt}}.dump();
}

class HistoryBridgeTest : public HistoryTest {
protected:
    // The base fixture goes first and the controller last, so that it is built with the manual
    // clock and the empty info dictionary already in place.
    void SetUp() override {
        HistoryTest::SetUp();
        clock = std::make_shared<platform::time::ManualClock>(kNow);
        platform::time::install(clock);
        platform::bundle::installInfoDictionary(Value::object());
        controller.emplace("user-1", "device-1");
    }
    void TearDown() override {
        controller.reset();
        platform::bundle::installInfoDictionary(std::nullopt);
        platform::time::install(nullptr);
        HistoryTest::TearDown();
    }

    Value call(const std::string& method, Value arguments = Value::array()) {
        return controller->call(method, arguments);
    }
    void appendTurns(int count, const std::string& content) {
        for (int i = 0; i < count; ++i) {
            ASSERT_TRUE(call("historyAppendTurn", {turnText("m-" + std::to_string(i), content)})["inserted"]);
        }
    }
    // A connection of its own, so the checks do not go through the code under test.
    Access::Rows query(const std::string& sql) {
        // Opened anew for each query with the controller's user and device, so it reads the same
        // database and sees what has been committed.
        NativeHistoryStore probe("user-1", "device-1");
        return Access::query(probe, sql);
    }
    Kind storeErrorKind(const std::string& method, const Value& arguments) {
        try {
            controller->call(method, arguments);
        } catch (const NativeHistoryStoreError& error) {
            return error.kind();
        }
        // Reached only when the call succeeded. The failure is recorded without leaving the
        // function, so a value must still be returned; Kind::sqlite also differs from the
        // invalidPayload the callers expect.
        ADD_FAILURE() << method << " " << arguments << ": no NativeHistoryStoreError";
        return Kind::sqlite;
    }

    std::shared_ptr<platform::time::ManualClock> clock;
    std::optional<NativeHistoryController> controller;
    NativeHistoryKeyStore keys;
};

// The cases share one database and must keep their order. Turn m-1 is stored first, so search,
// processing and context each find one item; the import then adds s-1, which makes the manifest
// count 2 and the deletion remove 2. Those deletions are the two tombstones in the sync payload,
// read before the one for task-7 is applied.
TEST_F(HistoryBridgeTest, EveryMethodReachesItsOperationWithItsArguments) {
    Value exported;
    struct Case {
        std::string method;
        // A function rather than a value, so that arguments are built at the moment of the call:
        // the restore case needs the path and recovery key that the export case saves in exported,
        // and they do not exist yet when the table is made.
        std::function<Value()> arguments;
        std::function<void(const Value&)> check;
    };
    const std::vector<Case> cases = {
        {"nativeHistoryStatus", [] { return Value::array(); },
         [&](const Value& r) { EXPECT_EQ(r["account_fingerprint"], keys.fingerprint("user-1")); }},
        {"historyAppendTurn", [] { return Value{turnText("m-1", "apples and pears")}; },
         [](const Value& r) { EXPECT_EQ(r["message_id"], "m-1"); EXPECT_EQ(r["inserted"], true); }},
        {"historySearch", [] { return Value{"pears"}; },
         [](const Value& r) { ASSERT_EQ(r.size(), 1u); EXPECT_EQ(r[0]["message_id"], "m-1"); }},
        {"historyProcessIncremental", [] { return Value::array(); },
         [](const Value& r) { EXPECT_EQ(r["processed"], 1); }},
        {"historyBuildContext", [] { return Value{"what fruit?", "request-42"}; },
         [](const Value& r) { EXPECT_EQ(r["request_id"], "request-42"); EXPECT_EQ(r["recent_turns"].size(), 1u); }},
        {"historyImportServerPage",
         [] { return Value{Value{{"items", Value::array({Value::parse(turnText("s-1", "server turn"))})}}.dump()}; },
         [](const Value& r) { EXPECT_EQ(r["received"], 1); EXPECT_EQ(r["inserted"], 1); }},
        {"historyMigrationManifest", [] { return Value::array(); },
         [](const Value& r) { EXPECT_EQ(r["message_count"], 2); }},
        {"historyUpsertTaskSnapshot",
         [] { return Value{R"({"task_id":"task-7","revision":2,"status":"running","task_type":"chat","title":"T"})"}; },
         [](const Value& r) { EXPECT_EQ(r["task_id"], "task-7"); }},
        {"historyDelete", [] { return Value{"2023-11-15"}; },
         [](const Value& r) { EXPECT_EQ(r["local_day"], "2023-11-15"); EXPECT_EQ(r["deleted"], 2); }},
        {"historyMetadataSyncPayload", [] { return Value{""}; },
         [](const Value& r) { EXPECT_EQ(r["tombstones"].size(), 2u); EXPECT_EQ(r["device_id"], "device-1"); }},
        {"historyApplyTombstones",
         [] {
             // The deletion by day left task snapshots alone, so task-7, stored three cases
             // earlier, is still there for this to delete.
             return Value{R"({"tombstones":[{"entity_type":"task","entity_id":"task-7","deleted_at":5,)"
                          R"("origin_device_id":"device-9"}]})"};
         },
         [](const Value& r) { EXPECT_EQ(r["received"], 1); EXPECT_EQ(r["deleted"], 1); }},
        {"nativeDeviceRegistration", [] { return Value::array(); },
         [](const Value& r) { EXPECT_EQ(r["device_id"], "device-1"); EXPECT_EQ(r["app_version"], "0"); }},
        {"signNativeRequest", [] { return Value{"post", "/api/v1/chat", "{}", "request-0001"}; },
         [](const Value& r) {
             EXPECT_EQ(r["X-Request-Id"], "request-0001");
             EXPECT_EQ(r["X-Request-Timestamp"], "1700000000");
             EXPECT_EQ(r["X-Content-SHA256"], platform::hexString(platform::crypto::sha256("{}")));
         }},
        {"exportEncryptedBackup", [] { return Value{""}; },
         [&](const Value& r) {
             EXPECT_EQ(r["recovery_key"].get<std::string>().size(), 43u);
             exported = r;
         }},
        {"restoreEncryptedBackup", [&] { return Value{exported["path"], exported["recovery_key"]}; },
         [&](const Value& r) { EXPECT_EQ(r["restored"], true); EXPECT_EQ(r["backup_path"], exported["path"]); }},
    };

    // Checked before the loop because kMethods is indexed with the position in cases. A method
    // added to the list without a case here fails too.
    ASSERT_EQ(cases.size(), kMethods.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].method);
        ASSERT_EQ(cases[i].method, kMethods[i]);
        cases[i].check(call(cases[i].method, cases[i].arguments()));
    }
}

// The payload is a valid turn each time, so a name matched loosely, by case, spaces or prefix,
// would store a message and show in the final count.
TEST_F(HistoryBridgeTest, OnlyExactNamesAreMethods) {
    const std::string turn = turnText("m-1", "hello");
    for (const std::string name : {"HistoryAppendTurn", "historyappendturn", "HISTORYAPPENDTURN", "historyAppendTurn ",
                                   " historyAppendTurn", "historyAppend", "appendTurn", "", "VorLiIOS.historyAppendTurn"}) {
        EXPECT_EQ(storeErrorKind(name, Value{turn}), Kind::invalidPayload) << "'" << name << "'";
    }
    // The name has 17 characters, and the explicit length of 18 keeps the null character after it.
    // Without the length the string would end at that null and be the valid name.
    EXPECT_EQ(storeErrorKind(std::string("historyAppendTurn\0", 18), Value{turn}), Kind::invalidPayload);
    EXPECT_EQ(query("SELECT COUNT(*) FROM messages"), (Access::Rows{{"0"}}));
}

TEST_F(HistoryBridgeTest, SearchLimitIsTheSecondArgumentAsANumberOrElseForty) {
    appendTurns(45, "common words");
    // Only a number or a boolean counts as a limit: the text "5", null and an array give 40. A
    // fraction is cut towards zero, so 7.9 gives 7, while -7.9 becomes -7 and is raised to 1.
    // 1e300 is beyond any 64-bit integer and also ends at 40. The 45 stored turns make that
    // fallback visible.
    const struct {
        Value arguments;
        std::size_t rows;
    } cases[] = {
        {Value{"common"}, 40},
        {Value{"common", "5"}, 40},
        {Value{"common", nullptr}, 40},
        {Value{"common", Value::array({3})}, 40},
        {Value{"common", 7.9}, 7},
        {Value{"common", -7.9}, 1},
        {Value{"common", 3}, 3},
        {Value{"common", true}, 1},
        {Value{"common", 1e300}, 40},
        {Value{"common", 2, "ignored", "ignored", "ignored"}, 2},
    };
    for (const auto& [arguments, rows] : cases) {
        EXPECT_EQ(call("historySearch", arguments).size(), rows) << arguments;
    }
}

// Two refusals are told apart. A missing argument, text that does not parse, and text that parses
// to a string, number or null raise JsonError. An array is well-formed JSON of the wrong shape and
// raises invalidPayload, even when it holds a valid turn.
TEST_F(HistoryBridgeTest, StructuredArgumentsMustBeTheTextOfAJSONObject) {
    const Value turn = Value::parse(turnText("m-1", "hello"));
    for (const std::string method :
         {"historyAppendTurn", "historyImportServerPage", "historyUpsertTaskSnapshot", "historyApplyTombstones"}) {
        SCOPED_TRACE(method);
        for (const Value& arguments : {Value{turn}, Value::array(), Value{""}, Value{"not json"}, Value{"\"text\""},
                                       Value{"42"}, Value{"null"}, Value{nullptr}, Value{turn.dump() + "x"}}) {
            EXPECT_THROW(controller->call(method, arguments), platform::json::JsonError) << arguments;
        }
        for (const Value& arguments : {Value{"[]"}, Value{"[" + turn.dump() + "]"}}) {
            EXPECT_EQ(storeErrorKind(method, arguments), Kind::invalidPayload) << arguments;
        }
    }
    // One row gathers four table counts and the revision counter. All must still be 0, so a
    // refused call may not leave even a raised revision behind.
    EXPECT_EQ(query("SELECT (SELECT COUNT(*) FROM messages),(SELECT COUNT(*) FROM messages_fts),"
                    "(SELECT COUNT(*) FROM task_snapshots),(SELECT COUNT(*) FROM tombstones),"
                    "(SELECT state_value FROM sync_state WHERE state_key='local_revision')"),
              (Access::Rows{{"0", "0", "0", "0", "0"}}));
}

// What a call ends with, as a label; never printing the arguments, which may be too deep to print.
std::string outcomeOf(NativeHistoryController& controller, const std::string& method, const Value& arguments) {
    try {
        controller.call(method, arguments);
        return "answered";
    } catch (const NativeHistoryStoreError& error) {
        // The message is added for the other kind so that a mismatch shows its cause.
        return error.kind() == Kind::invalidPayload ? "invalidPayload" : "sqlite " + error.message();
    } catch (const platform::json::JsonError&) {
        return "JsonError";
    }
}

// Two limits of 64 levels are tested from both sides. The argument list is measured as a value and
// refused with invalidPayload. Text inside it counts there as a plain string, however deep its
// content, and is refused only when parsed, with JsonError.
TEST_F(HistoryBridgeTest, ArgumentsNestedDeeperThanACallNeedsAreRefusedBeforeAnythingLooksIntoThem) {
    struct Case {
        const char* name;
        std::string method;
        Value arguments;
        const char* outcome;
    };
    // A turn whose "source" the store writes back as JSON text: a writer that recurses per level.
    const auto turnWithSource = [](std::size_t sourceLevels) {
        // The turn object is itself one level, so 63 levels of source make a text of 64. The level
        // count is in the id to show which turn was stored.
        return R"({"id":"deep-)" + std::to_string(sourceLevels) + R"(","role":"user","content":"c","source":)" +
               nestedArraysText(sourceLevels) + "}";
    };
    // Value::array adds the outermost level: nestedArrays(63) makes arguments of 64 levels, the
    // most that is answered, and nestedArrays(64) makes 65.
    Case cases[] = {
        {"arguments 64 levels deep", "nativeHistoryStatus", Value::array({nestedArrays(63)}), "answered"},
        {"arguments 65 levels deep", "nativeHistoryStatus", Value::array({nestedArrays(64)}), "invalidPayload"},
        {"arguments 100,000 levels deep", "historyAppendTurn", Value::array({nestedArrays(99'999)}), "invalidPayload"},
        {"a turn text 64 levels deep", "historyAppendTurn", Value::array({turnWithSource(63)}), "answered"},
        {"a turn text 65 levels deep", "historyAppendTurn", Value::array({turnWithSource(64)}), "JsonError"},
        {"a turn text 100,000 levels deep", "historyAppendTurn", Value::array({turnWithSource(99'999)}), "JsonError"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcomeOf(*controller, c.method, c.arguments), c.outcome);
    }
    // Every JSON text argument, the sync cursor's too.
    const std::string deepText = "{\"a\":" + nestedArraysText(100'000) + "}";
    for (const std::string method :
         {"historyImportServerPage", "historyUpsertTaskSnapshot", "historyApplyTombstones", "historyMetadataSyncPayload"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(outcomeOf(*controller, method, Value::array({deepText})), "JsonError");
    }
    // The cursor has the same limit: its object plus 63 nested arrays is 64 levels.
    EXPECT_EQ(outcomeOf(*controller, "historyMetadataSyncPayload",
                        Value::array({"{\"deleted_at\":1,\"x\":" + nestedArraysText(63) + "}"})),
              "answered");
    // Only the turn within the limit was stored, with its source as written.
    EXPECT_EQ(query("SELECT id, source FROM messages"), (Access::Rows{{"deep-63", nestedArraysText(63)}}));
}

// A text argument travels inside a page's message, so none may be longer than a message may be;
// a longer one is refused before anything reads it, as JSON or otherwise.
TEST_F(HistoryBridgeTest, TextArgumentsLongerThanAMessageMayBeAreRefusedBeforeAnythingReadsThem) {
    const std::size_t limit = NativeHistoryController::maximumMessageLength;
    // Exactly at the limit must still work. A request body suits this because it can be arbitrary
    // text, and its hash in the answer shows that all of it arrived.
    const std::string longest(limit, 'a');
    const Value headers = call("signNativeRequest", Value{"POST", "/api/v1/chat", longest, "request-0003"});
    EXPECT_EQ(headers["X-Content-SHA256"], platform::hexString(platform::crypto::sha256(longest)));

    const std::string tooLong(limit + 1, 'a');
    // The path is exactly one over: "/api/" has 5 characters, and limit - 4 more make limit + 1. A
    // run of the letter a is not JSON either, so for methods that parse their argument,
    // invalidPayload instead of JsonError shows that the length is checked first.
    const struct {
        const char* method;
        Value arguments;
    } cases[] = {
        {"signNativeRequest", Value{"POST", "/api/v1/chat", tooLong, "request-0003"}},
        {"signNativeRequest", Value{"POST", "/api/" + std::string(limit - 4, 'a'), "{}", "request-0003"}},
        {"historySearch", Value{tooLong}},
        {"historyBuildContext", Value{"question", tooLong}},
        {"historyAppendTurn", Value{tooLong}},
        {"historyImportServerPage", Value{tooLong}},
        {"historyMetadataSyncPayload", Value{tooLong}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        EXPECT_EQ(outcomeOf(*controller, c.method, c.arguments), "invalidPayload");
    }
}

TEST_F(HistoryBridgeTest, TextArgumentsOfAnotherTypeOrMissingReadAsEmpty) {
    // The number is not converted to the text "42"; it counts as if it were absent.
    EXPECT_EQ(call("historyBuildContext", Value{"question", 42})["request_id"], "");
    EXPECT_EQ(call("historyBuildContext", Value{"question", Value::object()})["request_id"], "");
    // Arguments that are not an array are no arguments at all.
    EXPECT_EQ(call("historyBuildContext", Value{{"1", "request-1"}})["request_id"], "");
    EXPECT_EQ(call("historyBuildContext", Value("request-1"))["request_id"], "");
    EXPECT_EQ(call("historyImportServerPage", Value{R"({"items":[]})", "extra"})["received"], 0);
}

// An empty day deletes all messages, so a missing or mistyped argument must not be read as empty
// text here, although historyBuildContext does read its request id that way.
TEST_F(HistoryBridgeTest, DeletionNeedsTheDayAsText) {
    appendTurns(2, "keep me");
    // Brackets matter in this list: Value("") is a bare text and so offers no arguments, while
    // Value{""} would be a list holding the empty day, which deletes everything.
    const Value refused[] = {Value::array(), Value{nullptr}, Value{20231115}, Value{true},
                             Value{Value::object()}, Value{Value::array({""})}, Value(""), Value::object()};
    for (const Value& arguments : refused) {
        EXPECT_EQ(storeErrorKind("historyDelete", arguments), Kind::invalidPayload) << arguments;
    }
    EXPECT_EQ(query("SELECT (SELECT COUNT(*) FROM messages),(SELECT COUNT(*) FROM tombstones)"),
              (Access::Rows{{"2", "0"}}));

    // Only the explicit empty text deletes everything.
    const Value all = call("historyDelete", Value{"", "ignored"});
    EXPECT_EQ(all["deleted"], 2);
    EXPECT_EQ(all["local_day"], "");
    EXPECT_EQ(query("SELECT (SELECT COUNT(*) FROM messages),(SELECT COUNT(*) FROM tombstones)"),
              (Access::Rows{{"0", "2"}}));
}

TEST_F(HistoryBridgeTest, SigningTakesFourTextsAndTheClockOfTheCall) {
    // Without the fourth argument the request id is empty, which the signer refuses.
    try {
        call("signNativeRequest", Value{"GET", "/api/v1/me", ""});
        ADD_FAILURE() << "signed without a request id";
    } catch (const NativeHistoryCryptoError& error) {
        EXPECT_EQ(error.kind(), NativeHistoryCryptoError::Kind::invalidKey);
    }

    // The header must read 1800000123; rounding would give 1800000124. The clock is moved after
    // the controller was built, so the time has to be read during the call.
    clock->set(1'800'000'123.999);
    const Value headers = call("signNativeRequest", Value{"get", "/api/v1/me", "body", "request-0002", "extra", 7});
    EXPECT_EQ(headers["X-Request-Timestamp"], "1800000123");
    EXPECT_EQ(headers["X-Request-Id"], "request-0002");
    EXPECT_EQ(headers["X-Device-Id"], "device-1");
    EXPECT_EQ(headers["X-Content-SHA256"], platform::hexString(platform::crypto::sha256("body")));

    // The signature covers the method, path, clock time and request id given.
    const auto publicKey = platform::crypto::P256PublicKey::fromPEM(
        call("nativeDeviceRegistration")["public_key_pem"].get<std::string>());
    // Built again from the plain inputs, so the check fails if the controller signed another path,
    // time, request id or body.
    const std::string canonical = NativeDeviceSigner::canonicalText(
        "get", "/api/v1/me", 1'800'000'123, "request-0002", platform::hexString(platform::crypto::sha256("body")));
    const auto signature = dataFromBase64URL(headers["X-Device-Signature"].get<std::string>());
    ASSERT_TRUE(signature.has_value());
    // The signature is verified with the registered public key, not compared with an expected one,
    // since ECDSA signatures of the same text can differ from one signing to the next.
    EXPECT_TRUE(publicKey.isValidSignature(*signature, platform::dataFromString(canonical)));
}

// The dictionary changes while the controller exists, so the version has to be looked up per call.
// The argument "9.9" is ignored, and a version that is missing or is a number instead of text is
// reported as "0".
TEST_F(HistoryBridgeTest, RegistrationReportsTheInfoDictionaryVersion) {
    EXPECT_EQ(call("nativeDeviceRegistration")["app_version"], "0");
    platform::bundle::installInfoDictionary(Value{{"CFBundleShortVersionString", "2.5.1"}});
    EXPECT_EQ(call("nativeDeviceRegistration", Value{"9.9"})["app_version"], "2.5.1");
    platform::bundle::installInfoDictionary(Value{{"CFBundleShortVersionString", 3}});
    EXPECT_EQ(call("nativeDeviceRegistration")["app_version"], "0");
}

TEST(HistoryBridge, PageScriptListsTheDispatchTableInOrder) {
    const std::string& source = NativeHistoryBridgeScript::source();
    // Both calls must return the same object, not an equal copy.
    EXPECT_EQ(&source, &NativeHistoryBridgeScript::source());
    std::vector<std::string> names;
    const platform::text::Regex quoted("'([A-Za-z]+)'");
    for (const auto& match : quoted.allMatches(source)) {
        // The page object's own name is quoted in the script too and is no method. Any further
        // single-quoted word made of letters alone would be taken for a method name and break the
        // comparison.
        if (match.groups[1] != "VorLiIOS") names.push_back(*match.groups[1]);
    }
    EXPECT_EQ(names, kMethods);
}

}  // namespace
}  // namespace vorli
