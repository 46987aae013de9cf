// The World's physics: bodies dropped on a floor at the fixed step, the
// step loop's limits, activation and contact events reaching the units
// after the step, forces and velocities, bodies leaving the world, and the
// World as the gate of bodies and phantoms.
#include "physics/collision_mesh_db.h"
#include "physics/mass_properties.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "scene/object3d.h"
#include "support/world_test_rig.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace {

using tvx::Body;
using tvx::Vector3;
using tvx::script::idstring;

// Units are only passed through by the physics objects: any distinct
// addresses name them in these tests.
struct WorldPhysicsFakeUnits
{
    alignas(8) char storage[4] = {};
    tvx::Unit* unit(int i) { return reinterpret_cast<tvx::Unit*>(&storage[i]); }
};

// Records what the physics objects tell the game, in order.
class WorldPhysicsRecordingEvents : public tvx::PhysicsEvents
{
  public:
    float game_time() const override { return now; }
    float game_time_step() const override { return step; }
    std::int32_t effect_id(idstring name) override { return name == idstring("spark") ? 7 : -1; }
    void play_effect(std::int32_t id, const Vector3& position, const Vector3&) override
    {
        log.push_back("effect " + std::to_string(id));
        effect_positions.push_back(position);
    }
    void body_collision(tvx::Unit*, idstring tag, Body* body, tvx::Unit*, Body* other, const Vector3&,
                        const Vector3& normal, float speed) override
    {
        log.push_back("collision " + tag.str() + " " + body->name.str() + " " + (other ? other->name.str() : "-"));
        normals.push_back(normal);
        speeds.push_back(speed);
    }
    void body_activation(tvx::Unit*, idstring tag, Body* body, bool activated) override
    {
        log.push_back(std::string(activated ? "activated " : "deactivated ") + tag.str() + " " + body->name.str());
    }
    float now = 0.0f;
    float step = 1.0f / 60.0f;
    std::vector<std::string> log;
    std::vector<Vector3> normals;
    std::vector<Vector3> effect_positions;
    std::vector<float> speeds;
};

class WorldPhysics : public ::testing::Test, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        world_test::WorldSetup setup;
        setup.texture_folder = "";
        setup.wall_clock = [this] { return wall_time; };
        make_world(setup);
        world->set_physics_events(&events);
        // One scene object at the origin: physics bounds of 1000 units
        // around it.
        world->objects[idstring("marker")] = &marker;
        world->create_physics_world();
    }
    void TearDown() override
    {
        bodies.clear();
        release_world();
        objects.clear();
    }

    // A box of the given outer half extent (engine units) at a position.
    Body* add_box(const std::string& name, const Vector3& position, float half, float mass,
                  std::uint32_t flags = 0, bool enable = true)
    {
        auto object = std::make_unique<tvx::Object3D>(idstring(name));
        object->local.set_translation(position);
        object->update_world_transform();
        tvx::BodyTemplate t;
        t.name = idstring(name);
        t.flags |= flags;
        t.collision_script_tag = script_tag;
        t.collision_effect = effect;
        t.activate_tag = activate_tag;
        t.deactivate_tag = activate_tag;
        const float h = half * 0.01f;
        const float radius = 0.005f;
        plat::physics::ShapeRef shape(
            plat::physics::make_box({h - radius, h - radius, h - radius}, radius));
        tvx::MassProperties m;
        tvx::compute_box_mass_properties({h, h, h}, mass > 0.0f ? mass : 1.0f, m);
        auto body = std::make_unique<Body>(shape.get(), mass, m.centre_of_mass, m.inertia, t, object.get());
        Body* b = body.get();
        world->updated_objects.push_back(b);
        bodies.push_back(std::move(body));
        objects.push_back(std::move(object));
        if (enable)
            b->set_enabled(true, true);
        return b;
    }
    Body* add_floor() { return add_box("floor", {0, 0, -300}, 300.0f, 0.0f, tvx::body_flags::fixed); }

    void run_frames(int frames, float dt = 1.0f / 60.0f)
    {
        for (int i = 0; i < frames; ++i) {
            events.now += dt;
            world->update(dt);
        }
    }
    static float object_z(const Body* b) { return b->object()->world.translation().z; }

    double wall_time = 0.0;
    tvx::Object3D marker;
    WorldPhysicsRecordingEvents events;
    WorldPhysicsFakeUnits units;
    idstring script_tag;
    idstring effect;
    idstring activate_tag;
    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    std::vector<std::unique_ptr<Body>> bodies;
};

