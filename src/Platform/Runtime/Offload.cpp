/*
 * Queues jobs for a small pool of threads created on the first runOnWorker() call. The submitter
 * and the workers share the job queue and the stop flag under one mutex, and the condition
 * variable wakes a worker when either changes.
 */
#include "Platform/Runtime/Offload.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace vorli::platform::runtime::detail {

namespace {

// A few threads suffice: offloaded work is blocking calls, not computation.
class WorkerPool {
public:
    WorkerPool() {
        // hardware_concurrency() may return 0 when the count is unknown, which gives 2 threads; 16
        // gives 4.
        const unsigned count = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
        for (unsigned i = 0; i < count; ++i) threads_.emplace_back([this] { work(); });
    }
    ~WorkerPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
    }

    void submit(std::function<void()> job) {
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back(std::move(job));
        }
        wake_.notify_one();
    }

private:
    void work() {
        for (;;) {
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
                // Tested before the queue, so stopping leaves waiting jobs unrun, while the
                // destructor's join still waits for a job already running.
                if (stopping_) return;
                job = std::move(jobs_.front());
                jobs_.pop_front();
            }
            job();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

WorkerPool& pool() {
    static WorkerPool workers;
    return workers;
}

}  // namespace

void runOnWorker(std::function<void()> job) { pool().submit(std::move(job)); }

}  // namespace vorli::platform::runtime::detail
