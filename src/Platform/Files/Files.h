#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/Data/Data.h"

// The app's files: the Application Support folder, file protection, atomic writes.
// File-system failures are thrown as std::filesystem::filesystem_error and pass through.
namespace vorli::platform::files {

// Protection classes of the platform. On this platform every protected folder is private
// to the user (0700) and every protected file too (0600); `none` leaves the mode alone.
enum class FileProtection { none, complete, completeUnlessOpen, completeUntilFirstUserAuthentication };

// The user's Application Support folder: $XDG_DATA_HOME/VORLI (default ~/.local/share/VORLI),
// or the root a test installed. Created (0700) when missing, made 0700 when it grants others more;
// a link in its place is refused (ELOOP), while links above it are followed.
std::filesystem::path applicationSupportDirectory();
// The same folder without creating anything.
std::filesystem::path applicationSupportPath();
// Installs a root for the whole process (tests); nullopt restores the default.
void installApplicationSupportRoot(std::optional<std::filesystem::path> root);

// Creates the folder and any missing parents. With a protection, the folders it makes are 0700
// from the start, an existing folder that grants anything to others is made private too, and
// one that is a link is refused (ELOOP) rather than followed; existing parents keep their modes.
void createDirectory(const std::filesystem::path& path, FileProtection protection);
// Applies the protection to an existing file or folder.
void setProtection(const std::filesystem::path& path, FileProtection protection);
// Makes a file private (0600) ahead of a library that writes it with modes of its own: a missing
// one is created empty with that mode (unless `createWhenMissing` is false: then it stays
// missing), an existing one that grants anything to others is narrowed. Anything but a regular
// file fails, naming the path, and is left as it is: a link (ELOOP, never followed), a folder
// (EISDIR), a FIFO or device (EINVAL, without waiting on it).
void protectFile(const std::filesystem::path& path, bool createWhenMissing);

// Writes the whole file through a temporary file in the same folder, flushed to disk
// and renamed over the target: a reader sees the old or the new contents, never a part.
void writeAtomically(const std::filesystem::path& path, const Data& contents, FileProtection protection);
Data readFile(const std::filesystem::path& path);

// Writes a new file under the first name of nameFor(0), nameFor(1), ... that is free in
// `folder`, and never replaces a file: the contents go to a temporary file there, are flushed
// to disk, and only then take the name, with an operation that fails on an existing one; then
// the folder is flushed. A name therefore never shows a part of the contents, whenever the
// process ends. On a file system without hard links (vfat, exFAT, some FUSE ones) the name is
// taken by a rename that refuses to replace, or where even that is missing, by an empty file
// created exclusively under the name and the contents renamed over it: there the name may show
// an empty file for a moment, or for good if the process ends in between, but never a part.
// `check`, when given, runs on the named file after the folder's flush; when the flush or
// `check` fails, the name is removed again (if it still names this file) before the error
// passes, so that a failed write leaves no file behind. Returns the path written. The temporary
// file is ".<nameFor(0)>.XXXXXX", locked while its writer works on it; one that a writer left
// behind when it ended is what removeAbandonedTemporaryFiles removes.
std::filesystem::path writeNew(const std::filesystem::path& folder,
                               const std::function<std::string(std::uint64_t attempt)>& nameFor,
                               const Data& contents, FileProtection protection,
                               const std::function<void(const std::filesystem::path& written)>& check = {});

// Removes from `folder` the temporary files of writeNew whose writer is gone, for the names that
// `isTargetName` accepts; a write still under way is left alone. Nothing fails: what cannot be
// read or removed stays.
void removeAbandonedTemporaryFiles(const std::filesystem::path& folder,
                                   const std::function<bool(std::string_view name)>& isTargetName);

namespace detail {

// The calls writeNew names its file and flushes folders with: the C library's link(),
// renameat2(..., RENAME_NOREPLACE) on names relative to the current folder, and fsync() of a
// folder. Tests put stand-ins in their place to play a file system without hard links or one
// whose flush fails; nothing else changes them, and never while a write runs.
extern int (*linkFile)(const char* from, const char* to);
extern int (*renameWithoutReplacing)(const char* from, const char* to);
extern int (*syncFolder)(int folderFd);

}  // namespace detail

}  // namespace vorli::platform::files
