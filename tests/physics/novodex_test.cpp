// The effect scenes of the second physics kit: the interface's modes and
// scene hand-out, mirrors following the game's bodies, shape conversion per
// shape kind in both scene kinds, the cooked-mesh caches and the restart
// after a faulty step.
#include "physics/mass_properties.h"
#include "physics/novodex_interface.h"
#include "physics/novodex_scenes.h"
#include "physics/physic.h"
#include "platform/physics/convex_hull.h"
#include "platform/physics/triangle_tree.h"
#include "scene/object3d.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using plat::effects::Sdk;
using plat::physics::ShapeRef;
using plat::physics::Vec3;
using tvx::Body;
using tvx::BodyTemplate;
using tvx::NovodexInterface;
using tvx::Vector3;

// Stands in for the game's world: it owns a real dynamics world, adds and removes bodies in it,
// and answers the other questions of the interface with constants or not at all. The fixture makes
// it before any body and destroys it after them.
class NovodexTestHost : public tvx::PhysicsHost
{
  public:
    NovodexTestHost() : world(plat::physics::WorldInfo{}) { register_host(this); }
    // The body's world pointer and its membership in the dynamics world change together. The
    // pointer is the test for membership, so adding a body twice does nothing.
    void add_body(Body* body) override
    {
        if (body->world() == this)
            return;
        world.add(*body->rigid_body());
        body->set_world(this);
    }
    void remove_body(Body* body) override
    {
        // A body that was never added, was already removed or belongs to another host is left
        // alone.
        if (body->world() != this)
            return;
        world.remove(*body->rigid_body());
        body->set_world(nullptr);
    }
    void add_phantom(tvx::Phantom*) override {}
    void remove_phantom(tvx::Phantom*) override {}
    plat::physics::DynamicsWorld* kit_world() const override
    {
        // The interface wants a changeable world from a const method. The cast is valid because
        // the host itself is never made const here.
        return const_cast<plat::physics::DynamicsWorld*>(&world);
    }
    // The same step as the frames the tests simulate.
    float frame_time_step() const override { return 1.0f / 60.0f; }
    float unsimulated_time() const override { return 0.0f; }
    void world_bounds(Vector3& min, Vector3& max) const override
    {
        // In engine units, which are 100 to one kit unit, so the bounds reach 1000 kit units each
        // way.
        min = {-1e5f, -1e5f, -1e5f};
        max = {1e5f, 1e5f, 1e5f};
    }
    tvx::DeactivationSchedule& deactivation_schedule() override { return schedule; }
    tvx::PhysicsEvents& events() override { return quiet_events; }

    // Answers the event interface without playing or collecting anything; -1 is the answer for
    // each effect name.
    struct QuietEvents : tvx::PhysicsEvents
    {
        float game_time() const override { return 0.0f; }
        std::int32_t effect_id(tvx::script::idstring) override { return -1; }
        void play_effect(std::int32_t, const Vector3&, const Vector3&) override {}
        void collect_connected_bodies(tvx::Unit*, Body*, std::vector<Body*>&) override {}
        void water_collision(tvx::Unit*, tvx::script::idstring, Body*, tvx::script::idstring, bool,
                             const Vector3&, const Vector3&, const Vector3&) override
        {}
    } quiet_events;
    // Nothing steps this world by itself: a test that needs its bodies to move steps it directly
    // before updating the interface.
    plat::physics::DynamicsWorld world;
    tvx::DeactivationSchedule schedule;
};

// A triangle mesh shape with its tree; keeps the mesh data alive.
struct NovodexTestMesh
{
    // Each triangle has three vertices of its own and shares none, so the counts are easy to set:
    // 4 triangles give 12 vertices, 3334 give 10002.
    explicit NovodexTestMesh(int triangles)
    {
        for (int t = 0; t < triangles; ++t) {
            // Triangles are laid out in rows of 100: number 205 starts at x = 5, y = 2.
            const float x = float(t % 100), y = float(t / 100);
            positions.insert(positions.end(), {x, y, 0, x + 1, y, 0, x, y + 1, 0});
            // The remainder keeps indices within 16 bits. It first matters at triangle 21845, far
            // above the sizes used here.
            for (int c = 0; c < 3; ++c)
                indices.push_back(static_cast<std::uint16_t>((3 * t + c) % 65536));
        }
        // The pointers are taken after the loop because growing the vectors could move their data.
        view.positions = reinterpret_cast<const std::uint8_t*>(positions.data());
        view.vertex_count = static_cast<int>(positions.size() / 3);
        view.indices = indices.data();
        view.triangle_count = triangles;
        plat::physics::TriangleTree* tree = plat::physics::TriangleTree::build(view, 1.0f);
        shape = ShapeRef(plat::physics::make_mesh(view, nullptr, 1.0f, 0.0f, tree));
        // Gives back the reference that build returned, now that the shape has been given the
        // tree.
        tree->release();
    }
    std::vector<float> positions;
    std::vector<std::uint16_t> indices;
    plat::physics::TriangleMeshView view;
    ShapeRef shape;
};

