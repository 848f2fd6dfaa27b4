#include "Platform/Runtime/Offload.h"
#include "Stores/AuthenticationStore.h"
#include "Views/LoginView.h"

// The on-device self-test of the encrypted history, started from the sign-in form. Device
// checks find its result by the identifier "nativeHistorySelfTestResult".
namespace vorli {

namespace ui = platform::ui;
namespace runtime = platform::runtime;
using ui::Color;
using ui::Node;

Node LoginView::selfTestSection(const AuthenticationStore& authentication, const Local& local) {
    const bool running = *local.isRunningNativeHistorySelfTest;
    const auto& result = *local.nativeHistorySelfTestResult;
    ui::Nodes rows{
        ui::Button(running ? "正在运行本地自检…" : "运行真机本地自检", [local] { runNativeHistorySelfTest(local); })
            .disabled(running || authentication.isBusy()),
    };
    if (result) {
        rows.push_back(result->passed
                           ? ui::Label("SELFTEST PASS", "checkmark.shield.fill").foregroundStyle(Color::green())
                           : ui::Label("SELFTEST FAIL", "xmark.shield.fill").foregroundStyle(Color::red()));
        rows.push_back(ui::Text(result->accessibilityText())
                           .font(ui::TextStyle::footnote)
                           .monospaced()
                           .textSelection(true)
                           .accessibilityIdentifier("nativeHistorySelfTestResult"));
    }
    return ui::Section("原生历史真机自检（仅测试构建）", std::move(rows));
}

void LoginView::runNativeHistorySelfTest(const Local& local) {
    local.isRunningNativeHistorySelfTest.set(true);
    local.nativeHistorySelfTestResult.set(std::nullopt);
    const auto running = local.isRunningNativeHistorySelfTest;
    const auto stored = local.nativeHistorySelfTestResult;
    ui::startTask([running, stored]() -> runtime::Task<void> {
        // The run touches files and keychain items for a long while: never on the main actor.
        auto result = co_await runtime::offload([] { return NativeHistorySelfTest::run(); });
        // Result first, flag second, in one turn: the form never shows "done" without a result.
        stored.set(std::move(result));
        running.set(false);
    });
}

}  // namespace vorli
