/*
 * Compares computed mass, volume, centre of mass and inertia with closed forms, and checks how bad
 * input is refused. One route calls the primitive formulas, which return 0 on success and 1 on
 * refusal. The other builds a collision shape and lets compute_shape_mass_properties walk it,
 * sharing the given mass out by volume, so its result is read from the output object. Inertia is a
 * 3 x 3 matrix in nine floats, taken about the centre of mass. The shape factory cases cover the
 * exceptions and reference counts that the walked shapes rely on.
 */
#include "physics/mass_properties.h"

#include "platform/physics/physics_shape.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using plat::physics::ShapeRef;
using plat::physics::Transform;
using tvx::MassProperties;
using tvx::Vec3;

// Entries 0, 4 and 8 are the matrix diagonal. The other six must vanish, so this suits bodies
// whose symmetry axes line up with the coordinate axes.
void expect_mass_diagonal(const MassProperties& p, float x, float y, float z, float tolerance,
                          const std::string& what)
{
    EXPECT_NEAR(p.inertia[0], x, tolerance) << what;
    EXPECT_NEAR(p.inertia[4], y, tolerance) << what;
    EXPECT_NEAR(p.inertia[8], z, tolerance) << what;
    for (int off : {1, 2, 3, 5, 6, 7})
        EXPECT_NEAR(p.inertia[off], 0.0f, tolerance) << what << " off-diagonal " << off;
}

void expect_mass_centre(const MassProperties& p, float x, float y, float z, float tolerance,
                        const std::string& what)
{
    EXPECT_NEAR(p.centre_of_mass.x, x, tolerance) << what;
    EXPECT_NEAR(p.centre_of_mass.y, y, tolerance) << what;
    EXPECT_NEAR(p.centre_of_mass.z, z, tolerance) << what;
}

// The eight corners of an axis-aligned cube of half size h around c.
std::vector<Vec3> mass_test_cube_corners(float h, Vec3 c = {})
{
    std::vector<Vec3> out;
    // Bits 0, 1 and 2 of i choose the sign on x, y and z. For i = 5, binary 101, the corner is (h,
    // -h, h) away from c.
    for (int i = 0; i < 8; ++i)
        out.push_back({c.x + (i & 1 ? h : -h), c.y + (i & 2 ? h : -h), c.z + (i & 4 ? h : -h)});
    return out;
}

// Closed forms: solids of known volume, centre and inertia, both through
// the primitive formulas and through the walk of a shape of that kind.
struct ClosedFormCase
{
    const char* name;
    // A plain function pointer, so the table can be built during static initialisation while the
    // shapes are created inside the running test.
    ShapeRef (*make)();
    float mass;
    float volume;
    Vec3 centre;
    Vec3 diagonal;
    float tolerance;
};

