// The foot modifiers' ground probe casts through the World: it finds the top
// of a floor body with its normal, and nothing where there is no body or no
// physics world.
#include "world/world_ground_probe.h"
#include "physics/physic.h"
#include "physics/ray_cast.h"
#include "platform/physics/physics_shape.h"
#include "support/test_application.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

using tvx::script::idstring;
namespace pp = plat::physics;

class WorldGroundProbeTest : public ::testing::Test, public TestApplication
{
  protected:
    void SetUp() override
    {
        make_data_directory("world_ground_probe");
        write_standard_files("init() { }\n");
        ASSERT_TRUE(init_application());
        start_main_script();
        world = app->world();
        ASSERT_NE(world, nullptr);
        world->create_physics_world();
        // A floor 20 m square whose top lies at z = 50 cm, tilted by nothing.
        tvx::BodyTemplate t;
        t.name = idstring("floor");
        t.flags |= tvx::body_flags::fixed;
        const float inertia[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        pp::Shape* shape = pp::make_box({10, 10, 0.5f}, 0.0f);
        floor = std::make_unique<tvx::Body>(shape, 1.0f, pp::Vec3{}, inertia, t, nullptr);
        shape->release();
        floor->rigid_body()->set_motion_type(pp::MOTION_FIXED);
        floor->rigid_body()->set_position_and_rotation(tvx::to_physics_vector({0, 0, 0}), {});
        world->add_body(floor.get());
        floor->set_fixed();
    }
    void TearDown() override
    {
        world->remove_body(floor.get());
        floor.reset();
    }

    tvx::World* world = nullptr;
    std::unique_ptr<tvx::Body> floor;
};

TEST_F(WorldGroundProbeTest, FindsTheFloorBelowAFoot)
{
    struct Case
    {
        const char* what;
        tvx::Vector3 from, to;
        bool hit;
        float z;
    };
    const Case cases[] = {
        {"foot above the floor", {100, 200, 120}, {100, 200, -80}, true, 50},
        {"ray ending above the floor", {100, 200, 120}, {100, 200, 60}, false, 0},
        {"beside the floor", {1500, 0, 120}, {1500, 0, -80}, false, 0},
    };
    tvx::WorldGroundProbe probe([this] { return world->sphere_caster(); });
    for (const Case& c : cases) {
        // No unit slots named: bodies of no unit are still ground.
        const tvx::animation::GroundHit hit = probe.cast(c.from, c.to, 0);
        ASSERT_EQ(hit.hit, c.hit) << c.what;
        if (!hit.hit)
            continue;
        EXPECT_NEAR(hit.position.z, c.z, 0.5f) << c.what;
        EXPECT_NEAR(hit.position.x, c.from.x, 0.01f) << c.what;
        EXPECT_NEAR(hit.normal.z, 1.0f, 1e-4f) << c.what;
    }
}

} // namespace
