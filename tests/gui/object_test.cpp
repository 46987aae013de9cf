/*
 * Builds widgets from XML in a test owner and checks them both through script calls and directly
 * from C++. The owner takes the definitions; a widget is then fetched by path and used through a
 * raw pointer, valid only while the owner and the widget live. Destroyed widgets wait in one
 * shared graveyard, which both fixtures empty. Colours change form on the way: 0..255 in scripts,
 * 0..1 in the C++ setters, with alpha as the first argument in both.
 */
#include "gui/object.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gui/handle.h"
#include "script/script_vector3.h"
#include "gui/support/gui_test_objects.h"
#include "gui/support/widget_scripts.h"
#include "support/script_error_text.h"

namespace {

using gui_test::TestOwner;
using gui_test::TestWidget;
using tvx::script::idstring;
using tvx::script::ScriptValue;

// A widget in a test movie, with a script environment to call it from.
class GuiObjectScriptTest : public widget_tree::ScriptSnippetTest
{
  protected:
    void SetUp() override
    {
        ScriptSnippetTest::SetUp();
        // The base set-up may skip the test; gtest then doesn't run the body either, so widget can
        // stay null.
        if (IsSkipped())
            return;
        owner = std::make_unique<TestOwner>();
        owner->define("<rect name='box'/>");
        owner->define("<rect name='child' at='0.25 0.5'/>");
        widget = static_cast<TestWidget*>(owner->names.get_object("box", nullptr));
        ASSERT_NE(widget, nullptr);
    }
    void drop_widgets() override
    {
        // The owner goes first, so widgets that its destruction sends to the graveyard are freed
        // by the line after.
        owner.reset();
        gui::Graveyard::instance().empty();
    }

    // Runs f(o) of the script text with the widget as o.
    ScriptValue run(const std::string& body)
    {
        // The body is pasted between the braces of f, so it must consist of whole statements. The
        // cast picks the base class that ScriptValue takes for library objects.
        return call_f("f(o) { " + body + " }\n", ScriptValue(static_cast<tvx::script::LibraryHelper*>(widget)));
    }

