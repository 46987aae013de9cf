#include "scene/camera.h"

#include <cmath>

namespace tvx {

namespace {

Vector3 add_scaled(const Vector3& a, const Vector3& b, float s)
{
    return {a.x + b.x * s, a.y + b.y * s, a.z + b.z * s};
}

Vector3 combine(const Vector3& a, float sa, const Vector3& b, float sb)
{
    return {a.x * sa + b.x * sb, a.y * sa + b.y * sb, a.z * sa + b.z * sb};
}

float dot(const Vector3& a, const Vector3& b)
{
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

} // namespace

Matrix4 Camera::local_matrix() const
{
    Matrix4 matrix;
    matrix.set_rotation_translation(rotation, position);
    return matrix;
}

void Camera::update_frustum()
{
    Matrix4 frame = rotation.to_matrix();
    Vector3 right = frame.row(0);
    Vector3 forward = frame.row(1);
    Vector3 up = frame.row(2);

    // Half angles of the horizontal and the vertical opening.
    float half_width = field_of_view * 0.5f;
    float half_height =
        std::atan(std::tan(field_of_view * 0.5f) / (width_to_height > 0.0f ? width_to_height : 1.0f));

    planes[near_plane] = {add_scaled(position, forward, near_range), forward};
    planes[far_plane] = {add_scaled(position, forward, far_range), {-forward.x, -forward.y, -forward.z}};
    // Each side plane passes through the eye; its normal leans towards the
    // view direction by the half angle.
    float cw = std::cos(half_width), sw = std::sin(half_width);
    float ch = std::cos(half_height), sh = std::sin(half_height);
    planes[left_plane] = {position, combine(right, cw, forward, sw)};
    planes[right_plane] = {position, combine(right, -cw, forward, sw)};
    planes[top_plane] = {position, combine(up, -ch, forward, sh)};
    planes[bottom_plane] = {position, combine(up, ch, forward, sh)};
}

bool Camera::contains(const Vector3& point) const
{
    for (const Plane& plane : planes) {
        Vector3 offset{point.x - plane.point.x, point.y - plane.point.y, point.z - plane.point.z};
        if (dot(offset, plane.normal) < 0.0f)
            return false;
    }
    return true;
}

} // namespace tvx
