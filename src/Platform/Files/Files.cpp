#include "Platform/Files/Files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vorli::platform::files {

namespace fs = std::filesystem;

namespace detail {

int (*linkFile)(const char* from, const char* to) = ::link;
int (*renameWithoutReplacing)(const char* from, const char* to) = [](const char* from, const char* to) {
    return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
};
int (*syncFolder)(int folderFd) = ::fsync;

}  // namespace detail

namespace {

constexpr mode_t kPrivateFolderMode = 0700;
constexpr mode_t kPrivateFileMode = 0600;

std::mutex& rootMutex() {
    static std::mutex mutex;
    return mutex;
}

std::optional<fs::path>& installedRoot() {
    static std::optional<fs::path> root;
    return root;
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& path1, const fs::path& path2, int error) {
    throw fs::filesystem_error(what, path1, path2, std::error_code(error, std::generic_category()));
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }
    // Closing is where some file systems report a failed write, so the caller sees it.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd);
    }

private:
    int fd_;
};

// Removes the temporary file unless it has been renamed into place.
class TemporaryFile {
public:
    explicit TemporaryFile(fs::path path) : path_(std::move(path)) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    const fs::path& path() const { return path_; }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home) return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
        buffer.resize(buffer.size() * 2);
    }
    if (result && result->pw_dir) return result->pw_dir;
    return "/";
}

fs::path defaultApplicationSupportPath() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        // A relative value is invalid by the base directory rules and must be ignored.
        fs::path base(xdg);
        if (base.is_absolute()) return base / "VORLI";
    }
    return fs::path(homeDirectory()) / ".local" / "share" / "VORLI";
}

bool grantsOthers(mode_t mode) { return (mode & 077) != 0; }

// Makes a folder private (0700) through a descriptor of the folder itself, opened without
// following a link: a link in its place is refused, so that the folder it points to, somewhere
// else, is never narrowed. `exactly` for a folder just made, which gets 0700 whatever the umask
// left of it; one found is only narrowed when it grants others anything.
void protectFolder(const fs::path& folder, bool exactly) {
    // O_RDONLY, not O_PATH: a descriptor of O_PATH cannot be changed by fchmod.
    FileDescriptor fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0) {
        const int error = errno;
        // With O_DIRECTORY a link is "not a directory" (ENOTDIR) rather than ELOOP.
        struct stat named {};
        if ((error == ENOTDIR || error == ELOOP) && ::lstat(folder.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
            throwErrno("cannot protect directory, which is a symbolic link", folder, ELOOP);
        }
        throwErrno("cannot protect directory", folder, error);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwErrno("cannot protect directory", folder, errno);
    const mode_t mode = info.st_mode & 07777;
    if ((exactly ? mode != kPrivateFolderMode : grantsOthers(mode)) && ::fchmod(fd.get(), kPrivateFolderMode) != 0) {
        throwErrno("cannot protect directory", folder, errno);
    }
}

// Creates the missing folders of `path` from the top down. Folders that already exist,
// including ones another thread or process creates meanwhile, are left as they are, but for
// the last one with `protectLast`: an earlier version, or the user, may have made it wider. Links
// on the way are followed (a data home kept elsewhere), but the last folder, when protected, must
// be a folder itself.
void createFolders(const fs::path& requested, bool protectParents, bool protectLast) {
    if (requested.empty()) throwErrno("cannot create directory", requested, ENOENT);
    fs::path target = requested.has_filename() ? requested : requested.parent_path();

    std::vector<fs::path> missing;
    for (fs::path current = target; !current.empty();) {
        struct stat info {};
        if (::stat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) throwErrno("cannot create directory", current, ENOTDIR);
            break;
        }
        if (errno != ENOENT) throwErrno("cannot create directory", current, errno);
        missing.push_back(current);
        fs::path parent = current.parent_path();
        if (parent == current) break;
        current = std::move(parent);
    }

    bool madeLast = false;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const bool isLast = std::next(it) == missing.rend();
        const bool protect = isLast ? protectLast : protectParents;
        // A private folder is made private, not made open and narrowed afterwards: in between,
        // under a wide umask, another user could put a folder of their own into it, which no
        // later narrowing takes away. Shared parents get the usual mode.
        if (::mkdir(it->c_str(), protect ? kPrivateFolderMode : 0777) != 0) {
            const int error = errno;
            std::error_code ec;
            if (error == EEXIST && fs::is_directory(*it, ec)) continue;
            throwErrno("cannot create directory", *it, error);
        }
        if (isLast) {
            madeLast = true;
        } else if (protect) {
            protectFolder(*it, true);
        }
    }
    // Also when it was there before, or another process made it just now.
    if (protectLast) protectFolder(target, madeLast);
}

