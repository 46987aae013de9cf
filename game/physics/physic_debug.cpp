/*
 * Turns physics objects into debug lines and oriented boxes in engine units. A draw call picks a
 * colour from the object's state, takes its pose, strips scale from the matrix and walks the
 * description's shape tree, where each container shape passes a combined matrix down to its
 * children until simple shapes emit lines. The overloads without a line sink share one registered
 * target and draw nothing while it is null. The bounding box is separate: it reads the kit
 * object's shape, not the description's.
 */
#include "physics/physic_debug.h"

#include "physics/physic.h"
#include "physics/physic_description.h"
#include "platform/physics/physics_shape.h"
#include "scene/debug_lines.h"

#include <cmath>

namespace tvx {

namespace {

// Borrowed, not owned: whoever registers the sink must set null here before destroying it.
DebugLines* physic_debug_lines_target = nullptr;

// The inverse of engine_to_physics; the two must change together or the drawing no longer matches
// the simulated size.
constexpr float physic_debug_scale = 100.0f;

// A layer transform as an engine matrix: p' = R p + t becomes p' = p M with
// the rows of M the columns of R, and the translation in engine units.
Matrix4 physic_debug_matrix(const plat::physics::Transform& t)
{
    Matrix4 m;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            m.m[4 * r + c] = t.rotation[3 * c + r];
    m.set_translation({t.translation.x * physic_debug_scale, t.translation.y * physic_debug_scale,
                       t.translation.z * physic_debug_scale});
    return m;
}

// Scales before transforming, because the matrix already holds its translation in engine units.
// The scale is a parameter so that meshes can fold in their own.
Vector3 physic_debug_point(const plat::physics::Vec3& p, float scale, const Matrix4& matrix)
{
    return matrix.transform_point({p.x * scale, p.y * scale, p.z * scale});
}

} // namespace

void set_physics_debug_lines(DebugLines* lines)
{
    physic_debug_lines_target = lines;
}

DebugLines* physics_debug_lines()
{
    return physic_debug_lines_target;
}

void draw_kit_shape(const plat::physics::Shape& shape, const Matrix4& matrix, std::uint32_t colour,
                    DebugLines& lines)
{
    using namespace plat::physics;
    switch (shape.kind()) {
    case SHAPE_TRANSFORM:
        // With row vectors the left factor applies first: the child's placement inside its parent,
        // then the parent's pose. Swapping the factors would rotate the child's offset wrongly.
        if (shape.child_count() > 0)
            draw_kit_shape(*shape.child(0), physic_debug_matrix(shape.child_transform(0)) * matrix, colour, lines);
        break;
    case SHAPE_LIST:
    case SHAPE_TRIANGLE_COLLECTION:
    case SHAPE_WELDER:
        for (std::size_t i = 0; i < shape.child_count(); ++i) {
            // A list's children sit at their own placements.
            const Matrix4 placed =
                shape.kind() == SHAPE_LIST ? physic_debug_matrix(shape.child_transform(i)) * matrix : matrix;
            draw_kit_shape(*shape.child(i), placed, colour, lines);
        }
        break;
    case SHAPE_MOPP:
        if (const TriangleMeshView* mesh = shape.mesh()) {
            // A mesh scale of 2 gives 200, so a stored coordinate of 0.5 is drawn at 100 engine
            // units.
            const float scale = shape.mesh_scale() * physic_debug_scale;
            for (int t = 0; t < mesh->triangle_count; ++t) {
                Vector3 corners[3];
                bool sound = true;
                for (int k = 0; k < 3; ++k) {
                    const int index = mesh->indices[3 * t + k];
                    // One bad index drops the whole triangle before the mesh is read out of range;
                    // the remaining triangles are still drawn.
                    if (index < 0 || index >= mesh->vertex_count) {
                        sound = false;
                        break;
                    }
                    corners[k] = physic_debug_point(mesh->vertex(index), scale, matrix);
                }
                if (!sound)
                    continue;
                for (int k = 0; k < 3; ++k)
                    lines.add_line(corners[k], corners[(k + 1) % 3], colour);
            }
        }
        break;
    case SHAPE_BOX: {
        // The radius is a shell around the box, so it adds to each half extent: 0.5 with a radius
        // of 0.05 draws 55 engine units from the centre.
        const Vector3 h{shape.half_extents().x * physic_debug_scale + shape.radius() * physic_debug_scale,
                        shape.half_extents().y * physic_debug_scale + shape.radius() * physic_debug_scale,
                        shape.half_extents().z * physic_debug_scale + shape.radius() * physic_debug_scale};
        Vector3 corner[8];
        // Bits 0, 1 and 2 of the corner number choose the positive side in x, y and z; corner 5 is
        // (+x, -y, +z).
        for (int i = 0; i < 8; ++i)
            corner[i] = matrix.transform_point({(i & 1) ? h.x : -h.x, (i & 2) ? h.y : -h.y, (i & 4) ? h.z : -h.z});
        // An edge joins two corners that differ in one bit. Starting only from the corner where
        // that bit is clear draws each of the 12 edges once: corner 0 goes to 1, 2 and 4, corner 7
        // starts none.
        for (int i = 0; i < 8; ++i)
            for (int bit : {1, 2, 4})
                if ((i & bit) == 0)
                    lines.add_line(corner[i], corner[i | bit], colour);
        break;
    }
    case SHAPE_SPHERE:
        lines.add_sphere(matrix.translation(), shape.radius() * physic_debug_scale, colour, 20, 2);
        break;
    case SHAPE_CAPSULE: {
        const Vector3 a = physic_debug_point(shape.vertex_a(), physic_debug_scale, matrix);
        const Vector3 b = physic_debug_point(shape.vertex_b(), physic_debug_scale, matrix);
        const float r = shape.radius() * physic_debug_scale;
        const Vector3 d = b - a;
        const float len = std::sqrt(d.x * d.x + d.y * d.y + d.z * d.z);
        // Nearly coincident end points give a zero axis instead of a division by a length close to
        // zero.
        const Vector3 axis = len < 0.0001f ? Vector3{} : d * (1.0f / len);
        // The caps face away from each other.
        lines.add_hemisphere(a, r, -axis, colour, 20, 2);
        lines.add_hemisphere(b, r, axis, colour, 20, 2);
        lines.add_cylinder(a, b, r, colour, 20, 4, 10);
        break;
    }
    case SHAPE_CONVEX_VERTICES: {
        const auto& v = shape.vertices();
        // Joins neighbours in stored order, without closing the loop. Testing i + 1 rather than
        // size() - 1 keeps the unsigned count from wrapping when there are no vertices.
        for (std::size_t i = 0; i + 1 < v.size(); ++i)
            lines.add_line(physic_debug_point(v[i], physic_debug_scale, matrix),
                           physic_debug_point(v[i + 1], physic_debug_scale, matrix), colour);
        break;
    }
    case SHAPE_TRIANGLE: {
        const auto& v = shape.vertices();
        if (v.size() >= 3)
            for (int k = 0; k < 3; ++k)
                lines.add_line(physic_debug_point(v[k], physic_debug_scale, matrix),
                               physic_debug_point(v[(k + 1) % 3], physic_debug_scale, matrix), colour);
        break;
    }
    default:
        break; // height fields and the rest draw nothing
    }
}

void draw_description_shapes(PhysicDescription& description, const Matrix4& matrix, std::uint32_t colour,
                             DebugLines& lines)
{
    Matrix4 m = matrix;
    // Works on a copy with scale removed: the shape's size comes from its own data, so a scaled
    // matrix would draw it larger or smaller than it is.
    m.orthonormalize();
    if (const plat::physics::Shape* shape = description.shape())
        draw_kit_shape(*shape, m, colour, lines);
}

// The order of the tests matters: being outside the world wins over any motion type, and fixed is
// settled before activity is asked. A sleeping keyframed body falls through to the asleep colour.
std::uint32_t body_debug_colour(const Body& body)
{
    const plat::physics::RigidBody* rigid = body.rigid_body();
    if (!body.enabled() || rigid == nullptr)
        return physic_debug_colours::outside_world;
    if (rigid->motion_type() == plat::physics::MOTION_FIXED)
        return physic_debug_colours::fixed;
    const bool awake = rigid->is_active();
    if (rigid->motion_type() == plat::physics::MOTION_KEYFRAMED && awake)
        return physic_debug_colours::keyframed_active;
    if (awake)
        return physic_debug_colours::active;
    return physic_debug_colours::asleep;
}

void draw_shape(const Physic& physic, std::uint32_t colour, DebugLines& lines)
{
    PhysicDescription* description = physic.description();
    if (description == nullptr)
        return;
    Matrix4 m;
    // A disabled body is still drawn, at its object's pose, while a disabled phantom is skipped.
    if (physic.is_body()) {
        m.set_rotation_translation(physic.rotation(), physic.position());
    } else {
        if (!physic.enabled())
            return;
        m = physic.transform();
    }
    draw_description_shapes(*description, m, colour, lines);
}

void draw_shape(const Physic& physic, std::uint32_t colour)
{
    if (physic_debug_lines_target != nullptr)
        draw_shape(physic, colour, *physic_debug_lines_target);
}

void draw_debug(const Physic& physic, DebugLines& lines)
{
    if (physic.description() == nullptr)
        return;
    // The cast relies on Body being the only class whose is_body() returns true.
    const std::uint32_t colour =
        physic.is_body() ? body_debug_colour(static_cast<const Body&>(physic)) : physic_debug_colours::phantom;
    draw_shape(physic, colour, lines);
}

void draw_debug(const Physic& physic)
{
    if (physic_debug_lines_target != nullptr)
        draw_debug(physic, *physic_debug_lines_target);
}

OrientedBox bounding_box(const Physic& physic)
{
    OrientedBox box;
    box.axes[0] = {1, 0, 0};
    box.axes[1] = {0, 1, 0};
    box.axes[2] = {0, 0, 1};
    const plat::physics::WorldObject* kit = physic.kit_object();
    // Without a shape there is nothing to measure: the box keeps the world axes and sits at the
    // object's position, its half extents untouched.
    if (kit == nullptr || kit->shape() == nullptr) {
        box.centre = physic.position();
        return box;
    }
    plat::physics::Vec3 lo, hi;
    kit->shape_box(lo, hi);
    const Matrix4 m = physic.transform();
    // The shape's box is in its own space and need not be centred on the origin. With x from -0.5
    // to 1.5 the local centre is 50 and the half extent 100 engine units; the transform then
    // carries that centre into the world.
    box.centre = m.transform_point({(lo.x + hi.x) * 0.5f * physic_debug_scale, (lo.y + hi.y) * 0.5f * physic_debug_scale,
                                    (lo.z + hi.z) * 0.5f * physic_debug_scale});
    for (int i = 0; i < 3; ++i)
        box.axes[i] = m.row(i);
    box.half_extents[0] = (hi.x - lo.x) * 0.5f * physic_debug_scale;
    box.half_extents[1] = (hi.y - lo.y) * 0.5f * physic_debug_scale;
    box.half_extents[2] = (hi.z - lo.z) * 0.5f * physic_debug_scale;
    return box;
}

} // namespace tvx
