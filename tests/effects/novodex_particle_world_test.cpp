// Particle effects with a `novodex` element on the effects physics: with
// the physics running, each particle flies as an actor of an FX scene,
// started a few a frame, falling under the scene's gravity, read back into
// the particle, and never more actors than the limit; without it the
// effect takes another updater. Particles of every shape bounce off the
// level's bodies mirrored around them, with their material, spin and
// orientation, after their stage time, and play collision effects.
#include "effects/effect_system.h"
#include "effects/particles/novodex_particle_world.h"
#include "effects/particles/particle_effect.h"
#include "physics/novodex_scenes.h"
#include "physics/physic.h"
#include "platform/system/crt_random.h"
#include "render/recording_render_device.h"
#include "render_setup/decal_database.h"
#include "script/libraries/timer.h"
#include "support/temp_folder_vfs_test.h"
#include "utility/math/gquat.h"
#include "utility/xml_document.h"
#include "world/systems/standard_world_systems.h"
#include "world/units/unit.h"
#include "world/units/unit_database.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <tuple>

namespace {

using tvx::Vector3;
using tvx::script::idstring;

// The rig holds a world, its effect system and the effects physics, with one effect, "debris",
// loaded. A test builds it with the physics mode it wants, plays the effect and calls frame() to
// advance everything by a sixtieth of a second.
struct ParticleWorldRig
{
    explicit ParticleWorldRig(std::int32_t mode)
    {
        novodex = std::make_unique<tvx::NovodexInterface>(mode);
        tvx::install_standard_world_systems(systems, tvx::DecalDatabase::instance());
        tvx::install_effect_system(systems, {});
        world = std::make_unique<tvx::World>(
            "data\\textures\\", systems, tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}, &device});
        // The scenes are handed over before the effect is loaded, since the tests look at the
        // definition's updater straight after construction, with nothing played yet.
        world->set_effect_scenes(novodex.get());
        effects = world->system<tvx::EffectSystem>();
        // The manager keeps a callback that captures this rig, so the rig has to stay at one
        // address as long as the manager can ask for the time.
        effects->manager().game_timer = [this]() -> tvx::Timer* { return &timer; };
        effects->manager().texture_loader = [](idstring) -> tvx::Texture* { return nullptr; };
        tvx::XMLDocument document;
        // Three particles against a limit of two, started one a frame, so that both the pacing and
        // the limit show within four frames. The shape is a word that names none, and the
        // particles must fly all the same.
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
        // The effects go first, while the world and the physics their particles live in still
        // exist. The manager belongs to the world, so it cannot be reached once the world is
        // reset, and the world was given a raw pointer to the physics, which therefore goes last.
        effects->manager().clear();
        world.reset();
        novodex.reset();
    }
    tvx::EffectClasses::ParticleEffect* debris() const
    {
        // Looks the definition up by name each time; the cast gives null when the name leads to
        // anything but a particle effect.
        const std::int32_t id = effects->manager().effect_id(idstring("debris"));
        return dynamic_cast<tvx::EffectClasses::ParticleEffect*>(effects->manager().definition(id));
    }
    void frame()
    {
        // The clock moves first so that the manager's update sees the new time, and the scenes
        // step last, so that an actor started by the manager is already simulated in the same
        // frame.
        timer.update(1.0f / 60.0f);
        effects->manager().update();
        novodex->update(1.0f / 60.0f);
    }

    // Declared before the world, so that it would also outlive it by the reverse order in which
    // members are destroyed.
    std::unique_ptr<tvx::NovodexInterface> novodex;
    tvx::RecordingRenderDevice device;
    tvx::WorldSystemRegistry systems;
    tvx::Timer timer;
    std::unique_ptr<tvx::World> world;
    // Not owned: it points into the world and dangles once the world is reset.
    tvx::EffectSystem* effects = nullptr;
};