// The spheres follow 2/5 * m * r * r, so mass 2 gives 0.8. Cubes follow m * side * side / 6: side
// 2 and mass 6 give 4, side 1 and mass 1 give 1/6.
const ClosedFormCase kClosedForms[] = {
    {"unit sphere",
     [] { return ShapeRef(plat::physics::make_sphere(1.0f)); },
     1.0f,
     4.1887903f,
     {},
     {0.4f, 0.4f, 0.4f},
     1e-6f},
    {"sphere of mass 2",
     [] { return ShapeRef(plat::physics::make_sphere(1.0f)); },
     2.0f,
     4.1887903f,
     {},
     {0.8f, 0.8f, 0.8f},
     1e-6f},
    {"box 1 2 3 of mass 3",
     [] {
         // The arguments are half sizes: the volume is 2 * 4 * 6 = 48, and the inertia about x is
         // 3 * (4 + 9) / 3 = 13. The convex radius of 0.05 adds nothing to either.
         return ShapeRef(plat::physics::make_box({1, 2, 3}, 0.05f));
     },
     3.0f,
     48.0f,
     {},
     {13.0f, 10.0f, 5.0f},
     1e-5f},
    {"capsule along z",
     [] {
         // Across the axis, the cylinder part gives 0.6 * (3 + 4) / 12 = 0.35 and the two half
         // spheres give 0.4 * (0.4 + 1 + 0.75) = 0.86, together 1.21.
         return ShapeRef(plat::physics::make_capsule({0, 0, -1}, {0, 0, 1}, 1.0f));
     },
     1.0f,
     10.471976f,
     {},
     {1.21f, 1.21f, 0.46f},
     1e-5f},
    {"capsule along x",
     [] {
         return ShapeRef(plat::physics::make_capsule({-1, 0, 0}, {1, 0, 0}, 1.0f));
     },
     1.0f,
     10.471976f,
     {},
     {0.46f, 1.21f, 1.21f},
     1e-5f},
    {"capsule along minus z",
     [] {
         // Swapping the ends must not change the result, even though the axis now points the
         // opposite way.
         return ShapeRef(plat::physics::make_capsule({0, 0, 1}, {0, 0, -1}, 1.0f));
     },
     1.0f,
     10.471976f,
     {},
     {1.21f, 1.21f, 0.46f},
     1e-5f},
    {"capsule with equal ends is a sphere",
     [] {
         // Equal ends leave the axis without a direction and the cylinder without volume, so
         // normalising a zero-length axis must not leak NaN into the result.
         return ShapeRef(plat::physics::make_capsule({0, 0, 0}, {0, 0, 0}, 1.0f));
     },
     1.0f,
     4.1887903f,
     {},
     {0.4f, 0.4f, 0.4f},
     1e-5f},
    {"convex hull of a cube",
     [] { return ShapeRef(plat::physics::make_convex_vertices(mass_test_cube_corners(1.0f), {}, 0.0f)); },
     6.0f,
     8.0f,
     {},
     {4.0f, 4.0f, 4.0f},
     1e-4f},
    {"convex hull of a shifted cube",
     [] {
         // Inertia about the origin would add 1 * (9 + 4) = 13 to the x entry, so the expected 1/6
         // shows that it is taken about the hull's own centre.
         return ShapeRef(
             plat::physics::make_convex_vertices(mass_test_cube_corners(0.5f, {10, -3, 2}), {}, 0.0f));
     },
     1.0f,
     1.0f,
     {10, -3, 2},
     {1.0f / 6, 1.0f / 6, 1.0f / 6},
     1e-4f},
    {"two spheres side by side",
     [] {
         // Equal volumes give each sphere mass 1. Moving it 2 units along x adds 1 * 2 * 2 = 4 to
         // its y and z terms and nothing to x. The local references end with the lambda, and the
         // list keeps its children alive through its own.
         ShapeRef sphere(plat::physics::make_sphere(1.0f));
         Transform left, right;
         left.translation = {-2, 0, 0};
         right.translation = {2, 0, 0};
         ShapeRef a(plat::physics::make_transform(sphere.get(), left));
         ShapeRef b(plat::physics::make_transform(sphere.get(), right));
         return ShapeRef(plat::physics::make_list({a.get(), b.get()}));
     },
     2.0f,
     2 * 4.1887903f,
     {},
     {0.8f, 0.8f + 2 * 4.0f, 0.8f + 2 * 4.0f},
     1e-4f},
    {"nested transforms compose parent first",
     [] {
         ShapeRef sphere(plat::physics::make_sphere(1.0f));
         Transform inner, outer;
         inner.translation = {1, 0, 0};
         // A quarter turn about z: (1, 0, 0) becomes (0, 1, 0).
         const float turn[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
         // The outer turn carries the inner offset to (0, 1, 0), then the outer translation lifts
         // it to (0, 1, 5). Composing in the opposite order would give (1, 0, 5).
         std::copy(turn, turn + 9, outer.rotation);
         outer.translation = {0, 0, 5};
         ShapeRef placed(plat::physics::make_transform(sphere.get(), inner));
         return ShapeRef(plat::physics::make_transform(placed.get(), outer));
     },
     1.0f,
     4.1887903f,
     {0, 1, 5},
     {0.4f, 0.4f, 0.4f},
     1e-5f},
};

class ClosedForms : public ::testing::TestWithParam<ClosedFormCase>
{
};

TEST_P(ClosedForms, WalkGivesTheClosedForm)
{
    const ClosedFormCase& c = GetParam();
    ShapeRef shape = c.make();
    MassProperties p;
    tvx::compute_shape_mass_properties(*shape.get(), c.mass, p);
    // Volume, centre and inertia are allowed ten times the table's tolerance, while mass has a
    // fixed one because it should come back as given.
    EXPECT_NEAR(p.volume, c.volume, c.tolerance * 10) << c.name;
    EXPECT_NEAR(p.mass, c.mass, 1e-5f) << c.name;
    expect_mass_centre(p, c.centre.x, c.centre.y, c.centre.z, c.tolerance * 10, c.name);
    expect_mass_diagonal(p, c.diagonal.x, c.diagonal.y, c.diagonal.z, c.tolerance * 10, c.name);
}

INSTANTIATE_TEST_SUITE_P(Table, ClosedForms, ::testing::ValuesIn(kClosedForms),
                         [](const ::testing::TestParamInfo<ClosedFormCase>& info) {
                             std::string name;
                             // GoogleTest accepts letters, digits and underscores in these names,
                             // so other characters become underscores. The cast is needed because
                             // isalnum is undefined for negative char values.
                             for (const char* p = info.param.name; *p; ++p)
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             return name;
                         });

// The caps form a sphere of 4/3 pi and the cylinder has 2 pi, so a mass of 1 splits into 0.4 and
// 0.6. About the axis that makes 0.3 + 0.16 = 0.46.
TEST(MassPrimitives, CapsuleSplitsItsMassBetweenCapsAndCylinder)
{
    MassProperties p;
    ASSERT_EQ(tvx::compute_capsule_mass_properties({0, 0, -1}, {0, 0, 1}, 1.0f, 1.0f, p), 0);
    // Caps 0.2 each and a cylinder of 0.6 give these terms.
    EXPECT_NEAR(p.mass, 1.0f, 1e-6f);
    EXPECT_NEAR(p.inertia[8], 0.6f * 0.5f + 0.4f * 0.4f, 1e-5f);
}

TEST(MassPrimitives, RefusedArguments)
{
    MassProperties p;
    // A marker value that no formula here would produce. The same object goes through every
    // refused call, so one partial write to the mass would be noticed at the end.
    p.mass = 123.0f;
    EXPECT_EQ(tvx::compute_sphere_mass_properties(1.0f, 0.0f, p), 1);
    EXPECT_EQ(tvx::compute_sphere_mass_properties(0.0f, 1.0f, p), 1);
    EXPECT_EQ(tvx::compute_sphere_mass_properties(NAN, 1.0f, p), 1);
    EXPECT_EQ(tvx::compute_box_mass_properties({1, 1, 1}, -1.0f, p), 1);
    EXPECT_EQ(tvx::compute_capsule_mass_properties({}, {0, 0, 1}, 0.0f, 1.0f, p), 1);
    EXPECT_EQ(tvx::compute_triangle_mass_properties({}, {1, 0, 0}, {0, 1, 0}, 1.0f, -0.1f, p), 1);
    EXPECT_EQ(tvx::combine_mass_properties({}, p), 1);
    // Two default elements are refused just as an empty list is, so having elements isn't enough
    // for a combination.
    EXPECT_EQ(tvx::combine_mass_properties(std::vector<tvx::MassElement>(2), p), 1);
    EXPECT_EQ(p.mass, 123.0f) << "a failure leaves the output as it was";
}

TEST(MassPrimitives, MeshesThatEncloseNothingFailInsteadOfGivingNonFiniteValues)
{
    tvx::TriangleGeometry flat;
    flat.vertices = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // The same triangle in both windings makes a closed surface whose signed volumes cancel to 0.
    // Dividing by that volume would give infinities or NaN.
    flat.triangles = {{0, 1, 2}, {0, 2, 1}};
    MassProperties p;
    EXPECT_EQ(tvx::compute_mesh_mass_properties(flat, 1.0f, p), 1);
    tvx::TriangleGeometry empty;
    EXPECT_EQ(tvx::compute_mesh_mass_properties(empty, 1.0f, p), 1);
    tvx::TriangleGeometry bad_index;
    bad_index.vertices = {{0, 0, 0}};
    // Index 7 points past the single vertex, so indices must be checked before any vertex is read.
    bad_index.triangles = {{0, 0, 7}};
    EXPECT_EQ(tvx::compute_mesh_mass_properties(bad_index, 1.0f, p), 1);
}

TEST(MassPrimitives, HullOfTooFewOrCoplanarPointsFails)
{
    MassProperties p;
    const float plane[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0, 2, 3, 0};
    // The points are read with a stride of 12 bytes, three packed floats. All five have z = 0, so
    // they span no volume, and the next call passes too few points for a solid.
    EXPECT_EQ(tvx::compute_hull_mass_properties(plane, 12, 5, 1.0f, p), 1);
    EXPECT_EQ(tvx::compute_hull_mass_properties(plane, 12, 3, 1.0f, p), 1);
    const float with_nan[] = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, NAN};
    EXPECT_EQ(tvx::compute_hull_mass_properties(with_nan, 12, 4, 1.0f, p), 1);
}

