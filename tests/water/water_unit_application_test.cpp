// The water of units in the started game: each unit whose scene model has
// a water surface gets one of its own over its own mesh; scripts reach it
// through the unit, and a physics effect played from the unit floats bodies
// on that unit's water, found through the water shape and the water action.
#include "application/application.h"
#include "application/support/test_application.h"
#include "physics/physic.h"
#include "render/model_builder.h"
#include "scene/object_database.h"
#include "scene_models/scene_model_instance.h"
#include "utility/archive.h"
#include "utility/data_store.h"
#include "water/water_surface_system.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const unit_water_script =
    "import World;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "state_of(u) { return u.water_surface('pond').state; }\n"
    "calm_down(u) { u.water_surface('pond').state := 'still'; }\n"
    "missing(u) { return u.water_surface('lake'); }\n"
    "soak(u) { return World.play_physic_effect('soak', u); }\n";

std::string unit_water_model_file(const tvx::ModelDescription& description)
{
    tvx::BuiltModel model = tvx::build_model(description);
    tvx::Archive out("database", new tvx::MemoryDataStore(), 0, 0, true);
    tvx::ObjectDatabaseWriter::save_content(out, model.object_list());
    auto* store = static_cast<tvx::MemoryDataStore*>(out.store());
    return std::string(reinterpret_cast<const char*>(store->data()), out.size());
}

// "pool": a 100 x 100 square at the model's height 0, texture coordinates
// 0..1 across.
std::string unit_water_pool()
{
    tvx::ModelDescription d;
    d.name = "pool";
    d.positions = {{0, 0, 0}, {100, 0, 0}, {100, 100, 0}, {0, 100, 0}};
    d.texcoords = {0, 0, 1, 0, 1, 1, 0, 1};
    d.indices = {0, 1, 2, 0, 2, 3};
    d.parts = {{0, 2, 0, 4, 0}};
    d.materials = {"water"};
    return unit_water_model_file(d);
}

// A box of half extent 10.
std::string unit_water_crate()
{
    tvx::ModelDescription d;
    d.name = "crate";
    for (int i = 0; i < 8; ++i)
        d.positions.push_back({i & 1 ? 10.0f : -10.0f, i & 2 ? 10.0f : -10.0f, i & 4 ? 10.0f : -10.0f});
    d.indices = {0, 2, 1, 1, 2, 3, 4, 5, 6, 5, 7, 6, 0, 1, 4, 1, 5, 4,
                 2, 6, 3, 3, 6, 7, 0, 4, 2, 2, 4, 6, 1, 3, 5, 3, 7, 5};
    d.parts = {{0, 12, 0, 8, 0}};
    d.materials = {"wood"};
    return unit_water_model_file(d);
}

// One 32-bit pixel as a Targa file.
std::string unit_water_targa(std::uint32_t argb)
{
    std::string bytes = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 32, 0x28};
    for (int b = 0; b < 4; ++b)
        bytes += char(argb >> (8 * b));
    return bytes;
}

