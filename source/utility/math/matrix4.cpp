/*
 * Implements 4x4 transforms for row vectors: the axes sit in the first three rows and the
 * translation in m[12] to m[14]. A product therefore applies its left operand first. The Euler
 * functions are a pair, since to_euler reads its angles from the very elements that set_euler
 * fills, so a change to one layout must be mirrored in the other and in the quaternion
 * conversions.
 */
#include "utility/math/matrix4.h"

#include <algorithm>
#include <cmath>

#include "utility/math/gquat.h"

#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace tvx
{

namespace
{
// The processor's reciprocal estimate (about 12 bits), refined by one
// Newton step: r = 2 r0 - d r0^2.
float refined_reciprocal(float d)
{
#if defined(__SSE__) || defined(__x86_64__)
    const float r0 = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(d)));
#else
    const float r0 = 1.0f / d;
#endif
    // If r0 is off by a relative error e, the result is off by about e², which roughly doubles the
    // correct bits.
    return 2.0f * r0 - d * (r0 * r0);
}
} // namespace

const Matrix4& Matrix4::identity()
{
    static const Matrix4 id{};
    return id;
}

bool operator==(const Matrix4& a, const Matrix4& b)
{
    return std::equal(a.m, a.m + 16, b.m);
}

Matrix4 Matrix4::operator*(const Matrix4& o) const
{
    Matrix4 r;
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            r.m[4 * i + j] = m[4 * i] * o.m[j] + m[4 * i + 1] * o.m[4 + j] + m[4 * i + 2] * o.m[8 + j] +
                             m[4 * i + 3] * o.m[12 + j];
        }
    }
    return r;
}

Vector3 Matrix4::transform_point(const Vector3& p) const
{
    // The point's fourth coordinate is taken as 1, which adds the translation row; the fourth
    // column is not used, so there is no perspective divide.
    return {p.x * m[0] + p.y * m[4] + p.z * m[8] + m[12], p.x * m[1] + p.y * m[5] + p.z * m[9] + m[13],
            p.x * m[2] + p.y * m[6] + p.z * m[10] + m[14]};
}

Vector3 Matrix4::transform_direction(const Vector3& d) const
{
    return {d.x * m[0] + d.y * m[4] + d.z * m[8], d.x * m[1] + d.y * m[5] + d.z * m[9],
            d.x * m[2] + d.y * m[6] + d.z * m[10]};
}

void Matrix4::set_rotation_translation(const GQuat& q, const Vector3& t)
{
    // to_matrix writes all sixteen elements and zeroes the translation, so the translation has to
    // be set afterwards.
    q.to_matrix(*this);
    set_translation(t);
}

void Matrix4::invert()
{
    const float a00 = m[0], a01 = m[1], a02 = m[2], a03 = m[3];
    const float a10 = m[4], a11 = m[5], a12 = m[6], a13 = m[7];
    const float a20 = m[8], a21 = m[9], a22 = m[10], a23 = m[11];
    const float a30 = m[12], a31 = m[13], a32 = m[14], a33 = m[15];

    // 2x2 sub-determinants of the upper and lower row pairs.
    const float s0 = a00 * a11 - a10 * a01;
    const float s1 = a00 * a12 - a10 * a02;
    const float s2 = a00 * a13 - a10 * a03;
    const float s3 = a01 * a12 - a11 * a02;
    const float s4 = a01 * a13 - a11 * a03;
    const float s5 = a02 * a13 - a12 * a03;
    const float c5 = a22 * a33 - a32 * a23;
    const float c4 = a21 * a33 - a31 * a23;
    const float c3 = a21 * a32 - a31 * a22;
    const float c2 = a20 * a33 - a30 * a23;
    const float c1 = a20 * a32 - a30 * a22;
    const float c0 = a20 * a31 - a30 * a21;

    // Collects the transposed cofactors before m is overwritten; dividing them by the determinant
    // gives the inverse, so the matrix must not be singular. For the diagonal (2, 2, 2, 1), inv[0]
    // is 4 and det is 8, so m[0] becomes 0.5.
    float inv[16];
    inv[0] = a11 * c5 - a12 * c4 + a13 * c3;
    inv[1] = -a01 * c5 + a02 * c4 - a03 * c3;
    inv[2] = a31 * s5 - a32 * s4 + a33 * s3;
    inv[3] = -a21 * s5 + a22 * s4 - a23 * s3;
    inv[4] = -a10 * c5 + a12 * c2 - a13 * c1;
    inv[5] = a00 * c5 - a02 * c2 + a03 * c1;
    inv[6] = -a30 * s5 + a32 * s2 - a33 * s1;
    inv[7] = a20 * s5 - a22 * s2 + a23 * s1;
    inv[8] = a10 * c4 - a11 * c2 + a13 * c0;
    inv[9] = -a00 * c4 + a01 * c2 - a03 * c0;
    inv[10] = a30 * s4 - a31 * s2 + a33 * s0;
    inv[11] = -a20 * s4 + a21 * s2 - a23 * s0;
    inv[12] = -a10 * c3 + a11 * c1 - a12 * c0;
    inv[13] = a00 * c3 - a01 * c1 + a02 * c0;
    inv[14] = -a30 * s3 + a31 * s1 - a32 * s0;
    inv[15] = a20 * s3 - a21 * s1 + a22 * s0;

    // The first row against its cofactors.
    const float det = a00 * inv[0] + a01 * inv[4] + a02 * inv[8] + a03 * inv[12];
    const float r = refined_reciprocal(det);
    for (int i = 0; i < 16; ++i)
        m[i] = inv[i] * r;
}

