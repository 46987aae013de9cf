// The mini-physics disks: which particles touch one (a ball of the disk's
// radius plus the particle's around the centre, below the particle's radius
// above the plane), where the contact point lies (back along the velocity,
// or straight down for a particle at rest), the push-out next to the
// contact and the reflection.
#include "effects/particles/particle_updaters.h"

#include <gtest/gtest.h>

namespace {

using tvx::CollisionDisk;
using tvx::Vector3;

CollisionDisk mini_disk(const Vector3& centre, const Vector3& normal, float radius, std::int32_t link = -1)
{
    CollisionDisk disk;
    disk.centre = centre;
    disk.normal = normal;
    disk.radius = radius;
    disk.radius_squared = radius * radius;
    disk.link = link;
    return disk;
}

void expect_near(const Vector3& a, const Vector3& b)
{
    EXPECT_NEAR(a.x, b.x, 1e-4f);
    EXPECT_NEAR(a.y, b.y, 1e-4f);
    EXPECT_NEAR(a.z, b.z, 1e-4f);
}

TEST(MiniPhysicsDisk, BouncesFromTheContactPointAlongThePath)
{
    // A floor disk of radius 100 at the origin.
    const CollisionDisk floor = mini_disk({0, 0, 0}, {0, 0, 1}, 100.0f);
    const Vector3 untouched{7, 7, 7};
    struct Case
    {
        const char* what;
        Vector3 position;
        float radius;
        Vector3 velocity;
        bool touches;
        bool reflected;
        Vector3 position_after;
        Vector3 velocity_after;
    };
    const Case cases[] = {
        {"far through the plane: stays where it is, reflected",
         {0, 0, -95},
         0,
         {0, 0, -990},
         true,
         true,
         {0, 0, -95},
         {0, 0, 990}},
        {"just through: lifted 10 above the contact point",
         {0, 0, -4},
         0,
         {0, 0, -100},
         true,
         true,
         {0, 0, 10},
         {0, 0, 100}},
        {"slanted path: the contact point lies back along it",
         {0, 0, -2},
         0,
         {30, 0, -10},
         true,
         true,
         {-6, 0, 10},
         {30, 0, 10}},
        {"a radius above 10 lifts by the radius",
         {0, 0, 20},
         25,
         {0, 0, -50},
         true,
         true,
         {0, 0, 25},
         {0, 0, 50}},
        {"moving away: lifted, velocity kept",
         {0, 0, -3},
         0,
         {0, 0, 50},
         true,
         false,
         {0, 0, 10},
         {0, 0, 50}},
        {"at rest: the contact point lies straight below",
         {5, 0, -3},
         0,
         {0.1f, -0.1f, 0.05f},
         true,
         false,
         {5, 0, 10},
         {0.1f, -0.1f, 0.05f}},
        {"inside the disk's cylinder but outside its ball",
         {95, 0, -40},
         0,
         {0, 0, -10},
         false,
         false,
         {95, 0, -40},
         {0, 0, -10}},
        {"the radius above the plane", {0, 0, 5}, 5, {0, 0, -10}, false, false, {0, 0, 5}, {0, 0, -10}},
        {"beyond the rim by less than the radius",
         {103, 0, 0},
         5,
         {0, 0, -10},
         true,
         true,
         {103, 0, 10},
         {0, 0, 10}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Vector3 point;
        EXPECT_EQ(floor.contact(c.position, c.radius, c.velocity, point), c.touches);
        Vector3 position = c.position;
        Vector3 velocity = c.velocity;
        Vector3 normal = untouched;
        EXPECT_EQ(floor.bounce(position, c.radius, velocity, &normal), c.reflected);
        expect_near(position, c.position_after);
        expect_near(velocity, c.velocity_after);
        expect_near(normal, c.touches ? floor.normal : untouched);
    }
}

TEST(MiniPhysicsDisk, CollideBouncesOnEveryDiskInUseInRecordOrder)
{
    tvx::MiniPhysicsWorld world;
    // The floor reflects the particle; the tilted disk then still touches
    // it but sees it moving away; the freed record would touch it too.
    world.disks.push_back(mini_disk({0, 0, 0}, {0, 0, 1}, 100.0f));
    world.disks.push_back(mini_disk({0, 0, 0}, {0, 0.6f, 0.8f}, 100.0f));
    world.disks.push_back(mini_disk({0, 0, 0}, {0, -0.6f, 0.8f}, 100.0f, -2));
    Vector3 position{0, 0, -60};
    Vector3 velocity{0, 0, -100};
    Vector3 normal;
    EXPECT_TRUE(world.collide(position, 0.0f, velocity, normal));
    expect_near(position, {0, 0, -60});
    expect_near(velocity, {0, 0, 100});
    expect_near(normal, {0, 0.6f, 0.8f});

    // Nothing in contact: nothing changes.
    position = {500, 0, -60};
    velocity = {0, 0, -100};
    normal = {1, 2, 3};
    EXPECT_FALSE(world.collide(position, 0.0f, velocity, normal));
    expect_near(position, {500, 0, -60});
    expect_near(velocity, {0, 0, -100});
    expect_near(normal, {1, 2, 3});
}

} // namespace
