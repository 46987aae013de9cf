// The mass units of a started application: the script global
// "MassUnitManager" spawns a field of pooled grass, the camera of a drawn
// world view port becomes the viewer of the next World update, the grass
// near it becomes real units, and the field's positions are saved and
// loaded again by script.
#include "application/application.h"
#include "application/support/test_application.h"
#include "mass_units/mass_unit_system.h"
#include "world/units/unit.h"
#include "world/units/unit_manager.h"
#include "world/world.h"

#include <gtest/gtest.h>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const mass_unit_main_script =
    "import Application, MassUnitManager, Math;\n"
    "object port;\n"
    "init() { port := Application.create_world_viewport(0, 0, 1, 1); }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "field() {\n"
    "  object i := 0;\n"
    "  while (i < 10) { MassUnitManager.spawn_unit('grass', Math.Vector3(i * 100, 0, 0)); i := i + 1; }\n"
    "  return MassUnitManager.can_spawn_unit('grass');\n"
    "}\n"
    "draw() { Application.render('World', port); }\n"
    "jump(x) { MassUnitManager.jump(Math.Vector3(x, 0, 0)); }\n"
    "count() { return MassUnitManager.unit_positions('grass').size(); }\n"
    "first_x() { return MassUnitManager.unit_positions('grass').get(0).x; }\n"
    "loaded() { return MassUnitManager.pool_spawned_types_loaded().size(); }\n"
    "save(file) { MassUnitManager.save(file); }\n"
    "forget() { MassUnitManager.delete_all_units(); }\n"
    "load(file) { MassUnitManager.load(file, Math.Vector3(5000, 0, 0)); }\n";

class ApplicationMassUnits : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("mass_units");
        write_standard_files(mass_unit_main_script);
        write("data/units/u_grass.xml", "<unit name='grass'><model file='data\\models\\tuft.xml'/>"
                                        "<mass><spawn in='150' out='300' method='pool'/></mass></unit>");
        write("data/objects/data/models/tuft.xml",
              "<dynamic_object><tarvex file='data/models/tuft.tarvex' orientation_object=''/>"
              "<object name='tuft'/></dynamic_object>");
        write("data/models/tuft.tarvex", one_quad_model_file("tuft"));
        ASSERT_TRUE(init_application());
        start_main_script();
    }
    std::size_t grass_units()
    {
        std::size_t n = 0;
        for (tvx::Unit* unit : app->world()->unit_manager().all_units())
            n += unit->name == idstring("grass") && unit->enabled();
        return n;
    }
    // One frame: the world drawn through the port, then the World's update.
    void frame()
    {
        call("draw");
        app->world()->update(0.1f);
    }
};

TEST_F(ApplicationMassUnits, TheScriptGlobalSpawnsGrassThatBecomesUnitsNearTheCamera)
{
    ASSERT_NE(tvx::mass_unit_manager_of(*app->world()), nullptr);
    EXPECT_TRUE(call("field").to_boolean());
    EXPECT_EQ(call("count").to_number(), 10.0f);
    EXPECT_EQ(grass_units(), 0u);
    // The jump takes the first drawn camera's place: units come near it.
    call("jump", {ScriptValue(400.0f)});
    frame();
    EXPECT_EQ(grass_units(), 3u);
    // A jump serves one update: each frame jumps far away again.
    for (int i = 0; i < 3; ++i) {
        call("jump", {ScriptValue(100000.0f)});
        frame();
    }
    EXPECT_EQ(grass_units(), 0u);
    EXPECT_EQ(call("loaded").to_number(), 1.0f);

    call("save", {ScriptValue(std::string("field.pos"))});
    call("forget");
    EXPECT_EQ(call("count").to_number(), 0.0f);
    EXPECT_EQ(call("loaded").to_number(), 0.0f);
    call("load", {ScriptValue(std::string("field.pos"))});
    EXPECT_EQ(call("count").to_number(), 10.0f);
    EXPECT_GE(call("first_x").to_number(), 5000.0f);
}

} // namespace
