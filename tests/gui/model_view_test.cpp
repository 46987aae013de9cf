// Model views: the lookup of a scene object, its placement on the widget,
// the visibility passes over its subtree, the sort depth of a top model,
// and what is left when the view or the object goes.
#include "gui/model_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "gui/support/widget_scripts.h"
#include "gui/support/widget_test_tree.h"
#include "render/model.h"
#include "scene/object3d.h"
#include "utility/xml_document.h"
#include "world/scene/scene_manager.h"

namespace {

using tvx::script::idstring;

// Counts the visibility announcements of the nodes it listens to.
class VisibilityLog : public tvx::RenderableSubscriber
{
  public:
    // Events of other kinds pass uncounted, so a node enters the map when it first announces
    // visibility, or when count() asks about it.
    void renderable_event(tvx::RenderableObject3D& publisher, std::uint32_t event) override
    {
        if (event == tvx::RenderableObject3D::visibility_event)
            ++counts[&publisher];
    }
    // Looks up with operator[], which inserts a zero for a node that has not announced yet. A test
    // that checks counts.size() must do so without asking count() about a silent node first.
    int count(tvx::RenderableObject3D& node) { return counts[&node]; }
    std::map<tvx::RenderableObject3D*, int> counts;
};

// Length of the first three entries of a row, the fourth left out. Rows 0 to 2 each hold one axis
// and row 3 the translation, so the length is the scale along that axis.
float row_length(const tvx::Matrix4& m, int row)
{
    return std::sqrt(m(row, 0) * m(row, 0) + m(row, 1) * m(row, 1) + m(row, 2) * m(row, 2));
}

// Scene and widget tree for the view tests. crate starts under room and holds first, second and
// inner, while statue and bare stand alone; scene finds crate, statue and bare by name. A test
// makes a view with view(), shows or hides it, and runs tree.frame() so that the view acts on the
// change.
class ModelViewTest : public testing::Test
{
  protected:
    ModelViewTest()
    {
        // "crate": a plain node over a drawable shown, a drawable hidden and
        // a model with its own depth; "statue": a model on its own.
        first.link(&crate);
        second.link(&crate);
        inner.link(&crate);
        // Hidden before the log subscribes below, so this preparation cannot add to the counts.
        // Showing the view must then change this one node and leave the other two as they are.
        second.visible = false;
        inner.sort_depth = 5.0f;
        crate.link(&room);
        // Not the origin, so that the placement test can tell a reset local matrix from one that
        // was left alone.
        crate.set_local_position({7, 8, 9});
        // The casts give the braced list one element type; without them it would mix
        // RenderableObject3D and Model pointers and the loop would not compile.
        for (tvx::RenderableObject3D* node : {static_cast<tvx::RenderableObject3D*>(&first),
                                              static_cast<tvx::RenderableObject3D*>(&second),
                                              static_cast<tvx::RenderableObject3D*>(&inner),
                                              static_cast<tvx::RenderableObject3D*>(&statue)})
            node->subscribe(&log);
        scene.objects[idstring("crate")] = &crate;
        scene.objects[idstring("statue")] = &statue;
        scene.objects[idstring("bare")] = &bare;
    }

    // Stores the element as a definition, fetches the widget of that name and gives it the scene.
    // Answers null when the widget is missing or not a gui::Model, so callers assert on the result
    // first.
    gui::Model* view(const std::string& name, const std::string& element)
    {
        tree.define<gui::ModelDefinition>(name, element);
        gui::Model* made = tree.get<gui::Model>(name);
        if (made != nullptr)
            made->set_scene(&scene);
        return made;
    }

