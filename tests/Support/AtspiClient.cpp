/*
 * Runs the Python client as a child process and turns what it prints into step results, while the
 * calling thread goes on serving the GLib main context. Standard output and error share one
 * non-blocking pipe, which is emptied on each turn of the loop so that the client does not stall
 * on a full one. The loop ends with the client's exit or at the deadline, and the collected text
 * is parsed only after that.
 */
#include "Support/AtspiClient.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <signal.h>
#include <sstream>

#include "Support/AccessibilityBus.h"
#include "Support/ChildProcess.h"

namespace vorli::test {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Found through __FILE__, so the source tree must still be where it was compiled from.
std::string scriptPath() { return (std::filesystem::path(__FILE__).parent_path() / "atspi_client.py").string(); }

// Reads until the pipe is empty or at its end; on a blocking descriptor it would wait for the
// writer instead.
void drain(int fd, std::string& into) {
    char chunk[4096];
    while (true) {
        const ssize_t count = ::read(fd, chunk, sizeof chunk);
        if (count > 0) {
            into.append(chunk, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace

AtspiClientRun runAtspiClient(const std::vector<std::string>& steps, std::chrono::seconds deadline) {
    return runAtspiClient(::getpid(), steps, deadline);
}

AtspiClientRun runAtspiClient(pid_t target, const std::vector<std::string>& steps, std::chrono::seconds deadline,
                              std::chrono::seconds stepTimeout) {
    AtspiClientRun run;
    Pipe output;
    FileDescriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!makePipe(output) || nothing.get() < 0) {
        run.output = "cannot create pipes";
        return run;
    }
    ::fcntl(output.read.get(), F_SETFL, ::fcntl(output.read.get(), F_GETFL) | O_NONBLOCK);

    SpawnRequest request;
    request.program = "/usr/bin/python3";
    request.arguments = {scriptPath(), "--pid", std::to_string(target), "--timeout", std::to_string(stepTimeout.count())};
    request.arguments.insert(request.arguments.end(), steps.begin(), steps.end());
    request.environment = AccessibilityBus::clientEnvironment();
    request.standardInput = nothing.get();
    request.log = output.write.get();
    std::string failure;
    pid_t child = spawn(request, failure);
    if (child < 0) {
        run.output = failure;
        return run;
    }
    output.write.reset();

    const auto end = SteadyClock::now() + deadline;
    int status = 0;
    // Wakes the loop below now and then to look at the client; everything else wakes it as soon
    // as it arrives (the client's calls above all).
    const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    while (true) {
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        drain(output.read.get(), run.output);
        if (done == child) {
            run.finished = true;
            // A client ended by a signal gives finished with exit code -1; one past the deadline
            // leaves finished false.
            run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        if (SteadyClock::now() >= end) {
            // May take three seconds or a little more, in which the main context is not iterated.
            terminate(child);
            break;
        }
        // Answer the client's calls and run the redraws they cause.
        g_main_context_iteration(nullptr, TRUE);
    }
    g_source_remove(tick);
    drain(output.read.get(), run.output);
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        // Standard error lands here too: a line that is not JSON is discarded without an exception
        // and stays in run.output alone.
        auto parsed = nlohmann::json::parse(line, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("step")) run.steps.push_back(parsed);
    }
    return run;
}

}  // namespace vorli::test