// Holds everything a scene test needs and sets the kit's static switches and the shared bake list
// to a known state around each test. Tests call start() for an interface, make bodies, ask the
// interface for scenes and mirror the bodies into them.
class NovodexScenes : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        Sdk::set_hardware_claimed(false);
        Sdk::set_creation_refused(false);
        Sdk::set_scene_creation_refused(false);
        // The bake list is shared by the whole program, so entries left by one test would change
        // which shapes the next one bakes.
        tvx::fluid_bake_vertices().clear();
        templates = std::make_unique<tvx::BodyTemplateDatabase>();
        host = std::make_unique<NovodexTestHost>();
    }
    void TearDown() override
    {
        // Bodies go first, while the interface and the host they belong to still exist; the
        // templates go last.
        bodies.clear();
        novodex.reset();
        host.reset();
        templates.reset();
        Sdk::set_hardware_claimed(false);
        Sdk::set_creation_refused(false);
        tvx::fluid_bake_vertices().clear();
    }
    // A test that starts more than once resets the old interface first. The assignment alone would
    // build the new one while the old one still lives.
    NovodexInterface& start(int mode = 3)
    {
        novodex = std::make_unique<NovodexInterface>(mode);
        return *novodex;
    }
    // A body of the shape at the position (engine units), in the world.
    Body* make(plat::physics::Shape* shape, const Vector3& at, std::uint32_t flags = 0)
    {
        // The body keeps a bare pointer to its object. Each object has its own allocation, so the
        // pointer holds when the vector grows.
        objects.push_back(std::make_unique<tvx::Object3D>());
        objects.back()->world.set_translation(at);
        tvx::MassProperties m;
        // All bodies get the mass properties of a small sphere, whatever their shape, since the
        // tests do not depend on the exact inertia.
        tvx::compute_sphere_mass_properties(0.1f, 1.0f, m);
        BodyTemplate t;
        // Added to the template's default flags rather than replacing them.
        t.flags |= flags;
        bodies.push_back(
            std::make_unique<Body>(shape, 1.0f, m.centre_of_mass, m.inertia, t, objects.back().get()));
        bodies.back()->set_enabled(true, false);
        return bodies.back().get();
    }
    Body* make_sphere_body(const Vector3& at, std::uint32_t flags = 0)
    {
        ShapeRef sphere(plat::physics::make_sphere(0.5f));
        return make(sphere.get(), at, flags);
    }

    // A ball of 1 kg and radius 0.1 of the group, made in the scene 0.3
    // above its origin.
    template <class Scene>
    static plat::effects::Actor* make_ball_actor(Scene& scene, int group)
    {
        // The descriptors refer to each other by pointer and are locals, so they need to last no
        // longer than the create_actor call.
        plat::effects::ShapeDescriptor ball(plat::effects::SHAPE_DESC_SPHERE);
        ball.radius = 0.1f;
        plat::effects::BodyDescriptor falling;
        falling.mass = 1.0f;
        plat::effects::ActorDescriptor d;
        d.shapes.push_back(&ball);
        d.body = &falling;
        d.global_pose.translation = {0, 0, 0.3f};
        plat::effects::Actor* actor = scene.create_actor(d);
        // Creation may be refused; the null is passed on for the caller to check.
        if (actor != nullptr)
            actor->set_group(group);
        return actor;
    }

    std::unique_ptr<tvx::BodyTemplateDatabase> templates;
    std::unique_ptr<NovodexTestHost> host;
    // Declared before the bodies and so destroyed after them, because each body points at its
    // object.
    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    std::vector<std::unique_ptr<Body>> bodies;
    std::unique_ptr<NovodexInterface> novodex;
};

TEST_F(NovodexScenes, ModesDecideWhetherTheKitRuns)
{
    // The first three fields are set up, the last three are expected. The rows show that mode 0
    // makes a kit but stays inactive, 1 uses the card if there is one and software otherwise, 2
    // runs with the card alone, and 3 stays in software even with a card.
    struct Case
    {
        int mode;
        bool hardware;
        bool refused;
        bool kit, active, use_hardware;
    } cases[] = {
        {2, false, false, false, false, false}, // the default, on a machine without the card
        {2, true, false, true, true, true},
        {0, true, false, true, false, false},
        {3, true, false, true, true, false},
        {1, false, false, true, true, false},
        {1, true, false, true, true, true},
        {7, true, false, true, true, true}, // an unknown mode is the default
        // A failed creation leaves the interface active without a kit.
        {3, false, true, false, true, false},
        {1, false, true, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.hardware ? " hardware" : "") +
                     (c.refused ? " refused" : ""));
        // Both switches must be set before start(), because the interface decides on kit and
        // hardware while it is constructed.
        Sdk::set_hardware_claimed(c.hardware);
        Sdk::set_creation_refused(c.refused);
        NovodexInterface& n = start(c.mode);
        EXPECT_EQ(n.sdk() != nullptr, c.kit);
        EXPECT_EQ(NovodexInterface::is_active(), c.active);
        EXPECT_EQ(NovodexInterface::use_hardware(), c.use_hardware);
        // Tells whether a created kit found the card, not whether it is used: modes 0 and 3 report
        // it and still leave use_hardware() false.
        EXPECT_EQ(n.has_hardware(), c.hardware && !c.refused);
        if (n.sdk()) {
            // Both parameters are expected on any kit that was created, even in mode 0, where the
            // interface is inactive.
            EXPECT_FLOAT_EQ(n.sdk()->parameter(70), -0.05f);
            EXPECT_FLOAT_EQ(n.sdk()->parameter(9), 1.0f);
        }
        // Without a kit every getter answers null; nothing else happens.
        if (!c.kit) {
            EXPECT_EQ(n.software_fx_scene(), nullptr);
            EXPECT_EQ(n.hardware_fx_scene(), nullptr);
            EXPECT_EQ(n.software_mirror_scene(), nullptr);
            EXPECT_EQ(n.hardware_mirror_scene(), nullptr);
            n.update(1.0f / 60.0f);
        }
        // The kit must go with its interface; a kit left alive would also disturb the next row.
        novodex.reset();
        EXPECT_EQ(Sdk::live_kits(), 0);
    }
    // These are static and can be asked without an interface; both are then false.
    EXPECT_FALSE(NovodexInterface::is_active());
    EXPECT_FALSE(NovodexInterface::use_hardware());
}

// Software effect scenes are made anew for each request, hardware effect scenes stop at two and
// are then shared, and a mirror scene is one shared object that counts its users.
TEST_F(NovodexScenes, ScenesAreHandedOutAndShared)
{
    NovodexInterface& n = start(1);
    tvx::NovodexFXScene* a = n.software_fx_scene();
    tvx::NovodexFXScene* b = n.software_fx_scene();
    ASSERT_TRUE(a && b);
    // The two requests must not share a scene.
    EXPECT_NE(a, b);
    EXPECT_FALSE(a->hardware());
    EXPECT_EQ(a->scene()->descriptor().word_a, 0u);

    // Two hardware effect scenes; the third request gets the one with
    // fewer actors (the first on a tie).
    tvx::NovodexFXScene* h1 = n.hardware_fx_scene();
    tvx::NovodexFXScene* h2 = n.hardware_fx_scene();
    ASSERT_TRUE(h1 && h2);
    EXPECT_NE(h1, h2);
    EXPECT_TRUE(h1->hardware());
    EXPECT_EQ(n.hardware_fx_scene(), h1);
    // One mirrored body gives h1 one actor against none in h2, so the next request must change
    // over to h2.
    h1->mirror_collidable(*make_sphere_body({0, 0, 0}), tvx::mirror_modes::static_mirror);
    EXPECT_EQ(n.fewest_hardware_fx_actors(), 0);
    EXPECT_EQ(n.hardware_fx_scene(), h2);

    tvx::NovodexFluidScene* f = n.hardware_mirror_scene();
    EXPECT_EQ(n.hardware_mirror_scene(), f);
    EXPECT_EQ(f->scene()->descriptor().word_b, 1u);
    EXPECT_EQ(n.software_mirror_scene()->scene()->descriptor().word_b, 2u);
    // The mirror scene f was handed out twice and therefore needs two releases: the first leaves
    // the list as it is, the second shortens it by one. Scene a was handed out once and goes at
    // its first release.
    const std::size_t held = n.scenes().size();
    n.release_scene(f);
    EXPECT_EQ(n.scenes().size(), held);
    n.release_scene(f);
    EXPECT_EQ(n.scenes().size(), held - 1);
    n.release_scene(a);
    EXPECT_EQ(n.scenes().size(), held - 2);

    Sdk::set_scene_creation_refused(true);
    EXPECT_EQ(n.software_fx_scene(), nullptr);
    // The hardware mirror scene was fully released above, so this request needs a new one and
    // meets the refusal too.
    EXPECT_EQ(n.hardware_mirror_scene(), nullptr);
    Sdk::set_scene_creation_refused(false);
}

