/*
 * Moves, turns and scales a scene node by editing its local matrix, with no separate copy of the
 * angle or scales. Setting rotation or scale takes the matrix apart with decompose, changes one
 * part and rebuilds it with compose; moving and relative scaling leave the rest of the matrix
 * alone. Without a target, getters answer neutral values and setters do nothing.
 */
#include "gui/object2d.h"

#include <cmath>

#include "scene/object3d.h"
#include "script/script_vector3.h"
#include "script/static_member_set.h"

namespace gui {

namespace {

// Both bounds count as inside. A NaN fails both tests, so the setters treat it as a change.
bool object2d_within(float difference, float tolerance)
{
    return difference >= -tolerance && difference <= tolerance;
}

} // namespace

Object2D::Object2D(tvx::Object3D* target) : target_(target) {}

Object2D::~Object2D() = default;

void Object2D::bind_members(tvx::script::MemberTable& table)
{
    using tvx::script::add_member;
    add_member(table, "position", &Object2D::position);
    add_member(table, "set_position", &Object2D::set_position);
    add_member(table, "move", &Object2D::move);
    add_member(table, "rotation", &Object2D::rotation);
    add_member(table, "set_rotation", &Object2D::set_rotation);
    add_member(table, "rotate", &Object2D::rotate);
    add_member(table, "scale_x", &Object2D::scale_x);
    add_member(table, "scale_y", &Object2D::scale_y);
    add_member(table, "set_scale", &Object2D::set_scale);
    add_member(table, "scale", &Object2D::scale);
}

tvx::Vector3 Object2D::position() const
{
    return target_ != nullptr ? target_->local.translation() : tvx::Vector3{};
}

void Object2D::set_position(const tvx::Vector3& p)
{
    if (target_ == nullptr) {
        return;
    }
    tvx::Vector3 next = p;
    if (pixel_snap_) {
        // Cuts toward zero, so 10.7 becomes 10 and -10.7 becomes -10. As this comes before the
        // comparison, going from 10 to 10.9 counts as no change.
        next = {std::trunc(next.x), std::trunc(next.y), std::trunc(next.z)};
    }
    const tvx::Vector3 current = target_->local.translation();
    if (object2d_within(current.x - next.x, position_tolerance) &&
        object2d_within(current.y - next.y, position_tolerance) &&
        object2d_within(current.z - next.z, position_tolerance)) {
        return;
    }
    target_->set_local_position(next);
}

void Object2D::move(const tvx::Vector3& d)
{
    const tvx::Vector3 p = position();
    // With pixel snap the sum is truncated on each call, so small steps do not add up: 10 moved by
    // 0.4 is 10 again, however often it is repeated.
    set_position({p.x + d.x, p.y + d.y, p.z + d.z});
}

float Object2D::rotation() const
{
    return decompose().angle * radians_to_degrees;
}

void Object2D::set_rotation(float degrees)
{
    set_rotation_radians(degrees * degrees_to_radians);
}

void Object2D::set_rotation_radians(float r)
{
    if (target_ == nullptr) {
        return;
    }
    const Parts parts = decompose();
    // The present angle lies between minus and plus pi, and r is not wrapped to match. A full turn
    // on an unrotated node thus differs by 6.28 and rebuilds a nearly equal matrix.
    if (object2d_within(r - parts.angle, rotation_tolerance)) {
        return;
    }
    compose(r, parts.scale_x, parts.scale_y, parts.position);
}

void Object2D::rotate(float degrees)
{
    if (target_ == nullptr) {
        return;
    }
    const float r = degrees * degrees_to_radians;
    // Half a degree is about 0.0087 radians and is dropped, so repeated tiny turns never
    // accumulate.
    if (r > -rotation_tolerance && r < rotation_tolerance) {
        return;
    }
    const Parts parts = decompose();
    compose(parts.angle + r, parts.scale_x, parts.scale_y, parts.position);
}

float Object2D::scale_x() const
{
    return target_ != nullptr ? target_->local.row(0).length() : 1.0f;
}

float Object2D::scale_y() const
{
    return target_ != nullptr ? target_->local.row(1).length() : 1.0f;
}

void Object2D::set_scale(float x, float y)
{
    if (target_ == nullptr) {
        return;
    }
    const Parts parts = decompose();
    if (object2d_within(parts.scale_x - x, scale_tolerance) && object2d_within(parts.scale_y - y, scale_tolerance)) {
        return;
    }
    compose(parts.angle, x, y, parts.position);
}

void Object2D::scale(float x, float y)
{
    if (target_ == nullptr) {
        return;
    }
    if (object2d_within(x - 1.0f, scale_tolerance) && object2d_within(y - 1.0f, scale_tolerance)) {
        return;
    }
    tvx::Matrix4& m = target_->local;
    // Multiplying the rows keeps shear, z scale and mirroring, which compose would discard. A row
    // 0 of (3, 0, 0) scaled by 2 becomes (6, 0, 0), so scale_x goes from 3 to 6.
    for (int c = 0; c < 3; ++c) {
        m(0, c) *= x;
        m(1, c) *= y;
    }
    // The matrix was edited directly, so the flag has to be set here or the world matrix stays
    // old.
    target_->dirty = true;
}

Object2D::Parts Object2D::decompose() const
{
    Parts parts;
    if (target_ == nullptr) {
        return parts;
    }
    const tvx::Matrix4& m = target_->local;
    parts.position = m.translation();
    const tvx::Vector3 x_axis = m.row(0);
    const float x_length = x_axis.length();
    // A shorter row has no usable direction and could mean dividing by zero, so the angle stays 0.
    // After an x scale of 0 the next set_scale therefore starts from angle 0.
    if (x_length >= 0.0001f) {
        parts.angle = std::atan2(x_axis.y / x_length, x_axis.x / x_length);
    }
    // Lengths are never negative: an unrotated node with x scale -1 reads as scale 1 turned by
    // half a turn.
    parts.scale_x = x_length;
    parts.scale_y = m.row(1).length();
    return parts;
}

void Object2D::compose(float angle, float scale_x, float scale_y, const tvx::Vector3& position)
{
    if (target_ == nullptr) {
        return;
    }
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    tvx::Matrix4 m;
    // Row 1 points a quarter turn on from row 0, which keeps the axes perpendicular. An angle of
    // 90 degrees with scales 2 and 3 gives about (0, 2, 0) and (-3, 0, 0).
    m.set_row(0, {c * scale_x, s * scale_x, 0.0f});
    m.set_row(1, {-s * scale_y, c * scale_y, 0.0f});
    m.set_row(2, {0.0f, 0.0f, 1.0f});
    m.set_translation(position);
    target_->local = m;
    target_->dirty = true;
}

} // namespace gui