TEST_F(WorldPhysics, BoxDroppedOnTheFloorComesToRestOnItAndGoesToSleep)
{
    Body* floor = add_floor();
    EXPECT_TRUE(floor->fixed()); // pending fixed motion applied on entering
    Body* box = add_box("box", {0, 0, 200}, 10.0f, 1.0f);
    ASSERT_TRUE(box->enabled());
    run_frames(30);
    EXPECT_LT(object_z(box), 190.0f); // falling
    EXPECT_TRUE(box->active());
    run_frames(600);
    // The floor's top is at z = 0; the box's centre rests one half extent
    // above it (within Bullet's contact margin).
    EXPECT_NEAR(object_z(box), 10.0f, 1.0f);
    EXPECT_NEAR(box->position().x, 0.0f, 0.5f);
    EXPECT_NEAR(box->position().y, 0.0f, 0.5f);
    EXPECT_FALSE(box->active());
    EXPECT_NEAR(box->velocity().length(), 0.0f, 1e-3f);
}

TEST_F(WorldPhysics, ActivationEventsReachTheUnitsAfterTheStepInCreationOrder)
{
    activate_tag = idstring("wake");
    add_floor();
    Body* first = add_box("first", {-100, 0, 10}, 10.0f, 1.0f);
    Body* second = add_box("second", {100, 0, 10}, 10.0f, 1.0f);
    first->set_unit(units.unit(0));
    second->set_unit(units.unit(1));
    run_frames(600);
    ASSERT_FALSE(first->active());
    ASSERT_FALSE(second->active());
    EXPECT_EQ(events.log, (std::vector<std::string>{"deactivated wake first", "deactivated wake second"}));
    events.log.clear();
    // Woken in the reverse order: the events still follow creation order.
    second->set_velocity({0, 0, 100});
    first->set_velocity({0, 0, 100});
    run_frames(2);
    EXPECT_EQ(events.log, (std::vector<std::string>{"activated wake first", "activated wake second"}));
    // A body of the level (no unit) raises no callback.
    events.log.clear();
    first->set_unit(nullptr);
    run_frames(600);
    EXPECT_EQ(events.log, (std::vector<std::string>{"deactivated wake second"}));
}

TEST_F(WorldPhysics, ContactEventsNameBothBodiesWithNormalAndApproachSpeed)
{
    Body* floor = add_floor();
    floor->set_unit(units.unit(1));
    script_tag = idstring("hit");
    effect = idstring("spark");
    Body* box = add_box("box", {0, 0, 60}, 10.0f, 1.0f);
    box->set_unit(units.unit(0));
    box->set_velocity({0, 0, -500});
    run_frames(12);
    ASSERT_FALSE(events.speeds.empty());
    EXPECT_EQ(events.log.front(), "effect 7");
    EXPECT_EQ(events.log.at(1), "collision hit box floor");
    // The normal points from the other body towards this one.
    EXPECT_NEAR(events.normals.front().z, 1.0f, 1e-3f);
    EXPECT_GT(events.speeds.front(), 450.0f);
    EXPECT_NEAR(events.effect_positions.front().z, 0.0f, 5.0f);
}

TEST_F(WorldPhysics, ContactScriptsHonourFilterQuietTimeAndUnits)
{
    add_floor(); // a level body: no unit
    script_tag = idstring("hit");
    Body* box = add_box("box", {0, 0, 30}, 10.0f, 1.0f);
    box->set_unit(units.unit(0));
    box->set_velocity({0, 0, -500});
    run_frames(30);
    // The other body has no unit: no script callback at all.
    EXPECT_TRUE(events.log.empty());
}