TEST(MassPrimitives, ThickTriangleIsAPrismAndAThinOneHasNoVolume)
{
    MassProperties prism;
    ASSERT_EQ(tvx::compute_triangle_mass_properties({0, 0, 0}, {3, 0, 0}, {0, 3, 0}, 2.0f, 0.5f, prism), 0);
    // Legs of 3 give an area of 4.5, and a thickness of 0.5 makes 2.25. The thickness is spread
    // evenly to both sides of the triangle, so the centre stays at z = 0.
    EXPECT_NEAR(prism.volume, 4.5f * 0.5f, 1e-5f);
    expect_mass_centre(prism, 1.0f, 1.0f, 0.0f, 1e-5f, "prism");
    MassProperties thin;
    // Zero thickness is accepted, unlike a negative one: the call succeeds with volume 0 and still
    // fills in a usable inertia.
    ASSERT_EQ(tvx::compute_triangle_mass_properties({0, 0, 0}, {3, 0, 0}, {0, 3, 0}, 2.0f, 0.0f, thin), 0);
    EXPECT_EQ(thin.volume, 0.0f);
    // The thin plate's z inertia: the polar moment of the triangle.
    EXPECT_NEAR(thin.inertia[8], prism.inertia[8], 1e-3f);

    ShapeRef plate(plat::physics::make_triangle({0, 0, 0}, {3, 0, 0}, {0, 3, 0}, 0.0f));
    MassProperties untouched;
    // The walk shares mass out by volume, so a lone plate has nothing to carry it. The function
    // gives no status here, so the marker is how a caller can tell.
    untouched.mass = -7.0f;
    tvx::compute_shape_mass_properties(*plate.get(), 1.0f, untouched);
    EXPECT_EQ(untouched.mass, -7.0f) << "a hierarchy without volume leaves the output untouched";
}

