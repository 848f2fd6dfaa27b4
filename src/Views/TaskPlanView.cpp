#include "Views/TaskPlanView.h"

#include "Views/AssistantCard.h"

namespace vorli {

namespace ui = platform::ui;
using ui::Color;
using ui::Node;
using ui::TextStyle;

namespace {

constexpr double kCardSpacing = 14;
constexpr double kRowSpacing = 10;
constexpr double kIconWidth = 20;
constexpr double kLabelColumnWidth = 70;

}  // namespace

Node TaskPlanView::body(ui::ViewContext&) const {
    ui::Nodes elements{
        header(plan_),
        ui::Text(plan_.originalRequest()).font(TextStyle::subheadline).foregroundStyle(Color::secondary()),
        // The rows stand among the card's own elements, spaced like them.
        ui::ForEach(plan_.requirements(), [](const TaskRequirement& row) { return row.id().uuidString(); },
                    [](const TaskRequirement& row) { return requirementRow(row); }),
        ui::Divider(),
        ui::Label(std::string(rawValue(plan_.comparisonState())), "chart.bar.xaxis")
            .font(TextStyle::subheadline)
            .fontWeight(ui::FontWeight::semibold),
        ui::Text(std::string(explanation(plan_.comparisonState())))
            .font(TextStyle::footnote)
            .foregroundStyle(Color::secondary()),
        ui::Text(plan_.handoffExplanation()).font(TextStyle::footnote).foregroundStyle(Color::secondary()),
    };
    return assistantCard(kCardSpacing, std::move(elements));
}

Node TaskPlanView::header(const InternalTaskPlan& plan) {
    const Node domainPill = ui::Text(std::string(rawValue(plan.domain())))
                                .font(TextStyle::caption)
                                .fontWeight(ui::FontWeight::semibold)
                                .padding(ui::horizontalEdges, 9)
                                .padding(ui::verticalEdges, 5)
                                .background(Node::BackgroundSpec{.color = Color::indigo().withOpacity(0.12),
                                                                 .shape = ui::Shape::capsule});
    return ui::HStack(ui::VerticalAlignment::firstTextBaseline, std::nullopt,
                      {ui::Text("内部任务方案").font(TextStyle::headline), ui::Spacer(), domainPill});
}

Node TaskPlanView::requirementRow(const TaskRequirement& requirement) {
    const bool confirmed = requirement.isConfirmed();
    return ui::HStack(ui::VerticalAlignment::top, kRowSpacing,
                      {
                          ui::Image(confirmed ? "checkmark.circle.fill" : "questionmark.circle")
                              .foregroundStyle(confirmed ? Color::green() : Color::orange())
                              .frame({.width = kIconWidth})
                              .accessibilityHidden(true),
                          ui::Text(requirement.label()).frame({.width = kLabelColumnWidth, .alignment = ui::Alignment::leading()}),
                          ui::Text(requirement.value()).foregroundStyle(confirmed ? Color::primary() : Color::secondary()),
                      })
        .font(TextStyle::subheadline)
        .accessibilityCombine()
        .accessibilityLabel(requirement.label() + "：" + requirement.value());
}

}  // namespace vorli
