// Fluids of the effect scenes: particles settling in a box keep their
// count and stay inside it, particles bouncing off a floor with the
// restitution and adhesion asked for, the particle limit, lives, emitters,
// the write buffer and steps of any length.
#include "platform/particle_physics/effects_sdk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using plat::effects::Fluid;
using plat::effects::FluidDescriptor;
using plat::effects::FluidParticleRecord;
using plat::effects::Vec3;

// A kit with one scene (substeps of 1/60 s, at most 4 a frame).
struct FluidSceneKit
{
    // The SDK comes first because the scene is made from it. Default descriptors are used, so a
    // test that needs another gravity sets it afterwards.
    FluidSceneKit()
    {
        sdk = plat::effects::Sdk::create(plat::effects::kSdkVersion, nullptr, {});
        scene = sdk->create_scene({});
    }
    // Only the SDK is released; the scene and the fluids made from it get no release of their own
    // here. Pointers to them must not be used once the kit is gone.
    ~FluidSceneKit() { sdk->release(); }
    // The descriptor has no body, which makes the actor static. A failed assertion leaves only
    // this helper, so the calling test goes on without the box.
    void add_static_box(const Vec3& centre, const Vec3& half)
    {
        plat::effects::ShapeDescriptor shape(plat::effects::SHAPE_DESC_BOX);
        shape.half_extents = half;
        plat::effects::ActorDescriptor actor;
        actor.shapes = {&shape};
        actor.global_pose.translation = centre;
        ASSERT_NE(scene->create_actor(actor), nullptr);
    }
    // Each simulate is paired with a fetch_results before the next one. With the default dt a
    // frame is a single substep, so n frames are n / 60 seconds.
    void frames(int n, float dt = 1.0f / 60.0f)
    {
        for (int i = 0; i < n; ++i) {
            scene->simulate(dt);
            scene->fetch_results();
        }
    }
    plat::effects::Sdk* sdk = nullptr;
    plat::effects::Scene* scene = nullptr;
};

// The defaults give a particle at rest whose life of 0 means that it does not run out.
FluidParticleRecord fluid_particle(const Vec3& p, const Vec3& v = {}, float life = 0.0f)
{
    FluidParticleRecord r;
    r.position = p;
    r.velocity = v;
    r.life = life;
    return r;
}

TEST(EffectsFluid, ParticlesSettlingInABoxKeepTheirCountAndStayInside)
{
    for (const int method : {plat::effects::FLUID_METHOD_SPH, plat::effects::FLUID_METHOD_NO_INTERACTION}) {
        SCOPED_TRACE(method);
        // A new kit for each method, so that no particle or wall carries over.
        FluidSceneKit kit;
        // A closed box, inside x and y in [-0.1, 0.1], z in [0, 0.4]; the
        // walls reach past the floor and the lid, so that their rounded
        // edges (the kit's margins) leave no groove.
        kit.add_static_box({0, 0, -0.05f}, {0.2f, 0.2f, 0.05f});
        // The inner faces follow from centre and half extent: -0.15 + 0.05 = -0.1 here, -0.05 +
        // 0.05 = 0 for the floor and 0.45 - 0.05 = 0.4 for the lid.
        kit.add_static_box({-0.15f, 0, 0.15f}, {0.05f, 0.3f, 0.25f});
        kit.add_static_box({0.15f, 0, 0.15f}, {0.05f, 0.3f, 0.25f});
        kit.add_static_box({0, -0.15f, 0.15f}, {0.3f, 0.05f, 0.25f});
        kit.add_static_box({0, 0.15f, 0.15f}, {0.3f, 0.05f, 0.25f});
        kit.add_static_box({0, 0, 0.45f}, {0.2f, 0.2f, 0.05f});
        FluidDescriptor d;
        d.method = method;
        d.max_particles = 1000;
        Fluid* fluid = kit.scene->create_fluid(d);
        std::vector<FluidParticleRecord> start;
        // 8 * 8 * 4 = 256 particles, 0.02 apart, from -0.07 to 0.07 in x and y and 0.05 to 0.11 in
        // z, so all start clear of the walls. Neighbouring columns get opposite speeds in x: they
        // run into each other and the walls, while the sum of their momentum is zero.
        for (int x = 0; x < 8; ++x)
            for (int y = 0; y < 8; ++y)
                for (int z = 0; z < 4; ++z)
                    start.push_back(
                        fluid_particle({-0.07f + 0.02f * x, -0.07f + 0.02f * y, 0.05f + 0.02f * z},
                                       {0.3f * (x % 2 ? 1 : -1), 0, 0}));
        ASSERT_EQ(fluid->add_particles(start.data(), static_cast<std::uint32_t>(start.size())), 256u);
        std::vector<FluidParticleRecord> written(300);
        // A start value that no correct count can equal, so that the 256 expected below proves a
        // write. The buffer holds 300, more than the particles, and so does not cut the count.
        std::uint32_t count = 12345;
        fluid->set_write_data(written.data(), 300, &count);
        kit.frames(180);
        ASSERT_EQ(fluid->particle_count(), 256u);
        EXPECT_EQ(count, 256u);
        // Inside, give or take a quarter of the rest spacing (the casts
        // find surfaces to a few millimetres).
        const float e = 0.005f;
        for (const FluidParticleRecord& p : fluid->particles()) {
            // One sum tests all three coordinates: a NaN or an infinity in any of them makes the
            // sum not finite, and so do two infinities of opposite sign.
            ASSERT_TRUE(std::isfinite(p.position.x + p.position.y + p.position.z));
            EXPECT_GE(p.position.x, -0.1f - e);
            EXPECT_LE(p.position.x, 0.1f + e);
            EXPECT_GE(p.position.y, -0.1f - e);
            EXPECT_LE(p.position.y, 0.1f + e);
            EXPECT_GE(p.position.z, -e);
            EXPECT_LE(p.position.z, 0.4f + e);
        }
    }
}