TEST(MassPrimitives, PointMassAndScaling)
{
    MassProperties p;
    // A point 2 units up the z axis has 3 * 2 * 2 = 12 about x and y, and 0 about z, the axis it
    // lies on.
    tvx::point_mass_inertia({0, 0, 2}, 3.0f, p.inertia);
    EXPECT_FLOAT_EQ(p.inertia[0], 12.0f);
    EXPECT_FLOAT_EQ(p.inertia[4], 12.0f);
    EXPECT_FLOAT_EQ(p.inertia[8], 0.0f);
    p.mass = 3.0f;
    p.volume = 9.0f;
    // Scaling changes mass and inertia together and leaves the volume alone, as for the same body
    // at half the density.
    tvx::scale_mass_properties(0.5f, p);
    EXPECT_FLOAT_EQ(p.mass, 1.5f);
    EXPECT_FLOAT_EQ(p.volume, 9.0f);
    EXPECT_FLOAT_EQ(p.inertia[0], 6.0f);
    // The shift takes off mass times distance squared, 1.5 * 4 = 6. It has to use the mass after
    // scaling, or the point's inertia about itself wouldn't come out as 0.
    tvx::shift_inertia_to_com({0, 0, 2}, 1.5f, p.inertia);
    EXPECT_NEAR(p.inertia[0], 0.0f, 1e-6f);
}