TEST(NovodexParticleWorld, WithoutTheEffectsPhysicsAnotherUpdaterMovesTheParticles)
{
    ParticleWorldRig rig(0); // disabled
    ASSERT_NE(rig.debris(), nullptr);
    // The cast gives null for an updater of any other type, which is how the test tells that the
    // particle world was not chosen.
    EXPECT_EQ(dynamic_cast<tvx::EffectClasses::ParticleWorldUpdater*>(rig.debris()->updater.get()), nullptr);
}

TEST(NovodexParticleWorld, ParticlesFlyAsActorsStartedAFewAFrameUpToTheLimit)
{
    ParticleWorldRig rig(3); // software
    // The updater belongs to the definition and exists before anything plays; its particle world
    // is asked for only after the effect has started.
    auto* updater = dynamic_cast<tvx::EffectClasses::ParticleWorldUpdater*>(rig.debris()->updater.get());
    ASSERT_NE(updater, nullptr);
    const std::int32_t id = rig.world->play_effect_simple(idstring("debris"), {0, 0, 1000});
    ASSERT_GT(id, 0);
    auto* world = dynamic_cast<tvx::NovodexParticleWorld*>(updater->world.get());
    ASSERT_NE(world, nullptr);
    ASSERT_TRUE(world->has_scene());
    // Playing only queues the particles; none is an actor until the first frame.
    EXPECT_EQ(world->queued_count(), 3u);
    // One start a frame; once more than two fly, the oldest ends.
    const std::size_t live[] = {1, 2, 3, 2};
    // The limit may be passed for one frame: the third particle starts in frame three while two
    // are flying, which makes 3, and frame four, with the queue empty, ends the oldest and leaves
    // 2.
    for (std::size_t expected : live) {
        rig.frame();
        EXPECT_EQ(world->live_count(), expected);
    }
    auto* instance = dynamic_cast<tvx::EffectClasses::ParticleInstance*>(rig.effects->manager().instance(id));
    ASSERT_NE(instance, nullptr);
    const tvx::Particle& p = instance->particles.particles[2];
    EXPECT_LT(p.world_position.z, 1000.0f) << "fell";
    // The effect plays at x = 0, so a positive x can only come from the velocity of 100 along that
    // axis.
    EXPECT_GT(p.world_position.x, 0.0f) << "flew along its velocity";
    EXPECT_LT(p.velocity.z, 0.0f);
    EXPECT_NEAR(p.normal.length(), 1.0f, 1e-4f) << "normals follow the velocity";
    // The instance's end takes its particles out of the world.
    rig.effects->manager().stop_effect(id);
    // The only instance has ended, so the updater has let go of its world; the raw `world` pointer
    // taken earlier must not be used from here on.
    EXPECT_EQ(updater->world, nullptr);
}

