// The portal's history bridge in the real engine: a page call through window.VorLiIOS to the
// native history and back (posted by the page, checked by the coordinator on the main thread,
// run on its history queue, answered from there, the page's promise settled), against the bare
// NativeHistoryController::call of the same method on the same history, in the same run.
//
// The page is served over HTTPS on loopback with cross-origin isolation, so that its clock
// reads finer than a millisecond (20 us instead of 1 ms); the run prints the clock's step it
// found, and how long the portal's binding check held the main thread. It needs no display of
// its own: a private X server is started for it. The keychain is the in-memory one.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "History/NativeHistoryBindingVerifier.h"
#include "History/NativeHistoryController.h"
#include "Platform/Json/Json.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Url/Url.h"
#include "Platform/WebView/WebKitBackend.h"
#include "Platform/WebView/WebKitView.h"
#include "Support/TemporaryApplicationSupport.h"
#include "Support/VirtualDisplay.h"
#include "Support/WebKitTestEnvironment.h"
#include "Support/HttpsTestServer.h"
#include "Views/AuthenticatedPortalView.h"

namespace vorli::bench {
namespace {

using platform::json::Value;
constexpr int kCalls = 1000;
constexpr const char* kAccount = "bench-account";
constexpr const char* kDevice = "6F9619FF-8B86-D011-B42D-00C04FC964FF";

struct Percentiles {
    double p50 = 0;
    double p99 = 0;
};

// Nearest-rank percentiles, in microseconds.
Percentiles percentiles(std::vector<double> micros) {
    std::sort(micros.begin(), micros.end());
    auto rank = [&](double p) { return micros[std::min(micros.size() - 1, static_cast<std::size_t>(p * micros.size()))]; };
    return {rank(0.50), rank(0.99)};
}

// A turn the page or the bare call appends: unique per call, so every append inserts.
std::string turnText(const std::string& prefix, int i) {
    return Value{{"id", prefix + std::to_string(i)}, {"role", "user"}, {"content", "基准测试第 " + std::to_string(i) + " 条"}}
        .dump();
}

class Portal {
public:
    Portal() {
        if (!test::VirtualDisplay::ensureRunning()) throw std::runtime_error("no private display");
        if (!gtk_init_check()) throw std::runtime_error("GTK cannot open the display");
        platform::runtime::installMainActor(nullptr);
        platform::keychain::install(std::make_shared<platform::keychain::MemoryKeychain>());
        server_.route("GET", "/app/",
                      test::TestResponse{200,
                                         {{"Content-Type", "text/html"},
                                          {"Cross-Origin-Opener-Policy", "same-origin"},
                                          {"Cross-Origin-Embedder-Policy", "require-corp"}},
                                         "<!doctype html><meta charset=\"utf-8\"><p>bench</p>"});
        platform::webview::WebKitBackendOptions options;
        options.trustedCertificates = {{server_.host(), server_.certificatePem()}};
        platform::webview::install(std::make_shared<platform::webview::WebKitBackend>(options));

        history_.emplace(kAccount, kDevice);
        AuthPortalSession session(*platform::url::Url::parse(server_.url("/app/")), kDevice, {}, kAccount,
                                  NativeHistoryBindingVerifier().verify(kAccount, kDevice));
        AuthenticatedPortalView view(session, [] {}, [](const std::string&) {});
        // The binding check opens the account's history on the calling thread.
        const auto checkStart = std::chrono::steady_clock::now();
        coordinator_ = view.makeCoordinator();
        bindingCheckMs_ = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - checkStart).count();
        platform::ui::NativeHostContext<AuthenticatedPortalView::Coordinator> context{*coordinator_};
        webView_ = view.makeWidget(context);
        window_.emplace(webView_->gtkWidget());
        engine_ = static_cast<platform::webview::WebKitView&>(*webView_).engineView();
        const bool loaded = test::runMainLoopUntil([&] {
            return !webkit_web_view_is_loading(engine_) &&
                   test::evaluate(engine_, "return typeof window.VorLiIOS;") == "\"object\"";
        });
        if (!loaded) throw std::runtime_error("the portal did not load");
    }
    ~Portal() {
        window_.reset();
        AuthenticatedPortalView::dismantleWidget(*webView_, *coordinator_);
        webView_.reset();
        coordinator_.reset();
        platform::webview::install(nullptr);
        platform::keychain::install(nullptr);
    }

