// Particle effects with a `novodex` element on the effects physics: with
// the physics running, each particle flies as an actor of an FX scene,
// started a few a frame, falling under the scene's gravity, read back into
// the particle, and never more actors than the limit; without it the
// effect takes another updater.
#include "effects/effect_system.h"
#include "effects/particles/novodex_particle_world.h"
#include "effects/particles/particle_effect.h"
#include "render/recording_render_device.h"
#include "render_setup/decal_database.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"
#include "world/systems/standard_world_systems.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using tvx::Vector3;
using tvx::script::idstring;

struct ParticleWorldRig
{
    explicit ParticleWorldRig(std::int32_t mode)
    {
        novodex = std::make_unique<tvx::NovodexInterface>(mode);
        tvx::install_standard_world_systems(systems, tvx::DecalDatabase::instance());
        tvx::install_effect_system(systems, {});
        world = std::make_unique<tvx::World>("data\\textures\\", systems,
                                             tvx::WorldSetup{*tvx::TimerManager::instance(), &device});
        effects = world->system<tvx::EffectSystem>();
        effects->manager().game_timer = [this]() -> tvx::Timer* { return &timer; };
        effects->manager().texture_loader = [](idstring) -> tvx::Texture* { return nullptr; };
        tvx::XMLDocument document;
        EXPECT_TRUE(document.parse_memory(R"(<effects><effect name="debris">
            <particle_effect num_particles="3" time="10" velocity="100 0 0" normal_align="true">
            <particle range="0 3"/>
            <novodex radius="5" max_particles="2" max_start_per_frame="1" kill_sleeping="false" shape="nonsense"/>
            <visualizer type="halo"><assign_particle range="0 3"/></visualizer>
            </particle_effect></effect></effects>)"));
        effects->manager().load_root(document.root(), "e_debris.xml");
    }
    ~ParticleWorldRig()
    {
        effects->manager().clear();
        world.reset();
        novodex.reset();
    }
    tvx::EffectClasses::ParticleEffect* debris() const
    {
        const std::int32_t id = effects->manager().effect_id(idstring("debris"));
        return dynamic_cast<tvx::EffectClasses::ParticleEffect*>(effects->manager().definition(id));
    }
    void frame()
    {
        timer.update(1.0f / 60.0f);
        effects->manager().update();
        novodex->update(1.0f / 60.0f);
    }

    std::unique_ptr<tvx::NovodexInterface> novodex;
    tvx::RecordingRenderDevice device;
    tvx::WorldSystemRegistry systems;
    tvx::Timer timer;
    std::unique_ptr<tvx::World> world;
    tvx::EffectSystem* effects = nullptr;
};

TEST(NovodexParticleWorld, WithoutTheEffectsPhysicsAnotherUpdaterMovesTheParticles)
{
    ParticleWorldRig rig(0); // disabled
    ASSERT_NE(rig.debris(), nullptr);
    EXPECT_EQ(dynamic_cast<tvx::EffectClasses::ParticleWorldUpdater*>(rig.debris()->updater.get()), nullptr);
}

TEST(NovodexParticleWorld, ParticlesFlyAsActorsStartedAFewAFrameUpToTheLimit)
{
    ParticleWorldRig rig(3); // software
    auto* updater = dynamic_cast<tvx::EffectClasses::ParticleWorldUpdater*>(rig.debris()->updater.get());
    ASSERT_NE(updater, nullptr);
    const std::int32_t id = rig.world->play_effect_simple(idstring("debris"), {0, 0, 1000});
    ASSERT_GT(id, 0);
    auto* world = dynamic_cast<tvx::NovodexParticleWorld*>(updater->world.get());
    ASSERT_NE(world, nullptr);
    ASSERT_TRUE(world->has_scene());
    EXPECT_EQ(world->queued_count(), 3u);
    // One start a frame; once more than two fly, the oldest ends.
    const std::size_t live[] = {1, 2, 3, 2};
    for (std::size_t expected : live) {
        rig.frame();
        EXPECT_EQ(world->live_count(), expected);
    }
    auto* instance = dynamic_cast<tvx::EffectClasses::ParticleInstance*>(rig.effects->manager().instance(id));
    ASSERT_NE(instance, nullptr);
    const tvx::Particle& p = instance->particles.particles[2];
    EXPECT_LT(p.world_position.z, 1000.0f) << "fell";
    EXPECT_GT(p.world_position.x, 0.0f) << "flew along its velocity";
    EXPECT_LT(p.velocity.z, 0.0f);
    EXPECT_NEAR(p.normal.length(), 1.0f, 1e-4f) << "normals follow the velocity";
    // The instance's end takes its particles out of the world.
    rig.effects->manager().stop_effect(id);
    EXPECT_EQ(updater->world, nullptr);
}

} // namespace
