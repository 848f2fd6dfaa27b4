#pragma once

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "Platform/Runtime/BackgroundExecutor.h"
#include "Platform/Runtime/ManualExecutor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/UI/View.h"
#include "Support/ViewHarness.h"

// What the assistant screen's tests share: the look of a card, a printable outline of what an
// element tree shows, and a harness with a manual background executor for the store's runs.
namespace vorli::test {

// 2026-12-15T08:00:00Z.
constexpr double kAssistantTestStart = 1797321600;

inline const platform::ui::Element* firstChild(const platform::ui::Element* element) {
    return element && !element->children().empty() ? element->children().front().get() : nullptr;
}

// The stack a card is made of: the card view's own content, or the stack itself.
inline const platform::ui::Element* cardStack(const platform::ui::Element* element) {
    while (element && element->kind() == platform::ui::NodeKind::component) element = firstChild(element);
    return element;
}

// A vertical stack on the leading edge with `spacing`, padded by 18 on all edges, on the card
// fill in a rounded rectangle of radius 20; only the full-width card frames its stack first.
inline testing::AssertionResult hasCardLook(const platform::ui::Element* card, double spacing,
                                            bool fillsWidth = false) {
    namespace ui = platform::ui;
    const ui::Element* stack = cardStack(card);
    if (!stack) return testing::AssertionFailure() << "no card";
    const auto& data = stack->data();
    if (stack->kind() != ui::NodeKind::vstack) {
        return testing::AssertionFailure() << "a card is a " << ui::nodeKindName(stack->kind());
    }
    if (data.horizontalAlignment != ui::HorizontalAlignment::leading) {
        return testing::AssertionFailure() << "the card's stack is not aligned to the leading edge";
    }
    if (data.spacing != spacing) {
        return testing::AssertionFailure() << "spacing " << data.spacing.value_or(-1) << " instead of " << spacing;
    }
    std::vector<ui::LayoutModifier> expected;
    if (fillsWidth) {
        expected.push_back(ui::Node::FrameSpec{.maxWidth = ui::infinity, .alignment = ui::Alignment::leading()});
    }
    expected.push_back(ui::PaddingModifier{ui::allEdges, 18});
    expected.push_back(ui::Node::BackgroundSpec{
        .color = ui::Color::backgroundStyle(), .shape = ui::Shape::roundedRectangle, .cornerRadius = 20});
    if (data.layout != expected) {
        return testing::AssertionFailure() << "the card's frame, padding and background differ (" << data.layout.size()
                                           << " layout modifiers)";
    }
    return testing::AssertionSuccess();
}

// Everything an element tree shows and how, one line per element, for comparing two renderings.
inline void outline(const platform::ui::Element& element, std::ostringstream& out, int depth = 0) {
    namespace ui = platform::ui;
    const auto& data = element.data();
    const ui::Font font = element.effectiveFont();
    const auto foreground = element.effectiveForeground();
    out << std::string(static_cast<std::size_t>(depth) * 2, ' ') << ui::nodeKindName(element.kind()) << " \""
        << data.text << "\" " << data.systemImage << " url=" << (data.url ? data.url->string() : "")
        << " font=" << (font.style ? static_cast<int>(*font.style) : -1) << "/"
        << (font.weight ? static_cast<int>(*font.weight) : -1)
        << " fg=" << (foreground ? static_cast<int>(foreground->name) : -1)
        << " enabled=" << element.isEnabled() << " layout=" << data.layout.size()
        << " a11y=" << data.accessibility.label.value_or("") << "\n";
    for (const auto& child : element.children()) outline(*child, out, depth + 1);
}

inline std::string outline(const platform::ui::Element* element) {
    std::ostringstream out;
    if (element) outline(*element, out);
    return out.str();
}

// A harness whose background executor is manual too, so that a store's run moves only when the
// test drains; exceptions that escape a task fail the test.
class AssistantViewTest : public testing::Test {
protected:
    void SetUp() override {
        background = std::make_shared<platform::runtime::ManualExecutor>();
        platform::runtime::installBackgroundExecutor(background);
        previousHandler = platform::runtime::setUnhandledExceptionHandler(
            [this](std::exception_ptr error) { escaped.push_back(error); });
    }

    void TearDown() override {
        drain();
        harness.unmount();
        drain();
        EXPECT_TRUE(escaped.empty()) << "an exception escaped a task";
        platform::runtime::setUnhandledExceptionHandler(previousHandler);
        platform::runtime::installBackgroundExecutor(nullptr);
    }

    // Runs the main actor and the background until neither has anything left.
    void drain() {
        while (harness.executor().runUntilIdle() + background->runUntilIdle() > 0) {
        }
    }

    ViewHarness harness{kAssistantTestStart};
    std::shared_ptr<platform::runtime::ManualExecutor> background;
    platform::runtime::UnhandledExceptionHandler previousHandler;
    std::vector<std::exception_ptr> escaped;
};

}  // namespace vorli::test
