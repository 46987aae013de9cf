#pragma once
// What the rest of the engine asks of a terrain: its extent and height
// range, the mapping between world points and height-map coordinates, the
// height samplers that read its height map in place (the physics height
// field), and the landscape effects (craters) played on it.
//
// Height-map coordinates: x counts pixel columns from the image's left
// edge, y counts pixel rows from the image's bottom row; the terrain's
// centre is the landscape's origin, z up.
#include "script/strings/id_string.h"
#include "utility/math/vector2.h"
#include "utility/math/vector3.h"

#include <cstddef>
#include <cstdint>

namespace tvx {

// A view of the height map that the landscape keeps current: the bytes of
// the image (rows from the top), one element per sample. The height of a
// byte v is v / 255 * height_scale + height_offset, in engine units.
struct LandscapeSampler
{
    const std::uint8_t* heights = nullptr;
    std::size_t height_bytes = 0; // bytes readable from heights
    std::int32_t element_size = 1;
    std::int32_t samples_per_row = 0;
    std::int32_t rows = 0;
    std::int32_t height_byte = 0; // the height's byte within an element
    float height_offset = 0.0f;   // engine units
    float height_scale = 0.0f;    // engine units
};

class LandscapeInterface
{
  public:
    // Samplers registered with this flag are filled again whenever the
    // landscape's height map is read again (its pixels move then).
    static constexpr std::uint32_t follow_height_map = 0;

    virtual ~LandscapeInterface() = default;

    // Every patch hands its geometry to the render device again.
    virtual void refresh_patches() = 0;
    // Fills the sampler from the height map; with follow_height_map the
    // landscape keeps it current until unregister_sampler.
    virtual void register_sampler(LandscapeSampler& sampler, std::uint32_t flag) = 0;
    virtual void unregister_sampler(const LandscapeSampler& sampler) = 0;
    // Plays the terrain's own effect of that name at a world point; depth
    // is the crater depth in engine units. False for an unknown name.
    virtual bool play_landscape_effect(script::idstring effect, const Vector3& position, float depth) = 0;

    // Extent in engine units along x and y.
    virtual Vector2 size() const = 0;
    // Height-map pixels along x and y.
    virtual Vector2 heightmap_resolution() const = 0;
    virtual float min_height() const = 0;
    virtual float max_height() const = 0;
    // The terrain's origin in the world.
    virtual Vector3 position() const = 0;

    virtual Vector2 world_to_pixel(const Vector3& world) const = 0;
    // The surface point above height-map coordinates (clamped to the map).
    virtual Vector3 pixel_to_world(float x, float y) const = 0;
};

} // namespace tvx
