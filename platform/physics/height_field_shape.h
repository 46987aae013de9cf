// A sampled height-field shape: a grid of x_resolution by z_resolution
// samples whose heights come one at a time from a callback, never copied.
// Sample (i, j) lies at (i * scale.x, scale.y * h(i, j), j * scale.z), Y up;
// each cell is split along the diagonal from (i + 1, j) to (i, j + 1).
//
// Bullet centres a height field on its bounding box: the shape's Bullet
// form is offset by centre_offset(), which the body carrying it adds to its
// transform.
#pragma once

#include "platform/physics/physics_shape.h"

#include <cstddef>

namespace plat::physics {

struct HeightFieldInfo
{
    int x_resolution = 2;
    int z_resolution = 2;
    Vec3 scale{1.0f, 1.0f, 1.0f};
    // Unscaled callback heights; a minimum above the maximum means the range
    // is unknown and is found by scanning every sample once.
    float min_height = 0.0f;
    float max_height = 0.0f;
    // Height of sample (x, z); called with 0 <= x < x_resolution and
    // 0 <= z < z_resolution only.
    float (*height)(const void* context, int x, int z) = nullptr;
    const void* context = nullptr;
};

// A sphere of a contact query, in the grid's own space (sample (0, 0) at the
// origin).
struct HeightFieldSphere
{
    float x, y, z, radius;
};

struct HeightFieldSphereResult
{
    Vec3 normal{0.0f, 1.0f, 0.0f};
    float distance = 3.40282347e38f; // the largest float: no contact
};

// Throws std::invalid_argument for a resolution below 2, a non-finite or
// non-positive spacing, non-finite heights or a missing callback.
Shape* make_height_field(const HeightFieldInfo& info);
// The offset of the grid's origin from the centre of the Bullet shape (for
// a known height range).
Vec3 height_field_centre_offset(const HeightFieldInfo& info);

// The field's set-up (the range found when it was unknown); null for a
// shape that is not a height field.
const HeightFieldInfo* height_field_info(const Shape& field);

// The sphere query bodies collide through: for each sphere, the surface
// below its centre (the cell's triangle, heights from the callback), its
// vertical separation from that surface less its radius (negative when it
// reaches below) and the surface's unit normal. A sphere outside the grid
// gets no contact: the normal up and the largest float.
void collide_height_field_spheres(const HeightFieldInfo& info, const HeightFieldSphere* spheres,
                                  std::size_t count, HeightFieldSphereResult* results);

struct HeightFieldHit
{
    float fraction = 1.0f; // 0 at the start, 1 at the end
    Vec3 normal;           // the unit normal of the triangle hit, pointing up
    std::uint32_t key = 0; // z index in the upper 16 bits, x in the lower
};

// The first point where a ray (in the grid's own space: sample (0, 0) at
// the origin) passes from above the surface to below it. A ray going up
// through the surface, one that ends exactly on it, and one outside the
// grid hit nothing. hit.fraction on entry is the early-out: only nearer hits
// count. False for a shape that is not a height field.
bool ray_cast_height_field(const Shape& field, const Vec3& from, const Vec3& to, HeightFieldHit& hit);

} // namespace plat::physics