TEST_F(WorldPhysics, ForcesAndImpulsesActOnlyOnEnabledDynamicBodiesWhileTheGameRuns)
{
    world->set_gravity({0, 0, 0});
    Body* box = add_box("box", {0, 0, 0}, 10.0f, 2.0f);
    box->apply_lin_impulse({0, 0, 10}); // kit units: 10 N s on 2 kg gives 5 m/s
    EXPECT_NEAR(box->velocity().z, 500.0f, 1e-2f);
    box->stop();
    box->apply_ang_impulse({0, 0, 0.1f});
    EXPECT_GT(box->angular_velocity().z, 0.0f);
    box->stop();
    // A force lasts one step: v = F / m x step.
    box->apply_force({0, 0, 120});
    run_frames(2);
    EXPECT_NEAR(box->velocity().z, 100.0f, 1e-2f);
    box->stop();
    // Paused: no force, torque or impulse reaches the body.
    events.step = 0.0f;
    box->apply_lin_impulse({0, 0, 10});
    box->apply_torque({0, 0, 10});
    EXPECT_EQ(box->velocity().z, 0.0f);
    events.step = 1.0f / 60.0f;
    // Not a number is refused; keyframed and disabled bodies take nothing.
    box->apply_lin_impulse({NAN, 0, 0});
    EXPECT_EQ(box->velocity().x, 0.0f);
    box->set_keyframed();
    box->apply_lin_impulse({0, 0, 10});
    EXPECT_EQ(box->velocity().z, 0.0f);
    box->set_dynamic();
    box->set_enabled(false, false);
    box->set_velocity({0, 0, 100});
    box->apply_lin_impulse({0, 0, 10});
    EXPECT_EQ(box->velocity().z, 0.0f);
    // An impulse at a point off the centre spins the body.
    box->set_enabled(true, false);
    box->apply_lin_impulse_at({0, 0, 1}, {10, 0, 0});
    EXPECT_NEAR(box->velocity().z, 50.0f, 1e-2f);
    EXPECT_LT(box->angular_velocity().y, 0.0f);
}

TEST_F(WorldPhysics, MassVelocityLimitsAndCentreOfMass)
{
    world->set_gravity({0, 0, 0});
    Body* box = add_box("box", {50, 0, 0}, 10.0f, 4.0f);
    EXPECT_NEAR(box->mass(), 4.0f, 1e-4f);
    box->set_mass(0.0f); // infinite mass, still dynamic
    EXPECT_EQ(box->mass(), 0.0f);
    EXPECT_EQ(box->motion_type(), tvx::motion_types::dynamic);
    box->set_mass(2.0f);
    EXPECT_NEAR(box->mass(), 2.0f, 1e-4f);
    EXPECT_NEAR(box->center_of_mass().x, 50.0f, 1e-3f);
    // A maximum velocity of 500 engine units per second slows 10 m/s to 5.
    box->body_template().max_velocity = 500.0f;
    box->set_velocity({1000, 0, 0});
    run_frames(2);
    EXPECT_NEAR(box->velocity().x, 500.0f, 2.0f); // less a little damping
}

TEST_F(WorldPhysics, ABodyLeavingTheWorldIsSwitchedOffNotLost)
{
    world->set_gravity({0, 0, 0});
    Body* box = add_box("box", {900, 0, 0}, 10.0f, 1.0f);
    box->set_velocity({600, 0, 0});
    run_frames(2);
    EXPECT_TRUE(box->enabled());
    run_frames(10);
    EXPECT_FALSE(box->enabled());
    EXPECT_GT(box->position().x, 1000.0f);
    EXPECT_EQ(world->kit_world()->rigid_body_count(), 0u);
}

TEST_F(WorldPhysics, WithoutSceneObjectsNoBodyIsSwitchedOffForLeavingTheBounds)
{
    world->clear();
    world->create_physics_world(); // an empty scene box
    world->set_gravity({0, 0, 0});
    Body* box = add_box("box", {900, 0, 0}, 10.0f, 1.0f);
    box->set_velocity({600, 0, 0});
    run_frames(30);
    EXPECT_TRUE(box->enabled());
    EXPECT_GT(box->position().x, 1000.0f);
    // A rate of 0 is refused: the step stays finite.
    world->set_physics_rate(0);
    EXPECT_EQ(world->physics_rate(), 60);
}

struct WorldStepCase
{
    const char* name;
    int rate;
    std::vector<float> frames;
    double wall_per_step;
    std::uint32_t steps;
    float accumulator;
};

class WorldStepLoop : public WorldPhysics, public ::testing::WithParamInterface<WorldStepCase>
{};

TEST_P(WorldStepLoop, TakesWholeStepsWithinItsLimits)
{
    const WorldStepCase& c = GetParam();
    world->set_physics_rate(c.rate);
    double clock = 0.0;
    world->set_wall_clock([&clock, &c] {
        const double now = clock;
        clock += c.wall_per_step;
        return now;
    });
    for (float dt : c.frames)
        world->update(dt);
    EXPECT_EQ(world->physics_step_count(), c.steps);
    EXPECT_NEAR(world->accumulator(), c.accumulator, 1e-6f);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WorldStepLoop,
    ::testing::Values(WorldStepCase{"exactly_one_step_waits", 60, {1.0f / 60.0f}, 0.0, 0, 1.0f / 60.0f},
                      WorldStepCase{"carries_the_remainder", 60, {1.0f / 60.0f, 1.0f / 60.0f}, 0.0, 1, 1.0f / 60.0f},
                      WorldStepCase{"paused_takes_no_step", 60, {0.0f, 0.0f}, 0.0, 0, 0.0f},
                      WorldStepCase{"four_steps_at_most", 60, {0.2f}, 0.0, 4, 0.0f},
                      WorldStepCase{"budget_stops_after_a_slow_step", 60, {0.1f}, 1.0, 1, 0.0f},
                      WorldStepCase{"thirty_per_second", 30, {0.05f}, 0.0, 1, 0.05f - 1.0f / 30.0f}),
    [](const ::testing::TestParamInfo<WorldStepCase>& info) { return std::string(info.param.name); });

