// A unit whose scene model declares decal surfaces: each unit gets its own
// surface over its clones, scripts reach it through the unit, the World's
// decal picking asks the unit named to it or the unit the segment hits, and
// a shot at the unit leaves a mark on it.
#include "application/application.h"
#include "application/support/test_application.h"
#include "render_setup/decal_surface.h"
#include "scene/object3d.h"
#include "world/units/unit.h"
#include "world/systems/decals/decal_system.h"
#include "world/units/unit_model.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <filesystem>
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
            "pick(u) { return World.pick_decal_effect('shot', u, Math.Vector3(0.5, 0.5, 30),"
            " Math.Vector3(0.5, 0.5, -30)); }\n"
            "pick_without_unit() { return World.pick_decal_effect('shot', Math.Vector3(0.5, 0.5, 30),"
            " Math.Vector3(0.5, 0.5, -30)); }\n"
            "pick_at(x) { return World.pick_decal_effect('shot', Math.Vector3(x, 0.5, 30),"
            " Math.Vector3(x, 0.5, -30)); }\n"
            "pick_up_at(x) { return World.pick_decal_effect('shot', Math.Vector3(x, 0.5, -30),"
            " Math.Vector3(x, 0.5, 30)); }\n"
            "shoot_down(name, x) {\n"
            "  object none;\n"
            "  object hit := World.raycast(Math.Vector3(x, 0.5, 1000), Math.Vector3(x, 0.5, -1000), none);\n"
            "  if (not hit) { return 'no hit'; }\n"
            "  return World.project_decal(name, hit.position, Math.Vector3(0, 0, -1), Math.Vector3(0, 1, 0),"
            " hit.normal);\n"
            "}\n"
            "pick_down_at(x) { return World.pick_decal_effect('shot', Math.Vector3(x, 0.5, 1000),"
            " Math.Vector3(x, 0.5, -1000)); }\n"
            "shoot(name, x) { return World.project_decal(name, Math.Vector3(x, 0.5, 10), Math.Vector3(0, 0, -1),"
            " Math.Vector3(0, 1, 0), Math.Vector3(0, 0, 1)); }\n"
            "level() { World.load('data/worlds/slab.xml'); }\n",
            640, 480, "<decals file=\"/data/settings/decals.xml\"/>", "<scenes><world/></scenes>");
        write("data/settings/decals.xml",
              "<decals><decal_type name=\"dent\" limit=\"4\" size=\"1 1 1\" unit=\"chip\"/>"
              "<material name=\"metal\"><effect name=\"shot\" decal_type=\"dent\" redirect=\"sparks\""
              " only_on=\"floor\"/><effect name=\"shot\" redirect=\"splinters\" only_on=\"ceiling\"/>"
              "</material><material name=\"landscape\"><effect name=\"shot\" decal_type=\"dent\""
              " redirect=\"dirt\"/></material></decals>");
        write("data/units/u_plate.xml", "<unit name='plate'><model file='data\\models\\plate.xml'/></unit>");
        write("data/units/u_bare.xml", "<unit name='bare'><model file='data\\models\\bare.xml'/></unit>");
        // The same cube declared without a decal material: its meshes follow
        // the decal materials of its parts' materials.
        write("data/units/u_speckled.xml",
              "<unit name='speckled'><model file='data\\models\\speckled.xml'/></unit>");
        write("data/objects/data/models/speckled.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<decal_surfaces><ds_mesh object='box'/></decal_surfaces><object name='box'/></dynamic_object>");
        // The plate is a cube 20 units a side about its origin with a fixed
        // body, so that rays and body queries find it.
        write("data/objects/data/models/plate.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<decal_surfaces><ds_mesh object='box' material='metal'/></decal_surfaces>"
              "<object name='box'/>"
              "<body name='box' fixed='true'><part name='box' collision_type='box'/></body></dynamic_object>");
        write("data/objects/data/models/bare.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<object name='box'/></dynamic_object>");
        write("data/models/box.tarvex", cube_model_file("box"));
        // A block with a body but no decal surface, and the chip a dent
        // leaves behind.
        write_cube_unit("block", "<body name='block' fixed='true'><part name='block' collision_type='box'/></body>");
        write_cube_unit("chip", "");
        // A mound: a unit whose scene model holds a landscape 800 units
        // square about the unit, flat 100 units up (a 9 x 9 height map of
        // height byte 100).
        std::string targa = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9, 0, 9, 0, 32, 0x28};
        for (int k = 0; k < 81; ++k)
            targa += std::string{char(100), char(100), 0, char(0xff)};
        write("data/textures/mound.tga", targa);
        write("data/units/u_mound.xml", "<unit name='mound'><model file='data\\models\\mound.xml'/></unit>");
        write("data/objects/data/models/mound.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/><object name='box'/>"
              "<landscape name='ground' heightmap='data/textures/mound' size='800' max_height='255'"
              " patch_resolution='4'/></dynamic_object>");
        // A level whose own decal surface is the top of its cube, of the
        // decal material "metal", standing on a landscape of its own, flat
        // 20 units below the cube's middle (worlds are found among the files
        // there at start-up).
        write("data/worlds/slab.xml",
              "<world><load_scene file='data/models/box.tarvex'>"
              "<decal_surfaces><ds_mesh object='box' material='metal'/></decal_surfaces>"
              "<landscape name='ground' heightmap='data/textures/mound' size='800' min_height='-120'"
              " max_height='135' patch_resolution='4'/></load_scene></world>");
        ASSERT_NO_FATAL_FAILURE(start_physics_world(world));
    }

    tvx::Unit* spawn(const char* type, const tvx::Vector3& position = {})
    {
        tvx::Unit* unit = world->spawn_unit(idstring(type), position, tvx::GQuat{}, {});
        EXPECT_NE(unit, nullptr);
        return unit;
    }
    // One frame of the World: units bind their bodies as they update.
    void frame() { world->update(1.0f / 60.0f); }
    int units_of_type(const char* type) const
    {
        int count = 0;
        for (const tvx::Unit* unit : world->unit_manager().all_units())
            count += unit->name == idstring(type) ? 1 : 0;
        return count;
    }
    int decals() const { return world->system<tvx::DecalSystem>()->decal_count(); }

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