    std::unique_ptr<TestOwner> owner;
    TestWidget* widget = nullptr;
};

// Rows run in order on one widget and change it, so a new row must set what it reads or measure a
// difference, as the destroy row does with n. Size 3 by 4 is packed as 3 * 10 + 4 = 34; scale (2,
// 3) times (2, 2) gives 4 + 6 = 10; a y of 0.5 moved by itself is 1. The clone row counts two
// children, child and its copy.
TEST_F(GuiObjectScriptTest, ScriptMembersAnswerAsSpecified)
{
    struct Case
    {
        const char* script;
        float expected;
    };
    // Colours go in alpha first, 0..255, and come back x 255 unclamped.
    const Case cases[] = {
        {"o.set_color(255, 255, 0, 0); return o.red();", 255.0f},
        {"o.set_color(255, 255, 0, 0); return o.green() + o.blue();", 0.0f},
        {"o.set_color(255, 255, 0, 0); o.set_alpha(128); return o.red();", 255.0f},
        {"o.set_color(10, 20, 30, 40); o.set_alpha(128); return o.alpha();", 128.0f},
        {"o.set_color(300, 0, 0, 0); return o.alpha();", 300.0f},
        {"o.set_gradient_color(1, 2, 3, 4); return o.gradient_alpha();", 1.0f},
        {"o.set_gradient_color(1, 2, 3, 4); return o.gradient_blue();", 4.0f},
        {"o.set_size(3, 4); return o.width() * 10 + o.height();", 34.0f},
        {"o.set_align(0.5, 0.25); return o.align().y;", 0.25f},
        {"o.set_align(0.5, 0.25); return o.align().z;", 0.0f},
        {"o.set_position(o.get_object('child').position()); o.move(o.position()); return o.position().y;", 1.0f},
        {"o.set_rotation(90); o.rotate(45); return o.rotation();", 135.0f},
        {"o.set_scale(2, 3); o.scale(2, 2); return o.scale_x() + o.scale_y();", 10.0f},
        {"o.hide(); o.show(); o.hide(); if (o.name() = 'box') { return 1; } return 0;", 1.0f},
        {"if (o.type() = 'box') { return 1; } return 0;", 1.0f},
        {"return o.get_object('child').position().y;", 0.5f},
        {"o.clone('child', 'copy'); return o.children().size();", 2.0f},
        {"o.get_object('child'); object n := o.children().size(); o.destroy('child'); return n - o.children().size();",
         1.0f},
        {"if (o.get_object('missing')) { return 0; } return 1;", 1.0f},
        {"if (o.trigger_slot('hide', o)) { return 1; } return 0;", 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Just the colour is put back to opaque white between rows; size, position and children
        // carry over.
        widget->script_set_color(255, 255, 255, 255);
        try {
            EXPECT_NEAR(run(c.script).to_number(), c.expected, 1e-3f);
        } catch (const std::exception& error) {
            ADD_FAILURE() << error.what();
            // A script error leaves run() by exception, so the stacks are unwound before the next
            // row calls a script again.
            test_support::unwind_script_stacks();
        }
    }
}

TEST_F(GuiObjectScriptTest, AdaptersRefuseBadCallsAndDestroyedObjects)
{
    const ScriptValue value(static_cast<tvx::script::LibraryHelper*>(widget));
    EXPECT_EQ(test_support::error_text([&] { value.member(idstring("connect")).invoke({ScriptValue(1.0f)}); }),
              "To few arguments to: <Object>.<member(string, object, string)>");
    // The second argument must be an object. The test searches for the fixed part of the text,
    // because the name of the actual type follows it.
    EXPECT_NE(test_support::error_text([&] {
                  value.member(idstring("connect"))
                      .invoke({ScriptValue(idstring("s")), ScriptValue(1.0f), ScriptValue(idstring("t"))});
              }).find("Value is not of type <gui::Object> it is of type "),
              std::string::npos);

    // Destroying takes effect at once for scripts (a member value taken
    // before finds its object gone); the memory waits for the graveyard.
    const ScriptValue hide = value.member(idstring("hide"));
    widget->script_destroy(".");
    // Read after script_destroy and compared relatively, since the counter is static and other
    // tests may raise it. The one extra destruction further down therefore comes from emptying the
    // graveyard.
    const int destroyed_before = TestWidget::destroyed;
    EXPECT_EQ(test_support::error_text([&] { hide.invoke({}); }), "Object already destroyed");
    EXPECT_EQ(owner->root.find_child("box"), nullptr);
    EXPECT_EQ(TestWidget::destroyed, destroyed_before);
    gui::Graveyard::instance().empty();
    EXPECT_EQ(TestWidget::destroyed, destroyed_before + 1);
}

TEST_F(GuiObjectScriptTest, TypeTestsAndNames)
{
    EXPECT_TRUE(widget->is_a(0xC953D8EB));
    EXPECT_TRUE(widget->is_a(0xFABD111E));
    EXPECT_FALSE(widget->is_a(0x26A62F63));
    EXPECT_NE(widget->cast(0xFABD111E), nullptr);
    EXPECT_NE(widget->cast(0xC953D8EB), nullptr);
    EXPECT_EQ(widget->type_name(), "<Object>");
    EXPECT_EQ(widget->type_id(), 0xC953D8EBu);
    // The count covers the whole script member set, so adding or removing a member means changing
    // it here.
    EXPECT_EQ(widget->member_set()->size(), 42u);
}

// Objects outside a script environment.
class GuiObjectTest : public ::testing::Test
{
  protected:
    void TearDown() override { gui::Graveyard::instance().empty(); }

    // The name is read from the XML first, with w when it is absent, because the widget is defined
    // and fetched under that same name. The cast is unchecked and relies on TestOwner making
    // TestWidgets; a null result stays null.
    TestWidget* make(const std::string& xml)
    {
        const std::string name = gui_test::parse_element(xml)->idstring_parameter("name", idstring("w")).str();
        owner.define(xml, name);
        return static_cast<TestWidget*>(owner.names.get_object(name, nullptr));
    }

    TestOwner owner;
};

TEST_F(GuiObjectTest, SettersStoreOnlyRealChanges)
{
    TestWidget* w = make("<rect name='w'/>");
    ASSERT_NE(w, nullptr);
    const int before = w->plane.changes;
    w->set_color(1.0f, 1.0f, 1.0f, 1.0f);
    w->set_gradient_color(1.0f, 1.0f, 1.0f, 1.0f);
    w->set_align({0.0f, 0.0f});
    w->set_size({1.0f, 1.0f});
    EXPECT_EQ(w->plane.changes, before) << "equal values change nothing";
    // Alpha is the first argument: the 0.5 in last place lands in blue, and the leading 0 of the
    // gradient call in its alpha. Three real changes give three counts.
    w->set_color(1.0f, 1.0f, 1.0f, 0.5f);
    w->set_gradient_color(0.0f, 1.0f, 1.0f, 1.0f);
    w->set_size({1.0f, 2.0f});
    EXPECT_EQ(w->plane.changes, before + 3);
    EXPECT_EQ(w->plane.color.b, 0.5f);
    EXPECT_EQ(w->plane.gradient_color.a, 0.0f);
}

TEST_F(GuiObjectTest, BlendModesSetTheRasterizerCodes)
{
    TestWidget* w = make("<rect name='w'/>");
    struct Case
    {
        const char* mode;
        std::uint32_t source, destination;
    };
    // Order matters, as the rows share one widget. An unknown mode leaves the codes as they are:
    // 'other' shows what add set, and 'ADD' what normal set, since names match by case.
    const Case cases[] = {{"add", 4, 1}, {"other", 4, 1}, {"normal", 4, 5}, {"ADD", 4, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        w->set_blend_mode(idstring(c.mode));
        EXPECT_EQ(w->plane.parameters().source, c.source);
        EXPECT_EQ(w->plane.parameters().destination, c.destination);
    }
}

TEST_F(GuiObjectTest, ApplyDefinitionCopiesTheCommonSettings)
{
    // Defined before the widget that connects to it, so ../target resolves through their common
    // parent; ../nowhere has no such object.
    owner.define("<rect name='target'/>");
    TestWidget* w = make("<rect name='w' alpha='128' color='255 0 0' gradient='left' gradient_color='0 255 0' "
                         "align='0.5' at='1 2 3' rotation='90' scale='2 3' size='4 5' blend_mode='add' "
                         "render_template='Sprite' track_mouse='true' mouse_visibility='up'>"
                         "<slot name='s' trigger='t'/><connect signal='go' to='../target' slot='show'/>"
                         "<connect signal='go' to='../nowhere' slot='show'/></rect>");
    ASSERT_NE(w, nullptr);
    EXPECT_NEAR(w->plane.color.a, 0.502f, 1e-3f);
    EXPECT_EQ(w->plane.color.r, 1.0f);
    EXPECT_EQ(w->plane.color.g, 0.0f);
    EXPECT_EQ(w->plane.gradient, 4);
    EXPECT_EQ(w->plane.gradient_color.g, 1.0f);
    EXPECT_EQ(w->plane.align.y, 0.5f);
    EXPECT_EQ(w->position().z, 3.0f);
    EXPECT_NEAR(w->rotation(), 90.0f, 1e-3f);
    EXPECT_NEAR(w->scale_y(), 3.0f, 1e-5f);
    EXPECT_EQ(w->size().y, 5.0f);
    EXPECT_EQ(w->plane.parameters().destination, 1u);
    EXPECT_EQ(w->plane.template_name, idstring("Sprite"));
    EXPECT_EQ(w->mouse_visibility(), 2u);
    ASSERT_EQ(owner.tracking.size(), 1u);
    EXPECT_EQ(owner.tracking[0], w);
    ASSERT_EQ(owner.visibility.size(), 1u);
    EXPECT_EQ(w->slots().at(idstring("s")), idstring("t"));
    ASSERT_EQ(w->connections().size(), 2u);
    EXPECT_EQ(w->connections()[0].target.get(), owner.root.find_child("target"));
    EXPECT_EQ(w->connections()[1].target.get(), nullptr) << "an unresolved path keeps the connection";
    EXPECT_EQ(w->connections()[1].slot, idstring("show"));
    EXPECT_FALSE(w->is_visible()) << "objects start hidden";
    EXPECT_FALSE(w->plane.snap);
}

TEST_F(GuiObjectTest, PixelWorkspacesSnapTheirObjects)
{
    // Set before the widget exists, so that its first position is already snapped. The fraction is
    // cut off towards zero: 10.7 gives 10 and -3.2 gives -3, where rounding down would give -4.
    owner.pixels = true;
    TestWidget* w = make("<rect name='w' at='10.7 -3.2'/>");
    EXPECT_TRUE(w->pixel_snap());
    EXPECT_TRUE(w->plane.snap);
    EXPECT_EQ(w->position().x, 10.0f);
    EXPECT_EQ(w->position().y, -3.0f);
}

TEST_F(GuiObjectTest, TreeVisibilityLooksAtAncestorObjects)
{
    owner.define("<rect name='inner'/>");
    TestWidget* outer = make("<rect name='outer'/>");
    auto* inner = static_cast<TestWidget*>(owner.names.get_object("outer/inner", nullptr));
    ASSERT_NE(inner, nullptr);
    EXPECT_TRUE(owner.root.tree_visible()) << "a root counts as visible";
    // A shown object is tree-visible only when its ancestor objects are shown too; outer starts
    // hidden, so showing inner alone isn't enough.
    inner->show();
    EXPECT_FALSE(inner->tree_visible());
    outer->show();
    EXPECT_TRUE(inner->tree_visible());
    // hide and show publish only real changes.
    outer->hide();
    outer->hide();
    EXPECT_FALSE(inner->tree_visible());
}

TEST_F(GuiObjectTest, LocalAndWorldPointsRoundTrip)
{
    TestWidget* w = make("<rect name='w' at='2 3 0' scale='2 2'/>");
    // The transform is updated before converting. Scale comes before the offset: (1, 1) * 2 + (2,
    // 3) = (4, 5), and world_to_local undoes both.
    w->update();
    const tvx::Vector3 world = w->local_to_world({1.0f, 1.0f, 0.0f});
    EXPECT_NEAR(world.x, 4.0f, 1e-5f);
    EXPECT_NEAR(world.y, 5.0f, 1e-5f);
    const tvx::Vector3 back = w->world_to_local(world);
    EXPECT_NEAR(back.x, 1.0f, 1e-5f);
    EXPECT_NEAR(back.y, 1.0f, 1e-5f);
}

} // namespace
