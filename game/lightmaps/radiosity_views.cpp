/*
 * Works out the camera directions of a patch's view and decides which models are drawn in it.
 * look_at_frame builds the basis that look_at_rotation and hemicube_faces start from, and the up
 * functions pick a vector that is not parallel to the normal. model_in_view tests geometry and
 * may_see_model tests names. Nothing here keeps state between calls.
 */
#include "lightmaps/radiosity_views.h"

#include "render/model.h"

#include <algorithm>
#include <cmath>

namespace tvx::lightmaps {

Matrix4 look_at_frame(const Vector3& eye, const Vector3& target, const Vector3& up)
{
    const Vector3 d = (target - eye).normalized();
    // Removing the part of `up` along d leaves the perpendicular part: d (1, 0, 0) with up (0, 0,
    // 1) gives u (0, 0, 1) and right (0, -1, 0).
    const Vector3 u = (up - d * up.dot(d)).normalized();
    Matrix4 frame;
    frame.set_row(0, d.cross(u));
    frame.set_row(1, u);
    frame.set_row(2, -d);
    return frame;
}

GQuat look_at_rotation(const Vector3& eye, const Vector3& target, const Vector3& up)
{
    GQuat rotation;
    rotation.set_from_matrix(look_at_frame(eye, target, up));
    return rotation;
}

Vector3 hemisphere_up(const Vector3& normal)
{
    return std::fabs(normal.z) >= 0.99f ? Vector3{1.0f, 0.0f, 0.0f} : Vector3{0.0f, 0.0f, 1.0f};
}

Vector3 hemicube_up_hint(const Vector3& normal)
{
    const bool near_x = std::fabs(std::fabs(normal.x) - 1.0f) <= 0.1f && std::fabs(normal.y) <= 0.1f &&
                        std::fabs(normal.z) <= 0.1f;
    return near_x ? Vector3{0.0f, 0.0f, 1.0f} : Vector3{1.0f, 0.0f, 0.0f};
}

std::array<HemicubeFace, 5> hemicube_faces(const Vector3& normal)
{
    const Matrix4 frame = look_at_frame({}, normal, hemicube_up_hint(normal));
    const Vector3 r = frame.row(0), u = frame.row(1), n = -frame.row(2);
    // On the right face the camera's right is r x u = -n, so the half towards the normal is clip x
    // from -1 to 0; 2x + 1 spreads it over -1 to 1, and plane_sign -1 turns -n back into n. The
    // viewports tile without overlap: in a 128 target the front is 64 x 64 at (32, 32) and the
    // right face 32 x 64 at (96, 32).
    return {{
        {n, u, {0.25f, 0.25f, 0.5f, 0.5f}, {1, 1, 0}, {0, 0, 0}, -1, 0, 0.0f},
        {r, u, {0.75f, 0.25f, 0.25f, 0.5f}, {2, 1, 0}, {1, 0, 0}, 1, 0, -1.0f},
        {-r, u, {0.0f, 0.25f, 0.25f, 0.5f}, {2, 1, 0}, {-1, 0, 0}, 2, 0, 1.0f},
        {u, -n, {0.25f, 0.0f, 0.5f, 0.25f}, {1, 2, 0}, {0, 1, 0}, 4, 1, -1.0f},
        {-u, n, {0.25f, 0.75f, 0.5f, 0.25f}, {1, 2, 0}, {0, -1, 0}, 3, 1, 1.0f},
    }};
}

bool model_in_view(const Plane (&planes)[Camera::plane_count], const Matrix4& view,
                   const BoundingVolume& volume, const Matrix4& world)
{
    const float r = volume.radius;
    const Vector3 centre = world.translation();
    bool straddles = false;
    for (const Plane& plane : planes) {
        const float d = (centre - plane.point).dot(plane.normal) + r;
        if (d < 0.0f)
            return false;
        // d already includes r, so this means the centre is behind the plane: r = 2 and a centre 1
        // behind give d = 1. Stopping early is fine because the corner test goes through all the
        // planes.
        if (d < r) {
            straddles = true;
            break;
        }
    }
    if (straddles) {
        Vector3 corners[8];
        for (int k = 0; k < 8; ++k)
            corners[k] = world.transform_point({(k & 1) ? volume.max.x : volume.min.x,
                                                (k & 2) ? volume.max.y : volume.min.y,
                                                (k & 4) ? volume.max.z : volume.min.z});
        for (const Plane& plane : planes) {
            bool any_inside = false;
            for (const Vector3& corner : corners)
                any_inside = any_inside || (corner - plane.point).dot(plane.normal) > 0.0f;
            if (!any_inside)
                return false;
        }
    }
    // With r = 2 a centre at depth 10 is still drawn and one at 10.1 is not.
    return !(5.0f * r < view.transform_point(centre).z);
}

bool may_see_model(script::idstring name, const std::vector<script::idstring>& restricted_names,
                   const RadiosityGenerator::BakedModel& baked)
{
    const auto has = [&](const std::vector<script::idstring>& list) {
        return std::find(list.begin(), list.end(), name) != list.end();
    };
    if (const Model* model = baked.model.get(); model != nullptr && model->name == name)
        return true;
    if (has(restricted_names) && !has(baked.inclusions))
        return false;
    // An inclusion lifts the restriction but not an exclusion, so a name in both lists is refused.
    return !has(baked.exclusions);
}

} // namespace tvx::lightmaps
