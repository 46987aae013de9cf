// Shape parts made from a scene object's bounding volume (sphere, box,
// capsule), their placement relative to a description's reference frame,
// and the swept form of a body's shape.
//
// Engine lengths are converted to physics units (x 0.01) here; the part
// radius is already in physics units. Degenerate input (non-finite bounds
// or matrices) throws std::invalid_argument from the shape factories.
#pragma once

#include "platform/physics/dynamics_world.h"
#include "platform/physics/physics_shape.h"
#include "utility/math/matrix4.h"
#include "utility/math/vector3.h"

namespace tvx {

// The box and radius of an object's bounding volume in its own space,
// engine units.
struct PartBounds
{
    Vector3 min;
    Vector3 max;
    float radius = 0.0f;
};

// A shape with one reference for its holder, and the engine matrix that
// places it relative to the description's reference frame (rotation rows,
// translation in engine units).
struct ShapePart
{
    plat::physics::Shape* shape = nullptr;
    Matrix4 matrix;
};

constexpr float kEngineToPhysics = 0.01f;

// relative: the object's world matrix times the inverse of the reference
// frame (the identity for the description's first object).
ShapePart make_sphere_part(const Matrix4& relative, const PartBounds& volume, float part_radius);
ShapePart make_box_part(const Matrix4& relative, const PartBounds& volume, float part_radius);
ShapePart make_capsule_part(const Matrix4& relative, const PartBounds& volume, float part_radius);

// The part's shape placed by its matrix: the shape itself when the
// placement is (nearly) the identity, or a sphere at the origin; otherwise
// a transform shape around it. Takes over the part's reference; the result
// holds one reference for the caller.
plat::physics::Shape* wrap_in_transform(ShapePart part);

// The shape a fast body uses. Bullet has no swept-shape wrapper: the shape
// stays as it is and the body (when given one) gets continuous collision
// instead, so that it stops at a surface rather than sinking into it or
// passing through. The sweep velocity (physics units) only matters to
// swept-shape wrappers. Answers the shape itself.
plat::physics::Shape* make_swept_shape(plat::physics::Shape* shape, plat::physics::RigidBody* body,
                                       float sweep_velocity);

// The rotation and translation (physics units) of an engine matrix, in the
// layer's column form.
plat::physics::Transform to_physics_transform(const Matrix4& matrix);

} // namespace tvx
