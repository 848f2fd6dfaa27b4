/*
 * Checks what LayoutModel computes for small element trees: which directions an element can
 * stretch in, how its widget is aligned and expanded in its container, and which wrappers, margins
 * and paddings surround it. Most tests loop over a table, and a row's tree goes through a Laidout,
 * which mounts it in a ViewHarness, runs the model from the root element and gives back the layout
 * of the element tagged "probe". A row therefore has to tag the one element it is about. The last
 * test leaves the model out and asks drawsWidget about mounted elements directly.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Platform/UI/Gtk/GtkLayout.h"
#include "Platform/UI/View.h"
#include "Support/ViewHarness.h"

// The layout rules on their own, headlessly: the element tree as the harness mounts it, laid out
// by the model the GTK renderer follows, without drawing anything.
namespace vorli::platform::ui::gtk {
namespace {

using test::byId;
using test::ViewHarness;

// Puts a spacer behind a view of its own, so that a row can check that the enclosing stack still
// sees the spacer's flexibility through the view element in between.
struct SpacerView {
    Node body(ViewContext&) const { return Spacer(); }
};

// Has a stack as well as a view between the field and its container: the field's flexibility has
// to rise through both.
struct FieldView {
    Node body(ViewContext&) const { return VStack({TextField("任务", Binding<std::string>::constant(""))}); }
};

Node field() { return TextField("任务", Binding<std::string>::constant("")); }

// The padding comes before the background, which puts it inside the fill. Swapping the two calls
// would turn the 18 into a margin around the fill, as the layers test shows for padding outside a
// background.
Node card(Nodes children) {
    return VStack(HorizontalAlignment::leading, 12, std::move(children))
        .padding(18.0)
        .background(Node::BackgroundSpec{.color = Color::backgroundStyle(), .shape = Shape::roundedRectangle, .cornerRadius = 20});
}

// Lays out `tree` and returns the layout of the element tagged "probe".
class Laidout {
public:
    // The tree has to be mounted before the model runs, because compute walks elements, not nodes.
    // The root element is dereferenced unchecked, so the tree must mount one.
    explicit Laidout(Node tree) {
        harness_.render(std::move(tree));
        model_.compute(*harness_.root().rootElement());
    }
    const Element* probe() const { return harness_.find(byId("probe")).element(); }
    // Falls back to a shared empty layout when no element is tagged or the model has nothing for
    // it, so a lookup that fails shows up as a wrong value in the expectation and not as a null
    // dereference. Keep the Laidout in a local while reading the reference.
    const ElementLayout& layout() const {
        static const ElementLayout none;
        const Element* element = probe();
        const ElementLayout* layout = element ? model_.layoutOf(*element) : nullptr;
        return layout ? *layout : none;
    }

private:
    // Declared before the model so that it is destroyed after it: the elements the model was
    // computed from are still there while the model goes.
    ViewHarness harness_;
    LayoutModel model_;
};

// Where this wraps decides what a row is about: probe(VStack(...)) asks about the stack,
// VStack({probe(...)}) about the child placed in it.
Node probe(Node node) { return node.accessibilityIdentifier("probe"); }

// Words for the failure message: {true, false} reads "flexible across, rigid down".
std::string describe(Flexibility flexibility) {
    return std::string(flexibility.horizontal ? "flexible" : "rigid") + " across, " +
           (flexibility.vertical ? "flexible" : "rigid") + " down";
}

// An expected value of {} stands for an element that stretches in neither direction.
struct FlexibilityCase {
    const char* name;
    Node tree;
    Flexibility expected;
};

// A spacer stretches along its stack's axis, so it gives {true, false} in a row, {false, true} in
// a column and nothing among layers. A divider stretches the other way, across the axis. A fixed
// size or a finite maximum stops the flexibility of what is inside, an infinite maximum adds it,
// and a minimum lets it through.
TEST(GtkLayoutModel, FlexibilityRisesFromTheLeavesThroughStacksButtonsAndPaddingAndEndsAtFixedFrames) {
    // The text's infinite maximum makes it flexible across, the row takes that over, the minimum
    // height of 44 passes it on, and so the button around them is expected to be {true, false}.
    const Node spacerButton = Button([] {}, {HStack({Text("生成内部任务方案").frame({.maxWidth = infinity})}).frame({.minHeight = 44})});
    // The last row mixes layers: the text is rigid and the column with a spacer is {false, true},
    // and one stretching layer is enough to make the whole stack {false, true}.
    const std::vector<FlexibilityCase> cases{
        {"text", probe(Text("任务")), {}},
        {"image", probe(Image("clock")), {}},
        {"toggle", probe(Toggle("同意", Binding<bool>::constant(false))), {}},
        {"text field", probe(field()), {true, false}},
        {"secure field", probe(SecureField("验证码", Binding<std::string>::constant(""))), {true, false}},
        {"stack of texts", probe(VStack({Text("一"), Text("二")})), {}},
        {"stack holding a field", probe(VStack({Text("任务"), field()})), {true, false}},
        {"card holding a field", probe(card({Text("任务"), field()})), {true, false}},
        {"row with a spacer", probe(HStack({Text("操作轨迹"), Spacer(), Text("0 步")})), {true, false}},
        {"column with a spacer", probe(VStack({Text("徽章"), Spacer()})), {false, true}},
        {"spacer through a view", probe(HStack({Text("左"), view(SpacerView{})})), {true, false}},
        {"field through a view", probe(HStack({view(FieldView{})})), {true, false}},
        {"divider in a column", probe(VStack({Divider()})), {true, false}},
        {"divider in a row", probe(HStack({Divider()})), {false, true}},
        {"spacer in layers", probe(ZStack({Spacer()})), {}},
        {"infinite width", probe(Text("正在分析").frame({.maxWidth = infinity})), {true, false}},
        {"infinite height", probe(Text("正在分析").frame({.maxHeight = infinity})), {false, true}},
        {"both infinite", probe(ProgressView("正在验证登录状态").frame({.maxWidth = infinity, .maxHeight = infinity})),
         {true, true}},
        {"fixed width ends it", probe(field().frame({.width = 100})), {}},
        {"finite maximum ends it", probe(field().frame({.maxWidth = 300})), {}},
        {"minimum passes it on", probe(field().frame({.minHeight = 44})), {true, false}},
        {"button with a flexible label", probe(spacerButton), {true, false}},
        {"button with a title", probe(Button("登录 / 注册", [] {})), {}},
        {"scroll view", probe(ScrollView(Text("条款"))), {true, true}},
        {"form", probe(Form({Section({Text("行")})})), {true, true}},
        {"navigation stack", probe(NavigationStack(Text("根"))), {true, true}},
        {"content-unavailable view", probe(ContentUnavailableView("当前步骤无法继续", "exclamationmark.shield", "原因")),
         {true, true}},
        {"layers", probe(ZStack({Text("底"), VStack({Text("徽章"), Spacer()})})), {false, true}},
    };
    for (const auto& c : cases) {
        Laidout laidout(c.tree);
        // Without this check a row whose tag got lost would be compared with the empty layout, and
        // the rows that expect {} could pass for no reason.
        ASSERT_NE(laidout.probe(), nullptr) << c.name;
        EXPECT_EQ(laidout.layout().flexibility(), c.expected)
            << c.name << ": " << describe(laidout.layout().flexibility()) << ", expected " << describe(c.expected);
    }
}

// The flag aligned is for the extra wrapper that holds a widget at its own width while the wrapper
// fills the height. It defaults to false because few rows need it.
struct PlacementCase {
    const char* name;
    Node tree;
    Placement expected;
    bool aligned = false;
};

// In a direction where the element is flexible it fills and expands; where it is rigid it takes
// the container's alignment and keeps its size. The window's content and a navigation stack's root
// expand both ways even when rigid, so that centring has the whole area to work in, while a form's
// row fills without expanding.
TEST(GtkLayoutModel, EveryWidgetIsPlacedByItsFlexibilityAndItsContainersAlignment) {
    // The label is rigid and the spacer stretches down, so the badge is {false, true}: centred
    // across, filling down, and in need of the wrapper.
    const Node badge = VStack({Label("原生加密历史已绑定", "lock.shield.fill"), Spacer()});
    // The two tall columns inside a column differ in one thing: the second has a frame, which
    // already brings a wrapper, so no further one is expected and aligned stays false.
    const std::vector<PlacementCase> cases{
        {"rigid in a leading column", VStack(HorizontalAlignment::leading, 8, {probe(Text("任务"))}),
         {GTK_ALIGN_START, GTK_ALIGN_CENTER, false, false}},
        {"rigid in a trailing column", VStack(HorizontalAlignment::trailing, 8, {probe(Text("任务"))}),
         {GTK_ALIGN_END, GTK_ALIGN_CENTER, false, false}},
        {"field in a column", VStack({probe(field())}), {GTK_ALIGN_FILL, GTK_ALIGN_CENTER, true, false}},
        {"rigid in a top-aligned row", HStack(VerticalAlignment::top, 10, {probe(Text("出发地"))}),
         {GTK_ALIGN_START, GTK_ALIGN_START, false, false}},
        {"rigid on the baseline", HStack(VerticalAlignment::firstTextBaseline, std::nullopt, {probe(Text("内部任务方案"))}),
         {GTK_ALIGN_START, GTK_ALIGN_BASELINE, false, false}},
        {"spacer in a row", HStack({Text("操作轨迹"), probe(Spacer()), Text("0 步")}),
         {GTK_ALIGN_FILL, GTK_ALIGN_CENTER, true, false}},
        {"rigid layer", ZStack(Alignment::top(), {probe(Text("徽章"))}), {GTK_ALIGN_CENTER, GTK_ALIGN_START, false, false}},
        {"full-screen layer",
         ZStack({probe(ProgressView("正在验证登录状态").frame({.maxWidth = infinity, .maxHeight = infinity}))}),
         {GTK_ALIGN_FILL, GTK_ALIGN_FILL, true, true}},
        // Tall but keeping its own width: through the pass-through wrapper.
        {"badge layer", ZStack({probe(badge)}),
         {GTK_ALIGN_CENTER, GTK_ALIGN_FILL, false, true}, true},
        {"tall column in a column", VStack({probe(VStack({Text("一"), Spacer()}))}),
         {GTK_ALIGN_CENTER, GTK_ALIGN_FILL, false, true}, true},
        {"tall column in a frame", VStack({probe(VStack({Text("一"), Spacer()}).frame({.minWidth = 10}))}),
         {GTK_ALIGN_CENTER, GTK_ALIGN_FILL, false, true}, false},
        {"rigid content of a scroll view", ScrollView(probe(VStack({Text("条款")}))),
         {GTK_ALIGN_CENTER, GTK_ALIGN_START, false, false}},
        {"flexible content of a scroll view", ScrollView(probe(VStack({card({field()})}))),
         {GTK_ALIGN_FILL, GTK_ALIGN_START, true, false}},
        {"rigid root of a navigation stack", NavigationStack(probe(VStack({Text("根")}))),
         {GTK_ALIGN_CENTER, GTK_ALIGN_CENTER, true, true}},
        {"row of a form", Form({Section({probe(Text("登录 VORLI"))})}), {GTK_ALIGN_FILL, GTK_ALIGN_FILL, false, false}},
        {"the window's content", probe(Text("正在验证登录状态")), {GTK_ALIGN_CENTER, GTK_ALIGN_CENTER, true, true}},
    };
    for (const auto& c : cases) {
        Laidout laidout(c.tree);
        ASSERT_NE(laidout.probe(), nullptr) << c.name;
        const Placement& placement = laidout.layout().placement;
        EXPECT_EQ(placement.halign, c.expected.halign) << c.name;
        EXPECT_EQ(placement.valign, c.expected.valign) << c.name;
        EXPECT_EQ(placement.hexpand, c.expected.hexpand) << c.name;
        EXPECT_EQ(placement.vexpand, c.expected.vexpand) << c.name;
        EXPECT_EQ(laidout.layout().aligned, c.aligned) << c.name;
    }
}

// The expected layers run from the inside out: the element's own widget first, then one wrapper
// for each frame in the order the frames were applied.
struct LayersCase {
    const char* name;
    Node node;
    std::vector<WidgetLayer> expected;
};

// Margins and paddings list the two vertical edges first and the horizontal ones after them: 9
// across and 5 down make {5, 5, 9, 9}, and 4 at the top alone makes {4, 0, 0, 0}. Padding counts
// as margin until a background follows it on the same layer, which moves it inside.
TEST(GtkLayoutModel, PaddingsGoInsideTheBackgroundAfterThemAndEachFrameGetsAWrapper) {
    const Node::BackgroundSpec fill{.color = Color::backgroundStyle(), .shape = Shape::roundedRectangle, .cornerRadius = 20};
    const Node::BackgroundSpec capsule{.color = Color::indigo().withOpacity(0.12), .shape = Shape::capsule};
    const Node::FrameSpec fullWidth{.maxWidth = infinity, .alignment = Alignment::leading()};
    // In the row with two frames the field starts as {true, false}, the minimum height keeps that,
    // and this fixed width of 70 ends it, so the outermost layer is rigid.
    const Node::FrameSpec column{.width = 70, .alignment = Alignment::leading()};
    const Node::FrameSpec tall{.minHeight = 44};
    auto layer = [](std::optional<Node::FrameSpec> frame, Flexibility flexibility, std::array<double, 4> margin,
                    std::array<double, 4> padding, std::vector<Node::BackgroundSpec> backgrounds) {
        return WidgetLayer{frame, flexibility, margin, padding, std::move(backgrounds)};
    };
    const std::vector<LayersCase> cases{
        {"plain", Text("任务"), {layer(std::nullopt, {}, {}, {}, {})}},
        {"padding alone is a margin", Text("任务").padding(20.0), {layer(std::nullopt, {}, {20, 20, 20, 20}, {}, {})}},
        {"padding inside a background", Text("任务").padding(18.0).background(fill),
         {layer(std::nullopt, {}, {}, {18, 18, 18, 18}, {fill})}},
        {"padding outside a background", Text("任务").background(fill).padding(Edge::top, 4),
         {layer(std::nullopt, {}, {4, 0, 0, 0}, {}, {fill})}},
        {"the pill", Text("火车票").padding(horizontalEdges, 9).padding(verticalEdges, 5).background(capsule),
         {layer(std::nullopt, {}, {}, {5, 5, 9, 9}, {capsule})}},
        {"the status card", VStack({Text("准备就绪")}).frame(fullWidth).padding(18.0).background(fill),
         {layer(std::nullopt, {}, {}, {}, {}), layer(fullWidth, {true, false}, {}, {18, 18, 18, 18}, {fill})}},
        {"the label column", Text("出发地").frame(column), {layer(std::nullopt, {}, {}, {}, {}), layer(column, {}, {}, {}, {})}},
        {"two frames", field().frame(tall).frame(column),
         {layer(std::nullopt, {true, false}, {}, {}, {}), layer(tall, {true, false}, {}, {}, {}),
          layer(column, {}, {}, {}, {})}},
    };
    for (const auto& c : cases) {
        Laidout laidout(probe(c.node));
        const auto& layers = laidout.layout().layers;
        // The sizes must match before the loop indexes both vectors with the same i.
        ASSERT_EQ(layers.size(), c.expected.size()) << c.name;
        for (std::size_t i = 0; i < layers.size(); ++i) {
            EXPECT_EQ(layers[i].frame, c.expected[i].frame) << c.name << " layer " << i;
            EXPECT_EQ(layers[i].flexibility, c.expected[i].flexibility) << c.name << " layer " << i;
            EXPECT_EQ(layers[i].margin, c.expected[i].margin) << c.name << " layer " << i;
            EXPECT_EQ(layers[i].padding, c.expected[i].padding) << c.name << " layer " << i;
            EXPECT_EQ(layers[i].backgrounds, c.expected[i].backgrounds) << c.name << " layer " << i;
        }
    }
}

// The value is 0 for lines at the start, 0.5 for centred and 1 for the end. A frame's own
// alignment wins over the column's: a leading frame of width 70 in a trailing column gives 0, and
// an infinite-width frame with the default alignment gives 0.5 even in a leading column.
TEST(GtkLayoutModel, ATextsLinesSitAsItsBlockSitsInItsSlot) {
    const std::vector<std::pair<Node, float>> cases{
        {VStack(HorizontalAlignment::leading, 8, {probe(Text("一"))}), 0.0f},
        {VStack(HorizontalAlignment::center, 8, {probe(Text("一"))}), 0.5f},
        {VStack(HorizontalAlignment::trailing, 8, {probe(Text("一"))}), 1.0f},
        {HStack({probe(Text("一"))}), 0.0f},
        {VStack(HorizontalAlignment::trailing, 8, {probe(Text("一").frame({.width = 70, .alignment = Alignment::leading()}))}),
         0.0f},
        {VStack(HorizontalAlignment::leading, 8, {probe(Text("生成内部任务方案").frame({.maxWidth = infinity}))}), 0.5f},
        {Form({Section({probe(Text("登录 VORLI"))})}), 0.0f},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        Laidout laidout(cases[i].first);
        // Comparing floats exactly works here because 0, 0.5 and 1 have exact binary forms.
        EXPECT_EQ(laidout.layout().textAlignment, cases[i].second) << "case " << i;
    }
}

// A plain view and a group only pass their children on, so they need no widget. The same view with
// a padding or an accessibility label does, since there has to be something to carry it.
TEST(GtkLayoutModel, OnlyElementsThatShowSomethingOrCarryLayoutDrawAWidget) {
    ViewHarness harness;
    harness.render(VStack({view(FieldView{}), view(FieldView{}).padding(4.0), view(FieldView{}).accessibilityLabel("任务"),
                           Group({Text("行")}), EmptyView(), Text("字")}));
    const Element& stack = *harness.root().rootElement();
    std::vector<bool> draws;
    // The flags are collected in child order, so they line up with the six children of the stack
    // above.
    for (const auto& child : stack.children()) draws.push_back(drawsWidget(*child));
    EXPECT_EQ(draws, (std::vector<bool>{false, true, true, false, false, true}));
}

}  // namespace
}  // namespace vorli::platform::ui::gtk
