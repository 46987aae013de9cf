/*
 * Does quaternion arithmetic, converts between quaternions, axis-angle pairs and matrices, and
 * blends rotations. Matrix conversions use the row-vector layout, which fixes the signs of the
 * off-diagonal terms in both directions. Matrix input ends in normalize, while the spherical
 * blends trust their weights and leave the length alone. Because q and -q are one rotation, the
 * blends flip the second input when the dot product is negative, to take the shorter way round.
 */
#include "utility/math/gquat.h"

#include <algorithm>
#include <bit>
#include <cmath>


namespace tvx
{

void GQuat::add(const GQuat& o, GQuat& result) const
{
    result = {x + o.x, y + o.y, z + o.z, w + o.w};
}

void GQuat::subtract(const GQuat& o, GQuat& result) const
{
    result = {x - o.x, y - o.y, z - o.z, w - o.w};
}

void GQuat::scale(float s, GQuat& result) const
{
    result = {x * s, y * s, z * s, w * s};
}

void GQuat::divide(float s, GQuat& result) const
{
    const float k = 1.0f / s;
    result = {x * k, y * k, z * k, w * k};
}

void GQuat::multiply(const GQuat& o, GQuat& result) const
{
    const GQuat a = *this;
    result.w = a.w * o.w - a.x * o.x - a.y * o.y - a.z * o.z;
    const float rx = a.w * o.x + a.x * o.w + a.y * o.z - a.z * o.y;
    const float ry = a.w * o.y + a.y * o.w + a.z * o.x - a.x * o.z;
    const float rz = a.w * o.z + a.z * o.w + a.x * o.y - a.y * o.x;
    result.x = rx;
    result.y = ry;
    result.z = rz;
}

float GQuat::dot(const GQuat& o) const
{
    return x * o.x + y * o.y + z * o.z + w * o.w;
}

void GQuat::invert()
{
    const float n = x * x + y * y + z * z + w * w;
    // The negative factor conjugates and scales x, y and z in one step, and w is negated back
    // below. For (0, 0, 0, 2), n is 4, k is -0.25 and w becomes 0.5.
    const float k = n == 0.0f ? -1.0f : -1.0f / n;
    x *= k;
    y *= k;
    z *= k;
    w = -(k * w);
}

void GQuat::normalize()
{
    const float n = x * x + y * y + z * z + w * w;
    if (n != 0.0f) {
        const float r = fast_sqrt(n);
        if (r != 0.0f) {
            const float k = 1.0f / r;
            x *= k;
            y *= k;
            z *= k;
            w *= k;
            return;
        }
    }
    *this = GQuat{};
}

bool GQuat::differs(const GQuat& a, const GQuat& b, float tolerance)
{
    const float s = a.w * b.w < 0.0f ? -1.0f : 1.0f;
    return std::fabs(a.x - s * b.x) > tolerance || std::fabs(a.y - s * b.y) > tolerance ||
           std::fabs(a.z - s * b.z) > tolerance || std::fabs(a.w - s * b.w) > tolerance;
}

float GQuat::cos_angle(const GQuat& o) const
{
    float l1 = std::sqrt(dot(*this));
    // Replacing a zero length by 1 makes the quotient 0 instead of NaN.
    float l2 = std::sqrt(o.dot(o));
    if (l1 == 0.0f)
        l1 = 1.0f;
    if (l2 == 0.0f)
        l2 = 1.0f;
    return dot(o) / (l1 * l2);
}

void GQuat::set_axis_angle(const Vector3& axis, float a)
{
    const float s = std::sin(a * 0.5f);
    x = axis.x * s;
    y = axis.y * s;
    z = axis.z * s;
    w = std::cos(a * 0.5f);
}

void GQuat::to_axis_angle(Vector3& axis, float& a) const
{
    const Vector3 v{x, y, z};
    const float l = v.length();
    // atan2 depends only on the ratio of l to w, so the quaternion need not be unit length: (0, 0,
    // 1, 1) gives 2 * atan2(1, 1), a quarter turn. Since l is never negative the angle runs from 0
    // to a full turn, passing half a turn when w is negative.
    a = 2.0f * std::atan2(l, w);
    axis = l == 0.0f ? v : v / l;
}

float GQuat::angle() const
{
    return 2.0f * std::atan2(Vector3{x, y, z}.length(), w);
}

void GQuat::to_matrix(Matrix4& out) const
{
    const float n = x * x + y * y + z * z + w * w;
    // Dividing by the squared length here makes any nonzero scale cancel out. For (0, 0, 1, 1), n
    // is 2 and s is 1, so the first row becomes (0, 1, 0): X turns to Y.
    const float s = n == 0.0f ? 1.0f : 2.0f / n;
    float* m = out.m;
    m[0] = 1.0f - s * (y * y + z * z);
    m[1] = s * (x * y + z * w);
    m[2] = s * (x * z - y * w);
    m[3] = 0.0f;
    m[4] = s * (x * y - z * w);
    m[5] = 1.0f - s * (x * x + z * z);
    m[6] = s * (y * z + x * w);
    m[7] = 0.0f;
    m[8] = s * (x * z + y * w);
    m[9] = s * (y * z - x * w);
    m[10] = 1.0f - s * (x * x + y * y);
    m[11] = 0.0f;
    m[12] = 0.0f;
    m[13] = 0.0f;
    m[14] = 0.0f;
    m[15] = 1.0f;
}

void GQuat::set_from_rotation_matrix(const Matrix4& matrix)
{
    const float* m = matrix.m;
    // With m[15] equal to 1 and unit rows this sum is 4w², so t >= 1 means |w| is at least 0.5 and
    // is large enough to divide by.
    const float t = m[15] + m[5] + m[10] + m[0];
    if (t >= 1.0f) {
        const float r = fast_sqrt(t);
        w = -0.25f * (2.0f * r);
        const float f = 1.0f / (2.0f * r);
        x = (m[9] - m[6]) * f;
        y = (m[2] - m[8]) * f;
        z = (m[4] - m[1]) * f;
    } else {
        auto at = [m](int r, int c) { return m[4 * r + c]; };
        // When w is small, the largest diagonal element picks the largest vector component, which
        // keeps the divisor away from zero. A half turn about X has diagonal (1, -1, -1): t is 0,
        // i is 0, t2 is 4 and c[0] is 1.
        int i = m[0] > m[5] ? 0 : 1;
        if (m[10] > at(i, i))
            i = 2;
        const int j = (i + 1) % 3;
        const int k = (j + 1) % 3;
        const float t2 = at(i, i) - at(j, j) - at(k, k) + 1.0f;
        const float r = fast_sqrt(t2);
        const float f = 1.0f / (2.0f * r);
        float c[3];
        c[i] = 0.25f * (2.0f * r);
        c[j] = (at(j, i) + at(i, j)) * f;
        c[k] = (at(k, i) + at(i, k)) * f;
        x = c[0];
        y = c[1];
        z = c[2];
        w = -((at(k, j) - at(j, k)) * f);
    }
    // Takes out the small length error left by the table square root.
    normalize();
}

void GQuat::set_from_matrix(const Matrix4& matrix)
{
    // The conversion reads the trace as 4w², which holds only for unit rows, so scale is removed
    // first, on a copy.
    Matrix4 copy = matrix;
    for (int r = 0; r < 3; ++r) {
        const Vector3 row = copy.row(r);
        const float l = row.length();
        copy.set_row(r, l < 0.0001f ? Vector3{} : row / l);
    }
    set_from_rotation_matrix(copy);
}

void GQuat::to_euler(const Matrix4& m, float& yaw, float& pitch, float& roll)
{
    m.to_euler(yaw, pitch, roll);
}

void GQuat::to_euler(float& yaw, float& pitch, float& roll) const
{
    to_matrix().to_euler(yaw, pitch, roll);
}

void GQuat::nlerp(GQuat& out, const GQuat& q1, const GQuat& q2, float t)
{
    // Blends the inputs as given, with no sign flip; callers wanting the shorter arc must negate
    // one first, as slerp does. Exactly opposite inputs at t = 0.5 cancel to zero, which normalize
    // turns into the identity.
    GQuat r{q1.x + (q2.x - q1.x) * t, q1.y + (q2.y - q1.y) * t, q1.z + (q2.z - q1.z) * t,
            q1.w + (q2.w - q1.w) * t};
    r.normalize();
    out = r;
}

void GQuat::slerp(const GQuat& q1_in, const GQuat& q2_in, float t)
{
    const GQuat q1 = q1_in;
    GQuat q2 = q2_in;
    float d = q1.dot(q2);
    if (d < 0.0f) {
        q2 = {-q2.x, -q2.y, -q2.z, -q2.w};
        d = -d;
    }
    // A NaN dot product also takes the linear path.
    if (!(d < 0.95f)) {
        nlerp(*this, q1, q2, t);
        return;
    }
    d = std::clamp(d, -1.0f, 1.0f);
    // Treats d as the cosine, which requires unit inputs. Since d is below 0.95 here, st stays
    // above about 0.31 and the divisions below are well conditioned.
    const float theta = std::acos(d);
    const float st = std::sin(theta);
    const float s1 = std::sin((1.0f - t) * theta);
    const float s2 = std::sin(t * theta);
    x = (q1.x * s1 + q2.x * s2) / st;
    y = (q1.y * s1 + q2.y * s2) / st;
    z = (q1.z * s1 + q2.z * s2) / st;
    w = (q1.w * s1 + q2.w * s2) / st;
}

void GQuat::slerp_spin(const GQuat& q1_in, const GQuat& q2_in, float t, std::int32_t spin)
{
    const GQuat q1 = q1_in;
    const GQuat q2 = q2_in;
    float c = q1.cos_angle(q2);
    float sign = 1.0f;
    if (c < 0.0f) {
        c = -c;
        sign = -1.0f;
    }
    float s1;
    float s2;
    // Nearly parallel inputs would make st vanish, so the weights become linear.
    if (1.0f - c < 1.1920929e-7f) {
        s1 = 1.0f - t;
        s2 = t;
    } else {
        c = std::clamp(c, -1.0f, 1.0f);
        const float theta = std::acos(c);
        // Each spin adds half a turn to the arc in quaternion space. At t = 1, s1 is 0 and s2 is 1
        // for an even spin or -1 for an odd one, and both signs describe the rotation q2.
        const float phi = theta + static_cast<float>(spin) * 3.1415927f;
        const float st = std::sin(theta);
        s1 = std::sin(theta - phi * t) / st;
        s2 = std::sin(phi * t) / st;
    }
    s2 *= sign;
    x = q1.x * s1 + q2.x * s2;
    y = q1.y * s1 + q2.y * s2;
    z = q1.z * s1 + q2.z * s2;
    w = q1.w * s1 + q2.w * s2;
}

} // namespace tvx
