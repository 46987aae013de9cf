/*
 * Builds a physics shape from an object's bounds and pairs it with the matrix that places it.
 * Spheres and boxes keep their placement in the part's matrix, while a capsule has it worked into
 * its two end points and carries the identity. wrap_in_transform then adds a transform shape only
 * where the matrix still moves or turns the part.
 */
#include "physics/collision_shapes.h"

#include "utility/math/gquat.h"

#include <algorithm>
#include <cmath>

namespace tvx {

namespace {

plat::physics::Vec3 collision_shapes_physics(const Vector3& v)
{
    return {v.x * kEngineToPhysics, v.y * kEngineToPhysics, v.z * kEngineToPhysics};
}

Vector3 collision_shapes_half(const PartBounds& v)
{
    return {(v.max.x - v.min.x) / 2.0f, (v.max.y - v.min.y) / 2.0f, (v.max.z - v.min.z) / 2.0f};
}

Vector3 collision_shapes_centre(const PartBounds& v)
{
    return {(v.min.x + v.max.x) / 2.0f, (v.min.y + v.max.y) / 2.0f, (v.min.z + v.max.z) / 2.0f};
}

float collision_shapes_axis(const Vector3& v, int axis)
{
    return axis == 0 ? v.x : axis == 1 ? v.y : v.z;
}

} // namespace

ShapePart make_sphere_part(const Matrix4& relative, const PartBounds& volume, float part_radius)
{
    ShapePart part;
    // The volume's radius is scaled and part_radius is added unscaled: 50 engine units with a part
    // radius of 0.05 give 0.55.
    part.shape = plat::physics::make_sphere(volume.radius * kEngineToPhysics + part_radius);
    part.matrix = relative;
    return part;
}

ShapePart make_box_part(const Matrix4& relative, const PartBounds& volume, float part_radius)
{
    ShapePart part;
    part.shape =
        plat::physics::make_box(collision_shapes_physics(collision_shapes_half(volume)), part_radius);
    part.matrix = relative;
    // The box is described by half extents alone, so the part's origin has to move to the centre
    // of the bounds: 0 to 10 on x shifts it by 5 along the object's x axis.
    part.matrix.set_translation(relative.transform_point(collision_shapes_centre(volume)));
    return part;
}

ShapePart make_capsule_part(const Matrix4& relative, const PartBounds& volume, float part_radius)
{
    const Vector3 h = collision_shapes_half(volume);
    const Vector3 c = collision_shapes_centre(volume);
    // The longest axis, the first of x, y, z among equals.
    int axis = 0;
    for (int k = 1; k < 3; ++k)
        if (collision_shapes_axis(h, k) > collision_shapes_axis(h, axis))
            axis = k;
    // The smallest half extent is the radius. Half extents of 10, 20 and 50 give r = 10 and end
    // points 40 either side of the centre on z; equal extents would leave no length, so at least
    // 0.01 is kept.
    const float r = std::min({h.x, h.y, h.z});
    const float half_length = std::max(collision_shapes_axis(h, axis) - r, 0.01f);
    Vector3 a = c, b = c;
    (axis == 0 ? a.x : axis == 1 ? a.y : a.z) += half_length;
    (axis == 0 ? b.x : axis == 1 ? b.y : b.z) -= half_length;
    ShapePart part;
    part.shape = plat::physics::make_capsule(collision_shapes_physics(relative.transform_point(a)),
                                             collision_shapes_physics(relative.transform_point(b)),
                                             r * kEngineToPhysics + part_radius);
    // The end points are already placed by relative, so any other matrix here would place the
    // capsule twice.
    part.matrix = Matrix4::identity();
    return part;
}

plat::physics::Transform to_physics_transform(const Matrix4& matrix)
{
    GQuat q;
    q.set_from_matrix(matrix);
    // Going through a unit quaternion leaves a pure rotation for the physics layer.
    q.normalize();
    Matrix4 rotation;
    rotation.set_rotation_translation(q, Vector3{});
    // Engine matrices act on row vectors: the layer's rotation is the
    // transpose.
    plat::physics::Transform t;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            t.rotation[3 * r + c] = rotation(c, r);
    t.translation = collision_shapes_physics(matrix.translation());
    return t;
}

plat::physics::Shape* wrap_in_transform(ShapePart part)
{
    const Vector3 t = part.matrix.translation();
    GQuat q;
    q.set_from_matrix(part.matrix);
    q.normalize();
    // 1e-8 is a squared length, so offsets up to 0.0001 engine units count as none. A w of 0.9999
    // is a turn of about 1.6 degrees, and q and -q are the same rotation, hence the absolute
    // value.
    if (t.x * t.x + t.y * t.y + t.z * t.z <= 1e-8f &&
        (part.shape->kind() == plat::physics::SHAPE_SPHERE || std::fabs(q.w) >= 0.9999f))
        return part.shape;
    // Keeps the part's reference until the transform shape has been made around it, then drops it
    // on return.
    plat::physics::ShapeRef held(part.shape);
    return plat::physics::make_transform(part.shape, to_physics_transform(part.matrix));
}

plat::physics::Shape* make_swept_shape(plat::physics::Shape* shape, plat::physics::RigidBody* body, float)
{
    if (body != nullptr)
        body->enable_continuous_collision();
    return shape;
}

} // namespace tvx