// A moving mirror is kinematic and is carried to its body's place on each update; a static mirror
// stays where it was made. Each case runs 30 frames with a new interface.
TEST_F(NovodexScenes, MirroredBodiesFollowTheirBodiesAfterFixedSteps)
{
    struct Case
    {
        const char* name;
        std::int32_t mode;
        bool hardware_scene;
        bool follows;
    } cases[] = {
        {"moving mirror", tvx::mirror_modes::moving, false, true},
        {"moving mirror in a hardware scene", tvx::mirror_modes::moving, true, true},
        {"static mirror", tvx::mirror_modes::static_mirror, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NovodexInterface& n = start(1);
        tvx::NovodexFXScene* scene = c.hardware_scene ? n.hardware_fx_scene() : n.software_fx_scene();
        ASSERT_NE(scene, nullptr);
        Body* body = make_sphere_body({100, 200, 1000});
        // At 300 units a second the body covers about 150 units in the half second simulated, well
        // above the 50 asked for below.
        body->set_velocity({300, 0, 0});
        plat::effects::Actor* actor = scene->mirror_collidable(*body, c.mode);
        ASSERT_NE(actor, nullptr);
        EXPECT_EQ(actor->group(), 1);
        EXPECT_EQ(actor->kinematic(), c.follows);
        const Vec3 start_pose = actor->global_pose().translation;
        // The engine's 100 and 1000 units are 1 and 10 in the kit.
        EXPECT_NEAR(start_pose.x, 1.0f, 1e-5f);
        EXPECT_NEAR(start_pose.z, 10.0f, 1e-5f);
        for (int frame = 0; frame < 30; ++frame) {
            // The body moves first, so the update that follows passes its new place to the mirror.
            // The other order would leave the mirror one frame behind.
            host->world.step(1.0f / 60.0f);
            n.update(1.0f / 60.0f);
        }
        // An update leaves its step running. The results must be taken before poses are compared.
        n.fetch_all_results();
        const Vector3 body_at = body->position();
        // Without real movement the static case would pass for the wrong reason.
        ASSERT_GT(std::fabs(body_at.x - 100.0f), 50.0f); // the body moved
        const Vec3 mirror_at = actor->global_pose().translation;
        if (c.follows) {
            EXPECT_NEAR(mirror_at.x * 100.0f, body_at.x, 0.01f);
            EXPECT_NEAR(mirror_at.y * 100.0f, body_at.y, 0.01f);
            EXPECT_NEAR(mirror_at.z * 100.0f, body_at.z, 0.01f);
        } else {
            EXPECT_NEAR(mirror_at.x, start_pose.x, 1e-6f);
            EXPECT_NEAR(mirror_at.z, start_pose.z, 1e-6f);
        }
        // Thirty updates of a sixtieth of a second must give exactly thirty fixed steps, with none
        // lost or doubled by rounding.
        EXPECT_EQ(scene->scene()->steps_taken(), 30);
        // The interface is reset before the next case starts one, and the bodies are cleared so
        // that none is left over in the world.
        novodex.reset();
        bodies.clear();
    }
}

// Mirrors are removed by the interface's update, not at the moment a body dies or is disabled. The
// test also covers a body mirrored twice and the limit on records.
TEST_F(NovodexScenes, MirrorsGoWithTheirBodies)
{
    NovodexInterface& n = start(3);
    tvx::NovodexFXScene* scene = n.software_fx_scene();
    Body* kept = make_sphere_body({0, 0, 0});
    Body* destroyed = make_sphere_body({500, 0, 0});
    Body* disabled = make_sphere_body({-500, 0, 0});
    for (Body* b : {kept, destroyed, disabled})
        ASSERT_NE(scene->mirror_collidable(*b, tvx::mirror_modes::moving), nullptr);
    // The same body again: no second actor.
    EXPECT_EQ(scene->mirror_collidable(*kept, tvx::mirror_modes::moving), nullptr);
    EXPECT_EQ(scene->actor_count(), 3);

    // Emptying the slot instead of erasing it destroys the second body and leaves the other
    // entries in place.
    bodies[1].reset();
    disabled->set_enabled(false, false);
    n.update(1.0f / 60.0f);
    EXPECT_EQ(scene->actor_count(), 1);
    EXPECT_EQ(scene->records().size(), 1u);
    EXPECT_FALSE(scene->is_mirrored(*disabled));
    // A body whose mirror went may be mirrored again.
    disabled->set_enabled(true, false);
    EXPECT_NE(scene->mirror_collidable(*disabled, tvx::mirror_modes::moving), nullptr);

    // Beyond the record limit the oldest go first.
    scene->record_limit = 1;
    n.update(1.0f / 60.0f);
    ASSERT_EQ(scene->records().size(), 1u);
    // Two records stood, first that of kept and then the new one of disabled. The limit of 1 drops
    // the older, although its body is still alive.
    EXPECT_EQ(scene->records().front().body, disabled);
}

// In a hardware scene the kind and number of shapes decide how a body is mirrored, even if a
// moving mirror was asked for. Meshes also draw on a budget of entries for each scene.
TEST_F(NovodexScenes, HardwareScenesMirrorByTheHardwareRules)
{
    NovodexInterface& n = start(1);
    tvx::NovodexFXScene* scene = n.hardware_fx_scene();
    ASSERT_TRUE(scene && scene->hardware());
    NovodexTestMesh mesh(2);
    const std::vector<Vec3> cube = {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
                                    {-1, -1, 1},  {1, -1, 1},  {-1, 1, 1},  {1, 1, 1}};
    ShapeRef sphere(plat::physics::make_sphere(0.25f));
    ShapeRef box(plat::physics::make_box({0.2f, 0.3f, 0.4f}, 0.0f));
    struct Case
    {
        const char* name;
        ShapeRef shape;
        // With several actors there is no single one to answer, so the call returns null although
        // the body was mirrored.
        bool single_actor_answered;
        int actors;
        bool kinematic;
    } cases[] = {
        {"two shapes become static actors", ShapeRef(plat::physics::make_list({sphere.get(), box.get()})),
         false, 2, false},
        {"one hull stays moving", ShapeRef(plat::physics::make_convex_vertices(cube, {}, 0.0f)), true, 1,
         true},
        {"one mesh is static", mesh.shape, true, 1, false},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one scene, so each is measured against the count before it.
        const int before = scene->actor_count();
        Body* body = make(c.shape.get(), {0, 0, 0});
        // Null here does not have to mean failure; is_mirrored() below tells the two apart.
        plat::effects::Actor* answered = scene->mirror_collidable(*body, tvx::mirror_modes::moving);
        EXPECT_EQ(answered != nullptr, c.single_actor_answered);
        EXPECT_TRUE(scene->is_mirrored(*body));
        ASSERT_EQ(scene->actor_count(), before + c.actors);
        // New records are added at the end, so the last c.actors records are those of this body.
        for (int i = 0; i < c.actors; ++i)
            EXPECT_EQ(scene->records()[scene->records().size() - 1 - i].actor->kinematic(), c.kinematic);
    }
    // Of the three cases just the mesh takes an entry; the primitives and the hull take none.
    EXPECT_EQ(scene->mapped_mesh_entries, 1);
    // A mesh whose entries would bring the scene above 200 is refused.
    NovodexTestMesh big(3);
    // Cooks the mesh ahead of the mirror so its entry count can be changed. The scene later finds
    // the same cached mesh.
    plat::effects::CookedMesh* cooked = n.get_triangle_mesh(big.shape.get(), true);
    ASSERT_NE(cooked, nullptr);
    // One entry is in use, so 200 more would make 201 and be refused. The 199 set below bring the
    // total to exactly 200, which is allowed.
    cooked->set_hardware_entries(200);
    EXPECT_EQ(scene->mirror_collidable(*make(big.shape.get(), {0, 0, 0}), 0), nullptr);
    EXPECT_EQ(scene->mapped_mesh_entries, 1);
    cooked->set_hardware_entries(199);
    EXPECT_NE(scene->mirror_collidable(*make(big.shape.get(), {0, 0, 0}), 0), nullptr);
    EXPECT_EQ(scene->mapped_mesh_entries, 200);
    // Releasing the mirrors gives the entries back.
    scene->release_all_mirrors();
    EXPECT_EQ(scene->mapped_mesh_entries, 0);
}

// A refused body is remembered so that it is not tried again each time. The memory goes by the
// body's serial, because a new body may be given the address of a destroyed one.
TEST_F(NovodexScenes, RefusedBodiesAreKnownBySerialNotByAddress)
{
    NovodexInterface& n = start(1);
    tvx::NovodexFXScene* scene = n.hardware_fx_scene();
    // An allowance of no hardware actors makes the next mirror fail.
    n.hw_actors = 0;
    Body* refused = make_sphere_body({0, 0, 0});
    EXPECT_EQ(scene->mirror_collidable(*refused, tvx::mirror_modes::moving), nullptr);
    // The answer is true without any actor: it means the scene has dealt with this body.
    EXPECT_TRUE(scene->is_mirrored(*refused));
    const Body* old_address = refused;
    bodies.clear();
    // Makes room again, so a refusal below could come just from a mistaken memory of the old body.
    n.hw_actors = 900;
    // A new body, often at the dead one's address, is mirrored.
    Body* fresh = make_sphere_body({0, 0, 0});
    // The allocator decides whether the address is reused, so a failure message says which of the
    // two happened.
    SCOPED_TRACE(fresh == old_address ? "same address" : "another address");
    EXPECT_FALSE(scene->is_mirrored(*fresh));
    EXPECT_NE(scene->mirror_collidable(*fresh, tvx::mirror_modes::moving), nullptr);
}

// Checks the kind, place and size of the kit shapes made for each engine shape. Wrappers are
// looked through, and a list gives one kit shape for each child in order.
TEST_F(NovodexScenes, EffectScenesConvertShapesKindByKind)
{
    NovodexInterface& n = start(3);
    tvx::NovodexFXScene* scene = n.software_fx_scene();
    NovodexTestMesh mesh(2);
    std::vector<Vec3> cube = {{-1, -1, -1}, {1, -1, -1}, {-1, 1, -1}, {1, 1, -1},
                              {-1, -1, 1},  {1, -1, 1},  {-1, 1, 1},  {1, 1, 1}};
    plat::physics::ConvexHull hull;
    // This hull brings its planes as well as its vertices, unlike the cube in the hardware test,
    // which passes points alone.
    ASSERT_TRUE(plat::physics::compute_convex_hull(cube, hull));
    plat::physics::Transform moved;
    moved.translation = {0.5f, 0, 0};
    ShapeRef box(plat::physics::make_box({0.2f, 0.3f, 0.4f}, 0.0f));
    ShapeRef sphere(plat::physics::make_sphere(0.25f));
    struct Case
    {
        const char* name;
        ShapeRef shape;
        // The kinds as plain numbers: 1 sphere, 2 box, 3 capsule, 5 convex hull, 6 triangle mesh.
        std::vector<int> types;
        // A capsule is placed at the middle of its ends: ends at z = 1 and z = 3 give z = 2. A
        // moved box passes its offset on to the kit shape.
        Vec3 first_position; // kit units
    } cases[] = {
        {"sphere", sphere, {1}, {0, 0, 0}},
        {"box", box, {2}, {0, 0, 0}},
        {"capsule along x",
         ShapeRef(plat::physics::make_capsule({-1, 0, 0}, {1, 0, 0}, 0.5f)),
         {3},
         {0, 0, 0}},
        {"capsule off centre",
         ShapeRef(plat::physics::make_capsule({0, 0, 1}, {0, 0, 3}, 0.5f)),
         {3},
         {0, 0, 2}},
        {"hull",
         ShapeRef(plat::physics::make_convex_vertices(hull.vertices, hull.planes, 0.0f)),
         {5},
         {0, 0, 0}},
        {"mesh", mesh.shape, {6}, {0, 0, 0}},
        {"moved box", ShapeRef(plat::physics::make_transform(box.get(), moved)), {2}, {0.5f, 0, 0}},
        {"list", ShapeRef(plat::physics::make_list({sphere.get(), box.get()})), {1, 2}, {0, 0, 0}},
        {"welded mesh", ShapeRef(plat::physics::make_welder(mesh.shape.get())), {6}, {0, 0, 0}},
        {"empty", ShapeRef(plat::physics::make_empty()), {}, {0, 0, 0}},
    };
    // One body serves all rows, because the shape to convert is passed separately and need not be
    // the body's own.
    Body* body = make_sphere_body({0, 0, 0});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvx::NovodexShapeList out;
        scene->convert_shape(*body, tvx::mirror_modes::moving, out, c.shape.get(), tvx::Matrix4::identity());
        ASSERT_EQ(out.size(), c.types.size());
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i]->type, c.types[i]);
        // An empty shape gives no kit shape and is no error, so there is no position to check.
        if (out.empty())
            continue;
        const Vec3& p = out[0]->local_pose.translation;
        EXPECT_NEAR(p.x, c.first_position.x, 1e-5f);
        EXPECT_NEAR(p.y, c.first_position.y, 1e-5f);
        EXPECT_NEAR(p.z, c.first_position.z, 1e-5f);
    }
    // Sizes pass into the kit unchanged.
    tvx::NovodexShapeList out;
    // Each conversion adds to the list and keeps what is there, so three calls leave three entries
    // in calling order.
    scene->convert_shape(*body, 0, out, box.get(), tvx::Matrix4::identity());
    scene->convert_shape(*body, 0, out, sphere.get(), tvx::Matrix4::identity());
    ShapeRef capsule(plat::physics::make_capsule({-1, 0, 0}, {1, 0, 0}, 0.5f));
    scene->convert_shape(*body, 0, out, capsule.get(), tvx::Matrix4::identity());
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NEAR(out[0]->half_extents.y, 0.3f, 1e-6f);
    EXPECT_NEAR(out[1]->radius, 0.25f, 1e-6f);
    // The height is the distance between the two ends, from -1 to 1, and does not include the
    // round caps.
    EXPECT_NEAR(out[2]->height, 2.0f, 1e-5f);
    EXPECT_NEAR(out[2]->radius, 0.5f, 1e-6f);
    // A capsule along x: the columns are w, d, u with d = x and u = y.
    const float* r = out[2]->local_pose.rotation;
    // The rotation is read row by row, so element r * 3 + c is row r of column c: d.x is element
    // 1, u.y element 5 and w.z element 6.
    EXPECT_NEAR(r[0 * 3 + 1], 1.0f, 1e-5f);            // d.x
    EXPECT_NEAR(r[1 * 3 + 2], 1.0f, 1e-5f);            // u.y
    EXPECT_NEAR(std::fabs(r[2 * 3 + 0]), 1.0f, 1e-5f); // w = d x u along z

    // A capsule whose ends meet has no axis and no height.
    tvx::NovodexShapeList flat;
    ShapeRef ball(plat::physics::make_capsule({0, 0, 0}, {0, 0, 0}, 0.5f));
    scene->convert_shape(*body, 0, flat, ball.get(), tvx::Matrix4::identity());
    ASSERT_EQ(flat.size(), 1u);
    EXPECT_EQ(flat[0]->height, 0.0f);
    // This is the place of d.x, which is 1 for the capsule along x. It stays 0 here because two
    // equal ends give no direction to normalise.
    EXPECT_EQ(flat[0]->local_pose.rotation[1], 0.0f);
}

