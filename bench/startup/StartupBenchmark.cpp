// Start-up cost of the whole app as its user meets it, next to programs that do only what the
// platform must (a bare GtkApplication window; a bare WebKitWebView in a bare window) started
// and observed the same way in the same run, on a private X server, D-Bus session, keyring and
// accessibility bus, against a sign-in service and portal on loopback HTTPS.
//
// Every figure runs from the moment the program is started to:
// - "first frame": the first drawing on the program's mapped window, as the X server sees it
//   (FrameWatcher). For the app this is the progress screen: the configuration is held back at
//   the service until it has been seen, so nothing else can be on screen yet. The sign-in form's
//   first frame is the first one that draws in the window's upper part, which the progress
//   screen (a spinner and its title at the middle) leaves blank.
// - "element": the moment an AT-SPI client, loaded and waiting before the start, finds the shown
//   screen's element (the bare window's label, the progress screen's title, the sign-in form's
//   status line, which the form shows once the first restore has its configuration).
// - "on the accessibility bus": the moment the AT-SPI registry answered the program's
//   announcement of its accessible root (RegistryWatcher), from which every client can find it;
//   also given from the program's first frame.
// - "first load": the moment the portal server has read the page's request; for the app with a
//   session restored from the keychain, for the bare web view of the same URL.
// Each start is made cold (a fresh home: no caches, and for the app a fresh account with nothing
// in the keychain, or for a restore, the caches emptied) and then warm (the next start with
// everything the first one left), with GTK's GL renderer and with its cairo one. The sign-in
// requests of a restore (configuration, refresh, device binding, web session) are also timed on
// their own, made by the app's own client from this process.
//
// The clock starts when the program is executed (MeasuredRun). Nothing in the app is changed or
// told that it is measured.
//
//     startup_bench [--runs N]     N starts of each kind (default 5); 1 for a quick check
#include <unistd.h>

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Authentication/AuthAPI.h"
#include "Authentication/KeychainCredentialStore.h"
#include "Authentication/SignInServiceTrust.h"
#include "FrameWatcher.h"
#include "MeasuredRun.h"
#include "RegistryWatcher.h"
#include "Platform/Http/HttpSession.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Url/Url.h"
#include "Platform/Uuid/Uuid.h"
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
using vorli::test::WindowManagerClient;
using Environment = std::vector<std::string>;

constexpr auto kDeadline = 60s;
constexpr const char* kBareWindowLabel = "VORLI 基线窗口";
constexpr const char* kProgressTitle = "正在验证登录状态";
constexpr const char* kDevelopmentModeLine = "当前为受控开发模式，仅使用服务端允许的测试号码，不发送短信。";
constexpr const char* kLoopbackHost = "127.0.0.1";

double millisecondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Thrown, so that every program started so far is ended on the way out.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }

enum class Renderer { gl, cairo };
constexpr Renderer kRenderers[] = {Renderer::gl, Renderer::cairo};

const char* nameOf(Renderer renderer) { return renderer == Renderer::gl ? "gl" : "cairo"; }

// `environment` with NAME=value set, replacing what it had for NAME.
Environment with(Environment environment, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    std::erase_if(environment, [&](const std::string& entry) { return entry.starts_with(prefix); });
    environment.push_back(prefix + value);
    return environment;
}

std::string valueIn(const Environment& environment, const std::string& name) {
    const std::string prefix = name + "=";
    for (const auto& entry : environment) {
        if (entry.starts_with(prefix)) return entry.substr(prefix.size());
    }
    fail("the environment has no " + name);
}

// A user's folders under `home`, as the app's session has them under its own.
Environment withHome(Environment environment, const fs::path& home) {
    environment = with(std::move(environment), "HOME", home.string());
    environment = with(std::move(environment), "XDG_DATA_HOME", (home / "data").string());
    environment = with(std::move(environment), "XDG_CONFIG_HOME", (home / "config").string());
    return with(std::move(environment), "XDG_CACHE_HOME", (home / "cache").string());
}

void emptyFolder(const fs::path& folder) {
    std::error_code error;
    fs::remove_all(folder, error);
    fs::create_directories(folder, error);
    if (error) fail("cannot empty " + folder.string() + ": " + error.message());
}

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

