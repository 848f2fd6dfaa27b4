#include "Views/OfficialHandoffView.h"

#include "Views/AssistantCard.h"

namespace vorli {

namespace ui = platform::ui;
using ui::Color;
using ui::Node;
using ui::TextStyle;

namespace {

constexpr double kCardSpacing = 12;
constexpr double kMinimumLinkHeight = 44;

}  // namespace

Node OfficialHandoffView::body(ui::ViewContext&) const {
    return assistantCard(
        kCardSpacing,
        {
            ui::HStack({
                ui::Text("候选与交接").font(TextStyle::headline),
                ui::Spacer(),
                ui::Text(handoff_.sourceLabel())
                    .font(TextStyle::caption)
                    .fontWeight(ui::FontWeight::semibold)
                    .foregroundStyle(Color::indigo()),
            }),
            ui::Text(handoff_.taskSummary()).font(TextStyle::body),
            ui::Label(handoff_.boundaryNotice(), "exclamationmark.shield")
                .font(TextStyle::footnote)
                .foregroundStyle(Color::secondary()),
            ui::Link(handoff_.url(),
                     {ui::Label(handoff_.title(), "arrow.up.forward.app")
                          .frame({.maxWidth = ui::infinity, .minHeight = kMinimumLinkHeight})})
                .buttonStyle(ui::ButtonStyle::borderedProminent),
        });
}

}  // namespace vorli