// Static shapes in a fluid scene are turned into triangles in one shared vertex list, which is
// later cooked into the scene as a whole. Moving mirrors, and primitives that come when the list
// is already long, become convex hulls instead.
TEST_F(NovodexScenes, FluidScenesBakeStaticPrimitivesUntilTheListIsLong)
{
    NovodexInterface& n = start(3);
    tvx::NovodexFluidScene* scene = n.software_mirror_scene();
    ASSERT_NE(scene, nullptr);
    // True even for the software mirror scene, so this answer does not tell whether a card does
    // the work.
    EXPECT_TRUE(scene->hardware());
    Body* body = make_sphere_body({1000, 0, 0});
    ShapeRef box(plat::physics::make_box({0.2f, 0.3f, 0.4f}, 0.0f));
    ShapeRef sphere(plat::physics::make_sphere(0.25f));
    ShapeRef capsule(plat::physics::make_capsule({0, 0, -1}, {0, 0, 1}, 0.5f));
    struct Case
    {
        const char* name;
        plat::physics::Shape* shape;
        // Three entries for each triangle: 12 triangles for the box, 20 for the sphere, 24 for the
        // capsule.
        std::size_t baked_entries;
    } cases[] = {{"box", box.get(), 36}, {"sphere", sphere.get(), 60}, {"capsule", capsule.get(), 72}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& list = tvx::fluid_bake_vertices();
        list.clear();
        tvx::NovodexShapeList out;
        scene->convert_shape(*body, 0, out, c.shape, tvx::Matrix4::identity());
        // A baked shape adds nothing to the output; its triangles are in the shared list.
        EXPECT_TRUE(out.empty());
        ASSERT_EQ(list.size(), c.baked_entries);
        // Baked triangles lie where the body is (kit units).
        for (const Vec3& v : list)
            EXPECT_NEAR(v.x, 10.0f, 0.6f);
        // Moving mirrors, and everything once the list holds more than 500
        // entries, become hulls.
        out.clear();
        scene->convert_shape(*body, tvx::mirror_modes::moving, out, c.shape, tvx::Matrix4::identity());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0]->type, plat::effects::SHAPE_DESC_CONVEX);
        // One entry above the limit of 500, so a static primitive must now become a hull and leave
        // the list as it is.
        list.assign(501, Vec3{});
        out.clear();
        scene->convert_shape(*body, 0, out, c.shape, tvx::Matrix4::identity());
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(list.size(), 501u);
    }
    // Each primitive became a hull twice, once moving and once static, yet there are just three
    // entries: the second conversion found the first one's mesh by its key.
    EXPECT_EQ(n.primitive_convex_entries(), 3u);

    // A mesh is baked while it keeps the list within 1000 entries.
    NovodexTestMesh mesh(100);
    auto& list = tvx::fluid_bake_vertices();
    list.assign(700, Vec3{});
    tvx::NovodexShapeList out;
    scene->convert_shape(*body, 0, out, mesh.shape.get(), tvx::Matrix4::identity());
    EXPECT_EQ(list.size(), 1000u);
    scene->convert_shape(*body, 0, out, mesh.shape.get(), tvx::Matrix4::identity());
    EXPECT_EQ(list.size(), 1000u);
    EXPECT_TRUE(out.empty());

    // Cooking the list into the scene bakes it once and empties the list.
    scene->add_effect();
    EXPECT_TRUE(scene->baked);
    // Whole triangles alone are cooked: 1000 % 3 is 1, so 999 entries remain.
    EXPECT_EQ(scene->scene()->fluid_triangles().size(), 1000u - 1000u % 3);
    EXPECT_TRUE(list.empty());
    // After baking, static shapes are no longer collected, so the list stays empty.
    scene->convert_shape(*body, 0, out, box.get(), tvx::Matrix4::identity());
    EXPECT_TRUE(list.empty());
}