// The mode a file created with open(0666) would get, read without touching the umask
// (umask() would change it for every thread while we look).
mode_t defaultFileMode() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Umask:", 0) == 0) {
            try {
                return 0666 & ~static_cast<mode_t>(std::stoul(line.substr(6), nullptr, 8));
            } catch (const std::exception&) {
                break;
            }
        }
    }
    return 0644;
}

void writeAll(int fd, const Data& contents, const fs::path& path) {
    const std::uint8_t* data = contents.data();
    std::size_t left = contents.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot write file", path, errno);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

// Flushes the folder's entries, which is what makes a rename or a new name durable.
void flushFolder(const fs::path& folder) {
    FileDescriptor folderFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folderFd.get() < 0) throwErrno("cannot open directory", folder, errno);
    // Some file systems cannot sync a folder and say EINVAL; there is nothing more to do there.
    if (detail::syncFolder(folderFd.get()) != 0 && errno != EINVAL) throwErrno("cannot flush directory", folder, errno);
}

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes `path` if it still names the file open as `fd`: a name that another writer has taken
// over since stays. Nothing fails: this runs on the way out of a failed write.
void removeIfStillNaming(const fs::path& path, int fd) {
    struct stat opened {};
    struct stat named {};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0 || !sameFile(opened, named)) return;
    ::unlink(path.c_str());
}

// How writeNew gives its file a name without replacing one, each where the file system lacks the
// one before: a second name for the file (link), a rename that fails on an existing name, or an
// empty file created exclusively under the name and the file renamed over it.
enum class Naming { link, renameWithoutReplacing, placeholder };

// Names the temporary file `target` and gives 0, or gives the call's errno: EEXIST when the
// name is taken, whichever way.
int nameFile(Naming naming, const fs::path& temporary, const fs::path& target) {
    switch (naming) {
        case Naming::link: return detail::linkFile(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
        case Naming::renameWithoutReplacing:
            return detail::renameWithoutReplacing(temporary.c_str(), target.c_str()) == 0 ? 0 : errno;
        case Naming::placeholder: {
            // Creating the empty file is what takes the name; the rename that follows puts the
            // whole contents in its place in one step. Until then the name shows an empty file
            // (and keeps it if the process ends first), never a part of the contents.
            FileDescriptor placeholder(
                ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
            if (placeholder.get() < 0) return errno;
            if (::rename(temporary.c_str(), target.c_str()) != 0) {
                const int error = errno;
                removeIfStillNaming(target, placeholder.get());
                return error;
            }
            return 0;
        }
    }
    return EINVAL;
}

// Whether the way of naming failed only because the file system does not offer it.
bool isUnsupported(Naming naming, int error) {
    switch (naming) {
        // EPERM: "the file system does not support hard links" (vfat, exFAT); EOPNOTSUPP: FUSE.
        case Naming::link: return error == EPERM || error == EOPNOTSUPP;
        // EINVAL: the flag is unknown to the file system; ENOSYS: to the kernel.
        case Naming::renameWithoutReplacing: return error == EINVAL || error == ENOSYS;
        case Naming::placeholder: return false;
    }
    return false;
}

constexpr std::string_view kTemporarySuffix = ".XXXXXX";
// How often a new temporary file is tried when a sweep removed the last one before it was locked.
constexpr int kTemporaryFileAttempts = 8;

// The target's name of a temporary file ".<target>.XXXXXX", or nothing for any other name.
std::optional<std::string_view> temporaryTarget(std::string_view name) {
    if (name.size() < 1 + 1 + kTemporarySuffix.size() || name.front() != '.') return std::nullopt;
    const std::string_view suffix = name.substr(name.size() - kTemporarySuffix.size());
    if (suffix.front() != '.') return std::nullopt;
    for (char c : suffix.substr(1)) {
        const bool letterOrDigit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letterOrDigit) return std::nullopt;
    }
    return name.substr(1, name.size() - 1 - kTemporarySuffix.size());
}

}  // namespace