// Negative and non-finite sizes are refused with a message, before Bullet
// sees them (sizes of 0 are taken, see the dynamics world's tests).
TEST(ShapeFactories, DegenerateShapesAreRefused)
{
    struct Case
    {
        const char* name;
        plat::physics::Shape* (*make)();
    };
    const Case cases[] = {
        {"sphere of negative radius", [] { return plat::physics::make_sphere(-0.5f); }},
        {"sphere of NaN radius", [] { return plat::physics::make_sphere(NAN); }},
        {"box of negative convex radius",
         [] {
             return plat::physics::make_box({1, 1, 1}, -0.1f);
         }},
        {"box of negative extent",
         [] {
             return plat::physics::make_box({1, -1, 1}, 0.0f);
         }},
        {"box of infinite extent",
         [] {
             return plat::physics::make_box({INFINITY, 1, 1}, 0.0f);
         }},
        {"capsule of negative radius",
         [] {
             return plat::physics::make_capsule({}, {0, 0, 1}, -1.0f);
         }},
        {"capsule with a NaN end",
         [] {
             return plat::physics::make_capsule({}, {0, NAN, 1}, 1.0f);
         }},
        {"hull of three points",
         [] {
             return plat::physics::make_convex_vertices({{0, 0, 0}, {1, 0, 0}, {0, 1, 0}}, {}, 0.0f);
         }},
        {"empty list", [] { return plat::physics::make_list({}); }},
        {"transform of nothing", [] { return plat::physics::make_transform(nullptr, Transform{}); }},
    };
    for (const Case& c : cases) {
        try {
            plat::physics::Shape* s = c.make();
            // A shape that was wrongly accepted is released before the failure is recorded, so it
            // doesn't leak.
            s->release();
            ADD_FAILURE() << c.name << " was accepted";
        } catch (const std::invalid_argument& e) {
            // Both the exception type and part of its text are checked. An exception of another
            // type isn't caught here and fails the test.
            EXPECT_NE(std::string(e.what()).find("Collision shape"), std::string::npos) << c.name;
        }
    }
}

TEST(ShapeFactories, ChildrenAreHeldByReference)
{
    plat::physics::Shape* sphere = plat::physics::make_sphere(1.0f);
    {
        ShapeRef list(plat::physics::make_list({sphere, sphere}));
        // One reference is the creator's, and the list takes one per entry, so naming the same
        // sphere twice adds two. Destroying the list gives both back.
        EXPECT_EQ(sphere->references(), 3);
    }
    EXPECT_EQ(sphere->references(), 1);
    sphere->release();
}

} // namespace

namespace {

// Placements are rigid however deeply they nest: a sphere wrapped in many
// placements keeps the sphere's volume and mass, its centre moved by the sum
// of the placements.
TEST(MassShapes, DeeplyNestedPlacementsKeepTheVolume)
{
    constexpr float pi = 3.14159265f;
    for (const int depth : {1, 64, 100}) {
        SCOPED_TRACE(depth);
        plat::physics::Shape* shape = plat::physics::make_sphere(1.0f);
        for (int level = 0; level < depth; ++level) {
            Transform step;
            step.translation = {0.5f, 0, 0};
            plat::physics::Shape* wrapped = plat::physics::make_transform(shape, step);
            // The new placement holds its own reference to the shape inside it, so dropping this
            // one leaves the wrapper as sole owner. Releasing before wrapping would destroy the
            // shape.
            shape->release();
            shape = wrapped;
        }
        // Takes over the outermost reference, so the whole chain is freed at the end of each
        // depth.
        ShapeRef held(shape);
        MassProperties p;
        tvx::compute_shape_mass_properties(*held.get(), 2.0f, p);
        EXPECT_NEAR(p.volume, 4.0f / 3.0f * pi, 1e-3f);
        EXPECT_NEAR(p.mass, 2.0f, 1e-5f);
        // Every level adds 0.5 along x, so 100 levels put the centre at 50. The tolerance grows
        // with the depth because rounding errors add up over the sums.
        expect_mass_centre(p, 0.5f * float(depth), 0, 0, 1e-3f * float(depth), "nested sphere");
    }
}

} // namespace
