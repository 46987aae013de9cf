/*
 * Measures the volume and surface area of a collision shape. Volume is taken from the computed
 * mass properties; area comes from a recursive walk that uses a closed formula for simple kinds,
 * sums triangles for meshes and hulls, and adds up children. The inner work stays in physics
 * units, and the two public functions convert once at the end, so a conversion further in would
 * count twice.
 */
#include "physics_effects/physic_effect_body_measures.h"

#include "physics/mass_properties.h"
#include "platform/physics/physics_shape.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tvx::physics_effects {

namespace {

using plat::physics::Vec3;

constexpr float measure_pi = 3.1415927f;
// A physics square metre in square engine units.
constexpr float square_metre = 10000.0f;

Vec3 measure_sub(const Vec3& a, const Vec3& b)
{
    return {a.x - b.x, a.y - b.y, a.z - b.z};
}

Vec3 measure_cross(const Vec3& a, const Vec3& b)
{
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float measure_length(const Vec3& v)
{
    return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

float triangle_area(const Vec3& a, const Vec3& b, const Vec3& c)
{
    return 0.5f * measure_length(measure_cross(measure_sub(b, a), measure_sub(c, a)));
}

// The faces of a hull: for each plane, the vertices on it, in order
// around their centre, as a fan.
float hull_area(const std::vector<Vec3>& vertices, const std::vector<plat::physics::Plane>& planes)
{
    float extent = 0.0f;
    for (const Vec3& v : vertices)
        extent = std::max({extent, std::fabs(v.x), std::fabs(v.y), std::fabs(v.z)});
    // Scales with the largest coordinate, since rounding error does too: an extent of 2 allows
    // 0.0002. The floor keeps it positive when all vertices lie at the origin.
    const float tolerance = std::max(extent, 1e-6f) * 1e-4f;
    float area = 0.0f;
    for (const plat::physics::Plane& plane : planes) {
        std::vector<Vec3> face;
        for (const Vec3& v : vertices)
            if (std::fabs(plane.normal.x * v.x + plane.normal.y * v.y + plane.normal.z * v.z + plane.d) <=
                tolerance)
                face.push_back(v);
        if (face.size() < 3)
            continue;
        // The mean of the face's vertices lies inside a convex face, so angles around it order the
        // outline.
        Vec3 centre;
        for (const Vec3& v : face)
            centre = {centre.x + v.x, centre.y + v.y, centre.z + v.z};
        const float n = float(face.size());
        centre = {centre.x / n, centre.y / n, centre.z / n};
        // Two axes in the plane.
        const Vec3& normal = plane.normal;
        // Switches axis when the normal is nearly along x, where the cross product would shrink
        // towards zero. For a unit normal u and w have equal length, so atan2 needs no
        // normalising.
        const Vec3 helper = std::fabs(normal.x) < 0.9f ? Vec3{1, 0, 0} : Vec3{0, 1, 0};
        const Vec3 u = measure_cross(normal, helper);
        const Vec3 w = measure_cross(normal, u);
        const auto angle = [&](const Vec3& v) {
            const Vec3 d = measure_sub(v, centre);
            return std::atan2(d.x * w.x + d.y * w.y + d.z * w.z, d.x * u.x + d.y * u.y + d.z * u.z);
        };
        // The fan below needs neighbouring vertices side by side; unsorted ones would give
        // overlapping triangles.
        std::sort(face.begin(), face.end(),
                  [&](const Vec3& a, const Vec3& b) { return angle(a) < angle(b); });
        // The modulo closes the fan. A unit square gives four triangles of 0.25.
        for (std::size_t i = 0; i < face.size(); ++i)
            area += triangle_area(centre, face[i], face[(i + 1) % face.size()]);
    }
    return area;
}

// Walks every level of the shape: a nesting the kit could build (its own
// compounds recurse through the same levels) is summed in full.
float area_walk(const plat::physics::Shape& shape)
{
    switch (shape.kind()) {
    case plat::physics::SHAPE_SPHERE:
        return 4.0f * measure_pi * shape.radius() * shape.radius();
    case plat::physics::SHAPE_TRIANGLE:
        // Counts both sides of the triangle.
        return 2.0f * triangle_area(shape.vertices()[0], shape.vertices()[1], shape.vertices()[2]);
    case plat::physics::SHAPE_BOX: {
        // Half extents of (1, 1, 1) give 24: six faces of 4.
        const Vec3& h = shape.half_extents();
        return 8.0f * (h.x * h.y + h.y * h.z + h.z * h.x);
    }
    case plat::physics::SHAPE_CAPSULE: {
        const float r = shape.radius();
        const float length = measure_length(measure_sub(shape.vertex_b(), shape.vertex_a()));
        // The side of the cylinder plus two half spheres.
        return 2.0f * measure_pi * r * length + 4.0f * measure_pi * r * r;
    }
    case plat::physics::SHAPE_CONVEX_VERTICES:
        return hull_area(shape.vertices(), shape.planes());
    case plat::physics::SHAPE_LIST:
    case plat::physics::SHAPE_TRANSFORM:
    case plat::physics::SHAPE_WELDER: {
        // Child placements are rigid: areas add up unchanged.
        float sum = 0.0f;
        // Areas are simply added, so faces hidden where children touch or overlap still count.
        for (std::size_t i = 0; i < shape.child_count(); ++i)
            sum += area_walk(*shape.child(i));
        return sum;
    }
    case plat::physics::SHAPE_MOPP: {
        const plat::physics::TriangleMeshView* mesh = shape.mesh();
        if (mesh == nullptr)
            return 0.0f;
        const float scale = shape.mesh_scale();
        float sum = 0.0f;
        for (int t = 0; t < mesh->triangle_count; ++t) {
            const std::uint16_t* index = mesh->indices + 3 * t;
            // A triangle that names a vertex beyond the mesh is skipped, and the rest still count.
            if (index[0] >= mesh->vertex_count || index[1] >= mesh->vertex_count ||
                index[2] >= mesh->vertex_count)
                continue;
            sum += triangle_area(mesh->vertex(index[0]), mesh->vertex(index[1]), mesh->vertex(index[2]));
        }
        // Area grows with the square of the scale: a scale of 2 gives four times the sum. Each
        // mesh triangle counts one side only.
        return sum * scale * scale;
    }
    default:
        return 0.0f;
    }
}

} // namespace

float shape_volume(const plat::physics::Shape& shape)
{
    MassProperties properties;
    compute_shape_mass_properties(shape, 1.0f, properties);
    // Cubic counterpart of square_metre: 100 engine units to the metre, cubed.
    return properties.volume * 1000000.0f;
}

float shape_area(const plat::physics::Shape& shape)
{
    return area_walk(shape) * square_metre;
}

} // namespace tvx::physics_effects
