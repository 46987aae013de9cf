// The script members that every scene-graph node offers.

#include "scene/camera.h"
#include "scene/light.h"
#include "scene/object3d.h"
#include "script/script_rotation.h"
#include "script/script_vector.h"
#include "script/script_vector3.h"

#include <cfloat>
#include <cmath>

namespace tvx {

namespace {

// Angles are kept in radians and offered to scripts in degrees; these two factors convert between
// them. A script value of 90 is stored as about 1.5708.
constexpr float degrees_per_radian = 57.295776f;
constexpr float radians_per_degree = 0.017453292f;

// The point in the node's object space.
Vector3 to_object_space(const Object3D& node, const Vector3& p)
{
    // A copy is inverted, so the node's own matrix is untouched. That matrix dates from the last
    // update: after a script moves the node, the tests built on this still answer for the old
    // place until an update runs.
    Matrix4 inverse = node.world;
    inverse.invert();
    return inverse.transform_point(p);
}

} // namespace

GQuat Object3D::script_local_rot()
{
    GQuat q;
    q.set_from_matrix(local);
    return q;
}

void Object3D::script_set_local_rot(const GQuat& q)
{
    // The translation is taken out first because the next call writes rotation and translation
    // together. Marking the node dirty makes the next update derive the world transform; until
    // then script_world_pos and script_world_rot answer the earlier one.
    const Vector3 t = local.translation();
    local.set_rotation_translation(q, t);
    dirty = true;
}

script::ScriptValue Object3D::script_parent()
{
    return script::ScriptValue(static_cast<script::LibraryHelper*>(parent));
}

GQuat Object3D::script_world_rot()
{
    GQuat q;
    q.set_from_matrix(world);
    return q;
}

// Projects the world-space box corners onto two axes lying in the plane and returns the corners of
// the enclosing rectangle. n must have unit length, or the projection below leaves a part along n.
// For an unrotated, unscaled node at the origin, a box from (-1, -1, 0) to (1, 1, 2) and n = (0,
// 0, 1), the result is (-1, -1, 0), (-1, 1, 0), (1, 1, 0), (1, -1, 0).
script::ScriptValue Object3D::bounding_quad_on_plane(const Vector3& n)
{
    const Vector3 rows[3] = {world.row(0), world.row(1), world.row(2)};
    // Picks the world axis with the smallest dot product against n. An axis parallel to n would
    // leave a zero vector after the projection, which has no direction to normalise. On equal
    // values the earlier row stays.
    int pick = 0;
    for (int i = 1; i < 3; ++i)
        if (std::fabs(rows[i].dot(n)) < std::fabs(rows[pick].dot(n)))
            pick = i;
    const Vector3 a = rows[pick];
    const Vector3 u = normalised(a - a.dot(n) * n);
    const Vector3 w = n.cross(u);
    const BoundingVolume& volume = bounding_volume();
    float s_min = FLT_MAX, s_max = -FLT_MAX, t_min = FLT_MAX, t_max = -FLT_MAX, z_min = FLT_MAX;
    // The three bits of c choose max or min for x, y and z: c = 5 is binary 101 and gives max.x,
    // min.y, max.z.
    for (int c = 0; c < 8; ++c) {
        const Vector3 corner{(c & 1) ? volume.max.x : volume.min.x, (c & 2) ? volume.max.y : volume.min.y,
                             (c & 4) ? volume.max.z : volume.min.z};
        const Vector3 p = world.transform_point(corner);
        const float s = p.dot(u), t = p.dot(w);
        s_min = std::min(s_min, s);
        s_max = std::max(s_max, s);
        t_min = std::min(t_min, t);
        t_max = std::max(t_max, t);
        z_min = std::min(z_min, p.z);
    }
    // u and w are perpendicular unit vectors, so s and t rebuild the part of a point that lies in
    // the plane; its z is then replaced by that of the lowest corner.
    auto point = [&](float s, float t) {
        Vector3 p = s * u + t * w;
        p.z = z_min;
        return script::ScriptValue(p);
    };
    auto* list = new script::ScriptVector(true);
    // The corners go round the edge, so neighbours in the list share a side.
    list->push_back(point(s_min, t_min));
    list->push_back(point(s_min, t_max));
    list->push_back(point(s_max, t_max));
    list->push_back(point(s_max, t_min));
    return script::ScriptValue(static_cast<script::LibraryHelper*>(list));
}

void Object3D::print_tree()
{
    // Walks the subtree and reports nothing.
    for (Object3D* child : children)
        if (child)
            child->print_tree();
}

script::ScriptValue Object3D::script_root()
{
    return script::ScriptValue(static_cast<script::LibraryHelper*>(root()));
}

script::ScriptValue Object3D::script_children()
{
    // The list is filled afresh on each call: changing it from a script does not relink nodes, and
    // later links do not show in it.
    auto* list = new script::ScriptVector(true);
    for (Object3D* child : children)
        list->push_back(script::ScriptValue(static_cast<script::LibraryHelper*>(child)));
    return script::ScriptValue(static_cast<script::LibraryHelper*>(list));
}

// The point is brought into object space, where the volume is given. With the node moved to (10,
// 0, 0) and neither rotated nor scaled, (11, 0, 0) is tested as (1, 0, 0).
bool Object3D::inside_bv(const Vector3& p)
{
    return bounding_volume().inside(to_object_space(*this, p));
}

bool Object3D::inside_oobb(const Vector3& p)
{
    return bounding_volume().inside_box(to_object_space(*this, p));
}

bool Object3D::inside_bs(const Vector3& p)
{
    return bounding_volume().inside_sphere(to_object_space(*this, p));
}

void Object3D::register_common_members(script::MemberTable& table)
{
    using script::add_member;
    add_member(table, "name", &Object3D::script_name);
    add_member(table, "local_pos", &Object3D::script_local_pos, &Object3D::script_set_local_pos);
    add_member(table, "local_rot", &Object3D::script_local_rot, &Object3D::script_set_local_rot);
    add_member(table, "parent", &Object3D::script_parent);
    add_member(table, "world_pos", &Object3D::script_world_pos);
    add_member(table, "world_rot", &Object3D::script_world_rot);
    add_member(table, "unlink", &Object3D::script_unlink);
    add_member(table, "bounding_quad_on_plane", &Object3D::bounding_quad_on_plane);
    add_member(table, "print_tree", &Object3D::print_tree);
    add_member(table, "root", &Object3D::script_root);
    add_member(table, "children", &Object3D::script_children);
    // object_pos and object_rot are second names for world_pos and world_rot and use the same
    // methods.
    add_member(table, "object_pos", &Object3D::script_world_pos);
    add_member(table, "object_rot", &Object3D::script_world_rot);
    add_member(table, "inside_bv", &Object3D::inside_bv);
    add_member(table, "inside_oobb", &Object3D::inside_oobb);
    add_member(table, "inside_bs", &Object3D::inside_bs);
}

void Object3D::register_members(script::MemberTable& table)
{
    register_common_members(table);
    script::add_member(table, "visibility", &Object3D::placeholder_visibility,
                       &Object3D::set_placeholder_visibility);
}

void RenderableObject3D::register_members(script::MemberTable& table)
{
    // The common members are registered directly, not through Object3D::register_members, so that
    // visibility is registered here only with its real accessors.
    register_common_members(table);
    script::add_member(table, "visibility", &RenderableObject3D::is_visible,
                       &RenderableObject3D::set_visible);
}

// Cameras

float Camera::script_fov() const
{
    return fov * degrees_per_radian;
}

void Camera::script_set_fov(float degrees)
{
    fov = degrees * radians_per_degree;
}

Camera::DebugDrawing& Camera::debug_drawing()
{
    // One set of drawing hooks serves all cameras. It is made on the first call, and an empty hook
    // makes the matching draw method below do nothing.
    static DebugDrawing drawing;
    return drawing;
}

void Camera::debug_draw_frustum(float r, float g, float b) const
{
    if (const auto draw = debug_drawing().frustum)
        draw(*this, r, g, b);
}

void Camera::debug_draw_custom_clip_plane(float d, float r, float g, float b) const
{
    if (const auto draw = debug_drawing().custom_clip_plane)
        draw(*this, d, r, g, b);
}

void Camera::register_members(script::MemberTable& table)
{
    using script::add_member;
    Object3D::register_members(table);
    add_member(table, "target_dist", &Camera::script_target_dist, &Camera::script_set_target_dist);
    add_member(table, "fov", &Camera::script_fov, &Camera::script_set_fov);
    add_member(table, "far_range", &Camera::script_far_range, &Camera::script_set_far_range);
    add_member(table, "near_range", &Camera::script_near_range, &Camera::script_set_near_range);
    // The old misspelt name stays for existing scripts.
    add_member(table, "width_multiplyer", &Camera::script_width_multiplier,
               &Camera::script_set_width_multiplier);
    add_member(table, "width_multiplier", &Camera::script_width_multiplier,
               &Camera::script_set_width_multiplier);
    add_member(table, "world_to_screen", &Camera::world_to_screen);
    add_member(table, "screen_to_world", &Camera::screen_to_world);
    add_member(table, "debug_draw_frustum", &Camera::debug_draw_frustum);
    add_member(table, "debug_draw_custom_clip_plane", &Camera::debug_draw_custom_clip_plane);
    add_member(table, "set_projection_type", &Camera::set_projection_type);
    add_member(table, "set_orthographic_screen", &Camera::set_orthographic_screen);
}

// Lights

float Light::script_spot_angle_start() const
{
    return spot_angle_start * degrees_per_radian;
}

void Light::script_set_spot_angle_start(float degrees)
{
    spot_angle_start = degrees * radians_per_degree;
}

float Light::script_spot_angle_end() const
{
    return spot_angle_end * degrees_per_radian;
}

void Light::script_set_spot_angle_end(float degrees)
{
    spot_angle_end = degrees * radians_per_degree;
}

void Light::register_members(script::MemberTable& table)
{
    using script::add_member;
    // This brings in the placeholder visibility, which reads false and ignores writes; the working
    // switch for a light is enable, registered below.
    Object3D::register_members(table);
    add_member(table, "color", &Light::script_color, &Light::set_color);
    add_member(table, "final_color", &Light::script_final_color);
    add_member(table, "far_range", &Light::script_far_range, &Light::set_far_range);
    add_member(table, "spot_angle_start", &Light::script_spot_angle_start,
               &Light::script_set_spot_angle_start);
    add_member(table, "spot_angle_end", &Light::script_spot_angle_end, &Light::script_set_spot_angle_end);
    add_member(table, "enable", &Light::script_enabled, &Light::set_enabled);
    add_member(table, "properties", &Light::properties, &Light::script_set_properties);
    add_member(table, "set_ambient_cube_side", &Light::set_ambient_cube_side);
    add_member(table, "ambient_cube_side", &Light::ambient_cube_side);
}

} // namespace tvx