    double bindingCheckMs() const { return bindingCheckMs_; }

    // The page clock's smallest step, in microseconds.
    double clockStep() {
        auto step = test::evaluate(engine_, R"(
          let smallest = Infinity, last = performance.now();
          for (let i = 0; i < 200; ++i) {
            let now; do { now = performance.now(); } while (now === last);
            smallest = Math.min(smallest, now - last); last = now;
          }
          return smallest * 1000;)");
        return step ? std::stod(*step) : -1;
    }

    // Each call's round trip as the page sees it, in microseconds.
    std::vector<double> pageRoundTrips(const std::string& method) {
        const std::string call = method == "historyAppendTurn"
                                     ? "window.VorLiIOS.historyAppendTurn(JSON.stringify({id: 'page-' + run + '-' + i, "
                                       "role: 'user', content: '基准测试第 ' + i + ' 条'}))"
                                     : "window.VorLiIOS." + method + "()";
        auto json = test::evaluate(engine_, "const run = " + std::to_string(++runs_) +
                                                "; const times = [];"
                                                "for (let i = 0; i < " + std::to_string(kCalls) + "; ++i) {"
                                                "  const start = performance.now(); await " + call + ";"
                                                "  times.push((performance.now() - start) * 1000);"
                                                "} return times;");
        if (!json) throw std::runtime_error("the page's calls did not finish");
        return platform::json::parse(*json).get<std::vector<double>>();
    }

    // The same method straight on a controller of the same history.
    std::vector<double> bareCalls(const std::string& method) {
        std::vector<double> times;
        const int run = ++runs_;
        for (int i = 0; i < kCalls; ++i) {
            Value arguments = method == "historyAppendTurn"
                                  ? Value::array({turnText("bare-" + std::to_string(run) + "-", i)})
                                  : Value::array();
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(history_->call(method, arguments));
            times.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        }
        return times;
    }

private:
    test::TemporaryApplicationSupport support_;
    test::HttpsTestServer server_{test::HttpsTestServer::webEngine()};
    std::optional<NativeHistoryController> history_;
    std::shared_ptr<AuthenticatedPortalView::Coordinator> coordinator_;
    std::shared_ptr<platform::webview::WebView> webView_;
    std::optional<test::TestWindow> window_;
    WebKitWebView* engine_ = nullptr;
    int runs_ = 0;
    double bindingCheckMs_ = 0;
};

std::map<std::string, Percentiles>& results() {
    static std::map<std::string, Percentiles> table;
    return table;
}

void measure(benchmark::State& state, Portal& portal, const std::string& method, bool throughPage) {
    for (auto _ : state) {
        auto times = throughPage ? portal.pageRoundTrips(method) : portal.bareCalls(method);
        double total = 0;
        for (double t : times) total += t;
        state.SetIterationTime(total / 1e6);
        const auto figures = percentiles(times);
        state.counters["p50_us"] = figures.p50;
        state.counters["p99_us"] = figures.p99;
        results()[(throughPage ? "page " : "bare ") + method] = figures;
    }
    state.SetItemsProcessed(state.iterations() * kCalls);
}

}  // namespace
}  // namespace vorli::bench

int main(int argc, char** argv) {
    using namespace vorli::bench;
    benchmark::Initialize(&argc, argv);
    Portal portal;
    const double step = portal.clockStep();
    for (const std::string method : {"nativeHistoryStatus", "historyAppendTurn"}) {
        for (bool throughPage : {true, false}) {
            const std::string name = std::string(throughPage ? "PageRoundTrip/" : "BareCall/") + method;
            benchmark::RegisterBenchmark(name.c_str(), [&portal, method, throughPage](benchmark::State& state) {
                measure(state, portal, method, throughPage);
            })->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    std::printf("\n%d calls each; the page's clock steps by %.1f us; the binding check took %.1f ms on the main thread\n",
                kCalls, step, portal.bindingCheckMs());
    std::printf("%-22s %14s %14s %14s %14s\n", "method", "page p50 us", "page p99 us", "bare p50 us", "bare p99 us");
    for (const std::string method : {"nativeHistoryStatus", "historyAppendTurn"}) {
        const auto page = results()["page " + method];
        const auto bare = results()["bare " + method];
        std::printf("%-22s %14.1f %14.1f %14.1f %14.1f\n", method.c_str(), page.p50, page.p99, bare.p50, bare.p99);
    }
    return 0;
}
