#pragma once

// 4x4 transform of 32-bit floats, stored row after row (m[4r + c] is row r,
// column c). Points are row vectors: p' = p.x row0 + p.y row1 + p.z row2 +
// row3, so rows 0 to 2 are the images of the X, Y and Z axes and row 3 is
// the translation; column 3 is (0, 0, 0, 1) for every transform the engine
// builds. The product A * B applies A first, then B.

#include "utility/math/vector3.h"

namespace tvx
{

struct GQuat;

struct Matrix4
{
    float m[16] = {1.0f, 0.0f, 0.0f, 0.0f, //
                   0.0f, 1.0f, 0.0f, 0.0f, //
                   0.0f, 0.0f, 1.0f, 0.0f, //
                   0.0f, 0.0f, 0.0f, 1.0f};

    // The shared, read-only identity matrix.
    static const Matrix4& identity();

    float& operator()(int row, int column) { return m[4 * row + column]; }
    float operator()(int row, int column) const { return m[4 * row + column]; }

    // The first three elements of a row (axis rows 0 to 2, translation 3).
    Vector3 row(int r) const { return {m[4 * r], m[4 * r + 1], m[4 * r + 2]}; }
    void set_row(int r, const Vector3& v)
    {
        m[4 * r] = v.x;
        m[4 * r + 1] = v.y;
        m[4 * r + 2] = v.z;
    }
    Vector3 translation() const { return row(3); }
    void set_translation(const Vector3& t) { set_row(3, t); }

    friend bool operator==(const Matrix4& a, const Matrix4& b);

    // The 4x4 product: a transform that applies this matrix first, then o.
    Matrix4 operator*(const Matrix4& o) const;

    // p as (x, y, z, 1) times this matrix (the fourth column is ignored).
    Vector3 transform_point(const Vector3& p) const;
    // d as (x, y, z, 0) times this matrix: rotation and scale only.
    Vector3 transform_direction(const Vector3& d) const;

    // This becomes the rotation matrix of q with row 3 set to t.
    void set_rotation_translation(const GQuat& q, const Vector3& t);

    // In place, the general inverse by cofactors, scaled by a refined
    // reciprocal estimate of the determinant. A singular matrix gives
    // infinities or NaNs; there is no test for a zero determinant.
    void invert();

    // The rotation by a about X, then b about Y, then c about Z (fixed axes),
    // translation zero.
    void set_euler(float a, float b, float c);

    // The angles a, b, c that set_euler would take to build the rotation part
    // of this matrix. At gimbal lock a is 0.
    void to_euler(float& a, float& b, float& c) const;

    // Gram-Schmidt on the three axis rows; row 3 and column 3 stay as they
    // are. A row 0 shorter than 0.0001 becomes zero.
    void orthonormalize();
};

static_assert(sizeof(Matrix4) == 64, "Matrix4 is sixteen packed floats");

} // namespace tvx