fs::path applicationSupportPath() {
    {
        std::lock_guard lock(rootMutex());
        if (installedRoot()) return *installedRoot();
    }
    return defaultApplicationSupportPath();
}

fs::path applicationSupportDirectory() {
    fs::path path = applicationSupportPath();
    // The shared parents (~/.local/share) keep the user's usual modes; only our own folder is private.
    createFolders(path, false, true);
    return path;
}

void installApplicationSupportRoot(std::optional<fs::path> root) {
    std::lock_guard lock(rootMutex());
    installedRoot() = std::move(root);
}

void createDirectory(const fs::path& path, FileProtection protection) {
    const bool protect = protection != FileProtection::none;
    createFolders(path, protect, protect);
}

void setProtection(const fs::path& path, FileProtection protection) {
    if (protection == FileProtection::none) return;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) throwErrno("cannot protect", path, errno);
    const mode_t mode = S_ISDIR(info.st_mode) ? kPrivateFolderMode : kPrivateFileMode;
    if (::chmod(path.c_str(), mode) != 0) throwErrno("cannot protect", path, errno);
}

void protectFile(const fs::path& path, bool createWhenMissing) {
    // No link is followed: one in the place of a side file would otherwise have a file elsewhere
    // narrowed (or made). The open does not wait: on a FIFO it would wait for a writer for good.
    const int flags =
        O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK | (createWhenMissing ? O_CREAT : 0);
    FileDescriptor fd(::open(path.c_str(), flags, kPrivateFileMode));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT && !createWhenMissing) return;
        struct stat named {};
        if (error == ELOOP && ::lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode)) {
            throwErrno("cannot protect a symbolic link", path, ELOOP);
        }
        throwErrno("cannot protect", path, error);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwErrno("cannot protect", path, errno);
    if (!S_ISREG(info.st_mode)) {
        throwErrno("cannot protect what is not a regular file", path, S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
    }
    if (grantsOthers(info.st_mode) && ::fchmod(fd.get(), kPrivateFileMode) != 0) {
        throwErrno("cannot protect", path, errno);
    }
}

void writeAtomically(const fs::path& path, const Data& contents, FileProtection protection) {
    if (!path.has_filename()) throwErrno("cannot write file", path, EISDIR);
    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");

    std::string name = ".";
    name += path.filename().string();
    name += ".XXXXXX";
    std::string pattern = (folder / name).string();
    // mkostemp creates the file 0600, so the contents are never readable by others,
    // whatever mode the finished file gets.
    FileDescriptor fd(::mkostemp(pattern.data(), O_CLOEXEC));
    if (fd.get() < 0) throwErrno("cannot create temporary file", path, errno);
    TemporaryFile temporary{fs::path(pattern)};

    writeAll(fd.get(), contents, temporary.path());

    mode_t mode = kPrivateFileMode;
    if (protection == FileProtection::none) {
        // Without a protection class the mode is left alone: a replaced file keeps its own.
        struct stat existing {};
        mode = ::stat(path.c_str(), &existing) == 0 ? (existing.st_mode & 07777) : defaultFileMode();
    }
    if (::fchmod(fd.get(), mode) != 0) throwErrno("cannot set file mode", temporary.path(), errno);
    if (::fsync(fd.get()) != 0) throwErrno("cannot flush file", temporary.path(), errno);
    if (fd.close() != 0) throwErrno("cannot close file", temporary.path(), errno);

    if (::rename(temporary.path().c_str(), path.c_str()) != 0) {
        throwErrno("cannot replace file", temporary.path(), path, errno);
    }
    temporary.release();

    // The rename itself is only durable once the folder's entry is on disk.
    flushFolder(folder);
}

