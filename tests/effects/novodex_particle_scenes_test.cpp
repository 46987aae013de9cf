// Particle worlds on the effects kit's two hardware FX scenes: a world whose
// scene fills up moves to the other one (rebalance_scene), to the one with
// fewer actors once it has used both, and the scenes it left keep flying
// their particles until the last one ends; then the world lets go of them.
#include "effects/particles/novodex_particle_world.h"
#include "effects/particles/particle_effect.h"
#include "physics/novodex_scenes.h"
#include "platform/particle_physics/effects_sdk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Vector3;

// A hardware interface and one particle world on it, on a clock of its own;
// no World, so nothing is mirrored and the scenes hold only particles.
class HardwareParticleScenes : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        plat::effects::Sdk::set_hardware_claimed(true);
        novodex = std::make_unique<tvx::NovodexInterface>(1);
        ASSERT_TRUE(novodex->hardware_in_use());
        tvx::NovodexParticleServices services;
        services.now = [this] { return now; };
        services.step = [] { return 1.0f / 60.0f; };
        services.scenes = [this] { return novodex.get(); };
        world = std::make_unique<tvx::NovodexParticleWorld>(true, std::move(services));
        tvx::NovodexParticleParameters parameters;
        parameters.max_particles = 1000;
        parameters.max_start_per_frame = 1000;
        parameters.kill_sleeping = false;
        parameters.radius = 5.0f;
        world->configure(parameters, {});
        ASSERT_TRUE(world->has_scene());
        ASSERT_TRUE(world->scene()->hardware());
        // Room for every particle a test adds: the world keeps pointers.
        particles.reserve(1000);
    }
    void TearDown() override
    {
        world.reset();
        novodex.reset();
        plat::effects::Sdk::set_hardware_claimed(false);
    }
    // n particles falling from 1000 units up, living `life` seconds from
    // now; they start with the next frame.
    void add(int n, float life = 10.0f)
    {
        for (int i = 0; i < n; ++i) {
            tvx::Particle p;
            p.world_position = {30.0f * float(i % 20), 30.0f * float(i / 20), 1000.0f};
            p.death = life;
            particles.push_back(p);
            world->add_particle(particles.back());
        }
    }
    void frame()
    {
        now += 1.0f / 60.0f;
        novodex->update(1.0f / 60.0f);
    }
    bool held(tvx::NovodexFXScene* scene, const plat::effects::Scene* kit) const
    {
        return novodex->holds_scene(scene, kit);
    }

    float now = 0.0f;
    std::unique_ptr<tvx::NovodexInterface> novodex;
    std::unique_ptr<tvx::NovodexParticleWorld> world;
    std::vector<tvx::Particle> particles;
};

TEST_F(HardwareParticleScenes, TheSceneLeftKeepsItsParticlesUntilTheLastEndsThenGoes)
{
    add(3, 0.5f);
    frame();
    tvx::NovodexFXScene* first = world->scene();
    const plat::effects::Scene* first_kit = first->scene();
    ASSERT_EQ(world->live_count(), 3u);
    ASSERT_EQ(first->actor_count(), 3);

    // Without a scene used before, the world takes the other hardware scene.
    world->rebalance_scene();
    tvx::NovodexFXScene* second = world->scene();
    ASSERT_NE(second, nullptr);
    EXPECT_NE(second, first);
    EXPECT_TRUE(second->hardware());
    EXPECT_EQ(world->old_scene_count(), 1u);
    EXPECT_EQ(world->live_count(), 0u) << "the particles stay where they fly";
    EXPECT_EQ(first->actor_count(), 3);

    // New particles start on the new scene; the old ones go on falling.
    add(2);
    const float height = particles[0].world_position.z;
    frame();
    frame();
    EXPECT_EQ(world->live_count(), 2u);
    EXPECT_EQ(second->actor_count(), 2);
    EXPECT_LT(particles[0].world_position.z, height) << "read back from the scene left";
    EXPECT_TRUE(held(first, first_kit));

    // Half a second on the first three end: the scene they flew in goes.
    for (int i = 0; i < 40 && world->old_scene_count() > 0; ++i)
        frame();
    EXPECT_EQ(world->old_scene_count(), 0u);
    EXPECT_FALSE(held(first, first_kit)) << "the world let go of the scene it left";
    EXPECT_EQ(world->scene(), second);
    EXPECT_EQ(world->live_count(), 2u);
}

// With a scene used before, rebalancing moves the world back to it when it
// holds no more actors than the current one (a tie moves too).
struct RebalanceCase
{
    const char* name;
    int on_first;
    int on_second;
    bool back_to_first;
};

class HardwareRebalance : public HardwareParticleScenes, public ::testing::WithParamInterface<RebalanceCase>
{
};

TEST_P(HardwareRebalance, GoesToTheSceneWithFewerActors)
{
    const RebalanceCase& c = GetParam();
    add(c.on_first);
    frame();
    tvx::NovodexFXScene* first = world->scene();
    world->rebalance_scene();
    tvx::NovodexFXScene* second = world->scene();
    ASSERT_NE(second, first);
    add(c.on_second);
    frame();
    ASSERT_EQ(first->actor_count(), c.on_first);
    ASSERT_EQ(second->actor_count(), c.on_second);

    world->rebalance_scene();
    EXPECT_EQ(world->scene(), c.back_to_first ? first : second);
    EXPECT_EQ(world->old_scene_count(), 1u) << "the other scene still flies particles";
    EXPECT_EQ(world->live_count(), std::size_t(c.back_to_first ? c.on_first : c.on_second))
        << "the live particles move with their scene";
    // Both scenes' particles are still read back.
    frame();
    for (const tvx::Particle& p : particles)
        EXPECT_LT(p.world_position.z, 1000.0f);
}

INSTANTIATE_TEST_SUITE_P(Cases, HardwareRebalance,
                         ::testing::Values(RebalanceCase{"fewer_there", 2, 4, true},
                                           RebalanceCase{"as_many_there", 3, 3, true},
                                           RebalanceCase{"more_there", 4, 2, false}),
                         [](const ::testing::TestParamInfo<RebalanceCase>& info) {
                             return std::string(info.param.name);
                         });

// A start finds the world's scene holding more than 300 actors over the
// emptier hardware scene: the world moves on before the particle starts.
TEST_F(HardwareParticleScenes, AFullSceneSendsTheNextStartToTheOther)
{
    add(301);
    frame();
    tvx::NovodexFXScene* first = world->scene();
    EXPECT_EQ(first->actor_count(), 301) << "the 301st start found 300 actors: not more than 300";
    EXPECT_EQ(world->old_scene_count(), 0u);
    add(1);
    frame();
    EXPECT_NE(world->scene(), first);
    EXPECT_EQ(world->old_scene_count(), 1u);
    EXPECT_EQ(world->live_count(), 1u);
    EXPECT_EQ(world->scene()->actor_count(), 1);
    EXPECT_EQ(first->actor_count(), 301);
}

} // namespace
