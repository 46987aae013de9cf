// A unit whose scene model declares decal surfaces: each unit gets its own
// surface over its clones, scripts reach it through the unit, and the
// World's decal picking asks the unit named to it.
#include "application/application.h"
#include "application/support/test_application.h"
#include "render_setup/decal_surface.h"
#include "scene/object3d.h"
#include "world/units/unit.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

class UnitDecalSurface : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("unit_decal_surface");
        write_standard_files(
            "import Math, World;\n"
            "init() { }\n"
            "surface_of(u) { return u.decal_surface(); }\n"
            "switch_off(u) { u.decal_surface().set_mesh_enabled('box', false); }\n"
            "pick(u) { return World.pick_decal_effect('shot', u, Math.Vector3(0.5, 0.5, 1),"
            " Math.Vector3(0.5, 0.5, -1)); }\n"
            "pick_without_unit() { return World.pick_decal_effect('shot', Math.Vector3(0.5, 0.5, 1),"
            " Math.Vector3(0.5, 0.5, -1)); }\n",
            640, 480, "<decals file=\"/data/settings/decals.xml\"/>", "<scenes><world/></scenes>");
        write("data/settings/decals.xml",
              "<decals><decal_type name=\"dent\" limit=\"4\" size=\"1 1 1\"/>"
              "<material name=\"metal\"><effect name=\"shot\" decal_type=\"dent\" redirect=\"sparks\"/>"
              "</material></decals>");
        write("data/units/u_plate.xml", "<unit name='plate'><model file='data\\models\\plate.xml'/></unit>");
        write("data/units/u_bare.xml", "<unit name='bare'><model file='data\\models\\bare.xml'/></unit>");
        write("data/objects/data/models/plate.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<decal_surfaces><ds_mesh object='box' material='metal'/></decal_surfaces>"
              "<object name='box'/></dynamic_object>");
        write("data/objects/data/models/bare.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<object name='box'/></dynamic_object>");
        write("data/models/box.tarvex", one_quad_model_file("box"));
        ASSERT_TRUE(init_application());
        start_main_script();
        world = app->world();
        ASSERT_NE(world, nullptr);
    }

    tvx::Unit* spawn(const char* type)
    {
        tvx::Unit* unit = world->spawn_unit(idstring(type), {}, {}, {});
        EXPECT_NE(unit, nullptr);
        return unit;
    }

    static tvx::DecalSurface* surface_of(tvx::Unit* unit)
    {
        const auto surfaces = unit->model_instance()->decal_surfaces();
        return surfaces.empty() ? nullptr : dynamic_cast<tvx::DecalSurface*>(surfaces.front());
    }

    tvx::World* world = nullptr;
};

TEST_F(UnitDecalSurface, EachUnitHasASurfaceOverItsOwnClones)
{
    tvx::Unit* first = spawn("plate");
    tvx::Unit* second = spawn("plate");
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    tvx::DecalSurface* a = surface_of(first);
    tvx::DecalSurface* b = surface_of(second);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(a, b);
    ASSERT_EQ(a->states().size(), 1u);
    ASSERT_EQ(b->states().size(), 1u);
    EXPECT_EQ(a->states()[0].object, first->model_instance()->find_object(idstring("box")));
    EXPECT_EQ(b->states()[0].object, second->model_instance()->find_object(idstring("box")));
    EXPECT_NE(a->states()[0].object, b->states()[0].object);
}

TEST_F(UnitDecalSurface, ScriptsReachTheSurfaceThroughTheUnit)
{
    tvx::Unit* plate = spawn("plate");
    tvx::Unit* bare = spawn("bare");
    ASSERT_NE(plate, nullptr);
    ASSERT_NE(bare, nullptr);
    const ScriptValue surface = call("surface_of", {ScriptValue(plate)});
    ASSERT_FALSE(surface.is_void());
    EXPECT_EQ(surface.type_name(), "<DecalSurface>");
    EXPECT_TRUE(call("surface_of", {ScriptValue(bare)}).is_void());

    call("switch_off", {ScriptValue(plate)});
    ASSERT_NE(surface_of(plate), nullptr);
    EXPECT_FALSE(surface_of(plate)->states()[0].enabled);
}

TEST_F(UnitDecalSurface, PickingAsksTheUnitNamed)
{
    tvx::Unit* plate = spawn("plate");
    tvx::Unit* bare = spawn("bare");
    ASSERT_NE(plate, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(call("pick", {ScriptValue(plate)}).to_string(), "sparks");
    EXPECT_EQ(call("pick", {ScriptValue(bare)}).to_string(), "");
    // No unit named and no body along the segment: nothing is picked.
    EXPECT_EQ(call("pick_without_unit").to_string(), "");
}

} // namespace