class UnitWater : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("unit_water");
        // The effect's own plane lies far below: bodies float only on a
        // surface the effect finds.
        write("data/effects/p_soak.xml", "<effects><water name='float' surface='pond' level='-100000'/>"
                                         "<water_shape name='pool' surface='pond'/>"
                                         "<effect name='soak'><world action='float' shape='pool'/></effect>"
                                         "</effects>");
        write_standard_files(unit_water_script, 640, 480, "<effects base=\"/data/effects/\"/>");
        write("data/units/u_pool.xml", "<unit name='pool'><model file='data\\models\\pool.xml'/></unit>");
        write("data/units/u_crate.xml", "<unit name='crate'><model file='data\\models\\crate.xml'/></unit>");
        const std::string maps = "<angle_map texture='data/textures/angles' uv_channel='0'/>"
                                 "<flow_map texture='data/textures/flow' uv_channel='0'/>";
        write("data/objects/data/models/pool.xml",
              "<dynamic_object><tarvex file='data/models/pool.tarvex' orientation_object=''/>"
              "<object name='pool'/>"
              "<water_surface name='pond' default_state='calm' water_depth='50'>"
              "<state name='calm' time='1'>" +
                  maps + "</state><state name='still' time='1'><physics mode='disabled'/>" + maps +
                  "</state><model name='pool' material='water'/></water_surface></dynamic_object>");
        write("data/objects/data/models/crate.xml",
              "<dynamic_object><tarvex file='data/models/crate.tarvex' orientation_object=''/>"
              "<object name='crate'/>"
              "<body name='crate' mass='10'><part name='crate' collision_type='box'/></body>"
              "</dynamic_object>");
        write("data/models/pool.tarvex", unit_water_pool());
        write("data/models/crate.tarvex", unit_water_crate());
        write("data/textures/angles.tga", unit_water_targa(0xff406080u));
        write("data/textures/flow.tga", unit_water_targa(0xffffffffu));
        ASSERT_TRUE(init_application());
        start_main_script();
        app->world()->create_physics_world();
    }
    void frames(int count)
    {
        for (int i = 0; i < count; ++i)
            app->world()->update(1.0f / 60.0f);
    }
    static ScriptValue value_of(tvx::Unit* unit)
    {
        return ScriptValue(static_cast<tvx::script::LibraryHelper*>(unit));
    }
};

TEST_F(UnitWater, EachUnitFloatsBodiesOnItsOwnWater)
{
    tvx::World& world = *app->world();
    tvx::Unit* near = world.spawn_unit(idstring("pool"), {0, 0, 300}, {}, {});
    tvx::Unit* far = world.spawn_unit(idstring("pool"), {1000, 0, 0}, {}, {});
    tvx::Unit* crate = world.spawn_unit(idstring("crate"), {50, 50, 302}, {}, {});
    ASSERT_NE(near, nullptr);
    ASSERT_NE(far, nullptr);
    ASSERT_NE(crate, nullptr);
    tvx::WaterSurface* near_water = tvx::water_surface_of(*near, idstring("pond"));
    tvx::WaterSurface* far_water = tvx::water_surface_of(*far, idstring("pond"));
    ASSERT_NE(near_water, nullptr);
    ASSERT_NE(far_water, nullptr);
    EXPECT_NE(near_water, far_water);
    EXPECT_EQ(tvx::water_surface_of(*near, idstring("lake")), nullptr);
    // Each over its own mesh, at the height its unit stands.
    ASSERT_EQ(near_water->surface_models.size(), 1u);
    EXPECT_EQ(&near_water->surface_models[0]->model, near->model_instance()->find_object(idstring("pool")));
    EXPECT_EQ(near_water->lowest_level, 300.0f);
    EXPECT_EQ(far_water->lowest_level, 0.0f);

    // The units update their water with the world.
    frames(2);
    EXPECT_EQ(near_water->bounds_min, (tvx::Vector3{0, 0, 250}));
    tvx::Body* box = crate->model_instance()->body(idstring("crate"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->in_water(), 0.0f);

    // Played from the far unit the effect looks at the far unit's water,
    // which the crate is not over; played from the near one it floats (the
    // effect acts from the physics step after the one it is played in).
    call("soak", {value_of(far)});
    frames(3);
    EXPECT_EQ(box->in_water(), 0.0f);
    call("soak", {value_of(near)});
    frames(3);
    EXPECT_GT(box->in_water(), 0.0f);
    EXPECT_LT(box->in_water(), 1.0f);

    // Scripts reach the unit's surface; a state set on one unit's water
    // leaves the other's.
    EXPECT_EQ(call("state_of", {value_of(near)}).to_idstring(), idstring("calm"));
    EXPECT_TRUE(call("missing", {value_of(near)}).is_void());
    call("calm_down", {value_of(far)});
    EXPECT_EQ(far_water->state(), idstring("still"));
    EXPECT_EQ(near_water->state(), idstring("calm"));

    // A unit that goes takes its water with it; the other's stays.
    world.delete_unit(*near);
    frames(2);
    float height = 0.0f;
    EXPECT_TRUE(far_water->height_at({1050, 50, 0}, height));
    EXPECT_EQ(height, 0.0f);
    world.delete_unit(*far);
    world.delete_unit(*crate);
    frames(1);
}

} // namespace
