#include "Support/ThreadWaits.h"

#include <sys/syscall.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace vorli::test {

bool isWaitingFor(pid_t thread, std::recursive_mutex& mutex) {
    // "<number> <first argument> ...", in hexadecimal after the number; "running" while the
    // thread is not in a system call.
    std::ifstream in("/proc/self/task/" + std::to_string(thread) + "/syscall");
    long number = -1;
    std::string first;
    if (!(in >> number >> first) || number != SYS_futex) return false;
    try {
        // A blocked lock of a pthread mutex waits on the mutex's first word.
        return std::stoull(first, nullptr, 16) == reinterpret_cast<std::uintptr_t>(mutex.native_handle());
    } catch (const std::exception&) {
        return false;
    }
}

bool waitUntilWaitingFor(const std::atomic<pid_t>& thread, std::recursive_mutex& mutex,
                         const std::function<bool()>& over, std::chrono::seconds deadline) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (const pid_t id = thread.load(); id != 0 && isWaitingFor(id, mutex)) return true;
        if (over()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace vorli::test