TEST(EffectsFluid, ParticlesBounceOffAFloorAsItsValuesSay)
{
    // The expected velocity splits in two: the part along the floor is scaled by 1 - adhesion, and
    // the part into it is turned round and scaled by the restitution. The last row gives 0.5 * (1
    // - 0.5) = 0.25 and 1 * 0.5 = 0.5.
    struct Case
    {
        const char* what;
        float restitution;
        float adhesion;
        Vec3 velocity_after;
    };
    const Case cases[] = {
        {"restitution 1, no adhesion: mirrored", 1.0f, 0.0f, {0.5f, 0, 1.0f}},
        {"restitution 0.5", 0.5f, 0.0f, {0.5f, 0, 0.5f}},
        {"restitution 0, adhesion 1: stuck", 0.0f, 1.0f, {0, 0, 0}},
        {"adhesion 0.5 halves the sliding", 0.5f, 0.5f, {0.25f, 0, 0.5f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FluidSceneKit kit;
        // Without gravity the contact alone changes the velocity, so the expected numbers need no
        // correction for the step.
        kit.scene->set_gravity({0, 0, 0});
        kit.add_static_box({0, 0, -0.5f}, {1, 1, 0.5f}); // top at z = 0
        FluidDescriptor d;
        d.method = plat::effects::FLUID_METHOD_NO_INTERACTION;
        d.static_restitution = c.restitution;
        d.static_adhesion = c.adhesion;
        Fluid* fluid = kit.scene->create_fluid(d);
        // At 1 m/s the particle would go 1/60 m, about 0.017, in the frame. It starts 0.01 above
        // the floor, so the contact falls within this one step.
        const FluidParticleRecord p = fluid_particle({0, 0, 0.01f}, {0.5f, 0, -1.0f});
        ASSERT_EQ(fluid->add_particles(&p, 1), 1u);
        kit.frames(1);
        const FluidParticleRecord& after = fluid->particles()[0];
        EXPECT_NEAR(after.velocity.x, c.velocity_after.x, 1e-4f);
        EXPECT_NEAR(after.velocity.z, c.velocity_after.z, 1e-4f);
        // Holds for the bouncing rows too: the particle ends the frame where it touched, and its
        // new velocity moves it only from the next frame on.
        EXPECT_NEAR(after.position.z, 0.1f * d.rest_spacing, 1e-4f) << "at the collision distance";
    }
}

TEST(EffectsFluid, FluidsLandOnEveryKindOfFloorAndTheirTrianglesAreTheirsAlone)
{
    // A floor 2 m a side with its top at z = 0: an actor (a box, a cooked
    // hull, a moving hull) or cooked fluid triangles that only the fluid
    // meets; without one the fluid and a falling ball go down through z = 0.
    enum Floor
    {
        none,
        box,
        hull,
        moving_hull,
        triangles
    };
    const struct
    {
        const char* name;
        Floor floor;
    } cases[] = {{"no floor", none},
                 {"a box", box},
                 {"a hull", hull},
                 {"a moving hull", moving_hull},
                 {"fluid triangles", triangles}};
    // Two triangles over the same 2 m square, both counterclockwise seen from above. Fluid cooking
    // takes no indices, so the shared corners are repeated.
    const std::vector<Vec3> square = {{-1, -1, 0}, {1, -1, 0}, {1, 1, 0}, {-1, -1, 0}, {1, 1, 0}, {-1, 1, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FluidSceneKit kit;
        plat::effects::CookedMesh* mesh = nullptr;
        if (c.floor == box) {
            kit.add_static_box({0, 0, -0.1f}, {1, 1, 0.1f});
        } else if (c.floor == hull || c.floor == moving_hull) {
            std::vector<Vec3> corners;
            // The bits of i choose the sides: i = 5 sets bits 0 and 2 and gives (1, -1, 0). The
            // top is at z = 0, like the box's, so one set of limits fits every floor.
            for (int i = 0; i < 8; ++i)
                corners.push_back({(i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 0.0f : -0.2f});
            plat::effects::MemoryWriteBuffer cooked;
            ASSERT_TRUE(plat::effects::cook_convex_mesh(corners, plat::effects::COOK_FLAG_HARDWARE, cooked));
            plat::effects::MemoryReadBuffer in(cooked);
            std::string error;
            mesh = kit.sdk->create_mesh(in, error);
            ASSERT_NE(mesh, nullptr) << error;
            plat::effects::ShapeDescriptor shape(plat::effects::SHAPE_DESC_CONVEX);
            shape.mesh = mesh;
            // The static and the moving hull differ only in whether this body is handed over.
            // Being kinematic, it is not pulled down by gravity and stays under the drops.
            plat::effects::BodyDescriptor kinematic;
            kinematic.mass = 1.0f;
            kinematic.flags = plat::effects::BODY_FLAG_KINEMATIC;
            plat::effects::ActorDescriptor actor;
            actor.shapes = {&shape};
            actor.body = c.floor == moving_hull ? &kinematic : nullptr;
            ASSERT_NE(kit.scene->create_actor(actor), nullptr);
        } else if (c.floor == triangles) {
            plat::effects::MemoryWriteBuffer cooked;
            ASSERT_TRUE(
                plat::effects::cook_fluid_triangles({50.0f, 1.2f, 3.6f, 256}, square.data(), 2, cooked));
            plat::effects::MemoryReadBuffer in(cooked);
            std::string error;
            ASSERT_TRUE(kit.scene->load_fluid_triangles(in, error)) << error;
            EXPECT_EQ(kit.scene->fluid_triangles().size(), 6u);
            EXPECT_EQ(kit.scene->fluid_cooking_values().packet_size, 256u);
            // Damaged bytes leave the triangles there.
            plat::effects::MemoryReadBuffer cut(cooked.data(), cooked.size() - 1);
            EXPECT_FALSE(kit.scene->load_fluid_triangles(cut, error));
            EXPECT_EQ(kit.scene->fluid_triangles().size(), 6u);
        }
        // Debris: a ball that moves on its own, beside the drops.
        plat::effects::ShapeDescriptor ball(plat::effects::SHAPE_DESC_SPHERE);
        ball.radius = 0.05f;
        plat::effects::BodyDescriptor body;
        body.mass = 1.0f;
        plat::effects::ActorDescriptor actor;
        actor.shapes = {&ball};
        actor.body = &body;
        // Above the 2 m floor but away from the drops, which lie between -0.1 and 0.06 in x and y.
        // With a radius of 0.05 the ball touches none of them at the start, and its fall tells
        // about the floor alone.
        actor.global_pose.translation = {0.5f, 0.5f, 0.3f};
        plat::effects::Actor* debris = kit.scene->create_actor(actor);
        ASSERT_NE(debris, nullptr);
        FluidDescriptor d;
        d.method = plat::effects::FLUID_METHOD_SPH;
        d.static_restitution = 0.1f;
        d.dynamic_restitution = 0.1f;
        Fluid* fluid = kit.scene->create_fluid(d);
        std::vector<FluidParticleRecord> drops;
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y)
                drops.push_back(fluid_particle({-0.1f + 0.04f * float(x), -0.1f + 0.04f * float(y), 0.3f}));
        ASSERT_EQ(fluid->add_particles(drops.data(), 25), 25u);
        kit.frames(120);
        ASSERT_EQ(fluid->particle_count(), 25u);
        for (const FluidParticleRecord& p : fluid->particles()) {
            // The lower limit has no tolerance: a particle resting at its collision distance is
            // above z = 0, so any below it has gone into the floor.
            if (c.floor != none) {
                EXPECT_GE(p.position.z, 0.0f) << "resting on the floor";
                EXPECT_LT(p.position.z, 0.1f);
            } else {
                EXPECT_LT(p.position.z, -1.0f) << "fallen";
            }
        }
        // With no floor the ball must fall, which shows that nothing else holds it. With fluid
        // triangles it must fall just the same while the drops stay. The other floors make no
        // claim about it.
        if (c.floor == none || c.floor == triangles) {
            EXPECT_LT(debris->global_pose().translation.z, -1.0f) << "the triangles are not the actors'";
        }
        // Released while the SDK that made it still exists; the kit's destructor runs after this,
        // at the end of the pass.
        if (mesh)
            kit.sdk->release_mesh(mesh);
    }
}

TEST(EffectsFluid, TheCountNeverPassesTheLimitAndLivesRunOut)
{
    FluidSceneKit kit;
    FluidDescriptor d;
    d.method = plat::effects::FLUID_METHOD_NO_INTERACTION;
    d.max_particles = 100000; // clamped to 65535
    Fluid* big = kit.scene->create_fluid(d);
    EXPECT_EQ(big->descriptor().max_particles, plat::effects::kFluidParticleLimit);
    d.max_particles = 3;
    Fluid* fluid = kit.scene->create_fluid(d);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The limit is 3. The NaN particle is dropped without using up a place, the next three fill
    // the fluid with lives of 0.05 s, endless and 0.5 s, and the last finds no room.
    const FluidParticleRecord batch[] = {fluid_particle({nan, 0, 0}), fluid_particle({0, 0, 0}, {}, 0.05f),
                                         fluid_particle({1, 0, 0}), fluid_particle({2, 0, 0}, {}, 0.5f),
                                         fluid_particle({3, 0, 0})};
    EXPECT_EQ(fluid->add_particles(batch, 5), 3u) << "the NaN one skipped, the fifth refused";
    // Room for two of the three particles, so that the capacity and not the particle count has to
    // bound what is written.
    std::vector<FluidParticleRecord> written(2);
    std::uint32_t count = 0;
    fluid->set_write_data(written.data(), 2, &count);
    kit.frames(1);
    EXPECT_EQ(count, 2u) << "never past the capacity handed over";
    kit.frames(3); // 4/60 s: the 0.05 s life is over
    EXPECT_EQ(fluid->particle_count(), 2u);
    // 64 frames in all, about 1.07 s, which is past the life of 0.5 s as well.
    kit.frames(60);
    EXPECT_EQ(fluid->particle_count(), 1u) << "a life of 0 never ends";
    EXPECT_EQ(kit.scene->fluid_count(), 2u);
    // Releasing one fluid must leave the scene's other one in place.
    kit.scene->release_fluid(big);
    EXPECT_EQ(kit.scene->fluid_count(), 1u);
}

TEST(EffectsFluid, StepsOfAnyLengthStayBounded)
{
    struct Case
    {
        const char* what;
        float dt;
        float fall; // of a particle at rest without gravity... under 1 m/s^2
    };
    const float h = 1.0f / 60.0f;
    // The first four lengths give no usable time, so the particle must stay exactly where it was.
    // The last is cut to four substeps, and the velocity grows before the position moves: 1 + 2 +
    // 3 + 4 = 10, times h^2 = 1/3600, is about 0.0028 m.
    const Case cases[] = {
        {"zero", 0.0f, 0.0f},
        {"negative", -1.0f, 0.0f},
        {"not a number", std::numeric_limits<float>::quiet_NaN(), 0.0f},
        {"infinite", std::numeric_limits<float>::infinity(), 0.0f},
        // At most four substeps: v = k h, x = h^2 (1 + 2 + 3 + 4).
        {"huge", 1e30f, 10.0f * h * h},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FluidSceneKit kit;
        kit.scene->set_gravity({0, 0, -1});
        FluidDescriptor d;
        d.method = plat::effects::FLUID_METHOD_NO_INTERACTION;
        Fluid* fluid = kit.scene->create_fluid(d);
        const FluidParticleRecord p = fluid_particle({0, 0, 0});
        fluid->add_particles(&p, 1);
        kit.frames(1, c.dt);
        EXPECT_NEAR(fluid->particles()[0].position.z, -c.fall, 1e-6f);
    }
}

TEST(EffectsFluid, EmittersEmitAlongTheirAxisUpToTheirLimit)
{
    FluidSceneKit kit;
    kit.scene->set_gravity({0, 0, 0});
    FluidDescriptor d;
    d.method = plat::effects::FLUID_METHOD_NO_INTERACTION;
    Fluid* fluid = kit.scene->create_fluid(d);
    plat::effects::FluidEmitterDescriptor e;
    // At a constant rate of 60 a second, each frame of 1/60 s owes one particle. That makes the
    // counts below exact: 6 after 6 frames.
    e.type = plat::effects::FLUID_EMITTER_CONSTANT_FLOW_RATE;
    e.rate = 60.0f;
    e.max_particles = 10;
    e.velocity = 2.0f;
    // Local z is world x.
    e.pose.rotation[0] = 0;
    e.pose.rotation[2] = 1;
    e.pose.rotation[6] = -1;
    e.pose.rotation[8] = 0;
    e.pose.translation = {5, 0, 0};
    plat::effects::FluidEmitter* emitter = fluid->create_emitter(e);
    kit.frames(6); // 0.1 s at 60 a second
    EXPECT_EQ(fluid->particle_count(), 6u);
    EXPECT_EQ(emitter->live(), 6u);
    for (const FluidParticleRecord& p : fluid->particles()) {
        EXPECT_NEAR(p.velocity.x, 2.0f, 1e-5f);
        // They start at the emitter's x of 5 and must have moved on along +x, so the axis decides
        // the path as well as the velocity.
        EXPECT_GT(p.position.x, 5.0f);
    }
    // At this rate 60 more frames would bring the total to 66; the limit of 10 stops it.
    kit.frames(60);
    EXPECT_EQ(fluid->particle_count(), 10u) << "the emitter's limit";
    // The pointer is not used after this. The frames that follow show that neither the count nor
    // the particles depended on the emitter.
    fluid->release_emitter(emitter);
    EXPECT_EQ(fluid->emitter_count(), 0u);
    kit.frames(10);
    EXPECT_EQ(fluid->particle_count(), 10u) << "its particles stay";
}

// An emitter placed or aimed by values that are not numbers (a broken
// transform upstream) makes no particles, and the particles already there
// stay as they were: a single NaN particle would poison its neighbours.
TEST(EffectsFluid, EmittersWithBrokenValuesMakeNoParticles)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case
    {
        const char* what;
        Vec3 translation;
        float velocity;
    };
    // One broken value a row, the other one sound, so that each has to be caught by itself.
    const Case cases[] = {
        {"position", {nan, 0, 0}, 2.0f},
        {"velocity", {5, 0, 0}, nan},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FluidSceneKit kit;
        kit.scene->set_gravity({0, 0, 0});
        FluidDescriptor d;
        // The method in which particles act on each other, and so the one in which a NaN could
        // spread to the resting particle.
        d.method = plat::effects::FLUID_METHOD_SPH;
        Fluid* fluid = kit.scene->create_fluid(d);
        // It sits where the second row's emitter stands, so whatever that emitter let out would be
        // right beside it.
        const FluidParticleRecord resting = fluid_particle({5, 0, 0});
        fluid->add_particles(&resting, 1);
        plat::effects::FluidEmitterDescriptor e;
        e.type = plat::effects::FLUID_EMITTER_CONSTANT_FLOW_RATE;
        e.rate = 60.0f;
        e.max_particles = 10;
        e.velocity = c.velocity;
        e.pose.translation = c.translation;
        plat::effects::FluidEmitter* emitter = fluid->create_emitter(e);
        // With sound values these six frames would emit six particles, so a live count of 0 is a
        // refusal and not a lack of time.
        kit.frames(6);
        EXPECT_EQ(emitter->live(), 0u);
        EXPECT_EQ(fluid->particle_count(), 1u);
        const FluidParticleRecord& p = fluid->particles()[0];
        // Exact comparison is right here: without gravity or neighbours nothing moves the
        // particle. A NaN would fail too, as it equals no number.
        EXPECT_EQ(p.position.x, 5.0f);
        EXPECT_EQ(p.velocity.x, 0.0f);
    }
}

} // namespace
