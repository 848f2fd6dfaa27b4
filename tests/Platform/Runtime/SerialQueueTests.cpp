/*
 * Checks that a SerialQueue runs its items one at a time, in post order and away from the posting
 * thread. Items report to a Recorder, on which the test waits for an expected number of entries,
 * and a Gate can hold the first item back while more are queued. Both wait with a limit of ten
 * seconds, so a lost item shows up as a failed wait instead of a hang. The other tests cover a
 * destroyed queue, an item that throws, and how an item identifies its queue.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Runtime/SerialQueue.h"

using namespace vorli::platform::runtime;

namespace {

// Collects what the queue's items record, and lets the test wait for a count with a deadline.
class Recorder {
public:
    // Stores the entry under the lock but notifies after releasing it, so a woken waiter does not
    // block on the mutex at once.
    void add(std::string entry) {
        {
            std::lock_guard lock(mutex_);
            entries_.push_back(std::move(entry));
        }
        changed_.notify_all();
    }
    // Returns false if the deadline passes first. The condition is checked before waiting, so
    // entries added earlier count and a notification sent before the call is not missed.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entries_.size() >= count; });
    }
    // Returns a copy, so the caller can look through it while items keep adding entries.
    std::vector<std::string> entries() {
        std::lock_guard lock(mutex_);
        return entries_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> entries_;
};

// A gate the first item waits at, so that the test can queue more behind it.
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // The flag stays true once set, so a wait that begins after open() returns immediately.
    bool waitOpen() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

TEST(RuntimeSerialQueue, RunsItemsOneAtATimeInPostOrderOffTheCallingThread) {
    SerialQueue queue("test.serial");
    constexpr int kThreads = 4;
    constexpr int kPerThread = 50;
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false};
    std::atomic<bool> ranOnPoster{false};
    std::mutex orderMutex;
    std::vector<std::vector<int>> orderPerThread(kThreads);
    Recorder done;

    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            // Passed by value into each item, so the item can compare the thread it runs on with
            // the one that posted it.
            const auto poster = std::this_thread::get_id();
            for (int i = 0; i < kPerThread; ++i) {
                queue.post([&, t, i, poster] {
                    // fetch_add returns the earlier value, so anything but 0 means that another
                    // item was still between this line and fetch_sub.
                    if (running.fetch_add(1) != 0) overlapped = true;
                    if (std::this_thread::get_id() == poster) ranOnPoster = true;
                    // Gives other threads a chance to run while the item counts as running, which
                    // makes an overlap more likely to be noticed.
                    std::this_thread::yield();
                    {
                        std::lock_guard lock(orderMutex);
                        orderPerThread[t].push_back(i);
                    }
                    running.fetch_sub(1);
                    done.add("");
                });
            }
            // Alive until every item ran, so that no worker can take over a poster's id.
            done.waitFor(kThreads * kPerThread);
        });
    }
    // 4 threads with 50 items each give 200 entries; only the number of entries matters here, not
    // their text.
    ASSERT_TRUE(done.waitFor(kThreads * kPerThread));
    for (auto& poster : posters) poster.join();

    EXPECT_FALSE(overlapped);
    EXPECT_FALSE(ranOnPoster);
    std::vector<int> expected;
    for (int i = 0; i < kPerThread; ++i) expected.push_back(i);
    // Only the order within one posting thread is fixed; the four sequences may interleave freely.
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(orderPerThread[t], expected) << "thread " << t;
}

TEST(RuntimeSerialQueue, QueuedItemsStillRunAfterTheQueueIsDropped) {
    Recorder log;
    Gate gate;
    {
        SerialQueue queue("test.dropped");
        queue.post([&] {
            // Holds the first item until the queue object is gone. Otherwise both items could
            // finish inside the block and the test would prove nothing.
            gate.waitOpen();
            log.add("first");
        });
        queue.post([&] { log.add("second"); });
    }
    gate.open();
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"first", "second"}));
}

TEST(RuntimeSerialQueue, AThrowingItemLosesOnlyItself) {
    SerialQueue queue("test.throwing");
    Recorder log;
    queue.post([&] { log.add("before"); });
    // Leaves no entry, so the wait below expects two. Reaching "after" shows that the exception
    // stopped neither the queue nor the process.
    queue.post([] { throw std::runtime_error("item failed"); });
    queue.post([&] { log.add("after"); });
    ASSERT_TRUE(log.waitFor(2));
    EXPECT_EQ(log.entries(), (std::vector<std::string>{"before", "after"}));
}

TEST(RuntimeSerialQueue, ItemsKnowTheirQueueAndOnlyTheirs) {
    SerialQueue first("test.first");
    SerialQueue second("test.second");
    Recorder log;
    first.post([&] {
        // to_string turns the bool into 1 or 0, which gives "test.first first=1 second=0" for this
        // item.
        log.add(SerialQueue::currentLabel() + " first=" + std::to_string(first.isCurrent()) +
                " second=" + std::to_string(second.isCurrent()));
        // Posted from inside an item: queued behind, never run inline.
        first.post([&] { log.add("nested " + SerialQueue::currentLabel()); });
        log.add("after nested post");
    });
    second.post([&] { log.add(SerialQueue::currentLabel() + " second=" + std::to_string(second.isCurrent())); });
    // Two entries from the first item, one from its nested post and one from the second queue make
    // four.
    ASSERT_TRUE(log.waitFor(4));

    auto entries = log.entries();
    std::vector<std::string> firstQueue;
    for (const auto& entry : entries) {
        // The queues run independently, so the second queue's entry may fall anywhere. Taking it
        // out leaves the first queue's entries in an order that can be compared exactly.
        if (entry.rfind("test.second", 0) != 0) firstQueue.push_back(entry);
    }
    EXPECT_EQ(firstQueue,
              (std::vector<std::string>{"test.first first=1 second=0", "after nested post", "nested test.first"}));
    EXPECT_NE(std::find(entries.begin(), entries.end(), "test.second second=1"), entries.end());
    EXPECT_EQ(SerialQueue::currentLabel(), "");
    // The test thread is not running an item, so the queue does not count as current here,
    // although label() can still be read from outside.
    EXPECT_FALSE(first.isCurrent());
    EXPECT_EQ(first.label(), "test.first");
}

}  // namespace
