#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "History/NativeHistoryStore.h"
#include "Support/HistoryTestAccess.h"
#include "Support/HistoryTestEnvironment.h"

namespace vorli {
namespace {

using Access = NativeHistoryStoreTestAccess;
using Value = NativeHistoryStore::Value;

constexpr const char* kAccount = "crash-account";
constexpr const char* kDevice = "crash-device";
constexpr int kRounds = 5;
// Far more than a writer manages before it is killed; it only bounds a runaway child.
constexpr int kMaxTurnsPerRound = 1'000'000;

std::string turnId(int round, int index) { return "r" + std::to_string(round) + "-" + std::to_string(index); }

// Runs in the forked child: appends turns one after another and reports each id once
// append() has returned it as inserted. Leaves only through _exit, so nothing of the
// parent's test state (output buffers, gtest, atexit handlers) runs twice.
[[noreturn]] void runWriter(int round, int reportFd) {
    int code = 0;
    try {
        NativeHistoryStore store(kAccount, kDevice);
        for (int i = 0; i < kMaxTurnsPerRound; ++i) {
            const std::string id = turnId(round, i);
            const Value result = store.append(Value{
                {"id", id},
                {"role", i % 2 == 0 ? "user" : "assistant"},
                {"content", "第" + std::to_string(i) + "轮 marker" + std::to_string(round) + "x" + std::to_string(i) +
                                " 你好世界 hello world 今天天气怎么样"},
                {"created_at", 1700000000 + i},
            });
            if (result.at("inserted") != true) {
                code = 2;
                break;
            }
            // One short line per write is below PIPE_BUF, so it arrives whole or not at all.
            const std::string line = id + "\n";
            if (::write(reportFd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
                code = 3;
                break;
            }
        }
    } catch (...) {
        code = 1;
    }
    ::_exit(code);
}

// Complete lines from the child's pipe; a partial line is kept until its end arrives.
class ReportReader {
public:
    explicit ReportReader(int fd) : fd_(fd) {}

    // Reads what is there, waiting at most `timeoutMs` (-1: until data or end of file).
    // False once the pipe has reached its end.
    bool pump(int timeoutMs) {
        pollfd entry{fd_, POLLIN, 0};
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready <= 0) return true;
        char buffer[4096];
        const ssize_t count = ::read(fd_, buffer, sizeof buffer);
        if (count <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(count));
        for (std::size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            ids.push_back(pending_.substr(0, end));
            pending_.erase(0, end + 1);
        }
        return true;
    }

    std::vector<std::string> ids;

private:
    int fd_;
    std::string pending_;
};

std::int64_t scalar(NativeHistoryStore& store, const std::string& sql) {
    return std::stoll(Access::query(store, sql).at(0).at(0));
}

class HistoryCrash : public HistoryTest {};

// A correctness test, not a timed one: the random delay only decides where in the stream
// of appends the kill lands. The test starts no threads, so the forked child is the
// only writer and inherits no lock that another thread of this process held.
TEST_F(HistoryCrash, KilledWriterLeavesEveryReportedTurnWhole) {
    const unsigned seed = std::random_device{}();
    std::cout << "HistoryCrash random seed: " << seed << std::endl;
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> delayMs(20, 200);

    // The key is made here, so every child opens the file with the key it inherits.
    { NativeHistoryStore store(kAccount, kDevice); }

    std::set<std::string> reported;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const pid_t child = ::fork();
        ASSERT_NE(child, -1);
        if (child == 0) {
            ::close(fds[0]);
            runWriter(round, fds[1]);
        }
        ::close(fds[1]);
        ReportReader reader(fds[0]);

        // The kill should land among appends, not while the child is still opening its store.
        bool open = true;
        while (open && reader.ids.empty()) open = reader.pump(-1);
        const int delay = delayMs(random);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
        while (open) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) break;
            open = reader.pump(static_cast<int>(left.count()));
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        while (reader.pump(-1)) {
        }
        ::close(fds[0]);

        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "writer ended on its own, exit status " << (WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        ASSERT_FALSE(reader.ids.empty()) << "writer reported no turn";
        std::cout << "round " << round << ": killed after " << delay << " ms, " << reader.ids.size()
                  << " turns reported" << std::endl;
        reported.insert(reader.ids.begin(), reader.ids.end());

        NativeHistoryStore store(kAccount, kDevice);
        EXPECT_EQ(Access::query(store, "PRAGMA integrity_check"), (Access::Rows{{"ok"}}));
        EXPECT_NO_THROW(Access::execute(store, "INSERT INTO messages_fts(messages_fts) VALUES('integrity-check')"));

        std::set<std::string> stored;
        for (const auto& row : Access::query(store, "SELECT id FROM messages")) stored.insert(row.at(0));
        for (const auto& id : reported) EXPECT_TRUE(stored.count(id)) << "reported turn " << id << " is missing";

        const std::int64_t messages = scalar(store, "SELECT COUNT(*) FROM messages");
        EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM messages_fts"), messages);
        EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM messages m WHERE NOT EXISTS "
                                "(SELECT 1 FROM messages_fts f WHERE f.message_id=m.id)"),
                  0);
        const std::int64_t maxRevision = scalar(store, "SELECT COALESCE(MAX(revision),0) FROM messages");
        EXPECT_EQ(Access::state(store, "local_revision"), maxRevision);
        EXPECT_EQ(maxRevision, messages) << "revisions are not gapless";

        // The last reported turn is reachable through the full-text index.
        const std::string& last = reader.ids.back();
        const std::string marker = "marker" + std::to_string(round) + "x" + last.substr(last.find('-') + 1);
        const Value found = store.search(marker);
        ASSERT_EQ(found.size(), 1u) << marker;
        EXPECT_EQ(found[0].at("message_id"), last);
    }
}

}  // namespace
}  // namespace vorli
