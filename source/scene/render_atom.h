#pragma once
// A render atom: one draw handed to the render device. The device keeps the
// atom's address from submission until the frame is drawn, so an atom must
// stay alive and unchanged until then; destroying an atom tells the device
// (through the render-device holder) to forget it.
//
// RenderAtomBase holds the leading fields, the whole record of a draw
// without an index list (debug line blocks, silhouette volume sides);
// RenderAtom adds the index range of an indexed draw. Copying a RenderAtom
// into a RenderAtomBase, or assigning one's base part, copies the leading
// fields only and leaves the target's index fields alone.

#include "script/strings/id_string.h"

#include <cstdint>
#include <vector>

namespace tvx {

class GeometryProducer;
class IndexProducer;
class ShaderParameterSource;
struct RenderTemplate;

// The standard render layers.
namespace render_layer {
inline constexpr std::uint32_t background = 0;
inline constexpr std::uint32_t solids = 1;
inline constexpr std::uint32_t transparent = 2;
inline constexpr std::uint32_t additive = 3;
inline constexpr std::uint32_t overlay = 4;
inline constexpr std::uint32_t shadow_volume = 5;
inline constexpr std::uint32_t shadow_light = 6;
inline constexpr std::uint32_t count = 7;
} // namespace render_layer

struct RenderAtomBase
{
    RenderAtomBase() = default;
    RenderAtomBase(const RenderAtomBase&) = default;
    RenderAtomBase& operator=(const RenderAtomBase&) = default;
    // Hands the atom to the device's atom release when a device is set.
    ~RenderAtomBase();

    std::uint32_t leading_word = 0;
    std::uint32_t layer = 0;
    // View-space depth, for sorting and for choosing a method by distance.
    float sort_depth = 0.0f;
    // Written by the render device.
    std::uint32_t texture_key = 0;
    std::uint32_t primitive_kind = 0;
    // An atom without template is not drawn.
    const RenderTemplate* render_template = nullptr;
    ShaderParameterSource* parameters = nullptr;
    // One producer per vertex stream (not owned).
    std::vector<GeometryProducer*> geometry;
    std::uint32_t first_vertex = 0;
    // An atom with 0 primitives is not drawn.
    std::uint32_t primitive_count = 0;
    script::idstring name;
    std::uint32_t trailing_word = 0;
};

struct RenderAtom : RenderAtomBase
{
    RenderAtom() = default;
    RenderAtom(const RenderAtom&) = default;
    RenderAtom& operator=(const RenderAtom&) = default;

    IndexProducer* index_producer = nullptr;
    std::uint32_t first_index = 0;
    // Vertices used from first_vertex on.
    std::uint32_t vertex_count = 0;
};

} // namespace tvx
