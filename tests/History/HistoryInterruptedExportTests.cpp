/*
 * Parameterised tests that run a history export in a child process, let SIGKILL end it just before
 * or after a chosen file step, and then examine the backup folder. The fixture first builds, in
 * this process, a store with two turns and one finished backup; it hands paths, keys and the
 * chosen step to the child as text. The child roles rebuild their surroundings from that text and
 * answer through a report descriptor. Parent and children share state through files under one
 * temporary root, the keychain's file among them, so the parent closes its store before a child
 * runs and reopens it afterwards.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "History/Base64URL.h"
#include "History/NativeHistoryBackup.h"
#include "History/NativeHistoryController.h"
#include "History/NativeHistoryStore.h"
#include "Platform/Files/Files.h"
#include "Platform/Keychain/Keychain.h"
#include "Support/ChildRole.h"
#include "Support/FileBackedMemoryKeychain.h"
#include "Support/HistoryTestAccess.h"
#include "Support/ProcessEndingFileSteps.h"
#include "Support/TemporaryApplicationSupport.h"

// An export killed at each step that makes its file durable, in a process of its own, and what
// the next start and the next export find.
namespace vorli {
namespace {

namespace fs = std::filesystem;
namespace files = platform::files;
namespace keychain = platform::keychain;
using Access = NativeHistoryStoreTestAccess;
using Value = NativeHistoryStore::Value;
using platform::Data;
using Ids = std::vector<std::string>;
using Steps = test::ProcessEndingFileSteps;

constexpr const char* kKilledExportRole = "history-export-killed-at-a-file-step";
constexpr const char* kExportRole = "history-export";
constexpr const char* kDevice = "device-1";

Value turn(const std::string& id) {
    return Value{{"id", id}, {"role", "user"}, {"content", "内容 " + id}, {"created_at", 1793200000}};
}

// The ORDER BY fixes the order, so a result can be compared with a literal list whatever order the
// rows were stored in.
Ids idsOf(NativeHistoryStore& store) {
    Ids ids;
    for (const auto& row : Access::query(store, "SELECT id FROM messages ORDER BY id")) ids.push_back(row.at(0));
    return ids;
}

// The page's export, through the account's controller as the portal's bridge runs it.
NativeHistoryController::Value exportAsThePageDoes(const test::ChildRole::Arguments& arguments,
                                                  std::optional<Steps::Step> killAt, Steps::Moment moment,
                                                  int reportFd) {
    // The root and the keychain go in before the controller is built, so that it works on the
    // parent's folder and keys.
    files::installApplicationSupportRoot(fs::path(arguments.at("root")));
    keychain::install(std::make_shared<test::FileBackedMemoryKeychain>(arguments.at("keychain_file")));
    NativeHistoryController controller(arguments.at("account"), kDevice);
    // Armed only after the controller exists: file steps taken while it is being built cannot end
    // the process, and the kill falls within the export.
    if (killAt) Steps::arm(arguments.at("folder"), *killAt, moment);
    // Sent before the call, so the parent can tell a child that reached the export from one that
    // ended earlier.
    test::ChildRole::report(reportFd, "exporting\n");
    return controller.call("exportEncryptedBackup", Value::array({arguments.at("recovery_key")}));
}

// Returning at all is a failure: the process is to end at the armed step.
int exportUntilKilled(const test::ChildRole::Arguments& arguments, int reportFd) {
    // The step and moment come back from the names that the fixture's arguments() wrote with
    // Steps::name.
    exportAsThePageDoes(arguments, Steps::step(arguments.at("step")), Steps::moment(arguments.at("moment")), reportFd);
    test::ChildRole::report(reportFd, "export returned\n");
    return 3;
}

// A later start's export; reports the backup's path.
int exportOnce(const test::ChildRole::Arguments& arguments, int reportFd) {
    // With no step given nothing is armed, so the moment passed here has no effect.
    const Value result = exportAsThePageDoes(arguments, std::nullopt, Steps::Moment::before, reportFd);
    // The path follows the "exporting" line and ends in a newline; the test cuts off both before
    // comparing.
    test::ChildRole::report(reportFd, result.at("path").get<std::string>() + "\n");
    return 0;
}

// Initialising this constant is what registers the roles. The && skips the second registration if
// the first fails, and SetUp asserts the combined result.
const bool registered = test::ChildRole::registerRole(kKilledExportRole, exportUntilKilled) &&
                        test::ChildRole::registerRole(kExportRole, exportOnce);

struct KillCase {
    Steps::Step step;
    Steps::Moment moment;
    // Whether the backup already has its name when the process ends.
    bool named;
};

// Joins the two step names into one word, since gtest does not accept a hyphen in a parameter
// name. Each hyphen is dropped and the letter after it raised: a joined text "before-file-flush"
// would give "KilledBeforeFileFlush".
std::string killCaseName(const testing::TestParamInfo<KillCase>& info) {
    std::string name = Steps::name(info.param.moment) + "-" + Steps::name(info.param.step);
    std::string camel;
    bool upper = true;
    for (char c : name) {
        if (c == '-') {
            upper = true;
            continue;
        }
        // std::toupper is undefined for negative values, which a plain char can hold, hence the
        // cast to unsigned char first.
        camel += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
        upper = false;
    }
    return "Killed" + camel;
}

struct FolderEntries {
    std::vector<fs::path> backups;  // the names an export gives
    std::vector<std::string> others;
};

// Splits the folder by file name. Both tests must hold: "backup_1.hbk" counts as a backup, while
// "backup_1.hbk.tmp" has the extension ".tmp" and lands in others, as does anything left under
// another name. Both lists are sorted because directory_iterator promises no order.
FolderEntries entriesOf(const fs::path& folder) {
    FolderEntries entries;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().filename().string();
        // rfind with position 0 can only match at the start, so this is a prefix test.
        if (name.rfind("backup_", 0) == 0 && entry.path().extension() == ".hbk") {
            entries.backups.push_back(entry.path());
        } else {
            entries.others.push_back(name);
        }
    }
    std::sort(entries.backups.begin(), entries.backups.end());
    std::sort(entries.others.begin(), entries.others.end());
    return entries;
}

class HistoryInterruptedExport : public testing::TestWithParam<KillCase> {
protected:
    void SetUp() override {
        ASSERT_TRUE(registered);
        support.emplace();
        keychainFile = support->path() / "device-keychain.json";
        openStore();
        store->append(turn("t-1"));
        store->append(turn("t-2"));
        NativeHistoryBackup backup(account, store);
        folder = backup.root();
        // A finished export from before the kill. Its path and bytes are kept to show that the
        // killed export leaves it alone.
        earlier = fs::path(backup.exportBackup(recoveryKey).at("path").get<std::string>());
        earlierBytes = files::readFile(earlier);
    }
    // The store closes while its keychain and folder still exist; the temporary folder goes last.
    void TearDown() override {
        store.reset();
        keychain::install(nullptr);
        support.reset();
    }

    // A new instance each time: the children change the keychain's file behind this process's back.
    void installKeychain() { keychain::install(std::make_shared<test::FileBackedMemoryKeychain>(keychainFile)); }
    void openStore() {
        installKeychain();
        store = std::make_shared<NativeHistoryStore>(account, kDevice);
    }

    // One map serves both roles. The export without a kill does not read "folder", "step" or
    // "moment".
    test::ChildRole::Arguments arguments() const {
        return {
            {"root", support->path().string()}, {"keychain_file", keychainFile.string()},
            {"account", account},               {"recovery_key", recoveryKey},
            {"folder", folder.string()},        {"step", Steps::name(GetParam().step)},
            {"moment", Steps::name(GetParam().moment)},
        };
    }

    // Restores the backup over a history that has moved on since, and finds the backup's turns.
    void expectRestorable(const fs::path& path) {
        SCOPED_TRACE(path.filename().string());
        installKeychain();
        // This turn is not in any of the backups, so the exact id list below shows both that the
        // backup's turns came back and that the later one went. Each restore in the loop thus
        // starts from a changed history.
        store->append(turn("after-" + path.filename().string()));
        ASSERT_NO_THROW(NativeHistoryBackup(account, store).restore(path.string(), recoveryKey));
        EXPECT_EQ(idsOf(*store), (Ids{"t-1", "t-2"}));
        EXPECT_EQ(Access::query(*store, "PRAGMA integrity_check"), (Access::Rows{{"ok"}}));
    }

    const std::string account = "interrupted-export";
    // The same text is given to the child for its export and used here for the restore, so the two
    // must not drift apart.
    const std::string recoveryKey = base64URLEncodedString(Data(32, 0x24));
    std::optional<test::TemporaryApplicationSupport> support;
    fs::path keychainFile;
    std::shared_ptr<NativeHistoryStore> store;
    fs::path folder;
    fs::path earlier;
    Data earlierBytes;
};

TEST_P(HistoryInterruptedExport, NoBackupNameShowsAPartAndTheNextExportLeavesNoStrayFile) {
    // The children's checkpoints find no other connection of this process.
    store.reset();
    test::ChildRole::Outcome killed;
    ASSERT_TRUE(test::ChildRole::run(kKilledExportRole, arguments(), killed));
    ASSERT_TRUE(WIFSIGNALED(killed.waitStatus) && WTERMSIG(killed.waitStatus) == SIGKILL)
        << test::describeWaitStatus(killed.waitStatus) << "; report: " << killed.report;
    // An exact match: the child reached the export call and did not get past it.
    EXPECT_EQ(killed.report, "exporting\n");

    // Either no new backup at all, or one that is whole; the earlier one as it was.
    const FolderEntries afterKill = entriesOf(folder);
    std::vector<fs::path> added;
    for (const auto& path : afterKill.backups) {
        if (path != earlier) added.push_back(path);
    }
    EXPECT_EQ(files::readFile(earlier), earlierBytes);
    // Other files may remain at this point and are only printed; it is the next export that has to
    // clear them.
    ASSERT_EQ(added.size(), GetParam().named ? 1u : 0u)
        << "backups: " << testing::PrintToString(afterKill.backups)
        << "; other files: " << testing::PrintToString(afterKill.others);

    // The next start's export, in a process of its own, leaves only whole backups behind.
    test::ChildRole::Outcome next;
    // The arguments still name a step, but this role arms nothing and runs to its end.
    ASSERT_TRUE(test::ChildRole::run(kExportRole, arguments(), next));
    ASSERT_EQ(test::describeWaitStatus(next.waitStatus), "exit 0") << next.report;
    const FolderEntries afterNext = entriesOf(folder);
    // Reopened only once both children are done; expectRestorable appends to this store and
    // restores over it.
    openStore();
    EXPECT_EQ(afterNext.others, std::vector<std::string>{}) << "stray files beside the backups";
    // The earlier backup and the one just exported make two. A killed export that had already
    // named its file adds a third.
    EXPECT_EQ(afterNext.backups.size(), 2u + added.size()) << testing::PrintToString(afterNext.backups);
    const std::string exported = next.report.substr(std::string("exporting\n").size());
    // Guards the size() - 1 below, which would wrap around for an empty string.
    ASSERT_FALSE(exported.empty()) << next.report;
    EXPECT_NE(std::find(afterNext.backups.begin(), afterNext.backups.end(), fs::path(exported.substr(0, exported.size() - 1))),
              afterNext.backups.end())
        << next.report;
    for (const auto& path : afterNext.backups) expectRestorable(path);
}

// The expected name appears with the naming step itself: the first three cases end before it has
// happened, the last three after. A killed process does not take back a rename the kernel has
// already done, so the name shows even before the folder flush.
INSTANTIATE_TEST_SUITE_P(FileSteps, HistoryInterruptedExport,
                         testing::Values(KillCase{Steps::Step::fileFlush, Steps::Moment::before, false},
                                         KillCase{Steps::Step::fileFlush, Steps::Moment::after, false},
                                         KillCase{Steps::Step::naming, Steps::Moment::before, false},
                                         KillCase{Steps::Step::naming, Steps::Moment::after, true},
                                         KillCase{Steps::Step::folderFlush, Steps::Moment::before, true},
                                         KillCase{Steps::Step::folderFlush, Steps::Moment::after, true}),
                         killCaseName);

}  // namespace
}  // namespace vorli
