/*
 * Builds a landscape's collision height field and answers sphere contacts, bounds, rays and sphere
 * sweeps against it. Creation checks the resolution and size, registers the new object as a
 * sampler, checks that the sampled map covers the grid, and only then makes the layer's shape.
 * Heights are read through a callback whose context is this object, so it must outlive any use of
 * that shape. Contacts and bounds work from the stored info, rays and sweeps from the layer's
 * shape.
 */
#include "physics/landscape_shape.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tvx {

namespace {

float landscape_shape_height(const void* context, int x, int z)
{
    return static_cast<const LandscapeShape*>(context)->height_at(x, z);
}

bool landscape_shape_finite(float v)
{
    return std::isfinite(v);
}

} // namespace

LandscapeShape::~LandscapeShape()
{
    if (landscape_)
        landscape_->unregister_sampler(*this);
    // Null when create_landscape_shape deletes a half-built object because a check failed after
    // registration.
    if (shape_)
        shape_->release();
}

float LandscapeShape::height_at(std::int32_t x, std::int32_t z) const
{
    // This reduces to rows - rows_ + z, so the grid uses the last rows_ rows of the map: with 10
    // rows in the map and 8 in the grid, z = 0 reads row 2 and z = 7 reads row 9.
    const auto row = static_cast<std::int64_t>(static_cast<float>(rows - (rows_ - z - 1) - 1));
    const std::size_t byte =
        static_cast<std::size_t>((row * samples_per_row + x) * element_size + height_byte);
    return (heights[byte] / 255.0f * height_scale + height_offset) * 0.01f;
}

LandscapeShape* create_landscape_shape(LandscapeInterface* landscape)
{
    if (!landscape)
        return nullptr;
    const Vector2 resolution = landscape->heightmap_resolution();
    const float res_x = resolution.x, res_z = resolution.y;
    // Two samples a side make one cell; a side must fit the field's int. The
    // heights themselves are checked against the bytes the map holds below.
    constexpr float int_limit = 2147483648.0f;
    if (!(res_x >= 2.0f && res_x < int_limit && res_z >= 2.0f && res_z < int_limit))
        return nullptr;
    plat::physics::HeightFieldInfo info;
    info.x_resolution = static_cast<int>(res_x);
    info.z_resolution = static_cast<int>(res_z);
    // The shape's z axis runs along the landscape's y (the body turns it).
    const Vector2 size = landscape->size();
    // A side of n samples has n - 1 cells: 129 samples over a size of 12800 give cells of 100, or
    // 1.0 after the factor 0.01.
    const float cell_x = size.x / static_cast<float>(info.x_resolution - 1);
    const float cell_z = size.y / static_cast<float>(info.z_resolution - 1);
    info.scale = {cell_x * 0.01f, 1.0f, cell_z * 0.01f};
    if (!landscape_shape_finite(info.scale.x) || !(info.scale.x > 0) ||
        !landscape_shape_finite(info.scale.z) || !(info.scale.z > 0) ||
        !landscape_shape_finite(landscape->min_height()) || !landscape_shape_finite(landscape->max_height()))
        return nullptr;

    auto* shape = new LandscapeShape;
    // Registration comes before the coverage test because that test reads the sampler's fields.
    // landscape_ is set right after it, so deleting the shape on a later failure also unregisters
    // it.
    landscape->register_sampler(*shape, LandscapeInterface::follow_height_map);
    shape->landscape_ = landscape;
    shape->rows_ = info.z_resolution;
    // The sampler must cover every grid point height_at can be asked for.
    const LandscapeSampler& s = *shape;
    const bool covers = s.heights && s.element_size >= 1 && s.height_byte >= 0 &&
                        s.height_byte < s.element_size && s.samples_per_row >= info.x_resolution &&
                        s.rows >= info.z_resolution &&
                        static_cast<std::uint64_t>(s.rows) * static_cast<std::uint64_t>(s.samples_per_row) *
                                static_cast<std::uint64_t>(s.element_size) <=
                            s.height_bytes &&
                        landscape_shape_finite(s.height_offset) && landscape_shape_finite(s.height_scale);
    if (!covers) {
        delete shape;
        return nullptr;
    }
    // The range of the heights the samples can give: byte 0 to byte 255.
    const float low = s.height_offset, high = s.height_offset + s.height_scale;
    // A negative height scale makes byte 255 the lowest: offset 100 and scale -300 give a range of
    // -2 to 1.
    info.min_height = std::min(low, high) * 0.01f;
    info.max_height = std::max(low, high) * 0.01f;
    if (!landscape_shape_finite(info.min_height) || !landscape_shape_finite(info.max_height)) {
        delete shape;
        return nullptr;
    }
    info.height = landscape_shape_height;
    info.context = shape;
    shape->info_ = info;
    shape->shape_ = plat::physics::make_height_field(info);
    return shape;
}

void LandscapeShape::collide_spheres(const LandscapeSphere* spheres, std::size_t count,
                                     LandscapeSphereResult* results) const
{
    plat::physics::collide_height_field_spheres(info_, spheres, count, results);
}

void LandscapeShape::bounding_box(const plat::physics::Transform& t, float tolerance,
                                  plat::physics::Vec3& min, plat::physics::Vec3& max) const
{
    // Heights from -2 to 1 with a y scale of 1 give a half height of 1.5 about a centre of -0.5. x
    // and z start at 0, so there the centre equals the half size.
    const float range = (info_.max_height - info_.min_height) * info_.scale.y;
    const float centre_y = (info_.min_height + info_.max_height) * 0.5f * info_.scale.y;
    const float half[3] = {(info_.x_resolution - 1) * info_.scale.x * 0.5f, std::fabs(range) * 0.5f,
                           (info_.z_resolution - 1) * info_.scale.z * 0.5f};
    const plat::physics::Vec3 centre = t.apply({half[0], centre_y, half[2]});
    float reach[3];
    // The absolute entries of a rotation row, weighted by the half sizes, give the turned box's
    // reach on that axis. The tolerance is added after the turn, so it is not rotated.
    for (int r = 0; r < 3; ++r)
        reach[r] = std::fabs(t.rotation[3 * r]) * half[0] + std::fabs(t.rotation[3 * r + 1]) * half[1] +
                   std::fabs(t.rotation[3 * r + 2]) * half[2] + tolerance;
    min = {centre.x - reach[0], centre.y - reach[1], centre.z - reach[2]};
    max = {centre.x + reach[0], centre.y + reach[1], centre.z + reach[2]};
}

bool LandscapeShape::cast_ray(const plat::physics::Vec3& from, const plat::physics::Vec3& to,
                              plat::physics::HeightFieldHit& hit) const
{
    return plat::physics::ray_cast_height_field(*shape_, from, to, hit);
}

bool LandscapeShape::cast_sphere(const plat::physics::Vec3& from, const plat::physics::Vec3& to, float radius,
                                 plat::physics::HeightFieldHit& hit) const
{
    // Both ends move by the same amount, so the hit fraction holds for the sphere's own path as
    // well.
    const float down = info_.scale.y > 0 ? -std::fabs(radius) : std::fabs(radius);
    return cast_ray({from.x, from.y + down, from.z}, {to.x, to.y + down, to.z}, hit);
}

} // namespace tvx
