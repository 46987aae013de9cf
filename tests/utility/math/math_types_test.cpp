/*
 * Pins down the conventions and edge cases of the math types: fast_sqrt, quaternions, 4x4
 * matrices, polar coordinates and vectors. Vectors are rows, so in a matrix product the left
 * factor applies first, while in a quaternion product the right factor does. Rotations are mostly
 * built from an axis and an angle by the helpers, then sent through another representation and
 * compared within a tolerance. The random tests use fixed seeds, so a failure repeats with the
 * same inputs on the same standard library.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/polar.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"

using tvx::GQuat;
using tvx::Matrix4;
using tvx::Polar;
using tvx::Vector3;

namespace
{

constexpr float pi = 3.1415927f;

GQuat axis_angle(Vector3 axis, float angle)
{
    GQuat q;
    q.set_axis_angle(axis, angle);
    return q;
}

void expect_near(const Vector3& a, const Vector3& b, float tol)
{
    EXPECT_NEAR(a.x, b.x, tol);
    EXPECT_NEAR(a.y, b.y, tol);
    EXPECT_NEAR(a.z, b.z, tol);
}

// A tolerance of 0 demands equal elements, though 0 and -0 still match. A NaN element fails at any
// tolerance.
void expect_near(const Matrix4& a, const Matrix4& b, float tol)
{
    for (int i = 0; i < 16; ++i)
        EXPECT_NEAR(a.m[i], b.m[i], tol) << "element " << i;
}

// Draws an axis from a cube and an angle between -pi and pi. normalized() returns the zero vector
// for zero input, which is no axis, so that case falls back to +Z. The generator is passed by
// reference so that successive calls give different rotations.
GQuat random_rotation(std::mt19937& rng)
{
    std::uniform_real_distribution<float> d(-1.0f, 1.0f);
    Vector3 axis{d(rng), d(rng), d(rng)};
    axis = axis.normalized();
    if (axis == Vector3{})
        axis = {0, 0, 1};
    return axis_angle(axis, d(rng) * pi);
}

} // namespace

TEST(FastSqrt, ExactPowersAndSqrtTwo)
{
    EXPECT_EQ(tvx::fast_sqrt(4.0f), 2.0f);
    EXPECT_EQ(tvx::fast_sqrt(1.0f), 1.0f);
    EXPECT_EQ(tvx::fast_sqrt(0.25f), 0.5f);
    // The root is taken in double and then rounded, so this asks for the float nearest to the true
    // root.
    EXPECT_EQ(tvx::fast_sqrt(2.0f), static_cast<float>(std::sqrt(2.0)));
    EXPECT_EQ(tvx::fast_sqrt(16777216.0f), 4096.0f);
}

TEST(FastSqrt, LowMantissaBitsDoNotMatterAndErrorIsSmall)
{
    const float base = 3.7f;
    // Clears the low eight mantissa bits. The loop below puts back 1, 38, 75 and so on up to 223,
    // and the root must be bit for bit the same each time.
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(base) & ~0xFFu;
    const float first = tvx::fast_sqrt(std::bit_cast<float>(bits));
    for (std::uint32_t low = 1; low < 256; low += 37)
        EXPECT_EQ(tvx::fast_sqrt(std::bit_cast<float>(bits | low)), first);

    std::mt19937 rng(7);
    std::uniform_real_distribution<float> exponent(-30.0f, 30.0f);
    for (int i = 0; i < 2000; ++i) {
        // Drawing the exponent evenly spreads x over all magnitudes from 2^-30 to 2^30. Drawing x
        // itself would leave hardly any small values.
        const float x = std::exp2(exponent(rng));
        const double exact = std::sqrt(static_cast<double>(x));
        // The bound is a relative error of 2^-15, about 0.00003. The exact root is computed in
        // double so that its own rounding does not count.
        EXPECT_LE(std::fabs(tvx::fast_sqrt(x) - exact) / exact, std::ldexp(1.0, -15)) << x;
    }
}

TEST(GQuat, InvertAndProduct)
{
    GQuat zero{0, 0, 0, 0};
    zero.invert();
    EXPECT_EQ(zero, (GQuat{0, 0, 0, 0}));
    // The equality above treats -0 and 0 as the same, so the signs are checked apart: the
    // conjugate negates x, y and z even when there is no length to divide by.
    EXPECT_TRUE(std::signbit(zero.x) && std::signbit(zero.y) && std::signbit(zero.z));
    EXPECT_FALSE(std::signbit(zero.w));

    // Not unit length: the inverse is the conjugate over the squared length.
    GQuat q{1, 2, 3, 4};
    // The squared length is 1 + 4 + 9 + 16 = 30, so the inverse is (-1, -2, -3, 4) / 30 and the
    // product comes out as (0, 0, 0, 1).
    GQuat inv = q;
    inv.invert();
    const GQuat p = q * inv;
    EXPECT_NEAR(p.x, 0.0f, 1e-6f);
    EXPECT_NEAR(p.y, 0.0f, 1e-6f);
    EXPECT_NEAR(p.z, 0.0f, 1e-6f);
    EXPECT_NEAR(p.w, 1.0f, 1e-6f);

    // Arithmetic helpers write into a result.
    GQuat r;
    q.add(GQuat{1, 1, 1, 1}, r);
    EXPECT_EQ(r, (GQuat{2, 3, 4, 5}));
    q.subtract(GQuat{1, 1, 1, 1}, r);
    EXPECT_EQ(r, (GQuat{0, 1, 2, 3}));
    q.scale(2.0f, r);
    EXPECT_EQ(r, (GQuat{2, 4, 6, 8}));
    q.divide(4.0f, r);
    EXPECT_EQ(r, (GQuat{0.25f, 0.5f, 0.75f, 1.0f}));
}

TEST(GQuat, AxisAngleConventions)
{
    // The outputs start with junk so that the checks prove they are written even for the identity,
    // which has no axis of its own and reports the zero vector.
    Vector3 axis{5, 5, 5};
    float angle = 9.0f;
    GQuat{}.to_axis_angle(axis, angle);
    EXPECT_EQ(angle, 0.0f);
    EXPECT_EQ(axis, Vector3{});

    const GQuat q = axis_angle({0, 1, 0}, 1.2f);
    q.to_axis_angle(axis, angle);
    EXPECT_NEAR(angle, 1.2f, 1e-6f);
    expect_near(axis, {0, 1, 0}, 1e-6f);
    EXPECT_NEAR(q.angle(), 1.2f, 1e-6f);

    // Right-handed: +Z turns X towards Y, +X turns Y towards Z, +Y turns Z towards X.
    struct Case
    {
        Vector3 axis, from, to;
    } cases[] = {
        {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}},
        {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {{0, 1, 0}, {0, 0, 1}, {1, 0, 0}},
    };
    for (const Case& c : cases)
        expect_near(axis_angle(c.axis, pi / 2).to_matrix().transform_direction(c.from), c.to, 1e-6f);
}

TEST(GQuat, ToMatrix)
{
    expect_near(GQuat{0, 0, 0, 0}.to_matrix(), Matrix4::identity(), 0.0f);
    // Length is divided out: a scaled quaternion gives the same rotation.
    const GQuat q = axis_angle(Vector3{1, 2, 2} / 3.0f, 0.7f);
    // The axis (1, 2, 2) / 3 has unit length, so q does too and q3 has length 3. Without the
    // division its matrix would be wrong.
    const GQuat q3{q.x * 3, q.y * 3, q.z * 3, q.w * 3};
    expect_near(q3.to_matrix(), q.to_matrix(), 1e-6f);

    // to_matrix(a * b) == to_matrix(b) * to_matrix(a): b applies first.
    std::mt19937 rng(3);
    for (int i = 0; i < 50; ++i) {
        const GQuat a = random_rotation(rng);
        const GQuat b = random_rotation(rng);
        // The factors swap sides because quaternion and matrix products read in opposite orders.
        // Swapping them on one side only would break most of these random pairs.
        expect_near((a * b).to_matrix(), b.to_matrix() * a.to_matrix(), 2e-6f);
    }
}

TEST(GQuat, FromRotationMatrix)
{
    GQuat q;
    q.set_from_rotation_matrix(Matrix4::identity());
    // The identity comes back as -1 rather than 1 in w. Both stand for the same rotation, but code
    // that compares components directly sees the difference.
    EXPECT_EQ(q, (GQuat{0, 0, 0, -1}));

    // A half turn about X. Its full diagonal sums to 1 - 1 - 1 + 1 = 0, too little for the trace
    // branch, and w is 0, so the result has to be found from the largest diagonal element, here x.
    Matrix4 flip_x;
    flip_x.m[5] = -1;
    flip_x.m[10] = -1;
    q.set_from_rotation_matrix(flip_x);
    EXPECT_EQ(q, (GQuat{1, 0, 0, 0}));

    std::mt19937 rng(11);
    for (int i = 0; i < 200; ++i) {
        const GQuat r = random_rotation(rng);
        GQuat back;
        back.set_from_rotation_matrix(r.to_matrix());
        // The sign of the recovered quaternion may be the opposite of r's, so the comparison has
        // to be the one that accepts negation.
        EXPECT_FALSE(GQuat::differs(back, r, 2e-4f)) << i;
        // The trace branch picks w <= 0.
        const Matrix4 m = r.to_matrix();
        // For a rotation this sum is 4 * w * w, so it reaches 1 when |w| is at least 0.5, that is
        // for turns of up to 120 degrees.
        if (m.m[0] + m.m[5] + m.m[10] + m.m[15] >= 1.0f) {
            EXPECT_LE(back.w, 0.0f);
        }
    }
}

TEST(GQuat, FromScaledMatrix)
{
    const GQuat r = axis_angle(Vector3{0, 0.6f, 0.8f}, 2.0f);
    Matrix4 m;
    // The rows are then stretched by 2, 3 and 4. Reading the rotation back has to remove a
    // different scale from each row and ignore the translation.
    m.set_rotation_translation(r, {4, 5, 6});
    for (int row = 0; row < 3; ++row)
        m.set_row(row, m.row(row) * (row + 2.0f));
    GQuat back;
    back.set_from_matrix(m);
    EXPECT_FALSE(GQuat::differs(back, r, 2e-4f));
}

TEST(GQuat, DiffersTreatsNegationAsEqual)
{
    const GQuat q{0.5f, 0.5f, 0.5f, 0.5f};
    EXPECT_FALSE(GQuat::differs(q, GQuat{-0.5f, -0.5f, -0.5f, -0.5f}, 1e-6f));
    // With a tolerance of 0.01, a gap of 0.02 in w counts as different and one of 0.005 does not.
    EXPECT_TRUE(GQuat::differs(q, GQuat{0.5f, 0.5f, 0.5f, 0.52f}, 0.01f));
    EXPECT_FALSE(GQuat::differs(q, GQuat{0.5f, 0.5f, 0.5f, 0.505f}, 0.01f));
}

TEST(GQuat, CosAngle)
{
    // The dot product 2 is divided by the lengths 1 and 2, giving 1. If either length is 0 the
    // result is 0 instead of a NaN.
    EXPECT_FLOAT_EQ(GQuat{}.cos_angle(GQuat{0, 0, 0, 2}), 1.0f);
    EXPECT_EQ(GQuat{}.cos_angle(GQuat{0, 0, 0, 0}), 0.0f);
    EXPECT_FLOAT_EQ((GQuat{0, 0, 0, 0}).cos_angle(GQuat{0, 0, 0, 0}), 0.0f);
}

TEST(GQuat, Slerp)
{
    const GQuat a = axis_angle({0, 0, 1}, 0.0f);
    const GQuat b = axis_angle({0, 0, 1}, pi / 2);
    GQuat mid;
    mid.slerp(a, b, 0.5f);
    EXPECT_FALSE(GQuat::differs(mid, axis_angle({0, 0, 1}, pi / 4), 1e-6f));
    // Not normalised: slerp of unit inputs stays unit.
    EXPECT_NEAR(mid.dot(mid), 1.0f, 1e-6f);

    // q2 = -q1: the sign flip makes d = 1 and the result is q1 itself.
    const GQuat q = axis_angle(Vector3{1, 0, 0}, 1.0f);
    GQuat r;
    r.slerp(q, GQuat{-q.x, -q.y, -q.z, -q.w}, 0.3f);
    EXPECT_FALSE(GQuat::differs(r, q, 1e-6f));

    // d exactly 0.95 takes the normalised linear path.
    const GQuat p1{0, 0, 0, 1};
    const GQuat p2{0, 0, std::sqrt(1.0f - 0.95f * 0.95f), 0.95f};
    // Checked first because the comparison below only means something if rounding leaves the dot
    // product exactly on the threshold.
    ASSERT_EQ(p1.dot(p2), 0.95f);
    r.slerp(p1, p2, 0.5f);
    GQuat lin;
    GQuat::nlerp(lin, p1, p2, 0.5f);
    // Exact equality, not a tolerance: both calls must do the same arithmetic.
    EXPECT_EQ(r, lin);

    // A NaN input falls back to nlerp too (no acos of NaN).
    r.slerp(GQuat{std::nanf(""), 0, 0, 1}, p2, 0.5f);
    // Only reaching this point is checked. The result for a NaN input is left open.
    SUCCEED();

    // Aliasing the result with an input is allowed.
    GQuat self = a;
    self.slerp(self, b, 1.0f);
    EXPECT_FALSE(GQuat::differs(self, b, 1e-6f));
}

TEST(GQuat, NlerpOfOppositesIsIdentity)
{
    // The halves cancel to (0, 0, 0, 0), which has no direction to normalise, so the identity is
    // returned. This also shows that nlerp does not flip signs as slerp does, since a flip would
    // give an input back. The junk in out proves that it is written.
    GQuat out{1, 2, 3, 4};
    GQuat::nlerp(out, GQuat{0, 0, 0, 1}, GQuat{0, 0, 0, -1}, 0.5f);
    EXPECT_EQ(out, GQuat{});
}

TEST(GQuat, SlerpSpin)
{
    const GQuat q = axis_angle({0, 1, 0}, 0.4f);
    GQuat r;
    // Equal inputs leave no arc to add a spin to, so the result stays q even though one spin is
    // asked for.
    r.slerp_spin(q, q, 0.25f, 1);
    EXPECT_FLOAT_EQ(r.x, q.x);
    EXPECT_FLOAT_EQ(r.y, q.y);
    EXPECT_FLOAT_EQ(r.z, q.z);
    EXPECT_FLOAT_EQ(r.w, q.w);

    const GQuat a = axis_angle({0, 0, 1}, 0.2f);
    const GQuat b = axis_angle({0, 0, 1}, 1.0f);
    GQuat plain;
    for (float t : {0.0f, 0.3f, 0.7f, 1.0f}) {
        r.slerp_spin(a, b, t, 0);
        plain.slerp(a, b, t);
        EXPECT_FALSE(GQuat::differs(r, plain, 1e-5f)) << t;
    }
    // One extra half turn of the quaternion: a full turn of the rotation at
    // the midpoint, ending on -b (the same rotation as b).
    r.slerp_spin(a, b, 1.0f, 1);
    EXPECT_FALSE(GQuat::differs(r, b, 1e-5f));
    r.slerp_spin(a, b, 0.5f, 1);
    // Half the rotation angle runs from 0.1 to 0.5 + pi. In the middle it is 0.3 + pi / 2, which
    // makes a rotation of 0.6 + pi. Spinning the other way would give pi - 0.6.
    EXPECT_NEAR(r.angle(), 0.6f + pi, 1e-4f);
}

TEST(Matrix4, Invert)
{
    std::mt19937 rng(5);
    for (int i = 0; i < 50; ++i) {
        Matrix4 m;
        m.set_rotation_translation(random_rotation(rng), {1.5f, -2.0f, 3.25f});
        Matrix4 inv = m;
        inv.invert();
        // Reciprocal estimate plus one refinement: about 1e-6 relative.
        expect_near(m * inv, Matrix4::identity(), 1e-5f);
        // For a rigid transform the rotation part is the transpose.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(inv(r, c), m(c, r), 1e-5f);
    }
    Matrix4 general;
    // Neither a rotation nor a rigid transform, so an inverse that merely transposes the rotation
    // part would fail here.
    const float values[16] = {2, 1, 0, 0.5f, 0, 3, 1, 0, 1, 0, 4, 0, 0, 2, 0, 1};
    std::copy(values, values + 16, general.m);
    Matrix4 inv = general;
    inv.invert();
    expect_near(general * inv, Matrix4::identity(), 1e-5f);

    // A zero on the diagonal of the identity makes the determinant 0. The inverse then holds
    // non-finite numbers, and does not fall back to the identity or the input.
    Matrix4 singular;
    singular.m[0] = 0;
    singular.invert();
    EXPECT_FALSE(std::isfinite(singular.m[5]));
}

TEST(Matrix4, EulerAngles)
{
    // set_euler(a, b, c) is Rx(a) Ry(b) Rz(c) for row vectors.
    const float a = 0.3f, b = -0.5f, c = 1.1f;
    Matrix4 m;
    m.set_euler(a, b, c);
    const Matrix4 composed = axis_angle({1, 0, 0}, a).to_matrix() * axis_angle({0, 1, 0}, b).to_matrix() *
                             axis_angle({0, 0, 1}, c).to_matrix();
    expect_near(m, composed, 1e-6f);

    // Each b lies strictly within a quarter turn of 0, where it can be recovered uniquely, so it
    // is compared directly. The other two angles may return a whole turn away, such as -pi for pi,
    // so they are checked through the rebuilt matrix.
    struct Case
    {
        float a, b, c;
    } cases[] = {{0, 0, 0}, {0.3f, -0.5f, 1.1f}, {-3.0f, 1.5f, 3.1f}, {2.0f, -1.56f, -2.5f}, {pi, 0.2f, -0.1f}};
    for (const Case& e : cases) {
        m.set_euler(e.a, e.b, e.c);
        float ra, rb, rc;
        m.to_euler(ra, rb, rc);
        Matrix4 back;
        back.set_euler(ra, rb, rc);
        expect_near(back, m, 2e-5f);
        EXPECT_NEAR(rb, e.b, 1e-4f);
    }

    // Gimbal lock at b = 90 degrees: a = 0 and c carries c - a.
    m.set_euler(0.4f, pi / 2, 1.0f);
    float ra, rb, rc;
    m.to_euler(ra, rb, rc);
    EXPECT_EQ(ra, 0.0f);
    EXPECT_EQ(rb, 1.5707964f);
    EXPECT_NEAR(rc, 0.6f, 1e-5f);
    m.set_euler(0.0f, -pi / 2, 0.0f);
    m.to_euler(ra, rb, rc);
    EXPECT_EQ(rb, -1.5707964f);

    // The quaternion's Euler helper goes through its rotation matrix.
    float ya, pa, ro;
    // A turn about Z comes out in the third angle, matching the order of set_euler.
    axis_angle({0, 0, 1}, 0.5f).to_euler(ya, pa, ro);
    EXPECT_NEAR(ya, 0.0f, 1e-6f);
    EXPECT_NEAR(pa, 0.0f, 1e-6f);
    EXPECT_NEAR(ro, 0.5f, 1e-6f);
}

TEST(Matrix4, Orthonormalize)
{
    // Row 0 shrinks to (1, 0, 0). Row 1 loses its part along row 0, (1, 3, 0) - (1, 0, 0) = (0, 3,
    // 0), and then shrinks to (0, 1, 0). The translation must stay untouched.
    Matrix4 m;
    m.set_row(0, {2, 0, 0});
    m.set_row(1, {1, 3, 0});
    m.set_row(2, {5, 5, 5});
    m.set_translation({7, 8, 9});
    m.orthonormalize();
    expect_near(m.row(0), {1, 0, 0}, 0);
    expect_near(m.row(1), {0, 1, 0}, 1e-6f);
    expect_near(m.row(2), {0, 0, 1}, 1e-6f);
    expect_near(m.translation(), {7, 8, 9}, 0);

    Matrix4 degenerate;
    degenerate.set_row(0, {0.00001f, 0, 0});
    degenerate.set_row(1, {0, 2, 0});
    degenerate.orthonormalize();
    expect_near(degenerate.row(0), {}, 0);
    expect_near(degenerate.row(1), {0, 1, 0}, 0);
    // Row 2 started as (0, 0, 1) yet ends as zero. That is what the cross product of rows 0 and 1
    // gives once row 0 is too short and becomes zero.
    expect_near(degenerate.row(2), {}, 0);
}

TEST(Matrix4, ProductAndTransforms)
{
    // With t first, (1, 0, 0) moves to (2, 2, 3) and the quarter turn takes it to (-2, 2, 3). With
    // r first it turns to (0, 1, 0) and then moves to (1, 3, 3).
    Matrix4 t;
    t.set_translation({1, 2, 3});
    Matrix4 r = axis_angle({0, 0, 1}, pi / 2).to_matrix();
    // Translate first, then rotate.
    expect_near((t * r).transform_point({1, 0, 0}), {-2, 2, 3}, 1e-6f);
    expect_near((r * t).transform_point({1, 0, 0}), {1, 3, 3}, 1e-6f);
    expect_near(t.transform_direction({1, 0, 0}), {1, 0, 0}, 0);
    // Comparing addresses shows that identity() hands out one shared object, not a fresh copy.
    EXPECT_EQ(&Matrix4::identity(), &Matrix4::identity());
    EXPECT_TRUE(Matrix4{} == Matrix4::identity());
}

TEST(Polar, Difference)
{
    const Polar d = Polar{5, 1.0f, 3.0f} - Polar{2, 0.25f, -3.0f};
    EXPECT_FLOAT_EQ(d.r, 3.0f);
    EXPECT_FLOAT_EQ(d.pitch, 0.75f);
    // The raw difference 3 - (-3) = 6 is more than pi, so a whole turn comes off and about -0.283
    // remains.
    EXPECT_NEAR(d.spin, 6.0f - 6.2831855f, 1e-6f);
    // Pitch is not wrapped.
    EXPECT_FLOAT_EQ((Polar{0, 5.0f, 0} - Polar{0, -5.0f, 0}).pitch, 10.0f);

    // Far-off and infinite spins finish quickly and stay within pi where the
    // float spacing allows it.
    const Polar far = Polar{0, 0, 1.0e6f} - Polar{0, 0, 0.5f};
    // Near 1.0e6 floats are 0.0625 apart, so removing turns picks up rounding errors and the limit
    // is a little above pi.
    EXPECT_LE(std::fabs(far.spin), 3.2f);
    // Here neighbouring floats are far more than a turn apart, so subtracting one turn changes
    // nothing and an unbounded loop would never end. The test is that the call returns.
    const Polar huge = Polar{0, 0, 1.0e30f} - Polar{0, 0, 0};
    (void)huge;
    const Polar inf = Polar{0, 0, std::numeric_limits<float>::infinity()} - Polar{};
    EXPECT_TRUE(std::isinf(inf.spin));
}

TEST(Polar, VectorConversion)
{
    // Spin turns from +X towards +Y, and pitch rises towards +Z.
    const Vector3 v = Polar{1, 0, pi / 2}.to_vector3();
    expect_near(v, {0, 1, 0}, 1e-6f);
    EXPECT_EQ(Polar::from_vector3({}), Polar{});
    const Polar down = Polar::from_vector3({0, 0, -2});
    EXPECT_FLOAT_EQ(down.r, 2);
    EXPECT_FLOAT_EQ(down.pitch, -pi / 2);
    // Straight back along X is the seam of the spin range, and it reports pi rather than -pi.
    EXPECT_FLOAT_EQ(Polar::from_vector3({-1, 0, 0}).spin, pi);
    const Vector3 w{0.3f, -1.2f, 2.5f};
    expect_near(Polar::from_vector3(w).to_vector3(), w, 1e-5f);
    // A vector so short that its squared length loses bits below the
    // smallest normal float: z / length then rounds above 1, and the pitch
    // is still the quarter turn (not the NaN of asin beyond 1).
    for (const float z : {0x1.6a18f2p-75f, -0x1.6a3922p-75f}) {
        const Polar tiny = Polar::from_vector3({0, 0, z});
        EXPECT_FALSE(std::isnan(tiny.pitch)) << z;
        EXPECT_FLOAT_EQ(tiny.pitch, z > 0 ? pi / 2 : -pi / 2) << z;
    }
}

TEST(Vector3, BasicOperations)
{
    const Vector3 a{1, 2, 3}, b{4, 5, 6};
    EXPECT_EQ(a + b, (Vector3{5, 7, 9}));
    EXPECT_EQ(b - a, (Vector3{3, 3, 3}));
    EXPECT_EQ(a * 2.0f, (Vector3{2, 4, 6}));
    EXPECT_EQ(a.dot(b), 32.0f);
    EXPECT_EQ((Vector3{1, 0, 0}.cross({0, 1, 0})), (Vector3{0, 0, 1}));
    EXPECT_EQ(Vector3::zero(), Vector3{});
    // random_rotation relies on this to detect an axis it cannot use.
    EXPECT_EQ(Vector3{}.normalized(), Vector3{});
    EXPECT_EQ((tvx::Vector2{1, 2} + tvx::Vector2{3, 4}), (tvx::Vector2{4, 6}));
}
