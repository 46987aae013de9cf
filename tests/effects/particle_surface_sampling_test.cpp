// Particle simulations that look for surfaces ahead of their particles find
// the bodies of the World the effects system belongs to: a deflection
// field's particles turn away from a wall before they reach it, and
// mini-physics particles bounce off a floor nobody placed by hand.
#include "effects/effect_system.h"
#include "effects/particles/particle_effect.h"
#include "effects/particles/particle_updaters.h"
#include "physics/body_template.h"
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "platform/system/crt_random.h"
#include "render/recording_render_device.h"
#include "render_setup/decal_database.h"
#include "script/libraries/timer.h"
#include "utility/xml_document.h"
#include "world/systems/standard_world_systems.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Vector3;
using tvx::script::idstring;

// A World with the effects system and a physics world without gravity; the
// effects play on the test's timer and frame counter.
class SurfaceSamplingWorld : public ::testing::Test
{
  protected:
    // The order matters: the systems are registered before the World is built from the registry,
    // and the effects pointer can be fetched only once that World exists. The three manager hooks
    // are set last, before a test loads or plays an effect.
    void SetUp() override
    {
        // A fixed seed makes the C runtime's random sequence the same on each run.
        plat::crt_srand(1);
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        tvx::install_standard_world_systems(systems, tvx::DecalDatabase::instance());
        tvx::install_effect_system(systems, {});
        world = std::make_unique<tvx::World>(
            "data\\textures\\", systems, tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}, &device});
        // A constant wall clock keeps real elapsed time out of the World; the effects advance only
        // by the steps passed to frames().
        world->set_wall_clock([] { return 0.0; });
        world->set_gravity({0, 0, 0});
        world->create_physics_world();
        effects = world->system<tvx::EffectSystem>();
        ASSERT_NE(effects, nullptr);
        // The hooks capture the fixture, so the manager reads the current timer and frame values
        // at each call rather than copies made here.
        manager().game_timer = [this]() -> tvx::Timer* { return &timer; };
        manager().texture_loader = [](idstring) -> tvx::Texture* { return nullptr; };
        manager().frame_counter = [this] { return frame; };
    }
    void TearDown() override
    {
        // TearDown also runs when an assertion in SetUp has failed, so effects may still be null
        // here.
        if (effects != nullptr)
            manager().clear();
        // Bodies go while the World still exists, and before the objects, because each body was
        // built with a raw pointer to its object.
        bodies.clear();
        world.reset();
        objects.clear();
        templates.reset();
    }
    tvx::EffectManager& manager() { return effects->manager(); }

    // A fixed box of the half size at the position.
    tvx::Body* add_fixed_box(const Vector3& position, const Vector3& half)
    {
        auto object = std::make_unique<tvx::Object3D>(idstring("box"));
        object->local.set_translation(position);
        object->update_world_transform();
        tvx::BodyTemplate t;
        t.name = idstring("box");
        t.flags |= tvx::body_flags::fixed;
        // The box is shrunk by its convex radius so that the rounded shape keeps the requested
        // outer size. Sizes are scaled by 0.01 for physics: a half size of 100 becomes 1.0, passed
        // as 0.995 plus the 0.005 radius.
        const float r = 0.005f;
        plat::physics::ShapeRef shape(
            plat::physics::make_box({half.x * 0.01f - r, half.y * 0.01f - r, half.z * 0.01f - r}, r));
        tvx::MassProperties m;
        tvx::compute_box_mass_properties({half.x * 0.01f, half.y * 0.01f, half.z * 0.01f}, 1.0f, m);
        bodies.push_back(
            std::make_unique<tvx::Body>(shape.get(), 0.0f, m.centre_of_mass, m.inertia, t, object.get()));
        objects.push_back(std::move(object));
        bodies.back()->set_enabled(true, true);
        // The fixture keeps ownership; the returned pointer is valid until TearDown clears the
        // bodies.
        return bodies.back().get();
    }
    void load(const std::string& text)
    {
        tvx::XMLDocument document;
        // A failed assertion here leaves only load(), not the calling test, which then goes on to
        // play the effect.
        ASSERT_TRUE(document.parse_memory(text)) << text;
        manager().load_root(document.root(), "e_sampling.xml");
    }
    tvx::EffectClasses::ParticleInstance* play(const char* name, const Vector3& at)
    {
        tvx::EffectSpawn spawn;
        spawn.position = at;
        const std::int32_t id =
            manager().play_effect(idstring(name), &spawn, nullptr, 0.0f, 0, nullptr, nullptr);
        // The cast gives null when there is no such instance or it is not a particle effect, so
        // callers assert on the result before using it.
        return dynamic_cast<tvx::EffectClasses::ParticleInstance*>(manager().instance(id));
    }
    void frames(int n, float dt)
    {
        for (int i = 0; i < n; ++i) {
            // The counter and the timer both move on before the manager updates, so each update
            // sees a new frame number and the new time.
            ++frame;
            timer.update(dt);
            manager().update();
        }
    }

    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    tvx::RecordingRenderDevice device;
    tvx::WorldSystemRegistry systems;
    tvx::Timer timer;
    std::uint32_t frame = 0;
    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
    std::unique_ptr<tvx::World> world;
    tvx::EffectSystem* effects = nullptr;
};

