// Particle effects played by the main script of a started application: the
// World reads the particle definitions of the context's effects folder, the
// script plays them and works the global deflectors through `Deflection`,
// the pooled effect lights stand in the World's light list, and the units
// of simple-unit effects stay out of what the World's unit queries find.
#include "application/application.h"
#include "application/support/test_application.h"
#include "effects/effect_system.h"
#include "effects/particles/deflection.h"
#include "effects/particles/effect_light_pool.h"
#include "effects/particles/particle_effect.h"
#include "effects/particles/particle_unit_pool.h"
#include "effects/particles/unit_visualizers.h"
#include "world/units/unit.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace {

using tvx::script::ScriptValue;

// The tests call these script functions by name and then look behind the returned numbers at the
// C++ objects: effect instances, the global deflector set, the light pool and the unit pool. SetUp
// writes two effects, the crate unit and its model before the application starts, so the
// definitions are on disk when they are read. The deflector set and light pool are reached through
// static accessors, the unit pool through the effect manager. Several tests also restart the
// script or clear the World to see what survives.
const char* const particle_script =
    "import Application, World, Math, Deflection;\n"
    "init() { }\n"
    "update(t, s) { }\n"
    "render() { }\n"
    "play_sparks() { return World.play_effect('sparks', Math.Vector3(10, 20, 30), Math.Vector3(0, 0, 1)); }\n"
    "add_sphere() { return Deflection.add('sphere', Math.Vector3(0, 0, 0), 'max_g', 3, 'sustain', 1, "
    "'decay', 2); }\n"
    "remove(id) { Deflection.remove(id); }\n"
    "play_crates() { return World.play_effect('crates', Math.Vector3(0, 0, 0), Math.Vector3(0, 0, 1)); }\n"
    "stop(id) { World.stop_effect(id); }\n"
    "units_found() { return World.unit_manager().slot_size() + World.unit_manager().get_all_units().size()"
    " + World.find_units_quick('all').size(); }\n";

class ParticleEffectsScript : public ::testing::Test, protected TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("particle_effects_script");
        write("data/effects/e_sparks.xml", R"(<effects>
            <effect name="sparks"><particle_effect num_particles="4" time="2" velocity="0 0 50">
              <deflection sample="false"/>
              <visualizer type="halo"><assign_particle range="0 4"/><data image="spark" size="6"/></visualizer>
              <visualizer type="light"><assign_particle index="0"/><data color="255 128 0"/></visualizer>
            </particle_effect></effect>
            </effects>)");
        // Three particles, all assigned to the simple_unit visualizer, give three crate units; the
        // pool counts further down rest on this number.
        write("data/effects/e_crates.xml", R"(<effects>
            <effect name="crates"><particle_effect num_particles="3" time="2" velocity="0 0 50">
              <visualizer type="simple_unit"><assign_particle range="0 3"/><data unit="crate" model="box"/></visualizer>
            </particle_effect></effect>
            </effects>)");
        write("data/units/u_crate.xml",
              "<units><unit name='crate' slot='2'><model file='data\\models\\box.xml'/>"
              "</unit></units>");
        // The unit names its model as data\models\box.xml, while the object description is written
        // under data/objects/ with that same path appended.
        write("data/objects/data/models/box.xml",
              "<dynamic_object><tarvex file='data/models/box.tarvex' orientation_object=''/>"
              "<object name='box'/></dynamic_object>");
        write("data/models/box.tarvex", one_quad_model_file("box"));
        // The effects base must name the folder the two e_ files were written to.
        write_standard_files(particle_script, 640, 480, "<effects base=\"/data/effects/\"/>");
        ASSERT_TRUE(init_application());
        start_main_script();
        ASSERT_NE(app->world(), nullptr);
        effects = app->world()->system<tvx::EffectSystem>();
        ASSERT_NE(effects, nullptr);
    }
    // Borrowed from the World, so it is valid only while the application's World lives.
    tvx::EffectSystem* effects = nullptr;
};

} // namespace

TEST_F(ParticleEffectsScript, ScriptPlaysAParticleEffectAtItsSpawn)
{
    // Checked before playing, so that a definition that was not read fails here and not as a
    // failed play.
    ASSERT_GE(effects->manager().effect_id(tvx::script::idstring("sparks")), 0);
    const ScriptValue id = call("play_sparks");
    ASSERT_GT(id.to_number(), 0.0f);
    // The script's number is the instance id. The cast gives null if the effect is not a particle
    // effect, which the next assertion catches.
    auto* instance = dynamic_cast<tvx::EffectClasses::ParticleInstance*>(
        effects->manager().instance(static_cast<std::int32_t>(id.to_number())));
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->particles.count, 4);
    // The deflection updater took the particles into world axes at the spawn.
    for (int i = 0; i < 4; ++i) {
        // No frame is run between the play and this check, so the values are still those of the
        // spawn and can be compared exactly.
        EXPECT_EQ(instance->particles.particles[i].world_position, (tvx::Vector3{10, 20, 30}));
        EXPECT_EQ(instance->particles.particles[i].velocity, (tvx::Vector3{0, 0, 50}));
    }
    // One instance for the halo and one for the light.
    EXPECT_EQ(instance->visualizers.size(), 2u);
}

