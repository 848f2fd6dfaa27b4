/*
 * Interposes the C library's flush, link and rename calls for the whole process and kills the
 * process around the one that matches the armed step. Each definition in the extern "C" block
 * looks up the next definition of its symbol, asks flushIsWatched or namingIsWatched whether this
 * call counts, and hands both to around, which runs the real call and decides whether to end the
 * process. The watched folder, step and moment are plain globals that arm fills before it raises
 * the atomic flag, and the checks read that flag first. The name, step and moment functions turn
 * the enums into text and back.
 */
#include "Support/ProcessEndingFileSteps.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vorli::test {

namespace {

namespace fs = std::filesystem;
using Step = ProcessEndingFileSteps::Step;
using Moment = ProcessEndingFileSteps::Moment;

// Set once, before `armed`, in a child that has started no thread of its own yet.
std::string watchedFolder;
Step watchedStep = Step::fileFlush;
Moment watchedMoment = Moment::before;
std::atomic<bool> armed{false};

[[noreturn]] void endThisProcess() {
    ::kill(::getpid(), SIGKILL);
    // SIGKILL cannot be blocked or caught; this only keeps the compiler content.
    for (;;) ::pause();
}

// Asks the kernel through the /proc link which path the descriptor was opened on, and gives an
// empty string when the link cannot be read.
std::string descriptorPath(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[4096];
    const ssize_t length = ::readlink(link, target, sizeof target - 1);
    // readlink writes no terminating zero, so the string is built from the returned length.
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The path a name given relative to a folder descriptor stands for.
fs::path resolved(int folderFd, const char* name) {
    // A null name becomes an empty path, because constructing a path from a null pointer is
    // undefined.
    const fs::path path(name != nullptr ? name : "");
    // An absolute name ignores the folder descriptor, just as the *at calls themselves do.
    if (path.is_absolute()) return path.lexically_normal();
    const fs::path base = folderFd == AT_FDCWD ? fs::current_path() : fs::path(descriptorPath(folderFd));
    // Normalizing is purely textual: base /tmp/a with name ../b/x gives /tmp/b/x, without touching
    // the disk or following links.
    return (base / path).lexically_normal();
}

bool isWatched(Step step) { return armed.load() && watchedStep == step; }

// The step a flush of `fd` is, if it is one of the watched folder's.
bool flushIsWatched(int fd) {
    // The flag is tested before the other globals, so they are read only after arm has finished
    // writing them. Leaving here also spares unarmed flushes the path lookup.
    if (!armed.load() || watchedStep == Step::naming) return false;
    struct stat info {};
    // Only fstat here: the C library's own calls are the ones being watched, and must not recurse.
    if (::fstat(fd, &info) != 0) return false;
    const fs::path path = fs::path(descriptorPath(fd)).lexically_normal();
    // The folder itself must be the one flushed; flushing its parent or a subfolder does not
    // count.
    if (watchedStep == Step::folderFlush) return S_ISDIR(info.st_mode) && path == fs::path(watchedFolder);
    // Only direct children count: with /tmp/w watched, /tmp/w/a matches and /tmp/w/sub/a does not.
    return S_ISREG(info.st_mode) && path.parent_path() == fs::path(watchedFolder);
}

bool namingIsWatched(int folderFd, const char* name) {
    // The caller passes the destination, so moving a file out of the folder does not match. The
    // step is tested first, so paths are resolved only when a naming step is armed.
    return isWatched(Step::naming) && resolved(folderFd, name).parent_path() == fs::path(watchedFolder);
}

template <class Function>
Function* next(const char* name) {
    // RTLD_NEXT searches after the object holding this code. A default lookup could return the
    // definition below, which would then call itself without end.
    void* found = ::dlsym(RTLD_NEXT, name);
    // Without the real function the call can neither be passed on nor reported sensibly.
    if (found == nullptr) std::abort();
    return reinterpret_cast<Function*>(found);
}

// Runs the C library's call, ending the process around it when the step is the watched one.
template <class Call>
int around(bool watched, Call&& call) {
    if (watched && watchedMoment == Moment::before) endThisProcess();
    const int result = call();
    // A failed call does not end the process, so the caller sees the error and a later successful
    // call can still be the one that ends it.
    if (watched && watchedMoment == Moment::after && result == 0) endThisProcess();
    return result;
}

}  // namespace

void ProcessEndingFileSteps::arm(const fs::path& folder, Step step, Moment moment) {
    // The kernel reports descriptor paths with symbolic links resolved, so the folder is resolved
    // the same way before the textual comparisons. The weak form also accepts a folder that does
    // not exist yet.
    watchedFolder = fs::weakly_canonical(folder).lexically_normal().string();
    watchedStep = step;
    watchedMoment = moment;
    // Raised last: a thread that sees true here also sees the three values written above.
    armed.store(true);
}

std::string ProcessEndingFileSteps::name(Step step) {
    switch (step) {
        case Step::fileFlush: return "file-flush";
        case Step::naming: return "naming";
        case Step::folderFlush: return "folder-flush";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

std::string ProcessEndingFileSteps::name(Moment moment) { return moment == Moment::before ? "before" : "after"; }

ProcessEndingFileSteps::Step ProcessEndingFileSteps::step(const std::string& name) {
    // Searching through name keeps both directions in agreement, so the texts are written down
    // once.
    for (Step step : {Step::fileFlush, Step::naming, Step::folderFlush}) {
        if (ProcessEndingFileSteps::name(step) == name) return step;
    }
    throw std::invalid_argument("no file step " + name);
}

ProcessEndingFileSteps::Moment ProcessEndingFileSteps::moment(const std::string& name) {
    if (name == "before") return Moment::before;
    if (name == "after") return Moment::after;
    throw std::invalid_argument("no moment " + name);
}

}  // namespace vorli::test

using vorli::test::around;
using vorli::test::flushIsWatched;
using vorli::test::namingIsWatched;
using vorli::test::next;

extern "C" {

int fsync(int fd) {
    // The static makes the lookup happen once, on the first call, even if several threads arrive
    // together.
    static auto* real = next<int(int)>("fsync");
    return around(flushIsWatched(fd), [&] { return real(fd); });
}

int fdatasync(int fd) {
    static auto* real = next<int(int)>("fdatasync");
    return around(flushIsWatched(fd), [&] { return real(fd); });
}

int link(const char* from, const char* to) noexcept {
    // link and rename carry no folder descriptor; AT_FDCWD makes a relative destination resolve
    // against the current folder.
    static auto* real = next<int(const char*, const char*)>("link");
    return around(namingIsWatched(AT_FDCWD, to), [&] { return real(from, to); });
}

int linkat(int fromFd, const char* from, int toFd, const char* to, int flags) noexcept {
    static auto* real = next<int(int, const char*, int, const char*, int)>("linkat");
    return around(namingIsWatched(toFd, to), [&] { return real(fromFd, from, toFd, to, flags); });
}

int rename(const char* from, const char* to) noexcept {
    static auto* real = next<int(const char*, const char*)>("rename");
    return around(namingIsWatched(AT_FDCWD, to), [&] { return real(from, to); });
}

int renameat(int fromFd, const char* from, int toFd, const char* to) noexcept {
    static auto* real = next<int(int, const char*, int, const char*)>("renameat");
    return around(namingIsWatched(toFd, to), [&] { return real(fromFd, from, toFd, to); });
}

// The flags go through untouched and play no part in the match, so an exchange or a no-replace
// rename is judged by its destination alone.
int renameat2(int fromFd, const char* from, int toFd, const char* to, unsigned int flags) noexcept {
    static auto* real = next<int(int, const char*, int, const char*, unsigned int)>("renameat2");
    return around(namingIsWatched(toFd, to), [&] { return real(fromFd, from, toFd, to, flags); });
}

}  // extern "C"
