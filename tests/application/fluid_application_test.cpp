// A fluid effect in the running game: a context that turns the effects
// physics' hardware paths on lets the main script load a level and pour a
// fluid over a unit, and the fluid pools on the unit's body instead of
// falling through it.
#include "application/application.h"
#include "application/support/test_application.h"
#include "effects/effect_system.h"
#include "effects/fluid_effect.h"
#include "effects/particles/novodex_fluid_world.h"
#include "physics/novodex_interface.h"
#include "platform/particle_physics/effects_sdk.h"
#include "utility/high_resolution_counter.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace {

using tvx::script::idstring;

const char* const fluid_script = "import Math, World;\n"
                                 "init() { }\n"
                                 "update(t, s) { }\n"
                                 "render() { }\n"
                                 "level() { World.load('data/worlds/room.xml'); }\n"
                                 "slab() { return World.spawn_unit('slab', Math.Vector3(0, 0, 0), "
                                 "Math.RotationYPR(0, 0, 0)); }\n"
                                 "pour() { return World.play_effect('pool', Math.Vector3(0, 0, 10), "
                                 "Math.Vector3(0, 0, 1)); }\n";

class FluidInGame : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("fluid_in_game");
        // A slab: one fixed box body on a cube 20 units a side, its top at
        // z = 10 when it stands at the origin.
        write("data/units/u_slab.xml",
              "<unit name='slab' slot='4'><model file='data\\models\\slab.xml'/></unit>");
        write("data/objects/data/models/slab.xml",
              "<dynamic_object><tarvex file='data/models/slab.tarvex' orientation_object=''/>"
              "<object name='slab'/>"
              "<body name='top' fixed='true'><part name='slab' collision_type='box'/></body>"
              "</dynamic_object>");
        write("data/models/slab.tarvex", cube_model_file("slab"));
        // The level: a scene of one cube, so that the World has its physics.
        write("data/worlds/room.xml", "<world><load_scene file='data/models/slab.tarvex'/></world>");
        // Twenty drops 50 units over the slab, bouncing little; the slab is
        // small, so the sample takes bodies of any size.
        write(
            "data/effects/e_pool.xml",
            "<effects><effect name='pool'><fluid time='100'>"
            "<fluid_properties max_particles='20' particle_life_time='0' static_collision_restitution='0.1'/>"
            "<sample min_area='100'/>"
            "<particles num='20' position='0 0 50' random_position='4 4 2'/>"
            "<visualizer><data image='drop' size='4 4'/></visualizer></fluid></effect></effects>");
        write_standard_files(fluid_script, 640, 480,
                             "<physics novodex_hardware=\"true\"/><effects base=\"/data/effects/\"/>");
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_NE(app->world(), nullptr);
        step();
    }
    void TearDown() override
    {
        app.reset();
        plat::effects::Sdk::set_hardware_claimed(false);
    }
    void step()
    {
        clock.advance_seconds(1.0 / 60.0);
        EXPECT_FALSE(app->run_frame());
    }

    tvx::ManualCounterSource clock;
};

TEST_F(FluidInGame, AFluidPouredOverAUnitPoolsOnItsBody)
{
    ASSERT_TRUE(tvx::NovodexInterface::use_hardware());
    call("level");
    ASSERT_NE(call("slab").to_number(), 0.0f);
    ASSERT_GT(call("pour").to_number(), 0.0f);
    auto* effects = app->world()->system<tvx::EffectSystem>();
    ASSERT_NE(effects, nullptr);
    auto* pool = dynamic_cast<tvx::EffectClasses::FluidEffect*>(
        effects->manager().definition(effects->manager().effect_id(idstring("pool"))));
    ASSERT_NE(pool, nullptr);
    auto* fluid = dynamic_cast<tvx::NovodexFluidWorld*>(pool->world.get());
    ASSERT_NE(fluid, nullptr);
    // Two seconds: a fall of 40 units takes under half of one.
    for (int i = 0; i < 120; ++i)
        step();
    ASSERT_EQ(fluid->particle_count(), 20u);
    for (std::size_t i = 0; i < fluid->particle_count(); ++i) {
        const tvx::FluidParticle& p = fluid->particles()[i];
        EXPECT_GE(p.position.z * 100.0f, 9.0f) << i << ": on the slab, not through it";
        EXPECT_LT(p.position.z * 100.0f, 20.0f) << i;
        EXPECT_LT(std::abs(p.position.x * 100.0f), 10.0f) << i;
    }
}

} // namespace
