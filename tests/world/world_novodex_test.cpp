// The World stepping with the effects kit on: mirrors follow the World's
// bodies frame by frame, and the World's reset releases them and the meshes
// cooked for the level.
#include "physics/mass_properties.h"
#include "physics/novodex_interface.h"
#include "physics/novodex_scenes.h"
#include "physics/physic.h"
#include "scene/object3d.h"
#include "support/world_test_rig.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using tvx::Body;
using tvx::Vector3;
using tvx::script::idstring;

// Each test steps a World and a NovodexInterface side by side. The fixture owns the bodies and
// scene objects, while the World holds only raw pointers to them, so both must outlive their use
// there.
class WorldNovodex : public ::testing::Test, protected world_test::WorldTestRig
{
  protected:
    void SetUp() override
    {
        world_test::WorldSetup setup;
        setup.texture_folder = "";
        make_world(setup);
        // Listed before the physics world is created, because that world takes its bounds from the
        // scene objects present at that moment.
        world->objects[idstring("marker")] = &marker;
        world->create_physics_world();
        novodex = std::make_unique<tvx::NovodexInterface>(3);
        world->set_effect_scenes(novodex.get());
    }
    void TearDown() override
    {
        // The order matters: the World lets go of the scenes before they are destroyed, bodies go
        // while the World still exists, and the objects go last because the bodies point to them.
        // The World sits in the base class, so without this the members here would be destroyed
        // before it.
        world->set_effect_scenes(nullptr);
        novodex.reset();
        bodies.clear();
        release_world();
        objects.clear();
    }
    Body* add_box(const Vector3& position, std::uint32_t flags)
    {
        auto object = std::make_unique<tvx::Object3D>(idstring("box"));
        // The transform is settled before the Body is built, since the body takes its starting
        // pose from the object.
        object->local.set_translation(position);
        object->update_world_transform();
        tvx::BodyTemplate t;
        t.flags |= flags;
        // Kit units are a hundredth of engine units: a half extent of 0.1 is 10 engine units.
        plat::physics::ShapeRef shape(plat::physics::make_box({0.1f, 0.1f, 0.1f}, 0.0f));
        tvx::MassProperties m;
        tvx::compute_box_mass_properties({0.1f, 0.1f, 0.1f}, 1.0f, m);
        bodies.push_back(
            std::make_unique<Body>(shape.get(), 1.0f, m.centre_of_mass, m.inertia, t, object.get()));
        // Moving the pointer leaves the object at its address, so the one given to the Body stays
        // valid.
        objects.push_back(std::move(object));
        bodies.back()->set_enabled(true, true);
        world->updated_objects.push_back(bodies.back().get());
        return bodies.back().get();
    }
    void run_frames(int frames)
    {
        for (int i = 0; i < frames; ++i) {
            // The World moves its bodies first, so the effects step that follows sees this frame's
            // poses.
            world->update(1.0f / 60.0f);
            novodex->update(1.0f / 60.0f);
        }
        novodex->fetch_all_results();
    }

    tvx::Object3D marker;
    std::vector<std::unique_ptr<tvx::Object3D>> objects;
    std::vector<std::unique_ptr<Body>> bodies;
    std::unique_ptr<tvx::NovodexInterface> novodex;
};

TEST_F(WorldNovodex, MirrorsFollowTheWorldsBodiesFrameByFrame)
{
    tvx::NovodexFXScene* scene = novodex->software_fx_scene();
    ASSERT_NE(scene, nullptr);
    Body* falling = add_box({0, 0, 200}, 0);
    Body* fixed = add_box({300, 0, 0}, tvx::body_flags::fixed);
    plat::effects::Actor* moving_mirror = scene->mirror_collidable(*falling, tvx::mirror_modes::moving);
    plat::effects::Actor* static_mirror = scene->mirror_collidable(*fixed, tvx::mirror_modes::static_mirror);
    ASSERT_TRUE(moving_mirror && static_mirror);
    for (int checkpoint = 0; checkpoint < 3; ++checkpoint) {
        run_frames(10);
        const Vector3 body_at = falling->position();
        const plat::physics::Vec3 mirror_at = moving_mirror->global_pose().translation;
        EXPECT_NEAR(mirror_at.z * 100.0f, body_at.z, 0.01f) << "after " << 10 * (checkpoint + 1) << " frames";
        EXPECT_NEAR(mirror_at.x * 100.0f, body_at.x, 0.01f);
    }
    // The first update only fills the accumulator, so 30 frames give 29 steps: 982 / 3600 x (29 x
    // 30 / 2) is about 119 units, leaving z near 81 before damping.
    EXPECT_LT(falling->position().z, 190.0f);
    EXPECT_NEAR(static_mirror->global_pose().translation.x, 3.0f, 1e-5f);
}

TEST_F(WorldNovodex, TheWorldsResetReleasesMirrorsAndCookedMeshes)
{
    tvx::NovodexFXScene* scene = novodex->software_fx_scene();
    Body* box = add_box({0, 0, 200}, 0);
    ASSERT_NE(scene->mirror_collidable(*box, tvx::mirror_modes::moving), nullptr);
    tvx::ConvexPrimitiveKey key;
    ASSERT_NE(novodex->get_convex_mesh(key, {{0, 0, 0}, {10, 0, 0}, {0, 10, 0}, {0, 0, 10}}), nullptr);
    run_frames(2);

    // The box is still owned by the fixture here, so asking about it after the reset is valid.
    world->clear();
    EXPECT_EQ(scene->actor_count(), 0);
    EXPECT_TRUE(scene->records().empty());
    EXPECT_FALSE(scene->is_mirrored(*box));
    EXPECT_EQ(novodex->primitive_convex_entries(), 0u);
    EXPECT_EQ(novodex->sdk()->live_meshes(), 0);
    // The scenes go on stepping without the bodies.
    bodies.clear();
    run_frames(2);
    // Two frames before the reset and two after: the scene and its step count survive the clear.
    EXPECT_EQ(scene->scene()->steps_taken(), 4);
}

} // namespace