fs::path writeNew(const fs::path& folder, const std::function<std::string(std::uint64_t)>& nameFor,
                  const Data& contents, FileProtection protection, const std::function<void(const fs::path&)>& check) {
    const std::string pattern = (folder / ("." + nameFor(0) + std::string(kTemporarySuffix))).string();

    // The lock tells a sweep that the file is being written. A sweep that found the file before
    // the lock was taken may have removed it; then it has no name any more and another is made.
    std::string name;
    int created = -1;
    for (int attempt = 0; created < 0; ++attempt) {
        if (attempt == kTemporaryFileAttempts) throwErrno("cannot keep temporary file", folder / nameFor(0), ENOENT);
        name = pattern;
        // 0600 from the start, so the contents are never readable by others.
        FileDescriptor fd(::mkostemp(name.data(), O_CLOEXEC));
        if (fd.get() < 0) throwErrno("cannot create temporary file", folder / nameFor(0), errno);
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                const int error = errno;
                ::unlink(name.c_str());
                throwErrno("cannot lock temporary file", name, error);
            }
        }
        struct stat info {};
        if (::fstat(fd.get(), &info) != 0) {
            const int error = errno;
            ::unlink(name.c_str());
            throwErrno("cannot read file", name, error);
        }
        if (info.st_nlink > 0) created = fd.release();
    }
    FileDescriptor fd(created);
    TemporaryFile temporary{fs::path(name)};

    writeAll(fd.get(), contents, temporary.path());
    const mode_t mode = protection == FileProtection::none ? defaultFileMode() : kPrivateFileMode;
    if (::fchmod(fd.get(), mode) != 0) throwErrno("cannot set file mode", temporary.path(), errno);
    if (::fsync(fd.get()) != 0) throwErrno("cannot flush file", temporary.path(), errno);

    // Each way of naming fails with EEXIST instead of replacing, so a name taken meanwhile, by
    // this process or another, is passed over.
    Naming naming = Naming::link;
    fs::path target;
    for (std::uint64_t attempt = 0;;) {
        target = folder / nameFor(attempt);
        const int error = nameFile(naming, temporary.path(), target);
        if (error == 0) break;
        if (error == EEXIST) {
            ++attempt;
        } else if (isUnsupported(naming, error)) {
            naming = naming == Naming::link ? Naming::renameWithoutReplacing : Naming::placeholder;
        } else {
            throwErrno("cannot name file", temporary.path(), target, error);
        }
    }
    // From here on the file is whole under its name. After a link, a temporary name that
    // outlives a failed removal, or the process, is a second name of the same file, and the next
    // sweep removes it; a rename has taken it away already.
    temporary.release();
    if (naming == Naming::link) ::unlink(name.c_str());
    try {
        flushFolder(folder);
        if (check) check(target);
    } catch (...) {
        // A file whose name may not last, or that its writer will not hand on, goes again:
        // otherwise it would stay under its name with no one knowing of it (a backup whose key
        // the caller never got), and a retry would write a second one.
        removeIfStillNaming(target, fd.get());
        try {
            flushFolder(folder);
        } catch (const fs::filesystem_error&) {
        }
        throw;
    }
    fd.close();
    return target;
}

void removeAbandonedTemporaryFiles(const fs::path& folder, const std::function<bool(std::string_view)>& isTargetName) {
    std::error_code error;
    for (fs::directory_iterator entries(folder, error); !error && entries != fs::directory_iterator();
         entries.increment(error)) {
        const fs::directory_entry& entry = *entries;
        const std::string name = entry.path().filename().string();
        const auto target = temporaryTarget(name);
        if (!target || !isTargetName(*target)) continue;
        FileDescriptor fd(::open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (fd.get() < 0) continue;
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) continue;
        // A writer holds the lock for as long as it works on the file; its end releases it.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
        struct stat named {};
        if (::lstat(entry.path().c_str(), &named) != 0 || named.st_dev != opened.st_dev ||
            named.st_ino != opened.st_ino) {
            continue;
        }
        ::unlink(entry.path().c_str());
    }
}

Data readFile(const fs::path& path) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) throwErrno("cannot read file", path, errno);
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) throwErrno("cannot read file", path, errno);
    if (S_ISDIR(info.st_mode)) throwErrno("cannot read file", path, EISDIR);

    Data contents;
    if (info.st_size > 0) contents.reserve(static_cast<std::size_t>(info.st_size));
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd.get(), buffer, sizeof buffer);
        if (count < 0) {
            if (errno == EINTR) continue;
            throwErrno("cannot read file", path, errno);
        }
        if (count == 0) break;
        contents.insert(contents.end(), buffer, buffer + count);
    }
    return contents;
}

}  // namespace vorli::platform::files
