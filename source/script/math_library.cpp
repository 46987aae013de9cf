/*
 * Carries out the math functions that scripts call by name: register_members ties each script name
 * to a method, and most methods are thin steps over the local helpers at the top. Rotations are
 * built as three matrix rows and turned into a quaternion by rotation_of_rows, and conversions to
 * polar form end in polar_of. Vectors too short to normalise become zero vectors in
 * normalize_or_zero, so callers must cope with a zero direction. Random methods consume draws from
 * one shared generator, so adding, dropping or reordering a draw changes the results that follow.
 */
#include "script/math_library.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <locale>
#include <new>
#include <sstream>
#include <stdexcept>
#include <string>

#include "platform/system/crt_random.h"
#include "platform/system/float_to_int.h"
#include "utility/math/matrix4.h"
#include "script/class_number.h"
#include "script/number_conversion.h"
#include "script/script_errors.h"
#include "script/script_int64.h"
#include "script/script_polar.h"
#include "script/script_rotation.h"
#include "script/script_vector3.h"
#include "utility/high_resolution_counter.h"
#include "utility/string_utils.h"

#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#endif

namespace tvx::script {

namespace {

constexpr float deg_to_rad = 3.14159265358979323846f / 180.0f;
constexpr float rad_to_deg = 180.0f / 3.14159265358979323846f;
constexpr float two_pi = 6.2831855f;

// v / |v| when |v| >= 0.0001 (or not a number), else the zero vector.
Vector3 normalize_or_zero(const Vector3& v)
{
    const float len = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (len < 0.0001f)
        return {0.0f, 0.0f, 0.0f};
    return {v.x / len, v.y / len, v.z / len};
}

float dot3(const Vector3& a, const Vector3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

// Right-handed: x cross y gives z, so (1,0,0) and (0,1,0) yield (0,0,1). Swapping the arguments
// flips the sign, which matters wherever a third axis is derived from two others.
Vector3 cross3(const Vector3& a, const Vector3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

bool is_zero(const Vector3& v)
{
    return v.x == 0.0f && v.y == 0.0f && v.z == 0.0f;
}

// Gives two directions at right angles to v and to each other. One component of v is changed so
// that u is not parallel to v, then the part of u along v is subtracted. That subtraction is exact
// only for a v of length 1. For v = (0,0,1), u is (1,0,1), p becomes (1,0,0) and q becomes
// (0,1,0).
void perpendicular_pair(const Vector3& v, Vector3& p, Vector3& q)
{
    Vector3 u = v;
    if (std::fabs(v.x) < 0.01f)
        u.x = 1.0f;
    else if (std::fabs(v.y) < 0.01f)
        u.y = 1.0f;
    else
        u.x = 0.0f;
    p = normalize_or_zero(u - v * dot3(u, v));
    q = cross3(v, p);
}

// Walks the circle around v: an angle of 0 gives p and a quarter turn gives q. The angle is in
// radians, and v should have length 1 so that p and q are equally long.
Vector3 perpendicular_at_angle(const Vector3& v, float angle)
{
    Vector3 p, q;
    perpendicular_pair(v, p, q);
    return p * std::cos(angle) + q * std::sin(angle);
}

// A draw of 32767 maps to about 1, so the upper end can be reached; MathLibrary::rand divides by
// 32768 instead. This helper does not seed the generator.
float random_fraction()
{
    return static_cast<float>(plat::crt_rand()) * (1.0f / 32767.0f);
}

// In the row-vector convention of rotate_with, r0, r1 and r2 are where the x, y and z axes end up.
// The rows are taken as they come, so the caller must supply perpendicular unit vectors in
// right-handed order.
GQuat rotation_of_rows(const Vector3& r0, const Vector3& r1, const Vector3& r2)
{
    Matrix4 m = Matrix4::identity();
    m.set_row(0, r0);
    m.set_row(1, r1);
    m.set_row(2, r2);
    GQuat q;
    q.set_from_matrix(m);
    return q;
}

// Pitch is the elevation above the xy plane and spin the angle around z from the x axis, both in
// radians: (0,0,2) gives r = 2, pitch = pi/2, spin = 0.
Polar polar_of(const Vector3& v)
{
    const float r = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
    if (r == 0.0f)
        return {0.0f, 0.0f, 0.0f};
    // Rounding can push z / r slightly past 1, where asin would return NaN, hence the clamp.
    return {r, std::asin(std::clamp(v.z / r, -1.0f, 1.0f)), std::atan2(v.y, v.x)};
}

// One "%f" conversion at p in the C locale, decimal forms only (no "inf",
// "nan" or hexadecimal): white space skipped, then sign, digits, point,
// digits, exponent. Advances p past the number and answers true, or answers
// false when no number is there.
bool scan_decimal(const char*& p, float& value)
{
    // Work on a copy of p, so that a failed scan leaves the caller's position untouched.
    const char* s = p;
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f')
        ++s;
    const char* start = s;
    if (*s == '+' || *s == '-')
        ++s;
    bool digits = false;
    while (*s >= '0' && *s <= '9') {
        ++s;
        digits = true;
    }
    if (*s == '.') {
        ++s;
        while (*s >= '0' && *s <= '9') {
            ++s;
            digits = true;
        }
    }
    // A digit on either side of the point is enough: ".5" and "5." are numbers, "." and "-" are
    // not.
    if (!digits)
        return false;
    // The exponent is taken only if a digit follows it. For "2e+" the number is 2 and p stops at
    // the "e", which makes the next scan fail.
    if (*s == 'e' || *s == 'E') {
        const char* q = s + 1;
        if (*q == '+' || *q == '-')
            ++q;
        if (*q >= '0' && *q <= '9') {
            while (*q >= '0' && *q <= '9')
                ++q;
            s = q;
        }
    }
    // Only the characters accepted above are handed to strtof, so it cannot read further by its
    // own rules: "0x10" yields 0 and stops at the "x". A value too large for a float becomes
    // infinity and still counts as converted.
    value = std::strtof(std::string(start, s).c_str(), nullptr);
    p = s;
    return true;
}

// Up to three numbers as "%f %f %f" reads them; answers how many converted.
int scan_three(const std::string& text, float (&out)[3])
{
    const char* p = text.c_str();
    int n = 0;
    // Stops at the first failure and leaves the remaining entries of out unwritten. Text after the
    // third number is not looked at, and white space is optional where a sign separates the
    // numbers: "1-2-3" converts three.
    while (n < 3 && scan_decimal(p, out[n]))
        ++n;
    return n;
}

} // namespace

ScriptValue script_add(const ScriptValue& a, const ScriptValue& b)
{
    return a.type()->add(a.payload(), b);
}

// As in script_add, the left operand alone selects the operation, so the operand order matters
// when the types differ.
ScriptValue script_multiply(const ScriptValue& a, const ScriptValue& b)
{
    return a.type()->multiply(a.payload(), b);
}

MathLibrary::~MathLibrary() = default;

MemberTable* MathLibrary::member_set()
{
    return member_table();
}

void MathLibrary::register_members(MemberTable& t)
{
    using M = MathLibrary;
    add_member(t, "pow", &M::pow);
    add_member(t, "exp", &M::exp);
    add_member(t, "ln", &M::ln);
    add_member(t, "cos", &M::cos);
    add_member(t, "sin", &M::sin);
    add_member(t, "tan", &M::tan);
    add_member(t, "acos", &M::acos);
    add_member(t, "asin", &M::asin);
    add_member(t, "atan", &M::atan);
    add_member(t, "atan2", &M::atan2);
    add_member(t, "sqrt", &M::sqrt);
    add_member(t, "floor", &M::floor);
    add_member(t, "round", &M::round);
    add_member(t, "ceil", &M::ceil);
    add_member(t, "rand", &M::rand);
    add_member(t, "cryptrand", &M::cryptrand);
    add_member(t, "abs", &M::abs);
    add_member(t, "sign", &M::sign);
    add_member(t, "clamp", &M::clamp);
    add_member(t, "lerp", &M::lerp);
    add_member(t, "step", &M::step);
    add_member(t, "normalize", &M::normalize);
    add_member(t, "cross", &M::cross);
    add_member(t, "dot", &M::dot);
    add_member(t, "spread", &M::spread);
    add_member(t, "Vector3", &M::make_vector3);
    add_member(t, "random_orthogonal", &M::random_orthogonal);
    add_member(t, "rotate_with", &M::rotate_with);
    add_member(t, "vector_angle", &M::vector_angle);
    // These three rotations are also registered under lower-case names below; both names reach the
    // same method, so a change to one affects scripts using either.
    add_member(t, "RotationYPR", &M::yaw_pitch_roll);
    add_member(t, "RotationAA", &M::vector_rotation);
    add_member(t, "RotationLA", &M::look_at);
    add_member(t, "yaw_pitch_roll", &M::yaw_pitch_roll);
    add_member(t, "vector_rotation", &M::vector_rotation);
    add_member(t, "look_at", &M::look_at);
    // The default stands for the trailing spread argument: with 0 the axis is not tilted and only
    // the roll around it is random.
    add_member(t, "random_rotation_x", &M::random_rotation_x, {ScriptValue(0.0f)});
    add_member(t, "random_rotation_y", &M::random_rotation_y, {ScriptValue(0.0f)});
    add_member(t, "random_rotation_z", &M::random_rotation_z, {ScriptValue(0.0f)});
    add_member(t, "rotation_xyz", &M::rotation_xyz, {ScriptValue(0.0f)});
    add_member(t, "polar", &M::polar);
    add_member(t, "vector_to_polar", &M::vector_to_polar);
    add_member(t, "polar_to_vector", &M::polar_to_vector);
    add_member(t, "vector_to_polar_with_reference", &M::vector_to_polar_with_reference);
    add_member(t, "polar_to_vector_with_reference", &M::polar_to_vector_with_reference);
    add_member(t, "Int64", &M::make_int64);
    add_member(t, "slerp", &M::slerp);
    add_member(t, "format_float", &M::format_float);
    add_member(t, "distance_to_segment", &M::distance_to_segment);
    add_member(t, "line_intersection", &M::line_intersection);
    add_member(t, "string_is_good_vector", &M::string_is_good_vector);
    add_member(t, "string_to_vector", &M::string_to_vector);
}

// ---- scalars ----

float MathLibrary::pow(float x, float y) const
{
    return static_cast<float>(std::pow(static_cast<double>(x), static_cast<double>(y)));
}

float MathLibrary::exp(float x) const
{
    // Uses e^x = 2^(x * log2(e)), where the constant is log2(e); x = 1 gives 2^1.4427, about
    // 2.71828.
    return static_cast<float>(std::exp2(static_cast<double>(x) * 1.4426950408889634));
}

float MathLibrary::ln(float x) const
{
    // Zero passes this test and yields minus infinity; only values below zero raise the script
    // error.
    if (x < 0.0f)
        throw TSError("Can not take ln on negative values");
    return static_cast<float>(std::log(static_cast<double>(x)));
}

// The conversion to radians is rounded to float before the double cosine is taken, so 90 degrees
// gives a value near 0 rather than exactly 0. sin and tan work the same way.
float MathLibrary::cos(float degrees) const
{
    return static_cast<float>(std::cos(static_cast<double>(degrees * deg_to_rad)));
}

float MathLibrary::sin(float degrees) const
{
    return static_cast<float>(std::sin(static_cast<double>(degrees * deg_to_rad)));
}

float MathLibrary::tan(float degrees) const
{
    return static_cast<float>(std::tan(static_cast<double>(degrees * deg_to_rad)));
}

// Input outside -1..1 is pulled to the nearest end, so a dot product that rounding has pushed just
// above 1 gives 0 degrees instead of NaN. A NaN passes both comparisons and comes back as NaN.
float MathLibrary::acos(float x) const
{
    if (x > 1.0f)
        x = 1.0f;
    else if (x < -1.0f)
        x = -1.0f;
    return static_cast<float>(std::acos(static_cast<double>(x))) * rad_to_deg;
}

float MathLibrary::asin(float x) const
{
    if (x > 1.0f)
        x = 1.0f;
    else if (x < -1.0f)
        x = -1.0f;
    return static_cast<float>(std::asin(static_cast<double>(x))) * rad_to_deg;
}

float MathLibrary::atan(float x) const
{
    return static_cast<float>(std::atan(static_cast<double>(x))) * rad_to_deg;
}

// The signs of both arguments choose the quadrant, which atan of a quotient would lose: y = 1, x =
// -1 gives 135 degrees, not -45.
float MathLibrary::atan2(float y, float x) const
{
    return static_cast<float>(std::atan2(static_cast<double>(y), static_cast<double>(x))) * rad_to_deg;
}

float MathLibrary::sqrt(float x) const
{
    if (x < 0.0f)
        throw TSError("Can not take sqrt on negative values");
    return std::sqrt(x);
}

float MathLibrary::floor(float x) const
{
    return std::floor(x);
}

// Halves go towards plus infinity: 2.5 becomes 3 and -2.5 becomes -2. Adding in double matters,
// because in float the largest value below 0.5 plus 0.5 would round to 1.
float MathLibrary::round(float x) const
{
    return static_cast<float>(std::floor(static_cast<double>(x) + 0.5));
}

float MathLibrary::ceil(float x) const
{
    return std::ceil(x);
}

float MathLibrary::rand(float max) const
{
    // Seeding waits for the first call and restarts the sequence that the other random methods
    // draw from as well. The flag is mutable because this method is const.
    if (!seeded_) {
        plat::crt_srand(static_cast<std::uint32_t>(std::time(nullptr)));
        seeded_ = true;
    }
    const float n = static_cast<float>(plat::crt_rand());
    // Dividing by 32768 keeps a draw of 32767 below max: a draw of 16384 with max = 10 gives 5.
    return n * (1.0f / 32768.0f) * max;
}

float (*MathLibrary::game_clock)() = nullptr;

float MathLibrary::cryptrand() const
{
    // The hashed message is 29 bytes in fixed order: the text "crypt", the generator draw, the
    // cycle or clock count, the high-resolution counter and the game time. The array size and the
    // offsets below must change together.
    unsigned char bytes[5 + 4 + 8 + 8 + 4];
    std::memcpy(bytes, "crypt", 5);
    const std::uint32_t draw = static_cast<std::uint32_t>(plat::crt_rand());
    std::uint64_t tsc;
#if defined(__x86_64__) || defined(__i386__)
    tsc = __rdtsc();
#else
    tsc = static_cast<std::uint64_t>(std::clock()) ^ static_cast<std::uint64_t>(HighResolutionCounter::now());
#endif
    const std::uint64_t counter = static_cast<std::uint64_t>(HighResolutionCounter::now());
    const float game_time = game_clock ? game_clock() : 0.0f;
    std::size_t at = 5;
    // Shifting stores the lowest byte first whatever the byte order of the machine.
    for (int i = 0; i < 4; ++i)
        bytes[at++] = static_cast<unsigned char>(draw >> (8 * i));
    for (int i = 0; i < 8; ++i)
        bytes[at++] = static_cast<unsigned char>(tsc >> (8 * i));
    for (int i = 0; i < 8; ++i)
        bytes[at++] = static_cast<unsigned char>(counter >> (8 * i));
    std::memcpy(bytes + at, &game_time, 4);
    MD5 md5;
    md5.md5_update_bytes(bytes, sizeof bytes);
    const std::string digest = md5.md5_digest();
    std::uint32_t word = 0;
    for (int i = 0; i < 4; ++i)
        word |= static_cast<std::uint32_t>(static_cast<unsigned char>(digest[static_cast<std::size_t>(i)]))
                << (8 * i);
    // The first four digest bytes become the bit pattern of the float itself. Nothing scales the
    // result into a range such as 0 to 1.
    float result;
    std::memcpy(&result, &word, 4);
    return result;
}

float MathLibrary::abs(float x) const
{
    return x < 0.0f ? -x : x;
}

// NaN fails both comparisons and so returns 0.
float MathLibrary::sign(float x) const
{
    if (x > 0.0f)
        return 1.0f;
    if (x < 0.0f)
        return -1.0f;
    return 0.0f;
}

// The upper bound is tested first, which decides the result when low exceeds high: with low = 10
// and high = 0, x = 5 returns 0 but x = -1 returns 10.
float MathLibrary::clamp(float x, float low, float high) const
{
    if (x > high)
        return high;
    if (x < low)
        return low;
    return x;
}

// Goes through the script operators, so it serves any type that can be multiplied by a number and
// added. For 10, 20 and t = 0.25 it adds 7.5 and 5 to get 12.5. t is not limited to 0..1: t = 2
// extrapolates to 30.
ScriptValue MathLibrary::lerp(ScriptValue a, ScriptValue b, float t) const
{
    ScriptValue bt = script_multiply(b, ClassNumber::make_value(t));
    ScriptValue at = script_multiply(a, ClassNumber::make_value(1.0f - t));
    return script_add(at, bt);
}

ScriptValue MathLibrary::step(ScriptValue from, ScriptValue to, float max_step) const
{
    if (ClassVector3::is(from) && ClassVector3::is(to)) {
        const Vector3 f = ClassVector3::cast(from);
        const Vector3 d = ClassVector3::cast(to) - f;
        // Comparing squares avoids a square root, and returning the target itself avoids
        // overshoot: with a step of 3 towards (10,0,0), (0,0,0) moves to (3,0,0) while (8,0,0)
        // lands on the target.
        if (max_step * max_step >= dot3(d, d))
            return to;
        return ClassVector3::make_value(f + normalize_or_zero(d) * max_step);
    }
    if (from.type() == ClassNumber::instance() && to.type() == ClassNumber::instance()) {
        const float x = from.to_number();
        const float y = to.to_number();
        // The direction decides which side to limit: from 5 towards 2 by 2 gives 3, and the next
        // step gives 2 rather than 1.
        if (y > x) {
            const float s = x + max_step;
            return ClassNumber::make_value(y < s ? y : s);
        }
        const float s = x - max_step;
        return ClassNumber::make_value(y > s ? y : s);
    }
    // Any other pairing, such as a number with a vector, gives a default-constructed value instead
    // of an error.
    return ScriptValue();
}

Vector3 MathLibrary::make_vector3(float x, float y, float z) const
{
    return {x, y, z};
}

std::int64_t MathLibrary::make_int64(float x) const
{
    return plat::float_to_int64(x);
}

std::string MathLibrary::format_float(float x, std::int32_t decimals)
{
    // Negative counts act as 0. Any other count is honoured: a float's exact
    // value ends within exact_decimals places, so the stream writes those and
    // every later decimal is a zero (the stream itself would build a text of
    // its full precision on the stack). Only a text the memory cannot hold is
    // a script error.
    decimals = std::max(decimals, 0);
    const std::int32_t written = std::min(decimals, exact_decimals);
    std::ostringstream out;
    // The classic locale fixes the point as decimal separator and prevents digit grouping,
    // whatever the global locale is.
    out.imbue(std::locale::classic());
    out.setf(std::ios::fixed, std::ios::floatfield);
    // With 0 decimals the point is still written, so 3 becomes "3.".
    out.setf(std::ios::showpoint);
    out.precision(written);
    out << x;
    std::string text = out.str();
    // For 200 decimals the stream has written 149 and 51 zeros are added here. Infinity and NaN
    // are printed as words, which must not get zeros appended.
    if (decimals > written && std::isfinite(x)) {
        try {
            text.append(static_cast<std::size_t>(decimals - written), '0');
        } catch (const std::bad_alloc&) {
            throw TSError("String too long");
        } catch (const std::length_error&) {
            throw TSError("String too long");
        }
    }
    return text;
}

bool MathLibrary::string_is_good_vector(const std::string& text)
{
    float values[3];
    return scan_three(text, values) == 3;
}

Vector3 MathLibrary::string_to_vector(const std::string& text)
{
    // The zeros stand in for numbers that do not convert: "4 5" gives (4,5,0). No error is raised,
    // so scripts that care must ask string_is_good_vector first.
    float values[3] = {0.0f, 0.0f, 0.0f};
    scan_three(text, values);
    return {values[0], values[1], values[2]};
}

// ---- vectors ----

Vector3 MathLibrary::normalize(const Vector3& v) const
{
    // Very short vectors follow the rule of normalized_or_up here, not that of the local
    // normalize_or_zero.
    return normalized_or_up(v);
}

Vector3 MathLibrary::cross(const Vector3& a, const Vector3& b) const
{
    return cross3(a, b);
}

float MathLibrary::dot(const Vector3& a, const Vector3& b) const
{
    return dot3(a, b);
}

// Moves the tip of v to a random point of a square lying across v, then normalises. The square has
// side k = |tan(angle)|, so each offset lies within k / 2 of the centre: 45 degrees gives offsets
// from -0.5 to 0.5. Limiting the angle to 89 degrees keeps the tangent from growing without useful
// bound near 90. v should have length 1.
Vector3 MathLibrary::spread(const Vector3& v, float angle) const
{
    float a = angle;
    if (angle > 89.0f)
        a = 89.0f;
    else if (angle < -89.0f)
        a = -89.0f;
    const float k = std::fabs(std::tan(a * deg_to_rad));
    Vector3 p, q;
    perpendicular_pair(v, p, q);
    p = normalize_or_zero(p);
    q = normalize_or_zero(q);
    const float s1 = k / 2.0f - random_fraction() * k;
    const float s2 = k / 2.0f - random_fraction() * k;
    return normalize_or_zero(v + p * s1 + q * s2);
}

Vector3 MathLibrary::random_orthogonal(const Vector3& v) const
{
    return perpendicular_at_angle(v, two_pi * random_fraction());
}

// Multiplies v as a row vector with the matrix, so each matrix row is weighted by one component of
// v; row 3 is added as the translation part.
Vector3 MathLibrary::rotate_with(const Vector3& v, const GQuat& r) const
{
    const Matrix4 m = r.to_matrix();
    return {v.x * m(0, 0) + v.y * m(1, 0) + v.z * m(2, 0) + m(3, 0),
            v.x * m(0, 1) + v.y * m(1, 1) + v.z * m(2, 1) + m(3, 1),
            v.x * m(0, 2) + v.y * m(1, 2) + v.z * m(2, 2) + m(3, 2)};
}

// The result lies between 0 and 180 degrees. A vector too short to normalise makes the dot product
// 0 and therefore gives 90. The clamp keeps rounding from taking acos out of its domain.
float MathLibrary::vector_angle(const Vector3& a, const Vector3& b) const
{
    float d = dot3(normalize_or_zero(a), normalize_or_zero(b));
    if (d > 1.0f)
        d = 1.0f;
    else if (d < -1.0f)
        d = -1.0f;
    return static_cast<float>(std::acos(static_cast<double>(d)) * (180.0 / 3.14159265358979323846));
}

// ---- rotations ----

GQuat MathLibrary::yaw_pitch_roll(float a, float b, float c) const
{
    constexpr float pi = 3.14159265358979323846f;
    Matrix4 m;
    // The angles are passed in argument order as radians; how the three turns combine is settled
    // by set_euler.
    m.set_euler(a * (1.0f / 180.0f) * pi, b * (1.0f / 180.0f) * pi, c * (1.0f / 180.0f) * pi);
    GQuat q;
    q.set_from_matrix(m);
    return q;
}

GQuat MathLibrary::vector_rotation(const Vector3& axis, float angle) const
{
    constexpr float pi = 3.14159265358979323846f;
    GQuat q;
    q.set_axis_angle(normalize_or_zero(axis), angle * (1.0f / 180.0f) * pi);
    return q;
}

// The y axis is aimed from the first point to the second, z is up without its part along y, and x
// completes the frame. Looking from the origin to (0,5,0) with up (0,0,1) gives the rows (1,0,0),
// (0,1,0), (0,0,1), which is no rotation.
GQuat MathLibrary::look_at(const Vector3& from, const Vector3& to, const Vector3& up) const
{
    const Vector3 y = normalize_or_zero(to - from);
    const Vector3 u = normalize_or_zero(up);
    const Vector3 z = u - y * dot3(u, y);
    const Vector3 x = cross3(y, z);
    return rotation_of_rows(x, y, z);
}

namespace {
// The tilted main direction and the random side direction of the random
// rotations, drawn in the order tilt, tilt direction, roll.
void random_frame(const Vector3& axis, float spread, Vector3& main, Vector3& side)
{
    main = axis;
    // With a spread three draws are consumed, without one only the roll draw below, so the spread
    // argument also affects later random results.
    if (spread > 0.0f) {
        const float t = static_cast<float>(plat::crt_rand()) * spread * deg_to_rad / 32767.0f;
        const Vector3 d = perpendicular_at_angle(axis, two_pi * random_fraction());
        // Turns the axis by t towards the perpendicular d. The length stays 1 because both are
        // perpendicular unit vectors, provided the axis came in with length 1.
        main = axis * std::cos(t) + d * std::sin(t);
    }
    // Taken from the tilted main, not from axis, so that the two stay perpendicular.
    side = perpendicular_at_angle(main, two_pi * random_fraction());
}
} // namespace

// Row 0 holds the main direction, so the x axis is sent there. The y and z variants put it in row
// 1 or 2 and arrange the other two rows so that the frame stays right-handed. The axis is not
// normalised here and should have length 1.
GQuat MathLibrary::random_rotation_x(const Vector3& axis, float spread)
{
    Vector3 main, side;
    random_frame(axis, spread, main, side);
    return rotation_of_rows(main, side, cross3(main, side));
}

GQuat MathLibrary::random_rotation_y(const Vector3& axis, float spread)
{
    Vector3 main, side;
    random_frame(axis, spread, main, side);
    return rotation_of_rows(cross3(main, side), main, side);
}

GQuat MathLibrary::random_rotation_z(const Vector3& axis, float spread)
{
    Vector3 main, side;
    random_frame(axis, spread, main, side);
    return rotation_of_rows(side, cross3(main, side), main);
}

// Lengths are corrected but the angles between the axes are not, so the caller must pass
// perpendicular axes in right-handed order to describe a rotation.
GQuat MathLibrary::rotation_xyz(const Vector3& x, const Vector3& y, const Vector3& z)
{
    return rotation_of_rows(normalize_or_zero(x), normalize_or_zero(y), normalize_or_zero(z));
}

GQuat MathLibrary::slerp(GQuat a, GQuat b, float t)
{
    GQuat result;
    result.slerp(a, b, t);
    return result;
}

// ---- polar coordinates ----

Polar MathLibrary::polar(float radius, float pitch, float spin) const
{
    constexpr double k = 3.14159265358979323846 / 180.0;
    return {radius, static_cast<float>(pitch * k), static_cast<float>(spin * k)};
}

// Inverse of polar_of: r * cos(pitch) is the length in the xy plane, which spin divides between x
// and y. With r = 2, pitch = 0 and spin = pi/2 the result is about (0,2,0).
Vector3 MathLibrary::polar_to_vector(const Polar& p) const
{
    const float cp = std::cos(p.pitch);
    return {p.r * cp * std::cos(p.spin), p.r * cp * std::sin(p.spin), p.r * std::sin(p.pitch)};
}

Polar MathLibrary::vector_to_polar(const Vector3& v) const
{
    return polar_of(v);
}

// Expresses v in a frame whose x axis is reference_x and whose z axis is reference_z without its
// part along x, then converts that to polar form. With references (0,1,0) and (0,0,1), v = (0,3,0)
// becomes r = 3 with pitch and spin 0. A zero reference_x gives a zero result.
Polar MathLibrary::vector_to_polar_with_reference(const Vector3& v, const Vector3& reference_x,
                                                  const Vector3& reference_z) const
{
    const Vector3 n = normalize_or_zero(reference_x);
    if (is_zero(n))
        return {0.0f, 0.0f, 0.0f};
    const Vector3 f = normalize_or_zero(reference_z - n * dot3(reference_z, n));
    Vector3 r0 = n, r1, r2;
    if (!is_zero(f)) {
        r1 = cross3(f, n);
        r2 = f;
    } else {
        // reference_z is zero or parallel to reference_x and fixes no z axis, so an arbitrary
        // perpendicular pair completes the frame. r and the angle to reference_x remain
        // meaningful, the turn around it does not.
        Vector3 q;
        perpendicular_pair(n, r1, q);
        r2 = cross3(n, r1);
    }
    // The frame is orthonormal, so its inverse is its transpose.
    return polar_of({dot3(v, r0), dot3(v, r1), dot3(v, r2)});
}

// Undoes vector_to_polar_with_reference for the same references, as long as they are neither zero
// nor parallel: the local x, y and z are laid along n, f cross n and f.
Vector3 MathLibrary::polar_to_vector_with_reference(const Polar& p, const Vector3& reference_x,
                                                    const Vector3& reference_z) const
{
    const Vector3 n = normalize_or_zero(reference_x);
    if (is_zero(n))
        return {0.0f, 0.0f, 0.0f};
    const Vector3 f = normalize_or_zero(reference_z - n * dot3(reference_z, n));
    const Vector3 local = polar_to_vector(p);
    return n * local.x + cross3(f, n) * local.y + f * local.z;
}

// ---- spatial queries ----

float MathLibrary::distance_to_segment(const Vector3& p, const Vector3& a, const Vector3& b)
{
    const Vector3 d = b - a;
    const float dd = dot3(d, d);
    const Vector3 pa = p - a;
    // A segment of no length is the point a (the projection would be 0/0).
    if (dd == 0.0f)
        return std::sqrt(dot3(pa, pa));
    // t is the fraction of the way from a to b at which p projects. For a = (0,0,0), b = (10,0,0)
    // and p = (4,3,0) it is 40 / 100 = 0.4, so the nearest point is (4,0,0) and the distance 3.
    const float t = dot3(pa, d) / dd;
    if (t <= 0.0f)
        return std::sqrt(dot3(pa, pa));
    // A NaN is sent through this branch so that it reaches the result; otherwise it would fall
    // through to the distance from b.
    if (t < 1.0f || std::isnan(t)) {
        const Vector3 e = p - (a + d * t);
        return std::sqrt(dot3(e, e));
    }
    const Vector3 pb = p - b;
    return std::sqrt(dot3(pb, pb));
}

// Returns the midpoint of the shortest link between two endless lines, since lines in space seldom
// meet; the points only fix position and direction. The x axis and a line through (5,-1,2) along y
// have closest points (5,0,0) and (5,0,2), giving (5,0,1).
Vector3 MathLibrary::line_intersection(const Vector3& p1, const Vector3& p2, const Vector3& q1,
                                       const Vector3& q2)
{
    const Vector3 u = normalize_or_zero(p2 - p1);
    const Vector3 v = normalize_or_zero(q2 - q1);
    const float c = dot3(u, v);
    // Lines of the same or the opposite direction (or a degenerate line) have
    // no single closest pair: the formula would divide by about 0.
    const float denominator = 1.0f - c * c;
    // The negated comparison also catches a NaN denominator, which a plain "<=" would let through.
    if (c == 1.0f || !(denominator > 1e-6f))
        return {0.0f, 0.0f, 0.0f};
    const Vector3 w = p1 - q1;
    // s and t are distances from p1 and q1 that make the link perpendicular to both u and v. t
    // must come first because s is computed from it.
    const float t = (dot3(w, v) - c * dot3(w, u)) / denominator;
    const float s = t * c - dot3(w, u);
    return ((p1 + u * s) + (q1 + v * t)) * 0.5f;
}

} // namespace tvx::script