TEST_F(ParticleEffectsScript, ScriptAddsAndRemovesGlobalDeflectors)
{
    const ScriptValue first = call("add_sphere");
    // Deflector ids start at 0, so 0 is a valid id here, whereas a played effect must return more
    // than 0.
    EXPECT_EQ(first.to_number(), 0.0f);
    tvx::DeflectorSet& set = tvx::DeflectionManager::global();
    ASSERT_TRUE(set.valid(0));
    EXPECT_EQ(set.at(0).kind, tvx::DeflectorKind::sphere);
    EXPECT_FLOAT_EQ(set.at(0).max_g, 3.0f);
    // The sustain and decay arguments give the deflector one fade entry, which must go when the
    // deflector is removed.
    EXPECT_EQ(set.fades.size(), 1u);
    call("remove", {first});
    EXPECT_FALSE(set.valid(0));
    EXPECT_TRUE(set.fades.empty());
    // A main-script start empties the global deflectors.
    call("add_sphere");
    // The deflector just added is deliberately left in place, so a count of 0 can only come from
    // the restart.
    start_main_script();
    EXPECT_EQ(set.count(), 0);
}

TEST_F(ParticleEffectsScript, PooledLightsStandInTheWorldsLightList)
{
    tvx::EffectLightPool& pool = tvx::EffectLightPool::instance();
    // Held by reference, so the search after clear() reads the list as it is then, not a copy from
    // before.
    const auto& lights = app->world()->lights.lights;
    // Compared by address: the list must hold the pool's own light objects.
    for (std::size_t i = 0; i < pool.size(); ++i)
        EXPECT_NE(std::find(lights.begin(), lights.end(), &pool.light(i)), lights.end()) << i;
    // The World's clear empties its lists; the pool's lights come back.
    app->world()->clear();
    for (std::size_t i = 0; i < pool.size(); ++i)
        EXPECT_NE(std::find(lights.begin(), lights.end(), &pool.light(i)), lights.end()) << i;
}

TEST_F(ParticleEffectsScript, SimpleUnitsOfAnEffectAreNotTheWorldsUnitsAndGoWithTheWorld)
{
    // A unit of the World's own is counted, listed and found.
    tvx::Unit* own = app->world()->spawn_unit(tvx::script::idstring("crate"), {}, {}, {});
    ASSERT_NE(own, nullptr);
    // One unit is seen by three queries, and the script adds them up: slot_size 1 + get_all_units
    // 1 + find_units_quick 1 = 3.
    EXPECT_EQ(call("units_found").to_number(), 3.0f);
    // Deleted so that the later sums start from 0 and any crate that shows up belongs to the
    // effect.
    app->world()->delete_unit(*own);

    const ScriptValue id = call("play_crates");
    ASSERT_GT(id.to_number(), 0.0f);
    auto* instance = dynamic_cast<tvx::EffectClasses::ParticleInstance*>(
        effects->manager().instance(static_cast<std::int32_t>(id.to_number())));
    ASSERT_NE(instance, nullptr);
    ASSERT_EQ(instance->visualizers.size(), 1u);
    auto* simple = dynamic_cast<tvx::EffectClasses::SimpleUnitVisualizer::Instance*>(
        instance->visualizers.front().get());
    ASSERT_NE(simple, nullptr);
    // A copy, because the handles are still examined after the effect has been stopped and the
    // World cleared.
    const std::vector<ScriptValue> held = simple->units;
    ASSERT_EQ(held.size(), 3u);
    for (const ScriptValue& value : held)
        ASSERT_NE(tvx::particle_unit_of(value), nullptr);
    app->world()->update(0.1f);
    // The sum is of three sizes, none negative, so 0 means that each query found nothing.
    EXPECT_EQ(call("units_found").to_number(), 0.0f) << "counted, listed or found by no query";

    // Idle in the pool, then taken again by the next play.
    tvx::ParticleUnitPool& pool = *effects->manager().unit_pool;
    call("stop", {id});
    // Stopping the effect hands its three units back to the pool instead of deleting them.
    EXPECT_EQ(pool.idle_count(tvx::script::idstring("crate"), true), 3u);
    EXPECT_EQ(call("units_found").to_number(), 0.0f);
    ASSERT_GT(call("play_crates").to_number(), 0.0f);
    // The total stays at 3 because the second play took the idle units; spawning new ones would
    // have made it 6.
    EXPECT_EQ(pool.spawned(), 3u);
    EXPECT_EQ(pool.idle_count(tvx::script::idstring("crate"), true), 0u);

    // The World's clear takes them with every other unit, once.
    app->world()->clear();
    // The copied handles outlive their units and must now resolve to null, not to a deleted unit.
    for (const ScriptValue& value : held)
        EXPECT_EQ(tvx::particle_unit_of(value), nullptr);
    // The units were in use when the World was cleared, so this shows that they did not return to
    // the pool as idle, where a later play could have taken a deleted unit.
    EXPECT_EQ(pool.idle_count(tvx::script::idstring("crate"), true), 0u);
}
