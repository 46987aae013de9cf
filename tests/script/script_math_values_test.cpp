/*
 * Checks the script value types for vectors, 64-bit integers, polar coordinates and rotations. A
 * native value is wrapped by its class's make_value, an operator is called on the value's type()
 * with the left payload and the right value, and cast unwraps the result for comparison. Wrong
 * operand kinds are expected to throw TSError, in several places with an exact text. Vector
 * payloads are slots in a pool shared by the whole class, so one test measures that pool relative
 * to its state at the start.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "script/class_number.h"
#include "script/script_int64.h"
#include "script/script_polar.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"

namespace {

using namespace tvx::script;
using tvx::GQuat;
using tvx::Polar;
using tvx::Vector3;

ScriptValue num(float f)
{
    return ClassNumber::make_value(f);
}

ScriptValue vec(float x, float y, float z)
{
    return ClassVector3::make_value({x, y, z});
}

Vector3 as_vec(const ScriptValue& v)
{
    return ClassVector3::cast(v);
}

// Suits number members only: a vector or rotation member would come out as -1, the number those
// kinds convert to.
float member_number(const ScriptValue& v, const char* name)
{
    return v.member(idstring(name)).to_number();
}

TEST(ScriptVector3, TextMembersAndConversions)
{
    ScriptValue v = vec(1, 2, 3);
    EXPECT_EQ(v.to_string(), "[x:1.0000 y:2.0000 z:3.0000]");
    EXPECT_EQ(v.type_name(), "<vector3>");
    // A vector has no numeric meaning and converts to -1, yet it counts as true.
    EXPECT_EQ(v.to_number(), -1.0f);
    EXPECT_TRUE(v.to_boolean());
    EXPECT_EQ(member_number(v, "x"), 1.0f);
    EXPECT_EQ(member_number(v, "y"), 2.0f);
    EXPECT_EQ(member_number(v, "z"), 3.0f);
    EXPECT_FLOAT_EQ(member_number(vec(3, 4, 0), "len"), 5.0f);
    EXPECT_EQ(v.member(idstring("type_string")).to_string(), "<vector3>");
    EXPECT_THROW(v.member(idstring("nope")), MemberNotFoundError);
    // Passing false turns the exception for an unknown member into a void result.
    EXPECT_TRUE(v.member(idstring("nope"), false).is_void());
}

// Vectors without a usable direction, zero or not-a-number, become the z axis (0, 0, 1). A length
// of 0.002 along x is still enough to be scaled to (1, 0, 0).
TEST(ScriptVector3, NormalizedNearZeroGivesUp)
{
    struct Case
    {
        Vector3 in, out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {
        {{0, 0, 0}, {0, 0, 1}},      {{0, 0, 0.0005f}, {0, 0, 1}}, {{0, 0, 0.002f}, {0, 0, 1}},
        {{0.002f, 0, 0}, {1, 0, 0}}, {{0, -3, 0}, {0, -1, 0}},     {{nan, 0, 0}, {0, 0, 1}},
    };
    for (const auto& c : cases) {
        Vector3 r = as_vec(ClassVector3::make_value(c.in).member(idstring("normalized")));
        // A not-a-number component would fail these comparisons too, so the last case also proves
        // that none leaks into the result.
        EXPECT_NEAR(r.x, c.out.x, 1e-6);
        EXPECT_NEAR(r.y, c.out.y, 1e-6);
        EXPECT_NEAR(r.z, c.out.z, 1e-6);
    }
}

TEST(ScriptVector3, Arithmetic)
{
    ScriptValue a = vec(1, 2, 3);
    // Exact comparison is fine here and below because small whole numbers and halves have exact
    // float forms.
    EXPECT_EQ(as_vec(a.type()->add(a.payload(), vec(1, 1, 1))), (Vector3{2, 3, 4}));
    EXPECT_EQ(as_vec(a.type()->subtract(a.payload(), vec(1, 1, 1))), (Vector3{0, 1, 2}));
    EXPECT_EQ(as_vec(a.type()->multiply(a.payload(), num(2))), (Vector3{2, 4, 6}));
    // A vector's number is -1, so vector times vector negates the left one.
    EXPECT_EQ(as_vec(a.type()->multiply(a.payload(), vec(5, 5, 5))), (Vector3{-1, -2, -3}));
    EXPECT_EQ(as_vec(a.type()->divide(a.payload(), num(2))), (Vector3{0.5f, 1, 1.5f}));
    // A vector times a rotation is turned by it: 90 degrees about z takes x to y.
    GQuat q;
    // The angle is a quarter turn in radians, rounded to float, so the results are compared with a
    // tolerance.
    q.set_axis_angle({0, 0, 1}, 1.5707964f);
    // Type and payload come from two separate temporaries. Both live until the full expression
    // ends, so the payload's slot is still held while multiply reads it.
    Vector3 r = as_vec(vec(1, 0, 0).type()->multiply(vec(1, 0, 0).payload(), ClassQuaternion::make_value(q)));
    EXPECT_NEAR(r.x, 0, 1e-5);
    EXPECT_NEAR(r.y, 1, 1e-5);
    EXPECT_NEAR(r.z, 0, 1e-5);
    try {
        // Addition insists on a vector at the right, whereas multiplication and division also
        // accept a number.
        a.type()->add(a.payload(), num(1));
        FAIL();
    } catch (const TSError& e) {
        // The text is matched to the character. The spacing before the final type name differs
        // between classes: the int64 message has a space there, this one has none.
        EXPECT_STREQ(e.what(), "Value is not of type <vector3>, it is of type<number>");
    }
    EXPECT_THROW(a.type()->modulo(a.payload(), num(1)), TSError);
}

TEST(ScriptVector3, OrderingDecidesOnFirstUnequalComponent)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(vec(1, 2, 3).less(vec(1, 2, 4)));
    EXPECT_FALSE(vec(1, 2, 4).less(vec(1, 2, 3)));
    // x decides alone: 0 is below 1, so the larger y and z on the left do not count.
    EXPECT_TRUE(vec(0, 9, 9).less(vec(1, 0, 0)));
    EXPECT_FALSE(vec(1, 2, 3).less(vec(1, 2, 3)));
    EXPECT_FALSE(vec(nan, 0, 0).less(vec(1, 2, 3)));
    // Not-a-number counts as unequal and ends the comparison with false. Had it been skipped as a
    // tie, 2 < 9 in y would have made this true.
    EXPECT_FALSE(vec(1, 2, 3).less(vec(nan, 9, 9)));
    // Another kind: the base order of type objects, one way only.
    ScriptValue v = vec(1, 2, 3);
    // Exactly one direction may be true; otherwise a container ordered by less would take the two
    // kinds for equal or contradict itself.
    EXPECT_NE(v.less(num(1)), num(1).less(v));
}

TEST(ScriptVector3, SlotsAreSharedByCopiesAndReused)
{
    auto& pool = ClassVector3::instance()->pool();
    // Other values may already occupy the pool, so the checks use the difference from this count
    // and not absolute numbers.
    const auto live = pool.live_count();
    std::uint32_t slot;
    {
        ScriptValue a = vec(1, 1, 1);
        slot = a.payload();
        ScriptValue b = a;
        // The copy adds a holder to the same slot instead of taking a new one, so two holders
        // still make one live entry.
        EXPECT_EQ(pool.count(static_cast<std::int32_t>(slot)), 2);
        EXPECT_EQ(pool.live_count(), live + 1);
    }
    EXPECT_EQ(pool.live_count(), live);
    ScriptValue c = vec(2, 2, 2);
    // The slot freed last is handed out next. This holds only while no other vector is created in
    // between.
    EXPECT_EQ(c.payload(), slot);
}

TEST(ScriptInt64, TextMembersAndNumber)
{
    ScriptValue big = ClassInt64::make_value(4294967296LL);
    EXPECT_EQ(big.to_string(), "4294967296");
    // 4294967296 is 2 to the 32nd, so the upper half is 1 and the lower half 0.
    EXPECT_EQ(member_number(big, "hi"), 1.0f);
    EXPECT_EQ(member_number(big, "lo"), 0.0f);
    ScriptValue minus = ClassInt64::make_value(-1);
    EXPECT_EQ(minus.to_string(), "-1");
    EXPECT_EQ(member_number(minus, "hi"), -1.0f);
    // The upper half is signed and the lower is not. The lower half of -1 is 4294967295, which
    // float cannot hold and rounds to 4294967296.
    EXPECT_EQ(member_number(minus, "lo"), 4294967296.0f);
    EXPECT_FALSE(ClassInt64::make_value(0).to_boolean());
    EXPECT_TRUE(minus.to_boolean());
    EXPECT_EQ(minus.to_number(), -1.0f);
    EXPECT_EQ(minus.type_name(), "<int64>");
    try {
        ClassInt64::cast(num(1));
        FAIL();
    } catch (const TSError& e) {
        EXPECT_STREQ(e.what(), "Value is not of type <int64>, it is of type <number>");
    }
}

TEST(ScriptInt64, Arithmetic)
{
    // Applies one operator to an int64 on the left and a value of either kind on the right; a
    // character other than +, - or * divides. The final cast also checks that the result is an
    // int64 again.
    auto op = [](std::int64_t a, ScriptValue b, char o) {
        ScriptValue v = ClassInt64::make_value(a);
        ScriptClass* t = v.type();
        ScriptValue r = o == '+'   ? t->add(v.payload(), b)
                        : o == '-' ? t->subtract(v.payload(), b)
                        : o == '*' ? t->multiply(v.payload(), b)
                                   : t->divide(v.payload(), b);
        return ClassInt64::cast(r);
    };
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    // A number operand is truncated before the operation: 1.9 becomes 1, and in the next line -2.5
    // becomes -2, so 10 - (-2) is 12.
    EXPECT_EQ(op(10, num(1.9f), '+'), 11);
    EXPECT_EQ(op(10, num(-2.5f), '-'), 12);
    EXPECT_EQ(op(10, ClassInt64::make_value(3), '*'), 30);
    // Division rounds toward zero: -3.5 becomes -3, not -4.
    EXPECT_EQ(op(-7, ClassInt64::make_value(2), '/'), -3);
    // Overflow wraps around to the smallest value.
    EXPECT_EQ(op(max, ClassInt64::make_value(1), '+'), min);
    // The true quotient is one above the largest int64. Plain C++ division leaves this case
    // undefined, so it needs handling of its own.
    EXPECT_EQ(op(min, ClassInt64::make_value(-1), '/'), min);
    // A not-a-number operand truncates to the smallest integer.
    EXPECT_EQ(op(0, num(std::numeric_limits<float>::quiet_NaN()), '+'), min);
    // Division by zero is a script error, not a crash.
    EXPECT_THROW(op(5, ClassInt64::make_value(0), '/'), TSError);
    // 0.5 truncates to 0, so this is a division by zero as well.
    EXPECT_THROW(op(5, num(0.5f), '/'), TSError);
}

TEST(ScriptInt64, Ordering)
{
    EXPECT_TRUE(ClassInt64::make_value(-5).less(ClassInt64::make_value(3)));
    EXPECT_FALSE(ClassInt64::make_value(3).less(ClassInt64::make_value(3)));
    // Ordering does not truncate the number as arithmetic does; with 2.5 cut to 2 this would be
    // false.
    EXPECT_TRUE(ClassInt64::make_value(2).less(num(2.5f)));
    EXPECT_FALSE(ClassInt64::make_value(2).less(num(std::numeric_limits<float>::quiet_NaN())));
    EXPECT_EQ(ClassInt64::truncate(-3.7), -3);
    // A value out of range gives the smallest integer, the same answer as for not-a-number.
    EXPECT_EQ(ClassInt64::truncate(1e30), std::numeric_limits<std::int64_t>::min());
}

TEST(ScriptPolar, TextMembersArithmetic)
{
    // The fields are radius, pitch and spin, with angles in radians; text and members give
    // degrees, so a spin of 1 shows as 57.295776.
    ScriptValue p = ClassPolar::make_value(Polar{2.0f, 0.5f, 1.0f});
    EXPECT_EQ(p.to_string(), "[spin:57.295776 pitch:28.647888 r:2.000000]");
    EXPECT_EQ(p.type_name(), "<polar>");
    for (const char* n : {"r", "radius", "len"})
        EXPECT_EQ(member_number(p, n), 2.0f);
    for (const char* n : {"tilt", "pitch", "theta"})
        EXPECT_FLOAT_EQ(member_number(p, n), 0.5f * 57.295776f);
    for (const char* n : {"spin", "yaw", "phi"})
        EXPECT_FLOAT_EQ(member_number(p, n), 57.295776f);

    ScriptValue a = ClassPolar::make_value(Polar{1.0f, 0.5f, 3.0f});
    ScriptValue b = ClassPolar::make_value(Polar{0.5f, 1.0f, -3.0f});
    Polar d = ClassPolar::cast(a.type()->subtract(a.payload(), b));
    EXPECT_FLOAT_EQ(d.r, 0.5f);
    EXPECT_FLOAT_EQ(d.pitch, -0.5f);
    // The spin difference is wrapped by a full turn: 3 - (-3) = 6, and 6 - 6.2832 = -0.2832.
    EXPECT_NEAR(d.spin, -0.2832f, 1e-4);
    Polar s = ClassPolar::cast(a.type()->add(a.payload(), b));
    EXPECT_FLOAT_EQ(s.r, 1.5f);
    Polar m = ClassPolar::cast(a.type()->multiply(a.payload(), num(2)));
    // Scaling does not wrap the spin, so 3 * 2 stays 6 although that is more than half a turn.
    EXPECT_FLOAT_EQ(m.spin, 6.0f);
    Polar q = ClassPolar::cast(a.type()->divide(a.payload(), num(2)));
    EXPECT_FLOAT_EQ(q.r, 0.5f);
    // An infinite spin must not hang the subtraction.
    ScriptValue inf = ClassPolar::make_value(Polar{1.0f, 0.0f, std::numeric_limits<float>::infinity()});
    EXPECT_NO_THROW(inf.type()->subtract(inf.payload(), b));
    // At 1e30 a float does not change when a full turn is subtracted, so wrapping by repeated
    // subtraction would never end.
    ScriptValue huge = ClassPolar::make_value(Polar{1.0f, 0.0f, 1e30f});
    EXPECT_NO_THROW(huge.type()->subtract(huge.payload(), b));

    try {
        a.type()->add(a.payload(), vec(1, 2, 3));
        FAIL();
    } catch (const TSError& e) {
        EXPECT_STREQ(e.what(), "Value is not of type <polar>, it is of type<vector3>");
    }
    // b has the smaller radius and spin but the larger pitch, so pitch cannot be what decides.
    EXPECT_TRUE(b.less(a));
}

TEST(ScriptRotation, TextMembersAndProduct)
{
    GQuat q;
    q.set_axis_angle({0, 0, 1}, 1.5707964f);
    ScriptValue r = ClassQuaternion::make_value(q);
    EXPECT_EQ(r.type_name(), "<rotation>");
    EXPECT_EQ(r.to_number(), -1.0f);
    // Rows of the rotation matrix: x goes to y, y to -x.
    Vector3 x = as_vec(r.member(idstring("x")));
    EXPECT_NEAR(x.y, 1, 1e-5);
    Vector3 y = as_vec(r.member(idstring("y")));
    EXPECT_NEAR(y.x, -1, 1e-5);
    Vector3 z = as_vec(r.member(idstring("z")));
    EXPECT_NEAR(z.z, 1, 1e-5);
    // A turn about z is reported as roll, while yaw stays at zero.
    EXPECT_NEAR(member_number(r, "roll"), 90.0f, 1e-3);
    EXPECT_NEAR(member_number(r, "yaw"), 0.0f, 1e-3);
    // The pitch is a negative zero, and the text keeps its sign.
    EXPECT_EQ(r.to_string(), "[yaw: 0, pitch: -0, roll: 90]");

    GQuat inv = ClassQuaternion::cast(r.member(idstring("inverse")));
    // The inverse of a unit quaternion negates the axis part and keeps w.
    EXPECT_NEAR(inv.z, -q.z, 1e-6);
    EXPECT_NEAR(inv.w, q.w, 1e-6);
    GQuat twice = ClassQuaternion::cast(r.type()->multiply(r.payload(), ClassQuaternion::make_value(q)));
    // Two quarter turns make a half turn, where z is 1 in size. The sign is dropped because a
    // quaternion and its negative describe the same rotation.
    EXPECT_NEAR(std::fabs(twice.z), 1.0f, 1e-5);
    EXPECT_THROW(r.type()->add(r.payload(), ClassQuaternion::make_value(q)), TSError);
    // Unlike a vector, a rotation cannot be scaled by a number; the product above takes another
    // rotation.
    EXPECT_THROW(r.type()->multiply(r.payload(), num(2)), TSError);
    try {
        ClassQuaternion::cast(num(1));
        FAIL();
    } catch (const TSError& e) {
        EXPECT_STREQ(e.what(), "Value is not of type <rotation>, it is of type<number>");
    }
}

} // namespace
