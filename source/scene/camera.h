#pragma once
// A camera: where the eye is, which way it looks and how wide it sees. The
// camera's local frame follows the engine's row-vector convention: the first
// row of its rotation matrix points right, the second forward (the view
// direction) and the third up. The six frustum planes are kept in world space
// with normals pointing into the visible volume.

#include "scene/math/gquat.h"
#include "scene/math/matrix4.h"
#include "scene/math/vector3.h"

namespace tvx {

// A plane through `point` with the unit `normal`.
struct Plane
{
    Vector3 point;
    Vector3 normal;
};

class Camera
{
  public:
    enum PlaneIndex
    {
        near_plane,
        far_plane,
        left_plane,
        right_plane,
        top_plane,
        bottom_plane,
        plane_count
    };

    // The field of view every camera starts with: 60 degrees, in radians.
    static constexpr float default_field_of_view = 1.0471976f;

    Camera() { update_frustum(); }

    // The local matrix: the rotation in the upper rows, the position in the
    // translation row.
    Matrix4 local_matrix() const;
    // The rotation of the local matrix.
    const GQuat& matrix_rotation() const { return rotation; }
    // Recomputes the six planes from the position, rotation, field of view,
    // image shape and ranges; call after changing any of them.
    void update_frustum();
    // True when the point lies inside all six planes.
    bool contains(const Vector3& point) const;

    Vector3 position{0.0f, 0.0f, 0.0f};
    GQuat rotation{};
    // Horizontal field of view in radians.
    float field_of_view = default_field_of_view;
    // Width over height of the image.
    float width_to_height = 4.0f / 3.0f;
    float near_range = 10.0f;
    float far_range = 100000.0f;
    Plane planes[plane_count];
};

} // namespace tvx
