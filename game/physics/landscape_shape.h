// The landscape's collision shape: one sampled height field that reads its
// heights straight from the landscape's height map, never a copy.
//
// Grid point (x, z) lies at (x * cell x, height_at(x, z), z * cell z) in
// physics units, Y up (the landscape body turns it to the engine's Z up).
// Each cell is split along the diagonal from (x + 1, z) to (x, z + 1). A
// landscape whose resolution is below 2 on an axis, or whose height map is
// smaller than its grid, gets no shape (create_landscape_shape answers null).
#pragma once

#include "platform/physics/height_field_shape.h"
#include "scene/landscape_interface.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tvx {

// Physics units, in the shape's space.
using LandscapeSphere = plat::physics::HeightFieldSphere;
using LandscapeSphereResult = plat::physics::HeightFieldSphereResult;

class LandscapeShape : public LandscapeSampler
{
  public:
    LandscapeShape(const LandscapeShape&) = delete;
    LandscapeShape& operator=(const LandscapeShape&) = delete;
    ~LandscapeShape();

    // The height of grid point (x, z) in physics units; x and z must lie on
    // the grid.
    float height_at(std::int32_t x, std::int32_t z) const;
    // The per-sphere contact query: each sphere's vertical separation from
    // the surface below it, less its radius, and the surface normal there.
    // Bodies collide with the landscape through this query.
    void collide_spheres(const LandscapeSphere* spheres, std::size_t count,
                         LandscapeSphereResult* results) const;

    // The box around the field under a transform (rotation row-major, as
    // the layer's), grown by the tolerance on every side.
    void bounding_box(const plat::physics::Transform& transform, float tolerance, plat::physics::Vec3& min,
                      plat::physics::Vec3& max) const;
    // Ray from start to end in the shape's space; hit.fraction on entry is
    // the early-out. One-sided: rays going up through the surface hit
    // nothing.
    bool cast_ray(const plat::physics::Vec3& from, const plat::physics::Vec3& to,
                  plat::physics::HeightFieldHit& hit) const;
    // A sphere swept from start to end: the ray of its lowest point.
    bool cast_sphere(const plat::physics::Vec3& from, const plat::physics::Vec3& to, float radius,
                     plat::physics::HeightFieldHit& hit) const;

    const plat::physics::HeightFieldInfo& info() const { return info_; }
    // The layer's shape (one reference held by this object).
    plat::physics::Shape* shape() const { return shape_; }
    std::int32_t height_field_rows() const { return rows_; }

  private:
    friend LandscapeShape* create_landscape_shape(LandscapeInterface* landscape);
    LandscapeShape() = default;

    // Keeps this sampler current while the shape lives.
    LandscapeInterface* landscape_ = nullptr;

    plat::physics::HeightFieldInfo info_;
    std::int32_t rows_ = 0;
    plat::physics::Shape* shape_ = nullptr;
};

// Null when the landscape is missing, its resolution is below 2 on an axis,
// its extent or height range is not finite, or its sampler does not cover
// the grid. The shape registers itself as a sampler that follows the height
// map, and unregisters when destroyed: the landscape must outlive it.
LandscapeShape* create_landscape_shape(LandscapeInterface* landscape);

} // namespace tvx
