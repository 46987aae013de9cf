#pragma once
// A camera: the scene-graph node through which the renderer looks at a
// scene. It looks down the -Z axis of its world transform, with +Y up and +X
// to the right on the screen. Every `update` derives, from its projection
// settings and its world transform, a view matrix (view space looks down
// +Z), a Direct3D-style projection matrix (depth 0 at the near plane, 1 at
// the far plane) and a view volume of six world-space planes whose normals
// point inwards. Changes to the settings take effect at the next update.

#include "utility/math/gquat.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"
#include "scene/object3d.h"

namespace tvx {

namespace type_ids {
inline constexpr std::uint32_t camera = 0x46bf31a7;
} // namespace type_ids

// A plane through `point` with the inward `normal`: a point p is inside when
// (p - point) . normal >= 0.
struct Plane
{
    Vector3 point;
    Vector3 normal;
};

// The horizontal and vertical view scales of the global render settings
// (both 1 unless a widescreen zoom changes them), which every camera update
// and the view-volume debug drawing project with. The settings record lives
// with the renderer, above this library: the global record hands in its two
// fields while it exists. Without a record both scales are 1.
struct ViewScales
{
    float x = 1.0f;
    float y = 1.0f;
};
ViewScales camera_view_scales();
// The fields the scales are read from from now on (null: none, both 1).
void set_camera_view_scale_source(const float* horizontal, const float* vertical);

class Camera : public WithTypeId<type_ids::camera, script::ScriptBound<Camera, Object3D>>
{
  public:
    static constexpr std::uint32_t script_class_id = type_ids::camera;
    // Its own names (not the node's): conversion errors read "<Camera>" and
    // member signatures "Camera". A camera is still accepted wherever an
    // Object3D is asked for (the cast answers the node's id too).
    static constexpr const char* script_class_name = "Camera";
    static constexpr const char* script_signature_name = "Camera";
    static constexpr const char* script_type_name = "Camera";
    // The order of the planes of a perspective camera (an orthographic one
    // keeps near first and far last, with left, right, top, bottom between).
    enum PlaneIndex
    {
        near_plane,
        right_plane,
        left_plane,
        lower_plane,
        upper_plane,
        far_plane,
        plane_count
    };
    enum ProjectionType : std::uint32_t
    {
        perspective = 0,
        orthographic = 1
    };
    // Animation channels of the projection settings.
    static constexpr std::uint32_t fov_channel = 2;
    static constexpr std::uint32_t far_range_channel = 3;
    static constexpr std::uint32_t near_range_channel = 4;
    static constexpr std::uint32_t target_dist_channel = 5;

    Camera() = default;
    // The node part as a node copy (no parent), then the projection settings
    // and derived state; the orthographic rectangle is copied as well.
    Camera(const Camera& other);
    // Takes the other camera's node state and settings; the node's own place
    // in its tree and its children stay.
    void copy_from(const Camera& other);

    // The node members, then the projection settings and the screen
    // conversions.
    static void register_members(script::MemberTable& table);
    Clonable* clone() const override { return new Camera(*this); }
    // The node payload, then fov, target_dist, near_range, far_range, aspect
    // (f32 each). A loaded camera is perspective with width multiplier 1.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;
    template <class Self, class Visit> static void fields(Self& self, Visit& visit)
    {
        visit(self.fov);
        visit(self.target_dist);
        visit(self.near_range);
        visit(self.far_range);
        visit(self.aspect);
    }
    void after_load() override;
    void update() override;

    // Screen x from -1 (left) to 1 (right), y from -1 (top) to 1 (bottom),
    // and the view-space depth; (0, 0, 0) for a point at depth 0.
    Vector3 world_to_screen(const Vector3& p) const;
    // The world point at screen (x, y) and depth z.
    Vector3 screen_to_world(const Vector3& s) const;
    // Whether a sphere of radius r swept from a to b may touch the volume.
    static bool frustum_intersects_sphere(const Plane* volume, Vector3 a, Vector3 b, float r);
    // True when the point lies inside all six planes of the last update.
    bool contains(const Vector3& point) const;
    // "orthographic" or "perspective"; any other word changes nothing.
    void set_projection_type(script::idstring word);
    // Arguments in the order left, right, bottom, top.
    void set_orthographic_screen(float left, float right, float bottom, float top);

    // Script accessors; the field of view is read and written in degrees.
    float script_fov() const;
    void script_set_fov(float degrees);
    float script_target_dist() const { return target_dist; }
    void script_set_target_dist(float value) { target_dist = value; }
    float script_near_range() const { return near_range; }
    void script_set_near_range(float value) { near_range = value; }
    float script_far_range() const { return far_range; }
    void script_set_far_range(float value) { far_range = value; }
    float script_width_multiplier() const { return width_multiplier; }
    void script_set_width_multiplier(float value) { width_multiplier = value; }

    // Debug drawing of the view volume (the near and far rectangles and the
    // edges joining them) or of the rectangle at depth d, in the colour
    // (r, g, b) clamped to [0, 1]. The drawing lives with the renderer, which
    // installs it through `debug_drawing`; until then these draw nothing.
    struct DebugDrawing
    {
        void (*frustum)(const Camera& camera, float r, float g, float b) = nullptr;
        void (*custom_clip_plane)(const Camera& camera, float d, float r, float g, float b) = nullptr;
    };
    static DebugDrawing& debug_drawing();
    void debug_draw_frustum(float r, float g, float b) const;
    void debug_draw_custom_clip_plane(float d, float r, float g, float b) const;

    // The world position and rotation of the last update.
    Vector3 world_position() const { return world.translation(); }
    GQuat world_rotation() const;

    float fov = 0.7853982f;
    float target_dist = 500.0f;
    float near_range = 10.0f;
    float far_range = 1000.0f;
    float aspect = 1.3333334f;
    std::uint32_t projection_type = perspective;
    Matrix4 projection;
    Matrix4 view;
    Plane view_volume[plane_count] = {};
    float width_multiplier = 1.0f;
    // Left, bottom, right, top, in camera units; a defined rectangle from
    // the start so that an orthographic update never reads garbage.
    float ortho_screen[4] = {-1.0f, -1.0f, 1.0f, 1.0f};

  private:
    void copy_settings(const Camera& other);
};

} // namespace tvx