// Each shape is cooked at most once for each kind of use, found again by its serial, and refusals
// are stored like results. Primitive hulls have a separate cache keyed by kind and float values.
TEST_F(NovodexScenes, CachesCookEachMeshOnceByShapeSerial)
{
    NovodexInterface& n = start(1);
    NovodexTestMesh small(4);
    // Software and hardware cook the same shape separately, so each has its own entry.
    plat::effects::CookedMesh* software = n.get_triangle_mesh(small.shape.get(), false);
    plat::effects::CookedMesh* hardware = n.get_triangle_mesh(small.shape.get(), true);
    ASSERT_TRUE(software && hardware);
    EXPECT_NE(software, hardware);
    EXPECT_EQ(software->count(0, plat::effects::COUNT_VERTICES), 12);
    const int cooked = n.cook_count();
    EXPECT_EQ(n.get_triangle_mesh(small.shape.get(), false), software);
    EXPECT_EQ(n.cook_count(), cooked);

    // 3334 triangles are 10002 vertices: never cooked, and remembered.
    NovodexTestMesh large(3334);
    EXPECT_EQ(n.get_triangle_mesh(large.shape.get(), false), nullptr);
    EXPECT_EQ(n.get_triangle_mesh(large.shape.get(), false), nullptr);
    // Both requests returned null without cooking; the second was answered from the stored
    // refusal.
    EXPECT_EQ(n.cook_count(), cooked);
    // Two entries belong to the small mesh, software and hardware, and one is the large mesh's
    // refusal.
    EXPECT_EQ(n.triangle_mesh_entries(), 3u);

    // Hull shapes: 32 vertices are cooked, 33 are not.
    for (std::size_t count : {32u, 33u}) {
        std::vector<Vec3> points;
        for (std::size_t i = 0; i < count; ++i) {
            // The points stand evenly on a circle and alternate between two heights, so none lies
            // inside the hull and the number of points is the number of hull vertices.
            const float a = float(i) * 6.2831853f / float(count);
            points.push_back({std::cos(a), std::sin(a), (i % 2) ? 0.5f : -0.5f});
        }
        ShapeRef hull_shape(plat::physics::make_convex_vertices(points, {}, 0.0f));
        EXPECT_EQ(n.get_convex_vertices_mesh(hull_shape.get()) != nullptr, count == 32) << count;
    }

    // Primitive keys: found only once cooked; the seventh float counts.
    tvx::ConvexPrimitiveKey key;
    key.kind = 1;
    key.values[6] = 25.0f;
    // Looking up neither cooks nor stores anything, which the count of zero below confirms.
    EXPECT_EQ(n.find_convex_mesh(key), nullptr);
    EXPECT_EQ(n.primitive_convex_entries(), 0u);
    const std::vector<Vector3> tetra = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
    plat::effects::CookedMesh* a = n.get_convex_mesh(key, tetra);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(n.find_convex_mesh(key), a);
    tvx::ConvexPrimitiveKey other = key;
    other.values[6] = 25.5f;
    EXPECT_EQ(n.find_convex_mesh(other), nullptr);
    EXPECT_NE(n.get_convex_mesh(other, tetra), a);
    tvx::ConvexPrimitiveKey negative_zero = key;
    // Zero and negative zero compare equal as numbers though their bits differ, so the keys must
    // be matched by value and not by their bytes.
    negative_zero.values[0] = -0.0f;
    EXPECT_EQ(n.find_convex_mesh(negative_zero), a);
    tvx::ConvexPrimitiveKey not_a_number = key;
    // A NaN does not equal itself, so such an entry could never be found again. It is refused and
    // not stored, which leaves two entries.
    not_a_number.values[3] = NAN;
    EXPECT_EQ(n.get_convex_mesh(not_a_number, tetra), nullptr);
    EXPECT_EQ(n.primitive_convex_entries(), 2u);

    // A shape made after another died is a new entry, never the old mesh.
    const std::uint64_t old_serial = small.shape->serial();
    // Drops the fixture's reference so the shape can die; the cached entry still stands under the
    // old serial.
    small.shape = ShapeRef();
    NovodexTestMesh again(4);
    EXPECT_NE(again.shape->serial(), old_serial);
    EXPECT_NE(n.get_triangle_mesh(again.shape.get(), false), software);

    // The World's reset and the kit's restart empty the caches.
    n.world_cleared();
    EXPECT_EQ(n.triangle_mesh_entries(), 0u);
    EXPECT_EQ(n.convex_vertices_entries(), 0u);
    EXPECT_EQ(n.primitive_convex_entries(), 0u);
    // No actor was made from these meshes, so emptying the caches leaves none alive in the kit.
    EXPECT_EQ(n.sdk()->live_meshes(), 0);
}

