// Mass properties of collision shapes at uniform density: volume, mass,
// centre of mass and inertia tensor (about the centre of mass, in the axes
// of the frame they are given in). All arithmetic is in 32-bit floats, in
// physics units, in the local frame of the shape handed in.
//
// Operations answer 0 for success and 1 for failure; a failure leaves the
// output as it was.
#pragma once

#include "platform/physics/physics_shape.h"

#include <array>
#include <vector>

namespace tvx {

using plat::physics::Vec3;

struct MassProperties
{
    float volume = 0.0f;
    float mass = 0.0f;
    Vec3 centre_of_mass;
    float inertia[9] = {}; // row-major, symmetric
};

// Properties placed in a common frame by a rigid transform.
struct MassElement
{
    MassProperties properties;
    plat::physics::Transform transform;
};

// Vertices and counter-clockwise (seen from outside) triangles.
struct TriangleGeometry
{
    std::vector<Vec3> vertices;
    std::vector<std::array<int, 3>> triangles;
};

int compute_sphere_mass_properties(float radius, float mass, MassProperties& out);
int compute_box_mass_properties(const Vec3& half_extents, float mass, MassProperties& out);
int compute_capsule_mass_properties(const Vec3& start, const Vec3& end, float radius, float mass,
                                    MassProperties& out);
// Triangle extruded by the thickness along its normal (0 is a thin plate).
int compute_triangle_mass_properties(const Vec3& a, const Vec3& b, const Vec3& c, float mass, float thickness,
                                     MassProperties& out);
// Solid hull of count points of three floats, one every stride bytes.
int compute_hull_mass_properties(const float* points, int stride, int count, float mass, MassProperties& out);
// Solid enclosed by a closed mesh (Mirtich's polyhedral integrals). A mesh
// enclosing no volume fails instead of giving non-finite values; a triangle
// naming a vertex that does not exist fails too.
int compute_mesh_mass_properties(const TriangleGeometry& geometry, float mass, MassProperties& out);

// I := I - m(|r|^2 E - r r^T)
void shift_inertia_to_com(const Vec3& r, float mass, float inertia[9]);
// I := I + m(|r|^2 E - r r^T)
void shift_inertia_from_com(const Vec3& r, float mass, float inertia[9]);
// Mass and inertia times the factor; volume and centre unchanged.
void scale_mass_properties(float factor, MassProperties& properties);
// Adds m (|p|^2 E - p p^T) to the tensor: the inertia of a point mass at p
// about the origin.
void point_mass_inertia(const Vec3& position, float mass, float inertia[9]);
// The union of the elements in their common frame; fails for an empty list
// or a total mass of 0 or less.
int combine_mass_properties(const std::vector<MassElement>& elements, MassProperties& out);

// The whole shape hierarchy at uniform density, scaled to total_mass; out
// is untouched when the hierarchy has no volume.
void compute_shape_mass_properties(const plat::physics::Shape& shape, float total_mass, MassProperties& out);

} // namespace tvx
