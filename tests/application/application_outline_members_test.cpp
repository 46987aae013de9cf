// The application members that outline game objects in the script's debug
// lines and that load the process-wide global materials, called from the
// main script of a started application on a cart unit (a cube model with a
// fixed and a dynamic body).
#include "application/application.h"
#include "application/support/test_application.h"
#include "render/line_object.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using tvx::script::ScriptValue;

const char* const outline_script = "import Application, Math, World;\n"
                                   "init() { }\n"
                                   "spawn(name, x) { return World.spawn_unit(name, Math.Vector3(x, 0, 0), "
                                   "Math.RotationYPR(0, 0, 0)); }\n"
                                   "draw(x, r, g, b) { Application.draw(x, r, g, b); }\n"
                                   "object_of(u) { return u.get_object('cart'); }\n"
                                   "body_of(u) { return u.body('deck'); }\n"
                                   "load_materials() { Application.load_global_material_manager(); }\n"
                                   "paint(u) { return u.material('paint').diffuse_color().x; }\n";

class ApplicationOutlineMembers : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("outline_members");
        write_standard_files(outline_script, 640, 480,
                             "<global_materials file=\"data/global_materials.xml\"/>");
        write("data/units/u_cart.xml", "<unit name='cart'><model file='data\\models\\cart.xml'/></unit>");
        write("data/objects/data/models/cart.xml",
              "<dynamic_object><tarvex file='data/models/cart.tarvex' orientation_object=''/>"
              "<object name='cart'/>"
              "<body name='hull' fixed='true'><part name='cart' collision_type='box'/></body>"
              "<body name='deck'><part name='cart' collision_type='box'/></body>"
              "</dynamic_object>");
        write("data/models/cart.tarvex", cube_model_file("cart"));
        // Redefines the cube's material "paint" in full red.
        write("data/global_materials.xml",
              "<materials><material name=\"paint\" diffuse_color=\"255 0 0\"/></materials>");
        ASSERT_NO_FATAL_FAILURE(start_physics_world(world));
    }

    tvx::Unit* spawn_cart(float x)
    {
        tvx::Unit* cart = spawn_by_script("cart", x);
        // Units bind their bodies as they update.
        world->update(1.0f / 60.0f);
        return cart;
    }

    tvx::World* world = nullptr;
};

// What `draw` adds to the main debug lines for each kind of value: the
// unit's model box and a scene object's bounding box are twelve edges at
// the object's place; a body draws its collision shape; anything else draws
// nothing. The colour is that of the other shape members (low eight bits).
TEST_F(ApplicationOutlineMembers, DrawOutlinesUnitsSceneObjectsAndPhysicsObjects)
{
    // The first cart measures the model's box where it stands; the cart
    // drawn stands elsewhere.
    ASSERT_NE(spawn_cart(0.0f), nullptr);
    tvx::Unit* cart = spawn_cart(100.0f);
    ASSERT_NE(cart, nullptr);
    struct OutlineCase
    {
        const char* what;
        ScriptValue value;
        std::size_t min_lines;
        std::size_t max_lines;
    };
    const std::vector<OutlineCase> cases = {
        {"unit", ScriptValue(cart), 12, 12},
        {"scene object", call("object_of", {ScriptValue(cart)}), 12, 12},
        {"body", call("body_of", {ScriptValue(cart)}), 1, 1000},
        {"text", ScriptValue("not drawable"), 0, 0},
        {"number", ScriptValue(3.0f), 0, 0},
        {"void", ScriptValue(), 0, 0},
    };
    tvx::LineObject3D& main_lines = Application::line_object(Application::DebugLineList(0));
    for (const OutlineCase& c : cases) {
        main_lines.clear();
        call("draw", {c.value, ScriptValue(2.0f), ScriptValue(0.0f), ScriptValue(1.0f)});
        const auto& vertices = main_lines.vertices();
        const std::size_t lines = vertices.size() / 2;
        EXPECT_GE(lines, c.min_lines) << c.what;
        EXPECT_LE(lines, c.max_lines) << c.what;
        if (lines == 0)
            continue;
        // 2 x 255 = 510 keeps its low eight bits, 254.
        EXPECT_EQ(vertices[0].colour, 0xFFFE00FFu) << c.what;
        if (c.min_lines == 12) {
            // The box of a 20-unit cube placed at x = 100.
            float low = 1e9f, high = -1e9f;
            for (const auto& v : vertices) {
                low = std::min(low, v.x);
                high = std::max(high, v.x);
            }
            EXPECT_NEAR(low, 90.0f, 0.01f) << c.what;
            EXPECT_NEAR(high, 110.0f, 0.01f) << c.what;
        }
    }
    // The unpaused lines take none of it.
    EXPECT_TRUE(Application::line_object(Application::DebugLineList(4)).vertices().empty());
}

// The context's global materials file, loaded by the member, redefines the
// materials of the models loaded afterwards.
TEST_F(ApplicationOutlineMembers, GlobalMaterialsRedefineTheMaterialsOfModels)
{
    call("load_materials");
    tvx::Unit* cart = spawn_cart(0.0f);
    ASSERT_NE(cart, nullptr);
    EXPECT_EQ(outcome("paint", {ScriptValue(cart)}), "255");
}

} // namespace
