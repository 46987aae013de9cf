// The volume and surface area the physics effects read of a body's shape,
// in engine units, against hand-computed values.
#include "physics_effects/physic_effect_body_measures.h"
#include "platform/physics/physics_shape.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

namespace pp = plat::physics;
using tvx::physics_effects::shape_area;
using tvx::physics_effects::shape_volume;

constexpr float measure_test_pi = 3.1415927f;

// A unit cube (half extent 1 m) as a hull: eight corners, six planes.
pp::Shape* measure_test_cube_hull()
{
    std::vector<pp::Vec3> corners;
    for (int i = 0; i < 8; ++i)
        corners.push_back({(i & 1) ? 1.0f : -1.0f, (i & 2) ? 1.0f : -1.0f, (i & 4) ? 1.0f : -1.0f});
    std::vector<pp::Plane> planes = {{{1, 0, 0}, -1},  {{-1, 0, 0}, -1}, {{0, 1, 0}, -1},
                                     {{0, -1, 0}, -1}, {{0, 0, 1}, -1},  {{0, 0, -1}, -1}};
    return pp::make_convex_vertices(corners, planes, 0.0f);
}

TEST(PhysicEffectBodyMeasures, ShapesGiveTheirVolumeAndAreaInEngineUnits)
{
    struct Case
    {
        const char* name;
        std::function<pp::Shape*()> make;
        // Cubic and square metres.
        float volume, area;
    };
    const Case cases[] = {
        {"sphere of 1 m", [] { return pp::make_sphere(1.0f); }, 4.0f / 3.0f * measure_test_pi,
         4.0f * measure_test_pi},
        {"box 2 x 4 x 6 m",
         [] {
             return pp::make_box({1.0f, 2.0f, 3.0f}, 0.0f);
         },
         48.0f, 2.0f * (8.0f + 24.0f + 12.0f)},
        // A 2 m cylinder of radius 1 m between two half spheres.
        {"capsule",
         [] {
             return pp::make_capsule({0, 0, -1}, {0, 0, 1}, 1.0f);
         },
         2.0f * measure_test_pi + 4.0f / 3.0f * measure_test_pi,
         4.0f * measure_test_pi + 4.0f * measure_test_pi},
        {"cube hull", measure_test_cube_hull, 8.0f, 24.0f},
        {"list of two boxes",
         [] {
             pp::Shape* a = pp::make_box({1, 1, 1}, 0.0f);
             pp::Shape* b = pp::make_box({0.5f, 0.5f, 0.5f}, 0.0f);
             pp::Transform apart;
             apart.translation = {5, 0, 0};
             pp::Shape* moved = pp::make_transform(b, apart);
             pp::Shape* list = pp::make_list({a, moved});
             a->release();
             b->release();
             moved->release();
             return list;
         },
         9.0f, 30.0f},
        {"empty", [] { return pp::make_empty(); }, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pp::ShapeRef shape(c.make());
        EXPECT_NEAR(shape_volume(*shape.get()), c.volume * 1e6f, c.volume * 1e6f * 1e-4f + 1e-3f);
        EXPECT_NEAR(shape_area(*shape.get()), c.area * 1e4f, c.area * 1e4f * 1e-4f + 1e-3f);
    }
}

// Placements are rigid however deeply they nest: a sphere wrapped in many
// placements has the sphere's area.
TEST(PhysicEffectBodyMeasures, DeeplyNestedPlacementsKeepTheArea)
{
    for (const int depth : {1, 64, 100}) {
        SCOPED_TRACE(depth);
        pp::Shape* shape = pp::make_sphere(1.0f);
        for (int level = 0; level < depth; ++level) {
            pp::Transform step;
            step.translation = {0.5f, 0, 0};
            pp::Shape* wrapped = pp::make_transform(shape, step);
            shape->release();
            shape = wrapped;
        }
        pp::ShapeRef held(shape);
        const float area = 4.0f * measure_test_pi * 1e4f;
        EXPECT_NEAR(shape_area(*held.get()), area, area * 1e-4f);
    }
}

} // namespace