void Matrix4::set_euler(float a, float b, float c)
{
    const float sa = std::sin(a), ca = std::cos(a);
    const float sb = std::sin(b), cb = std::cos(b);
    const float sc = std::sin(c), cc = std::cos(c);
    // Equals a turn by a about X, then b about Y, then c about Z. With only c set to a quarter
    // turn, the first row is (0, 1, 0).
    m[0] = cc * cb;
    m[1] = sc * cb;
    m[2] = -sb;
    m[3] = 0.0f;
    m[4] = sb * sa * cc - sc * ca;
    m[5] = sb * sa * sc + cc * ca;
    m[6] = cb * sa;
    m[7] = 0.0f;
    m[8] = sb * ca * cc + sc * sa;
    m[9] = sb * ca * sc - cc * sa;
    m[10] = cb * ca;
    m[11] = 0.0f;
    m[12] = 0.0f;
    m[13] = 0.0f;
    m[14] = 0.0f;
    m[15] = 1.0f;
}

void Matrix4::to_euler(float& a, float& b, float& c) const
{
    if (-0.99999f < m[2] && m[2] < 0.99999f) {
        b = std::asin(-std::clamp(m[2], -1.0f, 1.0f));
        // Both arguments carry the same factor cos b, positive in this branch, so it cancels out
        // of the angle.
        a = std::atan2(m[6], m[10]);
        c = std::atan2(m[1], m[0]);
    } else {
        // Gimbal lock: only c - a is known.
        b = m[2] >= 0.0f ? -1.5707964f : 1.5707964f;
        // Fixing a at 0 puts the whole remaining turn into c. Angles (0.2, pi/2, 0.5) come back as
        // (0, pi/2, 0.3), which is the same rotation.
        a = 0.0f;
        c = std::atan2(-m[4], m[5]);
    }
}

void Matrix4::orthonormalize()
{
    auto unit_or_zero = [](const Vector3& v) {
        const float l = v.length();
        return l < 0.0001f ? Vector3{} : v / l;
    };
    // Row 0 keeps its direction and the others adapt to it. It must be unit length before the
    // projection below, or the wrong amount would be subtracted from row 1.
    const Vector3 r0 = unit_or_zero(row(0));
    Vector3 r1 = row(1);
    r1 -= r0 * r1.dot(r0);
    r1 = unit_or_zero(r1);
    set_row(0, r0);
    set_row(1, r1);
    // The old third row is discarded, so any mirroring is lost. Rows (2, 0, 0) and (1, 3, 0) give
    // (1, 0, 0), (0, 1, 0) and (0, 0, 1); if the first two are parallel, rows 1 and 2 become zero.
    set_row(2, r0.cross(r1));
}

} // namespace tvx
