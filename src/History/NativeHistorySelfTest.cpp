/*
 * Drives two throw-away accounts through the whole life of an encrypted history and turns the
 * outcome into a result with readable lines. The run goes in one fixed order: store, search,
 * inspect the raw bytes, back up, restore, reject a damaged backup, delete, and restore again.
 * Later steps rely on the rows and the backup file left by earlier ones, so the order cannot be
 * changed freely. Account A does the work, while account B stays empty to show isolation. The
 * first check that does not hold throws, which skips the rest, and the lines gathered so far are
 * still reported.
 */
#include "History/NativeHistorySelfTest.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>

#include "History/NativeHistoryBackup.h"
#include "History/NativeHistoryKeyStore.h"
#include "History/NativeHistoryStore.h"
#include "Platform/Data/Data.h"
#include "Platform/Files/Files.h"
#include "Platform/Json/Json.h"

namespace vorli {

namespace {

using Value = platform::json::Value;
using platform::Data;

constexpr const char* kAccountA = "vorli-native-self-test-a";
constexpr const char* kAccountB = "vorli-native-self-test-b";
constexpr const char* kDeviceA = "ios-self-test-device-a";
constexpr const char* kDeviceB = "ios-self-test-device-b";
// Plain ASCII, so one byte search finds it in a database image or backup file if the message text
// was written there unencrypted.
constexpr std::string_view kMarker = "VORLI_NATIVE_CIPHERTEXT_MARKER_20261030";

// A check that did not hold; its text ends the run.
struct CheckFailed : std::exception {
    explicit CheckFailed(std::string text) : description("检查失败：" + std::move(text)) {}
    const char* what() const noexcept override { return description.c_str(); }
    std::string description;
};

class Run {
public:
    // Returns only when the check holds, so code after a call may rely on it. The failing text
    // never enters the details here; it travels in the exception.
    void require(bool holds, const std::string& text) {
        if (!holds) throw CheckFailed(text);
        details.push_back("✓ " + text);
    }
    std::vector<std::string> details;
};

bool contains(const Data& haystack, std::string_view needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// Reads an entry with the type its producer gives it; anything else does not count.
std::int64_t integerAt(const Value& result, const char* key, std::int64_t absent) {
    // Callers pass an absent value that cannot satisfy their check. A count expected to be 0 uses
    // -1, so a missing message_count fails instead of passing as an empty history.
    const auto found = result.find(key);
    return found != result.end() && found->is_number_integer() ? found->get<std::int64_t>() : absent;
}

bool isTrue(const Value& result, const char* key) {
    const auto found = result.find(key);
    return found != result.end() && found->is_boolean() && found->get<bool>();
}

// Not the negation of isTrue: a missing or non-boolean entry is neither true nor false, so it
// fails both kinds of check.
bool isFalse(const Value& result, const char* key) {
    const auto found = result.find(key);
    return found != result.end() && found->is_boolean() && !found->get<bool>();
}

bool textIs(const Value& result, const char* key, std::string_view expected) {
    const auto found = result.find(key);
    return found != result.end() && found->is_string() && found->get_ref<const std::string&>() == expected;
}

std::size_t listSize(const Value& result, const char* key) {
    const auto found = result.find(key);
    return found != result.end() && found->is_array() ? found->size() : 0;
}

// A missing key gives a default Value, which fails the is_array and is_string tests that follow,
// so callers need no separate presence test.
Value entry(const Value& result, const char* key) {
    const auto found = result.find(key);
    return found != result.end() ? *found : Value();
}

Value turn(const char* id, const char* role, std::string content, std::int64_t createdAt, const char* sourceMessageId) {
    return Value{{"id", id},
                 {"role", role},
                 {"content", std::move(content)},
                 {"created_at", createdAt},
                 {"source", "native-self-test"},
                 {"source_message_id", sourceMessageId}};
}

// A rerun must find the fixture ids free again: the previous run's deletion left message
// tombstones in these files, and nothing else removes a tombstone. Only the two throw-away
// accounts' database files are removed; their keys are reused for the new files.
void removeThrowAwayDatabases() {
    // Must run before either store opens, because an open connection would keep using the files it
    // already holds. The write-ahead log and shared-memory files go too, so no old pages are left
    // beside a new database. A file that does not exist is no error.
    const NativeHistoryKeyStore keys;
    for (const char* account : {kAccountA, kAccountB}) {
        const std::filesystem::path database = NativeHistoryStore::databasePath(keys, account);
        for (const char* suffix : {"", "-wal", "-shm"}) {
            std::error_code ignored;
            std::filesystem::remove(database.string() + suffix, ignored);
        }
    }
}

void runChecks(Run& run) {
    removeThrowAwayDatabases();
    auto storeA = std::make_shared<NativeHistoryStore>(kAccountA, kDeviceA);
    auto storeB = std::make_shared<NativeHistoryStore>(kAccountB, kDeviceB);
    // Removal errors were ignored above, so a file may still hold rows; emptying both accounts
    // makes the counts below start from 0.
    storeA->deleteHistory("");
    storeB->deleteHistory("");

    // Only this turn holds both the searched word and the marker, which is why the search must
    // give exactly 1 hit although 2 turns are stored.
    storeA->append(turn("selftest-message-1", "user", "我喜欢蓝莓，本条只用于 " + std::string(kMarker), 1793200000,
                        "selftest-source-1"));
    storeA->append(turn("selftest-message-2", "assistant", "已写入本机加密历史。", 1793200001, "selftest-source-2"));

    run.require(integerAt(storeA->processIncremental(), "processed", 0) > 1, "增量记忆处理至少 2 条");
    const Value foundA = storeA->search("蓝莓");
    const Value foundB = storeB->search("蓝莓");
    run.require(foundA.is_array() && foundA.size() == 1, "本地全文检索命中 1 条");
    run.require(foundB.is_array() && foundB.empty(), "另一账号无法检索本账号内容");

    const Value statusA = storeA->status();
    const Value statusB = storeB->status();
    run.require(textIs(statusA, "engine", "SQLCipher"), "存储引擎为 SQLCipher");
    run.require(isTrue(statusA, "encrypted"), "加密状态为 true");
    run.require(entry(statusA, "account_fingerprint") != entry(statusB, "account_fingerprint"), "账号指纹与数据库隔离");

    const Value packet = storeA->contextPacket("蓝莓", "selftest-context-0001");
    run.require(entry(packet, "recent_turns").is_array() && listSize(packet, "recent_turns") == 2, "上下文回填 2 条");
    run.require(listSize(packet, "memory_facts") >= 1, "增量事实已生成");
    run.require(textIs(packet, "account_id", ""), "上下文不泄露账号标识");

    const Value manifest = storeA->migrationManifest();
    run.require(integerAt(manifest, "message_count", -1) == 2, "规范化迁移清单包含 2 条");
    run.require(isFalse(manifest, "authority_switch_allowed"), "生产权威切换保持关闭");

    const NativeHistoryStore::Snapshot snapshot = storeA->snapshot();
    // The size check comes first because an empty image would pass both of the following "does not
    // contain" checks without proving anything.
    run.require(snapshot.database.size() > 4095, "SQLCipher 数据库快照有效");
    run.require(!contains(snapshot.database, kMarker), "数据库原始字节无测试明文");
    run.require(!contains(snapshot.database, "SQLite format 3"), "数据库无 SQLite 明文头");

    NativeHistoryBackup backup(kAccountA, storeA);
    const Value exported = backup.exportBackup("");
    const Value path = entry(exported, "path");
    const Value recoveryKey = entry(exported, "recovery_key");
    // Thrown directly rather than through require, so success adds no line; it also guards the two
    // string conversions below.
    if (!path.is_string() || !recoveryKey.is_string()) throw CheckFailed("生成加密备份");
    const std::string backupPath = path.get<std::string>();
    const std::string key = recoveryKey.get<std::string>();
    const Data backupBytes = platform::files::readFile(backupPath);
    run.require(textIs(exported, "cipher", "AES-256-GCM"), "备份使用 AES-256-GCM");
    run.require(!contains(backupBytes, kMarker), "备份原始字节无测试明文");
    run.require(isFalse(exported, "server_can_decrypt"), "服务端不能解密本机备份");

    // The count goes from 2 to 3 with this turn and must be 2 again after the restore. The search
    // then confirms that the full-text index was rolled back along with the messages.
    storeA->append(turn("selftest-temporary", "user", "restore temporary marker", 1793200002, ""));
    run.require(integerAt(storeA->status(), "message_count", -1) == 3, "恢复前临时数据存在");
    backup.restore(backupPath, key);
    run.require(integerAt(storeA->status(), "message_count", -1) == 2, "加密备份恢复回到 2 条");
    const Value temporary = storeA->search("temporary");
    run.require(temporary.is_array() && temporary.empty(), "恢复已回滚临时数据");

    // One flipped bit in the middle byte is enough, since AES-GCM authenticates the data. The
    // change is made to a copy under another file name, because the intact backup is restored
    // again further down.
    Data damaged = backupBytes;
    damaged[damaged.size() / 2] ^= 0x01;
    std::filesystem::path damagedPath(backupPath);
    damagedPath.replace_extension(".corrupt.hbk");
    platform::files::writeAtomically(damagedPath, damaged, platform::files::FileProtection::complete);
    bool refused = false;
    try {
        backup.restore(damagedPath.string(), key);
    } catch (...) {
        refused = true;
    }
    std::error_code ignored;
    // Removed before the outcome is checked, as a failing require would leave the function with
    // the damaged copy still on disk.
    std::filesystem::remove(damagedPath, ignored);
    run.require(refused, "损坏备份被拒绝");
    run.require(integerAt(storeA->status(), "message_count", -1) == 2, "失败恢复不破坏当前数据库");

    const Value deletion = storeA->deleteHistory("");
    run.require(integerAt(deletion, "deleted", -1) == 2, "本机删除 2 条历史");
    run.require(integerAt(deletion, "tombstones_created", -1) == 2, "删除生成 2 个墓碑");
    run.require(textIs(deletion, "production_authority", "server_sqlite"), "生产权威仍为服务端 SQLite");
    const Value payload = storeA->metadataSyncPayload();
    const Value tombstones = entry(payload, "tombstones");
    const bool hasTombstone =
        tombstones.is_array() && std::any_of(tombstones.begin(), tombstones.end(), [](const Value& item) {
            // The id and the device must match in the same item; matching them in two different
            // tombstones proves nothing about origin.
            return textIs(item, "entity_id", "selftest-message-1") && textIs(item, "origin_device_id", kDeviceA);
        });
    run.require(hasTombstone, "删除墓碑包含来源设备");

    // The backup predates the deletion, so its 2 messages come back despite the tombstones just
    // made. Account B is counted last, to cover everything done to A.
    backup.restore(backupPath, key);
    run.require(integerAt(storeA->status(), "message_count", -1) == 2, "删除后可执行加密恢复演练");
    run.require(integerAt(storeB->status(), "message_count", -1) == 0, "隔离账号始终保持 0 条");

    // Reached only when every check has held; these two lines are information, not checks.
    run.details.push_back("证据备份：" + std::filesystem::path(backupPath).filename().string());
    run.details.push_back("生产历史权威：server_sqlite；方案 A 切换：false");
}

}  // namespace

std::string NativeHistorySelfTestResult::accessibilityText() const {
    std::string text = passed ? "SELFTEST PASS" : "SELFTEST FAIL";
    text += "\n" + title;
    for (const std::string& line : details) text += "\n" + line;
    return text;
}

NativeHistorySelfTestResult NativeHistorySelfTest::run() {
    // Declared outside the try block so that the lines of checks already passed survive the
    // exception and precede the failure line.
    Run run;
    try {
        runChecks(run);
    } catch (const std::exception& error) {
        run.details.push_back(std::string("✗ ") + error.what());
        return {false, "原生历史真机自检失败", std::move(run.details)};
    } catch (...) {
        run.details.push_back("✗ 未知错误");
        return {false, "原生历史真机自检失败", std::move(run.details)};
    }
    // The count must be read before the details are moved out below. It covers all lines: 28
    // checks and 2 information lines give 30.
    std::string title = "原生历史真机自检通过（" + std::to_string(run.details.size()) + " 项）";
    return {true, std::move(title), std::move(run.details)};
}

}  // namespace vorli