// A level with one fixed slab (1000 x 1000 units, its top at z = 10) that
// belongs to a unit, and a particle effect per test whose `novodex`
// element the test writes.
class ParticleWorldLevel : public test_support::TempFolderVfsTest
{
  protected:
    void SetUp() override
    {
        // The base fixture may skip the test. SetUp then returns with the pointers still null, and
        // TearDown has to cope with that.
        TempFolderVfsTest::SetUp();
        if (IsSkipped())
            return;
        std::filesystem::create_directories(root / "units");
        std::ofstream(root / "models.xml") << "<model/>";
        // The slot given here, 2, is what the slot mask tests compare against. Each temporary
        // stream closes its file at the end of its statement, so the files are complete when the
        // database reads them.
        std::ofstream(root / "units/u_level.xml")
            << "<units><unit name='level' slot='2' radius='50'><model file='models.xml'/></unit></units>";
        database.create("units");
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        novodex = std::make_unique<tvx::NovodexInterface>(3);
        tvx::install_standard_world_systems(systems, tvx::DecalDatabase::instance());
        tvx::install_effect_system(systems, {});
        world = std::make_unique<tvx::World>(
            "", systems, tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}, &device});
        world->set_wall_clock([] { return 0.0; });
        world->set_unit_database(&database);
        // The level's bodies live in this physics, while the particles fly in the separate effect
        // scenes set next and meet only the mirrored copies of those bodies.
        world->create_physics_world();
        world->set_effect_scenes(novodex.get());
        effects = world->system<tvx::EffectSystem>();
        effects->manager().game_timer = [this]() -> tvx::Timer* { return &timer; };
        effects->manager().texture_loader = [](idstring) -> tvx::Texture* { return nullptr; };
        // The unit has to exist before the slab is made, because add_slab makes it the body's
        // owner.
        level = world->spawn_unit(idstring("level"), {0, 0, 0}, {}, {});
        ASSERT_NE(level, nullptr);
        slab = add_slab({0, 0, 0});
    }
    void TearDown() override
    {
        // After a skipped SetUp there is no effect system and no world, hence the checks.
        // Otherwise the effects end first, while the bodies and scenes they use are still there.
        if (effects != nullptr)
            effects->manager().clear();
        // The world holds plain pointers to the bodies, so they are taken out of it before they
        // are freed. The list is filled only by add_slab, which needs a world, so `world` is valid
        // whenever the loop runs.
        for (auto& body : bodies)
            if (body->enabled())
                world->remove_body(body.get());
        bodies.clear();
        if (world)
            world->set_effect_scenes(nullptr);
        // The world has already been told to forget the effect scenes, and it goes before the
        // physics that owns them.
        world.reset();
        novodex.reset();
        templates.reset();
        TempFolderVfsTest::TearDown();
    }
    // A fixed box of the level unit: half_size kit units across (5: 1000
    // units), 20 units thick, its top 10 above `at`.
    tvx::Body* add_slab(const Vector3& at, float half_size = 5.0f)
    {
        tvx::BodyTemplate t;
        t.name = idstring("slab");
        t.flags |= tvx::body_flags::fixed;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        // One kit unit is 100 world units and the sizes are half extents: 5 gives 10 kit units or
        // 1000 world units across, and 0.1 gives a thickness of 20, from 10 below the centre to 10
        // above it.
        plat::physics::Shape* shape = plat::physics::make_box({half_size, half_size, 0.1f}, 0.0f);
        auto body = std::make_unique<tvx::Body>(shape, 1.0f, plat::physics::Vec3{}, inertia, t, nullptr);
        // Drops the reference held here; the body goes on using the shape and so must have its
        // own.
        shape->release();
        body->rigid_body()->set_motion_type(plat::physics::MOTION_FIXED);
        body->rigid_body()->set_position_and_rotation(tvx::to_physics_vector(at), {});
        // The owning unit decides whether a slot mask lets the body be mirrored; a test may change
        // it later, as long as it does so before playing the effect.
        body->set_unit(level);
        world->add_body(body.get());
        // The list owns the bodies. When it grows only the owning pointers move, so the returned
        // pointer and `slab` stay valid, and bodies.back() is the slab added last.
        bodies.push_back(std::move(body));
        return bodies.back().get();
    }
    // Loads the effect "drop": n particles flying `velocity`, living 10 s,
    // with the novodex attributes given; collision effects play "spark".
    void load_drop(const std::string& novodex_attributes, int n = 4, const char* velocity = "0 0 -200",
                   const char* align = "false")
    {
        tvx::XMLDocument document;
        // The attributes are pasted into the element as they are, so they must be well-formed and
        // use single quotes like the rest. A spark lives 100 s and up to 100 may live at once, so
        // in a test of a second or two the live sparks are all the sparks ever played.
        const std::string text =
            "<effects><effect name='drop'><particle_effect num_particles='" + std::to_string(n) +
            "' time='10' velocity='" + velocity + "' normal_align='" + align + "'><particle range='0 " +
            std::to_string(n) + "'/><novodex " + novodex_attributes +
            "/><visualizer type='halo'><assign_particle range='0 1'/></visualizer></particle_effect></effect>"
            "<effect name='spark' max_nr_instances='100'><particle_effect num_particles='1' "
            "time='100'><particle range='0 1'/>"
            "<visualizer type='halo'><assign_particle range='0 1'/></visualizer></particle_effect></effect>"
            "</effects>";
        // A failed assertion here leaves only this helper, not the test that called it.
        ASSERT_TRUE(document.parse_memory(text.c_str()));
        effects->manager().load_root(document.root(), "e_drop.xml");
    }
    tvx::NovodexParticleWorld* particle_world() const
    {
        // The particle world hangs on the updater of the definition, so all instances of "drop"
        // share it. The result is null when nothing is playing or when the effect has another kind
        // of updater.
        const std::int32_t id = effects->manager().effect_id(idstring("drop"));
        auto* definition =
            dynamic_cast<tvx::EffectClasses::ParticleEffect*>(effects->manager().definition(id));
        auto* updater =
            definition ? dynamic_cast<tvx::EffectClasses::ParticleWorldUpdater*>(definition->updater.get())
                       : nullptr;
        return updater ? dynamic_cast<tvx::NovodexParticleWorld*>(updater->world.get()) : nullptr;
    }
    tvx::EffectClasses::ParticleInstance* play(const Vector3& at)
    {
        const std::int32_t id = world->play_effect_simple(idstring("drop"), at);
        // Gives null when the effect did not start. The instance belongs to the manager, and its
        // particle array is what the tests read positions and velocities from.
        return dynamic_cast<tvx::EffectClasses::ParticleInstance*>(effects->manager().instance(id));
    }
    void frame()
    {
        timer.update(1.0f / 60.0f);
        effects->manager().update();
        novodex->update(1.0f / 60.0f);
    }
    std::size_t spark_count() const
    {
        const std::int32_t id = effects->manager().effect_id(idstring("spark"));
        // The manager may have no set at all for a definition with nothing live, which counts as
        // zero.
        const std::set<std::int32_t>* live = effects->manager().live_ids(effects->manager().definition(id));
        return live != nullptr ? live->size() : 0u;
    }

    tvx::UnitDatabase database;
    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    std::unique_ptr<tvx::NovodexInterface> novodex;
    tvx::RecordingRenderDevice device;
    tvx::WorldSystemRegistry systems;
    tvx::Timer timer;
    std::unique_ptr<tvx::World> world;
    tvx::EffectSystem* effects = nullptr;
    // Owned by the world; the slabs belong to it unless a test takes them away.
    tvx::Unit* level = nullptr;
    // The slab at the origin, owned by `bodies` like the others.
    tvx::Body* slab = nullptr;
    std::vector<std::unique_ptr<tvx::Body>> bodies;
};

