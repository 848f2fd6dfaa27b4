#include "Support/SqliteLockWaits.h"

#include <sqlite3.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace vorli::test {

namespace {

std::mutex mutex;
std::condition_variable slept;
std::uint64_t sleeps = 0;
sqlite3_vfs* original = nullptr;
sqlite3_vfs counting{};

int countedSleep(sqlite3_vfs*, int microseconds) {
    {
        std::lock_guard lock(mutex);
        ++sleeps;
    }
    slept.notify_all();
    return original->xSleep(original, microseconds);
}

}  // namespace

void SqliteLockWaits::install() {
    static std::once_flag once;
    std::call_once(once, [] {
        original = sqlite3_vfs_find(nullptr);
        if (original == nullptr) throw std::runtime_error("SQLite has no default VFS");
        // The copy keeps the original's data and methods, which read their settings from the
        // VFS they are called with; only the name (the original keeps its own) and the sleep
        // differ.
        counting = *original;
        counting.pNext = nullptr;
        counting.zName = "vorli-lock-wait-counting";
        counting.xSleep = &countedSleep;
        if (sqlite3_vfs_register(&counting, 1) != SQLITE_OK) throw std::runtime_error("cannot register the VFS");
    });
}

std::uint64_t SqliteLockWaits::count() {
    std::lock_guard lock(mutex);
    return sleeps;
}

bool SqliteLockWaits::waitForMoreThan(std::uint64_t seen, const std::function<bool()>& over,
                                      std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::unique_lock lock(mutex);
    // A sleep wakes the wait at once; the slices are for `over`, which nothing signals.
    while (sleeps <= seen && !over() && std::chrono::steady_clock::now() < end) {
        slept.wait_for(lock, std::chrono::milliseconds(10));
    }
    return sleeps > seen;
}

}  // namespace vorli::test
