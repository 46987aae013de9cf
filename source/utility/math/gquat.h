#pragma once

// Rotation quaternion of four 32-bit floats in the order x, y, z, w; (x, y, z)
// is the vector part and w the scalar part. The identity is (0, 0, 0, 1); a
// rotation by angle a about the unit axis u is (u sin(a/2), cos(a/2)), and q
// and -q describe the same rotation. Operations do not assume unit length
// unless they say so.
//
// Conventions shared with Matrix4: to_matrix gives the transpose of the usual
// column-vector rotation matrix, so that row vectors are rotated as p * M.
// The product a * b (Hamilton product) applies b first, then a:
// to_matrix(a * b) == to_matrix(b) * to_matrix(a). Rotations are
// right-handed: a positive angle about Z turns X towards Y.

#include <cstdint>

#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "utility/math/sqrt_table.h"

namespace tvx
{

struct GQuat
{
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
    float w = 1.0f;

    friend constexpr bool operator==(const GQuat& a, const GQuat& b) = default;

    // Component-wise this + o, this - o, this * s, this * (1/s) into result.
    void add(const GQuat& o, GQuat& result) const;
    void subtract(const GQuat& o, GQuat& result) const;
    void scale(float s, GQuat& result) const;
    void divide(float s, GQuat& result) const;

    // The Hamilton product this * o (o applied first, then this).
    void multiply(const GQuat& o, GQuat& result) const;
    GQuat operator*(const GQuat& o) const
    {
        GQuat r;
        multiply(o, r);
        return r;
    }

    // Four-component dot product.
    float dot(const GQuat& o) const;

    // In place: the conjugate divided by the squared length (the conjugate
    // itself for the zero quaternion, signs of zero flipped).
    void invert();

    // In place to unit length through the table square root; a zero
    // quaternion becomes the identity.
    void normalize();

    // Whether any component differs from o's by more than tolerance, q and -q
    // counting as equal (o is negated when the w components differ in sign).
    static bool differs(const GQuat& a, const GQuat& b, float tolerance);

    // The dot product divided by the product of the lengths (a zero length
    // counts as 1).
    float cos_angle(const GQuat& o) const;

    // (axis sin(angle/2), cos(angle/2)); the axis is not normalised.
    void set_axis_angle(const Vector3& axis, float angle);
    // angle = 2 atan2(|v|, w); axis = v / |v|, or v itself when |v| is 0.
    void to_axis_angle(Vector3& axis, float& angle) const;
    float angle() const;

    // The rotation matrix (translation zero); the zero quaternion gives the
    // identity rotation.
    void to_matrix(Matrix4& out) const;
    Matrix4 to_matrix() const
    {
        Matrix4 r;
        to_matrix(r);
        return r;
    }

    // From a matrix whose axis rows are orthonormal. The trace branch gives
    // w <= 0, so the identity matrix gives (0, 0, 0, -1).
    void set_from_rotation_matrix(const Matrix4& m);
    // From any transform: the axis rows are normalised first (rows shorter
    // than 0.0001 become zero).
    void set_from_matrix(const Matrix4& m);

    // The Euler angles (a about X, b about Y, c about Z; in the script's
    // words yaw, pitch and roll) of a rotation matrix, as
    // Matrix4::to_euler gives them.
    static void to_euler(const Matrix4& m, float& yaw, float& pitch, float& roll);
    void to_euler(float& yaw, float& pitch, float& roll) const;

    // out = normalise(q1 + (q2 - q1) t); out may alias q1 or q2.
    static void nlerp(GQuat& out, const GQuat& q1, const GQuat& q2, float t);
    // Spherical interpolation from q1 (t = 0) to q2 (t = 1) along the
    // shorter arc; close inputs fall back to nlerp. The result is not
    // normalised. q1 and q2 may alias this.
    void slerp(const GQuat& q1, const GQuat& q2, float t);
    // Spherical interpolation with spin extra half turns (rotation
    // controllers); not normalised. q1 and q2 may alias this.
    void slerp_spin(const GQuat& q1, const GQuat& q2, float t, std::int32_t spin);
};

static_assert(sizeof(GQuat) == 16, "GQuat is four packed floats");

// The square root of a positive normal float by table lookup (about 15
// significant bits; the table of utility/sqrt_table.h). Zero, negative and
// denormal arguments are not handled: callers test for zero first.
inline float fast_sqrt(float x)
{
    return sqrt_from_table(x);
}

} // namespace tvx