// A decal mesh keeps the collision tree of its shape in a ".mopp" file
// beside the model file, named after the model and the parts it covers: the
// whole model when the mesh gives a decal material, else the parts of each
// decal material by their materials' names.
TEST_F(UnitDecalSurface, DecalMeshesKeepTheirTreesBesideTheModelFile)
{
    ASSERT_NE(spawn("plate"), nullptr);
    tvx::Unit* speckled = spawn("speckled");
    ASSERT_NE(speckled, nullptr);
    ASSERT_NE(surface_of(speckled), nullptr);
    EXPECT_EQ(surface_of(speckled)->states().size(), 1u);
    EXPECT_TRUE(std::filesystem::exists(root / "data/models/box.box.mopp"));
    EXPECT_TRUE(std::filesystem::exists(root / "data/models/box.box.paint.mopp"));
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
    frame();
    EXPECT_EQ(call("pick", {ScriptValue(plate)}).to_string(), "sparks");
    EXPECT_EQ(call("pick", {ScriptValue(bare)}).to_string(), "");
    // No unit named: the segment hits the plate's body, and the plate's
    // surface answers.
    EXPECT_EQ(call("pick_without_unit").to_string(), "sparks");
}

// Hits that name no unit reach the units of the level: the ray of a pick
// and the body query round a shot find them, a shot marks the unit hit and
// spawns the decal type's unit there.
TEST_F(UnitDecalSurface, HitsReachTheUnitsOfTheLevel)
{
    ASSERT_NE(spawn("plate", {0, 0, 0}), nullptr);
    ASSERT_NE(spawn("block", {100, 0, 0}), nullptr);
    frame();
    struct Case
    {
        const char* what;
        const char* function;
        const char* name; // shots only
        float x;
        const char* answer;
        int marks;
        int chips;
    };
    const Case cases[] = {
        {"a pick down through the plate", "pick_at", nullptr, 0.5f, "sparks", 0, 0},
        // The normal opposes the segment: pointing up, the ceiling entry.
        {"a pick up through the plate", "pick_up_at", nullptr, 0.5f, "splinters", 0, 0},
        {"a pick through a unit without a surface", "pick_at", nullptr, 100.5f, "", 0, 0},
        {"a pick through nothing", "pick_at", nullptr, 300.0f, "", 0, 0},
        {"a shot at the plate", "shoot", "shot", 0.5f, "sparks", 1, 1},
        {"a shot at a unit without a surface", "shoot", "shot", 100.5f, "", 0, 0},
        {"a shot at nothing", "shoot", "shot", 300.0f, "", 0, 0},
        // The plate's material lists no entries for the type's own name.
        {"a decal type the material does not list", "shoot", "dent", 0.5f, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int marks_before = decals();
        const int chips_before = units_of_type("chip");
        const ScriptValue x(c.x);
        const ScriptValue answer =
            c.name != nullptr ? call(c.function, {ScriptValue(c.name), x}) : call(c.function, {x});
        EXPECT_EQ(answer.to_string(), c.answer);
        EXPECT_EQ(decals() - marks_before, c.marks);
        EXPECT_EQ(units_of_type("chip") - chips_before, c.chips);
    }
}

// The landscape of a unit is one of its decal surfaces: a pick down through
// it names the unit by its landscape body, and a shot finds the unit round
// the hit and leaves a mark on the terrain, under the material
// "landscape".
TEST_F(UnitDecalSurface, AUnitsLandscapeTakesHits)
{
    tvx::Unit* mound = spawn("mound", {5000, 0, 0});
    ASSERT_NE(mound, nullptr);
    ASSERT_EQ(mound->model_instance()->decal_surfaces().size(), 1u);
    frame();
    struct Case
    {
        const char* what;
        const char* function;
        float x;
        const char* answer;
        int marks;
    };
    const Case cases[] = {
        {"a pick down through the terrain", "pick_down_at", 5200.0f, "dirt", 0},
        {"a pick beside the terrain", "pick_down_at", 6000.0f, "", 0},
        {"a shot at the terrain", "shoot_down", 5200.0f, "dirt", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int marks_before = decals();
        const ScriptValue answer = c.function == std::string("shoot_down")
                                       ? call(c.function, {ScriptValue("shot"), ScriptValue(c.x)})
                                       : call(c.function, {ScriptValue(c.x)});
        EXPECT_EQ(answer.to_string(), c.answer);
        EXPECT_EQ(decals() - marks_before, c.marks);
    }
}

// A hit on a level decorates the level's own surface and then the units
// round the hit, each once: the level's landscape belongs to no unit and is
// no decal surface, so one shot leaves one mark and spawns one chip.
TEST_F(UnitDecalSurface, AShotAtTheLevelDecoratesItsSurfaceOnce)
{
    call("level");
    ASSERT_NE(world->get_object(idstring("ground")), nullptr);
    frame();
    const int marks_before = decals();
    EXPECT_EQ(call("shoot", {ScriptValue("shot"), ScriptValue(0.5f)}).to_string(), "sparks");
    EXPECT_EQ(decals() - marks_before, 1);
    EXPECT_EQ(units_of_type("chip"), 1);
}

} // namespace