// Cooked bytes are read back before use. A first failure leads to one more cooking, and a second
// stores null, so the kit never gets a mesh from damaged bytes.
TEST_F(NovodexScenes, CookedBytesThatDoNotReadBackAreCookedAgainNeverUsed)
{
    NovodexInterface& n = start(3);
    const std::vector<Vector3> tetra = {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}};
    struct Case
    {
        const char* name;
        // The number of upcoming cookings to spoil. One is repaired by the second attempt; two use
        // up both attempts.
        int damaged;
        bool mesh;
        int cookings;
    } cases[] = {
        {"sound bytes", 0, true, 1},
        {"damaged once", 1, true, 2},
        {"damaged twice", 2, false, 2},
    };
    float size = 1.0f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tvx::ConvexPrimitiveKey key;
        // Each row gets a key of its own, 1, 2 and 3, or the cache would answer with the mesh of
        // an earlier row.
        key.values[0] = size++;
        Sdk::damage_next_cooked_meshes(c.damaged);
        const int before = n.cook_count();
        plat::effects::CookedMesh* mesh = n.get_convex_mesh(key, tetra);
        EXPECT_EQ(mesh != nullptr, c.mesh);
        EXPECT_EQ(n.cook_count() - before, c.cookings);
        if (mesh) {
            EXPECT_EQ(mesh->count(0, plat::effects::COUNT_VERTICES), 4);
        }
        // Remembered either way: nothing is cooked on the next request.
        EXPECT_EQ(n.get_convex_mesh(key, tetra), mesh);
        EXPECT_EQ(n.cook_count() - before, c.cookings);
    }
    // The count of cookings to spoil is static, so it is cleared for the tests that follow.
    Sdk::damage_next_cooked_meshes(0);
}