    // Before the nodes: it hears them go.
    VisibilityLog log;
    tvx::Object3D room;
    tvx::Object3D crate;
    tvx::RenderableObject3D first;
    tvx::RenderableObject3D second;
    tvx::Model inner;
    tvx::Model statue;
    tvx::Object3D bare;
    tvx::SceneManager scene{"data\\textures\\menu\\"};
    // Declared last and so destroyed first: views still in the tree go while the scene and nodes
    // they refer to exist.
    widget_tree::WidgetTree tree;
};

TEST(ModelDefinitions, ReadTheObjectName)
{
    tvx::XMLDocument document;
    ASSERT_TRUE(document.parse_memory("<model object='crate' at='0.5 0.5'/>"));
    gui::ModelDefinition definition;
    definition.parse(document.root());
    EXPECT_EQ(definition.object, idstring("crate"));
    EXPECT_EQ(definition.position.x, 0.5f);

    tvx::XMLDocument bare;
    ASSERT_TRUE(bare.parse_memory("<model/>"));
    gui::ModelDefinition empty;
    empty.parse(bare.root());
    EXPECT_TRUE(empty.object.empty());
}

TEST_F(ModelViewTest, IdentityAndNoLookupBeforeTheFirstShownUpdate)
{
    gui::Model* model = view("m", "<model object='crate'/>");
    ASSERT_NE(model, nullptr);
    EXPECT_EQ(model->type_name(), "<Model>");
    EXPECT_TRUE(model->is_a(0x8AC1C16Du));
    EXPECT_TRUE(model->is_a(0xC953D8EBu));
    EXPECT_TRUE(model->is_a(0xFABD111Eu));
    EXPECT_FALSE(model->is_a(0xB7EE85ECu));

    for (int i = 0; i < 3; ++i)
        tree.frame();
    EXPECT_FALSE(model->looked_up()) << "a view never shown never looks its object up";
    EXPECT_EQ(crate.parent, &room);
    EXPECT_EQ(log.counts.size(), 0u);
}

// Trace of second, the one hidden at the start: showing makes its count 1, hiding 2. first starts
// visible, so it stays at 0 until the hide makes it 1 and the next show 2.
TEST_F(ModelViewTest, ShowAndHideAnnounceEachChangedFlagOnce)
{
    gui::Model* model = view("m", "<model object='crate'/>");
    ASSERT_NE(model, nullptr);
    model->show();
    tree.frame();
    EXPECT_TRUE(model->looked_up());
    EXPECT_EQ(model->scene_object(), &crate);
    EXPECT_EQ(crate.parent, &model->holder());
    EXPECT_TRUE(second.visible);
    EXPECT_EQ(log.count(first), 0) << "already visible: no announcement";
    EXPECT_EQ(log.count(second), 1);
    EXPECT_EQ(log.count(inner), 0);

    tree.frame();
    EXPECT_EQ(log.count(second), 1) << "a second shown update changes nothing";

    model->hide();
    // Two hidden updates; the counts below show that the second one announces nothing.
    tree.frame();
    tree.frame();
    EXPECT_FALSE(first.visible);
    EXPECT_FALSE(second.visible);
    EXPECT_FALSE(inner.visible);
    EXPECT_EQ(log.count(first), 1);
    EXPECT_EQ(log.count(second), 2);
    EXPECT_EQ(log.count(inner), 1);

    model->show();
    tree.frame();
    EXPECT_TRUE(first.visible && second.visible && inner.visible);
    EXPECT_EQ(log.count(first), 2);
    EXPECT_EQ(model->scene_object(), &crate) << "the lookup is made once";
}

TEST_F(ModelViewTest, PlacedOnTheWidgetWithItsOwnScaleOnly)
{
    gui::Model* model = view("m", "<model object='crate' at='0.25 0.5' rotation='90' scale='2 3'/>");
    ASSERT_NE(model, nullptr);
    model->show();
    tree.frame();
    const tvx::Matrix4& widget = model->empty_object().world;
    const tvx::Matrix4& placed = crate.world;
    // The crate's local matrix became the identity: its world is M.
    EXPECT_EQ(crate.local_position().x, 0.0f);
    // The third scale is the mean of the two given ones: (2 + 3) / 2 = 2.5.
    const float scales[3] = {2.0f, 3.0f, 2.5f};
    for (int row = 0; row < 3; ++row) {
        EXPECT_NEAR(row_length(placed, row), scales[row], 1e-5f) << row;
        const float widget_length = row_length(widget, row);
        // The loop below divides by this length.
        ASSERT_GT(widget_length, 0.0f);
        for (int column = 0; column < 3; ++column)
            EXPECT_NEAR(placed(row, column) / scales[row], widget(row, column) / widget_length, 1e-5f)
                << row << "," << column;
    }
    for (int column = 0; column < 4; ++column)
        EXPECT_NEAR(placed(3, column), widget(3, column), 1e-6f) << "translation " << column;
    // Children follow the holder.
    EXPECT_NEAR(first.world(3, 0), placed(3, 0), 1e-6f);
    EXPECT_EQ(inner.sort_depth, 5.0f) << "a model below a plain top node keeps its depth";
}

// World rows 0 to 2 have lengths 0.00005, 4 and 0.5; the local scales are 2, 6 and (2 + 6) / 2 =
// 4. A row is brought to length 1 and multiplied by its scale: 4 / 4 * 6 = 6 and 0.5 / 0.5 * 4 =
// 4. Row 0 is too short for that and becomes zero instead of 2.
TEST(ModelViewPlacement, ShortRowsBecomeZero)
{
    tvx::Matrix4 world = tvx::Matrix4::identity();
    world(0, 0) = 0.00005f;
    world(1, 1) = 4.0f;
    world(2, 2) = 0.5f;
    world(3, 0) = 1.0f;
    tvx::Matrix4 local = tvx::Matrix4::identity();
    local(0, 0) = 2.0f;
    local(1, 1) = 6.0f;
    const tvx::Matrix4 m = gui::view_placement_matrix(world, local);
    EXPECT_EQ(m(0, 0), 0.0f);
    EXPECT_FLOAT_EQ(m(1, 1), 6.0f);
    EXPECT_FLOAT_EQ(m(2, 2), 4.0f);
    EXPECT_EQ(m(3, 0), 1.0f);
    EXPECT_EQ(m(3, 3), 1.0f);
}

TEST_F(ModelViewTest, TopModelTakesTheWidgetsSortDepthEveryFrame)
{
    gui::Model* model = view("s", "<model object='statue' at='0 0 0.25'/>");
    ASSERT_NE(model, nullptr);
    model->show();
    tree.frame();
    EXPECT_EQ(statue.sort_depth, model->empty_object().sort_depth());
    // Overwrites the depth from outside; the next frame must put the widget's value back.
    statue.sort_depth = 99.0f;
    tree.frame();
    EXPECT_EQ(statue.sort_depth, model->empty_object().sort_depth());
}

TEST_F(ModelViewTest, MissingOrEmptyNamesOnlyRecordTheShownState)
{
    for (const char* element : {"<model object='nowhere'/>", "<model/>"}) {
        // Character 7 is the o of object in the first element and the closing bracket in the
        // second, which gives the two views different names in the shared tree.
        const std::string name = element[7] == 'o' ? "missing" : "empty";
        gui::Model* model = view(name, element);
        ASSERT_NE(model, nullptr);
        model->show();
        tree.frame();
        EXPECT_TRUE(model->looked_up()) << element;
        EXPECT_TRUE(model->shown()) << element;
        EXPECT_EQ(model->scene_object(), nullptr) << element;
        model->hide();
        tree.frame();
        EXPECT_FALSE(model->shown()) << element;
    }
    EXPECT_EQ(log.counts.size(), 0u);
}

TEST_F(ModelViewTest, NodeWithoutDrawablesIsOnlyPlaced)
{
    gui::Model* model = view("b", "<model object='bare' at='0.5 0.5'/>");
    ASSERT_NE(model, nullptr);
    model->show();
    tree.frame();
    EXPECT_EQ(bare.parent, &model->holder());
    EXPECT_NEAR(bare.world(3, 0), model->empty_object().world(3, 0), 1e-6f);
}

TEST_F(ModelViewTest, DestroyedViewLeavesTheObjectUnlinkedAndInvisible)
{
    gui::Model* model = view("m", "<model object='crate'/>");
    ASSERT_NE(model, nullptr);
    model->show();
    tree.frame();
    tree.space.destroy("m", nullptr);
    tree.frame();
    // The crate is unlinked from the holder and does not go back to room.
    EXPECT_EQ(crate.parent, nullptr);
    EXPECT_FALSE(first.visible);
    EXPECT_FALSE(inner.visible);
    EXPECT_EQ(room.children.size(), 0u);
}

TEST_F(ModelViewTest, ObjectDeletedByTheSceneIsLeftAlone)
{
    auto doomed = std::make_unique<tvx::RenderableObject3D>();
    scene.objects[idstring("doomed")] = doomed.get();
    gui::Model* model = view("d", "<model object='doomed'/>");
    ASSERT_NE(model, nullptr);
    model->show();
    tree.frame();
    ASSERT_EQ(model->scene_object(), doomed.get());
    // The name goes before the object does, so the scene keeps no pointer to a deleted node.
    scene.objects.erase(idstring("doomed"));
    doomed.reset();
    EXPECT_EQ(model->scene_object(), nullptr);
    // A shown update, a hidden update and the destruction each act on the subtree in the other
    // tests; with the node gone all three must run without it.
    tree.frame();
    model->hide();
    tree.frame();
    tree.space.destroy("d", nullptr);
    tree.frame();
}

class ModelScriptTest : public widget_tree::WidgetScriptTest
{
  protected:
    widget_tree::WidgetTree tree;
};

TEST_F(ModelScriptTest, ObjectMemberAnswersTheWidget)
{
    if (IsSkipped())
        return;
    tree.define<gui::ModelDefinition>("m", "<model object='crate'/>");
    gui::Model* model = tree.get<gui::Model>("m");
    ASSERT_NE(model, nullptr);
    const tvx::script::ScriptValue value = model->script_value();
    // "object" is a word of the language: scripts reach the member through
    // the value's member lookup, as here.
    const tvx::script::ScriptValue answer = value.member(idstring("object")).invoke({});
    EXPECT_EQ(answer.type_name(), "<Model>");
    // The tree made the widget from definition m under the name m, so name and type read the same.
    EXPECT_EQ(run("return o.name();", answer).to_string(), "m");
    EXPECT_EQ(run("return o.type();", answer).to_string(), "m");
}

} // namespace
