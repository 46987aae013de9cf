/*
 * Turns a camera's settings and world transform into the matrices and planes used for projecting
 * and culling. Setters and script accessors only store values; update reads them, applies the
 * animated channels and rebuilds view, projection and view_volume together. The screen conversions
 * and contains read those stored results, so they answer for the last update and not for settings
 * changed since. The view scales come through two file-level pointers shared by all cameras.
 */
#include "scene/camera.h"

#include "scene/persistent_fields.h"
#include "utility/archive.h"

#include <cmath>

namespace tvx {

namespace {

float component(const Vector3& v, int i)
{
    return i == 0 ? v.x : (i == 1 ? v.y : v.z);
}

} // namespace

namespace {

// The global render settings' view scale fields, when a record exists.
const float* horizontal_view_scale_source = nullptr;
const float* vertical_view_scale_source = nullptr;

} // namespace

// Reads through the pointers at each call, so a changed field shows at the next update without
// setting the source again. Both pointers must be set; with only one, both scales stay 1.
ViewScales camera_view_scales()
{
    ViewScales scales;
    if (horizontal_view_scale_source != nullptr && vertical_view_scale_source != nullptr) {
        scales.x = *horizontal_view_scale_source;
        scales.y = *vertical_view_scale_source;
    }
    return scales;
}

// The pointers are kept, not the values, so the owner must pass null before its fields go away.
void set_camera_view_scale_source(const float* horizontal, const float* vertical)
{
    horizontal_view_scale_source = horizontal;
    vertical_view_scale_source = vertical;
}

Camera::Camera(const Camera& other) : WithTypeId(other)
{
    copy_settings(other);
}

// Shared by the copy constructor and copy_from, so a new camera field has to be added here to
// survive cloning.
void Camera::copy_settings(const Camera& other)
{
    fov = other.fov;
    target_dist = other.target_dist;
    near_range = other.near_range;
    far_range = other.far_range;
    aspect = other.aspect;
    projection_type = other.projection_type;
    projection = other.projection;
    view = other.view;
    for (int i = 0; i < plane_count; ++i)
        view_volume[i] = other.view_volume[i];
    width_multiplier = other.width_multiplier;
    for (int i = 0; i < 4; ++i)
        ortho_screen[i] = other.ortho_screen[i];
}

void Camera::copy_from(const Camera& other)
{
    if (&other == this)
        return;
    assign_keeping_parent(other);
    copy_settings(other);
}

void Camera::load(Archive& archive, ReferenceMap& references)
{
    Object3D::load(archive, references);
    read_fields(*this, archive, references);
    // These two are not among the visited fields, so loading resets them; an orthographic camera
    // that is saved comes back as perspective.
    projection_type = perspective;
    width_multiplier = 1.0f;
}

void Camera::save(Archive& archive, ReferenceMap& references) const
{
    Object3D::save(archive, references);
    write_fields(*this, archive, references);
}

void Camera::after_load()
{
    // The matrices and planes are not stored in the archive, so they are derived here before first
    // use.
    Object3D::after_load();
    update();
}

void Camera::update()
{
    // The node's update comes first because the view matrix and the planes below are built from
    // world.
    Object3D::update();
    if (state.animated(fov_channel))
        state.evaluate_float(fov_channel, fov);
    if (state.animated(far_range_channel))
        state.evaluate_float(far_range_channel, far_range);
    if (state.animated(near_range_channel))
        state.evaluate_float(near_range_channel, near_range);
    if (state.animated(target_dist_channel))
        state.evaluate_float(target_dist_channel, target_dist);

    // The view matrix inverts world by transposing its axes and projecting the translation on
    // them, which holds only while the rows are orthonormal. Negating the third row makes depth
    // positive in front: for an unrotated camera at the origin, (0, 0, -50) gets view z 50.
    const Vector3 x = world.row(0), y = world.row(1), z = -world.row(2), t = world.row(3);
    for (int i = 0; i < 3; ++i) {
        view(i, 0) = component(x, i);
        view(i, 1) = component(y, i);
        view(i, 2) = component(z, i);
    }
    view(3, 0) = -t.dot(x);
    view(3, 1) = -t.dot(y);
    view(3, 2) = -t.dot(z);
    for (int i = 0; i < 4; ++i)
        view(i, 3) = world(i, 3);

    const ViewScales scales = camera_view_scales();
    const float n = near_range, f = far_range;
    // The field of view is the full horizontal angle, so half of it gives the slope of the side
    // edges; the vertical slope follows from aspect.
    const float tf = std::tan(fov * 0.5f);
    Plane planes[plane_count];
    if (projection_type == perspective) {
        for (float& v : projection.m)
            v = 0.0f;
        projection.m[0] = 1.0f / (scales.x * tf * width_multiplier);
        projection.m[5] = aspect * scales.y / tf;
        // With near 10 and far 1000 these terms are about 1.0101 and -10.101, so after the
        // division by z, depth 10 gives 0 and depth 1000 gives 1.
        projection.m[10] = f / (f - n);
        projection.m[11] = 1.0f;
        projection.m[14] = -n * f / (f - n);
        // w and h are the reciprocals of the two projection scales, so the side planes match the
        // screen edges. All four pass through the eye, and their normals are unit length because
        // the sphere test measures distances with them.
        const float w = tf * width_multiplier * scales.x;
        const float h = tf / (scales.y * aspect);
        planes[0] = {{0.0f, 0.0f, -n}, {0.0f, 0.0f, -1.0f}};
        planes[1] = {{}, normalised({-1.0f, 0.0f, -w})};
        planes[2] = {{}, normalised({1.0f, 0.0f, -w})};
        planes[3] = {{}, normalised({0.0f, 1.0f, -h})};
        planes[4] = {{}, normalised({0.0f, -1.0f, -h})};
        planes[5] = {{0.0f, 0.0f, -f}, {0.0f, 0.0f, 1.0f}};
    } else if (projection_type == orthographic) {
        const float l = ortho_screen[0], b = ortho_screen[1], r = ortho_screen[2], tp = ortho_screen[3];
        for (float& v : projection.m)
            v = 0.0f;
        // Maps the rectangle to -1..1: with left 0 and right 200 the scale is 0.01 and the offset
        // -1, so x = 200 lands on 1.
        projection.m[0] = 2.0f / (r - l);
        projection.m[5] = 2.0f / (tp - b);
        projection.m[10] = 1.0f / (f - n);
        projection.m[12] = -(l + r) / (r - l);
        projection.m[13] = -(b + tp) / (tp - b);
        projection.m[14] = -n / (f - n);
        projection.m[15] = 1.0f;
        planes[0] = {{0.0f, 0.0f, -n}, {0.0f, 0.0f, -1.0f}};
        planes[1] = {{l, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}};
        planes[2] = {{r, 0.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}};
        planes[3] = {{0.0f, tp, 0.0f}, {0.0f, -1.0f, 0.0f}};
        planes[4] = {{0.0f, b, 0.0f}, {0.0f, 1.0f, 0.0f}};
        planes[5] = {{0.0f, 0.0f, -f}, {0.0f, 0.0f, 1.0f}};
    } else {
        return;
    }
    // The planes were built in camera space, looking down -Z, so world and not view carries them
    // into the scene.
    for (int i = 0; i < plane_count; ++i)
        view_volume[i] = {world.transform_point(planes[i].point),
                          world.transform_direction(planes[i].normal)};
}

Vector3 Camera::world_to_screen(const Vector3& p) const
{
    const Vector3 c = view.transform_point(p);
    if (c.z == 0.0f)
        return {0.0f, 0.0f, 0.0f};
    // Dividing by the absolute depth keeps left and right unswapped for points behind the camera;
    // the negative z returned tells them apart.
    const float depth = std::fabs(c.z);
    return {projection.m[0] * c.x / depth, -projection.m[5] * c.y / depth, c.z};
}

Vector3 Camera::screen_to_world(const Vector3& s) const
{
    const float d = s.z;
    const float x = s.x / projection.m[0] * d;
    const float y = -(s.y / projection.m[5] * d);
    // Undoes world_to_screen for positive depths of a perspective camera. The depth is negated
    // because world expects points in front at negative z.
    return world.transform_point({x, y, -d});
}

bool Camera::frustum_intersects_sphere(const Plane* volume, Vector3 a, Vector3 b, float r)
{
    float da = 0.0f, db = 0.0f;
    for (int i = 0; i < plane_count; ++i) {
        // Moving each plane outwards by r reduces the swept sphere to a segment, which is then
        // clipped plane by plane. With r = 5, a plane at x = 0 facing +x and a segment from x =
        // -10 to 10, da is -5 and db 15, so a moves a quarter of the way, to x = -5.
        const Vector3 point = volume[i].point - r * volume[i].normal;
        da = (a - point).dot(volume[i].normal);
        db = (b - point).dot(volume[i].normal);
        if (da < 0.0f && db < 0.0f)
            return false;
        if (da < 0.0f && db >= 0.0f)
            a = a + (b - a) * (-da / (db - da));
        else if (da >= 0.0f && db < 0.0f)
            b = a + (b - a) * (-da / (db - da));
    }
    return da > 0.0f || db > 0.0f;
}

bool Camera::contains(const Vector3& point) const
{
    // A point exactly on a plane counts as inside. The zero normals before the first update reject
    // nothing, so update has to come first.
    for (const Plane& plane : view_volume)
        if ((point - plane.point).dot(plane.normal) < 0.0f)
            return false;
    return true;
}

void Camera::set_projection_type(script::idstring word)
{
    static const script::idstring ortho("orthographic");
    static const script::idstring persp("perspective");
    if (word == ortho)
        projection_type = orthographic;
    else if (word == persp)
        projection_type = perspective;
}

void Camera::set_orthographic_screen(float left, float right, float bottom, float top)
{
    // The storage order differs from the argument order: (-8, 8, -4, 4) is stored as -8, -4, 8, 4.
    ortho_screen[0] = left;
    ortho_screen[1] = bottom;
    ortho_screen[2] = right;
    ortho_screen[3] = top;
}

GQuat Camera::world_rotation() const
{
    GQuat q;
    q.set_from_matrix(world);
    return q;
}

} // namespace tvx
