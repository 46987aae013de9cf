// Occlusion in the running game: a unit whose scene model names an
// occluder puts it into the World's occluder set; drawing the World builds
// the occlusion volumes for the camera, and what lies behind the occluder
// is occluded for scripts (`World.occluded`, `Unit.occluded`) from the next
// frame step on.
#include "application/application.h"
#include "application/support/test_application.h"
#include "render/model_builder.h"
#include "scene/camera.h"
#include "scene/object_database.h"
#include "script/script_value.h"
#include "script/script_vector3.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

// A model file of one box-shaped model of the name: from min to max.
std::string occlusion_box_model_file(const std::string& name, const tvx::Vector3& lo, const tvx::Vector3& hi)
{
    tvx::ModelDescription d;
    d.name = name;
    for (int i = 0; i < 8; ++i)
        d.positions.push_back({i & 1 ? hi.x : lo.x, i & 2 ? hi.y : lo.y, i & 4 ? hi.z : lo.z});
    d.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    d.parts = {{0, 12, 0, 8, 0}};
    d.materials = {"paint"};
    tvx::BuiltModel model = tvx::build_model(d);
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, model.object_list());
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

const char* const occlusion_script = "import Application, World;\n"
                                     "object port;\n"
                                     "init() { port := Application.create_world_viewport(0, 0, 1, 1); }\n"
                                     "update(t, s) { }\n"
                                     "render() { Application.render('World', port); }\n"
                                     "hidden(p, r) { return World.occluded(p, r); }\n"
                                     "unit_hidden(u) { return u.occluded(); }\n";

class OcclusionInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("occlusion");
        write_standard_files(occlusion_script, 640, 480, "", "<scenes><world/></scenes>");
        // A wall 400 wide, 40 thick and 400 high that occludes, and a small
        // crate that does not.
        write("data/units/u_wall.xml", "<unit name='wall'><model file='data\\models\\wall.xml'/></unit>");
        write("data/objects/data/models/wall.xml",
              "<dynamic_object><tarvex file='data/models/wall.tarvex' orientation_object=''/>"
              "<object name='wall'/><occluder name='wall'/></dynamic_object>");
        write("data/models/wall.tarvex", occlusion_box_model_file("wall", {-200, -20, 0}, {200, 20, 400}));
        write("data/units/u_crate.xml", "<unit name='crate'><model file='data\\models\\crate.xml'/></unit>");
        write("data/objects/data/models/crate.xml",
              "<dynamic_object><tarvex file='data/models/crate.tarvex' orientation_object=''/>"
              "<object name='crate'/></dynamic_object>");
        write("data/models/crate.tarvex", occlusion_box_model_file("crate", {-10, -10, 0}, {10, 10, 20}));
        // A crate and a tall pole whose test spheres are wide.
        write("data/units/u_wide_crate.xml",
              "<unit name='wide_crate' radius='300'><model file='data\\models\\crate.xml'/></unit>");
        write("data/units/u_pole.xml",
              "<unit name='pole' radius='300'><model file='data\\models\\pole.xml'/></unit>");
        write("data/objects/data/models/pole.xml",
              "<dynamic_object><tarvex file='data/models/pole.tarvex' orientation_object=''/>"
              "<object name='pole'/></dynamic_object>");
        write("data/models/pole.tarvex", occlusion_box_model_file("pole", {-10, -10, 0}, {10, 10, 900}));
        // The same pole on a unit type of a small radius: the test sphere
        // is the model file's, whatever the type says.
        write("data/units/u_thin_pole.xml",
              "<unit name='thin_pole' radius='5'><model file='data\\models\\pole.xml'/></unit>");
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_EQ(app->viewports().size(), 1u);
        // The camera stands 600 units in front of the wall, looking at it.
        tvx::Camera& camera = app->viewports()[0]->camera();
        camera.set_local_position({0.0f, -600.0f, 200.0f});
        camera.look_at({0.0f, 0.0f, 200.0f}, {0.0f, 0.0f, 1.0f});
        camera.update();
    }
    tvx::Unit* spawn(const char* type, const tvx::Vector3& at)
    {
        tvx::Unit* unit = app->world()->spawn_unit(idstring(type), at, {}, {});
        EXPECT_NE(unit, nullptr) << type;
        return unit;
    }
    bool hidden(const tvx::Vector3& p, float r)
    {
        return call("hidden", {ScriptValue(p), ScriptValue(r)}).to_boolean();
    }
};

