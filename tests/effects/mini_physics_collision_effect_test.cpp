// Collision effects of mini-physics particles: a bounce plays the named
// effect through the manager at the contact, as the recording sound device
// sees it, held back by the quiet time and the speed filter.
#include "effects/particles/particle_effect.h"
#include "effects/particles/particle_updaters.h"
#include "effects/support/effect_test_kit.h"
#include "platform/system/crt_random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using effect_test::ManagerKit;
using effect_test::RecordingEffectSoundDevice;

// Outlives the manager, whose sounds write to its log until they go.
struct CollisionEffectSoundDevice
{
    RecordingEffectSoundDevice device;
};

// Particles falling at 1000 units a second from 5 units above a flat disk
// at the origin; the bounce leaves them 700 units a second upwards.
struct CollisionEffectKit : CollisionEffectSoundDevice, ManagerKit
{
    explicit CollisionEffectKit(const std::string& mini_physics)
    {
        plat::crt_srand(1);
        manager.frame_counter = [this] { return frame; };
        manager.sound_device = [this]() -> tvx::SoundDevice* { return &device; };
        load(R"(<effects><effect name="bang"><sound3d cue="bang"/></effect>
                <effect name="p"><particle_effect num_particles="3" time="10" velocity="0 0 -1000">
                <particle range="0 3"/>)" +
             mini_physics + R"(<visualizer type="halo"><assign_particle range="0 3"/></visualizer>
                </particle_effect></effect></effects>)");
    }
    tvx::EffectClasses::MiniPhysicsUpdater* updater()
    {
        const std::int32_t id = manager.effect_id(tvx::script::idstring("p"));
        auto* d =
            id < 0 ? nullptr : dynamic_cast<tvx::EffectClasses::ParticleEffect*>(manager.definition(id));
        return d == nullptr ? nullptr
                            : dynamic_cast<tvx::EffectClasses::MiniPhysicsUpdater*>(d->updater.get());
    }
    void add_floor()
    {
        tvx::CollisionDisk disk;
        disk.normal = {0, 0, 1};
        disk.radius = 1000.0f;
        disk.radius_squared = disk.radius * disk.radius;
        updater()->world->disks.push_back(disk);
    }
    std::size_t sounds_started() const
    {
        return static_cast<std::size_t>(std::count(device.log.begin(), device.log.end(), "start"));
    }
    void frame_step(float seconds)
    {
        ++frame;
        step(seconds);
    }
    std::uint32_t frame = 0;
};

