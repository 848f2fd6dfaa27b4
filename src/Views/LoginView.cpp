/*
 * Builds the sign-in form out of the store's current values and the form's own view-local state.
 * In development mode the path runs through several sections: a phone number and consent open the
 * code request, the store's challenge brings up the code field, and six typed characters open the
 * sign-in button. The Alipay route needs only consent and an open configuration. Buttons that call
 * the store's coroutines start them as tasks and do not wait; their outcome shows when the form is
 * drawn again from the store.
 */
#include "Views/LoginView.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Platform/Text/Text.h"
#include "Stores/AuthenticationStore.h"

namespace vorli {

namespace ui = platform::ui;
namespace runtime = platform::runtime;
using platform::time::Date;
using ui::Color;
using ui::Node;
using ui::TextStyle;

namespace {

constexpr const char* kCodeRequestTitle = "获取开发测试验证码";
constexpr const char* kRetrySuffix = " 秒后可重试";

// The two sign-in routes a configuration can open; they need different service modes, so at
// most one holds.
bool developmentMode(const AuthenticationStore& authentication) {
    // An absent configuration counts as a closed route, here and in alipayOpen, so the form can be
    // drawn before one is there.
    const auto& configuration = authentication.configuration();
    return configuration && configuration->allowsDevelopmentLogin();
}

bool alipayOpen(const AuthenticationStore& authentication) {
    const auto& configuration = authentication.configuration();
    return configuration && configuration->allowsAlipayLogin();
}

// The last text covers both an absent configuration and one that opens neither route.
const char* statusLine(const AuthenticationStore& authentication) {
    if (alipayOpen(authentication)) return "可以使用支付宝授权登录。短信登录暂不可用。";
    if (developmentMode(authentication)) return "当前为受控开发模式，仅使用服务端允许的测试号码，不发送短信。";
    return "登录服务尚未启用，请稍后重新检查。";
}

}  // namespace

LoginView::Local LoginView::local(ui::ViewContext& context) {
    // Local is filled by position, so this order must match its fields. Several neighbours share a
    // type: swapping phone and code, or two of the flags, would still compile and silently mix
    // them up. The string keys tell the values apart and must stay distinct.
    return Local{
        context.state<std::string>("phone", ""),
        context.state<std::string>("code", ""),
        context.state<bool>("consent", false),
        context.state<bool>("showsTerms", false),
        context.state<bool>("isRunningNativeHistorySelfTest", false),
        context.state<std::optional<NativeHistorySelfTestResult>>("nativeHistorySelfTestResult", std::nullopt),
    };
}

Node LoginView::body(ui::ViewContext& context) const {
    const auto authentication = context.environmentObject<AuthenticationStore>();
    // Fetched once per drawing; the sections and their callbacks get copies of these handles, so
    // they all work on the same state.
    const Local state = local(context);
    const bool development = developmentMode(*authentication);

    return ui::NavigationStack(
        ui::Form({
                     introductionSection(*authentication),
                     ui::when(development, [&] { return phoneSection(authentication, state); }),
                     consentSection(authentication, state),
                     ui::when(authentication->message().has_value(), [&] { return messageSection(*authentication); }),
                     recheckSection(authentication),
                     selfTestSection(*authentication, state),
                 })
            .navigationTitle("VORLI")
            .sheet(state.showsTerms.binding(), [authentication, state] { return terms(*authentication, state); }));
}

Node LoginView::introductionSection(const AuthenticationStore& authentication) {
    return ui::Section({
        ui::Text("登录 VORLI").font(TextStyle::largeTitle).bold(),
        ui::Text("登录后才能使用个人任务与订单草稿。").foregroundStyle(Color::secondary()),
        ui::Label("真实短信尚未接入", "info.circle").foregroundStyle(Color::orange()),
        ui::Text(statusLine(authentication)).font(TextStyle::footnote),
    });
}

Node LoginView::phoneSection(const std::shared_ptr<AuthenticationStore>& authentication, const Local& local) {
    const bool busy = authentication->isBusy();
    const auto code = local.code;
    ui::Nodes rows{
        ui::TextField("受控测试手机号", local.phone.binding())
            .keyboardType(ui::KeyboardType::phonePad)
            .textContentType("telephoneNumber")
            .disabled(busy)
            .onChange(*local.phone,
                      [authentication, code](const std::string&, const std::string&) {
                          // A code and a challenge belong to the number they were requested for.
                          // Editing the number drops both, and without a challenge the code field
                          // below is not drawn.
                          code.set("");
                          authentication->invalidateChallenge();
                      }),
        // Only the button follows the clock; the rest of the form redraws when the store or the
        // form's own state changes.
        ui::TimelineView(1, [authentication, local](Date tick) {
            return codeRequestButton(authentication, local, tick);
        }),
    };

    if (const auto& challenge = authentication->challenge()) {
        // A challenge need not carry a code; the hint appears only for one that does.
        rows.push_back(ui::when(challenge->developmentCode.has_value(), [&] {
            return ui::Text("仅本地开发测试码：" + *challenge->developmentCode)
                .font(TextStyle::footnote)
                .monospaced()
                .foregroundStyle(Color::orange());
        }));
        // Masks the number now in the field. That is the number the challenge was requested for,
        // because an edit invalidates the challenge and the field is disabled while the store is
        // busy.
        rows.push_back(ui::Text("本次验证码对应 " + maskedPhone(*local.phone) + "，没有发送真实短信。")
                           .font(TextStyle::footnote)
                           .foregroundStyle(Color::secondary()));
        rows.push_back(ui::SecureField("手动输入 6 位测试验证码", local.code.binding())
                           .keyboardType(ui::KeyboardType::numberPad)
                           .disabled(busy));
    }
    return ui::Section("手机号登录 / 注册", std::move(rows));
}

Node LoginView::codeRequestButton(const std::shared_ptr<AuthenticationStore>& authentication, const Local& local,
                                  Date tick) {
    // The wait sets both the title and whether the button is enabled, so they cannot disagree: 12
    // seconds left gives "12 秒后可重试" and a disabled button, 0 gives the request title.
    const std::int64_t wait = remainingWait(authentication->retryAt(), tick);
    const std::string title = wait == 0 ? std::string(kCodeRequestTitle) : std::to_string(wait) + kRetrySuffix;
    const auto phone = local.phone;
    const auto code = local.code;
    const auto consent = local.consent;
    return ui::Button(title,
                      [authentication, phone, code, consent] {
                          // Cleared before the request starts, since a code typed for an earlier
                          // challenge is of no use for the next one.
                          code.set("");
                          ui::startTask([authentication, phone, consent]() -> runtime::Task<void> {
                              // Number and consent are read through their handles inside the task,
                              // not copied as values when the button is drawn.
                              co_await authentication->requestCode(*phone, *consent);
                          });
                      })
        .disabled(authentication->isBusy() || !*local.consent || wait > 0);
}

Node LoginView::consentSection(const std::shared_ptr<AuthenticationStore>& authentication, const Local& local) {
    const bool busy = authentication->isBusy();
    const bool authorizing = authentication->isAuthorizingAlipay();
    // The value as of this drawing, used to disable buttons. The callbacks take the handle
    // consentState instead and read the consent when they run.
    const bool consent = *local.consent;
    const auto showsTerms = local.showsTerms;
    const auto code = local.code;
    const auto consentState = local.consent;

    return ui::Section({
        ui::Toggle("我已阅读并同意开发测试条款与隐私说明", local.consent.binding()),
        ui::Button("阅读开发测试条款与隐私说明", [showsTerms] { showsTerms.set(true); }),
        ui::Button("支付宝授权登录",
                   [authentication, consentState] {
                       // The button is drawn in every mode and merely disabled while the route is
                       // closed. An authorization under way disables it too, so a second one
                       // cannot be started from here.
                       ui::startTask([authentication, consentState]() -> runtime::Task<void> {
                           co_await authentication->loginWithAlipay(*consentState);
                       });
                   })
            .disabled(!consent || busy || authorizing || !alipayOpen(*authentication)),
        ui::when(authorizing,
                 [&] {
                     // Present only while an authorization is under way. Cancelling is a plain
                     // call, so it needs no task.
                     return ui::Button("取消本次支付宝授权", [authentication] { authentication->cancelAlipayLogin(); })
                         .role(ui::ButtonRole::cancel);
                 }),
        ui::when(developmentMode(*authentication),
                 [&] {
                     // Enabled only with consent, six characters, a challenge and an idle store.
                     // Characters are counted as graphemes: "12345" keeps the button disabled,
                     // "123456" meets the condition. Whether the code is right is left to verify.
                     return ui::Button(
                                [authentication, code, consentState] {
                                    ui::startTask([authentication, code, consentState]() -> runtime::Task<void> {
                                        co_await authentication->verify(*code, *consentState);
                                        // Whatever the outcome, a used or refused code is typed anew.
                                        code.set("");
                                    });
                                },
                                {ui::HStack({ui::when(busy, [] { return ui::ProgressView(); }), ui::Text("登录 / 注册")})})
                         .disabled(!consent || platform::text::graphemeCount(*local.code) != 6 ||
                                   !authentication->challenge().has_value() || busy);
                 }),
    });
}

Node LoginView::messageSection(const AuthenticationStore& authentication) {
    // Dereferences the message unchecked; body calls this only when there is one.
    return ui::Section({
        ui::Text(*authentication.message()).font(TextStyle::footnote).accessibilityUpdatesFrequently(),
    });
}

Node LoginView::recheckSection(const std::shared_ptr<AuthenticationStore>& authentication) {
    return ui::Section({
        ui::Text("Apple 与 Google 登录暂不可用。正式上线前还需完成账号删除及相关验收。")
            .font(TextStyle::footnote)
            .foregroundStyle(Color::secondary()),
        ui::Button("重新检查登录服务",
                   [authentication] {
                       // The same operation the root screen runs when it appears. The button is
                       // disabled during other store work and during an Alipay authorization, so a
                       // re-check is not started in the middle of either.
                       ui::startTask([authentication]() -> runtime::Task<void> { co_await authentication->restore(); });
                   })
            .disabled(authentication->isBusy() || authentication->isAuthorizingAlipay()),
    });
}

std::string LoginView::maskedPhone(std::string_view phone) {
    // Taken apart at grapheme boundaries of the well-formed text, so that a character made of
    // several code points is never cut.
    const std::string whole = platform::text::graphemePrefix(phone, std::numeric_limits<std::size_t>::max());
    // Only a number of exactly 11 characters is shown in part. Anything else, the empty field
    // included, gets a neutral text, so a short entry is never mostly revealed by its first three
    // and last four characters.
    if (platform::text::graphemeCount(whole) != 11) return "测试号码";
    const std::string first = platform::text::graphemePrefix(whole, 3);
    const std::string beforeLast = platform::text::graphemePrefix(whole, 7);
    // The size is in bytes, which is right because beforeLast is a prefix of whole. For
    // "12345678901", first is "123", beforeLast is "1234567" and the rest is "8901", giving
    // "123****8901".
    return first + "****" + whole.substr(beforeLast.size());
}

std::int64_t LoginView::remainingWait(const std::optional<Date>& retryAt, Date tick) {
    if (!retryAt) return 0;
    // Rounded up so that the button does not open early: 30.2 seconds left shows 31, and 0.2 still
    // shows 1. A retry time already passed gives zero or less.
    const double seconds = std::ceil(retryAt->timeIntervalSinceReferenceDate() - tick.timeIntervalSinceReferenceDate());
    // Written as a negation so that a NaN difference, which fails every comparison, also ends as
    // 0.
    if (!(seconds > 0)) return 0;
    // A retry time the service put absurdly far ahead still converts to a whole number.
    constexpr double kLongest = 1e15;
    // The limit has to come before the cast, because converting a double beyond the range of int64
    // is undefined behaviour; 1e15 lies well inside that range.
    return static_cast<std::int64_t>(std::min(seconds, kLongest));
}

}  // namespace vorli