// One row of the shape table: the attributes go into the `novodex` element, and the name ends up
// in the test's name.
struct ShapeCase
{
    const char* name;
    const char* attributes;
};

// The fixture is already a gtest Test, so the parameter comes in through the interface class
// alone; TestWithParam would add a second Test base.
class ParticleShapes : public ParticleWorldLevel, public ::testing::WithParamInterface<ShapeCase>
{
};

TEST_P(ParticleShapes, ParticlesOfEveryShapeBounceOffTheMirroredSlab)
{
    const ShapeCase& c = GetParam();
    // Sleeping particles are kept, so those that come to rest on the slab are still counted as
    // live at the end.
    load_drop(std::string(c.attributes) + " restitution='0.7' kill_sleeping='false'");
    tvx::EffectClasses::ParticleInstance* instance = play({0, 0, 80});
    ASSERT_NE(instance, nullptr);
    tvx::NovodexParticleWorld* w = particle_world();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(w->has_scene());
    // Asked before any frame has run: the mirroring happens while the effect is being started.
    EXPECT_TRUE(w->scene()->is_mirrored(*slab)) << "the first spawn mirrors the level around it";
    bool bounced = false;
    float lowest = 1e9f;
    // The fall from 80 to the slab at 200 units a second takes about 20 frames, so two seconds
    // leave time to bounce and settle.
    for (int i = 0; i < 120; ++i) {
        frame();
        for (std::int32_t k = 0; k < instance->particles.count; ++k) {
            const tvx::Particle& p = instance->particles.particles[k];
            // The particles start downwards at 200 and gravity only adds to that, so an upward
            // speed above 20 needs a rebound.
            if (w->live_count() > 0 && p.velocity.z > 20.0f)
                bounced = true;
            lowest = std::min(lowest, p.world_position.z);
        }
    }
    EXPECT_EQ(w->live_count(), 4u);
    EXPECT_TRUE(bounced) << c.name;
    // Never through the slab (20 units thick), and resting on its top.
    EXPECT_GT(lowest, 0.0f) << c.name;
    // The flattest shapes set the bound: a box 4 units thick lying flat on the top at 10 has its
    // centre at about 12.
    for (std::int32_t k = 0; k < instance->particles.count; ++k)
        EXPECT_GT(instance->particles.particles[k].world_position.z, 10.0f) << c.name << " " << k;
}

