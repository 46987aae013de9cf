// The World's view tests and occluder test.
#include "physics/physic.h"
#include "world/systems/culling/culling_system.h"
#include "world/world.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using tvx::Vector3;

// A view from the origin along +y: the planes of a box |x| <= 500,
// |z| <= 500, 0 <= y <= 30000, normals pointing in.
tvx::WorldView world_view_box()
{
    tvx::WorldView v;
    const Vector3 points[6] = {{-500, 0, 0}, {500, 0, 0}, {0, 0, -500},
                               {0, 0, 500},  {0, 0, 0},   {0, 30000, 0}};
    const Vector3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 0, 1}, {0, 0, -1}, {0, 1, 0}, {0, -1, 0}};
    for (int i = 0; i < 6; ++i) {
        v.plane_points[i] = points[i];
        v.plane_normals[i] = normals[i];
    }
    return v;
}

class WorldViewTests : public ::testing::Test
{
  protected:
    void SetUp() override
    {
        ASSERT_NE(culling, nullptr);
        culling->set_view(world_view_box());
    }
    tvx::BodyTemplateDatabase templates;
    tvx::World world{"", tvx::WorldSetup{{.timers = tvx::TimerManager::instance()}}};
    tvx::CullingSystem* culling = world.system<tvx::CullingSystem>();
};

TEST_F(WorldViewTests, InViewFollowsDistancesAndPlaneMargins)
{
    struct Case
    {
        const char* name;
        Vector3 p;
        bool expected;
    } cases[] = {
        {"inside, deep", {0, 5000, 0}, true},
        {"just outside, 1000 away", {-900, 400, 0}, true}, // not beyond the margin: decided in view
        {"outside beyond the margin, near", {-1100, 10, 0}, true},
        {"outside beyond the margin, 2000 away", {-1900, 500, 0}, false},
        {"too far whatever the planes", {0, 20000, 0}, false},
        {"inside within the margin of a plane", {-450, 5000, 0}, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(culling->in_view(c.p), c.expected) << c.name;
    culling->set_in_view_options(1000, 100, 20000);
    EXPECT_TRUE(culling->in_view({0, 19000, 0}));
    EXPECT_FALSE(culling->in_view({-1300, 10, 0})); // 1300 away, beyond the new near distance
    // The distance scale multiplies the distance before the far test.
    tvx::WorldView zoomed = world_view_box();
    zoomed.distance_scale = 2.0f;
    culling->set_view(zoomed);
    EXPECT_FALSE(culling->in_view({0, 11000, 0}));
}

TEST_F(WorldViewTests, OccludedWhenOneOfTheFirstSixVolumesHoldsTheSphere)
{
    // One volume: the slab 0 <= x <= 10 (planes n.p - d <= 0 inside).
    culling->set_occluders({{{1, 0, 0, 10, -1, 0, 0, 0}}});
    EXPECT_TRUE(culling->occluded({5, 0, 0}, 1.0f));
    EXPECT_TRUE(culling->occluded({10, 0, 0}, 0.0f)); // on a plane, radius 0
    EXPECT_FALSE(culling->occluded({9.5f, 0, 0}, 1.0f));
    // Only the first six volumes are asked.
    std::vector<std::vector<float>> many(6, std::vector<float>{1, 0, 0, -1000});
    many.push_back({1, 0, 0, 10, -1, 0, 0, 0});
    culling->set_occluders({many});
    EXPECT_FALSE(culling->occluded({5, 0, 0}, 1.0f));
}

} // namespace
