/*
 * Drives the sign-in form through a view harness, with the real authentication store behind it and
 * fakes for the auth service, the payment SDK and the keychain. A test taps or types, pumps the
 * harness's executor so that the spawned task reaches the fake service, answers that call, and
 * then checks the form and the store together. Taps are sometimes left unpumped on purpose, to
 * separate what happens at the tap from what happens when the task runs. The self-test is the
 * exception to this single-threaded flow: it works on a thread of its own, and a gated keychain
 * holds it still while the form is inspected. Tests that run a table replace the store and the
 * form for each case on the same harness.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Authentication/KeychainCredentialStore.h"
#include "Platform/Defaults/Defaults.h"
#include "Platform/Keychain/Keychain.h"
#include "Platform/Keychain/MemoryKeychain.h"
#include "Stores/AuthenticationStore.h"
#include "Stores/AuthenticationStoreTestSupport.h"
#include "Support/FakeAlipayAuthorizer.h"
#include "Support/FakeAuthService.h"
#include "Support/TemporaryApplicationSupport.h"
#include "Support/ViewHarness.h"
#include "Views/LoginView.h"
#include "Views/LoginViewTestAccess.h"

namespace vorli::test {
namespace {

namespace ui = platform::ui;
namespace keychain = platform::keychain;
using ui::NodeKind;
using Kind = AuthClientError::Kind;

constexpr const char* kPhone = "13800138000";
// The button carries this title only when no wait is running. During a countdown it reads the
// seconds left, so a search by this text misses it.
constexpr const char* kCodeRequest = "获取开发测试验证码";
constexpr const char* kPhonePlaceholder = "受控测试手机号";
constexpr const char* kCodePlaceholder = "手动输入 6 位测试验证码";
constexpr const char* kConsent = "我已阅读并同意开发测试条款与隐私说明";
constexpr const char* kTermsButton = "阅读开发测试条款与隐私说明";
constexpr const char* kAlipayButton = "支付宝授权登录";
constexpr const char* kCancelButton = "取消本次支付宝授权";
constexpr const char* kSignIn = "登录 / 注册";
constexpr const char* kRecheck = "重新检查登录服务";
// The self-test button switches between these two titles, and the tests tell a running self-test
// from a finished one by them.
constexpr const char* kSelfTestIdle = "运行真机本地自检";
constexpr const char* kSelfTestRunning = "正在运行本地自检…";
constexpr const char* kSelfTestResultId = "nativeHistorySelfTestResult";
constexpr const char* kPhoneHeader = "手机号登录 / 注册";
constexpr const char* kConsentText = "请先阅读并同意服务条款与隐私说明。";
constexpr const char* kInvalidCodeText = "请输入有效的 6 位测试验证码；过期后请重新获取。";
// Must equal the service name under which the history code stores its keys. With another value the
// gate would let those calls through unrecorded, and the self-test test would wait in vain for a
// held call.
constexpr const char* kHistoryService = "plenko.vorli.ios.native-history.v1";

// The in-memory keychain, with a gate in front of the history's items: while it is closed,
// the self-test's first keychain call waits there, so a test sees the form while the run is
// under way. It records the threads the history's items were touched from.
class GatedKeychain final : public keychain::KeychainBackend {
public:
    // The backing store is shared with the fixture, so a test can inject statuses or list items
    // behind the gate without going through it.
    explicit GatedKeychain(std::shared_ptr<keychain::MemoryKeychain> items) : items_(std::move(items)) {}

    keychain::Status add(const keychain::ItemQuery& item, const platform::Data& value,
                         keychain::Accessibility accessibility) override {
        // The gate comes first and its lock is released again when pass returns, so the backing
        // store is never called with the gate's mutex held.
        pass(item);
        return items_->add(item, value, accessibility);
    }
    keychain::CopyResult copyMatching(const keychain::ItemQuery& item) override {
        pass(item);
        return items_->copyMatching(item);
    }
    keychain::Status update(const keychain::ItemQuery& item, const platform::Data& value) override {
        pass(item);
        return items_->update(item, value);
    }
    keychain::Status remove(const keychain::ItemQuery& item) override {
        pass(item);
        return items_->remove(item);
    }

    // Holds back calls that have not yet got past the gate. Calls already forwarded to the backing
    // store go on undisturbed.
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }
    // The flag is set under the lock so that a waiter cannot miss the change. The notification
    // follows after the unlock, so woken threads do not run straight into a held mutex.
    void open() {
        {
            std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    // Whether a call waits at the closed gate now.
    bool isHeld() const {
        std::lock_guard lock(mutex_);
        // A call that finds the gate open raises and lowers the count without letting go of the
        // lock, so it is never seen here as waiting.
        return waiting_ > 0;
    }
    // Returns a copy, so the caller can walk the list without the lock while a run may still be
    // adding to it.
    std::vector<std::thread::id> historyThreads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }

private:
    void pass(const keychain::ItemQuery& item) {
        // Items of other services, such as the sign-in credentials, are neither recorded nor held.
        // The store can therefore work normally while the gate is closed.
        if (item.service != kHistoryService) return;
        std::unique_lock lock(mutex_);
        // Recorded before the wait and before the exception for the test's own thread, so a run on
        // the wrong thread still leaves its trace for the test to find.
        threads_.push_back(std::this_thread::get_id());
        // A run on the test's own thread is let through, so that it fails the test at once
        // instead of waiting for a gate that only that thread could open.
        if (std::this_thread::get_id() == testThread_) return;
        ++waiting_;
        // Waiting releases the mutex, which is what lets isHeld, historyThreads and open be called
        // meanwhile. The predicate guards against spurious wakeups.
        changed_.wait(lock, [this] { return open_; });
        --waiting_;
    }

    std::shared_ptr<keychain::MemoryKeychain> items_;
    // Taken at construction, so the gate has to be created on the thread that runs the test, as
    // SetUp does.
    const std::thread::id testThread_ = std::this_thread::get_id();
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    // Open from the start, so tests that never close the gate are not affected by it.
    bool open_ = true;
    int waiting_ = 0;
    std::vector<std::thread::id> threads_;
};

// The real sign-in store with the fake service and payment SDK bridge, its keychain stores on
// an in-memory keychain and the real history verifier on a temporary Application Support
// root, all on the harness's manual main actor and clock; the form is on screen from the
// start, before any configuration is known.
class LoginViewTest : public testing::Test {
public:
    // The members are public because the case tables hold lambdas that get the fixture by
    // reference, and a derived test class could not reach protected members through a base
    // reference.
    LoginViewTest() : harness(kStoreTestStart) {}

    // The keychain and defaults backends are installed before the credential stores are made,
    // since those are given no backend of their own and rely on the installed one. The form comes
    // last, because it needs the store in its environment.
    void SetUp() override {
        items = std::make_shared<keychain::MemoryKeychain>();
        gate = std::make_shared<GatedKeychain>(items);
        keychain::install(gate);
        defaults = std::make_shared<platform::defaults::MemoryDefaults>();
        platform::defaults::install(defaults);
        support.emplace();
        service = std::make_shared<FakeAuthService>();
        alipay = std::make_shared<FakeAlipayAuthorizer>();
        // The two credential stores are separate objects over the same installed keychain, so both
        // see the same items.
        store = AuthenticationStore::make(service, std::make_shared<KeychainCredentialStore>(), alipay,
                                          std::make_shared<KeychainCredentialStore>(), std::string(kExpectedAppId),
                                          std::make_shared<SwitchableVerifier>());
        showForm();
    }

    // The order matters: work that still runs is ended first, then the form goes, then the store,
    // and the temporary folder and the backends it may have used are removed at the end.
    void TearDown() override {
        // If a test stopped between closing and opening the gate, the self-test's thread would
        // still be waiting there. Opening it lets that thread finish.
        gate->open();
        settle();
        harness.unmount();
        store.reset();
        // Runs what unmounting and dropping the store may have queued, while the folder and the
        // backends still exist.
        harness.pump();
        support.reset();
        platform::defaults::install(nullptr);
        keychain::install(nullptr);
    }

    // Renders a new form bound to the current store. After the store has been replaced this must
    // be called again, or the screen would keep showing the old one.
    void showForm() {
        harness.render(ui::view(LoginView{}).environmentObject(store));
        harness.pump();
    }

    // Ends whatever still waits on the service, so that no task is left suspended.
    void settle() {
        // Pumps first, so that tasks already queued get as far as their service call and can be
        // counted.
        harness.pump();
        // Repeats because a task whose call fails may go on to make another one. The loop ends
        // when a pump leaves nothing waiting.
        while (service->waiting() > 0) {
            service->failAllWaiting();
            harness.pump();
        }
    }

    // Answering a call only makes its task ready to go on. The pump resumes it and redraws the
    // form, so the caller can check the outcome on the next line.
    template <typename T>
    void reply(const std::string& operation, T value) {
        service->reply(operation, std::move(value));
        harness.pump();
    }
    void reply(const std::string& operation) {
        service->reply(operation);
        harness.pump();
    }
    template <typename E>
    void fail(const std::string& operation, E error) {
        service->fail(operation, std::move(error));
        harness.pump();
    }
    // Starts a store operation without the form's controls, for states in which the form would not
    // offer it. It runs on the harness's executor, like the tasks that the form starts.
    void spawn(platform::runtime::Task<void> operation) {
        platform::runtime::spawn(harness.executor(), std::move(operation));
        harness.pump();
    }

    // Through the form's re-check button, as a user would after a failed start.
    void configure(AuthConfiguration configuration) {
        // The store asks for the configuration once this tap's task runs, so the pump has to come
        // before the reply. A failed assertion here ends the helper only, not the test that called
        // it.
        ASSERT_TRUE(find(kRecheck).tap());
        harness.pump();
        reply("configuration", std::move(configuration));
        ASSERT_TRUE(store->configuration().has_value());
        ASSERT_FALSE(store->isBusy());
    }
    void agree() {
        // Requires consent to be off. Calling this twice on one form fails here instead of
        // silently withdrawing the consent.
        ASSERT_FALSE(find(kConsent).isOn());
        ASSERT_TRUE(find(kConsent).toggle());
        harness.pump();
    }
    void typeCode(const std::string& code) {
        // The code field exists only while the store has a challenge, so one must have been
        // answered before.
        ASSERT_TRUE(codeField().type(code));
        harness.pump();
    }
    void typePhone(const std::string& phone) {
        ASSERT_TRUE(phoneField().type(phone));
        harness.pump();
    }
    // Development mode, consent given, the number typed and a code requested and answered.
    void showChallenge(SMSChallenge answer = smsChallenge()) {
        // The order follows the form's own rules: the configuration brings the phone section,
        // consent and a number go in next, and then the request button can be tapped.
        configure(developmentConfiguration());
        agree();
        typePhone(kPhone);
        ASSERT_TRUE(find(kCodeRequest).tap());
        harness.pump();
        reply("challenge", std::move(answer));
        ASSERT_TRUE(store->challenge().has_value());
    }

    Found find(const std::string& text) const { return harness.find(byText(text)); }
    Found phoneField() const { return harness.find(byPlaceholder(kPhonePlaceholder)); }
    Found codeField() const { return harness.find(byPlaceholder(kCodePlaceholder)); }
    // The code request button, whatever it reads at the moment.
    Found codeRequestButton() const {
        // Found through the timeline around it and not by title, because the title changes with
        // the countdown. Without the phone section the result is absent.
        auto timeline = harness.find(byKind(NodeKind::timeline));
        return timeline.find(byKind(NodeKind::button));
    }
    Found signInButton() const { return find(kSignIn); }
    Found selfTestButton() const {
        // Looks for the running title first and falls back to the idle one, so one call finds the
        // button in both states.
        auto running = find(kSelfTestRunning);
        return running.isPresent() ? running : find(kSelfTestIdle);
    }
    bool hasSection(const std::string& header) const {
        for (const auto& section : harness.findAll(byKind(NodeKind::section))) {
            // Compares the header only. Sections without a header have no secondary text and never
            // match.
            if (section.secondaryText() == header) return true;
        }
        return false;
    }
    std::optional<std::string> shownMessage() const {
        auto sections = harness.findAll(byKind(NodeKind::section));
        for (const auto& section : sections) {
            auto text = section.find(byKind(NodeKind::text));
            // The text found in a section must equal the store's current message. The status line
            // can carry the same words, but it shares its section with the form's title. Without a
            // message in the store there is no match.
            if (text.isPresent() && store->message() && text.text() == *store->message()) return text.text();
        }
        return std::nullopt;
    }

    // Runs the main actor one item at a time until `done` holds, checking `invariant` after
    // every item; the self-test's thread reports back whenever it finishes.
    ::testing::AssertionResult pumpUntil(const std::function<bool()>& done,
                                         const std::function<void()>& invariant = {},
                                         std::chrono::seconds within = std::chrono::seconds(120)) {
        // Uses real time and not the harness's manual clock, because the self-test's thread runs
        // in real time.
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            while (harness.executor().runOne()) {
                // Checked after each single item, so a wrong state that lasts for just one step
                // between two items is caught as well.
                if (invariant) invariant();
            }
            // Asked once the queue is empty. The short sleep that follows gives the other thread
            // time to post its result without this loop spinning.
            if (done()) return ::testing::AssertionSuccess();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return ::testing::AssertionFailure() << "condition not reached within the deadline";
    }

    // Declared first and therefore destroyed last, after the store and the fakes below it.
    ViewHarness harness;
    std::shared_ptr<keychain::MemoryKeychain> items;
    std::shared_ptr<GatedKeychain> gate;
    std::shared_ptr<platform::defaults::MemoryDefaults> defaults;
    // Optional, so that the temporary root can be created in SetUp and removed at a chosen point
    // in TearDown.
    std::optional<TemporaryApplicationSupport> support;
    std::shared_ptr<FakeAuthService> service;
    std::shared_ptr<FakeAlipayAuthorizer> alipay;
    std::shared_ptr<AuthenticationStore> store;
};

// ---- Sections and the status line -----------------------------------------------------------

TEST_F(LoginViewTest, StatusLineAndSignInRoutesFollowTheConfiguration) {
    struct Case {
        const char* name;
        // No value means that no configuration is ever delivered, which leaves the form as it
        // first appears.
        std::optional<AuthConfiguration> configuration;
        const char* status;
        bool development;  // section 2 and the sign-in button
        bool alipayEnabled;  // with consent, idle
    };
    // The status text follows what can actually be used. A configuration with SMS switched on and
    // one whose payment route is under maintenance both read the same as having none.
    const std::vector<Case> cases = {
        {"none yet", std::nullopt, "登录服务尚未启用，请稍后重新检查。", false, false},
        {"development", developmentConfiguration(), "当前为受控开发模式，仅使用服务端允许的测试号码，不发送短信。", true,
         false},
        {"payment", alipayConfiguration(), "可以使用支付宝授权登录。短信登录暂不可用。", false, true},
        {"SMS switched on", closedConfiguration(), "登录服务尚未启用，请稍后重新检查。", false, false},
        {"payment unavailable",
         AuthConfiguration{"alipay", false, "terms-2026-01", std::map<std::string, std::string>{{"alipay", "maintenance"}}},
         "登录服务尚未启用，请稍后重新检查。", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new store and a new form per case keep the configuration, the message and the consent
        // of the previous one out, and agree needs the consent to be off.
        store = AuthenticationStore::make(service, std::make_shared<KeychainCredentialStore>(), alipay,
                                          std::make_shared<KeychainCredentialStore>(), std::string(kExpectedAppId),
                                          std::make_shared<SwitchableVerifier>());
        showForm();
        if (c.configuration) configure(*c.configuration);
        agree();
        EXPECT_TRUE(find(c.status).isPresent());
        // The message section comes and goes with the store's message, so it is taken out of the
        // count. What remains is four sections, or five when the phone section is there.
        EXPECT_EQ(harness.findAll(byKind(NodeKind::section)).size() - (store->message() ? 1 : 0),
                  c.development ? 5u : 4u);
        EXPECT_EQ(hasSection(kPhoneHeader), c.development);
        EXPECT_EQ(phoneField().isPresent(), c.development);
        EXPECT_EQ(codeRequestButton().isPresent(), c.development);
        EXPECT_EQ(signInButton().isPresent(), c.development);
        // Consent has been given in all cases, so what decides here is the configuration alone.
        EXPECT_EQ(find(kAlipayButton).isEnabled(), c.alipayEnabled);
        EXPECT_TRUE(find(kRecheck).isEnabled());
    }
}

TEST_F(LoginViewTest, FormShowsItsRowsInOrderWithTheirLooks) {
    // The default challenge brings a 60-second wait and a development code, so the countdown, the
    // code line and the masked number all appear in the list below.
    showChallenge();
    EXPECT_EQ(harness.navigationTitle(), "VORLI");

    const std::vector<std::string> expected = {
        "登录 VORLI",
        "登录后才能使用个人任务与订单草稿。",
        "真实短信尚未接入",
        "当前为受控开发模式，仅使用服务端允许的测试号码，不发送短信。",
        "60 秒后可重试",
        "仅本地开发测试码：246810",
        "本次验证码对应 138****8000，没有发送真实短信。",
        kConsent,
        kTermsButton,
        kAlipayButton,
        kSignIn,
        "受控开发验证码已生成，没有发送真实短信。请手动输入下方测试码。",
        "Apple 与 Google 登录暂不可用。正式上线前还需完成账号删除及相关验收。",
        kRecheck,
        kSelfTestIdle,
    };
    // The whole list is compared, so an added, missing or moved row fails. The placeholders of the
    // two entry fields are not among the texts.
    EXPECT_EQ(harness.texts(), expected);

    std::vector<std::optional<std::string>> headers;
    for (const auto& section : harness.findAll(byKind(NodeKind::section))) headers.push_back(section.secondaryText());
    // Sections without a header are listed as nullopt, which fixes the position of the two that
    // have one. The fifth is the message section, present because the request left a message.
    EXPECT_EQ(headers, (std::vector<std::optional<std::string>>{std::nullopt, kPhoneHeader, std::nullopt, std::nullopt,
                                                                std::nullopt, "原生历史真机自检（仅测试构建）"}));

    EXPECT_EQ(find("登录 VORLI").font(), (ui::Font{ui::TextStyle::largeTitle, ui::FontWeight::bold}));
    EXPECT_EQ(find("登录后才能使用个人任务与订单草稿。").foreground(), ui::Color::secondary());
    auto label = find("真实短信尚未接入");
    EXPECT_EQ(label.kind(), NodeKind::label);
    EXPECT_EQ(label.systemImage(), "info.circle");
    EXPECT_EQ(label.foreground(), ui::Color::orange());
    EXPECT_EQ(find("当前为受控开发模式，仅使用服务端允许的测试号码，不发送短信。").font().style, ui::TextStyle::footnote);

    auto developmentCode = find("仅本地开发测试码：246810");
    // The third value asks for digits of equal width, as the code is a row of digits.
    EXPECT_EQ(developmentCode.font(), (ui::Font{ui::TextStyle::footnote, std::nullopt, true}));
    EXPECT_EQ(developmentCode.foreground(), ui::Color::orange());
    auto masked = find("本次验证码对应 138****8000，没有发送真实短信。");
    EXPECT_EQ(masked.font().style, ui::TextStyle::footnote);
    EXPECT_EQ(masked.foreground(), ui::Color::secondary());

    // The phone pad with the telephone-number content type; the code in a password entry.
    EXPECT_EQ(phoneField().kind(), NodeKind::textField);
    EXPECT_EQ(phoneField().element()->data().keyboard, ui::KeyboardType::phonePad);
    EXPECT_EQ(phoneField().element()->data().textContentType, "telephoneNumber");
    EXPECT_EQ(codeField().kind(), NodeKind::secureField);
    EXPECT_EQ(codeField().element()->data().keyboard, ui::KeyboardType::numberPad);
    // The code entry declares no content type, whereas the phone entry above does.
    EXPECT_EQ(codeField().element()->data().textContentType, std::nullopt);

    auto message = find("受控开发验证码已生成，没有发送真实短信。请手动输入下方测试码。");
    EXPECT_EQ(message.font().style, ui::TextStyle::footnote);
    // This trait tells assistive technology that the text changes often, which suits a line that
    // is rewritten as the store's message changes.
    EXPECT_TRUE(message.updatesFrequently());
    EXPECT_EQ(find("Apple 与 Google 登录暂不可用。正式上线前还需完成账号删除及相关验收。").foreground(),
              ui::Color::secondary());
}

TEST_F(LoginViewTest, MessageSectionIsThereOnlyWhileTheStoreHasAMessage) {
    // No configuration has arrived and the store has no message, so this is the smallest form.
    EXPECT_EQ(harness.findAll(byKind(NodeKind::section)).size(), 4u);
    configure(closedConfiguration());
    ASSERT_EQ(store->message(), "登录服务尚未启用，请稍后重新检查。");
    EXPECT_EQ(harness.findAll(byKind(NodeKind::section)).size(), 5u);
    EXPECT_EQ(shownMessage(), store->message());

    // A restore that finds no session leaves no message: the section goes, with no empty row.
    configure(developmentConfiguration());
    ASSERT_FALSE(store->message().has_value());
    // The count is again five, for another reason: four, plus the phone section, and no longer the
    // message section. The checks that follow tell the two situations apart.
    EXPECT_EQ(harness.findAll(byKind(NodeKind::section)).size(), 5u) << "section 2 came, section 4 went";
    EXPECT_FALSE(shownMessage().has_value());
    EXPECT_FALSE(find("登录服务尚未启用，请稍后重新检查。").isPresent());
}

// ---- Enabling rules -----------------------------------------------------------------------

// What a control is: absent, or present and enabled or disabled.
enum class Shown { absent, enabled, disabled };

// Presence is asked before the enabled state, so a missing control is reported as absent and not
// mistaken for a disabled one.
Shown shown(const Found& control) {
    if (!control.isPresent()) return Shown::absent;
    return control.isEnabled() ? Shown::enabled : Shown::disabled;
}

const char* name(Shown value) {
    // There is no default branch, so a compiler that warns about unhandled enumerators will point
    // here when one is added. The return below covers values outside the enumeration.
    switch (value) {
        case Shown::absent: return "absent";
        case Shown::enabled: return "enabled";
        case Shown::disabled: return "disabled";
    }
    return "?";
}

// The case table fills this by position. Ten neighbouring fields have the same type, so swapping
// two of them would still compile and silently change what the rows mean. A new field needs a
// value in each row and a place in controls and in the printer.
struct Controls {
    Shown phone, codeRequest, code, alipay, cancel, signIn, recheck, selfTest, consent, terms;
    bool progress;  // the indicator before the sign-in button's title
    friend bool operator==(const Controls&, const Controls&) = default;
};

// Google Test prints both sides of a failed comparison through this, so a failure names the
// control that differs.
std::ostream& operator<<(std::ostream& out, const Controls& c) {
    return out << "phone " << name(c.phone) << ", codeRequest " << name(c.codeRequest) << ", code " << name(c.code)
               << ", alipay " << name(c.alipay) << ", cancel " << name(c.cancel) << ", signIn " << name(c.signIn)
               << ", recheck " << name(c.recheck) << ", selfTest " << name(c.selfTest) << ", consent "
               << name(c.consent) << ", terms " << name(c.terms) << ", progress " << c.progress;
}

class LoginViewEnablingTest : public LoginViewTest {
public:
    Controls controls() const {
        // The indicator is looked for inside the horizontal stack only, so a progress view
        // elsewhere on the form would not count as the sign-in button's.
        auto signIn = harness.find(byKind(NodeKind::hstack));
        return Controls{shown(phoneField()),
                        shown(codeRequestButton()),
                        shown(codeField()),
                        shown(find(kAlipayButton)),
                        shown(find(kCancelButton)),
                        shown(signInButton()),
                        shown(find(kRecheck)),
                        shown(selfTestButton()),
                        shown(find(kConsent)),
                        shown(find(kTermsButton)),
                        signIn.find(byKind(NodeKind::progressView)).isPresent()};
    }
};

TEST_F(LoginViewEnablingTest, EachConditionDisablesExactlyItsControls) {
    using enum Shown;
    struct Case {
        const char* name;
        // Brings a new form into the wanted state. It gets the fixture as an argument, and it
        // returns nothing because the ASSERT macros inside need a void function.
        std::function<void(LoginViewEnablingTest&)> arrange;
        Controls expected;
    };
    const std::vector<Case> cases = {
        {"development, no consent", [](LoginViewEnablingTest& t) { t.configure(developmentConfiguration()); },
         {enabled, disabled, absent, disabled, absent, disabled, enabled, enabled, enabled, enabled, false}},
        {"development, consent",
         [](LoginViewEnablingTest& t) {
             // Without consent both ways to sign in are closed, but the number can already be
             // typed and the service checked again.
             t.configure(developmentConfiguration());
             t.agree();
         },
         {enabled, enabled, absent, disabled, absent, disabled, enabled, enabled, enabled, enabled, false}},
        {"challenge, 6-character code",
         [](LoginViewEnablingTest& t) {
             // Zero retry seconds make the request button usable again at once. The row then shows
             // the effect of the code alone, without a countdown that disables the button as well.
             t.showChallenge(smsChallenge(300, 0));
             t.typeCode("246810");
         },
         {enabled, enabled, enabled, disabled, absent, enabled, enabled, enabled, enabled, enabled, false}},
        {"challenge, 6 letters",
         [](LoginViewEnablingTest& t) {
             t.showChallenge(smsChallenge(300, 0));
             // The button looks at the length and not at the content, so six letters enable it.
             // That they are not a valid code is found out by the store after the tap.
             t.typeCode("abcdef");
         },
         {enabled, enabled, enabled, disabled, absent, enabled, enabled, enabled, enabled, enabled, false}},
        {"challenge, 6 characters of several code points",
         [](LoginViewEnablingTest& t) {
             t.showChallenge(smsChallenge(300, 0));
             t.typeCode("1\u20e32\u20e33\u20e34\u20e35\u20e36\u20e3");
         },
         {enabled, enabled, enabled, disabled, absent, enabled, enabled, enabled, enabled, enabled, false}},
        {"challenge, 5-digit code",
         [](LoginViewEnablingTest& t) {
             t.showChallenge(smsChallenge(300, 0));
             // Together with the seven-digit case this fixes the length at exactly six.
             t.typeCode("24681");
         },
         {enabled, enabled, enabled, disabled, absent, disabled, enabled, enabled, enabled, enabled, false}},
        {"challenge, 7-digit code",
         [](LoginViewEnablingTest& t) {
             t.showChallenge(smsChallenge(300, 0));
             t.typeCode("2468101");
         },
         {enabled, enabled, enabled, disabled, absent, disabled, enabled, enabled, enabled, enabled, false}},
        {"challenge, code, consent withdrawn",
         [](LoginViewEnablingTest& t) {
             t.showChallenge(smsChallenge(300, 0));
             t.typeCode("246810");
             // Withdrawing consent disables the request and the sign-in but leaves the entry
             // fields usable and the typed code in place.
             ASSERT_TRUE(t.find(kConsent).toggle());
         },
         {enabled, disabled, enabled, disabled, absent, disabled, enabled, enabled, enabled, enabled, false}},
        {"busy: code being verified",
         [](LoginViewEnablingTest& t) {
             t.showChallenge(smsChallenge(300, 0));
             t.typeCode("246810");
             // The verify call is left unanswered, which keeps the store busy while the controls
             // are read. Consent and terms stay usable even then.
             ASSERT_TRUE(t.signInButton().tap());
             t.harness.pump();
             ASSERT_TRUE(t.store->isBusy());
         },
         {disabled, disabled, disabled, disabled, absent, disabled, disabled, disabled, enabled, enabled, true}},
        {"busy: service being re-checked",
         [](LoginViewEnablingTest& t) {
             t.configure(alipayConfiguration());
             t.agree();
             // Here the store is busy without a sign-in button on screen, so no progress indicator
             // is expected.
             ASSERT_TRUE(t.find(kRecheck).tap());
             t.harness.pump();
             ASSERT_TRUE(t.store->isBusy());
         },
         {absent, absent, absent, disabled, absent, absent, disabled, disabled, enabled, enabled, false}},
        {"payment, consent",
         [](LoginViewEnablingTest& t) {
             t.configure(alipayConfiguration());
             t.agree();
         },
         {absent, absent, absent, enabled, absent, absent, enabled, enabled, enabled, enabled, false}},
        {"payment, no consent", [](LoginViewEnablingTest& t) { t.configure(alipayConfiguration()); },
         {absent, absent, absent, disabled, absent, absent, enabled, enabled, enabled, enabled, false}},
        {"payment authorization pending",
         [](LoginViewEnablingTest& t) {
             t.configure(alipayConfiguration());
             t.agree();
             ASSERT_TRUE(t.find(kAlipayButton).tap());
             t.harness.pump();
             // Once the service has answered, the store waits for the payment app and is no longer
             // busy. Cancel appears and the self-test stays available, while the re-check is
             // disabled by the pending authorization alone.
             t.reply("startAlipay", alipayAuthorization());
             ASSERT_TRUE(t.store->isAuthorizingAlipay());
             ASSERT_FALSE(t.store->isBusy());
         },
         {absent, absent, absent, disabled, enabled, absent, disabled, enabled, enabled, enabled, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The busy cases leave a service call unanswered. It is ended before the store is
        // replaced, so that no later reply reaches a task of an earlier case.
        settle();
        store = AuthenticationStore::make(service, std::make_shared<KeychainCredentialStore>(), alipay,
                                          std::make_shared<KeychainCredentialStore>(), std::string(kExpectedAppId),
                                          std::make_shared<SwitchableVerifier>());
        // The cases share one keychain, so injected statuses and items left by an earlier case are
        // cleared before the next form is used.
        items->clearInjectedStatuses();
        for (const auto& item : items->items()) items->remove(item);
        showForm();
        c.arrange(*this);
        harness.pump();
        EXPECT_EQ(controls(), c.expected);
    }
}

// ---- The code request button's countdown --------------------------------------------------

TEST_F(LoginViewTest, CountdownCountsWholeSecondsUpFromTheTick) {
    struct Case {
        const char* name;
        double answeredAfter;         // seconds after the section appeared (ticks come each second)
        std::int64_t retryAfter;      // the challenge's retry seconds
        double clockAt;               // where the clock is moved after the answer
        std::string title;
        bool enabled;
    };
    // The retry time is the answer's time plus the retry seconds, and the title shows the distance
    // to it from the latest whole-second tick, rounded up. Answered at 0.01 with 59 seconds, the
    // wait ends at 59.01: the tick at 0 shows 60, the tick at 1 leaves 58.01 and shows 59, and the
    // tick at 59 leaves 0.01 and shows 1. At 0 or below the button is free again. The largest
    // retry value is shown as 10^15.
    const std::vector<Case> cases = {
        {"59.01 s after the tick", 0.01, 59, 0.5, "60 秒后可重试", false},
        {"59 s after the tick", 0, 59, 0.5, "59 秒后可重试", false},
        {"one tick later", 0.01, 59, 1, "59 秒后可重试", false},
        {"0.01 s left at the tick", 0.01, 59, 59, "1 秒后可重试", false},
        {"0.2 s after the tick", 0.2, 0, 0.5, "1 秒后可重试", false},
        {"0.2 s, next tick", 0.2, 0, 1, kCodeRequest, true},
        {"the tick reaches it exactly", 0, 60, 60, kCodeRequest, true},
        {"the tick has passed it", 0.01, 59, 60, kCodeRequest, true},
        {"retry time absurdly far", 0, std::numeric_limits<std::int64_t>::max(), 0.5, "1000000000000000 秒后可重试",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settle();
        store = AuthenticationStore::make(service, std::make_shared<KeychainCredentialStore>(), alipay,
                                          std::make_shared<KeychainCredentialStore>(), std::string(kExpectedAppId),
                                          std::make_shared<SwitchableVerifier>());
        // The previous case moved the clock. It is set back before the form is drawn, so that the
        // ticks again fall on whole seconds from the start.
        harness.clock().set(kStoreTestStart);
        showForm();
        configure(developmentConfiguration());
        agree();
        typePhone(kPhone);
        EXPECT_EQ(codeRequestButton().text(), kCodeRequest) << "no retry time: no wait";
        ASSERT_TRUE(codeRequestButton().tap());
        harness.pump();
        // Moved between the tap and the answer, because the wait is counted from the moment the
        // answer arrives and not from the request.
        harness.clock().set(kStoreTestStart + c.answeredAfter);
        reply("challenge", SMSChallenge{"challenge-1", at(600), c.retryAfter, "development", std::string("246810")});
        auto status = find("当前为受控开发模式，仅使用服务端允许的测试号码，不发送短信。");
        // Read after the answer has been drawn, so any later rise of the count could come only
        // from the clock moving.
        const auto statusBuilds = status.element()->buildCount();
        // At 0.5 the clock lies between two ticks, so the title must still be worked out from the
        // tick at 0.
        harness.clock().set(kStoreTestStart + c.clockAt);
        harness.pump();
        EXPECT_EQ(codeRequestButton().text(), c.title);
        EXPECT_EQ(codeRequestButton().isEnabled(), c.enabled);
        EXPECT_EQ(status.element()->buildCount(), statusBuilds) << "ticks redraw only the button";
    }
}

// ---- Phone number, masking and the challenge rows ------------------------------------------

TEST(LoginViewMaskedPhone, MasksElevenUserPerceivedCharacters) {
    struct Case {
        std::string phone;
        std::string masked;
    };
    // Exactly eleven characters give the first three, four asterisks and the last four, and any
    // other length gives the fallback text. What the characters are does not matter, as the
    // letters show. In the flag case the count is one flag, nine digits and one accented letter.
    const std::vector<Case> cases = {
        {"13800138000", "138****8000"},
        {"1380013800", "测试号码"},
        {"138001380001", "测试号码"},
        {"", "测试号码"},
        {"1380013800a", "138****800a"},
        {"abcdefghijk", "abc****hijk"},
        // Full-width digits: three bytes each, one character each.
        {"１３８００１３８０００", "１３８****８０００"},
        // A flag is two code points and one character; so is a letter with a combining accent.
        {"\U0001F1E8\U0001F1F3234567890e\u0301", "\U0001F1E8\U0001F1F323****890e\u0301"},
        // Eleven code points, ten characters.
        {"123456789e\u0301", "测试号码"},
        // Twelve characters, eleven of them digits.
        {"1380013800\u00e9\u00e9", "测试号码"},
    };
    for (const auto& c : cases) {
        // The helper is private to the form, and some of these inputs could never come through its
        // controls, so it is called through the access class.
        EXPECT_EQ(LoginViewTestAccess::maskedPhone(c.phone), c.masked) << c.phone;
    }
}

TEST_F(LoginViewTest, ChallengeRowsFollowTheStoresChallenge) {
    struct Case {
        const char* name;
        std::optional<std::string> developmentCode;
        std::vector<std::string> rows;
    };
    // The code line depends on the service having sent a code. The line with the masked number is
    // there in both cases.
    const std::vector<Case> cases = {
        {"with a development code", "246810",
         {"仅本地开发测试码：246810", "本次验证码对应 138****8000，没有发送真实短信。"}},
        {"without one", std::nullopt, {"本次验证码对应 138****8000，没有发送真实短信。"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settle();
        store = AuthenticationStore::make(service, std::make_shared<KeychainCredentialStore>(), alipay,
                                          std::make_shared<KeychainCredentialStore>(), std::string(kExpectedAppId),
                                          std::make_shared<SwitchableVerifier>());
        showForm();
        configure(developmentConfiguration());
        agree();
        typePhone(kPhone);
        // Before the answer there is no challenge, and so no field to type a code into.
        EXPECT_FALSE(codeField().isPresent());
        ASSERT_TRUE(codeRequestButton().tap());
        harness.pump();
        EXPECT_EQ(service->callsTo("challenge").back().arguments[0], kPhone);
        reply("challenge", SMSChallenge{"challenge-1", at(300), 60, "development", c.developmentCode});

        // Index 1 is the phone section, which follows the section with the title and the status.
        auto phoneSection = harness.findAll(byKind(NodeKind::section))[1];
        auto texts = phoneSection.texts();
        // The countdown title, then the rows of the challenge.
        ASSERT_FALSE(texts.empty());
        texts.erase(texts.begin());
        EXPECT_EQ(texts, c.rows);
        EXPECT_TRUE(codeField().isPresent());
    }
}

TEST_F(LoginViewTest, EditingThePhoneClearsCodeAndChallengeButNotTheCountdown) {
    // A 60-second wait, so that the countdown is still running when the number is edited below.
    showChallenge(smsChallenge(300, 60));
    typeCode("246810");
    harness.pump();
    // Ten of the 60 seconds pass, which leaves the 50 expected on the next line.
    harness.advance(10);
    ASSERT_EQ(codeRequestButton().text(), "50 秒后可重试");

    typePhone("13900139000");
    EXPECT_FALSE(store->challenge().has_value());
    EXPECT_FALSE(codeField().isPresent());
    EXPECT_FALSE(find("仅本地开发测试码：246810").isPresent());
    // With the challenge gone the countdown title is the only text left in the section.
    EXPECT_EQ(harness.findAll(byKind(NodeKind::section))[1].texts(), (std::vector<std::string>{"50 秒后可重试"}));
    ASSERT_TRUE(store->retryAt().has_value());
    // The retry time still counts from the first answer. Typing another number neither ends the
    // wait nor starts a new one.
    EXPECT_EQ(*store->retryAt(), at(60));
    harness.advance(1);
    EXPECT_EQ(codeRequestButton().text(), "49 秒后可重试") << "the countdown goes on";

    // A code shown again (asked for by the store directly, past the wait) finds the field
    // empty: the edit cleared what was typed.
    harness.advance(49);
    // Asked of the store directly, so the form's own button, which clears the code at a tap, plays
    // no part. An empty field below can then be due only to the edit.
    spawn(store->requestCode("13900139000", true));
    reply("challenge", smsChallenge(300, 60));
    ASSERT_TRUE(codeField().isPresent());
    EXPECT_EQ(codeField().text(), "");
    // The line is masked from the number now in the field, 13900139000.
    EXPECT_TRUE(find("本次验证码对应 139****9000，没有发送真实短信。").isPresent());
}

TEST_F(LoginViewTest, ANewFormStartsFromItsInitialStateAndLeavesTheChallengeAlone) {
    showChallenge();
    typeCode("246810");
    // The sheet is opened so that the new form has something visible to reset besides its fields.
    ASSERT_TRUE(find(kTermsButton).tap());
    harness.pump();
    ASSERT_TRUE(harness.isSheetPresented());

    // The root screen makes a new form: its own state starts again, and its phone field coming
    // on screen is no edit of the number.
    showForm();
    // The challenge belongs to the store, which both forms share, so it outlives the form that
    // asked for it.
    EXPECT_TRUE(store->challenge().has_value());
    EXPECT_EQ(phoneField().text(), "");
    EXPECT_EQ(codeField().text(), "");
    EXPECT_FALSE(find(kConsent).isOn());
    EXPECT_FALSE(harness.isSheetPresented());
    // The new form's number is empty. That is not eleven characters, so the masked line falls back
    // to the general wording.
    EXPECT_TRUE(find("本次验证码对应 测试号码，没有发送真实短信。").isPresent());
}

// ---- Store calls --------------------------------------------------------------------------

TEST_F(LoginViewTest, CodeRequestClearsTheCodeAtTheTapAndReadsItsInputsWhenTheTaskStarts) {
    showChallenge(smsChallenge(300, 0));
    typeCode("246810");
    // Not pumped yet, so the two checks below see only what the tap itself did.
    ASSERT_TRUE(codeRequestButton().tap());
    EXPECT_EQ(codeField().text(), "") << "cleared at the tap";
    // The one call counted here is the request that showChallenge made.
    EXPECT_EQ(service->countOf("challenge"), 1u) << "the request waits for its task";
    // Edited before the task runs: the task reads the number as it is then.
    ASSERT_TRUE(phoneField().type("13900139000"));
    harness.pump();
    ASSERT_EQ(service->countOf("challenge"), 2u);
    const auto first = service->callsTo("challenge")[0].arguments;
    EXPECT_EQ(first[0], kPhone);
    // The number and the terms version are compared by value. The second argument has to repeat
    // that of the first request.
    EXPECT_EQ(service->callsTo("challenge")[1].arguments,
              (std::vector<std::string>{"13900139000", first[1], "terms-2026-01"}));
}

TEST_F(LoginViewTest, SignInClearsTheCodeAfterEveryReturnOfVerify) {
    struct Case {
        const char* name;
        std::string code;
        // Answers the service once the code is on its way; nothing when the store refuses it.
        std::function<void(LoginViewTest&)> answer;
        std::optional<std::string> message;
        bool signedIn;
    };
    // verify can return in three ways: refused before any call is made, refused by the service, or
    // accepted. The code abcdef gets past the button, which checks the length only, and is then
    // stopped by the store.
    const std::vector<Case> cases = {
        {"refused by the store", "abcdef", nullptr, kInvalidCodeText, false},
        {"refused by the service", "246810",
         [](LoginViewTest& t) { t.fail("verify", AuthClientError(Kind::challengeExpired)); },
         AuthClientError(Kind::challengeExpired).errorDescription(), false},
        {"accepted", "246810",
         [](LoginViewTest& t) {
             // An accepted code takes three calls in this order. Each reply pumps, which lets the
             // store make the next call before the next reply is given.
             t.reply("verify", envelope());
             t.reply("bind");
             // The device identifier is read from the same keychain that the store uses, so the
             // session describes the device that the store knows.
             t.reply("webSession", webSession(KeychainCredentialStore().deviceIdentifier()));
         },
         std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        settle();
        store = AuthenticationStore::make(service, std::make_shared<KeychainCredentialStore>(), alipay,
                                          std::make_shared<KeychainCredentialStore>(), std::string(kExpectedAppId),
                                          std::make_shared<SwitchableVerifier>());
        harness.clock().set(kStoreTestStart);
        showForm();
        showChallenge(smsChallenge(300, 0));
        typeCode(c.code);
        ASSERT_TRUE(signInButton().tap());
        // Read before any pump. Clearing at the tap would empty the field before the task had read
        // the code from it.
        EXPECT_EQ(codeField().text(), c.code) << "kept until verify returns";
        harness.pump();
        // When the store itself refuses the code there is no service call to answer, so this part
        // is skipped.
        if (c.answer) {
            ASSERT_EQ(service->waiting("verify"), 1u);
            const auto arguments = service->callsTo("verify").back().arguments;
            EXPECT_EQ(arguments[0], "challenge-1");
            EXPECT_EQ(arguments[1], c.code);
            EXPECT_EQ(arguments[3], "terms-2026-01");
            EXPECT_EQ(codeField().text(), c.code) << "kept while the service answers";
            c.answer(*this);
        }
        EXPECT_EQ(store->message(), c.message);
        // Checks that the message is on screen too, and that no message section is left behind
        // after a successful sign-in.
        EXPECT_EQ(shownMessage(), c.message);
        EXPECT_EQ(store->state().isAuthenticated(), c.signedIn);

        // Shown again through the store (a signed-in session drops the rows), the code field
        // is empty.
        spawn(store->requestCode(kPhone, true));
        reply("challenge", smsChallenge(300, 0));
        ASSERT_TRUE(codeField().isPresent());
        EXPECT_EQ(codeField().text(), "");
    }
}

TEST_F(LoginViewTest, VerifyReadsConsentWhenItsTaskStarts) {
    showChallenge(smsChallenge(300, 0));
    typeCode("246810");
    // The tap starts a task that has not run yet when consent is withdrawn on the next line. The
    // task goes by the consent it finds when it starts.
    ASSERT_TRUE(signInButton().tap());
    ASSERT_TRUE(find(kConsent).toggle());
    harness.pump();
    EXPECT_EQ(service->countOf("verify"), 0u);
    EXPECT_EQ(store->message(), kConsentText);
    // A refusal for lack of consent is also a return of verify, so the code is cleared here too.
    EXPECT_EQ(codeField().text(), "");
}

TEST_F(LoginViewTest, PaymentSignInAndItsCancelCallTheStore) {
    // This configuration and the consent are both needed before the payment button can be tapped.
    configure(alipayConfiguration());
    agree();
    ASSERT_TRUE(find(kAlipayButton).tap());
    EXPECT_EQ(service->countOf("startAlipay"), 0u) << "the sign-in runs in its own task";
    harness.pump();
    ASSERT_EQ(service->countOf("startAlipay"), 1u);
    reply("startAlipay", alipayAuthorization());
    // The service's answer has been handed on to the payment bridge exactly once.
    ASSERT_EQ(alipay->authorizations().size(), 1u);
    EXPECT_EQ(shownMessage(), "请在支付宝确认授权。");
    auto cancel = find(kCancelButton);
    EXPECT_EQ(cancel.element()->data().role, ui::ButtonRole::cancel);

    ASSERT_TRUE(cancel.tap());
    // Checked before any pump. If cancelling waited for a task, the authorization would still be
    // pending here.
    EXPECT_FALSE(store->isAuthorizingAlipay()) << "called directly, not in a task";
    EXPECT_EQ(store->message(), "已取消支付宝授权。");
    harness.pump();
    EXPECT_FALSE(find(kCancelButton).isPresent());
    EXPECT_TRUE(find(kAlipayButton).isEnabled());

    // Consent withdrawn after the tap but before the task runs: the store sees it withdrawn.
    ASSERT_TRUE(find(kAlipayButton).tap());
    ASSERT_TRUE(find(kConsent).toggle());
    harness.pump();
    // Still the one call from the first sign-in: the second attempt ended in the store before it
    // reached the service.
    EXPECT_EQ(service->countOf("startAlipay"), 1u);
    EXPECT_EQ(store->message(), kConsentText);
}

TEST_F(LoginViewTest, RecheckRunsRestore) {
    EXPECT_EQ(service->countOf("configuration"), 0u) << "the form itself starts nothing";
    ASSERT_TRUE(find(kRecheck).tap());
    harness.pump();
    EXPECT_EQ(service->countOf("configuration"), 1u);
    EXPECT_TRUE(store->isBusy());
    // A failed check ends the busy state with a message, while the status line goes on saying that
    // the service is not available.
    fail("configuration", AuthClientError(Kind::temporarilyUnavailable));
    EXPECT_EQ(shownMessage(), AuthClientError(Kind::temporarilyUnavailable).errorDescription());
    EXPECT_TRUE(find("登录服务尚未启用，请稍后重新检查。").isPresent());
}

// ---- Terms sheet --------------------------------------------------------------------------

TEST_F(LoginViewTest, TermsSheetShowsTheConsentVersionAndClosesWithoutTouchingTheForm) {
    const std::vector<std::string> paragraphs = {
        "当前版本用于受控测试。支付宝登录由你主动确认授权，服务器验证授权结果后建立 VORLI会话；登录授权不发起扣款。短信尚未接入，开发验证码仅用于允许的测试号码。",
        "仅在你点击支付宝授权登录后调用支付宝 SDK，处理一次性授权码与授权用户标识以识别账号；不获取支付宝密码或支付密码。不自动关联既有手机号账号。",
        "登录服务处理测试手机号、验证码校验记录、用户标识、会话及设备标识，用于验证身份、限流和撤销会话。iOS 将刷新凭证保存在本机 Keychain；退出登录会清除本机凭证并请求服务端撤销。",
        "VORLI可准备任务和待用户支付草稿。真实支付需由你在支付宝或商户官方收银台输入密码并确认；VORLI不会读取、收集或代填支付密码。",
        "正式隐私政策、服务条款、账号删除与数据留存规则尚待上线审核，本说明只适用于开发测试。",
    };
    // Builds the expected sheet from top to bottom. Only the version differs between the two
    // states checked below, so the paragraphs are listed once.
    auto sheetTexts = [&](const std::string& version) {
        std::vector<std::string> texts{"开发测试条款与隐私说明", "版本：" + version};
        texts.insert(texts.end(), paragraphs.begin(), paragraphs.end());
        texts.push_back("关闭");
        return texts;
    };

    // Consent is given before the sheet is opened, so that closing the sheet can be shown to leave
    // it alone.
    agree();
    ASSERT_TRUE(find(kTermsButton).tap());
    harness.pump();
    ASSERT_TRUE(harness.isSheetPresented());
    // No configuration has been loaded yet, so the version line shows its placeholder.
    EXPECT_EQ(harness.sheet().texts(), sheetTexts("待配置"));
    EXPECT_EQ(harness.sheet().find(byText("开发测试条款与隐私说明")).font(),
              (ui::Font{ui::TextStyle::title2, ui::FontWeight::bold}));

    // While shown, the version line follows the store.
    spawn(store->restore());
    reply("configuration", developmentConfiguration("terms-2026-07"));
    EXPECT_EQ(harness.sheet().texts(), sheetTexts("terms-2026-07"));

    ASSERT_TRUE(harness.sheet().find(byText("关闭")).tap());
    harness.pump();
    EXPECT_FALSE(harness.isSheetPresented());
    // Reading the terms and closing the sheet neither gives nor withdraws consent.
    EXPECT_TRUE(find(kConsent).isOn());

    // The platform's dismiss gesture does the same through the sheet's binding.
    ASSERT_TRUE(find(kTermsButton).tap());
    harness.pump();
    ASSERT_TRUE(harness.dismissSheet());
    harness.pump();
    EXPECT_FALSE(harness.isSheetPresented());
    EXPECT_TRUE(find(kConsent).isOn());
    EXPECT_TRUE(find(kTermsButton).isEnabled());
}

// ---- Self-test section --------------------------------------------------------------------

TEST_F(LoginViewTest, SelfTestRunsOffTheMainActorFromRunningToDone) {
    struct Case {
        const char* name;
        bool failing;
        const char* label;
        const char* symbol;
        ui::Color colour;
        const char* firstLines;
    };
    // The failing run comes first, so the passing run starts with an old result on screen, which
    // has to vanish as soon as it begins.
    const std::vector<Case> cases = {
        {"failing", true, "SELFTEST FAIL", "xmark.shield.fill", ui::Color::red(),
         "SELFTEST FAIL\n原生历史真机自检失败\n✗ NativeHistoryCryptoError.keychain(-25308)"},
        {"passing", false, "SELFTEST PASS", "checkmark.shield.fill", ui::Color::green(),
         "SELFTEST PASS\n原生历史真机自检通过（30 项）\n✓ "},
    };
    const auto mainThread = std::this_thread::get_id();
    bool first = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        items->clearInjectedStatuses();
        // The status is injected into the backing store behind the gate. The run therefore meets
        // it only after being let through, and the number turns up again in the result text.
        if (c.failing) items->injectStatus(keychain::MemoryKeychain::Operation::copyMatching, -25308);

        // Closed before the tap, so the run cannot get past its first history item before the form
        // has been inspected.
        gate->close();
        ASSERT_TRUE(selfTestButton().tap());
        // Redraws without pumping, so what the next checks see is the state that the tap itself
        // set.
        harness.redraw();
        // At once: running, disabled, the previous result gone.
        EXPECT_EQ(selfTestButton().text(), kSelfTestRunning);
        EXPECT_FALSE(selfTestButton().isEnabled());
        EXPECT_FALSE(harness.find(byId(kSelfTestResultId)).isPresent());
        EXPECT_FALSE(harness.find(byText("SELFTEST FAIL")).isPresent());

        // The run waits at the gate on a thread of its own while the form goes on answering.
        ASSERT_TRUE(pumpUntil([&] { return gate->isHeld(); }, {}, std::chrono::seconds(20)));
        EXPECT_EQ(selfTestButton().text(), kSelfTestRunning);
        ASSERT_TRUE(find(kConsent).toggle());
        harness.pump();
        // Each run toggles the consent once, so it is on during the first run and off during the
        // second.
        EXPECT_EQ(find(kConsent).isOn(), first);

        // Done only with its result: the idle title never shows without the result rows.
        gate->open();
        ASSERT_TRUE(pumpUntil([&] { return selfTestButton().text() == kSelfTestIdle; },
                              [&] {
                                  // While a redraw is pending the elements still show the previous
                                  // state, so comparing them then would prove nothing.
                                  if (harness.root().hasPendingRedraw()) return;
                                  const bool idle = selfTestButton().text() == kSelfTestIdle;
                                  EXPECT_EQ(idle, harness.find(byId(kSelfTestResultId)).isPresent())
                                      << "the title and the result rows change together";
                              }));
        EXPECT_TRUE(selfTestButton().isEnabled());
        auto label = harness.find(byText(c.label));
        ASSERT_TRUE(label.isPresent());
        EXPECT_EQ(label.kind(), NodeKind::label);
        EXPECT_EQ(label.systemImage(), c.symbol);
        EXPECT_EQ(label.foreground(), c.colour);
        auto result = harness.find(byId(kSelfTestResultId));
        ASSERT_TRUE(result.isPresent());
        EXPECT_EQ(result.kind(), NodeKind::text);
        // Searching backwards from position 0 finds the text only at the very start, so this is a
        // prefix check. The lines after it differ from run to run.
        EXPECT_EQ(result.text().rfind(c.firstLines, 0), 0u) << result.text();
        EXPECT_NE(result.text().back(), '\n');
        EXPECT_EQ(result.font(), (ui::Font{ui::TextStyle::footnote, std::nullopt, true}));
        EXPECT_TRUE(result.element()->data().textSelection);
        EXPECT_EQ(harness.texts().back(), result.text()) << "the result is the section's last row";

        // The list is never cleared, so in the second case it covers the threads of both runs.
        const auto threads = gate->historyThreads();
        ASSERT_FALSE(threads.empty());
        for (const auto& thread : threads) EXPECT_NE(thread, mainThread);
        first = false;
    }
}

TEST_F(LoginViewTest, SelfTestCannotStartWhileTheStoreIsBusy) {
    // The configuration call is left unanswered, which keeps the store busy during the checks
    // below.
    ASSERT_TRUE(find(kRecheck).tap());
    harness.pump();
    ASSERT_TRUE(store->isBusy());
    EXPECT_FALSE(selfTestButton().isEnabled());
    // A disabled button refuses the tap, so this is false and no action is run.
    EXPECT_FALSE(selfTestButton().tap());
    reply("configuration", developmentConfiguration());
    EXPECT_TRUE(selfTestButton().isEnabled());
    EXPECT_EQ(selfTestButton().text(), kSelfTestIdle);
    // A self-test would have touched the history's items, and the gate records such calls even
    // when it is open.
    EXPECT_TRUE(gate->historyThreads().empty()) << "no run was started";
}

}  // namespace
}  // namespace vorli::test