INSTANTIATE_TEST_SUITE_P(Shapes, ParticleShapes,
                         ::testing::Values(ShapeCase{"sphere", "shape='sphere' radius='5'"},
                                           ShapeCase{"box", "shape='box' radius='5'"},
                                           ShapeCase{"sized_box", "shape='box' dimensions='20 10 4'"},
                                           ShapeCase{"capsule", "shape='capsule' radius='4'"},
                                           ShapeCase{"edgy_box", "shape='edgy_box' dimensions='20 10 4'"}),
                         [](const ::testing::TestParamInfo<ShapeCase>& info) {
                             // gtest accepts only letters, digits and underscores here, and each
                             // name must be unique within the suite.
                             return std::string(info.param.name);
                         });

// One row of the material table. The velocity is the effect attribute as text, "x y z", and both
// bounds are inclusive.
struct MaterialCase
{
    const char* name;
    const char* attributes;
    const char* velocity;
    // What is measured after 90 frames: the highest rebound (z after the
    // first contact) or the distance slid along x.
    bool rebound;
    float at_least;
    float at_most;
};

class ParticleMaterials : public ParticleWorldLevel, public ::testing::WithParamInterface<MaterialCase>
{
};

TEST_P(ParticleMaterials, RestitutionAndFrictionComeFromTheParameters)
{
    const MaterialCase& c = GetParam();
    load_drop(std::string("shape='sphere' radius='5' kill_sleeping='false' ") + c.attributes, 1, c.velocity);
    // A ball of radius 5 rests with its centre at 15 on the top at 10. A rebound case starts 85
    // above that, a sliding case half a unit above it, so that it is in contact almost at once.
    tvx::EffectClasses::ParticleInstance* instance = play({0, 0, c.rebound ? 100.0f : 15.5f});
    ASSERT_NE(instance, nullptr);
    const tvx::Particle& p = instance->particles.particles[0];
    float rebound = 0.0f;
    bool touched = false;
    for (int i = 0; i < 90; ++i) {
        frame();
        // Heights count only after the ball has come within 2 units of its resting height;
        // otherwise the 85 units it is dropped from would be taken for a rebound.
        if (p.world_position.z < 17.0f)
            touched = true;
        if (touched)
            rebound = std::max(rebound, p.world_position.z - 15.0f);
    }
    const float measured = c.rebound ? rebound : p.world_position.x;
    EXPECT_GE(measured, c.at_least) << c.name;
    EXPECT_LE(measured, c.at_most) << c.name;
}

