/*
 * Answers visibility questions from a stored view and stored occluders, and owns the WorldLitScene
 * built for the World. The tests only read what set_view, set_occluders and set_in_view_options
 * last stored, so their answers are as fresh as those calls.
 */
#include "world/systems/culling/culling_system.h"

#include "world/systems/culling/world_lit_scene.h"
#include "world/world.h"

#include <algorithm>

namespace tvx {

CullingSystem::CullingSystem(const WorldSystemServices& services)
    : WorldSystem(services), lit_scene_(std::make_unique<WorldLitScene>(services.world))
{}

CullingSystem::~CullingSystem() = default;

void CullingSystem::set_in_view_options(float near_distance, float margin, float far_distance)
{
    near_ = near_distance;
    margin_ = margin;
    far_ = far_distance;
}

bool CullingSystem::in_view_with(const Vector3& p, float near_distance, float margin,
                                 float far_distance) const
{
    const float d2 = (p - view_.camera_position).length_squared();
    const float k = view_.distance_scale;
    // Compares squares to avoid a root. With a scale of 2 and a far distance of 15000, a point
    // 8000 away counts as 16000 and is out.
    if (k * k * d2 > far_distance * far_distance)
        return false;
    for (int i = 0; i < 6; ++i) {
        // s is the signed distance plus the margin. With margin 300, a point 100 outside gives 200
        // and is in view at once; 400 outside gives -100, and only the near distance can still
        // accept it.
        const float s = (p - view_.plane_points[i]).dot(view_.plane_normals[i]) + margin;
        if (s < 0.0f)
            return d2 < near_distance * near_distance;
        if (s < margin)
            return true;
    }
    return true;
}

CullingSystem::Cover CullingSystem::sphere_cover(const Vector3& p, float r) const
{
    const std::size_t count = std::min<std::size_t>(6, occluders_.occluders.size());
    bool partly = false;
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<float>& planes = occluders_.occluders[i];
        // Without a whole plane the inside flag would stay true and the volume would cover
        // everything.
        if (planes.size() < 4)
            continue;
        bool inside = true;
        bool outside = false;
        for (std::size_t j = 0; j + 3 < planes.size(); j += 4) {
            const float s = planes[j] * p.x + planes[j + 1] * p.y + planes[j + 2] * p.z - planes[j + 3];
            // Normals point out of the volume. For radius 2, s = 3 is wholly outside, s = -2
            // wholly inside, and s = 0 crosses the plane.
            if (s > r) {
                outside = true;
                break;
            }
            if (!(s <= -r))
                inside = false;
        }
        if (outside)
            continue;
        if (inside)
            return Cover::inside;
        // The search goes on, because a later occluder may hold the whole sphere.
        partly = true;
    }
    return partly ? Cover::partly : Cover::outside;
}

// One occluder must hold all the points; points split between two give false.
bool CullingSystem::points_occluded(const Vector3* points, std::size_t point_count) const
{
    const std::size_t count = std::min<std::size_t>(6, occluders_.occluders.size());
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<float>& planes = occluders_.occluders[i];
        if (planes.size() < 4)
            continue;
        bool inside = true;
        for (std::size_t j = 0; inside && j + 3 < planes.size(); j += 4)
            for (std::size_t k = 0; k < point_count; ++k) {
                const Vector3& p = points[k];
                if (!(planes[j] * p.x + planes[j + 1] * p.y + planes[j + 2] * p.z - planes[j + 3] <= 0.0f)) {
                    inside = false;
                    break;
                }
            }
        if (inside)
            return true;
    }
    return false;
}

} // namespace tvx
