/*
 * Checks the stores that keep boolean flags under text keys: KeyFileDefaults on a file,
 * MemoryDefaults in memory, and the process-wide standard() that install() replaces. The file
 * tests mostly write through one store and read through a second one on the same path, because the
 * first could answer from its memory alone. The fixture makes a fresh temporary folder before each
 * test and removes it afterwards.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>

#include <stdlib.h>
#include <sys/stat.h>

#include "Platform/Data/Data.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/Files.h"

namespace vorli::platform::defaults {
namespace {

class DefaultsTest : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's in place, so it needs a string it may
        // change.
        std::string pattern = "/tmp/vorli-defaults-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        // Neither the file nor its VORLI folder exists yet, so the first change a store saves has
        // to create both.
        file_ = root_ / "VORLI" / "Defaults.conf";
    }
    void TearDown() override {
        std::error_code ignored;
        // The error_code overload keeps a failed removal from throwing out of the teardown.
        std::filesystem::remove_all(root_, ignored);
    }

    std::filesystem::path root_;
    std::filesystem::path file_;
};

TEST_F(DefaultsTest, FlagsSurviveANewStoreOnTheSameFile) {
    {
        KeyFileDefaults defaults(file_);
        EXPECT_FALSE(defaults.boolForKey("a.restore-blocked"));
        defaults.setBool(true, "a.restore-blocked");
        defaults.setBool(false, "a.other");
        defaults.setBool(true, "a.alipay-blocked");
        defaults.removeObject("a.alipay-blocked");
        EXPECT_TRUE(defaults.boolForKey("a.restore-blocked"));
        EXPECT_FALSE(defaults.boolForKey("a.alipay-blocked"));
    }
    KeyFileDefaults reread(file_);
    EXPECT_TRUE(reread.boolForKey("a.restore-blocked"));
    EXPECT_FALSE(reread.boolForKey("a.other"));
    EXPECT_FALSE(reread.boolForKey("a.alipay-blocked"));

    struct stat fileStatus {};
    ASSERT_EQ(::stat(file_.c_str(), &fileStatus), 0);
    // Only the owner may read or write the flags, and the folder made for them is closed to others
    // as well.
    EXPECT_EQ(fileStatus.st_mode & 0777, 0600u);
    struct stat folderStatus {};
    ASSERT_EQ(::stat(file_.parent_path().c_str(), &folderStatus), 0);
    EXPECT_EQ(folderStatus.st_mode & 0777, 0700u);
}

TEST_F(DefaultsTest, RemovingTheLastFlagLeavesNothingBehindOnRereading) {
    {
        KeyFileDefaults defaults(file_);
        defaults.setBool(true, "flag");
        defaults.removeObject("flag");
        // Removing a key that was not set must pass quietly.
        defaults.removeObject("never-set");
    }
    EXPECT_FALSE(KeyFileDefaults(file_).boolForKey("flag"));
}

TEST_F(DefaultsTest, AFileThatIsNoKeyFileOrHoldsNoBooleanReadsAsEmpty) {
    files::createDirectory(file_.parent_path(), files::FileProtection::complete);
    files::writeAtomically(file_, dataFromString("\x01\x02 not a key file ["), files::FileProtection::complete);
    KeyFileDefaults garbled(file_);
    EXPECT_FALSE(garbled.boolForKey("flag"));
    // Garbled contents do not block later changes: the next setBool leaves a file that a new store
    // can read.
    garbled.setBool(true, "flag");
    EXPECT_TRUE(KeyFileDefaults(file_).boolForKey("flag"));

    // One value that is no boolean reads as false and does not spoil its neighbour in the same
    // group.
    files::writeAtomically(file_, dataFromString("[Defaults]\nflag=maybe\nother=true\n"),
                           files::FileProtection::complete);
    KeyFileDefaults mixed(file_);
    EXPECT_FALSE(mixed.boolForKey("flag"));
    EXPECT_TRUE(mixed.boolForKey("other"));
}

TEST_F(DefaultsTest, AChangeThatCannotBeWrittenStillHoldsForTheProcess) {
    // A plain file where the folder should be: nothing can be written below it.
    files::writeAtomically(root_ / "VORLI", dataFromString("x"), files::FileProtection::complete);
    KeyFileDefaults defaults(file_);
    EXPECT_NO_THROW(defaults.setBool(true, "flag"));
    EXPECT_TRUE(defaults.boolForKey("flag"));
    // A new store has only the file to go by, and nothing could be written there, so the flag
    // reads as false.
    EXPECT_FALSE(KeyFileDefaults(file_).boolForKey("flag"));
}

// Every start sets a flag that mostly has that value already: the file is written (and flushed)
// only for a change, or when the last write did not get through.
TEST_F(DefaultsTest, SettingAFlagToTheValueItHasWritesTheFileOnlyWhenTheLastWriteFailed) {
    // The inode number shows whether the file was replaced: this relies on a write putting a new
    // file under the name instead of changing the old one. 0 stands for no file.
    const auto writtenAs = [&] {
        struct stat status {};
        return ::stat(file_.c_str(), &status) == 0 ? status.st_ino : ino_t{0};
    };
    KeyFileDefaults defaults(file_);
    defaults.setBool(true, "flag");
    const ino_t first = writtenAs();
    ASSERT_NE(first, ino_t{0});
    defaults.setBool(true, "flag");
    // This store has set nothing itself and knows the value only from the file, and still must not
    // write.
    KeyFileDefaults(file_).setBool(true, "flag");
    EXPECT_EQ(writtenAs(), first) << "the same value is no change, read from the file or not";
    defaults.setBool(false, "flag");
    EXPECT_NE(writtenAs(), first);
    EXPECT_FALSE(KeyFileDefaults(file_).boolForKey("flag"));

    // A write that fails leaves the value in memory only; the same value set again is written.
    std::filesystem::remove_all(root_ / "VORLI");
    files::writeAtomically(root_ / "VORLI", dataFromString("x"), files::FileProtection::complete);
    KeyFileDefaults failing(file_);
    failing.setBool(true, "flag");
    ASSERT_TRUE(failing.boolForKey("flag"));
    std::filesystem::remove(root_ / "VORLI");
    // Memory already holds true here, so comparing with memory alone would skip the write and the
    // flag would be lost with the process.
    failing.setBool(true, "flag");
    EXPECT_TRUE(KeyFileDefaults(file_).boolForKey("flag"));
}

TEST_F(DefaultsTest, KeysTheKeyFileCannotHoldAreRefused) {
    KeyFileDefaults defaults(file_);
    // A flag is stored as a key=value line, so an equals sign or a line break inside the key would
    // change how the line is read back.
    for (const char* key : {"", "a=b", "a[b]", "line\nbreak", " leading", "trailing "}) {
        SCOPED_TRACE(key);
        EXPECT_THROW(defaults.setBool(true, key), std::invalid_argument);
        EXPECT_THROW(defaults.boolForKey(key), std::invalid_argument);
    }
    // The refusal comes before any write, so not even an empty file is left.
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(DefaultsTest, MemoryDefaultsTellsARemovedKeyFromAFalseOne) {
    MemoryDefaults defaults;
    defaults.setBool(false, "off");
    defaults.setBool(true, "on");
    defaults.removeObject("on");
    // boolForKey gives false both for a stored false and for a missing key; only contains tells
    // them apart.
    EXPECT_TRUE(defaults.contains("off"));
    EXPECT_FALSE(defaults.boolForKey("off"));
    EXPECT_FALSE(defaults.contains("on"));
    EXPECT_FALSE(defaults.boolForKey("on"));
}

TEST_F(DefaultsTest, StandardFileFollowsXdgConfigHome) {
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", root_.c_str(), 1), 0);
    EXPECT_EQ(standardDefaultsFile(), file_);
    // A relative XDG_CONFIG_HOME counts as unset, so the path comes from HOME and .config, just as
    // it does below once the variable is gone.
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", "relative/dir", 1), 0);
    ASSERT_EQ(::setenv("HOME", "/home/someone", 1), 0);
    EXPECT_EQ(standardDefaultsFile(), std::filesystem::path("/home/someone/.config/VORLI/Defaults.conf"));
    ASSERT_EQ(::unsetenv("XDG_CONFIG_HOME"), 0);
    EXPECT_EQ(standardDefaultsFile(), std::filesystem::path("/home/someone/.config/VORLI/Defaults.conf"));
}

TEST_F(DefaultsTest, InstalledDefaultsReplaceTheStandardOnes) {
    ASSERT_EQ(::setenv("XDG_CONFIG_HOME", root_.c_str(), 1), 0);
    auto memory = std::make_shared<MemoryDefaults>();
    install(memory);
    standard().setBool(true, "flag");
    EXPECT_TRUE(memory->boolForKey("flag"));
    EXPECT_FALSE(std::filesystem::exists(file_));

    // Installing null brings the file store back. It finds the file under XDG_CONFIG_HOME, here
    // root_, so the flag set in memory above is not seen.
    install(nullptr);
    EXPECT_FALSE(standard().boolForKey("flag"));
    standard().setBool(true, "flag");
    EXPECT_TRUE(KeyFileDefaults(file_).boolForKey("flag"));
    install(std::make_shared<MemoryDefaults>());
    install(nullptr);
}

}  // namespace
}  // namespace vorli::platform::defaults