// Ideally a ball rises to the square of its restitution times the drop: 0.9 gives 0.81 x 85, about
// 69 units, well inside 40 to 90, and 0 gives none. The 5 allowed for the dead ball also covers
// the up to 2 units measured on first contact.
INSTANTIATE_TEST_SUITE_P(Cases, ParticleMaterials,
                         ::testing::Values(
                             // A ball dropped from 85 units above its resting height.
                             MaterialCase{"lively", "restitution='0.9'", "0 0 0", true, 40.0f, 90.0f},
                             MaterialCase{"dead", "restitution='0'", "0 0 0", true, 0.0f, 5.0f}),
                         [](const ::testing::TestParamInfo<MaterialCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(ParticleWorldLevel, StagedParticlesFlyTheirStageTimeBeforeTheyBecomeActors)
{
    // Half a second of staging is 30 frames. The test looks after 1 frame, after 21 (0.35 s, still
    // staged) and after 41 (0.68 s, all of them actors).
    load_drop("stage_time='0.5' kill_sleeping='false'", 2, "100 0 0");
    tvx::EffectClasses::ParticleInstance* instance = play({0, 0, 300});
    ASSERT_NE(instance, nullptr);
    tvx::NovodexParticleWorld* w = particle_world();
    ASSERT_NE(w, nullptr);
    frame();
    EXPECT_EQ(w->staged_count(), 2u);
    EXPECT_EQ(w->live_count(), 0u);
    for (int i = 0; i < 20; ++i)
        frame();
    // Moved by the world itself meanwhile: along the velocity and falling.
    const tvx::Particle& p = instance->particles.particles[0];
    // In 21 frames at 100 units a second a particle covers about 35 units, so 25 leaves some
    // slack.
    EXPECT_GT(p.world_position.x, 25.0f);
    EXPECT_LT(p.world_position.z, 300.0f);
    EXPECT_LT(p.velocity.z, 0.0f);
    EXPECT_EQ(w->live_count(), 0u) << "still staged a third of a second in";
    for (int i = 0; i < 20; ++i)
        frame();
    EXPECT_EQ(w->staged_count(), 0u);
    EXPECT_EQ(w->live_count(), 2u);
}

TEST_F(ParticleWorldLevel, SpinAndOrientationComeFromTheEnginesGeneratorAndAreReadBack)
{
    load_drop("angular_velocity='90 180' max_angular_velocity='120' kill_sleeping='false'", 1, "0 0 0");
    tvx::EffectClasses::ParticleInstance* instance = play({0, 0, 300});
    ASSERT_NE(instance, nullptr);
    tvx::NovodexParticleWorld* w = particle_world();
    ASSERT_NE(w, nullptr);
    // The draws the start makes: spin axis (r3, r2, r1), speed, then the
    // orientation's axis and angle.
    plat::crt_srand(77);
    // A copy of the generator's state, advanced in step with the real one. Seeding comes after
    // play(), so the draws compared are those of the first frame, and any further draw in between
    // would shift all that follow.
    std::uint32_t state = 77;
    auto draw = [&state] {
        // The C runtime's generator: the state wraps at 32 bits and 15 of its upper bits are the
        // result, 0 to 32767. Seed 77 gives the state 19010012 and so a first draw of 290.
        state = state * 214013u + 2531011u;
        return static_cast<float>((state >> 16) & 0x7FFF);
    };
    auto axis = [&draw] {
        // The draws are made in the order r1, r2, r3, but the first becomes z and the last x. None
        // is negative, so no component of the axis is either.
        const float r1 = draw(), r2 = draw(), r3 = draw();
        return Vector3{r3, r2, r1}.normalized();
    };
    const Vector3 spin_axis = axis();
    // The factor is 1 / 32767, so the speed covers 90 to 180 degrees a second, the range in the
    // attribute.
    const float speed = 90.0f + 90.0f * draw() * 3.0518509e-05f;
    const Vector3 turn_axis = axis();
    // The largest draw, 32767, gives a full turn in radians.
    const float angle = draw() * 0.00019175345f;
    frame();
    // Collects the step that frame() began, so that the actor can be read.
    novodex->fetch_all_results();
    ASSERT_EQ(w->live_count(), 1u);
    const plat::effects::Actor* actor = w->live().front().actor;
    // One step of the scene ran: the speed is held at the limit (120
    // degrees a second) when the draw asked for more.
    const plat::physics::Vec3 spin = actor->angular_velocity();
    const Vector3 got{spin.x, spin.y, spin.z};
    // The limit is applied in degrees before the change to radians: a drawn 150 becomes 120, or
    // about 2.09 radians a second.
    const float expected = std::min(speed, 120.0f) * 0.017453292f;
    EXPECT_NEAR(got.length(), expected, 1e-3f);
    EXPECT_NEAR(got.normalized().dot(spin_axis), 1.0f, 1e-3f);
    frame();
    tvx::GQuat start;
    start.set_axis_angle(turn_axis, angle);
    // The size of the dot product of two unit quaternions is the cosine of half the angle between
    // them; the sign is dropped because q and -q are the same rotation. At 120 degrees a second
    // two frames turn the particle by 4 degrees at most.
    const tvx::GQuat& read = instance->particles.particles[0].rotation;
    EXPECT_NE(read, (tvx::GQuat{0, 0, 0, 0})) << "the orientation is read back";
    // Turned on from the start pose by under two frames of spin.
    EXPECT_GT(std::fabs(read.dot(start)), std::cos(0.5f * (2.0f / 60.0f) * expected) - 1e-3f);
}

TEST_F(ParticleWorldLevel, AnEdgyBoxIsTheHullOfItsCornersAndRimAndIsCookedOnce)
{
    load_drop("shape='edgy_box' dimensions='20 10 4' kill_sleeping='false'", 2, "0 0 0");
    ASSERT_NE(play({0, 0, 300}), nullptr);
    // Taken after play() and before the first frame, because the hull is cooked when the particles
    // become actors.
    const std::int32_t cooked_before = novodex->cook_count();
    frame();
    tvx::NovodexParticleWorld* w = particle_world();
    ASSERT_EQ(w->live_count(), 2u);
    EXPECT_EQ(novodex->cook_count(), cooked_before + 1) << "two particles, one mesh";
    const plat::effects::CookedMesh* mesh = w->live().front().actor->first_shape_mesh();
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh, w->live().back().actor->first_shape_mesh());
    // Kit coordinates times 100 are world units; rounding to whole numbers allows an exact
    // comparison, and the set makes the order of the vertices irrelevant.
    std::set<std::tuple<int, int, int>> points;
    for (const plat::physics::Vec3& v : mesh->vertices())
        points.insert({static_cast<int>(std::lround(v.x * 100)), static_cast<int>(std::lround(v.y * 100)),
                       static_cast<int>(std::lround(v.z * 100))});
    // Twelve points: eight corners at half the dimensions (10, 5, 2), and four rim points at
    // mid-height, 2 units further out in both x and y (12, 7, 0).
    std::set<std::tuple<int, int, int>> expected;
    for (int sx : {-1, 1})
        for (int sy : {-1, 1}) {
            for (int sz : {-1, 1})
                expected.insert({10 * sx, 5 * sy, 2 * sz});
            expected.insert({12 * sx, 7 * sy, 0});
        }
    EXPECT_EQ(points, expected);
}

TEST_F(ParticleWorldLevel, ContactsPlayTheCollisionEffectOncePerQuietTimeAtTheContact)
{
    // A second slab under the distant spawn point, as the one at the origin ends at x = 500.
    add_slab({2000, 0, 0});
    load_drop("radius='5' restitution='0.8' kill_sleeping='false' collision_effect='spark' "
              "collision_effect_quiet_time='100'",
              3);
    ASSERT_NE(play({2000, 0, 60}), nullptr);
    tvx::NovodexParticleWorld* w = particle_world();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->scene()->origin.x, 2000.0f) << "the empty scene moved to the spawn point";
    // The particles reach the slab in about a quarter of a second, and the whole second lies
    // within the quiet time of 100, so later bounces add no spark.
    for (int i = 0; i < 60; ++i)
        frame();
    EXPECT_EQ(spark_count(), 1u) << "three particles touched, one effect in the quiet time";
}