// One particle flying at 1000 units a second along x; every frame samples.
constexpr const char* kDeflectedSpark = R"(<effects><effect name="spark">
    <particle_effect num_particles="1" time="10" velocity="1000 0 0">
    <particle range="0 1"/>
    <deflection velocity_damp="0" sample_period="1" ray_backstep="0" ray_length="700" g_distance="200" max_g="20"/>
    <visualizer type="halo"><assign_particle range="0 1"/></visualizer>
    </particle_effect></effect></effects>)";

TEST_F(SurfaceSamplingWorld, DeflectedParticlesTurnAwayFromAWallAhead)
{
    struct Case
    {
        const char* what;
        bool wall;
    };
    // Open space has to come first: a box stays in the World until TearDown, so a wall added
    // earlier would still stand in the later case.
    for (const Case c : {Case{"open space: the particle flies on", false},
                         Case{"a wall 500 units ahead pushes it back", true}}) {
        SCOPED_TRACE(c.what);
        if (c.wall)
            add_fixed_box({600, 0, 0}, {100, 400, 400});
        load(kDeflectedSpark);
        tvx::EffectClasses::ParticleInstance* spark = play("spark", {0, 0, 0});
        ASSERT_NE(spark, nullptr);
        // Eight steps of 0.05 make 0.4 seconds, so an undisturbed particle covers about 400 units,
        // past the 350 checked below and still short of the wall's face.
        frames(8, 0.05f);
        const tvx::Particle& p = spark->particles.particles[0];
        if (!c.wall) {
            EXPECT_FLOAT_EQ(p.velocity.x, 1000.0f);
            EXPECT_GT(p.world_position.x, 350.0f);
        } else {
            EXPECT_LT(p.velocity.x, 900.0f) << "slowed by the disk sampled on the wall";
            EXPECT_LT(p.world_position.x, 500.0f) << "kept off the wall";
        }
        // The wall is centred on y = 0 and faces the particle squarely, so the push has no
        // sideways part.
        EXPECT_FLOAT_EQ(p.velocity.y, 0.0f);
        // Ends this case's effect before the next pass loads the same definition again; the spark
        // pointer must not be used after this.
        manager().clear();
    }
}

// Three particles falling at 1000 units a second from 200 units up; the
// first frame samples at once, along the fall.
constexpr const char* kBouncingSparks = R"(<effects><effect name="sparks">
    <particle_effect num_particles="3" time="10" velocity="0 0 -1000">
    <particle range="0 3"/>
    <mini_physics velocity_damp="0" elasticity="1" max_bounce="5"/>
    <visualizer type="halo"><assign_particle range="0 3"/></visualizer>
    </particle_effect></effect></effects>)";

TEST_F(SurfaceSamplingWorld, MiniPhysicsParticlesBounceOffAFloorTheyFindThemselves)
{
    // The case without a floor runs first, since the floor box outlives the pass that adds it.
    for (const bool floor : {false, true}) {
        SCOPED_TRACE(floor ? "a floor whose top is at height 0" : "nothing below");
        if (floor)
            add_fixed_box({0, 0, -100}, {400, 400, 100});
        load(kBouncingSparks);
        tvx::EffectClasses::ParticleInstance* sparks = play("sparks", {0, 0, 200});
        ASSERT_NE(sparks, nullptr);
        // Six steps of 0.05 make 0.3 seconds. A free fall from 200 at 1000 units a second ends
        // near -100, while a particle above the floor reaches height 0 after about 0.2 seconds and
        // has time to rise again.
        frames(6, 0.05f);
        for (std::int32_t i = 0; i < 3; ++i) {
            const tvx::Particle& p = sparks->particles.particles[i];
            if (floor) {
                // With max_bounce at 5, one bounce is well under the limit, so the count shows a
                // single contact and not a cap.
                EXPECT_EQ(p.updater_words[0], 1) << "bounced once: " << i;
                EXPECT_GT(p.velocity.z, 0.0f) << i;
                // One unit of slack allows for a contact point slightly below the floor's top.
                EXPECT_GE(p.world_position.z, -1.0f) << i;
            } else {
                EXPECT_EQ(p.updater_words[0], 0) << i;
                EXPECT_LT(p.world_position.z, -50.0f) << i;
            }
        }
        manager().clear();
    }
}

} // namespace
