/*
 * Runs the native history self-test from start to finish and holds its report to fixed text.
 * expectPass compares a passing report line by line with the table of check texts, while
 * messageCount and backupFiles look at what the run left behind in the stores and in account A's
 * backup folder. Two further tests provoke a failure, one by blocking that folder and one through
 * the in-memory keychain, and expect a failed result instead of an exception.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "History/NativeHistoryKeyStore.h"
#include "History/NativeHistorySelfTest.h"
#include "History/NativeHistoryStore.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Support/HistoryTestEnvironment.h"

namespace vorli {
namespace {

namespace fs = std::filesystem;

// Entries stand in the order the run reports them, since both users of this table compare by
// index. The 28 texts fill details 0 to 27; details 28 and 29 carry the backup name and the
// authority line and are checked apart. A check added in the middle shifts the later indexes,
// including the 14 that the failure test counts on.
const std::vector<std::string> kCheckTexts = {
    "增量记忆处理至少 2 条", "本地全文检索命中 1 条",   "另一账号无法检索本账号内容", "存储引擎为 SQLCipher",
    "加密状态为 true",       "账号指纹与数据库隔离",     "上下文回填 2 条",             "增量事实已生成",
    "上下文不泄露账号标识",  "规范化迁移清单包含 2 条",  "生产权威切换保持关闭",         "SQLCipher 数据库快照有效",
    "数据库原始字节无测试明文", "数据库无 SQLite 明文头", "备份使用 AES-256-GCM",         "备份原始字节无测试明文",
    "服务端不能解密本机备份", "恢复前临时数据存在",       "加密备份恢复回到 2 条",        "恢复已回滚临时数据",
    "损坏备份被拒绝",        "失败恢复不破坏当前数据库", "本机删除 2 条历史",            "删除生成 2 个墓碑",
    "生产权威仍为服务端 SQLite", "删除墓碑包含来源设备", "删除后可执行加密恢复演练",     "隔离账号始终保持 0 条",
};

class NativeHistorySelfTestTest : public HistoryTest {
protected:
    fs::path backupFolder() const {
        return root() / "NativeHistoryBackups" / NativeHistoryKeyStore().fingerprint("vorli-native-self-test-a");
    }
    // A missing folder gives an empty list, because directory_iterator would throw on a path that
    // does not exist.
    std::vector<fs::path> backupFiles() const {
        std::vector<fs::path> found;
        if (!fs::exists(backupFolder())) return found;
        for (const auto& entry : fs::directory_iterator(backupFolder())) found.push_back(entry.path());
        return found;
    }
    void expectPass(const NativeHistorySelfTestResult& result) {
        ASSERT_TRUE(result.passed) << result.accessibilityText();
        // The size is asserted first because the loop and the fixed indexes 28 and 29 read without
        // a bounds check.
        ASSERT_EQ(result.details.size(), 30u);
        for (std::size_t i = 0; i < kCheckTexts.size(); ++i) EXPECT_EQ(result.details[i], "✓ " + kCheckTexts[i]);
        EXPECT_EQ(result.details[28].rfind("证据备份：backup_", 0), 0u) << result.details[28];
        EXPECT_EQ(result.details[29], "生产历史权威：server_sqlite；方案 A 切换：false");
        EXPECT_EQ(result.title, "原生历史真机自检通过（30 项）");
    }
    std::int64_t messageCount(const char* account, const char* device) {
        return NativeHistoryStore(account, device).status()["message_count"].get<std::int64_t>();
    }
};

TEST_F(NativeHistorySelfTestTest, PassesOnAFreshInstallationWithEveryLine) {
    const auto result = NativeHistorySelfTest::run();
    expectPass(result);
    const std::string text = result.accessibilityText();
    EXPECT_EQ(text.rfind("SELFTEST PASS\n原生历史真机自检通过（30 项）\n✓ 增量记忆处理至少 2 条\n", 0), 0u);
    EXPECT_NE(text.back(), '\n');

    EXPECT_EQ(messageCount("vorli-native-self-test-a", "ios-self-test-device-a"), 2);
    EXPECT_EQ(messageCount("vorli-native-self-test-b", "ios-self-test-device-b"), 0);
    const auto files = backupFiles();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ("证据备份：" + files[0].filename().string(), result.details[28]);
    // No signing key is made for the throw-away accounts.
    for (const auto& item : keychain->items()) EXPECT_EQ(item.account.rfind("database-", 0), 0u) << item.account;
}

TEST_F(NativeHistorySelfTestTest, RerunPassesAgainAndLeavesNoDamagedCopy) {
    expectPass(NativeHistorySelfTest::run());
    expectPass(NativeHistorySelfTest::run());
    const auto files = backupFiles();
    // Each run adds one backup and keeps the earlier one, so two runs leave two files.
    EXPECT_EQ(files.size(), 2u);
    for (const auto& file : files) EXPECT_EQ(file.string().find(".corrupt.hbk"), std::string::npos) << file;
}

TEST_F(NativeHistorySelfTestTest, LeavesRealAccountsAlone) {
    NativeHistoryStore real("user-1", "device-1");
    // This store stays open across the run, so its count and its search are read through the same
    // object afterwards.
    real.append({{"id", "m1"}, {"role", "user"}, {"content", "我喜欢蓝莓"}, {"created_at", 1}});
    expectPass(NativeHistorySelfTest::run());
    EXPECT_EQ(real.status()["message_count"], 1);
    EXPECT_EQ(real.search("蓝莓").size(), 1u);
}

TEST_F(NativeHistorySelfTestTest, FailureEndsTheRunWithTheChecksSoFar) {
    // A file where account A's backup folder belongs makes the export step fail after the
    // snapshot checks.
    fs::create_directories(backupFolder().parent_path());
    std::ofstream(backupFolder()) << "not a folder";
    const auto result = NativeHistorySelfTest::run();
    EXPECT_FALSE(result.passed);
    EXPECT_EQ(result.title, "原生历史真机自检失败");
    // Fourteen passed lines and the failure make 15: index 14 is the AES-256-GCM backup check, the
    // first that needs the export.
    ASSERT_EQ(result.details.size(), 15u);
    for (std::size_t i = 0; i < 14; ++i) EXPECT_EQ(result.details[i], "✓ " + kCheckTexts[i]);
    EXPECT_EQ(result.details[14].rfind("✗ ", 0), 0u);
    EXPECT_EQ(result.accessibilityText().rfind("SELFTEST FAIL\n原生历史真机自检失败\n✓ ", 0), 0u);
}

TEST_F(NativeHistorySelfTestTest, KeychainFailureIsReportedNotThrown) {
    keychain->injectStatus(platform::keychain::MemoryKeychain::Operation::copyMatching, -25308);
    const auto result = NativeHistorySelfTest::run();
    EXPECT_FALSE(result.passed);
    // The keychain fails before a first check can pass, so the failure line stands alone.
    ASSERT_EQ(result.details.size(), 1u);
    EXPECT_EQ(result.details[0], "✗ NativeHistoryCryptoError.keychain(-25308)");
}

TEST(NativeHistorySelfTestResult, AccessibilityTextJoinsTheLines) {
    EXPECT_EQ((NativeHistorySelfTestResult{true, "T", {"a", "b"}}.accessibilityText()), "SELFTEST PASS\nT\na\nb");
    EXPECT_EQ((NativeHistorySelfTestResult{false, "T", {}}.accessibilityText()), "SELFTEST FAIL\nT");
}

}  // namespace
}  // namespace vorli
