/*
 * Checks the script math library both by direct calls and through its script bindings, which add
 * argument checks, defaults and type names. Angles are passed in degrees, while the polar values
 * hold radians. The random members draw from one shared generator whose state can be set and read,
 * so the tests seed it and then count how many steps a call used. That count is part of the
 * expected behaviour, because one draw more or less would shift the results of all later users of
 * the generator.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "platform/system/crt_random.h"
#include "script/class_number.h"
#include "script/class_string.h"
#include "script/math_library.h"

namespace {

using namespace tvx::script;
using tvx::GQuat;
using tvx::Polar;
using tvx::Vector3;

const float nan_f = std::numeric_limits<float>::quiet_NaN();
const float inf_f = std::numeric_limits<float>::infinity();

// Counts the generator steps between two states.
int draws_between(std::uint32_t before, std::uint32_t after)
{
    // Steps the earlier state forward until it meets the later one. Equal states give 0, and a
    // distance above 99 steps gives -1, which matches no expected count.
    for (int n = 0; n < 100; ++n) {
        if (before == after)
            return n;
        // The same step as the generator's own; the unsigned 32-bit arithmetic wraps around, as
        // the sequence needs.
        before = before * 214013u + 2531011u;
    }
    return -1;
}

void expect_vec(const Vector3& v, float x, float y, float z, float tol = 1e-4f)
{
    EXPECT_NEAR(v.x, x, tol);
    EXPECT_NEAR(v.y, y, tol);
    EXPECT_NEAR(v.z, z, tol);
}

class MathLibraryTest : public ::testing::Test
{
  protected:
    // Goes through the binding like a script would, so argument conversion, registered defaults
    // and type errors are covered too.
    ScriptValue call(const char* name, const ScriptValueVector& args)
    {
        return math.get(idstring(name)).invoke(args);
    }

    // A new library is built for each test, so each one starts unseeded, although the generator
    // behind it is shared.
    MathLibrary math;
};

TEST_F(MathLibraryTest, ScalarMembers)
{
    struct Case
    {
        const char* what;
        float got, want;
    };
    // Several rows fix edge behaviour. Arguments beyond 1 are pulled into range for acos and asin,
    // so asin of 1.5 is 90. Halves round upwards: -1.5 gives -1 and -2.5 gives -2. With reversed
    // limits clamp tests the upper one first: 5 is above 0 and gives 0, while -1 is not above 0
    // but is below 10 and gives 10. The sign of NaN is 0.
    const Case cases[] = {
        {"pow", math.pow(2, 10), 1024},
        {"exp 0", math.exp(0), 1},
        {"exp big", math.exp(1000), inf_f},
        {"exp small", math.exp(-1000), 0},
        {"ln 0", math.ln(0), -inf_f},
        {"cos 60", math.cos(60), 0.5f},
        {"sin 30", math.sin(30), 0.5f},
        {"tan 45", math.tan(45), 1},
        {"acos 1.5", math.acos(1.5f), 0},
        {"asin 1.5", math.asin(1.5f), 90},
        {"asin -3", math.asin(-3), -90},
        {"atan 1", math.atan(1), 45},
        {"atan2 1 0", math.atan2(1, 0), 90},
        {"atan2 0 -1", math.atan2(0, -1), 180},
        {"atan2 0 0", math.atan2(0, 0), 0},
        {"sqrt 9", math.sqrt(9), 3},
        {"floor", math.floor(-1.5f), -2},
        {"ceil", math.ceil(-1.5f), -1},
        {"round 0.5", math.round(0.5f), 1},
        {"round -0.5", math.round(-0.5f), 0},
        {"round -1.5", math.round(-1.5f), -1},
        {"round 2.5", math.round(2.5f), 3},
        {"round -2.5", math.round(-2.5f), -2},
        {"abs", math.abs(-3), 3},
        {"sign +", math.sign(5), 1},
        {"sign -", math.sign(-5), -1},
        {"sign 0", math.sign(0), 0},
        {"sign nan", math.sign(nan_f), 0},
        {"clamp high first", math.clamp(5, 10, 0), 0},
        {"clamp low", math.clamp(-1, 10, 0), 10},
        {"clamp inside", math.clamp(3, 0, 10), 3},
    };
    for (const auto& c : cases) {
        // Infinite results need an exact comparison, because infinity minus infinity is NaN and
        // would fail any tolerance.
        if (std::isinf(c.want))
            EXPECT_EQ(c.got, c.want) << c.what;
        else
            EXPECT_NEAR(c.got, c.want, 1e-4f) << c.what;
    }
    // Negative zero keeps its sign through abs and sqrt, and NaN passes through abs and acos. An
    // EXPECT_EQ with 0 could not see the sign, hence signbit.
    EXPECT_TRUE(std::signbit(math.abs(-0.0f)));
    EXPECT_TRUE(std::isnan(math.abs(nan_f)));
    EXPECT_TRUE(std::isnan(math.acos(nan_f)));
    EXPECT_TRUE(std::signbit(math.sqrt(-0.0f)));
    // A negative base with a fractional exponent gives NaN, not a script error like ln and sqrt
    // raise for negative input.
    EXPECT_TRUE(std::isnan(math.pow(-2, 0.5f)));
}

TEST_F(MathLibraryTest, NegativeLogAndRootFailWithTheirMessages)
{
    try {
        call("ln", {ScriptValue(-0.001f)});
        // Reached only if nothing was thrown; without it a missing error would pass unnoticed.
        FAIL();
    } catch (const TSError& e) {
        EXPECT_STREQ(e.what(), "Can not take ln on negative values");
    }
    try {
        call("sqrt", {ScriptValue(-0.001f)});
        FAIL();
    } catch (const TSError& e) {
        EXPECT_STREQ(e.what(), "Can not take sqrt on negative values");
    }
}

TEST_F(MathLibraryTest, RandSeedsOnceAndDrawsFromTheSharedGenerator)
{
    EXPECT_FALSE(math.seeded());
    // The first call seeds the generator, so it has to come before the fixed seed below or it
    // would overwrite that.
    math.rand(1);
    EXPECT_TRUE(math.seeded());
    // Once seeded, the shared generator drives every draw: reseeding it (as
    // other subsystems do) gives a known sequence.
    plat::crt_srand(42);
    std::uint32_t state = 42;
    for (float max : {10.0f, 0.0f, -4.0f, 1.0f}) {
        // The state advances for each maximum, 0 and -4 included, so a call uses one draw whatever
        // its range.
        state = state * 214013u + 2531011u;
        // The draw is bits 16 to 30 of the state, 0 to 32767. From seed 42 the first state is
        // 11519557, which gives 175, and rand(10) returns 175 / 32768 * 10, about 0.0534.
        const float n = static_cast<float>((state >> 16) & 0x7FFF);
        EXPECT_EQ(math.rand(max), n * (1.0f / 32768.0f) * max);
    }
    // The largest draw gives max * 32767/32768, never max itself.
    plat::crt_srand(0);
    bool below = true;
    // 70000 draws are more than twice the number of different outputs, which gives the largest one
    // ample chance to turn up.
    for (int i = 0; i < 70000; ++i)
        below = below && math.rand(10) < 10.0f;
    EXPECT_TRUE(below);
    // A second object seeds again on its own first call.
    MathLibrary other;
    plat::crt_srand(7);
    other.rand(1);
    EXPECT_TRUE(other.seeded());
    // cryptrand neither seeds nor touches the flag, and draws once.
    MathLibrary third;
    // The state is read just before the call, so the count covers cryptrand alone and not the
    // draws above.
    const auto before = plat::crt_random_state();
    third.cryptrand();
    EXPECT_EQ(draws_between(before, plat::crt_random_state()), 1);
    EXPECT_FALSE(third.seeded());
}

TEST_F(MathLibraryTest, LerpAndStep)
{
    // A quarter of the way from 2 to 4 is 2 + 2 * 0.25 = 2.5.
    EXPECT_FLOAT_EQ(call("lerp", {ScriptValue(2.0f), ScriptValue(4.0f), ScriptValue(0.25f)}).to_number(),
                    2.5f);
    // The factor is not limited to 1: with 2 the result runs past the target to twice (1, 2, 3).
    ScriptValue v = call("lerp", {ClassVector3::make_value({0, 0, 0}), ClassVector3::make_value({1, 2, 3}),
                                  ScriptValue(2.0f)});
    expect_vec(ClassVector3::cast(v), 2, 4, 6);

    struct Case
    {
        float from, to, max_step, want;
    };
    // A step moves by at most max_step and stops at the target: from 0 towards 10 by 3 gives 3,
    // from 10 towards 0 gives 7, and from 0 towards 2 gives 2, not 3.
    const Case cases[] = {{0, 10, 3, 3}, {10, 0, 3, 7}, {0, 2, 3, 2}, {5, 5, 1, 5}};
    for (const auto& c : cases)
        EXPECT_EQ(math.step(ScriptValue(c.from), ScriptValue(c.to), c.max_step).to_number(), c.want);
    // A number and a vector cannot be stepped towards each other, and the answer is void instead
    // of an error.
    EXPECT_TRUE(math.step(ScriptValue(1.0f), ClassVector3::make_value({1, 1, 1}), 1).is_void());
    // Within reach, the target value itself comes back.
    ScriptValue target = ClassVector3::make_value({1, 0, 0});
    ScriptValue reached = math.step(ClassVector3::make_value({0, 0, 0}), target, 1);
    // Tests for the same script object and not just equal coordinates, so a rebuilt copy of the
    // target would fail.
    EXPECT_TRUE(reached.same(target));
    expect_vec(ClassVector3::cast(
                   math.step(ClassVector3::make_value({0, 0, 0}), ClassVector3::make_value({10, 0, 0}), 2)),
               2, 0, 0);
}

TEST_F(MathLibraryTest, Int64AndTexts)
{
    // Conversion cuts towards zero, so 2.9 gives 2 and -3.7 gives -3. NaN and 1e30, which is far
    // outside the 64-bit range, both give the smallest integer.
    EXPECT_EQ(ClassInt64::cast(call("Int64", {ScriptValue(2.9f)})), 2);
    EXPECT_EQ(ClassInt64::cast(call("Int64", {ScriptValue(-3.7f)})), -3);
    EXPECT_EQ(ClassInt64::cast(call("Int64", {ScriptValue(nan_f)})),
              std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(ClassInt64::cast(call("Int64", {ScriptValue(1e30f)})),
              std::numeric_limits<std::int64_t>::min());

    struct Case
    {
        float x;
        int decimals;
        const char* want;
    };
    // The decimal point stays even with no decimals, as in 2. and 1. here. The float nearest to
    // 1.005 lies just below it and so prints as 1.00. A negative count acts as 0, which turns 1.5
    // into 2 with the point kept.
    const Case cases[] = {{3.14159f, 2, "3.14"}, {2, 0, "2."},        {-0.5f, 3, "-0.500"},
                          {1, 0, "1."},          {1.005f, 2, "1.00"}, {1.5f, -3, "2."}};
    for (const auto& c : cases)
        EXPECT_EQ(math.format_float(c.x, c.decimals), c.want) << c.x << " " << c.decimals;
    // Every count is honoured: the exact value's digits, then zeros; the
    // smallest float's value ends at the 149th decimal.
    const float smallest = std::numeric_limits<float>::denorm_min();
    // Room for the 151 characters of the text, 0. and 149 decimals, and the closing zero.
    char exact[256];
    std::snprintf(exact, sizeof exact, "%#.149f", static_cast<double>(smallest));
    const struct
    {
        float x;
        int decimals;
        std::string want;
    } long_cases[] = {
        {1.0f, 65, "1." + std::string(65, '0')},
        {0.1f, 100, "0.100000001490116119384765625" + std::string(73, '0')},
        {smallest, 149, exact},
        {smallest, 1000, exact + std::string(851, '0')},
        {-2.5f, 300, "-2.5" + std::string(299, '0')},
        {std::numeric_limits<float>::infinity(), 300, "inf"},
    };
    for (const auto& c : long_cases)
        EXPECT_EQ(call("format_float", {ScriptValue(c.x), ScriptValue(float(c.decimals))}).to_string(), c.want)
            << c.x << " " << c.decimals;
    // Its 149th decimal is the last that is not zero.
    EXPECT_EQ(std::string(exact).size(), 151u);
    EXPECT_EQ(exact[150], '5');

    struct VecCase
    {
        const char* text;
        bool good;
        Vector3 v;
    };
    // A good text starts with three numbers separated by white space; whatever follows the third
    // is ignored. The conversion keeps the numbers read before the first failure and leaves the
    // rest 0, so 1,2,3 stops at the comma with (1, 0, 0). The words inf and nan do not count as
    // numbers.
    const VecCase vcases[] = {
        {"1 2 3", true, {1, 2, 3}},
        {" 1\t2   3 word", true, {1, 2, 3}},
        {"1,2,3", false, {1, 0, 0}},
        {"1 2", false, {1, 2, 0}},
        {"7 8 9 x", true, {7, 8, 9}},
        {"abc", false, {0, 0, 0}},
        {"-1.5e1 .5 +2", true, {-15, 0.5f, 2}},
        {"inf nan 1", false, {0, 0, 0}},
    };
    for (const auto& c : vcases) {
        EXPECT_EQ(call("string_is_good_vector", {ScriptValue(c.text)}).to_boolean(), c.good) << c.text;
        EXPECT_EQ(ClassVector3::cast(call("string_to_vector", {ScriptValue(c.text)})), c.v) << c.text;
    }
}

TEST_F(MathLibraryTest, BindingSignaturesDefaultsAndTypeErrors)
{
    // Adding or removing a library member changes this total, so the number has to be updated
    // along with the registration.
    EXPECT_EQ(MathLibrary::member_table()->size(), 51u);
    // Type names list the parameter and result types of a binding, so these lines fail when a
    // registered signature changes.
    EXPECT_EQ(math.get(idstring("pow")).type_name(), "<Math>.<member(number, number):number>");
    EXPECT_EQ(math.get(idstring("cryptrand")).type_name(), "<Math>.<member():number>");
    EXPECT_EQ(math.get(idstring("Int64")).type_name(), "<Math>.<member(number):object>");
    EXPECT_EQ(math.get(idstring("string_is_good_vector")).type_name(), "<Math>.<member(string):object>");
    EXPECT_EQ(math.get(idstring("polar_to_vector_with_reference")).type_name(),
              "<Math>.<member(Polar, Vector3, Vector3):Vector3>");
    EXPECT_EQ(math.get(idstring("slerp")).type_name(),
              "<Math>.<member(Rotation, Rotation, number):Rotation>");
    EXPECT_EQ(ScriptValue(&math).type_name(), "<Math>");

    try {
        call("pow", {ScriptValue(1.0f)});
        FAIL();
    } catch (const TSError& e) {
        EXPECT_STREQ(e.what(), "To few arguments to: <Math>.<member(number, number):number>");
    }
    // rotation_xyz's registered default is the number 0, which is no vector.
    try {
        // The third axis is left out so that the registered default takes its place; the failure
        // comes from converting that default.
        call("rotation_xyz", {ClassVector3::make_value({1, 0, 0}), ClassVector3::make_value({0, 1, 0})});
        FAIL();
    } catch (const TSError& e) {
        EXPECT_STREQ(e.what(), "Value is not of type <vector3>, it is of type<number>");
    }
    try {
        call("rotate_with", {ClassVector3::make_value({1, 0, 0}), ClassVector3::make_value({1, 0, 0})});
        FAIL();
    } catch (const TSError& e) {
        EXPECT_STREQ(e.what(), "Value is not of type <rotation>, it is of type<vector3>");
    }
    try {
        call("polar_to_vector", {ScriptValue(1.0f)});
        FAIL();
    } catch (const TSError& e) {
        EXPECT_STREQ(e.what(), "Value is not of type <polar>, it is of type<number>");
    }
    // random_rotation_y with one argument uses a spread of 0: one draw.
    const auto before = plat::crt_random_state();
    ScriptValue r = call("random_rotation_y", {ClassVector3::make_value({0, 0, 1})});
    EXPECT_EQ(draws_between(before, plat::crt_random_state()), 1);
    // A rotation whose second matrix row is all zero yields a void value here instead of its y
    // axis. Otherwise y is the axis that must point along the direction passed in.
    Vector3 y = ClassVector3::cast(
        ClassQuaternion::cast(r).to_matrix().row(1) == Vector3{} ? ScriptValue() : r.member(idstring("y")));
    expect_vec(y, 0, 0, 1, 1e-4f);
    EXPECT_EQ(call("Vector3", {ScriptValue(1.0f), ScriptValue(2.0f), ScriptValue(3.0f)}).to_string(),
              "[x:1.0000 y:2.0000 z:3.0000]");
    EXPECT_EQ(call("polar", {ScriptValue(1.0f), ScriptValue(0.0f), ScriptValue(90.0f)}).type_name(),
              "<polar>");
}

TEST_F(MathLibraryTest, VectorMembers)
{
    expect_vec(math.normalize({0, 0, 0}), 0, 0, 1);
    // Vectors too short to give a direction fall back to the z axis. The limit lies between
    // 0.0005, which falls back, and 0.002, which is scaled to length 1.
    expect_vec(math.normalize({0.0005f, 0, 0}), 0, 0, 1);
    expect_vec(math.normalize({0.002f, 0, 0}), 1, 0, 0);
    expect_vec(math.cross({1, 0, 0}, {0, 1, 0}), 0, 0, 1);
    EXPECT_FLOAT_EQ(math.dot({1, 2, 3}, {4, 5, 6}), 32);
    // A vector of no length has no direction, and its angle to anything is given as 90 degrees,
    // the result for a dot product of 0.
    EXPECT_NEAR(math.vector_angle({1, 0, 0}, {0, 0, 0}), 90, 1e-4);
    // Lengths are divided out, so the 2 does not change the 180 degrees.
    EXPECT_NEAR(math.vector_angle({1, 0, 0}, {-2, 0, 0}), 180, 1e-4);

    // random_orthogonal: one draw; a draw of 0 gives the first perpendicular.
    for (std::uint32_t seed = 1; seed < 40; ++seed) {
        plat::crt_srand(seed);
        Vector3 r = math.random_orthogonal({0, 0, 1});
        EXPECT_NEAR(r.z, 0, 1e-6);
        EXPECT_NEAR(r.x * r.x + r.y * r.y, 1, 1e-5);
        // The state right after seeding is the seed itself, so the seed can serve as the starting
        // point for the count.
        EXPECT_EQ(draws_between(seed, plat::crt_random_state()), 1);
    }
    // spread: clamped angle, always two draws, and an angle of 0 keeps v.
    plat::crt_srand(3);
    expect_vec(math.spread({0, 0, 2}, 0), 0, 0, 1);
    EXPECT_EQ(draws_between(3, plat::crt_random_state()), 2);
    plat::crt_srand(5);
    // Reseeding with the same number makes both calls draw the same values, so equal results show
    // that 200 is cut to 89.
    Vector3 a = math.spread({1, 0, 0}, 200);
    plat::crt_srand(5);
    Vector3 b = math.spread({1, 0, 0}, 89);
    EXPECT_EQ(a, b);
    plat::crt_srand(5);
    // The sign of the angle has no effect: -30 gives the same vector as 30 for the same draws.
    Vector3 c = math.spread({1, 0, 0}, -30);
    plat::crt_srand(5);
    Vector3 d = math.spread({1, 0, 0}, 30);
    EXPECT_EQ(c, d);
}

TEST_F(MathLibraryTest, RotationMembers)
{
    // The third argument turns about z, taking x to y; the second about y, taking x to -z; the
    // first about x, taking y to z.
    expect_vec(math.rotate_with({1, 0, 0}, math.yaw_pitch_roll(0, 0, 90)), 0, 1, 0);
    expect_vec(math.rotate_with({1, 0, 0}, math.yaw_pitch_roll(0, 90, 0)), 0, 0, -1);
    expect_vec(math.rotate_with({0, 1, 0}, math.yaw_pitch_roll(90, 0, 0)), 0, 0, 1);
    // Arguments are the eye, the target and the up direction. The y axis is the one that ends up
    // pointing at the target and z follows up, which leaves x = y cross z = (0, -1, 0).
    GQuat look = math.look_at({0, 0, 0}, {1, 0, 0}, {0, 0, 1});
    expect_vec(math.rotate_with({0, 1, 0}, look), 1, 0, 0);
    expect_vec(math.rotate_with({0, 0, 1}, look), 0, 0, 1);
    expect_vec(math.rotate_with({1, 0, 0}, look), 0, -1, 0);
    // The axis has length 5 and still gives a plain 90 degree turn, so it need not be normalized
    // beforehand.
    expect_vec(math.rotate_with({1, 0, 0}, math.vector_rotation({0, 0, 5}, 90)), 0, 1, 0);
    GQuat zero_axis = math.vector_rotation({0, 0, 0}, 90);
    // Even without a usable axis, w is the cosine of half the angle, cos 45 degrees or about
    // 0.7071. The other parts are left unchecked.
    EXPECT_NEAR(zero_axis.w, std::cos(3.14159265f / 4), 1e-6);

    // Random rotations: the named axis follows the given direction; with a
    // spread, three draws and a tilt of at most the spread.
    plat::crt_srand(11);
    GQuat rx = math.random_rotation_x({0, 1, 0}, 0);
    EXPECT_EQ(draws_between(11, plat::crt_random_state()), 1);
    expect_vec(math.rotate_with({1, 0, 0}, rx), 0, 1, 0, 1e-4f);
    expect_vec(math.rotate_with({0, 0, 1}, math.random_rotation_z({1, 0, 0}, 0)), 1, 0, 0, 1e-4f);
    for (std::uint32_t seed = 1; seed < 30; ++seed) {
        plat::crt_srand(seed);
        GQuat q = math.random_rotation_x({0, 0, 1}, 10);
        EXPECT_EQ(draws_between(seed, plat::crt_random_state()), 3);
        // The extra 0.01 degrees allows for float rounding in the rotation and in the measured
        // angle.
        EXPECT_LE(math.vector_angle(math.rotate_with({1, 0, 0}, q), {0, 0, 1}), 10.01f);
    }
    // The axes have lengths 2, 3 and 4, yet the result leaves (1, 2, 3) unscaled: only their
    // directions count.
    GQuat ident = math.rotation_xyz({2, 0, 0}, {0, 3, 0}, {0, 0, 4});
    expect_vec(math.rotate_with({1, 2, 3}, ident), 1, 2, 3);
    GQuat half = math.slerp(GQuat{}, math.yaw_pitch_roll(0, 0, 90), 0.5f);
    // Halfway to a 90 degree turn about z is 45 degrees, which takes x to (0.7071, 0.7071, 0).
    expect_vec(math.rotate_with({1, 0, 0}, half), std::sqrt(0.5f), std::sqrt(0.5f), 0, 1e-4f);
}

TEST_F(MathLibraryTest, PolarMembers)
{
    // Straight down is a pitch of -90 degrees, stored as -pi/2. The spin is undefined there and is
    // fixed at exactly 0.
    Polar p = math.vector_to_polar({0, 0, -2});
    EXPECT_FLOAT_EQ(p.r, 2);
    EXPECT_NEAR(p.pitch, -1.5707964f, 1e-6);
    EXPECT_EQ(p.spin, 0);
    p = math.vector_to_polar({-1, 0, 0});
    EXPECT_NEAR(p.spin, 3.1415927f, 1e-6);
    EXPECT_EQ(math.vector_to_polar({0, 0, 0}), (Polar{0, 0, 0}));
    // The polar member takes degrees, so a spin of 90 points along y. The round trip below passes
    // stored radians straight back without converting them.
    expect_vec(math.polar_to_vector(math.polar(1, 0, 90)), 0, 1, 0);
    const Vector3 v{1.5f, -2, 0.75f};
    Vector3 back = math.polar_to_vector(math.vector_to_polar(v));
    expect_vec(back, v.x, v.y, v.z);

    Polar plain = math.vector_to_polar(v);
    // With x as the forward and z as the up reference, the frame is the standard one and must
    // agree with the plain conversion.
    Polar ref = math.vector_to_polar_with_reference(v, {1, 0, 0}, {0, 0, 1});
    EXPECT_NEAR(ref.r, plain.r, 1e-5);
    EXPECT_NEAR(ref.pitch, plain.pitch, 1e-5);
    EXPECT_NEAR(ref.spin, plain.spin, 1e-5);
    // A reference of no length defines no frame, and the answer is the zero polar instead of NaN.
    EXPECT_EQ(math.vector_to_polar_with_reference(v, {0, 0, 0}, {0, 0, 1}), (Polar{0, 0, 0}));
    // A frame turned about z: the inverse conversion gives v back.
    Polar turned = math.vector_to_polar_with_reference(v, {0, 1, 0}, {0, 0, 1});
    Vector3 again = math.polar_to_vector_with_reference(turned, {0, 1, 0}, {0, 0, 1});
    expect_vec(again, v.x, v.y, v.z);
    // Parallel references: a substitute frame one way, only the x part back.
    Polar sub = math.vector_to_polar_with_reference({1, 0, 0}, {1, 0, 0}, {2, 0, 0});
    EXPECT_NEAR(sub.r, 1, 1e-6);
    // A pitch of 45 degrees splits length 1 into cos 45 = 0.7071 along the reference and the same
    // amount along up. The second part is lost because the parallel references leave no up
    // direction.
    expect_vec(math.polar_to_vector_with_reference(math.polar(1, 45, 0), {1, 0, 0}, {2, 0, 0}),
               std::sqrt(0.5f), 0, 0);
}

TEST_F(MathLibraryTest, SpatialQueries)
{
    // The nearest point is inside the segment first, then its end, then its start. For (3, 0, 0)
    // it is (2, 0, 0) at distance 1, while the endless line would give 0.
    EXPECT_NEAR(math.distance_to_segment({0, 1, 0}, {0, 0, 0}, {2, 0, 0}), 1, 1e-6);
    EXPECT_NEAR(math.distance_to_segment({3, 0, 0}, {0, 0, 0}, {2, 0, 0}), 1, 1e-6);
    EXPECT_NEAR(math.distance_to_segment({-1, 0, 0}, {0, 0, 0}, {2, 0, 0}), 1, 1e-6);
    // A segment of no length: the distance to its point, not NaN.
    EXPECT_NEAR(math.distance_to_segment({3, 4, 0}, {0, 0, 0}, {0, 0, 0}), 5, 1e-6);

    // Each line is given by two points on it. The first is the x axis and the second runs along y
    // at height 1, so they never meet; the result is the midpoint of the shortest link, from (0,
    // 0, 0) to (0, 0, 1).
    expect_vec(math.line_intersection({0, 0, 0}, {1, 0, 0}, {0, 1, 1}, {0, 2, 1}), 0, 0, 0.5f);
    // Parallel lines have no single nearest pair, and the zero vector is returned for them.
    expect_vec(math.line_intersection({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}), 0, 0, 0);
    // Opposite directions would divide by zero: treated as parallel.
    Vector3 anti = math.line_intersection({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 1, 0});
    expect_vec(anti, 0, 0, 0);
    // A slope of 0.0001 makes the lines almost opposite but not parallel. The exact point would
    // depend on rounding, so only finite coordinates are required.
    Vector3 near = math.line_intersection({0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {-1, 1.0001f, 0});
    EXPECT_TRUE(std::isfinite(near.x) && std::isfinite(near.y) && std::isfinite(near.z));
}

} // namespace
