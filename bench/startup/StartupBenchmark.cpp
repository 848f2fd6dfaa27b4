// Start-up cost of the whole app as its user meets it, next to a bare GtkApplication window
// started and observed the same way in the same run, on a private X server, D-Bus session,
// keyring and accessibility bus, against a sign-in service and portal on loopback HTTPS.
//
// Each figure runs from the moment the program is started to:
// - "first frame": the moment an AT-SPI client, loaded and waiting before the start, finds the
//   shown window's element (the bare window's label; the sign-in form's status line, which the
//   form shows once the first restore has its configuration): the window is mapped and its
//   widgets exist, so this is where the user can first see and reach them;
// - "portal's first load after restore": the moment the portal server has read the page's
//   request, with a session restored from the keychain.
// Nothing in the app is changed or told that it is measured.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Authentication/SignInServiceTrust.h"
#include "Support/AccessibilityBus.h"
#include "Support/AppUnderTest.h"
#include "Support/AtspiClient.h"
#include "Support/ChildProcess.h"
#include "Support/FakeSignInService.h"
#include "Support/PrivateKeyring.h"
#include "Support/ProgramRun.h"
#include "Support/VirtualDisplay.h"
#include "Support/WindowManagerClient.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using vorli::test::AppUnderTest;
using vorli::test::FakeSignInService;
using vorli::test::ProgramRun;
using vorli::test::WindowManagerClient;

constexpr int kRuns = 5;
constexpr auto kDeadline = 60s;
constexpr const char* kBareWindowLabel = "VORLI 基线窗口";
constexpr const char* kDevelopmentModeLine = "当前为受控开发模式，仅使用服务端允许的测试号码，不发送短信。";

double millisecondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Thrown, so that every program started so far is ended on the way out.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

// An AT-SPI client (atspi_client.py) that loads first and is given the process to look at only
// once it is ready, so that its own start is not counted.
class AccessibilityWatcher {
public:
    explicit AccessibilityWatcher(const std::string& label) {
        vorli::test::Pipe input;
        vorli::test::Pipe output;
        if (!vorli::test::makePipe(input) || !vorli::test::makePipe(output)) fail("cannot create pipes");
        vorli::test::SpawnRequest request;
        request.program = "/usr/bin/python3";
        request.arguments = {VORLI_BENCH_ATSPI_CLIENT, "--pid", "-", "--timeout", "60", "--poll", "0.005",
                             "wait-label:" + label};
        request.environment = vorli::test::AccessibilityBus::clientEnvironment();
        request.standardInput = input.read.get();
        request.log = output.write.get();
        std::string failure;
        child_ = vorli::test::spawn(request, failure);
        if (child_ < 0) fail(failure);
        input_ = std::move(input.write);
        output_ = std::move(output.read);
        output.write.reset();
        const auto line = nextJsonLine(SteadyClock::now() + kDeadline);
        if (!line || !line->value("ready", false)) fail("the AT-SPI client did not get ready:\n" + seen_);
    }
    ~AccessibilityWatcher() { vorli::test::terminate(child_); }
    AccessibilityWatcher(const AccessibilityWatcher&) = delete;
    AccessibilityWatcher& operator=(const AccessibilityWatcher&) = delete;