TEST(MiniPhysicsCollisionEffect, BouncesPlayTheNamedEffectAsConfigured)
{
    struct Case
    {
        const char* what;
        const char* mini_physics;
        std::size_t sounds;
    };
    const Case cases[] = {
        {"quiet time 0: one effect for each bouncing particle", R"(<mini_physics collision_effect="bang"/>)",
         3},
        {"quiet time 0.5: one effect for the whole frame",
         R"(<mini_physics collision_effect="bang" collision_effect_quiet_time="0.5"/>)", 1},
        {"speed below the filter", R"(<mini_physics collision_effect="bang" collision_effect_filter="800"/>)",
         0},
        {"speed at the filter or above",
         R"(<mini_physics collision_effect="bang" collision_effect_filter="600"/>)", 3},
        {"no effect named", R"(<mini_physics/>)", 0},
        {"an effect name the manager does not know", R"(<mini_physics collision_effect="nothing"/>)", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CollisionEffectKit kit(c.mini_physics);
        ASSERT_NE(kit.updater(), nullptr) << kit.problems.text();
        EXPECT_EQ(kit.problems.text(), "");
        tvx::EffectSpawn spawn;
        spawn.position = {0, 0, 5};
        ASSERT_GT(kit.play("p", &spawn), 0);
        kit.add_floor();
        kit.frame_step(0.1f);
        ASSERT_EQ(kit.sounds_started(), c.sounds);
        // The contact normal goes as the spawn's second vector, which a
        // sound takes as its velocity.
        EXPECT_EQ(static_cast<std::size_t>(std::count(kit.device.log.begin(), kit.device.log.end(),
                                                      "set_velocity 0.000000 0.000000 1.000000")),
                  c.sounds);
        if (c.sounds > 0) {
            // Where the bounce left the particle: 95 through the floor,
            // too far from the contact point to be lifted back.
            const tvx::Matrix4& m = kit.device.last->transform;
            EXPECT_NEAR(m(3, 0), 0.0f, 1e-4f);
            EXPECT_NEAR(m(3, 1), 0.0f, 1e-4f);
            EXPECT_NEAR(m(3, 2), -95.0f, 1e-3f);
        }
        // Every particle bounced, effect or not.
        auto* instance = dynamic_cast<tvx::EffectClasses::ParticleInstance*>(kit.manager.instance(1));
        ASSERT_NE(instance, nullptr);
        for (std::int32_t i = 0; i < 3; ++i)
            EXPECT_EQ(instance->particles.particles[i].updater_words[0], 1) << i;
        // Flying up and away from the floor: nothing more plays.
        kit.device.log.clear();
        kit.frame_step(0.1f);
        EXPECT_EQ(kit.sounds_started(), 0u);
    }
}

// The quiet time runs on the game timer: a second effect inside it is
// dropped, the first after it plays.
TEST(MiniPhysicsCollisionEffect, QuietTimeHoldsBackLaterEffects)
{
    CollisionEffectKit kit(R"(<mini_physics collision_effect="bang" collision_effect_quiet_time="0.5"/>)");
    ASSERT_NE(kit.updater(), nullptr) << kit.problems.text();
    tvx::MiniPhysicsWorld& world = *kit.updater()->world;
    const tvx::Vector3 up{0, 0, 1};
    const tvx::Vector3 fast{0, 0, 100};
    const struct
    {
        float step;
        std::size_t sounds;
    } steps[] = {{0.0f, 1}, {0.25f, 1}, {0.125f, 1}, {0.125f, 2}, {0.25f, 2}, {0.5f, 3}};
    for (const auto& s : steps) {
        kit.timer.update(s.step);
        world.play_collision_effect({1, 2, 3}, fast, up);
        EXPECT_EQ(kit.sounds_started(), s.sounds) << "at " << kit.timer.time();
    }
    // A sideways contact normal is the second vector, not the direction.
    kit.device.log.clear();
    kit.timer.update(1.0f);
    world.play_collision_effect({1, 2, 3}, fast, {0, 1, 0});
    EXPECT_EQ(
        std::count(kit.device.log.begin(), kit.device.log.end(), "set_velocity 0.000000 1.000000 0.000000"),
        1);
    EXPECT_NEAR(kit.device.last->transform(3, 0), 1.0f, 1e-5f);
    EXPECT_NEAR(kit.device.last->transform(3, 2), 3.0f, 1e-5f);
}

// An effect whose particles play the effect itself at every bounce, with no
// quiet time: the instances a bounce spawns are updated in the same frame,
// and their first update plays nothing, so a frame ends with one generation
// more instead of never ending.
TEST(MiniPhysicsCollisionEffect, EffectsThatPlayThemselvesGrowOneGenerationPerFrame)
{
    CollisionEffectKit kit(R"(<mini_physics collision_effect="p"/>)");
    ASSERT_NE(kit.updater(), nullptr) << kit.problems.text();
    tvx::EffectSpawn spawn;
    spawn.position = {0, 0, 5};
    ASSERT_GT(kit.play("p", &spawn), 0);
    kit.add_floor();
    kit.frame_step(0.1f);
    // The first instance's three particles bounced; each spawned one more.
    EXPECT_EQ(kit.manager.live_count(), 4u);
    EXPECT_EQ(kit.manager.last_id(), 4);
    // The spawned particles fell onto the floor at once and bounced, but
    // played nothing; the next frame they fly up and away.
    kit.frame_step(0.1f);
    EXPECT_EQ(kit.manager.last_id(), 4);
}

} // namespace