// After a faulty step the interface turns inactive and hands out no scenes. The restart waits
// until the last scene is given back and then takes place in the next update.
TEST_F(NovodexScenes, AFaultyStepRestartsTheKitOnceNoSceneIsHeld)
{
    NovodexInterface& n = start(3);
    tvx::NovodexFXScene* scene = n.software_fx_scene();
    ASSERT_NE(scene, nullptr);
    n.update(1.0f / 60.0f);
    scene->scene()->inject_error(3);
    n.update(1.0f / 60.0f);
    EXPECT_TRUE(n.restart_pending());
    EXPECT_FALSE(NovodexInterface::is_active());
    EXPECT_EQ(n.software_fx_scene(), nullptr);
    EXPECT_EQ(n.hardware_mirror_scene(), nullptr);
    n.update(1.0f / 60.0f);
    // The effect still holds its scene here, so a restart now would leave it with a dead pointer.
    EXPECT_TRUE(n.restart_pending());
    n.release_scene(scene);
    n.update(1.0f / 60.0f);
    EXPECT_FALSE(n.restart_pending());
    EXPECT_TRUE(NovodexInterface::is_active());
    EXPECT_NE(n.software_fx_scene(), nullptr);
}

// The cache and the actors hold a cooked mesh independently, so a level change may empty the
// caches while debris is still falling.
TEST_F(NovodexScenes, ActorsKeepTheirMeshesWhenTheCachesEmpty)
{
    NovodexInterface& n = start(3);
    tvx::NovodexFXScene* scene = n.software_fx_scene();
    tvx::ConvexPrimitiveKey key;
    plat::effects::ShapeDescriptor hull(plat::effects::SHAPE_DESC_CONVEX);
    // The descriptor takes the cached mesh, so the cache is its first holder and the actor becomes
    // another.
    hull.mesh = n.get_convex_mesh(key, {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}});
    ASSERT_NE(hull.mesh, nullptr);
    plat::effects::BodyDescriptor falling;
    falling.mass = 1.0f;
    plat::effects::ActorDescriptor d;
    d.shapes.push_back(&hull);
    d.body = &falling;
    plat::effects::Actor* debris = scene->create_actor(d);
    ASSERT_NE(debris, nullptr);
    // The level goes: the caches let go of the mesh, the debris keeps it.
    n.world_cleared();
    EXPECT_EQ(n.primitive_convex_entries(), 0u);
    // Reads the mesh through the actor after the cache let go of it, which fails if the actor had
    // no hold of its own.
    EXPECT_EQ(debris->first_shape_mesh()->count(0, plat::effects::COUNT_VERTICES), 4);
    for (int i = 0; i < 5; ++i)
        n.update(1.0f / 60.0f);
    n.fetch_all_results();
    // The steps after the clearing must still move the actor; it started at height 0 and has
    // nothing beneath it.
    EXPECT_LT(debris->global_pose().translation.z, 0.0f);
    scene->release_actor(debris);
}

// Counts its updates. It enters the shared list of effect worlds by being constructed and leaves
// it when destroyed.
struct NovodexCountingWorld : tvx::NovodexWorld
{
    void update() override { ++updates; }
    int updates = 0;
};

TEST_F(NovodexScenes, EffectWorldsAreUpdatedOnceAFrameWhileTheyLive)
{
    NovodexInterface& n = start(3);
    NovodexCountingWorld first;
    auto second = std::make_unique<NovodexCountingWorld>();
    n.update(0.01f);
    EXPECT_EQ(first.updates, 1);
    EXPECT_EQ(second->updates, 1);
    // Destroying the world must take it off the list, or the next update would call a dead object.
    second.reset();
    EXPECT_EQ(tvx::NovodexWorld::worlds().size(), 1u);
    n.update(0.01f);
    EXPECT_EQ(first.updates, 2);
}

struct NovodexContactLog : plat::effects::ContactReport
{
    void on_contact_notify(plat::effects::Actor&, plat::effects::Actor&, std::uint32_t) override
    {
        ++contacts;
    }
    int contacts = 0;
};

// A group with a receiver meets the mirrors and reports its contacts. Once the group is made a
// plain collision group, it neither reports nor touches them.
TEST_F(NovodexScenes, ContactsReachTheReceiverOfTheirGroup)
{
    NovodexInterface& n = start(3);
    tvx::NovodexFXScene* scene = n.software_fx_scene();
    // The slab's half height is 0.1, so its top is at 0.1 and the ball of radius 0.1 comes to rest
    // with its centre at 0.2.
    ShapeRef slab(plat::physics::make_box({2.0f, 2.0f, 0.1f}, 0.0f));
    Body* ground = make(slab.get(), {0, 0, 0});
    ASSERT_NE(scene->mirror_collidable(*ground, tvx::mirror_modes::static_mirror), nullptr);
    NovodexContactLog log;
    scene->set_group_pair_flags(5, &log);
    // Debris of group 5 that falls onto the mirror.
    auto drop_debris = [&] {
        plat::effects::Actor* debris = make_ball_actor(*scene, 5);
        for (int i = 0; i < 60; ++i)
            n.update(1.0f / 60.0f);
        n.fetch_all_results();
        return debris;
    };
    plat::effects::Actor* resting = drop_debris();
    // The ball rests on the slab for many steps, yet the contact is reported once.
    EXPECT_EQ(log.contacts, 1);
    EXPECT_NEAR(resting->global_pose().translation.z, 0.2f, 0.02f);
    // The first ball is removed so that it cannot stop the second one, which is made at the same
    // place.
    scene->release_actor(resting);

    // Once the group only collides, nothing is reported, and the group no
    // longer meets the mirrors at all.
    scene->add_collision_group(5);
    plat::effects::Actor* falling = drop_debris();
    EXPECT_EQ(log.contacts, 1);
    // Below 0 the ball has passed through the slab, whose top is at 0.1.
    EXPECT_LT(falling->global_pose().translation.z, 0.0f);
    scene->release_actor(falling);
}

} // namespace

