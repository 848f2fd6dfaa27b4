#include "Stores/AuthenticationStore.h"
#include "Views/LoginView.h"

// The development-test terms and privacy note that the consent toggle refers to.
namespace vorli {

namespace ui = platform::ui;
using ui::Node;

Node LoginView::terms(const AuthenticationStore& authentication, const Local& local) {
    const auto& configuration = authentication.configuration();
    const std::string version = configuration ? configuration->consentVersion : std::string("待配置");
    const auto showsTerms = local.showsTerms;
    return ui::NavigationStack(
        ui::ScrollView(
            ui::VStack(ui::HorizontalAlignment::leading, 16,
                       {
                           ui::Text("开发测试条款与隐私说明").font(ui::TextStyle::title2).bold(),
                           ui::Text("版本：" + version),
                           ui::Text("当前版本用于受控测试。支付宝登录由你主动确认授权，服务器验证授权结果后建立 "
                                    "VORLI会话；登录授权不发起扣款。短信尚未接入，开发验证码仅用于允许的测试号码。"),
                           ui::Text("仅在你点击支付宝授权登录后调用支付宝 SDK，处理一次性授权码与授权用户标识以识别账号；"
                                    "不获取支付宝密码或支付密码。不自动关联既有手机号账号。"),
                           ui::Text("登录服务处理测试手机号、验证码校验记录、用户标识、会话及设备标识，用于验证身份、限流和"
                                    "撤销会话。iOS 将刷新凭证保存在本机 Keychain；退出登录会清除本机凭证并请求服务端撤销。"),
                           ui::Text("VORLI可准备任务和待用户支付草稿。真实支付需由你在支付宝或商户官方收银台输入密码并确认；"
                                    "VORLI不会读取、收集或代填支付密码。"),
                           ui::Text("正式隐私政策、服务条款、账号删除与数据留存规则尚待上线审核，本说明只适用于开发测试。"),
                       })
                .padding())
            .toolbarButton("关闭", [showsTerms] { showsTerms.set(false); }));
}

}  // namespace vorli