TEST_F(ParticleWorldLevel, SlowParticlesPlayNoCollisionEffect)
{
    // The same fall onto the slab as in the test before, but with a filter far above what these
    // impacts reach.
    load_drop("radius='5' kill_sleeping='false' collision_effect='spark' collision_effect_filter='100000'",
              3);
    ASSERT_NE(play({0, 0, 60}), nullptr);
    for (int i = 0; i < 60; ++i)
        frame();
    EXPECT_EQ(spark_count(), 0u);
}

TEST_F(ParticleWorldLevel, ASpawnWithinTheMirrorRadiusMirrorsNothingNew)
{
    // This small slab spans x = 950 to 1050, out of reach of a radius of 600 around the origin.
    add_slab({1000, 0, 0}, 0.5f);
    load_drop("mirror_radius='600' kill_sleeping='false'", 1, "0 0 0");
    ASSERT_NE(play({0, 0, 300}), nullptr);
    tvx::NovodexParticleWorld* w = particle_world();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->scene()->is_mirrored(*slab));
    EXPECT_FALSE(w->scene()->is_mirrored(*bodies.back()));
    // 300 from the centre of the last mirroring is less than 600, so the bodies are not gathered
    // again.
    ASSERT_NE(play({300, 0, 300}), nullptr);
    EXPECT_FALSE(w->scene()->is_mirrored(*bodies.back())) << "within the radius of the last centre";
    // 700 from that centre is beyond the radius, so the level is mirrored anew around x = 700,
    // reaching to 1300 and taking in the small slab.
    ASSERT_NE(play({700, 0, 300}), nullptr);
    EXPECT_TRUE(w->scene()->is_mirrored(*bodies.back()));
}