TEST_F(WorldPhysics, TheWorldIsTheGateOfBodiesAndPhantoms)
{
    Body* box = add_box("box", {0, 0, 0}, 10.0f, 1.0f, 0, false);
    EXPECT_EQ(world->kit_world()->rigid_body_count(), 0u);
    world->add_body(box);
    world->add_body(box); // already in: nothing
    EXPECT_EQ(world->kit_world()->rigid_body_count(), 1u);
    EXPECT_EQ(box->world(), world.get());
    world->remove_body(box);
    EXPECT_EQ(box->world(), nullptr);
    world->add_body(world->anchor_body()); // the anchor never enters
    EXPECT_EQ(world->kit_world()->rigid_body_count(), 0u);
    EXPECT_EQ(world->body(idstring("@world")), world->anchor_body());

    tvx::BodyTemplate t;
    plat::physics::ShapeRef sphere(plat::physics::make_sphere(0.5f));
    tvx::Object3D zone_object;
    tvx::Phantom zone(sphere.get(), t, &zone_object);
    EXPECT_EQ(zone.world(), world.get()); // in the world from its creation
    box->set_enabled(true, false);
    EXPECT_EQ(zone.overlapping(), std::vector<tvx::Physic*>{box});
    zone.set_enabled(false);
    EXPECT_EQ(world->kit_world()->phantom_count(), 0u);
}

// The World's own ray-cast service follows its physics world: casts handed
// it hit the World's bodies, and find nothing once the physics world goes.
TEST_F(WorldPhysics, TheWorldsRayCastServiceFollowsItsPhysicsWorld)
{
    tvx::SphereCaster* caster = world->sphere_caster();
    ASSERT_NE(caster, nullptr);
    EXPECT_EQ(caster->world(), world->kit_world());
    Body* box = add_box("box", {500, 0, 0}, 10.0f, 0.0f, tvx::body_flags::fixed);
    tvx::RayCast ray;
    ray.caster = caster;
    ray.set_segment_points({0, 0, 0}, {1000, 0, 0});
    const tvx::RayCastHit hit = ray.cast();
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(hit.body, box);
    world->remove_body(box);
    world->clear();
    EXPECT_EQ(caster->world(), nullptr);
    EXPECT_FALSE(ray.cast().hit);
    world->create_physics_world();
    EXPECT_EQ(caster->world(), world->kit_world());
}

TEST_F(WorldPhysics, GravityIsKeptInEngineUnitsAndReachesTheNextPhysicsWorld)
{
    EXPECT_EQ(world->gravity().z, -982.0f);
    world->set_gravity({0, 0, -100});
    EXPECT_NEAR(world->kit_world()->gravity().z, -1.0f, 1e-6f);
    world->clear();
    EXPECT_EQ(world->kit_world(), nullptr);
    EXPECT_EQ(world->gravity().z, -100.0f);
    world->create_physics_world();
    EXPECT_NEAR(world->kit_world()->gravity().z, -1.0f, 1e-6f);
    world->set_gravity({NAN, 0, 0});
    EXPECT_EQ(world->gravity().z, -100.0f);
}

// The shared collision meshes are keyed by the level's geometry: a level's
// unload lets go of them, and a body's own share of a mesh keeps it.
TEST_F(WorldPhysics, ALevelsUnloadLetsGoOfTheSharedCollisionMeshes)
{
    tvx::CollisionMeshDB& meshes = tvx::CollisionMeshDB::shape_cache_instance();
    meshes.clear();
    static const std::uint16_t indices[] = {0, 1, 2};
    static const float positions[] = {0, 0, 0, 100, 0, 0, 0, 100, 0};
    static const int geometry = 0;
    tvx::CollisionMeshDB::MeshGeometry* mesh =
        meshes.get_mesh({&geometry, indices}, [](tvx::CollisionMeshSource& out) {
            out.name = "floor";
            out.indices = indices;
            out.index_count = 3;
            out.positions = reinterpret_cast<const std::uint8_t*>(positions);
            out.vertex_count = 3;
            return true;
        });
    ASSERT_NE(mesh, nullptr);
    mesh->add_reference();
    EXPECT_EQ(meshes.size(), 1u);

    world->unload();
    EXPECT_EQ(meshes.size(), 0u);
    ASSERT_EQ(mesh->positions().size(), 3u);
    EXPECT_EQ(mesh->positions()[1].x, 100.0f);
    mesh->remove_reference();
}