    void watch(pid_t pid) {
        const std::string line = std::to_string(pid) + "\n";
        if (::write(input_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
            fail("cannot hand the process id to the AT-SPI client");
        }
    }

    // When the client reported the element; nothing when it failed or the deadline passed.
    std::optional<SteadyClock::time_point> found() {
        const auto line = nextJsonLine(SteadyClock::now() + kDeadline);
        if (!line || !line->value("ok", false)) return std::nullopt;
        return SteadyClock::now();
    }

    const std::string& output() const { return seen_; }

private:
    // The next line that is a JSON object; the client's other output (a traceback) is kept for
    // the failure message only.
    std::optional<nlohmann::json> nextJsonLine(SteadyClock::time_point deadline) {
        while (true) {
            const auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                const std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                auto parsed = nlohmann::json::parse(line, nullptr, false);
                if (!parsed.is_discarded() && parsed.is_object()) return parsed;
                continue;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd entry{output_.get(), POLLIN, 0};
            if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t count = ::read(output_.get(), chunk, sizeof chunk);
            if (count <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<std::size_t>(count));
            seen_.append(chunk, static_cast<std::size_t>(count));
        }
    }

    pid_t child_ = -1;
    vorli::test::FileDescriptor input_;
    vorli::test::FileDescriptor output_;
    std::string buffer_;
    std::string seen_;
};

template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = SteadyClock::now() + kDeadline;
    while (!condition()) {
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class Bench {
public:
    Bench()
        : service_(FakeSignInService::Options{}),
          chain_(writeChain()),
          app_(VORLI_BENCH_LAUNCHER, VORLI_BENCH_APP_LIBRARY,
               nlohmann::json{{"CFBundleShortVersionString", "1.0"},
                              {"VORLIAuthBaseURL", service_.baseURL()},
                              {"VORLIPortalURL", service_.portalURL()},
                              {vorli::kLoopbackCertificateChainInfoKey, chain_.string()}}),
          windows_(vorli::test::VirtualDisplay::name()) {
        if (!app_.failure().empty()) fail(app_.failure());
        if (!windows_.connected()) fail("cannot reach the private display");
    }

    // From the start of the program to its element in the accessibility tree.
    double firstFrame(const fs::path& program, const std::string& label) {
        AccessibilityWatcher watcher(label);
        const auto started = SteadyClock::now();
        ProgramRun run(program, {}, app_.environment());
        if (!run.failure().empty()) fail(run.failure());
        watcher.watch(run.pid());
        const auto found = watcher.found();
        if (!found) fail(program.filename().string() + " never showed \"" + label + "\":\n" + watcher.output() + run.output());
        close(run);
        return millisecondsBetween(started, *found);
    }

    // From the start of the app with a stored session to the portal's first request.
    double portalFirstLoadAfterRestore() {
        const std::size_t before = service_.portalLoads().size();
        const std::size_t reportsBefore = service_.portalReports().size();
        const auto started = SteadyClock::now();
        auto run = app_.launch();
        if (!run->failure().empty()) fail(run->failure());
        if (!eventually([&] { return service_.portalLoads().size() > before; })) {
            fail("the restored portal never loaded:\n" + run->output());
        }
        const auto loaded = service_.portalLoads()[before].receivedAt;
        // Its bridge calls done, so that every run ends in the same state.
        if (!eventually([&] { return service_.portalReports().size() > reportsBefore; })) {
            fail("the restored portal never reported:\n" + run->output());
        }
        close(*run);
        return millisecondsBetween(started, loaded);
    }

    // One development sign-in through the form, leaving a session for the restores.
    void signIn() {
        auto run = app_.launch();
        const auto driven = vorli::test::runAtspiClient(
            run->pid(),
            {std::string("wait-label:") + kDevelopmentModeLine, "toggle-label:我已阅读并同意开发测试条款与隐私说明",
             "set-text-label:受控测试手机号:13800138000", "press-label:获取开发测试验证码",
             "set-text-label:手动输入 6 位测试验证码:" + FakeSignInService::Options{}.developmentCode,
             "press-label:登录 / 注册", "value-of-id:nativeHistoryAccountBindingStatus"},
            std::chrono::seconds(150), std::chrono::seconds(45));
        if (!driven.finished || driven.exitCode != 0) fail("the sign-in failed:\n" + driven.output + run->output());
        if (!eventually([&] { return !service_.portalReports().empty(); })) fail("the portal never reported");
        close(*run);
    }

    // The app's launcher in its own folder, beside the benchmark's Info.json.
    const fs::path& appLauncher() const { return app_.launcher(); }

private:
    fs::path writeChain() {
        const fs::path chain = folder_.path() / "chain.pem";
        std::ofstream(chain) << service_.server().certificatePem() << service_.server().certificateAuthorityPem();
        return chain;
    }

    // Closes the window as the user would and waits for the program and what it started.
    void close(ProgramRun& run) {
        std::vector<WindowManagerClient::WindowId> shown;
        if (!eventually([&] { return (shown = windows_.shownWindowsOf(run.pid())).size() == 1; })) {
            fail("no window to close:\n" + run.output());
        }
        const auto started = vorli::test::descendantsOf(run.pid());
        windows_.close(shown.front());
        if (!run.waitForEnd(kDeadline)) fail("the program did not end with its window");
        if (!vorli::test::waitForProcessesToEnd(started, 15s).empty()) fail("processes outlived the program");
    }

    vorli::test::TemporaryFolder folder_;
    FakeSignInService service_;
    fs::path chain_;
    AppUnderTest app_;
    WindowManagerClient windows_;
};

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    return samples[samples.size() / 2];
}

void printRow(const char* what, const std::vector<double>& samples) {
    std::printf("%-58s %8.1f   ", what, median(samples));
    for (const double sample : samples) std::printf(" %.1f", sample);
    std::printf("\n");
}

}  // namespace

int main() try {
    if (auto display = vorli::test::VirtualDisplay::ensureRunning(); !display) fail(display.message());
    if (auto keyring = vorli::test::PrivateKeyring::ensureRunning(); !keyring) fail(keyring.message());
    if (auto bus = vorli::test::AccessibilityBus::ensureRunning(); !bus) fail(bus.message());

    Bench bench;
    std::vector<double> bare;
    std::vector<double> form;
    std::vector<double> restored;
    // Interleaved, so that a slow phase of the machine weighs on both alike.
    for (int run = 0; run < kRuns; ++run) {
        bare.push_back(bench.firstFrame(VORLI_BENCH_BARE_WINDOW, kBareWindowLabel));
        form.push_back(bench.firstFrame(bench.appLauncher(), kDevelopmentModeLine));
    }
    bench.signIn();
    for (int run = 0; run < kRuns; ++run) restored.push_back(bench.portalFirstLoadAfterRestore());

    std::printf("Start-up, from the start of the program (ms): median of %d, then every run\n", kRuns);
    printRow("bare GtkApplication window, first frame (its label)", bare);
    printRow("VORLIiOS, first frame of the sign-in form", form);
    printRow("VORLIiOS, portal's first load after restore", restored);
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "startup_bench: %s\n", error.what());
    return 1;
}