// A process that ends between the opening of its /proc file and the read makes the read fail
// (ESRCH), which the C++ library reports by throwing from the stream: the processes are then
// looked at afresh.
template <typename Reading>
auto readingProcesses(Reading reading) {
    for (int attempt = 1;; ++attempt) {
        try {
            return reading();
        } catch (const std::ios_base::failure&) {
            if (attempt == 5) throw;
        }
    }
}

template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = SteadyClock::now() + kDeadline;
    while (!condition()) {
        if (SteadyClock::now() >= deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Runs tasks of the sign-in client on the calling thread: the client's transport runs on a
// worker and comes back here with its result.
class BlockingExecutor final : public vorli::platform::runtime::Executor {
public:
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
        ready_.notify_one();
    }

    template <typename T>
    T run(vorli::platform::runtime::Task<T> task) {
        std::optional<T> result;
        std::exception_ptr failure;
        bool done = false;
        auto wrapper = [](vorli::platform::runtime::Task<T> inner, std::optional<T>& out, std::exception_ptr& error,
                          bool& finished) -> vorli::platform::runtime::Task<void> {
            try {
                out.emplace(co_await std::move(inner));
            } catch (...) {
                error = std::current_exception();
            }
            finished = true;
        };
        vorli::platform::runtime::spawn(*this, wrapper(std::move(task), result, failure, done));
        while (!done) {
            std::function<void()> next;
            {
                std::unique_lock lock(mutex_);
                if (!ready_.wait_for(lock, kDeadline, [&] { return !queue_.empty(); })) fail("the sign-in client hung");
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            next();
        }
        if (failure) std::rethrow_exception(failure);
        return std::move(*result);
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<std::function<void()>> queue_;
};

// What one start of a window showed, in milliseconds from the start.
struct WindowStart {
    double firstFrame = 0;
    double element = 0;
    double onAccessibilityBus = 0;
    // The first frame drawing in the window's upper part, where asked for.
    double upperContentFrame = 0;
};

enum class Wait { firstFrame, upperContent };

// When the sign-in service read each request of a restore, in milliseconds from the start.
struct RestoreStart {
    double firstLoad = 0;
    std::map<std::string, double> requests;  // path -> first receipt after the start
};

class Bench {
public:
    Bench()
        : service_(FakeSignInService::Options{}),
          chain_(writeFile("chain.pem",
                           service_.server().certificatePem() + service_.server().certificateAuthorityPem())),
          serverCertificate_(writeFile("server.pem", service_.server().certificatePem())),
          app_(VORLI_BENCH_LAUNCHER, VORLI_BENCH_APP_LIBRARY,
               nlohmann::json{{"CFBundleShortVersionString", "1.0"},
                              {"VORLIAuthBaseURL", service_.baseURL()},
                              {"VORLIPortalURL", service_.portalURL()},
                              {vorli::kLoopbackCertificateChainInfoKey, chain_.string()}}),
          windows_(vorli::test::VirtualDisplay::name()),
          frames_(vorli::test::VirtualDisplay::name()),
          registry_(vorli::test::AccessibilityBus::address()) {
        if (!app_.failure().empty()) fail(app_.failure());
        if (!windows_.connected()) fail("cannot reach the private display");
        if (!frames_.failure().empty()) fail(frames_.failure());
        if (!registry_.failure().empty()) fail(registry_.failure());
        appHome_ = valueIn(app_.environment(), "HOME");
        appCaches_ = valueIn(app_.environment(), "XDG_CACHE_HOME");
        baselineHome_ = folder_.path() / "baseline-home";
    }

    // The environments of the app's user and of the baselines' user (a home of its own, so
    // that emptying one never touches the other), with the renderer.
    Environment appEnvironment(Renderer renderer) const {
        return with(app_.environment(), "GSK_RENDERER", nameOf(renderer));
    }
    Environment baselineEnvironment(Renderer renderer) const {
        return withHome(appEnvironment(renderer), baselineHome_);
    }

    // A user who has never started anything: nothing in the home, nothing of the sign-in in the
    // keychain.
    void freshAppAccount() {
        emptyFolder(appHome_);
        for (const char* account : {"device", "refresh", "alipay-pending"}) {
            const auto status = vorli::platform::keychain::shared().remove(
                {vorli::KeychainCredentialStore::kDefaultService, account});
            if (status != vorli::platform::keychain::errSecSuccess &&
                status != vorli::platform::keychain::errSecItemNotFound) {
                fail("cannot clear the keychain item " + std::string(account));
            }
        }
    }
    // The same user, signed in, with everything kept but the caches.
    void emptyAppCaches() { emptyFolder(appCaches_); }
    void freshBaselineHome() { emptyFolder(baselineHome_); }

    // A start of a program with one window: its first frame and the element `label`. With the
    // configuration held, the app stays on its progress screen until both are seen.
    WindowStart windowStart(const fs::path& program, const std::vector<std::string>& arguments,
                            const Environment& environment, const std::string& label, bool holdConfiguration,
                            Wait wait = Wait::firstFrame) {
        AccessibilityWatcher watcher(label);
        struct Hold {
            FakeSignInService* service = nullptr;
            ~Hold() {
                if (service != nullptr) service->releaseConfiguration();
            }
        } hold;
        if (holdConfiguration) {
            service_.holdConfiguration();
            hold.service = &service_;
        }
        const auto started = SteadyClock::now();
        vorli::bench::MeasuredRun run(program, arguments, environment);
        if (!run.failure().empty()) fail(run.failure());
        watcher.watch(run.pid());
        // The element first: the client's report is timed when it is read. The frame watcher
        // times the frame on its own thread meanwhile.
        const auto found = watcher.found();
        if (!found) fail(program.filename().string() + " never showed \"" + label + "\":\n" + watcher.output() + run.output());
        const auto frame = frames_.firstFrameOf(run.pid(), started + kDeadline);
        if (!frame) fail(program.filename().string() + " never drew its window:\n" + run.output());
        const auto registered = registry_.registeredAt(run.pid(), started + kDeadline);
        if (!registered) fail(program.filename().string() + " never reached the accessibility bus:\n" + run.output());
        WindowStart start{millisecondsBetween(started, *frame), millisecondsBetween(started, *found),
                          millisecondsBetween(started, *registered)};
        if (wait == Wait::upperContent) {
            const auto upper = frames_.firstFrameWithUpperContentOf(run.pid(), started + kDeadline);
            if (!upper) fail(program.filename().string() + " never drew in its window's upper part:\n" + run.output());
            start.upperContentFrame = millisecondsBetween(started, *upper);
        }
        if (holdConfiguration) {
            service_.releaseConfiguration();
            hold.service = nullptr;
        }
        close(run);
        return start;
    }

    // A start of the app with a stored session, to the portal's first request.
    RestoreStart portalStart(const Environment& environment) {
        const std::size_t requestsBefore = service_.server().requests().size();
        const std::size_t loadsBefore = service_.portalLoads().size();
        const std::size_t reportsBefore = service_.portalReports().size();
        const auto started = SteadyClock::now();
        vorli::bench::MeasuredRun run(app_.launcher(), {}, environment);
        if (!run.failure().empty()) fail(run.failure());
        if (!eventually([&] { return service_.portalLoads().size() > loadsBefore; })) {
            fail("the restored portal never loaded:\n" + run.output());
        }
        RestoreStart start;
        start.firstLoad = millisecondsBetween(started, service_.portalLoads()[loadsBefore].receivedAt);
        const auto requests = service_.server().requests();
        for (std::size_t index = requestsBefore; index < requests.size(); ++index) {
            start.requests.try_emplace(requests[index].path, millisecondsBetween(started, requests[index].receivedAt));
        }
        // Its bridge calls done, so that every run ends in the same state.
        if (!eventually([&] { return service_.portalReports().size() > reportsBefore; })) {
            fail("the restored portal never reported:\n" + run.output());
        }
        close(run);
        return start;
    }

    // A start of the bare web view, to its request of the portal page.
    double bareWebViewStart(const Environment& environment) {
        const std::size_t loadsBefore = service_.portalLoads().size();
        const auto started = SteadyClock::now();
        vorli::bench::MeasuredRun run(VORLI_BENCH_BARE_WEB_VIEW,
                                      {service_.portalURL(), serverCertificate_.string(), kLoopbackHost}, environment);
        if (!run.failure().empty()) fail(run.failure());
        if (!eventually([&] { return service_.portalLoads().size() > loadsBefore; })) {
            fail("the bare web view never loaded the page:\n" + run.output());
        }
        const double loaded = millisecondsBetween(started, service_.portalLoads()[loadsBefore].receivedAt);
        close(run);
        return loaded;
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

    // The requests a restore makes before the portal loads, one after the other as it makes
    // them, by the app's own sign-in client (a connection of its own for each) for a device of
    // this process's own.
    double signInRoundTrips() {
        using vorli::platform::url::Url;
        if (!client_) {
            vorli::platform::http::HttpSessionConfiguration configuration;
            configuration.hostCertificateAuthorities =
                vorli::platform::http::HostCertificateAuthorities{kLoopbackHost, service_.server().certificateAuthorityPem()};
            client_.emplace(Url::parse(service_.baseURL()), Url::parse(service_.portalURL()),
                            std::make_shared<vorli::platform::http::HttpSession>(configuration));
            const auto config = executor_.run(client_->configuration());
            const auto challenge =
                executor_.run(client_->challenge("13800138000", deviceId_, config.consentVersion));
            const auto envelope = executor_.run(client_->verify(
                challenge.challengeId, challenge.developmentCode.value_or(""), deviceId_, config.consentVersion));
            refreshToken_ = envelope.refreshToken;
        }
        const auto started = SteadyClock::now();
        executor_.run(client_->configuration());
        const auto envelope = executor_.run(client_->refresh({refreshToken_, deviceId_}));
        executor_.run(bound(envelope.accessToken));
        executor_.run(client_->webSession(envelope.accessToken, deviceId_));
        const auto ended = SteadyClock::now();
        refreshToken_ = envelope.refreshToken;
        return millisecondsBetween(started, ended);
    }

    const fs::path& appLauncher() const { return app_.launcher(); }

private:
    fs::path writeFile(const std::string& name, const std::string& text) {
        const fs::path file = folder_.path() / name;
        std::ofstream(file) << text;
        return file;
    }

    // bind() has no result; the executor runs tasks with one.
    vorli::platform::runtime::Task<bool> bound(std::string accessToken) {
        co_await client_->bind(std::move(accessToken), deviceId_);
        co_return true;
    }

    // Closes the window as the user would and waits for the program and what it started.
    template <typename Run>
    void close(Run& run) {
        std::vector<WindowManagerClient::WindowId> shown;
        if (!eventually([&] { return (shown = windows_.shownWindowsOf(run.pid())).size() == 1; })) {
            fail("no window to close:\n" + run.output());
        }
        const auto started = readingProcesses([&] { return vorli::test::descendantsOf(run.pid()); });
        windows_.close(shown.front());
        if (!run.waitForEnd(kDeadline)) fail("the program did not end with its window");
        const auto survivors = readingProcesses([&] { return vorli::test::waitForProcessesToEnd(started, 15s); });
        if (!survivors.empty()) fail("processes outlived the program");
    }

    vorli::test::TemporaryFolder folder_;
    FakeSignInService service_;
    fs::path chain_;
    fs::path serverCertificate_;
    AppUnderTest app_;
    WindowManagerClient windows_;
    vorli::bench::FrameWatcher frames_;
    vorli::bench::RegistryWatcher registry_;
    fs::path appHome_;
    fs::path appCaches_;
    fs::path baselineHome_;
    BlockingExecutor executor_;
    std::optional<vorli::AuthAPI> client_;
    std::string deviceId_ = vorli::platform::uuid::Uuid::random().uuidString();
    std::string refreshToken_;
};

double median(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const std::size_t middle = samples.size() / 2;
    return samples.size() % 2 == 1 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

// Samples of one figure, cold and warm, per renderer.
struct Figure {
    std::map<Renderer, std::vector<double>> cold;
    std::map<Renderer, std::vector<double>> warm;
};

void printRow(const char* what, Renderer renderer, const char* phase, const std::vector<double>& samples) {
    std::printf("%-44s %-5s %-4s %8.1f   ", what, nameOf(renderer), phase, median(samples));
    for (const double sample : samples) std::printf(" %.1f", sample);
    std::printf("\n");
}

void printFigure(const char* what, const Figure& figure) {
    for (const Renderer renderer : kRenderers) {
        printRow(what, renderer, "cold", figure.cold.at(renderer));
        printRow(what, renderer, "warm", figure.warm.at(renderer));
    }
}

void printRatio(const char* what, double value, double base, const char* target) {
    std::printf("%-72s %5.2fx   (%.1f / %.1f ms%s%s)\n", what, value / base, value, base, *target ? "; target " : "",
                target);
}

int runsFrom(int argc, char** argv) {
    int runs = 5;
    for (int index = 1; index < argc; ++index) {
        const std::string argument = argv[index];
        if (argument == "--runs" && index + 1 < argc) {
            runs = std::atoi(argv[++index]);
        } else {
            fail("usage: startup_bench [--runs N]");
        }
    }
    if (runs < 1) fail("--runs needs a number from 1 up");
    return runs;
}

}  // namespace

int main(int argc, char** argv) try {
    const int runs = runsFrom(argc, argv);
    if (auto display = vorli::test::VirtualDisplay::ensureRunning(); !display) fail(display.message());
    if (auto keyring = vorli::test::PrivateKeyring::ensureRunning(); !keyring) fail(keyring.message());
    if (auto bus = vorli::test::AccessibilityBus::ensureRunning(); !bus) fail(bus.message());

    Bench bench;
    Figure bareFrame, bareLabel, progressFrame, progressTitle, formFrame, form, portal, bareWebView;
    // On the accessibility bus, from the start and from the window's first frame.
    Figure bareBus, bareBusAfterFrame, progressBus, progressBusAfterFrame, formBus, formBusAfterFrame;
    std::vector<double> roundTrips;
    std::map<std::string, std::vector<double>> restoreRequests;  // warm, with the GL renderer

    // Interleaved, so that a slow phase of the machine weighs on every figure alike.
    for (int run = 0; run < runs; ++run) {
        for (const Renderer renderer : kRenderers) {
            const auto baseline = bench.baselineEnvironment(renderer);
            const auto app = bench.appEnvironment(renderer);
            for (const bool cold : {true, false}) {
                if (cold) bench.freshBaselineHome();
                const auto bare = bench.windowStart(VORLI_BENCH_BARE_WINDOW, {}, baseline, kBareWindowLabel, false);
                (cold ? bareFrame.cold : bareFrame.warm)[renderer].push_back(bare.firstFrame);
                (cold ? bareLabel.cold : bareLabel.warm)[renderer].push_back(bare.element);
                (cold ? bareBus.cold : bareBus.warm)[renderer].push_back(bare.onAccessibilityBus);
                (cold ? bareBusAfterFrame.cold : bareBusAfterFrame.warm)[renderer].push_back(bare.onAccessibilityBus -
                                                                                             bare.firstFrame);
            }
            for (const bool cold : {true, false}) {
                if (cold) bench.freshAppAccount();
                const auto progress = bench.windowStart(bench.appLauncher(), {}, app, kProgressTitle, true);
                (cold ? progressFrame.cold : progressFrame.warm)[renderer].push_back(progress.firstFrame);
                (cold ? progressTitle.cold : progressTitle.warm)[renderer].push_back(progress.element);
                (cold ? progressBus.cold : progressBus.warm)[renderer].push_back(progress.onAccessibilityBus);
                (cold ? progressBusAfterFrame.cold : progressBusAfterFrame.warm)[renderer].push_back(
                    progress.onAccessibilityBus - progress.firstFrame);
            }
            for (const bool cold : {true, false}) {
                if (cold) bench.freshAppAccount();
                const auto shown =
                    bench.windowStart(bench.appLauncher(), {}, app, kDevelopmentModeLine, false, Wait::upperContent);
                (cold ? formFrame.cold : formFrame.warm)[renderer].push_back(shown.upperContentFrame);
                (cold ? form.cold : form.warm)[renderer].push_back(shown.element);
                (cold ? formBus.cold : formBus.warm)[renderer].push_back(shown.onAccessibilityBus);
                (cold ? formBusAfterFrame.cold : formBusAfterFrame.warm)[renderer].push_back(shown.onAccessibilityBus -
                                                                                             shown.firstFrame);
            }
        }
    }

    bench.freshAppAccount();
    bench.signIn();
    for (int run = 0; run < runs; ++run) {
        for (const Renderer renderer : kRenderers) {
            for (const bool cold : {true, false}) {
                if (cold) bench.emptyAppCaches();
                const auto restored = bench.portalStart(bench.appEnvironment(renderer));
                (cold ? portal.cold : portal.warm)[renderer].push_back(restored.firstLoad);
                if (!cold && renderer == Renderer::gl) {
                    for (const auto& [path, at] : restored.requests) restoreRequests[path].push_back(at);
                }
            }
            for (const bool cold : {true, false}) {
                if (cold) bench.freshBaselineHome();
                const double loaded = bench.bareWebViewStart(bench.baselineEnvironment(renderer));
                (cold ? bareWebView.cold : bareWebView.warm)[renderer].push_back(loaded);
            }
        }
        roundTrips.push_back(bench.signInRoundTrips());
    }

    std::printf("Start-up, from the start of the program (ms): median of %d, then every run\n", runs);
    std::printf("%-44s %-5s %-4s %8s\n", "", "gsk", "", "median");
    printFigure("bare GtkApplication window, first frame", bareFrame);
    printFigure("bare GtkApplication window, its label", bareLabel);
    printFigure("bare GtkApplication window, on the a11y bus", bareBus);
    printFigure("VORLIiOS, first frame (progress screen)", progressFrame);
    printFigure("VORLIiOS, progress screen's title", progressTitle);
    printFigure("VORLIiOS, on the a11y bus (progress screen)", progressBus);
    printFigure("VORLIiOS, first frame of the sign-in form", formFrame);
    printFigure("VORLIiOS, sign-in form's status line", form);
    printFigure("VORLIiOS, on the a11y bus (sign-in form)", formBus);
    printFigure("bare WebKitWebView, first load of the portal", bareWebView);
    printFigure("VORLIiOS, portal's first load after restore", portal);
    printRow("sign-in requests of a restore, one by one", Renderer::gl, "-", roundTrips);

    std::printf("\nOn the accessibility bus after the window's first frame (ms; target for the app: at most 2000)\n");
    printFigure("bare GtkApplication window", bareBusAfterFrame);
    printFigure("VORLIiOS, progress screen", progressBusAfterFrame);
    printFigure("VORLIiOS, a start that shows the sign-in form", formBusAfterFrame);

    std::printf("\nA warm restore with the GL renderer, when the service read each request (ms from the start)\n");
    for (const auto& [path, samples] : restoreRequests) std::printf("  %-40s %8.1f\n", path.c_str(), median(samples));

    std::printf("\nRatios of the medians, warm\n");
    const double trips = median(roundTrips);
    for (const Renderer renderer : kRenderers) {
        const std::string gsk = std::string(" (") + nameOf(renderer) + ")";
        const double bareFrameWarm = median(bareFrame.warm.at(renderer));
        const double bareLabelWarm = median(bareLabel.warm.at(renderer));
        printRatio(("progress screen's first frame / bare window's" + gsk).c_str(),
                   median(progressFrame.warm.at(renderer)), bareFrameWarm, "<= 1.5");
        printRatio(("progress screen's title / bare window's label" + gsk).c_str(),
                   median(progressTitle.warm.at(renderer)), bareLabelWarm, "");
        printRatio(("sign-in form's first frame / bare window's" + gsk).c_str(), median(formFrame.warm.at(renderer)),
                   bareFrameWarm, "<= 1.5");
        printRatio(("sign-in form's status line / bare window's label" + gsk).c_str(), median(form.warm.at(renderer)),
                   bareLabelWarm, "");
        printRatio(("portal's first load / (bare web view's + sign-in requests)" + gsk).c_str(),
                   median(portal.warm.at(renderer)), median(bareWebView.warm.at(renderer)) + trips, "<= 1.3");
    }
    return 0;
} catch (const std::exception& error) {
    std::fprintf(stderr, "startup_bench: %s\n", error.what());
    return 1;
}
