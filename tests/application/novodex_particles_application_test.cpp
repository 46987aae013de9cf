// Particle effects on the effects kit in the running game: a context that
// turns the kit on lets particles of every shape fly as actors that bounce
// off a level body the game spawned, mirrored around them.
#include "application/application.h"
#include "application/support/test_application.h"
#include "effects/effect_system.h"
#include "effects/particles/novodex_particle_world.h"
#include "effects/particles/particle_effect.h"
#include "physics/novodex_interface.h"
#include "physics/novodex_scenes.h"

#include "script/libraries/timer_manager.h"
#include "script/script_rte.h"
#include "script/script_value.h"
#include "utility/high_resolution_counter.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using tvx::script::idstring;
using tvx::script::ScriptValue;

const char* const particles_script =
    "import Math, World;\n"
    "init() { World.spawn_unit('block', Math.Vector3(0, 0, 0), Math.RotationYPR(0, 0, 0)); }\n"
    "drop(name, x) { return World.play_effect(name, Math.Vector3(x, 0, 60), Math.Vector3(0, 0, 1)); }\n";

// One effect per shape: two particles dropped onto the block.
std::string particle_effects()
{
    std::string text = "<effects>";
    const char* const shapes[][2] = {{"sphere", "shape='sphere' radius='3'"},
                                     {"box", "shape='box' radius='3'"},
                                     {"capsule", "shape='capsule' radius='2'"},
                                     {"edgy_box", "shape='edgy_box' dimensions='6 4 2'"},
                                     {"havok", "shape='havok' unit='chip' body='body'"}};
    for (const auto& shape : shapes)
        text += std::string("<effect name='drop_") + shape[0] +
                "'><particle_effect num_particles='2' time='5'><particle range='0 2'/>"
                "<novodex restitution='0.7' kill_sleeping='false' " +
                shape[1] +
                "/><visualizer type='halo'><assign_particle range='0 2'/></visualizer>"
                "</particle_effect></effect>";
    return text + "</effects>";
}

class NovodexParticlesInGame : public ::testing::TestWithParam<const char*>, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory(std::string("novodex_particles_") + GetParam());
        write_standard_files(particles_script, 640, 480,
                             "<physics novodex=\"software\"/><effects base=\"/data/effects/\"/>");
        // The level body: a fixed slab 400 units wide and 20 high, its top
        // at z = 10, wide enough that particles tumbling off their bounces
        // stay on it.
        write("data/units/u_block.xml",
              "<unit name='block' slot='2'><model file='data\\models\\block.xml'/></unit>");
        write("data/objects/data/models/block.xml",
              "<dynamic_object><tarvex file='data/models/block.tarvex' orientation_object=''/>"
              "<object name='block' bounding_volume='400 400 20'/>"
              "<body name='block' fixed='true'><part name='block' collision_type='box'/></body>"
              "</dynamic_object>");
        write("data/models/block.tarvex", cube_model_file("block"));
        // The unit whose body lends the "havok" particles their shape.
        write("data/units/u_chip.xml",
              "<unit name='chip' slot='6'><model file='data\\models\\chip.xml'/></unit>");
        write("data/objects/data/models/chip.xml",
              "<dynamic_object><tarvex file='data/models/chip.tarvex' orientation_object=''/>"
              "<object name='chip'/>"
              "<body name='body'><part name='chip' collision_type='box'/></body>"
              "</dynamic_object>");
        write("data/models/chip.tarvex", cube_model_file("chip"));
        write("data/effects/e_drop.xml", particle_effects());
        ASSERT_TRUE(init_application(timers));
        ASSERT_TRUE(tvx::NovodexInterface::is_active());
        // As a level file would, the physics world comes before the script
        // whose init spawns the block into it.
        app->world()->create_physics_world();
        start_main_script();
        for (int i = 0; i < 5; ++i)
            step();
    }
    void TearDown() override { app.reset(); }
    bool step()
    {
        clock.advance_seconds(1.0 / 60.0);
        return app->run_frame();
    }

    tvx::ManualCounterSource clock;
    tvx::TimerManager timers;
};

// Each particle falls 50 units onto the block, bounces, and stays on it: at
// the end every one is above its top, and none ever got past its middle (on
// impact a particle's centre may dip into the top by up to a step's travel).
TEST_P(NovodexParticlesInGame, ParticlesOfEachShapeBounceOffTheLevelBody)
{
    const std::string name = std::string("drop_") + GetParam();
    const ScriptValue id = call("drop", {ScriptValue(name.c_str()), ScriptValue(0.0f)});
    ASSERT_GT(id.to_number(), 0.0) << name;
    tvx::EffectSystem* effects = app->world()->system<tvx::EffectSystem>();
    ASSERT_NE(effects, nullptr);
    auto* instance = dynamic_cast<tvx::EffectClasses::ParticleInstance*>(
        effects->manager().instance(static_cast<std::int32_t>(id.to_number())));
    ASSERT_NE(instance, nullptr);
    auto* definition = dynamic_cast<tvx::EffectClasses::ParticleEffect*>(
        effects->manager().definition(effects->manager().effect_id(idstring(name))));
    ASSERT_NE(definition, nullptr);
    auto* updater = dynamic_cast<tvx::EffectClasses::ParticleWorldUpdater*>(definition->updater.get());
    ASSERT_NE(updater, nullptr) << "the kit runs the effect's particles";
    auto* world = dynamic_cast<tvx::NovodexParticleWorld*>(updater->world.get());
    ASSERT_NE(world, nullptr);
    ASSERT_NE(world->scene(), nullptr);
    EXPECT_EQ(world->scene()->records().size(), 1u) << "the block is mirrored around the spawn point";
    bool bounced = false;
    float lowest = 1e9f;
    for (int i = 0; i < 90; ++i) {
        ASSERT_FALSE(step());
        for (std::int32_t k = 0; k < instance->particles.count; ++k) {
            const tvx::Particle& p = instance->particles.particles[k];
            if (world->live_count() > 0 && p.velocity.z > 20.0f)
                bounced = true;
            lowest = std::min(lowest, p.world_position.z);
        }
    }
    EXPECT_EQ(world->live_count(), 2u);
    EXPECT_TRUE(bounced);
    EXPECT_GT(lowest, 0.0f) << "never through the block";
    ASSERT_EQ(instance->particles.count, 2);
    for (std::int32_t k = 0; k < instance->particles.count; ++k)
        EXPECT_GT(instance->particles.particles[k].world_position.z, 10.0f)
            << "particle " << k << " on the block";
}

INSTANTIATE_TEST_SUITE_P(Shapes, NovodexParticlesInGame,
                         ::testing::Values("sphere", "box", "capsule", "edgy_box", "havok"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

} // namespace