TEST_F(ParticleWorldLevel, BodiesKeptOutOfTheKitAreNotMirrored)
{
    // Set before play(), since that is when the bodies to mirror are chosen.
    slab->body_template().flags |= tvx::body_flags::novodex_disabled;
    load_drop("kill_sleeping='false'", 1, "0 0 0");
    ASSERT_NE(play({0, 0, 300}), nullptr);
    EXPECT_FALSE(particle_world()->scene()->is_mirrored(*slab));
}

// The level's own bodies belong to no unit (the ground a world file loads):
// they are mirrored whatever the sample's slots, and particles bounce off
// them.
TEST_F(ParticleWorldLevel, TheLevelsOwnBodiesAreMirroredWhateverTheSlots)
{
    slab->set_unit(nullptr);
    load_drop("kill_sleeping='false' restitution='0.7' slot_mask='3 4'", 1, "0 0 -200");
    tvx::EffectClasses::ParticleInstance* instance = play({0, 0, 80});
    ASSERT_NE(instance, nullptr);
    tvx::NovodexParticleWorld* w = particle_world();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->scene()->is_mirrored(*slab));
    // A second and a half is several times what the particle needs to fall from 80 to the slab, so
    // without the mirrored body it would be far below by now.
    for (int i = 0; i < 90; ++i)
        frame();
    EXPECT_GT(instance->particles.particles[0].world_position.z, 10.0f) << "on the slab, not through it";
}

TEST_F(ParticleWorldLevel, BodiesOfUnitsOutsideTheSlotMaskAreNotMirrored)
{
    // The same mask as in the test before, but here the slab still belongs to the level unit, and
    // that alone keeps it out.
    load_drop("kill_sleeping='false' slot_mask='3 4'", 1, "0 0 0");
    ASSERT_NE(play({0, 0, 300}), nullptr);
    EXPECT_FALSE(particle_world()->scene()->is_mirrored(*slab)) << "the level's slot is 2";
}

} // namespace