namespace {

// A receiver whose first contact plays an effect that asks for a scene of its
// own, as a kit effect used as a collision effect does.
struct NovodexSceneMakingReceiver : plat::effects::ContactReport
{
    void on_contact_notify(plat::effects::Actor&, plat::effects::Actor&, std::uint32_t) override
    {
        // Runs while the interface is taking the steps' results, so the scene list grows in the
        // middle of that work.
        if (made == nullptr)
            made = novodex->software_fx_scene();
        ++contacts;
    }
    // Must be set before the first contact, because the callback uses it without a check.
    tvx::NovodexInterface* novodex = nullptr;
    tvx::NovodexFXScene* made = nullptr;
    int contacts = 0;
};

// A receiver whose first contact ends an effect that held a scene of its
// own, which gives that scene back.
struct NovodexSceneReleasingReceiver : plat::effects::ContactReport
{
    void on_contact_notify(plat::effects::Actor&, plat::effects::Actor&, std::uint32_t) override
    {
        // The count is raised before the release, so later contacts do not give the same scene
        // back again.
        if (contacts++ == 0)
            novodex->release_scene(held);
    }
    tvx::NovodexInterface* novodex = nullptr;
    tvx::NovodexMirrorScene* held = nullptr;
    int contacts = 0;
};

} // namespace

// A scene given back is gone for good: giving it back again, or giving it
// back while the steps' results are taken, leaves every other scene held and
// stepped.
TEST_F(NovodexScenes, AGivenBackSceneIsNeitherReleasedAgainNorStepped)
{
    NovodexInterface& n = start(3);
    tvx::NovodexFXScene* scene = n.software_fx_scene();
    tvx::NovodexFXScene* first = n.software_fx_scene();
    tvx::NovodexFXScene* last = n.software_fx_scene();
    ASSERT_NE(scene, nullptr);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    // Lists the held scenes in order, so the checks see which ones remain and not just how many.
    const auto held = [&n] {
        std::vector<tvx::NovodexMirrorScene*> out;
        for (const auto& s : n.scenes())
            out.push_back(s.get());
        return out;
    };
    n.release_scene(first);
    ASSERT_EQ(n.scenes().size(), 2u);
    // The pointer no longer names a living scene. The release can do no more than compare it with
    // the list, find no match and leave the others; null is treated the same way.
    n.release_scene(first);
    n.release_scene(nullptr);
    ASSERT_EQ(held(), (std::vector<tvx::NovodexMirrorScene*>{scene, last}));

    ShapeRef slab(plat::physics::make_box({2.0f, 2.0f, 0.1f}, 0.0f));
    Body* ground = make(slab.get(), {0, 0, 0});
    ASSERT_NE(scene->mirror_collidable(*ground, tvx::mirror_modes::static_mirror), nullptr);
    NovodexSceneReleasingReceiver receiver;
    receiver.novodex = &n;
    receiver.held = last;
    scene->set_group_pair_flags(5, &receiver);
    plat::effects::Actor* debris = make_ball_actor(*scene, 5);
    ASSERT_NE(debris, nullptr);
    // Stops at the frame of the first contact, so the list is checked directly after the release
    // made inside the callback.
    for (int i = 0; i < 60 && receiver.contacts == 0; ++i)
        n.update(1.0f / 60.0f);
    ASSERT_GE(receiver.contacts, 1);
    EXPECT_EQ(held(), (std::vector<tvx::NovodexMirrorScene*>{scene}));
    n.update(1.0f / 60.0f);
    // An update leaves the scene's step running until its results are taken, so this shows that
    // the remaining scene is still stepped after the removal.
    EXPECT_TRUE(scene->running());
    n.fetch_all_results();
    EXPECT_FALSE(scene->running());
    scene->release_actor(debris);
}

TEST_F(NovodexScenes, AContactThatMakesASceneWhileTheStepsAreTakenLeavesEveryStepTaken)
{
    NovodexInterface& n = start(3);
    // Two scenes: the scene list is full, so a third one moves it.
    tvx::NovodexFXScene* scene = n.software_fx_scene();
    tvx::NovodexFXScene* other = n.software_fx_scene();
    ASSERT_NE(scene, nullptr);
    ASSERT_NE(other, nullptr);
    // A full vector has to move its elements when a third scene is added. Without this the test
    // would not cover a list that moves while it is being walked.
    ASSERT_EQ(n.scenes().size(), n.scenes().capacity());
    ShapeRef slab(plat::physics::make_box({2.0f, 2.0f, 0.1f}, 0.0f));
    Body* ground = make(slab.get(), {0, 0, 0});
    ASSERT_NE(scene->mirror_collidable(*ground, tvx::mirror_modes::static_mirror), nullptr);
    NovodexSceneMakingReceiver receiver;
    receiver.novodex = &n;
    scene->set_group_pair_flags(5, &receiver);
    plat::effects::Actor* debris = make_ball_actor(*scene, 5);
    ASSERT_NE(debris, nullptr);
    for (int i = 0; i < 60 && receiver.contacts == 0; ++i)
        n.update(1.0f / 60.0f);
    // The callback returned once; a second call would mean that results were taken twice.
    ASSERT_EQ(receiver.contacts, 1);
    ASSERT_NE(receiver.made, nullptr);
    // Every scene's step was taken, the new one included in the next frame.
    n.fetch_all_results();
    EXPECT_EQ(n.scenes().size(), 3u);
    // Neither of the old scenes may be missed because the list moved under the loop.
    for (const auto& s : n.scenes())
        EXPECT_FALSE(s->running());
    n.update(1.0f / 60.0f);
    // The new scene joins the regular stepping with this update.
    EXPECT_TRUE(receiver.made->running());
    n.fetch_all_results();
    scene->release_actor(debris);
}