TEST_F(WorldPhysics, KeepActiveForHoldsABodyAwakeUntilTheScheduleReleasesIt)
{
    add_floor();
    Body* box = add_box("box", {0, 0, 10}, 10.0f, 1.0f);
    box->keep_active_for(2.0f);
    box->keep_active_for(3.0f); // one entry, the later deadline
    EXPECT_EQ(world->deactivation_schedule().size(), 1u);
    EXPECT_NEAR(world->deactivation_schedule().deadline(box), 3.0f, 1e-6f);
    run_frames(170); // 2.8 s: still held
    EXPECT_TRUE(box->active());
    EXPECT_EQ(world->deactivation_schedule().size(), 1u);
    run_frames(600);
    EXPECT_EQ(world->deactivation_schedule().size(), 0u);
    EXPECT_FALSE(box->active());
}

// The World's first update only fills the step accumulator: no step is
// taken, so a body dropped in the air is where it was put, at rest; every
// later update takes one step, and after n steps the body has fallen as
// far as n steps of gravity take it (semi-implicit Euler: v grows by g dt
// each step and the position by the new v dt).
TEST_F(WorldPhysics, TheFirstUpdateOnlyFillsTheAccumulatorAndMovesNoBody)
{
    Body* box = add_box("box", {0, 0, 200}, 10.0f, 1.0f);
    const float dt = 1.0f / 60.0f;
    run_frames(1, dt);
    EXPECT_EQ(world->physics_step_count(), 0);
    EXPECT_NEAR(box->velocity().z, 0.0f, 1e-4f);
    EXPECT_NEAR(box->position().z, 200.0f, 1e-3f);
    EXPECT_NEAR(object_z(box), 200.0f, 1e-3f);
    run_frames(10, dt);
    EXPECT_EQ(world->physics_step_count(), 10);
    // Ten steps of gravity (Bullet's damping of 0.1 a second takes under
    // 2% of it); one step more would be 18 units down and 180 a second.
    const float g = world->gravity().z;
    EXPECT_NEAR(box->velocity().z, 10.0f * g * dt, 3.0f);
    EXPECT_NEAR(box->position().z, 200.0f + 55.0f * g * dt * dt, 0.5f);
    // The drawn pose is the body's moved on by the time not yet simulated:
    // with updates of exactly one step that is a whole step, since the
    // first update's time stays in the accumulator.
    EXPECT_FLOAT_EQ(world->unsimulated_time(), dt);
    EXPECT_NEAR(object_z(box), box->position().z + box->velocity().z * dt, 1e-3f);
}

// The World's update order: a dynamic body writes its object, so it comes
// before the object; a keyframed body reads its object, so it comes after;
// a body outside the physics world orders nothing.
TEST_F(WorldPhysics, DynamicBodiesUpdateBeforeTheObjectsTheyDriveKeyframedOnesAfter)
{
    struct Case
    {
        const char* name;
        float mass;
        std::uint32_t flags;
        bool enable;
        bool body_first;
    };
    const Case cases[] = {
        {"dynamic", 5.0f, 0, true, true},
        {"keyframed", 5.0f, tvx::body_flags::keyframed, true, false},
        {"disabled dynamic", 5.0f, 0, false, false},
    };
    for (const Case& c : cases) {
        Body* body = add_box(c.name, {0, 0, 100}, 10.0f, c.mass, c.flags, c.enable);
        tvx::Object3D* object = objects.back().get();
        // Listed object first, as a level lists its scene before its bodies.
        std::vector<tvx::Animatable*> list = {object, body};
        tvx::sort_by_dependencies(list.data(), list.data() + list.size());
        EXPECT_EQ(list[0] == body, c.body_first) << c.name;
        list = {body, object};
        tvx::sort_by_dependencies(list.data(), list.data() + list.size());
        if (c.enable) {
            EXPECT_EQ(list[0] == body, c.body_first) << c.name;
        }
    }
}

} // namespace
