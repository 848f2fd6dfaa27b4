/*
 * Checks where the app's data folder lies, which modes folders and files get, and that a write
 * which fails at some step leaves the earlier contents and no stray files. FilesTest gives each
 * test a temporary folder that is also installed as the application support root. Two hooks reach
 * what cannot be seen or provoked from outside: StandInFileSystem swaps the calls writeNew makes
 * through detail, and this program's own mkdir notes the mode of new folders while a WatchedMkdir
 * lives. Both keep their state in globals, so one object of each may live at a time.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "Platform/Files/Files.h"
#include "Support/BoundedCall.h"
#include "Support/TemporaryApplicationSupport.h"

namespace fs = std::filesystem;
using namespace vorli::platform;
using namespace vorli::platform::files;
using vorli::test::TemporaryApplicationSupport;

namespace {

mode_t modeOf(const fs::path& path) {
    struct stat info {};
    // A failed stat is recorded as a test failure, and the zeroed struct then gives mode 0. The
    // mask 07777 keeps the setuid, setgid and sticky bits, so a stray one shows up too. stat
    // follows links; tests that care about the link itself use lstat.
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

void writePlain(const fs::path& path, const std::string& text) {
    // Goes around the code under test, so the umask alone decides the mode: 0644 under 022.
    std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> entriesOf(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory is listed in no fixed order. Sorting is by bytes, which is why "item-10" stands
    // before "item-7" in the expected lists. Hidden names are included, so a left-over temporary
    // file would be noticed.
    std::sort(names.begin(), names.end());
    return names;
}

// Remembers an environment variable and puts it back, set or unset, when done.
class ScopedEnv {
public:
    explicit ScopedEnv(const char* name) : name_(name) {
        // The value is copied because a later setenv may change or free what getenv points to. The
        // name is kept as a bare pointer, so it must outlive the object, as a literal does.
        if (const char* value = std::getenv(name)) saved_ = value;
    }
    ~ScopedEnv() {
        if (saved_) ::setenv(name_, saved_->c_str(), 1);
        else ::unsetenv(name_);
    }
    // nullopt removes the variable while an empty string sets it to nothing; the tests treat these
    // as separate cases.
    void set(const std::optional<std::string>& value) {
        if (value) ::setenv(name_, value->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

class ScopedUmask {
public:
    // umask sets the new mask and returns the old one in a single call. The mask belongs to the
    // whole process, so it also applies to threads running meanwhile.
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }

private:
    mode_t saved_;
};

class FilesTest : public testing::Test {
protected:
    TemporaryApplicationSupport support;
    const fs::path& root() const { return support.path(); }
};

// What the stand-ins for writeNew's calls answer: an errno to fail with, or 0 for the C
// library's own call.
struct StandInAnswers {
    int link = 0;
    int renameWithoutReplacing = 0;
    int folderFlush = 0;
    // Run just before the folder flush fails.
    std::function<void()> beforeFailedFlush;
};
StandInAnswers answers;

int standInLink(const char* from, const char* to) {
    if (answers.link != 0) {
        // Fails as the C library does, with errno set and -1 returned, so the caller cannot tell
        // it from a real refusal.
        errno = answers.link;
        return -1;
    }
    return ::link(from, to);
}

int standInRenameWithoutReplacing(const char* from, const char* to) {
    if (answers.renameWithoutReplacing != 0) {
        errno = answers.renameWithoutReplacing;
        return -1;
    }
    // RENAME_NOREPLACE makes the kernel fail with EEXIST when the target name is taken, where a
    // plain rename would replace the file.
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

int standInFolderFlush(int fd) {
    if (answers.folderFlush != 0) {
        // The hook is taken out before it is called, so it runs once even if the flush is tried
        // again. errno is set only afterwards, since the hook's own file calls may change it.
        if (answers.beforeFailedFlush) std::exchange(answers.beforeFailedFlush, nullptr)();
        errno = answers.folderFlush;
        return -1;
    }
    return ::fsync(fd);
}

// writeNew on a file system that answers so, for the life of the object.
class StandInFileSystem {
public:
    StandInFileSystem(int link, int renameWithoutReplacing, int folderFlush = 0,
                      std::function<void()> beforeFailedFlush = {}) {
        answers = {link, renameWithoutReplacing, folderFlush, std::move(beforeFailedFlush)};
        detail::linkFile = standInLink;
        detail::renameWithoutReplacing = standInRenameWithoutReplacing;
        detail::syncFolder = standInFolderFlush;
    }
    ~StandInFileSystem() {
        detail::linkFile = link_;
        detail::renameWithoutReplacing = rename_;
        detail::syncFolder = sync_;
        answers = {};
    }
    StandInFileSystem(const StandInFileSystem&) = delete;
    StandInFileSystem& operator=(const StandInFileSystem&) = delete;

private:
    // These initializers run before the constructor's body, so they hold the functions from before
    // the swap, and the destructor puts those back.
    decltype(detail::linkFile) link_ = detail::linkFile;
    decltype(detail::renameWithoutReplacing) rename_ = detail::renameWithoutReplacing;
    decltype(detail::syncFolder) sync_ = detail::syncFolder;
};

// Gives the error code of a failed write, or nullopt when it went through. Exceptions other than
// filesystem_error are passed on and fail the test.
std::optional<std::error_code> writeNewFails(const std::function<void()>& write) {
    try {
        write();
    } catch (const fs::filesystem_error& error) {
        return error.code();
    }
    return std::nullopt;
}

// The folders mkdir made under a watched folder, each with the mode it had the moment the call
// returned, before its caller could change it.
struct MadeFolders {
    std::mutex mutex;
    std::optional<fs::path> watched;
    std::vector<std::pair<fs::path, mode_t>> made;
};
// Guarded by its mutex because mkdir may be called from any thread of the test process.
MadeFolders madeFolders;

// Records what mkdir makes under `folder` for the life of the object.
class WatchedMkdir {
public:
    explicit WatchedMkdir(const fs::path& folder) {
        std::lock_guard lock(madeFolders.mutex);
        madeFolders.watched = folder;
        // Each watch starts with an empty list, since the end of a watch leaves its records in
        // place.
        madeFolders.made.clear();
    }
    ~WatchedMkdir() {
        std::lock_guard lock(madeFolders.mutex);
        madeFolders.watched.reset();
    }
    std::vector<std::pair<fs::path, mode_t>> made() const {
        std::lock_guard lock(madeFolders.mutex);
        return madeFolders.made;
    }
};

}  // namespace

// Every mkdir of the test process comes here, the app library's included (the executable's
// definition comes first), and goes on to the kernel's; a folder made under the watched one is
// looked at before the call returns.
extern "C" int mkdir(const char* path, mode_t mode) noexcept {
    // Goes to the kernel directly, because calling mkdir by name would come straight back here.
    // With AT_FDCWD, mkdirat treats the path just as mkdir does. On failure syscall has already
    // set errno, so returning the result is enough.
    const int result = static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
    if (result != 0) return result;
    // The bookkeeping below may change errno, which a caller does not expect from a call that
    // succeeded.
    const int savedErrno = errno;
    std::lock_guard lock(madeFolders.mutex);
    const fs::path made(path);
    // The added slash keeps siblings out: watching /tmp/a must not catch /tmp/ab. The comparison
    // is by text, so a folder made through a relative path is not recorded.
    if (madeFolders.watched && made.string().starts_with(madeFolders.watched->string() + "/")) {
        struct stat info {};
        // If the look fails, 07777 is recorded, a mode no case expects, so the comparison fails
        // instead of passing unnoticed.
        madeFolders.made.emplace_back(made, ::lstat(path, &info) == 0 ? info.st_mode & 07777 : 07777);
    }
    errno = savedErrno;
    return result;
}

TEST(FilesApplicationSupport, EnvironmentDecidesTheDefaultFolder) {
    // An installed root would win over the environment and hide what the cases set.
    installApplicationSupportRoot(std::nullopt);
    ScopedEnv xdg("XDG_DATA_HOME");
    ScopedEnv home("HOME");
    // The password database gives the home folder expected when HOME is unset or empty, so the
    // test does not depend on the account it runs under.
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    const std::string accountHome = account->pw_dir;

    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::optional<std::string> home;
        std::string expected;
    };
    const Case cases[] = {
        {"absolute XDG_DATA_HOME wins", "/srv/data", "/home/someone", "/srv/data/VORLI"},
        {"relative XDG_DATA_HOME is ignored", "relative/data", "/home/someone", "/home/someone/.local/share/VORLI"},
        {"empty XDG_DATA_HOME is ignored", "", "/home/someone", "/home/someone/.local/share/VORLI"},
        {"unset XDG_DATA_HOME", std::nullopt, "/home/someone", "/home/someone/.local/share/VORLI"},
        {"no HOME falls back to the account", std::nullopt, std::nullopt, accountHome + "/.local/share/VORLI"},
        {"empty HOME falls back to the account", std::nullopt, "", accountHome + "/.local/share/VORLI"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        xdg.set(c.xdg);
        home.set(c.home);
        EXPECT_EQ(applicationSupportPath(), fs::path(c.expected));
    }
}

TEST(FilesApplicationSupport, InstalledRootWinsAndUninstallRestoresTheDefault) {
    ScopedEnv xdg("XDG_DATA_HOME");
    xdg.set("/srv/data");
    installApplicationSupportRoot(fs::path("/tmp/installed-root"));
    // An installed root is the folder itself, with nothing added, while the default from the
    // environment gets VORLI appended.
    EXPECT_EQ(applicationSupportPath(), fs::path("/tmp/installed-root"));
    installApplicationSupportRoot(std::nullopt);
    EXPECT_EQ(applicationSupportPath(), fs::path("/srv/data/VORLI"));
}

TEST(FilesApplicationSupport, TemporaryRootIsInstalledAndRemoved) {
    fs::path seen;
    {
        TemporaryApplicationSupport support;
        seen = support.path();
        EXPECT_TRUE(fs::is_directory(seen));
        EXPECT_TRUE(fs::is_empty(seen));
        EXPECT_EQ(applicationSupportPath(), seen);
        // A file and a nested folder are left behind so that the removal has to take contents
        // along; removing an empty folder would prove less.
        writePlain(seen / "left-over", "x");
        fs::create_directory(seen / "nested");
    }
    EXPECT_FALSE(fs::exists(seen));
    EXPECT_NE(applicationSupportPath(), seen);
}

TEST_F(FilesTest, DirectoryIsCreatedPrivateUnderOrdinaryParents) {
    ScopedUmask mask(022);
    ScopedEnv xdg("XDG_DATA_HOME");
    xdg.set((root() / "share").string());
    // Takes away the root the fixture installed, so that the path comes from XDG_DATA_HOME, whose
    // folder "share" does not exist yet.
    installApplicationSupportRoot(std::nullopt);

    const fs::path folder = applicationSupportDirectory();
    EXPECT_EQ(folder, root() / "share" / "VORLI");
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(modeOf(folder), 0700u);
    // The shared parent gets the ordinary mode: 0777 less the umask 022 is 0755.
    EXPECT_EQ(modeOf(root() / "share"), 0755u);
}

// A folder an earlier version (or the user) made readable by others is narrowed when it is
// opened; one that already keeps others out keeps its mode.
TEST_F(FilesTest, ExistingApplicationSupportFolderIsMadePrivate) {
    const fs::path folder = root() / "VORLI";
    fs::create_directory(folder);
    installApplicationSupportRoot(folder);
    // Bits for group or others decide: 0701 grants others only passage and is still narrowed to
    // 0700. 0500 grants them nothing and stays, so the owner's missing write bit is not handed
    // back.
    const struct {
        mode_t before;
        mode_t after;
    } cases[] = {{0755, 0700}, {0777, 0700}, {0701, 0700}, {0700, 0700}, {0500, 0500}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.before);
        ::chmod(folder.c_str(), c.before);
        EXPECT_EQ(applicationSupportDirectory(), folder);
        EXPECT_EQ(modeOf(folder), c.after);
    }
}

TEST_F(FilesTest, CreateDirectoryProtectsTheFolderAndWhatItCreates) {
    ScopedUmask mask(022);
    fs::create_directory(root() / "existing");
    ::chmod((root() / "existing").c_str(), 0755);

    createDirectory(root() / "existing" / "a" / "b", FileProtection::complete);
    EXPECT_EQ(modeOf(root() / "existing" / "a" / "b"), 0700u);
    // The missing parent "a" is made on the way and is as private as the folder asked for, while
    // "existing" was there before and keeps 0755.
    EXPECT_EQ(modeOf(root() / "existing" / "a"), 0700u);
    EXPECT_EQ(modeOf(root() / "existing"), 0755u);

    // Again on the same, now existing folder, which meanwhile grants its group more: accepted
    // and narrowed; its existing parents keep their modes.
    ::chmod((root() / "existing" / "a" / "b").c_str(), 0750);
    ::chmod((root() / "existing" / "a").c_str(), 0750);
    EXPECT_NO_THROW(createDirectory(root() / "existing" / "a" / "b", FileProtection::completeUnlessOpen));
    EXPECT_EQ(modeOf(root() / "existing" / "a" / "b"), 0700u);
    EXPECT_EQ(modeOf(root() / "existing" / "a"), 0750u);
    EXPECT_EQ(modeOf(root() / "existing"), 0755u);
    // Without a protection class it stays as it is.
    EXPECT_NO_THROW(createDirectory(root() / "existing", FileProtection::none));
    EXPECT_EQ(modeOf(root() / "existing"), 0755u);

    // With the trailing slash the path's last component is empty, and "inner" must be made all the
    // same. No protection means the ordinary mode, 0755 under this umask.
    createDirectory(root() / "plain" / "inner/", FileProtection::none);
    EXPECT_EQ(modeOf(root() / "plain" / "inner"), 0755u);
}

// Under an open umask (000) a folder gets the very mode mkdir asks for. A private folder made with
// 0777 and narrowed afterwards would be open to everyone in between, long enough for another
// user to put a folder of their own into it. The mode each folder had as its mkdir returned shows
// that a private one is never wider than 0700 at any moment, and that shared parents keep the
// usual mode. What this cannot show is another user's attempt itself: the tests run as root,
// whom no mode keeps out.
TEST_F(FilesTest, PrivateFoldersArePrivateFromTheMomentTheyAreMade) {
    ScopedUmask mask(0);
    ScopedEnv xdg("XDG_DATA_HOME");
    struct Case {
        const char* name;
        std::function<void()> create;
        std::vector<std::pair<fs::path, mode_t>> made;
    };
    const Case cases[] = {
        {"the app's folder under missing shared parents",
         [&] {
             xdg.set((root() / "share" / "data").string());
             installApplicationSupportRoot(std::nullopt);
             applicationSupportDirectory();
         },
         {{root() / "share", 0777}, {root() / "share" / "data", 0777}, {root() / "share" / "data" / "VORLI", 0700}}},
        {"a protected folder and the parents it makes",
         [&] {
             createDirectory(root() / "VORLI" / "NativeHistory", FileProtection::completeUntilFirstUserAuthentication);
         },
         {{root() / "VORLI", 0700}, {root() / "VORLI" / "NativeHistory", 0700}}},
        {"folders without a protection",
         [&] { createDirectory(root() / "plain" / "inner", FileProtection::none); },
         {{root() / "plain", 0777}, {root() / "plain" / "inner", 0777}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            WatchedMkdir watch(root());
            ASSERT_NO_THROW(c.create());
            // The lists must agree in order and length, so parents come first and one folder too
            // many also fails.
            EXPECT_EQ(watch.made(), c.made);
        }
        // The first case leaves no root installed, so the fixture's is put back before the next
        // one.
        installApplicationSupportRoot(root());
        // The final mode equals the one at creation, so nothing was widened or narrowed after the
        // recording.
        for (const auto& [folder, mode] : c.made) EXPECT_EQ(modeOf(folder), mode) << folder;
    }
}

// Only the folders the app protects must be its own: one that is a link is refused, naming it, and
// the folder it points to keeps its mode. A link above them (a data home kept elsewhere) is
// followed as any path is.
TEST_F(FilesTest, AProtectedFolderThatIsALinkIsRefusedAndALinkAboveItIsFollowed) {
    ScopedUmask mask(022);
    ScopedEnv xdg("XDG_DATA_HOME");
    // Both forbidden links point here. Following one would narrow this folder from 0755 or create
    // something in it, which the checks below would notice.
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directory(elsewhere);
    ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);
    fs::create_directory(root() / "share");
    fs::create_directory_symlink(elsewhere, root() / "share" / "VORLI");
    fs::create_directory_symlink(elsewhere, root() / "NativeHistory");
    fs::create_directory(root() / "home");
    fs::create_directory_symlink(root() / "home", root() / "linked-home");

    struct Case {
        const char* name;
        std::function<void()> call;
        std::optional<fs::path> refused;
    };
    const Case cases[] = {
        {"the app's folder a link",
         [&] {
             xdg.set((root() / "share").string());
             installApplicationSupportRoot(std::nullopt);
             applicationSupportDirectory();
         },
         root() / "share" / "VORLI"},
        {"a protected folder a link",
         [&] { createDirectory(root() / "NativeHistory", FileProtection::completeUntilFirstUserAuthentication); },
         root() / "NativeHistory"},
        {"the data home a link",
         [&] {
             xdg.set((root() / "linked-home").string());
             installApplicationSupportRoot(std::nullopt);
             EXPECT_EQ(applicationSupportDirectory(), root() / "linked-home" / "VORLI");
         },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<fs::filesystem_error> failure;
        try {
            c.call();
        } catch (const fs::filesystem_error& error) {
            // The error is kept instead of checked here, so that the root is put back first,
            // whatever the call did.
            failure = error;
        }
        installApplicationSupportRoot(root());
        if (c.refused) {
            EXPECT_TRUE(failure.has_value()) << "no error";
            if (failure) {
                EXPECT_EQ(failure->path1(), *c.refused) << failure->what();
                // This is ELOOP, the error open gives when O_NOFOLLOW meets a link as the last
                // part of the path.
                EXPECT_EQ(failure->code(), std::errc::too_many_symbolic_link_levels) << failure->what();
            }
        } else {
            EXPECT_FALSE(failure.has_value()) << failure->what();
        }
        EXPECT_EQ(modeOf(elsewhere), 0755u);
    }
    // Made through the link "linked-home": the app's own folder is private, and the folder the
    // link leads to keeps its mode.
    EXPECT_EQ(modeOf(root() / "home" / "VORLI"), 0700u);
    EXPECT_EQ(modeOf(root() / "home"), 0755u);
    EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(FilesTest, CreateDirectoryRefusesAFileInTheWay) {
    writePlain(root() / "file", "x");
    // The file stands once as the folder itself and once as its parent. Both must give "not a
    // directory", and the file keeps its contents.
    for (const fs::path& path : {root() / "file", root() / "file" / "below"}) {
        SCOPED_TRACE(path);
        try {
            createDirectory(path, FileProtection::complete);
            ADD_FAILURE() << "no error";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), std::errc::not_a_directory);
        }
    }
    EXPECT_EQ(stringFromData(readFile(root() / "file")), "x");
}

TEST_F(FilesTest, SetProtectionByKind) {
    const fs::path file = root() / "file";
    const fs::path folder = root() / "folder";
    writePlain(file, "x");
    fs::create_directory(folder);

    struct Case {
        fs::path path;
        FileProtection protection;
        mode_t before;
        mode_t after;
    };
    // Any class but none removes access for group and others. Files end at 0600 and folders at
    // 0700, since a folder needs the execute bit to be entered. With none the mode is left alone.
    const Case cases[] = {
        {file, FileProtection::complete, 0644, 0600},
        {file, FileProtection::completeUntilFirstUserAuthentication, 0666, 0600},
        {file, FileProtection::none, 0644, 0644},
        {folder, FileProtection::completeUnlessOpen, 0755, 0700},
        {folder, FileProtection::none, 0755, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string() + " " + std::to_string(static_cast<int>(c.protection)));
        ASSERT_EQ(::chmod(c.path.c_str(), c.before), 0);
        setProtection(c.path, c.protection);
        EXPECT_EQ(modeOf(c.path), c.after);
    }
    EXPECT_THROW(setProtection(root() / "missing", FileProtection::complete), fs::filesystem_error);
}

// A file is narrowed only when it is a regular file of its own: the open follows no link (one in
// the place of a side file would have a file elsewhere narrowed, or made) and does not wait on a
// FIFO (which would hold it until a writer comes); anything else fails, naming the path.
TEST_F(FilesTest, ProtectFileNarrowsARegularFileAndRefusesALinkAFifoAndAFolder) {
    ScopedUmask mask(022);
    const fs::path outside = root() / "outside";
    writePlain(outside, "someone else's");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);

    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        bool createWhenMissing;
        std::optional<std::errc> error;
        std::optional<mode_t> after;  // of the path itself; nullopt: nothing there
    };
    const Case cases[] = {
        {"a file others may read",
         [](const fs::path& p) {
             writePlain(p, "x");
             ::chmod(p.c_str(), 0644);
         },
         false, std::nullopt, 0600},
        {"a private file",
         [](const fs::path& p) {
             writePlain(p, "x");
             ::chmod(p.c_str(), 0600);
         },
         false, std::nullopt, 0600},
        {"missing, left missing", [](const fs::path&) {}, false, std::nullopt, std::nullopt},
        {"missing, made", [](const fs::path&) {}, true, std::nullopt, 0600},
        {"a link to a file elsewhere", [&](const fs::path& p) { fs::create_symlink(outside, p); }, false,
         std::errc::too_many_symbolic_link_levels, 0777},
        {"a link to a missing file elsewhere, with creation",
         [&](const fs::path& p) { fs::create_symlink(root() / "made-elsewhere", p); }, true,
         std::errc::too_many_symbolic_link_levels, 0777},
        {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0644); }, false, std::errc::invalid_argument, 0644},
        {"a folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0755);
         },
         false, std::errc::is_a_directory, 0755},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a path of its own, so what one leaves behind cannot affect the next.
        const fs::path path = root() / ("file-" + std::to_string(index++));
        c.make(path);
        std::optional<fs::filesystem_error> failure;
        // Opening a FIFO to read blocks until a writer comes, so the call runs under a limit of
        // five seconds. A false result means it was still waiting, and the test can report that
        // instead of hanging.
        const bool returned = vorli::test::returnsWithin(
            std::chrono::seconds(5),
            [&] {
                try {
                    protectFile(path, c.createWhenMissing);
                } catch (const fs::filesystem_error& error) {
                    failure = error;
                }
            },
            vorli::test::writerComingAndGoing(path));
        EXPECT_TRUE(returned) << "the open waited";
        if (c.error) {
            EXPECT_TRUE(failure.has_value()) << "no error";
            if (failure) {
                EXPECT_EQ(failure->code(), *c.error) << failure->what();
                EXPECT_EQ(failure->path1(), path);
            }
        } else {
            EXPECT_FALSE(failure.has_value()) << failure->what();
        }
        struct stat info {};
        if (c.after) {
            // lstat looks at the entry itself. A link on Linux has mode 0777, so that value shows
            // the link is still there and was not replaced by a file.
            EXPECT_EQ(::lstat(path.c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, *c.after);
        } else {
            EXPECT_NE(::lstat(path.c_str(), &info), 0);
        }
    }
    // The link to this file was refused, so neither its mode nor its contents may have changed.
    EXPECT_EQ(modeOf(outside), 0644u);
    EXPECT_EQ(stringFromData(readFile(outside)), "someone else's");
    // Shows that creation did not go through the dangling link. symlink_status is used so that an
    // entry of any kind would count, even another link.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "made-elsewhere")));
}

TEST_F(FilesTest, AtomicWriteCreatesAndReplacesWithTheRightMode) {
    ScopedUmask mask(022);
    const fs::path target = root() / "state.json";

    writeAtomically(target, dataFromString("first"), FileProtection::complete);
    EXPECT_EQ(stringFromData(readFile(target)), "first");
    EXPECT_EQ(modeOf(target), 0600u);

    // Without a protection class a replaced file keeps whatever mode it had.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    writeAtomically(target, dataFromString("second, longer than the first"), FileProtection::none);
    EXPECT_EQ(stringFromData(readFile(target)), "second, longer than the first");
    EXPECT_EQ(modeOf(target), 0640u);

    // Empty contents are a valid write and must leave an empty file, not the old text. The same
    // call narrows the mode from 0640 to 0600.
    writeAtomically(target, Data{}, FileProtection::completeUnlessOpen);
    EXPECT_TRUE(readFile(target).empty());
    EXPECT_EQ(modeOf(target), 0600u);

    writeAtomically(root() / "fresh", dataFromString("x"), FileProtection::none);
    // There is no earlier file to take a mode from, so the umask decides: 0666 less 022 is 0644.
    EXPECT_EQ(modeOf(root() / "fresh"), 0644u);

    // Each write has to clear away its temporary file; one left over would appear in this list.
    EXPECT_EQ(entriesOf(root()), (std::vector<std::string>{"fresh", "state.json"}));
}

TEST_F(FilesTest, ANewFileTakesTheFirstFreeNameAndReplacesNothing) {
    ScopedUmask mask(022);
    // Turns the number of the attempt into a name: 0 gives item-7, 1 gives item-8 and 2 gives
    // item-9, the first one free here. The second write finds item-9 taken too and ends at
    // item-10.
    const auto nameFor = [](std::uint64_t attempt) { return "item-" + std::to_string(7 + attempt); };
    writePlain(root() / "item-7", "someone else's");
    writePlain(root() / "item-8", "another");

    const fs::path first = writeNew(root(), nameFor, dataFromString("new"), FileProtection::complete);
    EXPECT_EQ(first, root() / "item-9");
    EXPECT_EQ(stringFromData(readFile(first)), "new");
    EXPECT_EQ(modeOf(first), 0600u);
    const fs::path second = writeNew(root(), nameFor, dataFromString("newer"), FileProtection::none);
    EXPECT_EQ(second, root() / "item-10");
    EXPECT_EQ(modeOf(second), 0644u);

    EXPECT_EQ(stringFromData(readFile(root() / "item-7")), "someone else's");
    EXPECT_EQ(stringFromData(readFile(root() / "item-8")), "another");
    // No temporary file is left beside them.
    EXPECT_EQ(entriesOf(root()), (std::vector<std::string>{"item-10", "item-7", "item-8", "item-9"}));

    // Into a folder that is not there: the platform's error, and nothing written.
    EXPECT_THROW(writeNew(root() / "missing", nameFor, dataFromString("x"), FileProtection::complete),
                 fs::filesystem_error);
}

// vfat and exFAT refuse hard links with EPERM, some FUSE file systems with EOPNOTSUPP; some of
// those lack renameat2's RENAME_NOREPLACE too (EINVAL, or ENOSYS from an old kernel).
TEST_F(FilesTest, WithoutHardLinksANewFileStillTakesTheFirstFreeNameAndReplacesNothing) {
    ScopedUmask mask(022);
    struct Case {
        const char* name;
        int link;
        int renameWithoutReplacing;
    };
    // With 0 the real renameat2 runs and can still name the file without replacing. In the last
    // two cases both calls fail, so writeNew needs a further way that keeps to the same rule.
    const Case cases[] = {
        {"link: EPERM", EPERM, 0},
        {"link: EOPNOTSUPP", EOPNOTSUPP, 0},
        {"link: EPERM, renameat2: EINVAL", EPERM, EINVAL},
        {"link: EOPNOTSUPP, renameat2: ENOSYS", EOPNOTSUPP, ENOSYS},
    };
    const auto nameFor = [](std::uint64_t attempt) { return "item-" + std::to_string(7 + attempt); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root() / c.name;
        fs::create_directory(folder);
        writePlain(folder / "item-7", "someone else's");
        writePlain(folder / "item-8", "another");
        // Ends with each round of the loop, so the real calls are back before the next case
        // begins.
        StandInFileSystem fileSystem(c.link, c.renameWithoutReplacing);

        // Declared apart because ASSERT_NO_THROW puts its statement in a block of its own, and the
        // names are needed after it.
        fs::path first, second;
        ASSERT_NO_THROW(first = writeNew(folder, nameFor, dataFromString("new"), FileProtection::complete));
        EXPECT_EQ(first, folder / "item-9");
        EXPECT_EQ(stringFromData(readFile(first)), "new");
        EXPECT_EQ(modeOf(first), 0600u);
        ASSERT_NO_THROW(second = writeNew(folder, nameFor, dataFromString("newer"), FileProtection::none));
        EXPECT_EQ(second, folder / "item-10");
        EXPECT_EQ(stringFromData(readFile(second)), "newer");
        EXPECT_EQ(modeOf(second), 0644u);

        EXPECT_EQ(stringFromData(readFile(folder / "item-7")), "someone else's");
        EXPECT_EQ(stringFromData(readFile(folder / "item-8")), "another");
        // Also shows that no temporary file or placeholder is left, whichever way the file was
        // named.
        EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{"item-10", "item-7", "item-8", "item-9"}));
    }
}

TEST_F(FilesTest, ANamingErrorOtherThanAMissingWayOfNamingPassesAndLeavesNothing) {
    struct Case {
        const char* name;
        int link;
        int renameWithoutReplacing;
        std::errc expected;
    };
    // EIO does not mean that hard links are unsupported, so it is final and no other way is tried.
    // EPERM from link does lead on to renameat2, whose EACCES is then the error reported.
    const Case cases[] = {
        {"link: EIO", EIO, 0, std::errc::io_error},
        {"link: EPERM, renameat2: EACCES", EPERM, EACCES, std::errc::permission_denied},
    };
    const auto nameFor = [](std::uint64_t attempt) { return "item-" + std::to_string(7 + attempt); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root() / c.name;
        fs::create_directory(folder);
        StandInFileSystem fileSystem(c.link, c.renameWithoutReplacing);
        const auto code = writeNewFails([&] { writeNew(folder, nameFor, dataFromString("new"), FileProtection::complete); });
        ASSERT_TRUE(code.has_value()) << "no error";
        EXPECT_EQ(*code, c.expected);
        // The folder was empty before, so anything in it now would be a left-over of the failed
        // write.
        EXPECT_EQ(entriesOf(folder), std::vector<std::string>{});
    }
}

// A name whose folder entry may not be on disk is no name to hand out: the file goes again,
// whichever way it was named, but not a file that took the name since.
TEST_F(FilesTest, AFailedFolderFlushTakesTheNewNameAwayAgain) {
    struct Case {
        const char* name;
        int link;
        int renameWithoutReplacing;
        bool replacedMeanwhile;
    };
    // The pairs steer writeNew through its ways of naming a file, as in the tests above. In each
    // case the naming works and only the flush after it fails.
    const Case cases[] = {
        {"linked", 0, 0, false},
        {"renamed without replacing", EPERM, 0, false},
        {"renamed over a placeholder", EOPNOTSUPP, EINVAL, false},
        {"another file renamed over it before the flush", 0, 0, true},
    };
    const auto nameFor = [](std::uint64_t attempt) { return "item-" + std::to_string(7 + attempt); };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path folder = root() / c.name;
        fs::create_directory(folder);
        writePlain(folder / "item-7", "someone else's");
        std::function<void()> replace;
        if (c.replacedMeanwhile) {
            writePlain(root() / "newcomer", "a newcomer's");
            // item-7 is taken, so writeNew has just named its file item-8. The rename puts another
            // file there before the flush reports its error, so removing by name alone would
            // delete the newcomer's file.
            replace = [&] { fs::rename(root() / "newcomer", folder / "item-8"); };
        }
        // EIO is the answer of the folder flush. An empty `replace` means that nothing happens
        // before it.
        StandInFileSystem fileSystem(c.link, c.renameWithoutReplacing, EIO, replace);
        const auto code = writeNewFails([&] { writeNew(folder, nameFor, dataFromString("new"), FileProtection::complete); });
        ASSERT_TRUE(code.has_value()) << "no error";
        EXPECT_EQ(*code, std::errc::io_error);
        EXPECT_EQ(stringFromData(readFile(folder / "item-7")), "someone else's");
        if (c.replacedMeanwhile) {
            EXPECT_EQ(entriesOf(folder), (std::vector<std::string>{"item-7", "item-8"}));
            EXPECT_EQ(stringFromData(readFile(folder / "item-8")), "a newcomer's");
        } else {
            // item-8 was given and taken away again, and the file that was there before is
            // untouched.
            EXPECT_EQ(entriesOf(folder), std::vector<std::string>{"item-7"});
        }
    }
}

TEST_F(FilesTest, BinaryContentsRoundTrip) {
    Data contents;
    // The cast keeps the low eight bits, and because 7 is odd each byte value turns up within 256
    // steps. The data thus includes zeros and bytes that are no valid text.
    for (int i = 0; i < 200000; ++i) contents.push_back(static_cast<std::uint8_t>(i * 7));
    contents[10] = 0;
    writeAtomically(root() / "blob", contents, FileProtection::complete);
    EXPECT_EQ(readFile(root() / "blob"), contents);
}

TEST_F(FilesTest, WriteIntoAMissingOrImpossibleFolderThrows) {
    writePlain(root() / "file", "x");
    struct Case {
        fs::path target;
        std::errc error;
    };
    // Unlike createDirectory, a write does not make missing parents: it fails with the error for
    // the folder and leaves the root as it was.
    const Case cases[] = {
        {root() / "missing" / "target", std::errc::no_such_file_or_directory},
        {root() / "file" / "target", std::errc::not_a_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        try {
            writeAtomically(c.target, dataFromString("new"), FileProtection::complete);
            ADD_FAILURE() << "no error";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), c.error);
        }
    }
    EXPECT_EQ(entriesOf(root()), std::vector<std::string>{"file"});
    EXPECT_EQ(stringFromData(readFile(root() / "file")), "x");
}

TEST_F(FilesTest, FailedRenameLeavesNoTemporaryFile) {
    // The temporary file is written fine; only the final rename over a folder fails.
    fs::create_directory(root() / "target");
    writePlain(root() / "target" / "inside", "kept");
    // A file cannot be renamed over a folder, so the last step fails after the data is written.
    // The temporary file must go and the folder keep what it holds.
    EXPECT_THROW(writeAtomically(root() / "target", dataFromString("new"), FileProtection::complete),
                 fs::filesystem_error);
    EXPECT_EQ(entriesOf(root()), std::vector<std::string>{"target"});
    EXPECT_EQ(stringFromData(readFile(root() / "target" / "inside")), "kept");
}

TEST_F(FilesTest, FailedWriteKeepsTheOldFile) {
    const fs::path target = root() / "state";
    writeAtomically(target, dataFromString("old contents"), FileProtection::complete);

    // A file size limit makes write() itself fail halfway (the tests run as root, so
    // folder permissions would not stop them).
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going past the limit raises SIGXFSZ, which ends the process by default. Once it is ignored,
    // write returns EFBIG, the error expected below.
    auto* previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    // Only the soft limit is lowered, so it can be raised again afterwards. The 100000 bytes go
    // well past 4096.
    limited.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);

    // The outcome is only noted here and checked after the limit and the handler are back, so a
    // failed check cannot leave the rest of the run under the small limit.
    std::optional<std::error_code> code;
    try {
        writeAtomically(target, Data(100000, 'n'), FileProtection::complete);
    } catch (const fs::filesystem_error& error) {
        code = error.code();
    }
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);

    ASSERT_TRUE(code.has_value()) << "no error";
    EXPECT_EQ(*code, std::errc::file_too_large);
    EXPECT_EQ(stringFromData(readFile(target)), "old contents");
    EXPECT_EQ(entriesOf(root()), std::vector<std::string>{"state"});
}

TEST_F(FilesTest, ReaderSeesOldOrNewContentsNeverAPart) {
    const fs::path target = root() / "shared";
    // The two texts differ in letter and in length, so a mixture, a cut-off text or an empty file
    // equals neither of them.
    const std::string a(64 * 1024, 'a');
    const std::string b(96 * 1024, 'b');
    writeAtomically(target, dataFromString(a), FileProtection::complete);

    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 200; ++i) {
            // Starts with b, since the file holds a, so the first write already changes the
            // contents.
            writeAtomically(target, dataFromString(i % 2 ? a : b), FileProtection::complete);
        }
        done = true;
    });
    int reads = 0;
    int torn = 0;
    // Reads as long as the writer works, and at least ten times in case it is done before the
    // reader gets going.
    while (!done || reads < 10) {
        const std::string seen = stringFromData(readFile(target));
        // Counted instead of asserted: leaving the test here would destroy a thread that has not
        // been joined, which ends the process.
        if (seen != a && seen != b) ++torn;
        ++reads;
    }
    // Joined before the folder is listed, so that no temporary file of a write still under way is
    // counted.
    writer.join();
    EXPECT_EQ(torn, 0) << "of " << reads << " reads";
    EXPECT_EQ(entriesOf(root()), std::vector<std::string>{"shared"});
}

TEST_F(FilesTest, ReadFileErrors) {
    fs::create_directory(root() / "folder");
    struct Case {
        fs::path path;
        std::errc error;
    };
    // On Linux a folder can be opened for reading and only the read fails, so this error has to be
    // caught at that later step too.
    const Case cases[] = {
        {root() / "missing", std::errc::no_such_file_or_directory},
        {root() / "folder", std::errc::is_a_directory},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        try {
            readFile(c.path);
            ADD_FAILURE() << "no error";
        } catch (const fs::filesystem_error& error) {
            EXPECT_EQ(error.code(), c.error);
            // The error must carry the path that was asked for, so that a message made from it
            // names the right file.
            EXPECT_EQ(error.path1(), c.path);
        }
    }
}