TEST_F(OcclusionInGame, WhatLiesBehindAnOccluderOfAUnitIsOccluded)
{
    tvx::Unit* wall = spawn("wall", {0.0f, 0.0f, 0.0f});
    tvx::Unit* behind = spawn("crate", {0.0f, 400.0f, 150.0f});
    tvx::Unit* beside = spawn("crate", {900.0f, 400.0f, 150.0f});
    ASSERT_TRUE(wall && behind && beside);
    EXPECT_EQ(app->world()->occluder_set().pool.used_slots, 1u);
    // One frame draws the World and builds the volumes, the next hands
    // them to the view tests.
    EXPECT_FALSE(app->run_frame());
    EXPECT_FALSE(app->run_frame());
    EXPECT_FALSE(app->world()->occluder_set().volumes.empty());

    EXPECT_TRUE(hidden({0.0f, 300.0f, 200.0f}, 20.0f));
    EXPECT_FALSE(hidden({0.0f, -300.0f, 200.0f}, 20.0f));  // in front of the wall
    EXPECT_FALSE(hidden({900.0f, 300.0f, 200.0f}, 20.0f)); // beside it
    EXPECT_FALSE(hidden({0.0f, 300.0f, 900.0f}, 20.0f));   // above it
    EXPECT_TRUE(call("unit_hidden", {ScriptValue(behind)}).to_boolean());
    EXPECT_FALSE(call("unit_hidden", {ScriptValue(beside)}).to_boolean());
}

// A unit whose test sphere reaches past the occluder's volume is occluded
// when its model's box lies inside the volume, not when the box reaches out.
TEST_F(OcclusionInGame, APartlyCoveredUnitIsJudgedByItsModelsBox)
{
    tvx::Unit* wall = spawn("wall", {0.0f, 0.0f, 0.0f});
    tvx::Unit* crate = spawn("wide_crate", {0.0f, 400.0f, 150.0f});
    tvx::Unit* pole = spawn("pole", {0.0f, 400.0f, 0.0f});
    ASSERT_TRUE(wall && crate && pole);
    EXPECT_FALSE(app->run_frame());
    EXPECT_FALSE(app->run_frame());
    // The wide spheres are not wholly inside the volume behind the wall.
    EXPECT_FALSE(hidden({0.0f, 400.0f, 150.0f}, 300.0f));
    EXPECT_TRUE(call("unit_hidden", {ScriptValue(crate)}).to_boolean());
    EXPECT_FALSE(call("unit_hidden", {ScriptValue(pole)}).to_boolean());
}

// The test sphere is the bounding sphere of the unit's model file: a pole
// whose foot lies behind the wall but whose top rises far above it is not
// occluded, however small its unit type's radius.
TEST_F(OcclusionInGame, TheTestSphereIsTheModelFilesBoundingSphere)
{
    tvx::Unit* wall = spawn("wall", {0.0f, 0.0f, 0.0f});
    tvx::Unit* pole = spawn("thin_pole", {0.0f, 400.0f, 0.0f});
    ASSERT_TRUE(wall && pole);
    EXPECT_FALSE(app->run_frame());
    EXPECT_FALSE(app->run_frame());
    // A small sphere at the pole's foot is hidden; the pole is not.
    EXPECT_TRUE(hidden({0.0f, 400.0f, 0.0f}, 5.0f));
    EXPECT_FALSE(call("unit_hidden", {ScriptValue(pole)}).to_boolean());
}

TEST_F(OcclusionInGame, AnOccluderLeavesTheSetWithItsUnit)
{
    tvx::Unit* wall = spawn("wall", {0.0f, 0.0f, 0.0f});
    ASSERT_NE(wall, nullptr);
    EXPECT_EQ(app->world()->occluder_set().pool.used_slots, 1u);
    // Disabled, the wall's occluder is out of the set; enabled, back in.
    wall->model_instance()->set_enabled(false);
    EXPECT_EQ(app->world()->occluder_set().pool.used_slots, 0u);
    wall->model_instance()->set_enabled(true);
    wall->model_instance()->set_enabled(true);
    EXPECT_EQ(app->world()->occluder_set().pool.used_slots, 1u);
    app->world()->delete_unit(*wall);
    EXPECT_EQ(app->world()->occluder_set().pool.used_slots, 0u);
    EXPECT_FALSE(app->run_frame());
    EXPECT_TRUE(app->world()->occluder_set().volumes.empty());
}

} // namespace
