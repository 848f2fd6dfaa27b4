#include "Views/DraftReviewView.h"

#include "Views/AssistantCard.h"

namespace vorli {

namespace ui = platform::ui;
using ui::Color;
using ui::Node;
using ui::TextStyle;

namespace {

constexpr double kCardSpacing = 12;
constexpr double kMinimumButtonHeight = 44;

}  // namespace

Node DraftReviewView::body(ui::ViewContext&) const {
    return assistantCard(
        kCardSpacing,
        {
            ui::Label("订单核对", "doc.text.magnifyingglass").font(TextStyle::headline),
            ui::Text(draft_.title()).font(TextStyle::title3).bold(),
            ui::Text(draft_.summary()).foregroundStyle(Color::secondary()),
            // Nothing of the draft or the store enables it: there is no permission to go on with.
            ui::Button("由我确认并继续", [] {})
                .buttonStyle(ui::ButtonStyle::borderedProminent)
                .frame({.minHeight = kMinimumButtonHeight})
                .disabled(true),
            ui::Text("只有获得正式交易权限后才会启用。支付、身份验证和真实叫车始终由你完成。")
                .font(TextStyle::footnote)
                .foregroundStyle(Color::secondary()),
        });
}

}  // namespace vorli
