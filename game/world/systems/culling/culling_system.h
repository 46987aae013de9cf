// The World's culling: the view tests scripts and units ask (is a point in
// the current view, is a sphere behind an occluder) and the World as the
// scene the texture generator's scene-lit steps draw (its lights, its
// global shadow caster and the shadow casters its culling manager finds).
//
// View tests: the application hands over its current view and occluders;
// until it does, the view is the default one (every plane through the
// origin with a zero normal) and there are no occluders. The options are
// near 1500, margin 300 and far 15000 until a script sets others.
#pragma once

#include "script/library.h"
#include "utility/math/vector3.h"
#include "world/world_system.h"

#include <memory>
#include <vector>

namespace tvx {

class WorldLitScene;

// The World's occluder data as the application hands it over: occluder
// volumes of planes (normal x, y, z and distance, four floats a plane).
struct OccluderSet
{
    std::vector<std::vector<float>> occluders;
};

// The application's current view for the view tests: the camera position,
// six planes (a point and a normal into the view volume) and a distance
// scale.
struct WorldView
{
    Vector3 camera_position;
    Vector3 plane_points[6];
    Vector3 plane_normals[6];
    float distance_scale = 1.0f;
};

class CullingSystem : public WorldSystem
{
  public:
    static constexpr const char* kind_name = "culling";

    // Installs the World as the scene-lit steps' scene while it lives.
    explicit CullingSystem(const WorldSystemServices& services);
    ~CullingSystem() override;

    bool in_view(const Vector3& position) const { return in_view_with(position, near_, margin_, far_); }
    bool in_view_with(const Vector3& position, float near_distance, float margin, float far_distance) const;
    void set_in_view_options(float near_distance, float margin, float far_distance);
    void set_view(const WorldView& view) { view_ = view; }
    // How a sphere lies against the first six occluders: inside one of
    // them, partly inside one, or outside them all.
    enum class Cover
    {
        inside,
        partly,
        outside
    };
    Cover sphere_cover(const Vector3& position, float radius) const;
    // True when the sphere lies inside one of the first six occluders.
    bool occluded(const Vector3& position, float radius) const
    {
        return sphere_cover(position, radius) == Cover::inside;
    }
    // True when all the points lie inside one of the first six occluders.
    bool points_occluded(const Vector3* points, std::size_t count) const;
    const OccluderSet& occluders() const { return occluders_; }
    void set_occluders(const OccluderSet& occluders) { occluders_ = occluders; }

  private:
    float near_ = 1500.0f;
    float margin_ = 300.0f;
    float far_ = 15000.0f;
    WorldView view_;
    OccluderSet occluders_;
    std::unique_ptr<WorldLitScene> lit_scene_;
};

// The view-test members of the World's script table, in their places of it.
void register_culling_members(script::MemberTable& table);

} // namespace tvx
